/*
 * Turns a buffer of msgpack entries into framed text in one forward pass. Cursor decodes one value
 * header at a time, and Formatter drives it: ReadEntry collects a record's fields, SameShape or
 * NewShape settles the schema head and field order, and PutText writes the values, with
 * FormatEntry adding the frame around them. Fields are views into the caller's chunk, and nested
 * values are offsets into a scratch buffer that the next ReadEntry clears, so a record must be
 * written before the next one is read. CountEntries walks the same stream without writing.
 */
#pragma once

// A lean formatter of Fluentd chunks into framed DJSON records, written from the wire format for
// the chunk-level limit anchor (chunk_limit.cpp). It reads the msgpack stream with a cursor
// (no object tree), keeps the last record shape (keys, value kinds, schema head) and writes each
// frame `N\n["source",tag,ID,SCHEMA,[values]]` straight into one buffer, back to back, with no
// heap allocation per record once the buffers have grown.
//
// What it formats is what EventFormatter formats with its default options (source = the chunk's
// tag, no time key, the default type names): fields sorted bytewise by name, of equal names the
// last; strings escaped with invalid UTF-8 as U+FFFD; arrays, maps and ext values as a JSON
// string of their JSON text. Its scope is narrower: every record key must be a valid UTF-8
// string (anything else throws std::runtime_error), and it keeps one schema numbering of its
// own (1, 2, ... in order of first use), as a fresh process's registry does.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ChunkFormat {

// A growable byte buffer written through a raw cursor. Reserve before each piece.
class Buffer {
  public:
    // Returns the write position with at least n bytes behind it, and leaves Size() alone: the
    // caller writes and then calls Commit with its end pointer. Growing may move the storage, so
    // earlier pointers into the buffer go stale, and positions kept across calls have to be
    // offsets.
    char* Reserve(size_t n) {
        if (m_bytes.size() - m_size < n) {
            // Doubling plus 4096 keeps regrowth rare: an empty buffer asked for 10 bytes gets
            // 4096, and a full one of 4096 grows to 12288.
            m_bytes.resize(std::max(m_size + n, m_bytes.size() * 2 + 4096));
        }
        return m_bytes.data() + m_size;
    }
    void Commit(const char* end) { m_size = static_cast<size_t>(end - m_bytes.data()); }
    // p must not point into this same buffer, since Reserve may move the bytes before they are
    // copied.
    void Put(const char* p, size_t n) {
        std::memcpy(Reserve(n), p, n);
        m_size += n;
    }
    void Put(std::string_view s) { Put(s.data(), s.size()); }
    void Put(char c) {
        *Reserve(1) = c;
        ++m_size;
    }
    char* Data() { return m_bytes.data(); }
    const char* Data() const { return m_bytes.data(); }
    size_t Size() const { return m_size; }
    // Keeps the storage, so a buffer that is cleared and refilled stops allocating once it has met
    // its largest content.
    void Clear() { m_size = 0; }
    void Truncate(size_t n) { m_size = n; }

  private:
    std::vector<char> m_bytes;
    size_t m_size = 0;
};

constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at p[0..n), or 0 with *bad set to the length of
// the maximal ill-formed subpart that one U+FFFD stands for.
inline size_t Utf8At(const unsigned char* p, size_t n, size_t* bad) {
    const unsigned c = p[0];
    size_t more;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        // The second byte has a narrower range after some leads: E0 and F0 would otherwise admit
        // overlong forms, ED the surrogates, and F4 code points above U+10FFFF.
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= more; ++k) {
        // With E2 82 41, the byte 82 passes at k = 1 and 41 fails at k = 2, so *bad is 2: one
        // replacement covers E2 82, and the caller goes on at 41. A sequence cut off by the end of
        // the input stops here in the same way.
        if (k >= n || p[k] < lo || p[k] > hi) {
            *bad = k;
            return 0;
        }
        // The narrowed range holds for the second byte only; later ones take any continuation
        // byte.
        lo = 0x80;
        hi = 0xBF;
    }
    return more + 1;
}

inline bool ValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        const size_t n = Utf8At(p + i, s.size() - i, &bad);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

// The inside of a JSON string.
inline void PutEscaped(Buffer& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    char* w = out.Reserve(6 * n);
    size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            *w++ = static_cast<char>(c);
            ++i;
        } else if (c >= 0x80) {
            size_t bad = 0;
            const size_t len = Utf8At(p + i, n - i, &bad);
            if (len != 0) {
                std::memcpy(w, p + i, len);
                w += len;
                i += len;
            } else {
                std::memcpy(w, "\xEF\xBF\xBD", 3);
                w += 3;
                i += bad;
            }
        } else if (c == '"' || c == '\\') {
            *w++ = '\\';
            *w++ = static_cast<char>(c);
            ++i;
        } else {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            std::memcpy(w, esc, 6);
            w += 6;
            ++i;
        }
    }
    out.Commit(w);
}

template <typename T>
inline void PutNumber(Buffer& out, T v) {
    // 32 bytes hold the longest results: 20 characters for a 64-bit integer and 24 for a double.
    // to_chars gives the shortest text that reads back as the same value, so the double 3.0 is
    // written as 3 while its schema type stays double.
    char* w = out.Reserve(32);
    out.Commit(std::to_chars(w, w + 32, v).ptr);
}

// The schema type of a value, by its kind.
enum Kind : uint8_t { kString, kLong, kDouble, kBool, kNull, kNested };
// Nulls and nested values share "string" with real strings, so different kinds can lead to the
// same schema text.
inline const char* TypeName(Kind k) {
    switch (k) {
        case kLong:
            return "long";
        case kDouble:
            return "double";
        case kBool:
            return "bool";
        default:
            return "string";
    }
}

// A msgpack cursor over the chunk: reads one value's header at a time.
class Cursor {
  public:
    Cursor(const char* p, size_t n)
        : m_p(reinterpret_cast<const unsigned char*>(p)), m_end(m_p + n) {}
    bool AtEnd() const { return m_p == m_end; }
    size_t Offset(const char* base) const {
        return static_cast<size_t>(reinterpret_cast<const char*>(m_p) - base);
    }

    enum Type { kNil, kTrue, kFalse, kUint, kInt, kF32, kF64, kStr, kBin, kArray, kMap, kExt };
    // Which members count depends on type: u for kUint, i for kInt, f for both floats, bytes for
    // strings, binary and ext, size for arrays and maps. ReadEntry reuses u and size for nested
    // values.
    struct Value {
        Type type;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0;
        std::string_view bytes;  // str, bin, ext payload
        uint32_t size = 0;       // array or map length
        int8_t extType = 0;
    };

    // Strings, binary and ext values are consumed whole, but for an array or map only the header
    // is read: the caller must then read size values, or twice that for a map, before the cursor
    // stands at the next sibling.
    Value Next() {
        Value v{};
        const unsigned b = Byte();
        if (b <= 0x7f) {
            v.type = kUint;
            v.u = b;
        } else if (b >= 0xe0) {
            v.type = kInt;
            // The byte itself is the number in two's complement: 0xff is -1 and 0xe0 is -32.
            v.i = static_cast<int8_t>(b);
        } else if (b >= 0xa0 && b <= 0xbf) {
            Text(v, kStr, b & 0x1f);
        } else if (b >= 0x90 && b <= 0x9f) {
            v.type = kArray;
            v.size = b & 0x0f;
        } else if (b >= 0x80 && b <= 0x8f) {
            v.type = kMap;
            v.size = b & 0x0f;
        } else {
            switch (b) {
                case 0xc0:
                    v.type = kNil;
                    break;
                case 0xc2:
                    v.type = kFalse;
                    break;
                case 0xc3:
                    v.type = kTrue;
                    break;
                case 0xc4:
                    Text(v, kBin, Be(1));
                    break;
                case 0xc5:
                    Text(v, kBin, Be(2));
                    break;
                case 0xc6:
                    Text(v, kBin, Be(4));
                    break;
                case 0xc7:
                    Ext(v, Be(1));
                    break;
                case 0xc8:
                    Ext(v, Be(2));
                    break;
                case 0xc9:
                    Ext(v, Be(4));
                    break;
                case 0xca: {
                    const uint32_t bits = static_cast<uint32_t>(Be(4));
                    float f;
                    std::memcpy(&f, &bits, 4);
                    v.type = kF32;
                    // Widening to double is exact, and kF32 is kept as the type so that PutFloat
                    // can narrow it again before printing.
                    v.f = f;
                    break;
                }
                case 0xcb: {
                    const uint64_t bits = Be(8);
                    std::memcpy(&v.f, &bits, 8);
                    v.type = kF64;
                    break;
                }
                case 0xcc:
                    v.type = kUint;
                    v.u = Be(1);
                    break;
                case 0xcd:
                    v.type = kUint;
                    v.u = Be(2);
                    break;
                case 0xce:
                    v.type = kUint;
                    v.u = Be(4);
                    break;
                case 0xcf:
                    v.type = kUint;
                    v.u = Be(8);
                    break;
                case 0xd0:
                    // The cast to the wire width brings the sign back: a byte of 0xff comes from
                    // Be as 255 and turns into -1.
                    Signed(v, static_cast<int8_t>(Be(1)));
                    break;
                case 0xd1:
                    Signed(v, static_cast<int16_t>(Be(2)));
                    break;
                case 0xd2:
                    Signed(v, static_cast<int32_t>(Be(4)));
                    break;
                case 0xd3:
                    Signed(v, static_cast<int64_t>(Be(8)));
                    break;
                case 0xd4:
                    Ext(v, 1);
                    break;
                case 0xd5:
                    Ext(v, 2);
                    break;
                case 0xd6:
                    Ext(v, 4);
                    break;
                case 0xd7:
                    Ext(v, 8);
                    break;
                case 0xd8:
                    Ext(v, 16);
                    break;
                case 0xd9:
                    Text(v, kStr, Be(1));
                    break;
                case 0xda:
                    Text(v, kStr, Be(2));
                    break;
                case 0xdb:
                    Text(v, kStr, Be(4));
                    break;
                case 0xdc:
                    v.type = kArray;
                    v.size = static_cast<uint32_t>(Be(2));
                    break;
                case 0xdd:
                    v.type = kArray;
                    v.size = static_cast<uint32_t>(Be(4));
                    break;
                case 0xde:
                    v.type = kMap;
                    v.size = static_cast<uint32_t>(Be(2));
                    break;
                case 0xdf:
                    v.type = kMap;
                    v.size = static_cast<uint32_t>(Be(4));
                    break;
                default:
                    // Of all lead bytes only 0xc1 gets here, the one msgpack leaves unused.
                    throw std::runtime_error("chunk: not msgpack");
            }
        }
        return v;
    }

  private:
    void Need(size_t n) const {
        // Compares with the bytes left instead of forming m_p + n, which a large length from the
        // wire could carry past the end of the chunk.
        if (static_cast<size_t>(m_end - m_p) < n) {
            throw std::runtime_error("chunk: truncated");
        }
    }
    unsigned Byte() {
        Need(1);
        return *m_p++;
    }
    uint64_t Be(size_t n) {
        Need(n);
        uint64_t x = 0;
        for (size_t k = 0; k < n; ++k) {
            // Big-endian, the first byte ending up highest: 01 2C gives 1, then 0x012C = 300.
            x = (x << 8) | m_p[k];
        }
        m_p += n;
        return x;
    }
    // A non-negative number becomes kUint however it was encoded, so kInt always means a negative
    // value and equal numbers are treated alike whatever their width on the wire.
    void Signed(Value& v, int64_t x) {
        if (x >= 0) {
            v.type = kUint;
            v.u = static_cast<uint64_t>(x);
        } else {
            v.type = kInt;
            v.i = x;
        }
    }
    void Text(Value& v, Type t, uint64_t n) {
        Need(n);
        v.type = t;
        v.bytes = std::string_view(reinterpret_cast<const char*>(m_p), n);
        m_p += n;
    }
    void Ext(Value& v, uint64_t n) {
        // The type byte stands between the length and the payload, so it has to be read after the
        // caller's Be and before Text.
        v.extType = static_cast<int8_t>(Byte());
        Text(v, kExt, n);
    }

    const unsigned char* m_p;
    const unsigned char* m_end;
};

inline Kind KindOf(const Cursor::Value& v) {
    switch (v.type) {
        case Cursor::kStr:
        case Cursor::kBin:
            return kString;
        case Cursor::kUint:
            // Above a signed 64-bit long: typed as a double, the value written in full.
            return v.u > static_cast<uint64_t>(INT64_MAX) ? kDouble : kLong;
        case Cursor::kInt:
            return kLong;
        case Cursor::kF32:
        case Cursor::kF64:
            return kDouble;
        case Cursor::kTrue:
        case Cursor::kFalse:
            return kBool;
        case Cursor::kNil:
            return kNull;
        default:
            return kNested;
    }
}

// The number of entries of a chunk, read without formatting them.
inline size_t CountEntries(const char* chunk, size_t size) {
    Cursor in(chunk, size);
    size_t entries = 0;
    while (!in.AtEnd()) {
        uint64_t values = 1;
        // values is the number of values still owed to this entry, which replaces recursion. For
        // [time, {"a": 1}] it goes 1, 2 after the array header, 1 after the time, 2 after the map
        // header, then 1 and 0. The entry's form is not checked here, unlike in ReadEntry.
        while (values > 0) {
            const Cursor::Value v = in.Next();
            --values;
            if (v.type == Cursor::kArray) {
                values += v.size;
            } else if (v.type == Cursor::kMap) {
                // Widened before doubling, since a 32-bit product would wrap for a map of 2^31
                // pairs or more.
                values += 2 * uint64_t{v.size};
            }
        }
        ++entries;
    }
    return entries;
}

// Carries the last shape, the schema numbering and the length guess from one record and call to
// the next, so one instance must not be used by two threads at once.
class Formatter {
  public:
    // Appends the frames of every entry of chunk to out, tags firstTag, firstTag + 1, ...;
    // returns the number of records.
    size_t Format(std::string_view tag, const char* chunk, size_t size, uint64_t firstTag,
                  Buffer& out) {
        m_source.clear();
        m_source.reserve(tag.size());
        for (const char c : tag) {
            // FormatEntry writes m_source between quotes without escaping, where a quote or
            // backslash would break the JSON string: a"b becomes a_b.
            m_source.push_back(c == '"' || c == '\\' ? '_' : c);
        }
        Cursor in(chunk, size);
        size_t count = 0;
        while (!in.AtEnd()) {
            FormatEntry(in, firstTag + count, out);
            ++count;
        }
        return count;
    }

    // The record text `ID,SCHEMA,[values]` of each entry, for comparing with EventFormatter.
    std::vector<std::string> Texts(const char* chunk, size_t size) {
        Buffer out;
        Cursor in(chunk, size);
        std::vector<std::string> texts;
        while (!in.AtEnd()) {
            out.Clear();
            // Uses the same m_ids as Format, so a schema first met here takes the next number and
            // keeps it in later Format calls.
            ReadEntry(in);
            PutText(out);
            texts.emplace_back(out.Data(), out.Size());
        }
        return texts;
    }

  private:
    // key, and value.bytes for strings, point into the chunk. pair is the position in the record's
    // map, which is also the index in m_fields.
    struct Field {
        std::string_view key;
        Cursor::Value value;
        uint32_t pair;
    };

    void ReadEntry(Cursor& in) {
        const Cursor::Value entry = in.Next();
        if (entry.type != Cursor::kArray || entry.size != 2) {
            throw std::runtime_error("chunk: entry is not [time, record]");
        }
        const Cursor::Value time = in.Next();
        // The time is checked but not kept, as the frame has no place for it. Accepted are an
        // integer or an ext value of type 0 with 8 bytes.
        if (time.type != Cursor::kUint && time.type != Cursor::kInt &&
            !(time.type == Cursor::kExt && time.extType == 0 && time.bytes.size() == 8)) {
            throw std::runtime_error("chunk: bad time");
        }
        const Cursor::Value map = in.Next();
        if (map.type != Cursor::kMap) {
            throw std::runtime_error("chunk: record is not a map");
        }
        m_fields.clear();
        m_nested.Clear();
        for (uint32_t i = 0; i < map.size; ++i) {
            const Cursor::Value key = in.Next();
            if (key.type != Cursor::kStr && key.type != Cursor::kBin) {
                throw std::runtime_error("chunk: a key that is not a string");
            }
            Cursor::Value value = in.Next();
            if (KindOf(value) == kNested) {
                // Written now, as JSON text; the value then points at it (by offset: the
                // buffer may move).
                const size_t start = m_nested.Size();
                // This also moves the cursor past the nested elements, without which the next key
                // would be read from inside them. The type stays as it was, so KindOf still says
                // kNested and PutScalar knows to look in m_nested.
                PutJson(m_nested, in, value, 0);
                value.u = start;
                value.size = static_cast<uint32_t>(m_nested.Size() - start);
            }
            m_fields.push_back(Field{key.bytes, value, i});
        }
        if (!SameShape()) {
            NewShape();
        }
    }

    // Compares in wire order, without sorting. The same keys in another order count as a new
    // shape, but NewShape then finds the same schema text and so the same ID.
    bool SameShape() const {
        if (!m_shapeValid || m_fields.size() != m_shapeKinds.size()) {
            return false;
        }
        const char* k = m_shapeKeys.data();
        for (size_t i = 0; i < m_fields.size(); ++i) {
            const Field& f = m_fields[i];
            // Sizes must match as well as bytes, because the keys are stored joined: "ab","c" and
            // "a","bc" are both "abc".
            if (f.key.size() != m_shapeKeySizes[i] || KindOf(f.value) != m_shapeKinds[i] ||
                std::memcmp(f.key.data(), k, f.key.size()) != 0) {
                return false;
            }
            k += f.key.size();
        }
        return true;
    }

    void NewShape() {
        m_shapeKeys.clear();
        m_shapeKeySizes.clear();
        m_shapeKinds.clear();
        for (const Field& f : m_fields) {
            // Checking here is enough: a record that passes SameShape has keys byte for byte equal
            // to ones already checked.
            if (!ValidUtf8(f.key)) {
                throw std::runtime_error("chunk: a key that is not valid UTF-8");
            }
            m_shapeKeys.append(f.key);
            m_shapeKeySizes.push_back(f.key.size());
            m_shapeKinds.push_back(KindOf(f.value));
        }
        std::vector<Field> sorted = m_fields;
        // Stability keeps equal names in wire order, so the last of a run is the last one sent.
        // For {"b":1,"a":2,"b":3} the order is a, b, b; the first b is skipped, m_order becomes 1,
        // 2 and the values come out as [2,3].
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Field& a, const Field& b) { return a.key < b.key; });
        m_order.clear();
        Buffer schema;
        schema.Put('[');
        for (size_t i = 0; i < sorted.size(); ++i) {
            if (i + 1 < sorted.size() && sorted[i + 1].key == sorted[i].key) {
                continue;  // of equal names the last counts
            }
            // Asks the text, not i, whether a column was written: with {"a":1,"a":2} index 0 is
            // skipped and index 1 must not start with a comma.
            if (schema.Size() > 1) {
                schema.Put(',');
            }
            schema.Put("[\"", 2);
            PutEscaped(schema, sorted[i].key);
            schema.Put("\",\"", 3);
            schema.Put(TypeName(KindOf(sorted[i].value)));
            schema.Put("\"]", 2);
            m_order.push_back(sorted[i].pair);
        }
        schema.Put(']');
        const std::string text(schema.Data(), schema.Size());
        auto it = m_ids.find(text);
        if (it == m_ids.end()) {
            // Nothing is removed from m_ids, so its size plus one is always an unused number,
            // starting at 1.
            it = m_ids.emplace(text, m_ids.size() + 1).first;
        }
        // Ends with the bracket that opens the values, which PutText closes.
        m_head = std::to_string(it->second) + "," + text + ",[";
        m_shapeValid = true;
    }

    void PutText(Buffer& out) {
        out.Put(m_head);
        for (size_t i = 0; i < m_order.size(); ++i) {
            if (i != 0) {
                out.Put(',');
            }
            PutScalar(out, m_fields[m_order[i]].value);
        }
        out.Put(']');
    }

    void FormatEntry(Cursor& in, uint64_t tag, Buffer& out) {
        // Reading comes before anything is written, so an entry that throws here leaves out with
        // only the whole frames of the entries before it.
        ReadEntry(in);
        // The body's length goes before it: guess its digits from the last record, write the
        // body after them, and move it only when the guess was wrong.
        const size_t start = out.Size();
        const size_t guess = m_prefixDigits;
        out.Reserve(guess + 1);
        // Steps over a gap for the guessed digits and the newline; it is filled at the very end,
        // when the length is known.
        out.Commit(out.Data() + start + guess + 1);
        const size_t bodyStart = out.Size();
        out.Put("[\"", 2);
        out.Put(m_source);
        out.Put("\",", 2);
        PutNumber(out, tag);
        out.Put(',');
        PutText(out);
        out.Put(']');
        const size_t body = out.Size() - bodyStart;
        char digits[24];
        const size_t n = static_cast<size_t>(std::to_chars(digits, digits + 24, body).ptr - digits);
        if (n != guess) {
            out.Reserve(n - guess + 8);
            char* base = out.Data();
            // With a guess of 3 and a body of 1000 bytes, n is 4 and the body moves up by one; a
            // body of 99 bytes moves down by one. The ranges overlap, hence memmove, and it must
            // run before the digits are written, as a longer prefix would overwrite the body's
            // first byte.
            std::memmove(base + start + n + 1, base + bodyStart, body);
            out.Commit(base + start + n + 1 + body);
            m_prefixDigits = n;
        }
        // Taken afresh from the offset, since any Put above may have moved the storage.
        char* base = out.Data() + start;
        std::memcpy(base, digits, n);
        base[n] = '\n';
    }

    void PutScalar(Buffer& out, const Cursor::Value& v) {
        switch (v.type) {
            case Cursor::kNil:
                out.Put("null", 4);
                return;
            case Cursor::kTrue:
                out.Put("true", 4);
                return;
            case Cursor::kFalse:
                out.Put("false", 5);
                return;
            case Cursor::kUint:
                PutNumber(out, v.u);
                return;
            case Cursor::kInt:
                PutNumber(out, v.i);
                return;
            case Cursor::kF32:
            case Cursor::kF64:
                PutFloat(out, v);
                return;
            case Cursor::kStr:
            case Cursor::kBin:
                out.Put('"');
                PutEscaped(out, v.bytes);
                out.Put('"');
                return;
            default:
                out.Put('"');
                // The JSON text is escaped once more because it becomes a string itself: ["a"] is
                // written as "[\"a\"]". PutJson handles arrays, maps and ext values on its own, so
                // only top-level fields come this way.
                PutEscaped(out, std::string_view(m_nested.Data() + v.u, v.size));
                out.Put('"');
                return;
        }
    }

    static void PutFloat(Buffer& out, const Cursor::Value& v) {
        // JSON has no NaN or infinity. The column's type stays double.
        if (!std::isfinite(v.f)) {
            out.Put("null", 4);
        } else if (v.type == Cursor::kF32) {
            // Printed as a float, 0.1f gives 0.1; as a double it would give 0.10000000149011612.
            PutNumber(out, static_cast<float>(v.f));
        } else {
            PutNumber(out, v.f);
        }
    }

    // The JSON text of a value whose header was just read; reads its elements.
    void PutJson(Buffer& out, Cursor& in, const Cursor::Value& v, int depth) {
        // Bounds the recursion, and with it the stack that a chunk can use. A record's field
        // starts at depth 0, so a value at depth 257 throws.
        if (depth > 256) {
            throw std::runtime_error("chunk: nested too deep");
        }
        switch (v.type) {
            case Cursor::kArray:
                out.Put('[');
                for (uint32_t i = 0; i < v.size; ++i) {
                    if (i != 0) {
                        out.Put(',');
                    }
                    PutJson(out, in, in.Next(), depth + 1);
                }
                out.Put(']');
                return;
            case Cursor::kMap:
                out.Put('{');
                // Unlike the record's own fields, the pairs of a nested map keep their wire order,
                // and repeated keys are all written.
                for (uint32_t i = 0; i < v.size; ++i) {
                    if (i != 0) {
                        out.Put(',');
                    }
                    const Cursor::Value key = in.Next();
                    if (key.type == Cursor::kStr || key.type == Cursor::kBin) {
                        PutScalar(out, key);
                    } else {
                        // JSON keys must be strings, so another kind of key is quoted as its JSON
                        // text, 1 becoming "1". It needs a buffer of its own, because PutEscaped
                        // reads it while writing to out.
                        Buffer text;
                        PutJson(text, in, key, depth + 1);
                        out.Put('"');
                        PutEscaped(out, std::string_view(text.Data(), text.Size()));
                        out.Put('"');
                    }
                    out.Put(':');
                    PutJson(out, in, in.Next(), depth + 1);
                }
                out.Put('}');
                return;
            case Cursor::kExt: {
                out.Put("{\"type\":", 8);
                PutNumber(out, static_cast<int>(v.extType));
                out.Put(",\"data\":\"", 9);
                // Two hex digits per byte: type 5 with bytes 0A FF gives {"type":5,"data":"0aff"}.
                char* w = out.Reserve(2 * v.bytes.size());
                for (const char c : v.bytes) {
                    const auto b = static_cast<unsigned char>(c);
                    *w++ = kHex[b >> 4];
                    *w++ = kHex[b & 0xF];
                }
                out.Commit(w);
                out.Put("\"}", 2);
                return;
            }
            default:
                PutScalar(out, v);
                return;
        }
    }

    std::string m_source;
    std::vector<Field> m_fields;
    Buffer m_nested;
    // Without this flag a first record with an empty map would match the empty shape lists and be
    // written with an empty m_head.
    bool m_shapeValid = false;
    std::string m_shapeKeys;
    std::vector<size_t> m_shapeKeySizes;
    std::vector<Kind> m_shapeKinds;
    // Indexes into m_fields in output order. They fit every record of the same shape, which is
    // what lets SameShape skip the sort.
    std::vector<uint32_t> m_order;
    std::string m_head;
    std::unordered_map<std::string, unsigned long> m_ids;
    // Digits of the last frame's length, so a run of similar records moves its bodies only when
    // the digit count changes.
    size_t m_prefixDigits = 3;
};

}  // namespace ChunkFormat
