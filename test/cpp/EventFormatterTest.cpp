/*
 * Checks how EventFormatter turns a chunk of msgpack [time, record] entries into texts of the form
 * ID,SCHEMA,[values] with a source for each record, and how it refuses entries it cannot use.
 * Input is built from Value objects, which hold functions that pack one value and nest through Map
 * and Arr; Entry turns a pair of them into bytes and FormatChunk runs those through a formatter
 * into a new EventBatch. WithoutId then checks the id against the registry and hands back the rest
 * for comparison. The registry behind DjsonLogItem::GetIdMgr() outlives the single formatter, so
 * expected ids are looked up there rather than written as literals, and the test that needs new
 * ids uses key names of its own.
 */
#include <gtest/gtest.h>

// As in EventFormatter.cpp: every translation unit that includes msgpack-cxx must see the same
// configuration, and the tests need no Boost either.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <msgpack.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DjsonLogItem.h"
#include "EventBatch.h"
#include "EventFormatter.h"
#include "SocketLogger.h"
#include "support/StrictJson.h"

using EndpointLog::DjsonLogItem;
using EndpointLog::EventBatch;
using EndpointLog::EventFormatter;
using EndpointLog::SocketLogger;
using EndpointLog::testing::IsStrictDjson;
using Options = EventFormatter::Options;
using SourceMode = EventFormatter::SourceMode;

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// A msgpack value to pack, built from literals: Map({{"a", 1}, {"b", Arr({"x", Nil()})}}).
struct Value {
    // The constructors are not explicit on purpose of use: string and integer literals inside the
    // braces of Map and Arr convert to Value only because of that. Copying a Value copies the
    // function with its captures, so a Value can be reused in several entries.
    Value(std::function<void(msgpack::sbuffer&)> p) : pack(std::move(p)) {}
    // Goes through a C string, so the value stops at the first NUL. Data with a NUL inside has to
    // come as a std::string built with an explicit length.
    Value(const char* s) : Value(std::string(s)) {}
    Value(std::string s)
        : pack([s](msgpack::sbuffer& b) {
              // A msgpack str is a header with the byte length followed by the raw bytes. The
              // packer does not look at the bytes, which is how the tests get invalid UTF-8 into a
              // record.
              Packer p(b);
              p.pack_str(static_cast<uint32_t>(s.size()));
              p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
          }) {}
    // The packer picks the shortest integer format for the value, so 5 becomes a single byte.
    // Integers beyond the range of int need I64 or U64.
    Value(int i) : pack([i](msgpack::sbuffer& b) { Packer(b).pack(static_cast<int64_t>(i)); }) {}

    std::function<void(msgpack::sbuffer&)> pack;
};

using Pairs = std::vector<std::pair<Value, Value>>;

// The pairs are a vector and not a std::map, so they are written in the given order with repeated
// keys kept. The tests on duplicate names and on key order depend on this.
Value Map(Pairs pairs) {
    return Value([pairs](msgpack::sbuffer& b) {
        Packer(b).pack_map(static_cast<uint32_t>(pairs.size()));
        for (const auto& [key, value] : pairs) {
            key.pack(b);
            value.pack(b);
        }
    });
}
Value Arr(std::vector<Value> items) {
    return Value([items](msgpack::sbuffer& b) {
        Packer(b).pack_array(static_cast<uint32_t>(items.size()));
        for (const auto& item : items) {
            item.pack(b);
        }
    });
}
// Packs the msgpack bin type, which differs from str only in its header. The expected rows show
// bin values treated as strings, under the string type name.
Value Bin(std::string s) {
    return Value([s](msgpack::sbuffer& b) {
        Packer p(b);
        p.pack_bin(static_cast<uint32_t>(s.size()));
        p.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
    });
}
// Takes the ext type number and the payload; the packer chooses the header from the payload size.
// Any type and size can be built, including ones that EventTime would not have.
Value Ext(int8_t type, std::string s) {
    return Value([type, s](msgpack::sbuffer& b) {
        Packer p(b);
        p.pack_ext(s.size(), type);
        p.pack_ext_body(s.data(), static_cast<uint32_t>(s.size()));
    });
}
Value I64(int64_t i) {
    return Value([i](msgpack::sbuffer& b) { Packer(b).pack(i); });
}
Value U64(uint64_t u) {
    return Value([u](msgpack::sbuffer& b) { Packer(b).pack(u); });
}
// A float format written as it is: the packer writes integral floats as integers, Ruby's does not.
template <typename Bits, typename Float>
Value RawFloat(char format, Float f) {
    // Writes the format byte and then the bits of the float, highest byte first. F32(3.0f) has the
    // bits 0x40400000 and becomes CA 40 40 00 00, so it reaches the formatter as a float although
    // its value is integral.
    return Value([format, f](msgpack::sbuffer& b) {
        Bits bits;
        // Copying the bytes with memcpy reads the representation without breaking the aliasing
        // rules, and keeps the sign of -0.0 and the bits of a NaN.
        std::memcpy(&bits, &f, sizeof(bits));
        char bytes[1 + sizeof(bits)] = {format};
        for (size_t i = 0; i < sizeof(bits); ++i) {
            // For 8 bytes the shift runs 56, 48, down to 0, so the output is big-endian whatever
            // the byte order of the machine. The cast keeps the low 8 bits.
            bytes[1 + i] = static_cast<char>(bits >> (8 * (sizeof(bits) - 1 - i)));
        }
        b.write(bytes, sizeof(bytes));
    });
}
Value F64(double d) { return RawFloat<uint64_t>('\xCB', d); }
Value F32(float f) { return RawFloat<uint32_t>('\xCA', f); }
Value Bool(bool v) {
    return Value([v](msgpack::sbuffer& b) { v ? Packer(b).pack_true() : Packer(b).pack_false(); });
}
Value Nil() {
    return Value([](msgpack::sbuffer& b) { Packer(b).pack_nil(); });
}

// Fluentd's EventTime: ext type 0, big-endian seconds then nanoseconds.
Value EventTime(uint32_t seconds, uint32_t nanoseconds) {
    // The string starts with its full 8 bytes because the loop assigns by index.
    // EventTime(1700000000, 123) gives 65 53 F1 00 for the seconds and 00 00 00 7B for the
    // nanoseconds. Values above 999999999 nanoseconds are not stopped here, which the refusal test
    // uses.
    std::string data(8, '\0');
    for (int i = 0; i < 4; ++i) {
        data[static_cast<size_t>(i)] = static_cast<char>(seconds >> (24 - 8 * i));
        data[static_cast<size_t>(4 + i)] = static_cast<char>(nanoseconds >> (24 - 8 * i));
    }
    return Ext(0, data);
}

// Copies the bytes out by length, so the result outlives the buffer and may hold NULs.
std::string Pack(const Value& value) {
    msgpack::sbuffer buffer;
    value.pack(buffer);
    return std::string(buffer.data(), buffer.size());
}

// One chunk entry [time, record].
std::string Entry(const Value& time, const Value& record) { return Pack(Arr({time, record})); }

// With a time key set, the text starts with a time field; with default Options the entry's time
// does not appear in the text at all.
Options WithTimeKey(std::string key) {
    Options options;
    options.timeKey = std::move(key);
    return options;
}

// Starts from an empty batch, so the indexes in it count from this chunk's first record. Callers
// often pass a temporary chunk and read the batch afterwards, so the batch must not refer to the
// chunk's bytes.
EventBatch FormatChunk(EventFormatter& formatter, const std::string& chunk,
                       std::string_view tag = "app.tag") {
    EventBatch batch;
    formatter.Format(tag, chunk.data(), chunk.size(), batch);
    return batch;
}

// The registry's id for schema, 0 when it holds none. Checks that the entry keeps the schema as
// the field-list path does (with its trailing comma).
unsigned long RegistryId(const std::string& schema) {
    // The 0 for a missing schema works as a marker only as long as no schema has the id 0; the
    // sharing test asserts that for the schema it registers. A wrong stored text is reported
    // without ending the test, and the id is still returned.
    std::pair<unsigned long, std::string> entry;
    if (!DjsonLogItem::GetIdMgr().GetItem(schema, entry)) {
        return 0;
    }
    EXPECT_EQ(entry.second, schema + ",");
    return entry.first;
}

// A text "ID,SCHEMA,[values]" split into its id and the rest; checks that the id is the one the
// registry holds for SCHEMA.
std::string WithoutId(std::string_view text) {
    // The id comes before the first comma. Without one, or with nothing before it, the failure is
    // recorded and the whole text returned, so the caller's comparison fails too and shows it.
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos || comma == 0) {
        ADD_FAILURE() << "no id in " << text;
        return std::string(text);
    }
    const std::string rest(text.substr(comma + 1));
    // The values start after the schema's last "]," at depth 0: find it by bracket depth.
    size_t depth = 0;
    // The value npos means not found yet and keeps the loop running. If the brackets never close,
    // substr takes the whole rest as the schema, and the registry lookup below then finds nothing
    // for it.
    size_t schemaEnd = std::string::npos;
    // Brackets inside names must not count: the name [1,"x"] occurs in a schema as a JSON string.
    // That is why the scan keeps track of whether it is inside quotes.
    bool inString = false;
    for (size_t i = 0; i < rest.size() && schemaEnd == std::string::npos; ++i) {
        const char c = rest[i];
        if (inString) {
            // Skips the character after a backslash, so the escaped quote in "q\"k" does not end
            // the string early.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']' && --depth == 0) {
            // One past the bracket that closes the schema. For [["a","long"]],[1] the depth goes
            // 1, 2, 1, 0 and the end is 14; for the empty record's [],[] it is 2.
            schemaEnd = i + 1;
        }
    }
    const std::string schema = rest.substr(0, schemaEnd);
    // Compares as text, so a leading zero or a space in the written id would fail as well. The
    // returned rest does not depend on the outcome.
    EXPECT_EQ(std::to_string(RegistryId(schema)), std::string(text.substr(0, comma)))
        << "schema " << schema;
    return rest;
}

const std::string kReplacement = "\xEF\xBF\xBD";

std::string Repeat(const std::string& unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

}  // namespace

// Formats one entry per row and compares the whole text after the id, so the order of fields, the
// type names and the escaping are checked together. Fields are expected sorted by name with the
// values in the same order, whatever order the record had.
TEST(EventFormatter, FormatsRecordsByTable) {
    struct Row {
        const char* name;
        Options options;
        Value time;
        Value record;
        std::string expected;  // the text without its id
    };
    Options customTypes;
    // The names fill the type table in the order of its members. The custom row shows which is
    // which: strings, integers, floats, booleans, nil, arrays, maps, ext. In the default table nil
    // has the type name string, yet its value is still written as null.
    customTypes.types = {"str", "int", "real", "flag", "none", "list", "dict", "raw"};
    Options quotedType;
    // A quote in a type name has to be escaped in the schema: st"r is expected as "st\"r".
    quotedType.types.string = "st\"r";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Some rows fix rules that are easy to break. 2^63 does not fit a signed 64-bit integer, so it
    // is typed double but keeps its digits: 9223372036854775808. The nanoseconds are padded to
    // nine digits, so EventTime(5, 60) gives 5.000000060. Of {"a", 1} and a later {"a", "two"} the
    // second wins, and \xFE and \xFF count as equal names because both are repaired to U+FFFD.
    const std::vector<Row> rows = {
        {"every scalar type",
         {},
         1700000000,
         Map({{"s", "x"},
              {"i", 42},
              {"n", -7},
              {"f", F64(1.5)},
              {"t", Bool(true)},
              {"u", Bool(false)},
              {"z", Nil()}}),
         R"([["f","double"],["i","long"],["n","long"],["s","string"],["t","bool"],)"
         R"(["u","bool"],["z","string"]],[1.5,42,-7,"x",true,false,null])"},
        {"integer limits: above 2^63-1 under the floating type, in decimal",
         {},
         1,
         Map({{"max", U64(std::numeric_limits<uint64_t>::max())},
              {"min", I64(std::numeric_limits<int64_t>::min())},
              {"top", U64(std::numeric_limits<int64_t>::max())},
              {"big", U64(uint64_t{1} << 63)}}),
         R"([["big","double"],["max","double"],["min","long"],["top","long"]],)"
         R"([9223372036854775808,18446744073709551615,-9223372036854775808,9223372036854775807])"},
        {"floats: shortest round trip, float32 in its own precision, no NaN or infinity",
         {},
         1,
         Map({{"a", F64(0.1)},
              {"b", F32(0.1f)},
              {"c", F64(1e300)},
              {"d", F64(nan)},
              {"e", F64(inf)},
              {"f", F64(-inf)},
              {"g", F32(std::nanf(""))},
              {"h", F64(-2.0)},
              {"i", F64(1.0 / 3)},
              {"j", F64(-0.0)},
              {"k", F32(3.0f)}}),
         R"([["a","double"],["b","double"],["c","double"],["d","double"],["e","double"],)"
         R"(["f","double"],["g","double"],["h","double"],["i","double"],["j","double"],)"
         R"(["k","double"]],[0.1,0.1,1e+300,null,null,null,null,-2,0.3333333333333333,-0,3])"},
        {"arrays, maps and ext values as JSON strings",
         {},
         1,
         Map({{"a", Arr({1, "x\"y", Map({{"k", Nil()}}), F64(nan)})},
              {"m", Map({{"b", Bool(true)}, {"c", Arr({})}, {I64(-3), "neg"}})},
              {"e", Ext(5, std::string("\x01\xab", 2))},
              {"deep", Arr({Arr({Arr({"\n"})})})}}),
         R"([["a","string"],["deep","string"],["e","string"],["m","string"]],)"
         R"(["[1,\"x\\\"y\",{\"k\":null},null]","[[[\"\\u000a\"]]]",)"
         R"("{\"type\":5,\"data\":\"01ab\"}","{\"b\":true,\"c\":[],\"-3\":\"neg\"}"])"},
        {"non-ASCII passes, invalid UTF-8 becomes U+FFFD per ill-formed subpart",
         {},
         1,
         Map({{"ok", "h\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80"},
              {"bad",
               "a\xFF"
               "b\xE6\x97"},
              {"overlong", "\xC0\xAF"},
              {"surrogate", "\xED\xA0\x80"},
              {"toobig", "\xF4\x90\x80\x80"},
              {"bin", Bin(std::string("\xFE\x00z", 3))}}),
         R"([["bad","string"],["bin","string"],["ok","string"],["overlong","string"],)"
         R"(["surrogate","string"],["toobig","string"]],)"
         R"(["a)" +
             kReplacement + "b" + kReplacement + R"(",")" + kReplacement +
             R"(\u0000z","h)"
             "\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80"
             R"(",")" +
             kReplacement + kReplacement + R"(",")" + kReplacement + kReplacement + kReplacement +
             R"(",")" + kReplacement + kReplacement + kReplacement + kReplacement + R"("])"},
        {"control characters, quotes and backslashes escaped; DEL kept",
         {},
         1,
         Map({{"c", std::string("a\nb\t\x01\x1f\"\\\x7f", 9)}, {"z", Bin(std::string("\0", 1))}}),
         "[[\"c\",\"string\"],[\"z\",\"string\"]],"
         "[\"a\\u000ab\\u0009\\u0001\\u001f\\\"\\\\\x7f\",\"\\u0000\"]"},
        {"a long value: UTF-8 sequences across the escaper's 4096-byte pieces",
         {},
         1,
         Map({{"v", Repeat("abc\xC3\xA9\xF0\x9F\x98\x80\"\x01\xFF", 1000)}}),
         R"([["v","string"]],[")" +
             Repeat("abc\xC3\xA9\xF0\x9F\x98\x80\\\"\\u0001" + kReplacement, 1000) + R"("])"},
        {"names escaped in the schema, non-string keys named by their JSON text",
         {},
         1,
         Map({{"q\"k", 1},
              {"b\\s", 2},
              {"c\x01", 3},
              {7, 4},
              {Nil(), 5},
              {Arr({1, "x"}), 6},
              {"\xFF", 8}}),
         R"([["7","long"],["[1,\"x\"]","long"],["b\\s","long"],["c\u0001","long"],)"
         R"(["null","long"],["q\"k","long"],[")" +
             kReplacement + R"(","long"]],[4,6,2,3,5,1,8])"},
        {"non-string keys inside a name or a value written once, bare",
         {},
         1,
         Map({{Map({{Map({{"a", 1}}), 1}}), 2}, {"v", Map({{Map({{"b", 1}}), Arr({Nil()})}})}}),
         R"([["v","string"],["{{\"a\":1}:1}","long"]],["{\"{\\\"b\\\":1}\":[null]}",2])"},
        {"names sorted bytewise",
         {},
         1,
         Map({{"b", 1}, {"\xC3\xA9", 2}, {"a", 3}, {"_", 4}, {"B", 5}, {"ab", 6}, {"", 7}}),
         R"([["","long"],["B","long"],["_","long"],["a","long"],["ab","long"],["b","long"],)"
         "[\"\xC3\xA9\",\"long\"]],[7,5,4,3,6,1,2]"},
        {"of equal names the last counts, also after repair",
         {},
         1,
         Map({{"a", 1}, {"b", 2}, {"a", "two"}, {"\xFE", 3}, {"\xFF", 4}, {"b", Nil()}}),
         R"([["a","string"],["b","string"],[")" + kReplacement + R"(","long"]],["two",null,4])"},
        {"empty record", {}, 1, Map({}), "[],[]"},
        {"EventTime with nanoseconds", WithTimeKey("time"), EventTime(1700000000, 123),
         Map({{"a", "x"}}), R"([["time","double"],["a","string"]],[1700000000.000000123,"x"])"},
        {"EventTime without nanoseconds", WithTimeKey("time"), EventTime(1700000000, 0),
         Map({{"a", "x"}}), R"([["time","double"],["a","string"]],[1700000000,"x"])"},
        {"EventTime at the top of both halves", WithTimeKey("t"), EventTime(4294967295u, 999999999),
         Map({}), R"([["t","double"]],[4294967295.999999999])"},
        {"integer time", WithTimeKey("time"), 1700000000, Map({{"a", "x"}}),
         R"([["time","double"],["a","string"]],[1700000000,"x"])"},
        {"a record key named like the time key gives way to the time", WithTimeKey("time"),
         EventTime(5, 60), Map({{"time", "record's"}, {"a", 1}, {"time", 2}}),
         R"([["time","double"],["a","long"]],[5.000000060,1])"},
        {"time key escaped", WithTimeKey("t\"k"), 9, Map({}), R"([["t\"k","double"]],[9])"},
        {"no time key, no time field",
         {},
         EventTime(1700000000, 5),
         Map({{"time", 1}}),
         R"([["time","long"]],[1])"},
        {"custom type table", customTypes, 1,
         Map({{"s", "x"},
              {"b", Bin("y")},
              {"i", 1},
              {"f", F64(2.5)},
              {"t", Bool(true)},
              {"n", Nil()},
              {"a", Arr({})},
              {"m", Map({})},
              {"e", Ext(1, "")}}),
         R"([["a","list"],["b","str"],["e","raw"],["f","real"],["i","int"],["m","dict"],)"
         R"(["n","none"],["s","str"],["t","flag"]],)"
         R"(["[]","y","{\"type\":1,\"data\":\"\"}",2.5,1,"{}",null,"x",true])"},
        {"custom time type",
         [] {
             Options o = WithTimeKey("ts");
             // The time field has no type of its own: it takes the name for floats, so changing
             // that name changes both "ts" and the float field "f".
             o.types.floating = "timestamp";
             return o;
         }(),
         EventTime(1, 1), Map({{"f", F64(0.5)}}),
         R"([["ts","timestamp"],["f","timestamp"]],[1.000000001,0.5])"},
        {"type names escaped", quotedType, 1, Map({{"s", "x"}}), R"([["s","st\"r"]],["x"])"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A formatter per row, because the options differ and so that no row depends on a record
        // shape met in an earlier one. The ids still come from the shared registry.
        EventFormatter formatter(row.options);
        const EventBatch batch = FormatChunk(formatter, Entry(row.time, row.record));
        // Has to be fatal, as the lines below read record 0.
        ASSERT_EQ(batch.Size(), 1u);
        EXPECT_EQ(WithoutId(batch.Text(0)), row.expected);
        // Checks the syntax independently of the expected string, so a mistake made in both the
        // formatter and the row would still be noticed.
        EXPECT_TRUE(IsStrictDjson(batch.Text(0))) << batch.Text(0);
        EXPECT_LE(batch.Text(0).size(), formatter.TextBound(Entry(row.time, row.record).size()));
        EXPECT_EQ(batch.Source(0), "app.tag");
    }
}

// Covers the three source modes and their cleaning. In RecordKey mode the tag is the fallback when
// the key is missing, is not a string or is empty, and the fallback is cleaned in the same way.
TEST(EventFormatter, TakesTheSourceByMode) {
    struct Row {
        const char* name;
        SourceMode mode;
        // The fixed name in Fixed mode and the name of the record key in RecordKey mode; left
        // empty for Tag.
        std::string option;
        std::string tag;
        Value record;
        std::string expected;
    };
    // Cleaning replaces byte by byte and keeps the length: the 8 bytes a, \n, \0, \xFF, \t, b,
    // \xE6, \x97 become a____b__. This differs from the text, where the cut sequence \xE6\x97
    // becomes a single U+FFFD. With a repeated key the last value decides, so "first" followed by
    // nil falls back to the tag.
    const std::vector<Row> rows = {
        {"tag", SourceMode::Tag, "", "app.web", Map({{"host", "h"}}), "app.web"},
        {"tag cleaned", SourceMode::Tag, "", "a\"b\\c\"", Map({}), "a_b_c_"},
        {"fixed ignores the tag", SourceMode::Fixed, "fixed.name", "app.web", Map({}),
         "fixed.name"},
        {"fixed cleaned", SourceMode::Fixed, "q\"\\", "t", Map({}), "q__"},
        {"record key", SourceMode::RecordKey, "host", "t", Map({{"a", 1}, {"host", "web-01"}}),
         "web-01"},
        {"record key cleaned", SourceMode::RecordKey, "host", "t", Map({{"host", "w\"e\\b"}}),
         "w_e_b"},
        {"record key with a bin value", SourceMode::RecordKey, "host", "t",
         Map({{"host", Bin("b1")}}), "b1"},
        {"record key missing: tag", SourceMode::RecordKey, "host", "app\"x", Map({{"a", "b"}}),
         "app_x"},
        {"record key not a string: tag", SourceMode::RecordKey, "host", "t", Map({{"host", 5}}),
         "t"},
        {"record key empty: tag", SourceMode::RecordKey, "host", "t", Map({{"host", ""}}), "t"},
        {"record key repeated: the last counts", SourceMode::RecordKey, "host", "t",
         Map({{"host", "first"}, {"host", Nil()}}), "t"},
        {"record key: control bytes, a tab and invalid UTF-8 become _", SourceMode::RecordKey,
         "host", "t", Map({{"host", std::string("a\n\0\xFF\tb\xE6\x97", 8)}}), "a____b__"},
        {"record key: valid UTF-8 and DEL kept", SourceMode::RecordKey, "host", "t",
         Map({{"host", "h\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\x7F"}}),
         "h\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\x7F"},
        {"tag with a line feed and invalid UTF-8", SourceMode::Tag, "", "app\n\xC0\xAFx", Map({}),
         "app___x"},
        {"fixed with a control byte", SourceMode::Fixed, "f\x01x\xC3", "t", Map({}), "f_x_"},
        {"record key that is also the time key", SourceMode::RecordKey, "time", "t",
         Map({{"time", "src"}}), "src"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Options options;
        options.sourceMode = row.mode;
        options.source = row.option;
        // Set for every row for the sake of the last one: the time replaces the record's own
        // "time" field in the text, but the source must still be read from the record.
        options.timeKey = "time";
        EventFormatter formatter(options);
        const EventBatch batch = FormatChunk(formatter, Entry(1, row.record), row.tag);
        ASSERT_EQ(batch.Size(), 1u);
        EXPECT_EQ(batch.Source(0), row.expected);
    }
}

// Runs several entries through one formatter and one batch, then appends a second chunk, clears
// the batch and uses it again. The sources change between entries, so a source carried over from
// the entry before would show.
TEST(EventFormatter, FormatsEveryEntryInOrderWithPerRecordSources) {
    Options options;
    options.sourceMode = SourceMode::RecordKey;
    options.source = "src";
    EventFormatter formatter(options);
    // A large entry makes the unpacker take more memory than its first block; the entries after
    // it must still read right.
    std::vector<Value> many;
    // The expected JSON grows along with the input. It holds only digits, commas and brackets, so
    // it can stand inside a JSON string without escapes.
    std::string manyJson = "[";
    for (int i = 0; i < 2000; ++i) {
        many.push_back(i);
        manyJson += (i == 0 ? "" : ",") + std::to_string(i);
    }
    manyJson += "]";
    const std::string chunk = Entry(1, Map({{"src", "a"}, {"n", 0}})) +
                              Entry(2, Map({{"src", "a"}, {"n", 1}})) + Entry(3, Map({{"n", 2}})) +
                              Entry(4, Map({{"src", "b"}, {"v", Arr(many)}})) +
                              Entry(5, Map({{"src", "a"}, {"n", 3}}));
    EventBatch batch;
    // Calls Format directly instead of FormatChunk, because the same batch is filled again below.
    formatter.Format("tag", chunk.data(), chunk.size(), batch);
    ASSERT_EQ(batch.Size(), 5u);
    // The third entry has no "src" and takes the tag, between neighbours that do have one.
    const std::vector<std::string> sources = {"a", "a", "tag", "b", "a"};
    for (size_t i = 0; i < batch.Size(); ++i) {
        EXPECT_EQ(batch.Source(i), sources[i]) << i;
    }
    EXPECT_EQ(WithoutId(batch.Text(1)), R"([["n","long"],["src","string"]],[1,"a"])");
    EXPECT_EQ(WithoutId(batch.Text(2)), R"([["n","long"]],[2])");
    EXPECT_EQ(WithoutId(batch.Text(3)),
              R"([["src","string"],["v","string"]],["b",")" + manyJson + "\"]");
    EXPECT_EQ(WithoutId(batch.Text(4)), R"([["n","long"],["src","string"]],[3,"a"])");

    // A second chunk appends; the first's records stay as they were.
    const std::string first = std::string(batch.Text(0));
    // The text of record 0 was copied out first, so the comparison below does not read the batch's
    // own bytes on both sides.
    const std::string more = Entry(6, Map({{"src", "c"}}));
    formatter.Format("tag", more.data(), more.size(), batch);
    ASSERT_EQ(batch.Size(), 6u);
    EXPECT_EQ(batch.Text(0), first);
    EXPECT_EQ(batch.Source(5), "c");

    // After Clear the next record is at index 0 again, and the same chunk can be formatted once
    // more.
    batch.Clear();
    EXPECT_EQ(batch.Size(), 0u);
    formatter.Format("tag", more.data(), more.size(), batch);
    ASSERT_EQ(batch.Size(), 1u);
    EXPECT_EQ(batch.Source(0), "c");

    // An empty chunk adds nothing.
    formatter.Format("tag", "", 0, batch);
    EXPECT_EQ(batch.Size(), 1u);
}

// A round makes eight entries: seven shapes k0 to k6 with "z", and one with the names of the first
// shape in reverse order and "k0" as a string. Three rounds and the two entries with empty names
// give 26 texts.
TEST(EventFormatter, KeepsEachRecordsSchemaWhenShapesAlternate) {
    // More record shapes than the formatter remembers, in turn, and the same keys in two orders
    // and with two value types: each record must get its own fields whatever came before.
    EventFormatter formatter(WithTimeKey("time"));
    // The chunk and the expected texts grow in step, so index i means the same record in both.
    // Round 2 with shape 3 expects the fields time, k3, z and the values [2,2,3].
    std::string chunk;
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        for (int shape = 0; shape < 7; ++shape) {
            const std::string key = "k" + std::to_string(shape);
            chunk += Entry(round, Map({{key, round}, {"z", shape}}));
            expected.push_back(R"([["time","double"],[")" + key + R"(","long"],["z","long"]],[)" +
                               std::to_string(round) + "," + std::to_string(round) + "," +
                               std::to_string(shape) + "]");
        }
        // Has the same names as shape 0, but "z" comes first and "k0" is a string. A schema
        // remembered by its names alone, or values written in arrival order, would give a wrong
        // text here.
        chunk += Entry(round, Map({{"z", 1}, {"k0", "s"}}));
        expected.push_back(R"([["time","double"],["k0","string"],["z","long"]],[)" +
                           std::to_string(round) + R"(,"s",1])");
    }
    // An empty key met again, and empty values: the shape is matched with an empty name, and an
    // empty str arrives from the parser without a pointer.
    for (int round = 0; round < 2; ++round) {
        // The second round meets the same empty name and empty values again, so the match against
        // an already known shape is exercised as well as the first build.
        chunk += Entry(round, Map({{"", Bin("")}, {"e", ""}}));
        expected.push_back(R"([["time","double"],["","string"],["e","string"]],[)" +
                           std::to_string(round) + R"(,"",""])");
    }
    // One formatter takes the whole chunk in a single call, so whatever it remembers of shapes
    // carries over from entry to entry.
    const EventBatch batch = FormatChunk(formatter, chunk);
    ASSERT_EQ(batch.Size(), expected.size());
    for (size_t i = 0; i < batch.Size(); ++i) {
        EXPECT_EQ(WithoutId(batch.Text(i)), expected[i]) << i;
    }
}

// Ids belong to the schema text, not to the formatter or to the order of keys in a record. The
// test compares literal prefixes built from the registered id, where the other tests strip the id
// through WithoutId.
TEST(EventFormatter, SharesSchemaIdsAcrossFormattersAndKeyOrders) {
    EventFormatter one{Options{}};
    EventFormatter two{Options{}};
    // Key names unique to this test, so that the ids are new here.
    const Value forward = Map({{"sid.a", "x"}, {"sid.b", 1}, {"sid.c", Bool(true)}});
    // Same names and types as forward in reverse order and with other values, so it must lead to
    // the same schema.
    const Value backward = Map({{"sid.c", Bool(false)}, {"sid.b", 2}, {"sid.a", "y"}});
    const Value otherTypes = Map({{"sid.a", 1}, {"sid.b", 1}, {"sid.c", Bool(true)}});
    const std::string schema = R"([["sid.a","string"],["sid.b","long"],["sid.c","bool"]])";
    // Holds only while nothing in this process has registered this schema, so no other test may
    // use these names. Without it, the checks below could pass on an id registered earlier.
    ASSERT_EQ(RegistryId(schema), 0u);

    const EventBatch a = FormatChunk(one, Entry(1, forward) + Entry(2, otherTypes));
    // The second formatter sees the reversed record first, so it has to reach the existing id
    // through the sorted schema and not through a record like the first one's. Its second text
    // must then equal the first formatter's text for the same record.
    const EventBatch b = FormatChunk(two, Entry(1, backward) + Entry(2, forward));
    const unsigned long id = RegistryId(schema);
    ASSERT_NE(id, 0u);
    const std::string prefix = std::to_string(id) + "," + schema + ",";
    EXPECT_EQ(a.Text(0), prefix + R"(["x",1,true])");
    EXPECT_EQ(b.Text(0), prefix + R"(["y",2,false])");
    EXPECT_EQ(b.Text(1), a.Text(0));
    // Another type is another schema: a new id, registered too.
    const std::string otherSchema = R"([["sid.a","long"],["sid.b","long"],["sid.c","bool"]])";
    EXPECT_EQ(a.Text(1),
              std::to_string(RegistryId(otherSchema)) + "," + otherSchema + R"(,[1,1,true])");
    // Only the type of sid.a differs between the two schemas, so types are part of what an id
    // stands for.
    EXPECT_NE(RegistryId(otherSchema), id);

    // Schemas alike but for a name, one after the other, keep their own ids.
    const EventBatch alike =
        FormatChunk(one, Entry(1, Map({{"sid.p", 1}})) + Entry(2, Map({{"sid.q", 1}})) +
                             Entry(3, Map({{"sid.p", 2}})));
    // The third entry returns to the first name, so an id kept merely from the previous record
    // would be wrong for it.
    ASSERT_EQ(alike.Size(), 3u);
    EXPECT_EQ(WithoutId(alike.Text(0)), R"([["sid.p","long"]],[1])");
    EXPECT_EQ(WithoutId(alike.Text(1)), R"([["sid.q","long"]],[1])");
    EXPECT_EQ(WithoutId(alike.Text(2)), R"([["sid.p","long"]],[2])");
    EXPECT_NE(RegistryId(R"([["sid.p","long"]])"), RegistryId(R"([["sid.q","long"]])"));

    // A record composed from a field list shares the numbering: its id is the next one.
    DjsonLogItem item("s", std::vector<DjsonLogItem::ItemInfo>{{"sid.unique", "string", "\"v\""}});
    // Built from pointer and length, so the check does not rely on a terminating NUL.
    const std::string message(item.GetData(), item.GetDataLength());
    std::pair<unsigned long, std::string> fieldListEntry;
    // The field-list path registers under name and type run together, here sid.unique and string,
    // while the formatter registers under the schema's JSON text. Both kinds of key draw their ids
    // from the same counter.
    ASSERT_TRUE(DjsonLogItem::GetIdMgr().GetItem("sid.uniquestring", fieldListEntry));
    EXPECT_NE(message.find("," + std::to_string(fieldListEntry.first) + R"(,[["sid.unique")"),
              std::string::npos)
        << message;
    const std::string third = R"([["sid.z","long"]])";
    // The batch is dropped: the call matters only for registering the new schema. Nothing else may
    // register between the field-list item and this line, or the id would not be the next one.
    FormatChunk(one, Entry(1, Map({{"sid.z", 1}})));
    EXPECT_EQ(RegistryId(third), fieldListEntry.first + 1);
}

namespace {

// A raw msgpack header with a 32-bit count, for entries no packer would write.
std::string Header(char type, uint32_t count) {
    // The count goes out highest byte first. Header('\xDD', 8u << 20) is DD 00 80 00 00, an array
    // that claims 8388608 elements while carrying none of them.
    return std::string(1, type) + std::string(1, static_cast<char>(count >> 24)) +
           std::string(1, static_cast<char>(count >> 16)) +
           std::string(1, static_cast<char>(count >> 8)) + std::string(1, static_cast<char>(count));
}

}  // namespace

// Puts each entry between two good ones and checks that the neighbours come out unchanged. An
// entry that is complete but unusable costs only itself; one whose end cannot be found takes the
// rest of the chunk with it.
TEST(EventFormatter, RefusesBadEntriesOneByOne) {
    const auto nestedEntry = [](size_t arrays) {
        // Wraps a nil in the given number of arrays. The entry's own array and the record map add
        // two levels, so kMaxNesting - 2 arrays just reach the limit and kMaxNesting - 1 exceed it
        // by one.
        Value deep = Nil();
        for (size_t i = 0; i < arrays; ++i) {
            deep = Arr({deep});
        }
        return Entry(1, Map({{"d", deep}}));
    };
    // One map to start with and 29 wraps in the loop make 30 levels of maps used as keys.
    Value nestedKey = Map({{"a", 1}});
    for (int level = 1; level < 30; ++level) {
        nestedKey = Map({{nestedKey, 1}});
    }
    // The start of [1, {"d" => x}], for raw bytes x.
    const std::string fieldPrefix = std::string("\x92\x01\x81\xA1\x64", 5);
    // The reasons are compared word for word, so a change of wording in the formatter has to be
    // repeated here.
    const char* const notAnEntry = "not an array [time, record]";
    const char* const badTime = "the time is neither an Integer nor an EventTime";
    const char* const cutShort = "cut short: the chunk ends inside the entry";
    struct Row {
        const char* name;
        std::string entry;
        const char* reason;  // nullptr: formatted
        bool endsChunk;      // the entries after it are read as its own
    };
    // The rows with endsChunk set declare more than the chunk holds or contain a byte that is not
    // msgpack. The string header claims 4294967295 bytes, and 8 Mi elements need at least a byte
    // each, so the good entry after them is swallowed as content. The two empty 32-bit headers are
    // valid and complete, and the entry after them must be read.
    const std::vector<Row> rows = {
        {"map keys nested 30 deep", Entry(1, Map({{nestedKey, 1}, {"k", nestedKey}})), nullptr,
         false},
        {"an array key holding a map", Entry(1, Map({{Arr({Map({{"a", Arr({})}})}), "v"}})),
         nullptr, false},
        // The parser's context ends such an entry inside its header state.
        {"an empty array32 ending the entry", fieldPrefix + Header('\xDD', 0), nullptr, false},
        {"an empty map32 ending the entry", fieldPrefix + Header('\xDF', 0), nullptr, false},
        {"a map", Pack(Map({{"a", 1}})), notAnEntry, false},
        {"[1,2,3]", Pack(Arr({1, 2, 3})), notAnEntry, false},
        {"[1]", Pack(Arr({1})), notAnEntry, false},
        {"[]", Pack(Arr({})), notAnEntry, false},
        {"a bare string", Pack("just a string"), notAnEntry, false},
        {"a bare integer", Pack(5), notAnEntry, false},
        {"record not a map", Entry(1, Arr({})), "the record is not a map", false},
        {"record a string", Entry(1, "rec"), "the record is not a map", false},
        {"time a string", Entry("1", Map({})), badTime, false},
        {"time a float", Entry(F64(1.5), Map({})), badTime, false},
        {"time a map", Entry(Map({}), Map({})), badTime, false},
        {"time another ext type", Entry(Ext(1, std::string(8, '\0')), Map({})), badTime, false},
        {"time an ext of another size", Entry(Ext(0, std::string(4, '\0')), Map({})), badTime,
         false},
        {"EventTime nanoseconds too large", Entry(EventTime(1, 1000000000), Map({})),
         "EventTime nanoseconds above 999999999", false},
        {"nested one level too deep", nestedEntry(EventFormatter::kMaxNesting - 1),
         "nested deeper than 256 levels", false},
        {"nested far too deep", nestedEntry(1000), "nested deeper than 256 levels", false},
        {"a corrupt array32 header declaring 8 Mi elements",
         fieldPrefix + Header('\xDD', 8u << 20) + Pack(1), cutShort, true},
        {"256 nested headers declaring 8 Mi elements each",
         fieldPrefix + Repeat(Header('\xDD', 8u << 20), 256), cutShort, true},
        {"a string length past the end", fieldPrefix + Header('\xDB', 0xFFFFFFFFu), cutShort, true},
        {"not msgpack", fieldPrefix + "\xC1", "not msgpack: the rest of the chunk is not read",
         true},
    };

    // The one formatter serves all rows, so state left behind by a refused entry would disturb the
    // texts of a later row.
    EventFormatter formatter(WithTimeKey("time"));
    const std::string first = Entry(EventTime(7, 8), Map({{"b", "first"}}));
    const std::string last = Entry(9, Map({{"b", "last"}}));
    // Formats the two good entries without anything between them, as the reference for their
    // texts.
    const EventBatch alone = FormatChunk(formatter, first + last);
    ASSERT_EQ(alone.Size(), 2u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string chunk = first + row.entry + last;
        const EventBatch batch = FormatChunk(formatter, chunk);
        for (size_t i = 0; i < batch.Size(); ++i) {
            EXPECT_TRUE(IsStrictDjson(batch.Text(i))) << batch.Text(i);
            EXPECT_LE(batch.Text(i).size(), formatter.TextBound(row.entry.size()));
        }
        // Rows without a reason are accepted: three records, and the third is the entry that
        // follows, which shows that the parser stopped at the right byte.
        if (row.reason == nullptr) {
            EXPECT_TRUE(batch.Refusals().empty());
            ASSERT_EQ(batch.Size(), 3u);
            EXPECT_EQ(batch.Text(2), alone.Text(1));
            continue;
        }
        ASSERT_EQ(batch.Refusals().size(), 1u);
        // Entry numbers count from 0 within the chunk and include the good ones, so the entry
        // after first is number 1.
        EXPECT_EQ(batch.Refusals()[0].entry, 1u);
        EXPECT_STREQ(batch.Refusals()[0].reason, row.reason);
        EXPECT_EQ(batch.Refusals()[0].offset, first.size());
        // The offset and size are in bytes of the chunk. If the end of the entry is unknown, the
        // refused range runs to the end of the chunk and so includes the bytes of last.
        EXPECT_EQ(batch.Refusals()[0].size,
                  row.endsChunk ? chunk.size() - first.size() : row.entry.size());
        // Refused entries take no place among the records, so last moves up to index 1 when it can
        // be read; otherwise only first remains.
        ASSERT_EQ(batch.Size(), row.endsChunk ? 1u : 2u);
        EXPECT_EQ(batch.Text(0), alone.Text(0));
        EXPECT_EQ(batch.Source(0), "app.tag");
        if (!row.endsChunk) {
            EXPECT_EQ(batch.Text(1), alone.Text(1));
        }
    }

    // A cut last entry, and several refusals in chunk order.
    const EventBatch cut = FormatChunk(
        formatter, Pack(7) + first + Pack(Arr({})) + last + last.substr(0, last.size() - 1));
    // The chunk holds five entries: the integer 7, first, an empty array, last, and last without
    // its final byte. Numbers 1 and 3 are formatted; 0, 2 and 4 are refused.
    ASSERT_EQ(cut.Size(), 2u);
    ASSERT_EQ(cut.Refusals().size(), 3u);
    const std::vector<std::pair<uint64_t, std::string>> expected = {
        {0, notAnEntry}, {2, notAnEntry}, {4, cutShort}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(cut.Refusals()[i].entry, expected[i].first);
        // The expected side is a std::string, so this compares the characters of the reason and
        // not the pointers.
        EXPECT_EQ(cut.Refusals()[i].reason, expected[i].second);
    }
    // Nesting at the limit is allowed.
    EXPECT_EQ(FormatChunk(formatter, nestedEntry(EventFormatter::kMaxNesting - 2)).Size(), 1u);
    // A chunk that holds nothing but bad entries gives a batch of refusals alone.
    const EventBatch none = FormatChunk(formatter, Pack("a") + Header('\xDD', 3));
    // Both entries are refused, the bare string as no entry and the header for three elements as
    // cut short, yet Format returns normally. Unusable msgpack alone is therefore not a reason to
    // throw.
    EXPECT_EQ(none.Size(), 0u);
    EXPECT_EQ(none.Refusals().size(), 2u);
}

// In both chunks the byte \xC1, which msgpack never uses, falls in the very first entry, and then
// Format throws instead of recording a refusal. After a good entry the same byte gives a refusal,
// as the test above shows.
TEST(EventFormatter, RefusesAChunkThatIsNoMsgpackAndLeavesTheBatchAsItWas) {
    EventFormatter formatter(WithTimeKey("time"));
    EventBatch batch;
    const std::string before = Entry(EventTime(7, 8), Map({{"b", "kept"}}));
    formatter.Format("first", before.data(), before.size(), batch);
    ASSERT_EQ(batch.Size(), 1u);
    // A copy taken before the failing calls, to compare with the batch after them.
    const std::string text(batch.Text(0));
    for (const std::string& chunk :
         {std::string("\xC1"), std::string("\x92\x01\x81\xA1\x64\xC1", 6) + before}) {
        // The second chunk has a good entry behind the bad byte, and that must not save it. The
        // tag differs from the first call's, so a source written before the throw would be
        // noticed.
        EXPECT_THROW(formatter.Format("tag", chunk.data(), chunk.size(), batch),
                     std::invalid_argument);
        ASSERT_EQ(batch.Size(), 1u);
        EXPECT_EQ(batch.Text(0), text);
        EXPECT_EQ(batch.Source(0), "first");
        EXPECT_TRUE(batch.Refusals().empty());
    }
}

// Repairs are counted per record, wherever the bad bytes are: in a value, in a key or deep inside
// an array. The first, third and fourth entries count; plain ASCII and the valid \xC3\xA9 do not.
TEST(EventFormatter, CountsTheRecordsWhoseUtf8WasRepaired) {
    EventFormatter formatter{Options{}};
    const std::string chunk = Entry(1, Map({{"a", "caf\xE9"}})) + Entry(2, Map({{"a", "ok"}})) +
                              Entry(3, Map({{"k\xFF", 1}})) +
                              Entry(4, Map({{"n", Arr({Map({{"x", "\xC0"}})})}})) +
                              Entry(5, Map({{"a", "caf\xC3\xA9"}}));
    const EventBatch batch = FormatChunk(formatter, chunk);
    ASSERT_EQ(batch.Size(), 5u);
    EXPECT_EQ(batch.Repaired(), 3u);
    // \xE9 begins a three-byte sequence but the string ends there, so this one byte gives one
    // U+FFFD.
    EXPECT_EQ(WithoutId(batch.Text(0)), R"([["a","string"]],["caf)" + kReplacement + R"("])");
}

// Each row changes just what it needs on default Options, which the other tests show to be
// accepted, so the throw comes from that change. The check happens on construction, before any
// chunk is read.
TEST(EventFormatter, RefusesBadOptions) {
    const std::vector<std::pair<const char*, Options>> rows = {
        {"empty string type",
         [] {
             Options o;
             o.types.string.clear();
             return o;
         }()},
        {"empty ext type",
         [] {
             Options o;
             o.types.ext.clear();
             return o;
         }()},
        {"empty fixed source",
         [] {
             Options o;
             // The source is left at its default, which is empty. Tag mode accepts that, but Fixed
             // then has no name to give.
             o.sourceMode = SourceMode::Fixed;
             return o;
         }()},
        {"empty source key",
         [] {
             Options o;
             o.sourceMode = SourceMode::RecordKey;
             return o;
         }()},
        {"unknown mode",
         [] {
             Options o;
             // The cast yields a value other than Tag, Fixed and RecordKey, as a number taken from
             // a configuration might.
             o.sourceMode = static_cast<SourceMode>(7);
             return o;
         }()},
    };
    for (const auto& [name, options] : rows) {
        SCOPED_TRACE(name);
        EXPECT_THROW(EventFormatter{options}, std::invalid_argument);
    }
}

TEST(EventFormatter, CleanSourceGivesSourcesThatNeedNoEscaping) {
    EXPECT_EQ(EventFormatter::CleanSource(""), "");
    EXPECT_EQ(EventFormatter::CleanSource("app.web-01"), "app.web-01");
    // The input is a quote, a, two backslashes, b and a quote. Each quote and backslash becomes
    // its own underscore, and neighbouring ones are not merged.
    EXPECT_EQ(EventFormatter::CleanSource("\"a\\\\b\""), "_a__b_");
    // The length is given because the first byte is a NUL, which would end a C string at once.
    EXPECT_EQ(EventFormatter::CleanSource(std::string_view("\0\n\t\xFF", 4)), "____");
    EXPECT_EQ(EventFormatter::CleanSource("h\xC3\xA9\xF0\x9F\x98\x80\x7F"),
              "h\xC3\xA9\xF0\x9F\x98\x80\x7F");
    // Every byte, alone and after a lead byte: the library takes the result, it reads as a JSON
    // string between quotes, and it is the source itself exactly when that already was one.
    for (int byte = 0; byte < 256; ++byte) {
        // After \xC3 the bytes \x80 to \xBF complete a two-byte character, so \xC3\xA9 must stay
        // as it is. With other bytes \xC3 stands alone and has to be replaced. The closing "e"
        // keeps the tested byte from being the last one.
        for (const std::string& prefix : {std::string("s"), std::string("\xC3")}) {
            const std::string source = prefix + std::string(1, static_cast<char>(byte)) + "e";
            const std::string clean = EventFormatter::CleanSource(source);
            SCOPED_TRACE(byte);
            // One underscore per bad byte keeps the length, unlike the three-byte U+FFFD used in
            // the texts.
            EXPECT_EQ(clean.size(), source.size());
            // An empty result from SourceRefusal means that the library accepts the source.
            EXPECT_EQ(SocketLogger::SourceRefusal(clean), "");
            EXPECT_TRUE(EndpointLog::testing::IsStrictJson("\"" + clean + "\""));
            // Compares two conditions for equality, so it fails both when a good source is altered
            // and when a bad one passes unchanged.
            EXPECT_EQ(clean == source, EndpointLog::testing::IsStrictJson("\"" + source + "\"") &&
                                           SocketLogger::SourceRefusal(source).empty());
        }
    }
}
