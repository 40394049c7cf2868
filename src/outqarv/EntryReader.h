#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace EndpointLog {

/// The kinds of a record's values, each with its schema type. An integer above 2^63-1 is of
/// kFloat: it goes out under the floating type, as its exact decimal digits.
enum ValueKind : uint8_t { kString, kInteger, kFloat, kBoolean, kNil, kArray, kMap, kExt, kKinds };

/// Reads one [time, record] entry of a chunk with msgpack-cxx's visitor parser, in one pass and
/// without building objects: the time as text, and per record field (in map order) its name and
/// the JSON text of its value. Memory: scratch buffers as large as the entry's text; nothing
/// grows with what a header declares (a length is only trusted as far as the bytes go).
///
/// A str or bin field value is left in the chunk (Field::text) for the writer to escape.
///
/// Names: a string key is its bytes (left to the shape cache to check as UTF-8); any other key is
/// named by its JSON text, except that keys inside it which are not strings are written bare, not
/// quoted and escaped again, so that a name grows with its key's size and not with its nesting.
/// Values: scalars as JSON; arrays, maps and ext values as a JSON string holding their JSON text
/// (inside which non-string keys are named as above), an ext value as {"type":T,"data":"<hex>"}.
///
/// Thread: one thread at a time per reader. Locks: none.
class EntryReader {
  public:
    /// Containers nested deeper than this (the entry and the record count) refuse the entry.
    static constexpr size_t kMaxNesting = 256;
    /// An entry nested deeper than this is not read to its end: the rest of the chunk is lost.
    /// It bounds the parser's own stack (8 bytes a level).
    static constexpr size_t kSkipNesting = 65536;

    enum class Outcome {
        kRecord,     // an entry with a record: Fields() and TimeText() hold it
        kRefused,    // a whole entry that makes no record; Reason() says why
        kCutShort,   // the chunk ends inside the entry
        kNotMsgpack  // a byte that is no msgpack; the entry's end is unknown
    };

    /// A record field in map order. The views stay valid until the next Read (the name may point
    /// into the chunk).
    struct Field {
        std::string_view name;
        std::string_view text;  // a str or bin value's bytes, else empty
        size_t valueOffset;     // the value's JSON text in Values(), unless isText
        size_t valueSize;
        size_t nameOffset;  // in the names scratch, when inNames
        size_t nameSize;
        ValueKind kind;
        bool isText;      // the value is a str or bin
        bool inNames;     // the name was written (repaired or a non-string key)
        bool nameIsText;  // the key is a str or bin
    };

    EntryReader();
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    /// Whether TimeText is wanted (else the time is only checked).
    void SetTimeWanted(bool wanted) { m_timeWanted = wanted; }
    /// Starts on the chunk bytes[0, size), which must stay valid while its entries are read.
    void Begin(const char* bytes, size_t size);
    /// Reads the chunk's entry at offset and moves offset past it (for kRecord and kRefused).
    /// Throws what allocation throws; offset is then unchanged.
    Outcome Read(size_t& offset);
    /// Moves offset past the entry there without reading it (after Read threw): kRefused, or
    /// what ends the chunk. Allocates only the parser's stack.
    Outcome Skip(size_t& offset);

    const char* Reason() const { return m_reason; }
    std::string_view TimeText() const { return std::string_view(m_time, m_timeSize); }
    const std::vector<Field>& Fields() const { return m_fields; }
    std::string_view Values() const { return m_valuesView; }
    /// Every key of the record is a str or bin.
    bool TextKeys() const { return m_textKeys; }
    /// Invalid UTF-8 in a value, or in a key that is not a string, was replaced by U+FFFD (a
    /// string key is checked with its shape, see ShapeCache; a str or bin value, which is not
    /// written here, when it is).
    bool Repaired() const { return m_repaired; }

  private:
    friend class EntryVisitor;
    struct Parse;

    const char* m_bytes = nullptr;
    size_t m_size = 0;
    std::string_view m_valuesView;
    const char* m_reason = nullptr;
    bool m_timeWanted = true;
    char m_time[32];
    size_t m_timeSize = 0;
    std::vector<Field> m_fields;
    // Written through by the visitor, which keeps spare bytes at their ends during a chunk.
    std::string m_values;   // the values' JSON texts, one after the other
    std::string m_names;    // names that are not the key's bytes
    std::string m_nested;   // the JSON text of a container value, before it becomes a string
    std::string m_keyText;  // a non-string key inside a container value, before it is quoted
    bool m_textKeys = true;
    bool m_repaired = false;
    // The visitor and the parser's context, kept for a chunk; reset after a throw. Last: its
    // writers cut the strings above when it goes.
    std::unique_ptr<Parse> m_parse;
};

}  // namespace EndpointLog
