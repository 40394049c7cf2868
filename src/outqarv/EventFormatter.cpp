#include "EventFormatter.h"

// msgpack-cxx includes Boost headers unless told not to; nothing here needs its Boost adaptors,
// and the gem must build on hosts without Boost. Defined here so that no build file needs it.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <msgpack.hpp>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DjsonLogItem.h"

namespace EndpointLog {

namespace {

// Kinds of top-level values, each with its schema type.
enum Kind : size_t { kString, kInteger, kFloat, kBoolean, kNil, kArray, kMap, kExt, kKinds };

// Enough for the schemas a host really sends; past it the cache starts over rather than grow
// with records whose keys vary without end (the registry keeps them all anyway).
constexpr size_t kIdCacheLimit = 1024;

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

// Appends to a std::string through a raw pointer, with no library call per piece: the string is
// grown ahead (its size then counts spare bytes) and cut to what was written when the writer
// goes, also when an exception passes.
class Writer {
  public:
    explicit Writer(std::string& s) : m_s(s), m_size(s.size()) {}
    ~Writer() { m_s.resize(m_size); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Room for n bytes at the end; Commit tells how far they were written.
    char* Room(size_t n) {
        if (m_s.size() - m_size < n) {
            Grow(n);
        }
        return m_s.data() + m_size;
    }
    void Commit(const char* end) { m_size = static_cast<size_t>(end - m_s.data()); }

    void Put(char c) {
        *Room(1) = c;
        ++m_size;
    }
    void Put(const char* bytes, size_t n) {
        std::memcpy(Room(n), bytes, n);
        m_size += n;
    }
    void Put(std::string_view bytes) { Put(bytes.data(), bytes.size()); }

    size_t Size() const { return m_size; }
    void Truncate(size_t size) { m_size = size; }
    std::string_view Written() const { return std::string_view(m_s.data(), m_size); }

  private:
    // Grows by half at least, so that the zero-filling costs a constant per byte written.
    void Grow(size_t n) { m_s.resize(std::max(m_size + n, m_s.size() + m_s.size() / 2 + 256)); }

    std::string& m_s;
    size_t m_size;
};

// True when a well-formed UTF-8 sequence starts at s[i]; *length is then its length, otherwise
// the length of the maximal ill-formed subpart (at least 1) that one U+FFFD replaces, as Unicode
// recommends (the byte ranges of its table of well-formed sequences).
bool Utf8SequenceAt(std::string_view s, size_t i, size_t* length) {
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

bool IsValidUtf8(std::string_view s) {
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

// s with each ill-formed UTF-8 subpart replaced by U+FFFD.
void AppendRepairedUtf8(std::string& out, std::string_view s) {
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
}

std::string RepairedUtf8(std::string_view s) {
    std::string out;
    AppendRepairedUtf8(out, s);
    return out;
}

// The high bit of each byte of w that needs attention (see kNeedsAttention), read as
// little-endian; a borrow can flag bytes after the first flagged one, never one before it, so
// the lowest flag is exact. Plain text is then skipped a word at a time.
uint64_t AttentionFlags(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    // (x - k) & ~x sets the high bit of a byte below k (for bytes below 0x80).
    return (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
            ((backslash - kOnes) & ~backslash)) &
           (kOnes * 0x80);
}

// The inside of a JSON string, written in pieces with room for the worst case (6 bytes for one,
// plus a word and a UTF-8 sequence past the piece's end).
void PutEscaped(Writer& out, std::string_view s) {
    constexpr size_t kPiece = 4096;
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const size_t pieceEnd = std::min(n, i + kPiece);
        char* w = out.Room(6 * (pieceEnd - i) + 64);
        while (i < pieceEnd) {
            uint64_t word;
            if (i + sizeof(word) <= n) {
                std::memcpy(&word, p + i, sizeof(word));
                std::memcpy(w, &word, sizeof(word));
                if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
                    const uint64_t flags = AttentionFlags(word);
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
        out.Commit(w);
    }
}

void AppendEscaped(std::string& out, std::string_view s) {
    Writer writer(out);
    PutEscaped(writer, s);
}

void PutJsonString(Writer& out, std::string_view s) {
    out.Put('"');
    PutEscaped(out, s);
    out.Put('"');
}

template <typename T>
void PutNumber(Writer& out, T value) {
    constexpr size_t kRoom = 32;  // a double's shortest form takes 24 at most
    char* w = out.Room(kRoom);
    out.Commit(std::to_chars(w, w + kRoom, value).ptr);
}

// Shortest round-trip text; a float32 in its own precision (0.1f gives 0.1). JSON has no NaN or
// infinity.
void PutFloat(Writer& out, const msgpack::object& o) {
    if (!std::isfinite(o.via.f64)) {
        out.Put("null", 4);
    } else if (o.type == msgpack::type::FLOAT32) {
        PutNumber(out, static_cast<float>(o.via.f64));
    } else {
        PutNumber(out, o.via.f64);
    }
}

std::string_view BytesOf(const msgpack::object& o) {
    return o.type == msgpack::type::STR ? std::string_view(o.via.str.ptr, o.via.str.size)
                                        : std::string_view(o.via.bin.ptr, o.via.bin.size);
}

bool IsText(const msgpack::object& o) {
    return o.type == msgpack::type::STR || o.type == msgpack::type::BIN;
}

// The JSON text of any value. The unpack depth limit bounds the recursion.
void PutJson(Writer& out, const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::NIL:
            out.Put("null", 4);
            return;
        case msgpack::type::BOOLEAN:
            o.via.boolean ? out.Put("true", 4) : out.Put("false", 5);
            return;
        case msgpack::type::POSITIVE_INTEGER:
            PutNumber(out, o.via.u64);
            return;
        case msgpack::type::NEGATIVE_INTEGER:
            PutNumber(out, o.via.i64);
            return;
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            PutFloat(out, o);
            return;
        case msgpack::type::STR:
        case msgpack::type::BIN:
            PutJsonString(out, BytesOf(o));
            return;
        case msgpack::type::ARRAY:
            out.Put('[');
            for (uint32_t i = 0; i < o.via.array.size; ++i) {
                if (i != 0) {
                    out.Put(',');
                }
                PutJson(out, o.via.array.ptr[i]);
            }
            out.Put(']');
            return;
        case msgpack::type::MAP:
            out.Put('{');
            for (uint32_t i = 0; i < o.via.map.size; ++i) {
                if (i != 0) {
                    out.Put(',');
                }
                const msgpack::object_kv& kv = o.via.map.ptr[i];
                if (IsText(kv.key)) {
                    PutJsonString(out, BytesOf(kv.key));
                } else {
                    // JSON keys are strings: such a key is named by its own JSON text. Rare.
                    std::string key;
                    {
                        Writer keyWriter(key);
                        PutJson(keyWriter, kv.key);
                    }
                    PutJsonString(out, key);
                }
                out.Put(':');
                PutJson(out, kv.val);
            }
            out.Put('}');
            return;
        case msgpack::type::EXT: {
            out.Put("{\"type\":", 8);
            PutNumber(out, static_cast<int>(o.via.ext.type()));
            out.Put(",\"data\":\"", 9);
            const char* data = o.via.ext.data();
            char* w = out.Room(2 * size_t{o.via.ext.size});
            for (uint32_t i = 0; i < o.via.ext.size; ++i) {
                const auto b = static_cast<unsigned char>(data[i]);
                *w++ = kHex[b >> 4];
                *w++ = kHex[b & 0xF];
            }
            out.Commit(w);
            out.Put("\"}", 2);
            return;
        }
    }
    out.Put("null", 4);
}

void AppendJson(std::string& out, const msgpack::object& o) {
    Writer writer(out);
    PutJson(writer, o);
}

Kind KindOf(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::STR:
        case msgpack::type::BIN:
            return kString;
        case msgpack::type::POSITIVE_INTEGER:
        case msgpack::type::NEGATIVE_INTEGER:
            return kInteger;
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            return kFloat;
        case msgpack::type::BOOLEAN:
            return kBoolean;
        case msgpack::type::ARRAY:
            return kArray;
        case msgpack::type::MAP:
            return kMap;
        case msgpack::type::EXT:
            return kExt;
        case msgpack::type::NIL:
            break;
    }
    return kNil;
}

uint32_t LoadBigEndian32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Strings, binaries and ext payloads point into the chunk instead of being copied.
bool ReferenceChunk(msgpack::type::object_type, std::size_t, void*) { return true; }

void PutCleanSource(Writer& out, std::string_view source) {
    char* w = out.Room(source.size());
    for (const char c : source) {
        *w++ = (c == '"' || c == '\\') ? '_' : c;
    }
    out.Commit(w);
}

// Bytes of the batch's buffer: a source, or a record's text.
struct Span {
    size_t offset = 0;
    size_t size = 0;
    bool set = false;
};

// What a record's keys (in map order) and value kinds decide: the order of its fields, its
// schema and id, and where its source is. Records of one shape skip sorting, escaping names and
// the id look-up, which are most of the cost of a record of short values.
struct Shape {
    std::string keys;                // the keys' bytes, one after the other
    std::vector<uint32_t> keySizes;  // per pair, in map order
    std::vector<uint8_t> kinds;      // per pair: the Kind of its value
    std::vector<uint32_t> order;     // pair indices in field order
    std::string head;                // "ID,SCHEMA,["
    int64_t sourcePair = -1;         // the pair that names the source (RecordKey), or -1
    bool valid = false;
};

// Fluentd chunks mostly hold records of a few shapes; more would rarely be met again soon.
constexpr size_t kShapes = 4;

}  // namespace

struct EventFormatter::Impl {
    // A record field: its name (raw bytes in the chunk, or text in names) and its map position.
    struct Field {
        std::string_view name;
        const msgpack::object* value;
        uint32_t pair;
        bool inScratch;
        size_t scratchOffset;
        size_t scratchSize;
    };

    explicit Impl(Options o);

    [[noreturn]] static void Refuse(size_t index, size_t offset, const std::string& why);
    void FormatEntry(std::string_view tag, const msgpack::object& entry, size_t index,
                     size_t offset, Writer& out, Span& chunkSource, Span& lastSource, Span& source,
                     Span& text);
    const Shape& ShapeOf(const msgpack::object& map);
    static bool Matches(const Shape& shape, const msgpack::object& map);
    bool CollectFields(const msgpack::object& map, Shape& shape);
    void BuildSchema();
    unsigned long SchemaId();
    void PutValue(Writer& out, const msgpack::object& o);
    void BuildHead(Shape& shape);

    Options options;
    std::string fixedSource;
    std::string timeFieldSchema;               // ["<time key>","<float type>"]
    std::array<std::string, kKinds> typeTail;  // ","<type>"] after a field's name
    msgpack::zone zone;
    std::array<Shape, kShapes> shapes;
    size_t lastShape = 0;
    size_t nextShape = 0;  // the slot a new shape replaces, round robin
    Shape scratchShape;    // where a shape is built; holds one that cannot be cached
    // Scratch buffers, kept across records so that a record allocates nothing.
    std::vector<Field> fields;
    std::string names;
    std::string schema;
    std::string nested;
    std::unordered_map<std::string, unsigned long> ids;
};

EventFormatter::Impl::Impl(Options o) : options(std::move(o)) {
    const TypeTable& t = options.types;
    const std::array<const std::string*, kKinds> types = {
        &t.string, &t.integer, &t.floating, &t.boolean, &t.nil, &t.array, &t.map, &t.ext};
    for (size_t k = 0; k < kKinds; ++k) {
        if (types[k]->empty()) {
            throw std::invalid_argument("EventFormatter: empty type name in the type table.");
        }
        typeTail[k] = "\",\"";
        AppendEscaped(typeTail[k], *types[k]);
        typeTail[k].append("\"]");
    }
    switch (options.sourceMode) {
        case SourceMode::Tag:
            break;
        case SourceMode::Fixed:
            if (options.source.empty()) {
                throw std::invalid_argument("EventFormatter: empty fixed source name.");
            }
            fixedSource = CleanSource(options.source);
            break;
        case SourceMode::RecordKey:
            if (options.source.empty()) {
                throw std::invalid_argument("EventFormatter: empty source record key.");
            }
            // Compared with record keys, which are repaired first.
            options.source = RepairedUtf8(options.source);
            break;
        default:
            throw std::invalid_argument("EventFormatter: unknown source mode.");
    }
    if (!options.timeKey.empty()) {
        options.timeKey = RepairedUtf8(options.timeKey);
        timeFieldSchema = "[\"";
        AppendEscaped(timeFieldSchema, options.timeKey);
        timeFieldSchema.append(typeTail[kFloat]);
    }
}

void EventFormatter::Impl::Refuse(size_t index, size_t offset, const std::string& why) {
    throw std::invalid_argument("EventFormatter: entry " + std::to_string(index) +
                                " at byte offset " + std::to_string(offset) + ": " + why + ".");
}

bool EventFormatter::Impl::Matches(const Shape& shape, const msgpack::object& map) {
    if (!shape.valid || shape.kinds.size() != map.via.map.size) {
        return false;
    }
    const char* key = shape.keys.data();
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
        const msgpack::object_kv& kv = map.via.map.ptr[i];
        if (!IsText(kv.key)) {
            return false;
        }
        const std::string_view bytes = BytesOf(kv.key);
        if (bytes.size() != shape.keySizes[i] || KindOf(kv.val) != shape.kinds[i] ||
            std::memcmp(bytes.data(), key, bytes.size()) != 0) {
            return false;
        }
        key += bytes.size();
    }
    return true;
}

const Shape& EventFormatter::Impl::ShapeOf(const msgpack::object& map) {
    if (Matches(shapes[lastShape], map)) {
        return shapes[lastShape];
    }
    for (size_t i = 0; i < kShapes; ++i) {
        if (i != lastShape && Matches(shapes[i], map)) {
            lastShape = i;
            return shapes[i];
        }
    }
    const bool cacheable = CollectFields(map, scratchShape);
    BuildSchema();
    BuildHead(scratchShape);
    if (!cacheable) {
        return scratchShape;
    }
    // A swap, not a copy: the replaced shape's buffers serve the next miss.
    Shape& slot = shapes[nextShape];
    std::swap(slot, scratchShape);
    slot.valid = true;
    scratchShape.valid = false;
    lastShape = nextShape;
    nextShape = (nextShape + 1) % kShapes;
    return slot;
}

// Fills fields with the record's fields in schema order (by name; of equal names the last in the
// map), without the time key's, and shape with their keys, order and source pair. False when a
// key is not a string: such a record is not cached.
bool EventFormatter::Impl::CollectFields(const msgpack::object& map, Shape& shape) {
    fields.clear();
    names.clear();
    shape.keys.clear();
    shape.keySizes.clear();
    shape.kinds.clear();
    bool cacheable = true;
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
        const msgpack::object_kv& kv = map.via.map.ptr[i];
        Field field{{}, &kv.val, i, false, 0, 0};
        if (IsText(kv.key)) {
            field.name = BytesOf(kv.key);
            shape.keys.append(field.name.data(), field.name.size());
            shape.keySizes.push_back(static_cast<uint32_t>(field.name.size()));
            shape.kinds.push_back(static_cast<uint8_t>(KindOf(kv.val)));
            if (!IsValidUtf8(field.name)) {
                field.inScratch = true;
                field.scratchOffset = names.size();
                AppendRepairedUtf8(names, field.name);
            }
        } else {
            cacheable = false;
            field.inScratch = true;
            field.scratchOffset = names.size();
            AppendJson(names, kv.key);
        }
        field.scratchSize = names.size() - field.scratchOffset;
        fields.push_back(field);
    }
    if (!names.empty()) {
        // names has stopped growing: views into it stay valid.
        for (Field& field : fields) {
            if (field.inScratch) {
                field.name = std::string_view(names).substr(field.scratchOffset, field.scratchSize);
            }
        }
    }
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
        const int order = a.name.compare(b.name);
        return order < 0 || (order == 0 && a.pair < b.pair);
    });
    const bool bySource = options.sourceMode == SourceMode::RecordKey;
    shape.sourcePair = -1;
    shape.order.clear();
    size_t kept = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& field = fields[i];
        if (i + 1 < fields.size() && fields[i + 1].name == field.name) {
            continue;
        }
        if (bySource && field.name == options.source) {
            shape.sourcePair = field.pair;
        }
        if (!options.timeKey.empty() && field.name == options.timeKey) {
            continue;
        }
        shape.order.push_back(field.pair);
        fields[kept++] = field;
    }
    fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(kept), fields.end());
    return cacheable;
}

void EventFormatter::Impl::BuildSchema() {
    schema.clear();
    schema.push_back('[');
    if (!options.timeKey.empty()) {
        schema.append(timeFieldSchema);
    }
    for (const Field& field : fields) {
        if (schema.size() > 1) {
            schema.push_back(',');
        }
        schema.append("[\"");
        AppendEscaped(schema, field.name);
        schema.append(typeTail[KindOf(*field.value)]);
    }
    schema.push_back(']');
}

unsigned long EventFormatter::Impl::SchemaId() {
    auto it = ids.find(schema);
    if (it != ids.end()) {
        return it->second;
    }
    // The registry keeps what the field-list path keeps for a key: the schema and its comma.
    const unsigned long id = DjsonLogItem::GetIdMgr().FindOrInsert(schema, schema + ",");
    if (ids.size() >= kIdCacheLimit) {
        ids.clear();
    }
    ids.emplace(schema, id);
    return id;
}

void EventFormatter::Impl::PutValue(Writer& out, const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::ARRAY:
        case msgpack::type::MAP:
        case msgpack::type::EXT:
            // As a JSON string, so that the column keeps a plain string type.
            nested.clear();
            AppendJson(nested, o);
            PutJsonString(out, nested);
            return;
        default:
            PutJson(out, o);
            return;
    }
}

void EventFormatter::Impl::BuildHead(Shape& shape) {
    shape.head.clear();
    Writer head(shape.head);
    PutNumber(head, SchemaId());
    head.Put(',');
    head.Put(schema);
    head.Put(",[", 2);
}

void EventFormatter::Impl::FormatEntry(std::string_view tag, const msgpack::object& entry,
                                       size_t index, size_t offset, Writer& out, Span& chunkSource,
                                       Span& lastSource, Span& source, Span& text) {
    if (entry.type != msgpack::type::ARRAY || entry.via.array.size != 2) {
        Refuse(index, offset, "not an array [time, record]");
    }
    const msgpack::object& time = entry.via.array.ptr[0];
    const msgpack::object& record = entry.via.array.ptr[1];
    char timeText[32];
    char* timeEnd = timeText;
    if (time.type == msgpack::type::POSITIVE_INTEGER) {
        timeEnd = std::to_chars(timeText, timeText + sizeof(timeText), time.via.u64).ptr;
    } else if (time.type == msgpack::type::NEGATIVE_INTEGER) {
        timeEnd = std::to_chars(timeText, timeText + sizeof(timeText), time.via.i64).ptr;
    } else if (time.type == msgpack::type::EXT && time.via.ext.type() == 0 &&
               time.via.ext.size == 8) {
        const uint32_t seconds = LoadBigEndian32(time.via.ext.data());
        uint32_t nanoseconds = LoadBigEndian32(time.via.ext.data() + 4);
        if (nanoseconds > 999999999) {
            Refuse(index, offset, "EventTime nanoseconds above 999999999");
        }
        timeEnd = std::to_chars(timeText, timeText + sizeof(timeText), seconds).ptr;
        if (nanoseconds != 0) {
            *timeEnd++ = '.';
            for (int digit = 8; digit >= 0; --digit) {
                timeEnd[digit] = static_cast<char>('0' + nanoseconds % 10);
                nanoseconds /= 10;
            }
            timeEnd += 9;
        }
    } else {
        Refuse(index, offset, "the time is neither an Integer nor an EventTime");
    }
    if (record.type != msgpack::type::MAP) {
        Refuse(index, offset, "the record is not a map");
    }

    const Shape& shape = ShapeOf(record);
    const msgpack::object_kv* pairs = record.via.map.ptr;

    std::string_view sourceValue;
    if (shape.sourcePair >= 0 && IsText(pairs[shape.sourcePair].val)) {
        sourceValue = BytesOf(pairs[shape.sourcePair].val);
    }
    if (!sourceValue.empty()) {
        const size_t start = out.Size();
        PutCleanSource(out, sourceValue);
        const std::string_view written = out.Written();
        const std::string_view added = written.substr(start);
        if (lastSource.set && written.substr(lastSource.offset, lastSource.size) == added) {
            // Records of one source share its bytes.
            out.Truncate(start);
            source = lastSource;
        } else {
            source = Span{start, added.size(), true};
        }
    } else {
        if (!chunkSource.set) {
            const size_t start = out.Size();
            PutCleanSource(
                out, options.sourceMode == SourceMode::Fixed ? std::string_view(fixedSource) : tag);
            chunkSource = Span{start, out.Size() - start, true};
        }
        source = chunkSource;
    }
    lastSource = source;

    const size_t start = out.Size();
    out.Put(shape.head);
    bool first = true;
    if (!options.timeKey.empty()) {
        out.Put(timeText, static_cast<size_t>(timeEnd - timeText));
        first = false;
    }
    for (const uint32_t pair : shape.order) {
        if (!first) {
            out.Put(',');
        }
        first = false;
        PutValue(out, pairs[pair].val);
    }
    out.Put(']');
    text = Span{start, out.Size() - start, true};
}

EventFormatter::EventFormatter(Options options)
    : m_impl(std::make_unique<Impl>(std::move(options))) {}

EventFormatter::~EventFormatter() = default;
EventFormatter::EventFormatter(EventFormatter&&) noexcept = default;
EventFormatter& EventFormatter::operator=(EventFormatter&&) noexcept = default;

void EventFormatter::Format(std::string_view tag, const char* bytes, size_t size,
                            EventBatch& batch) {
    Impl& impl = *m_impl;
    const size_t bytesBefore = batch.m_bytes.size();
    const size_t recordsBefore = batch.m_records.size();
    // No element or payload can be longer than the chunk: refusing such lengths early keeps a
    // corrupt length from making the unpacker allocate for it.
    const msgpack::unpack_limit limit(size, size / 2, size, size, size, kMaxNesting);
    Span chunkSource;
    Span lastSource;
    try {
        // Texts run longer than their entries: the schema repeats the names.
        batch.m_bytes.reserve(bytesBefore + 2 * size);
        Writer out(batch.m_bytes);
        size_t offset = 0;
        for (size_t index = 0; offset < size; ++index) {
            const size_t entryOffset = offset;
            // Keeps its first block: a chunk of small entries allocates it once.
            impl.zone.clear();
            msgpack::object entry;
            try {
                entry =
                    msgpack::unpack(impl.zone, bytes, size, offset, ReferenceChunk, nullptr, limit);
            } catch (const msgpack::insufficient_bytes&) {
                Impl::Refuse(index, entryOffset, "truncated: the chunk ends inside the entry");
            } catch (const msgpack::depth_size_overflow&) {
                Impl::Refuse(index, entryOffset,
                             "nested deeper than " + std::to_string(kMaxNesting) + " levels");
            } catch (const msgpack::size_overflow&) {
                Impl::Refuse(index, entryOffset, "a length runs past the end of the chunk");
            } catch (const msgpack::unpack_error&) {
                Impl::Refuse(index, entryOffset, "not msgpack");
            }
            Span source;
            Span text;
            impl.FormatEntry(tag, entry, index, entryOffset, out, chunkSource, lastSource, source,
                             text);
            batch.m_records.push_back(
                EventBatch::Record{source.offset, source.size, text.offset, text.size});
        }
    } catch (...) {
        // The writer has cut the buffer to what it wrote; back to what it was.
        batch.m_bytes.resize(bytesBefore);
        batch.m_records.erase(batch.m_records.begin() + static_cast<std::ptrdiff_t>(recordsBefore),
                              batch.m_records.end());
        throw;
    }
}

std::string EventFormatter::CleanSource(std::string_view source) {
    std::string out;
    {
        Writer writer(out);
        PutCleanSource(writer, source);
    }
    return out;
}

}  // namespace EndpointLog
