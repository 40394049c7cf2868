#include "JsonText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace EndpointLog {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHex[] = "0123456789abcdef";

// Bytes that cannot be copied as they are into a JSON string: control characters, the quote, the
// backslash, and every non-ASCII byte (checked as UTF-8).
constexpr std::array<bool, 256> MakeAttentionTable() {
    std::array<bool, 256> table{};
    for (size_t c = 0; c < 256; ++c) {
        table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    }
    return table;
}
constexpr std::array<bool, 256> kNeedsAttention = MakeAttentionTable();

template <typename T>
void PutNumber(JsonText& out, T value) {
    constexpr size_t kRoom = 32;  // a double's shortest form takes 24 at most
    char* w = out.Room(kRoom);
    out.Commit(std::to_chars(w, w + kRoom, value).ptr);
}

}  // namespace

void JsonText::Grow(size_t n) {
    const size_t capacity = std::max(m_size + n, m_capacity + m_capacity / 2 + 256);
    if (m_string != nullptr) {
        m_string->resize(capacity);
        m_data = m_string->data();
    } else {
        std::unique_ptr<char[]> bytes(new char[capacity]);  // not zero-filled
        if (m_size != 0) {
            std::memcpy(bytes.get(), m_data, m_size);
        }
        m_buffer->m_bytes = std::move(bytes);
        m_buffer->m_capacity = capacity;
        m_data = m_buffer->m_bytes.get();
    }
    m_capacity = capacity;
}

bool JsonText::Utf8SequenceAt(std::string_view s, size_t i, size_t* length) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t continuation;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        continuation = 1;
    } else if (c == 0xE0) {
        continuation = 2;
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEF) {
        continuation = 2;
        if (c == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (c == 0xF0) {
        continuation = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        continuation = 3;
    } else if (c == 0xF4) {
        continuation = 3;
        hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *length = 1;
        return false;
    }
    for (size_t k = 1; k <= continuation; ++k) {
        if (i + k >= s.size()) {
            *length = k;
            return false;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) {
            *length = k;
            return false;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    *length = continuation + 1;
    return true;
}

bool JsonText::IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        if (!Utf8SequenceAt(s, i, &length)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string JsonText::RepairedUtf8(std::string_view s) {
    std::string out;
    size_t i = 0;
    size_t run = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        if (Utf8SequenceAt(s, i, &length)) {
            i += length;
            continue;
        }
        out.append(s.data() + run, i - run).append(kReplacement, 3);
        i += length;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    return out;
}

// Written in pieces with room for the worst case (6 bytes for one, plus a word and a UTF-8
// sequence past the piece's end).
namespace {

// Short plain text, the common value: a word at a time, the last word overlapping the one
// before it; below a word, byte by byte. False for longer text, to be escaped in pieces.
bool IsShortAndPlain(std::string_view s) {
    const size_t size = s.size();
    if (size > 64) {
        return false;
    }
    if (size >= 8) {
        uint64_t flags = 0;
        for (size_t i = 0; i < size; i += 8) {
            uint64_t word;
            std::memcpy(&word, s.data() + std::min(i, size - 8), sizeof(word));
            flags |= JsonText::WordFlags(word);
        }
        return flags == 0;
    }
    bool attention = false;
    for (const char c : s) {
        attention |= kNeedsAttention[static_cast<unsigned char>(c)];
    }
    return !attention;
}

}  // namespace

bool JsonText::PutString(std::string_view s) {
    // Short text is copied and checked in the same pass, a word at a time (the last word
    // overlapping the one before it); committed only when nothing in it needs escaping.
    const size_t n = s.size();
    if (n <= 64) {
        const char* p = s.data();
        char* w = Room(n + 2);
        *w = '"';
        uint64_t flags = 0;
#if defined(__SSE2__)
        if (n >= 16) {
            // As signed bytes, control bytes and non-ASCII ones are both below 0x20.
            const __m128i space = _mm_set1_epi8(0x20);
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i backslash = _mm_set1_epi8('\\');
            for (size_t i = 0; i < n; i += 16) {
                const size_t at = std::min(i, n - 16);
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 1 + at), v);
                const __m128i bad = _mm_or_si128(
                    _mm_cmplt_epi8(v, space),
                    _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
                flags |= static_cast<uint64_t>(_mm_movemask_epi8(bad));
            }
        } else
#endif
            if (n >= 8) {
            for (size_t i = 0; i < n; i += 8) {
                const size_t at = std::min(i, n - 8);
                uint64_t word;
                std::memcpy(&word, p + at, sizeof(word));
                std::memcpy(w + 1 + at, &word, sizeof(word));
                flags |= WordFlags(word);
            }
        } else if (n >= 4) {
            uint32_t head;
            uint32_t tail;
            std::memcpy(&head, p, sizeof(head));
            std::memcpy(&tail, p + n - 4, sizeof(tail));
            std::memcpy(w + 1, &head, sizeof(head));
            std::memcpy(w + 1 + n - 4, &tail, sizeof(tail));
            flags = WordFlags(uint64_t{head} | (uint64_t{tail} << 32));
        } else {
            for (size_t i = 0; i < n; ++i) {
                const auto c = static_cast<unsigned char>(p[i]);
                w[1 + i] = static_cast<char>(c);
                flags |= kNeedsAttention[c] ? 1 : 0;
            }
        }
        if (flags == 0) {
            w[n + 1] = '"';
            Commit(w + n + 2);
            return false;
        }
    }
    Put('"');
    const bool repaired = PutEscaped(s);
    Put('"');
    return repaired;
}

bool JsonText::PutEscaped(std::string_view s) {
    if (IsShortAndPlain(s)) {
        Put(s.data(), s.size());
        return false;
    }
    constexpr size_t kPiece = 4096;
    const char* p = s.data();
    const size_t n = s.size();
    bool repaired = false;
    size_t i = 0;
    while (i < n) {
        const size_t pieceEnd = std::min(n, i + kPiece);
        char* w = Room(6 * (pieceEnd - i) + 64);
        while (i < pieceEnd) {
            uint64_t word;
            if (i + sizeof(word) <= n) {
                std::memcpy(&word, p + i, sizeof(word));
                std::memcpy(w, &word, sizeof(word));
                if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
                    const uint64_t flags = WordFlags(word);
                    if (flags == 0) {
                        i += sizeof(word);
                        w += sizeof(word);
                        continue;
                    }
                    const size_t plain = static_cast<size_t>(__builtin_ctzll(flags)) / 8;
                    i += plain;
                    w += plain;
                }
            }
            const auto c = static_cast<unsigned char>(p[i]);
            if (!kNeedsAttention[c]) {
                *w++ = static_cast<char>(c);
                ++i;
            } else if (c >= 0x80) {
                size_t length;
                if (Utf8SequenceAt(s, i, &length)) {
                    std::memcpy(w, p + i, length);
                    w += length;
                } else {
                    std::memcpy(w, kReplacement, 3);
                    w += 3;
                    repaired = true;
                }
                i += length;
            } else if (c == '"' || c == '\\') {
                *w++ = '\\';
                *w++ = static_cast<char>(c);
                ++i;
            } else {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                std::memcpy(w, escape, sizeof(escape));
                w += sizeof(escape);
                ++i;
            }
        }
        Commit(w);
    }
    return repaired;
}

void JsonText::PutInteger(uint64_t value) { PutNumber(*this, value); }
void JsonText::PutInteger(int64_t value) { PutNumber(*this, value); }

namespace {

// A double of one to three decimals at least 1 (12.5, 103.25), common in logs, in the text
// std::to_chars writes, at a small part of its cost; false for any other. Such a decimal has at
// most 15 significant digits, so no other one of as many or fewer digits names the same double:
// it is the shortest text that reads back, and fixed notation is shorter than scientific.
bool PutShortDecimal(double value, char* w, char** end) {
    const double a = std::fabs(value);
    if (!(a >= 1.0 && a < 1e12)) {
        return false;
    }
    constexpr double kScale[] = {10.0, 100.0, 1000.0};
    for (size_t k = 0; k < 3; ++k) {
        const double scaled = a * kScale[k];
        const auto digits = static_cast<uint64_t>(scaled);
        if (static_cast<double>(digits) != scaled) {
            continue;
        }
        // The division is rounded as reading the text back is: equal, the text reads back.
        if (digits % 10 == 0 || static_cast<double>(digits) / kScale[k] != a) {
            return false;
        }
        if (value < 0) {
            *w++ = '-';
        }
        const size_t decimals = k + 1;
        char text[24];
        char* const textEnd = std::to_chars(text, text + sizeof(text), digits).ptr;
        const size_t whole = static_cast<size_t>(textEnd - text) - decimals;
        std::memcpy(w, text, whole);
        w += whole;
        *w++ = '.';
        std::memcpy(w, text + whole, decimals);
        *end = w + decimals;
        return true;
    }
    return false;
}

}  // namespace

void JsonText::PutDouble(double value) {
    if (!std::isfinite(value)) {
        Put("null", 4);  // JSON has no NaN or infinity
        return;
    }
    char* w = Room(32);
    char* end;
    if (PutShortDecimal(value, w, &end)) {
        Commit(end);
    } else {
        PutNumber(*this, value);
    }
}

void JsonText::PutFloat(float value) {
    if (!std::isfinite(value)) {
        Put("null", 4);
    } else {
        PutNumber(*this, value);
    }
}

void JsonText::PutHex(const char* bytes, size_t n) {
    char* w = Room(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        *w++ = kHex[b >> 4];
        *w++ = kHex[b & 0xF];
    }
    Commit(w);
}

void JsonText::PutCleanSource(std::string_view source) {
    char* w = Room(source.size());
    size_t i = 0;
    while (i < source.size()) {
        const auto c = static_cast<unsigned char>(source[i]);
        if (c >= 0x80) {
            size_t length;
            if (Utf8SequenceAt(source, i, &length)) {
                std::memcpy(w, source.data() + i, length);
            } else {
                std::memset(w, '_', length);
            }
            w += length;
            i += length;
            continue;
        }
        *w++ = (c < 0x20 || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
        ++i;
    }
    Commit(w);
}

std::string JsonText::CleanSource(std::string_view source) {
    std::string out;
    {
        JsonText writer(out);
        writer.PutCleanSource(source);
    }
    return out;
}

}  // namespace EndpointLog
