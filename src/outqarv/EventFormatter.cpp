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

// The inside of a JSON string: runs of plain bytes are copied whole.
void AppendEscaped(std::string& out, std::string_view s) {
    size_t i = 0;
    size_t run = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!kNeedsAttention[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t length;
            if (Utf8SequenceAt(s, i, &length)) {
                i += length;
                continue;
            }
            out.append(s.data() + run, i - run).append(kReplacement, 3);
            i += length;
            run = i;
            continue;
        }
        out.append(s.data() + run, i - run);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, sizeof(escape));
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
}

void AppendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    AppendEscaped(out, s);
    out.push_back('"');
}

template <typename T>
void AppendNumber(std::string& out, T value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(text, static_cast<size_t>(result.ptr - text));
}

// Shortest round-trip text; a float32 in its own precision (0.1f gives 0.1). JSON has no NaN or
// infinity.
void AppendFloat(std::string& out, const msgpack::object& o) {
    if (!std::isfinite(o.via.f64)) {
        out.append("null");
    } else if (o.type == msgpack::type::FLOAT32) {
        AppendNumber(out, static_cast<float>(o.via.f64));
    } else {
        AppendNumber(out, o.via.f64);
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
void AppendJson(std::string& out, const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::NIL:
            out.append("null");
            return;
        case msgpack::type::BOOLEAN:
            out.append(o.via.boolean ? "true" : "false");
            return;
        case msgpack::type::POSITIVE_INTEGER:
            AppendNumber(out, o.via.u64);
            return;
        case msgpack::type::NEGATIVE_INTEGER:
            AppendNumber(out, o.via.i64);
            return;
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
            AppendFloat(out, o);
            return;
        case msgpack::type::STR:
        case msgpack::type::BIN:
            AppendJsonString(out, BytesOf(o));
            return;
        case msgpack::type::ARRAY:
            out.push_back('[');
            for (uint32_t i = 0; i < o.via.array.size; ++i) {
                if (i != 0) {
                    out.push_back(',');
                }
                AppendJson(out, o.via.array.ptr[i]);
            }
            out.push_back(']');
            return;
        case msgpack::type::MAP:
            out.push_back('{');
            for (uint32_t i = 0; i < o.via.map.size; ++i) {
                if (i != 0) {
                    out.push_back(',');
                }
                const msgpack::object_kv& kv = o.via.map.ptr[i];
                if (IsText(kv.key)) {
                    AppendJsonString(out, BytesOf(kv.key));
                } else {
                    // JSON keys are strings: such a key is named by its own JSON text. Rare.
                    std::string key;
                    AppendJson(key, kv.key);
                    AppendJsonString(out, key);
                }
                out.push_back(':');
                AppendJson(out, kv.val);
            }
            out.push_back('}');
            return;
        case msgpack::type::EXT: {
            out.append("{\"type\":");
            AppendNumber(out, static_cast<int>(o.via.ext.type()));
            out.append(",\"data\":\"");
            const char* data = o.via.ext.data();
            for (uint32_t i = 0; i < o.via.ext.size; ++i) {
                const auto b = static_cast<unsigned char>(data[i]);
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 0xF]);
            }
            out.append("\"}");
            return;
        }
    }
    out.append("null");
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

void AppendCleanSource(std::string& out, std::string_view source) {
    const size_t start = out.size();
    out.append(source.data(), source.size());
    for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == '"' || out[i] == '\\') {
            out[i] = '_';
        }
    }
}

// Bytes of the batch's buffer: a source, or a record's text.
struct Span {
    size_t offset = 0;
    size_t size = 0;
    bool set = false;
};

}  // namespace

struct EventFormatter::Impl {
    // A record field: its name (raw bytes in the chunk, or text in names) and its value.
    struct Field {
        std::string_view name;
        const msgpack::object* value;
        uint32_t ordinal;
        bool inScratch;
        size_t scratchOffset;
        size_t scratchSize;
    };

    explicit Impl(Options o);

    [[noreturn]] static void Refuse(size_t index, size_t offset, const std::string& why);
    void FormatEntry(std::string_view tag, const msgpack::object& entry, size_t index,
                     size_t offset, std::string& out, Span& chunkSource, Span& lastSource,
                     Span& source, Span& text);
    std::string_view CollectFields(const msgpack::object& map);
    void BuildSchema();
    unsigned long SchemaId();
    void AppendValue(std::string& out, const msgpack::object& o);

    Options options;
    std::string fixedSource;
    std::string timeFieldSchema;               // ["<time key>","<float type>"]
    std::array<std::string, kKinds> typeTail;  // ","<type>"] after a field's name
    msgpack::zone zone;
    // Scratch buffers, kept across records so that a record allocates nothing.
    std::vector<Field> fields;
    std::string names;
    std::string schema;
    std::string nested;
    std::string lastSchema;
    unsigned long lastId = 0;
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

// Leaves in fields the record's fields in schema order (by name; of equal names the last in the
// map), without the time key's, and returns the source value found, or "".
std::string_view EventFormatter::Impl::CollectFields(const msgpack::object& map) {
    fields.clear();
    names.clear();
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
        const msgpack::object_kv& kv = map.via.map.ptr[i];
        Field field{{}, &kv.val, i, false, 0, 0};
        if (IsText(kv.key)) {
            field.name = BytesOf(kv.key);
            if (!IsValidUtf8(field.name)) {
                field.inScratch = true;
                field.scratchOffset = names.size();
                AppendRepairedUtf8(names, field.name);
            }
        } else {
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
        return order < 0 || (order == 0 && a.ordinal < b.ordinal);
    });
    const bool bySource = options.sourceMode == SourceMode::RecordKey;
    std::string_view sourceValue;
    size_t kept = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& field = fields[i];
        if (i + 1 < fields.size() && fields[i + 1].name == field.name) {
            continue;
        }
        if (bySource && field.name == options.source && IsText(*field.value)) {
            sourceValue = BytesOf(*field.value);
        }
        if (!options.timeKey.empty() && field.name == options.timeKey) {
            continue;
        }
        fields[kept++] = field;
    }
    fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(kept), fields.end());
    return sourceValue;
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
    if (lastId != 0 && schema == lastSchema) {
        return lastId;
    }
    unsigned long id;
    auto it = ids.find(schema);
    if (it != ids.end()) {
        id = it->second;
    } else {
        // The registry keeps what the field-list path keeps for a key: the schema and its comma.
        id = DjsonLogItem::GetIdMgr().FindOrInsert(schema, schema + ",");
        if (ids.size() >= kIdCacheLimit) {
            ids.clear();
        }
        ids.emplace(schema, id);
    }
    lastSchema.assign(schema);
    lastId = id;
    return id;
}

void EventFormatter::Impl::AppendValue(std::string& out, const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::ARRAY:
        case msgpack::type::MAP:
        case msgpack::type::EXT:
            // As a JSON string, so that the column keeps a plain string type.
            nested.clear();
            AppendJson(nested, o);
            AppendJsonString(out, nested);
            return;
        default:
            AppendJson(out, o);
            return;
    }
}

void EventFormatter::Impl::FormatEntry(std::string_view tag, const msgpack::object& entry,
                                       size_t index, size_t offset, std::string& out,
                                       Span& chunkSource, Span& lastSource, Span& source,
                                       Span& text) {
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

    const std::string_view sourceValue = CollectFields(record);
    BuildSchema();
    const unsigned long id = SchemaId();

    if (!sourceValue.empty()) {
        const size_t start = out.size();
        AppendCleanSource(out, sourceValue);
        const std::string_view added(out.data() + start, out.size() - start);
        if (lastSource.set &&
            std::string_view(out).substr(lastSource.offset, lastSource.size) == added) {
            // Records of one source share its bytes.
            out.resize(start);
            source = lastSource;
        } else {
            source = Span{start, added.size(), true};
        }
    } else {
        if (!chunkSource.set) {
            const size_t start = out.size();
            AppendCleanSource(
                out, options.sourceMode == SourceMode::Fixed ? std::string_view(fixedSource) : tag);
            chunkSource = Span{start, out.size() - start, true};
        }
        source = chunkSource;
    }
    lastSource = source;

    const size_t start = out.size();
    AppendNumber(out, id);
    out.push_back(',');
    out.append(schema);
    out.append(",[");
    bool first = true;
    if (!options.timeKey.empty()) {
        out.append(timeText, static_cast<size_t>(timeEnd - timeText));
        first = false;
    }
    for (const Field& field : fields) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        AppendValue(out, *field.value);
    }
    out.push_back(']');
    text = Span{start, out.size() - start, true};
}

EventFormatter::EventFormatter(Options options)
    : m_impl(std::make_unique<Impl>(std::move(options))) {}

EventFormatter::~EventFormatter() = default;
EventFormatter::EventFormatter(EventFormatter&&) noexcept = default;
EventFormatter& EventFormatter::operator=(EventFormatter&&) noexcept = default;

void EventFormatter::Format(std::string_view tag, const char* bytes, size_t size,
                            EventBatch& batch) {
    Impl& impl = *m_impl;
    std::string& out = batch.m_bytes;
    const size_t bytesBefore = out.size();
    const size_t recordsBefore = batch.m_records.size();
    // No element or payload can be longer than the chunk: refusing such lengths early keeps a
    // corrupt length from making the unpacker allocate for it.
    const msgpack::unpack_limit limit(size, size / 2, size, size, size, kMaxNesting);
    Span chunkSource;
    Span lastSource;
    try {
        // Texts run somewhat longer than their entries (the schema repeats the names).
        out.reserve(bytesBefore + size + size / 2);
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
        out.resize(bytesBefore);
        batch.m_records.erase(batch.m_records.begin() + static_cast<std::ptrdiff_t>(recordsBefore),
                              batch.m_records.end());
        throw;
    }
}

std::string EventFormatter::CleanSource(std::string_view source) {
    std::string out;
    AppendCleanSource(out, source);
    return out;
}

}  // namespace EndpointLog
