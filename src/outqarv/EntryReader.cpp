#include "EntryReader.h"

// msgpack-cxx includes Boost headers unless told not to; nothing here needs its Boost adaptors,
// and the gem must build on hosts without Boost. Defined here so that no build file needs it.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <charconv>
#include <limits>
#include <memory>
#include <msgpack.hpp>

#include "JsonText.h"

namespace EndpointLog {

namespace {

constexpr const char* kNotAnEntry = "not an array [time, record]";
constexpr const char* kBadTime = "the time is neither an Integer nor an EventTime";
constexpr const char* kBadNanoseconds = "EventTime nanoseconds above 999999999";
constexpr const char* kNotAMap = "the record is not a map";
constexpr const char* kTooDeep = "nested deeper than 256 levels";
constexpr const char* kTooDeepToSkip =
    "nested deeper than 65536 levels: the rest of the chunk is not read";
static_assert(EntryReader::kMaxNesting == 256, "kTooDeep names the limit");

uint32_t LoadBigEndian32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

// The events of one entry, in msgpack-cxx's visitor form. Depth counts the open containers: the
// entry array is 1, the record map 2, containers in the record 3 and more. Inside a record
// field's key or value (depth 3 on) events go to one sink: the names (a non-string field key),
// the nested text (a container value) or, for a non-string key met inside a container value,
// the key text, which is quoted into the nested text when the key ends.
class EntryVisitor {
  public:
    explicit EntryVisitor(EntryReader& reader)
        : m_reader(reader),
          m_values(reader.m_values),
          m_names(reader.m_names),
          m_nested(reader.m_nested),
          m_keyText(reader.m_keyText) {}

    // Before each entry.
    void Reset() {
        m_values.Truncate(0);
        m_names.Truncate(0);
        m_sink = &m_nested;
        m_keyOwner = 0;
        m_keyPending = false;
        m_skip = false;
        m_depth = 0;
        m_item = 0;
        m_timeSet = false;
        m_recordSet = false;
    }
    size_t ValuesSize() const { return m_values.Size(); }

    bool visit_nil() {
        return Scalar(kNil, [](JsonText& out) { out.Put("null", 4); });
    }
    bool visit_boolean(bool v) {
        return Scalar(kBoolean,
                      [v](JsonText& out) { v ? out.Put("true", 4) : out.Put("false", 5); });
    }
    bool visit_positive_integer(uint64_t v) {
        if (!m_skip && m_depth == 1 && m_item == 0) {
            m_reader.m_timeSize = static_cast<size_t>(
                std::to_chars(m_reader.m_time, m_reader.m_time + sizeof(m_reader.m_time), v).ptr -
                m_reader.m_time);
            m_timeSet = true;
            return true;
        }
        const bool big = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return Scalar(big ? kFloat : kInteger, [v](JsonText& out) { out.PutInteger(v); });
    }
    bool visit_negative_integer(int64_t v) {
        if (!m_skip && m_depth == 1 && m_item == 0) {
            m_reader.m_timeSize = static_cast<size_t>(
                std::to_chars(m_reader.m_time, m_reader.m_time + sizeof(m_reader.m_time), v).ptr -
                m_reader.m_time);
            m_timeSet = true;
            return true;
        }
        return Scalar(kInteger, [v](JsonText& out) { out.PutInteger(v); });
    }
    bool visit_float32(float v) {
        return Scalar(kFloat, [v](JsonText& out) { out.PutFloat(v); });
    }
    bool visit_float64(double v) {
        return Scalar(kFloat, [v](JsonText& out) { out.PutDouble(v); });
    }
    // An empty str or bin comes with a null pointer, which no memcmp or memcpy may see.
    bool visit_str(const char* p, uint32_t n) { return Text(std::string_view(n == 0 ? "" : p, n)); }
    bool visit_bin(const char* p, uint32_t n) { return Text(std::string_view(n == 0 ? "" : p, n)); }
    // p[0] is the type, the data follows.
    bool visit_ext(const char* p, uint32_t n) {
        const auto type = static_cast<int8_t>(p[0]);
        const char* data = p + 1;
        const size_t size = n - 1;
        if (!m_skip && m_depth == 1 && m_item == 0) {
            if (type != 0 || size != 8) {
                return Refuse(kBadTime);
            }
            return EventTime(data);
        }
        const auto write = [type, data, size](JsonText& out) {
            out.Put("{\"type\":", 8);
            out.PutInteger(static_cast<int64_t>(type));
            out.Put(",\"data\":\"", 9);
            out.PutHex(data, size);
            out.Put("\"}", 2);
        };
        if (!m_skip && Where() == Place::kValue) {
            // A field's ext value is a string, as containers are.
            m_field->kind = kExt;
            m_nested.Truncate(0);
            write(m_nested);
            m_values.PutString(m_nested.Written());
            return true;
        }
        return Scalar(kExt, write);
    }

    bool start_array(uint32_t n) { return Start(false, n); }
    bool start_map(uint32_t n) { return Start(true, n); }
    bool start_array_item() {
        if (!m_skip && m_depth >= 3) {
            Separate();
        }
        return true;
    }
    bool end_array_item() {
        if (!m_skip && m_depth == 1) {
            ++m_item;
        }
        return true;
    }
    bool start_map_key() {
        if (m_skip) {
            return true;
        }
        m_inKey[m_depth] = true;
        if (m_depth == 2) {
            // Made in place: a field is filled as its key and value go by.
            m_field = &m_reader.m_fields.emplace_back();
            m_field->nameOffset = m_names.Size();
        } else {
            Separate();
            m_keyPending = m_sink == &m_nested;
        }
        return true;
    }
    bool end_map_key() {
        if (m_skip) {
            return true;
        }
        m_inKey[m_depth] = false;
        if (m_depth == 2) {
            if (m_field->inNames) {
                m_field->nameSize = m_names.Size() - m_field->nameOffset;
            }
            return true;
        }
        if (m_sink == &m_keyText && m_keyOwner == m_depth) {
            m_nested.PutString(m_keyText.Written());
            m_sink = &m_nested;
        }
        m_keyPending = false;
        m_sink->Put(':');
        return true;
    }
    bool start_map_value() {
        if (!m_skip && m_depth == 2) {
            m_field->valueOffset = m_values.Size();
        }
        return true;
    }
    bool end_map_value() {
        if (!m_skip && m_depth == 2) {
            m_field->valueSize = m_values.Size() - m_field->valueOffset;
        }
        return true;
    }
    bool end_array() { return End(']'); }
    bool end_map() { return End('}'); }

    // For the parser context's init, which the reader calls before each entry.
    void init() {}
    void parse_error(size_t, size_t) {}
    void insufficient_bytes(size_t, size_t) {}
    bool referenced() const { return true; }
    void set_referenced(bool) {}

    bool Skipped() const { return m_skip; }
    bool Complete() const { return m_timeSet && m_recordSet; }

  private:
    enum class Place { kEntry, kTime, kRecord, kKey, kValue, kInside };

    Place Where() const {
        // Most events are a field's key or value: tested first, not through the switch's table.
        if (m_depth == 2) {
            return m_inKey[2] ? Place::kKey : Place::kValue;
        }
        switch (m_depth) {
            case 0:
                return Place::kEntry;
            case 1:
                return m_item == 0 ? Place::kTime : Place::kRecord;
            case 2:
                return m_inKey[2] ? Place::kKey : Place::kValue;
            default:
                return Place::kInside;
        }
    }

    bool Refuse(const char* reason) {
        if (!m_skip) {
            m_reader.m_reason = reason;
            m_skip = true;
        }
        return true;
    }

    // A scalar where the entry, its time or its record should begin.
    bool RefuseScalarAt(Place place) {
        return Refuse(place == Place::kEntry  ? kNotAnEntry
                      : place == Place::kTime ? kBadTime
                                              : kNotAMap);
    }

    // A value other than a string begins inside a container: a key that is not a string turns
    // the sink to the key text (once per key; keys inside it are written bare).
    void BeginInside(bool text) {
        if (m_keyPending) {
            m_keyPending = false;
            if (!text) {
                m_keyText.Truncate(0);
                m_sink = &m_keyText;
                m_keyOwner = m_depth;
            }
        }
    }

    void Separate() {
        if (m_first[m_depth]) {
            m_first[m_depth] = false;
        } else {
            m_sink->Put(',');
        }
    }

    template <typename Write>
    bool Scalar(ValueKind kind, Write write) {
        if (m_skip) {
            return true;
        }
        const Place place = Where();
        switch (place) {
            case Place::kEntry:
            case Place::kTime:
            case Place::kRecord:
                return RefuseScalarAt(place);
            case Place::kKey:
                m_reader.m_textKeys = false;
                m_field->inNames = true;
                write(m_names);
                return true;
            case Place::kValue:
                m_field->kind = kind;
                write(m_values);
                return true;
            case Place::kInside:
                BeginInside(false);
                write(*m_sink);
                return true;
        }
        return true;
    }

    bool Text(std::string_view s) {
        if (m_skip) {
            return true;
        }
        const Place place = Where();
        switch (place) {
            case Place::kEntry:
            case Place::kTime:
            case Place::kRecord:
                return RefuseScalarAt(place);
            case Place::kKey:
                // Checked as UTF-8 when its shape is built: a known shape's keys were.
                m_field->nameIsText = true;
                m_field->name = s;
                return true;
            case Place::kValue:
                m_field->kind = kString;
                m_field->isText = true;
                // Written from the chunk when the record is: one copy fewer.
                m_field->text = s;
                return true;
            case Place::kInside:
                BeginInside(true);
                m_reader.m_repaired |= m_sink->PutString(s);
                return true;
        }
        return true;
    }

    bool EventTime(const char* data) {
        const uint32_t seconds = LoadBigEndian32(data);
        uint32_t nanoseconds = LoadBigEndian32(data + 4);
        if (nanoseconds > 999999999) {
            return Refuse(kBadNanoseconds);
        }
        m_timeSet = true;
        if (!m_reader.m_timeWanted) {
            return true;
        }
        char* const begin = m_reader.m_time;
        char* end = std::to_chars(begin, begin + sizeof(m_reader.m_time), seconds).ptr;
        if (nanoseconds != 0) {
            *end++ = '.';
            for (int digit = 8; digit >= 0; --digit) {
                end[digit] = static_cast<char>('0' + nanoseconds % 10);
                nanoseconds /= 10;
            }
            end += 9;
        }
        m_reader.m_timeSize = static_cast<size_t>(end - begin);
        return true;
    }

    bool Start(bool map, uint32_t n) {
        if (!m_skip) {
            if (m_depth + 1 > EntryReader::kMaxNesting) {
                Refuse(kTooDeep);
            } else {
                switch (Where()) {
                    case Place::kEntry:
                        if (map || n != 2) {
                            Refuse(kNotAnEntry);
                        }
                        break;
                    case Place::kTime:
                        Refuse(kBadTime);
                        break;
                    case Place::kRecord:
                        if (!map) {
                            Refuse(kNotAMap);
                        } else {
                            m_recordSet = true;
                        }
                        break;
                    case Place::kKey:
                        m_reader.m_textKeys = false;
                        m_field->inNames = true;
                        m_sink = &m_names;
                        break;
                    case Place::kValue:
                        m_field->kind = map ? kMap : kArray;
                        m_nested.Truncate(0);
                        m_sink = &m_nested;
                        break;
                    case Place::kInside:
                        BeginInside(false);
                        break;
                }
            }
        }
        ++m_depth;
        if (m_skip) {
            return m_depth <= EntryReader::kSkipNesting;
        }
        m_first[m_depth] = true;
        m_inKey[m_depth] = false;
        if (m_depth >= 3) {
            m_sink->Put(map ? '{' : '[');
        }
        return true;
    }

    bool End(char close) {
        if (!m_skip) {
            if (m_depth >= 3) {
                m_sink->Put(close);
                if (m_depth == 3 && m_sink == &m_nested) {
                    m_reader.m_repaired |= m_values.PutString(m_nested.Written());
                }
            }
        }
        --m_depth;
        return true;
    }

    EntryReader& m_reader;
    JsonText m_values;
    JsonText m_names;
    JsonText m_nested;
    JsonText m_keyText;
    JsonText* m_sink = &m_nested;
    size_t m_keyOwner = 0;  // the depth of the map whose key the key text holds
    bool m_keyPending = false;
    bool m_skip = false;
    size_t m_depth = 0;
    uint32_t m_item = 0;  // the entry array's items read
    bool m_timeSet = false;
    bool m_recordSet = false;
    EntryReader::Field* m_field = nullptr;  // the record field being read
    // Per depth, set as each container starts: no item written yet; in a key.
    std::array<bool, EntryReader::kMaxNesting + 1> m_first;
    std::array<bool, EntryReader::kMaxNesting + 1> m_inKey;
};

// Finds where an entry ends and nothing more, for one that could not be read whole.
struct EndFinder : msgpack::null_visitor {
    bool start_array(uint32_t) { return ++depth <= EntryReader::kSkipNesting; }
    bool start_map(uint32_t) { return ++depth <= EntryReader::kSkipNesting; }
    bool end_array() { return --depth, true; }
    bool end_map() { return --depth, true; }
    size_t depth = 0;
};

// msgpack::parse sets up a parser context, which allocates its stack, for every call: kept for
// the chunk instead, the parser reads entry after entry and allocates nothing per entry.
struct EntryReader::Parse {
    explicit Parse(EntryReader& reader) : visitor(reader), parser(visitor) {}
    EntryVisitor visitor;
    msgpack::detail::parse_helper<EntryVisitor> parser;
};

EntryReader::EntryReader() = default;
EntryReader::~EntryReader() = default;

void EntryReader::Begin(const char* bytes, size_t size) {
    m_parse.reset();
    m_bytes = bytes;
    m_size = size;
}

// Flattened: the parser's loop with the visitor's calls inlined, one function per entry.
[[gnu::flatten]] EntryReader::Outcome EntryReader::Read(size_t& offset) {
    m_reason = nullptr;
    m_timeSize = 0;
    m_fields.clear();
    m_textKeys = true;
    m_repaired = false;
    if (!m_parse) {
        m_parse = std::make_unique<Parse>(*this);
    }
    EntryVisitor& visitor = m_parse->visitor;
    visitor.Reset();
    // A context that ended an entry on an empty container is left mid-header: start afresh (its
    // stack keeps its room).
    m_parse->parser.init();
    size_t end = offset;
    msgpack::parse_return result;
    try {
        result = m_parse->parser.execute(m_bytes, m_size, end);
    } catch (...) {
        m_parse.reset();  // its context is inside the entry
        throw;
    }
    switch (result) {
        case msgpack::PARSE_SUCCESS:
            break;
        case msgpack::PARSE_CONTINUE:
            return Outcome::kCutShort;
        case msgpack::PARSE_STOP_VISITOR:
            m_reason = kTooDeepToSkip;
            return Outcome::kNotMsgpack;
        default:
            return Outcome::kNotMsgpack;
    }
    offset = end;
    if (visitor.Skipped() || !visitor.Complete()) {
        if (m_reason == nullptr) {
            m_reason = kNotAnEntry;
        }
        return Outcome::kRefused;
    }
    m_valuesView = std::string_view(m_values.data(), visitor.ValuesSize());
    // The names have stopped growing: views into them stay valid. Only keys that are no strings
    // are written there.
    if (!m_textKeys) {
        for (Field& field : m_fields) {
            if (field.inNames) {
                field.name = std::string_view(m_names.data() + field.nameOffset, field.nameSize);
            }
        }
    }
    return Outcome::kRecord;
}

EntryReader::Outcome EntryReader::Skip(size_t& offset) {
    m_fields.clear();
    EndFinder finder;
    size_t end = offset;
    if (msgpack::parse(m_bytes, m_size, end, finder)) {
        offset = end;
        return Outcome::kRefused;
    }
    if (finder.depth > kSkipNesting) {
        m_reason = kTooDeepToSkip;
        return Outcome::kNotMsgpack;
    }
    return end >= m_size ? Outcome::kCutShort : Outcome::kNotMsgpack;
}

}  // namespace EndpointLog
