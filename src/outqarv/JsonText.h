#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace EndpointLog {

/// Bytes that a JsonText grows without zero-filling them first, for blocks of megabytes written
/// over once: a std::string zero-fills every growth, which costs as much as a tenth of formatting
/// the text. Only the bytes a writer wrote are defined. Thread: one at a time.
class TextBuffer {
  public:
    const char* data() const { return m_bytes.get(); }
    size_t capacity() const { return m_capacity; }
    /// Frees the bytes.
    void Release() {
        m_bytes.reset();
        m_capacity = 0;
    }

  private:
    friend class JsonText;
    std::unique_ptr<char[]> m_bytes;
    size_t m_capacity = 0;
};

/// Appends JSON text to a std::string or a TextBuffer it does not own, through a raw pointer with
/// no library call per piece: the target is grown ahead (a string's size then counts spare bytes;
/// it is cut to what was written when the writer goes, also when an exception passes). One writer
/// per target at a time.
///
/// Strings: `"` and `\` escaped with a backslash, control bytes (below 0x20) as \u00XX, DEL and
/// valid UTF-8 kept as they are, each maximal ill-formed UTF-8 subpart (Unicode's
/// recommendation) replaced by U+FFFD. So every byte of input gives at most 6 bytes of output.
/// Numbers: integers in decimal, floats in shortest round-trip form (a float32 in its own
/// precision), NaN and infinities as null.
///
/// Thread: one thread at a time per writer. Locks: none.
class JsonText {
  public:
    explicit JsonText(std::string& s)
        : m_string(&s), m_data(s.data()), m_capacity(s.size()), m_size(s.size()) {}
    /// Writes into b from b[from] on, over bytes written before (from <= b.capacity()); b keeps
    /// its room when the writer goes, its owner tracks what was written.
    JsonText(TextBuffer& b, size_t from)
        : m_buffer(&b), m_data(b.m_bytes.get()), m_capacity(b.m_capacity), m_size(from) {}
    ~JsonText() {
        if (m_string != nullptr) {
            m_string->resize(m_size);
        }
    }
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    /// Room for n bytes at the end; Commit tells how far they were written.
    char* Room(size_t n) {
        if (m_capacity - m_size < n) {
            Grow(n);
        }
        return m_data + m_size;
    }
    void Commit(const char* end) { m_size = static_cast<size_t>(end - m_data); }

    void Put(char c) {
        *Room(1) = c;
        ++m_size;
    }
    void Put(const char* bytes, size_t n) {
        if (n != 0) {
            std::memcpy(Room(n), bytes, n);
            m_size += n;
        }
    }
    void Put(std::string_view bytes) { Put(bytes.data(), bytes.size()); }

    size_t Size() const { return m_size; }
    void Truncate(size_t size) { m_size = size; }
    std::string_view Written() const { return std::string_view(m_data, m_size); }

    /// The inside of a JSON string for s; true when invalid UTF-8 was replaced.
    bool PutEscaped(std::string_view s);
    /// s as a quoted JSON string; true when invalid UTF-8 was replaced.
    bool PutString(std::string_view s);
    void PutInteger(uint64_t value);
    void PutInteger(int64_t value);
    void PutDouble(double value);
    void PutFloat(float value);
    /// Lowercase hex digits of the bytes, two per byte.
    void PutHex(const char* bytes, size_t n);
    /// source by the source rule, see CleanSource.
    void PutCleanSource(std::string_view source);

    /// The source rule: a source goes between quotes unescaped, so it must need no escaping.
    /// Each `"`, `\`, control byte (below 0x20) and each byte of an ill-formed UTF-8
    /// subpart becomes `_`; valid UTF-8 is kept as it is. Thread: any.
    static std::string CleanSource(std::string_view source);
    /// True when s is well-formed UTF-8. Thread: any.
    static bool IsValidUtf8(std::string_view s);
    /// s with each ill-formed UTF-8 subpart replaced by U+FFFD. Thread: any.
    static std::string RepairedUtf8(std::string_view s);
    /// True when a well-formed UTF-8 sequence starts at s[i]; *length is then its length,
    /// otherwise the length (at least 1) of the maximal ill-formed subpart that one U+FFFD
    /// replaces. Thread: any.
    static bool Utf8SequenceAt(std::string_view s, size_t i, size_t* length);

    /// The high bit of each byte of w that is a control byte, `"`, `\` or not ASCII, and maybe
    /// of bytes after the first such one (a borrow), never of one before it. Thread: any.
    static uint64_t WordFlags(uint64_t w) {
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        const uint64_t quote = w ^ (kOnes * '"');
        const uint64_t backslash = w ^ (kOnes * '\\');
        // (x - k) & ~x sets the high bit of a byte below k (for bytes below 0x80).
        return (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                ((backslash - kOnes) & ~backslash)) &
               (kOnes * 0x80);
    }

  private:
    // Grows by half at least, so that copying (and a string's zero-filling) costs a constant per
    // byte written.
    void Grow(size_t n);

    // One of the two is the target; the string's size counts spare bytes while it is written.
    std::string* m_string = nullptr;
    TextBuffer* m_buffer = nullptr;
    char* m_data;
    size_t m_capacity;
    size_t m_size;
};

}  // namespace EndpointLog
