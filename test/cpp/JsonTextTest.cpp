/*
 * Checks the JSON writer by its exact output: strings with escapes and ill-formed UTF-8, numbers,
 * hex, cleaned sources, and text written into a string or a growing buffer. Several tests share
 * one helper that starts a string with a marker, lets a callback write, and returns the string
 * once the writer is gone, so their expected values begin with that marker. Table rows pin single
 * cases, while loops over lengths, positions and pseudorandom doubles cover the fast paths. The
 * last two tests use the writer directly to check where it continues and what it leaves behind.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "JsonText.h"
#include "support/StrictJson.h"

using EndpointLog::JsonText;

namespace {

// U+FFFD in UTF-8, the replacement for an ill-formed piece.
const std::string kFffd = "\xEF\xBF\xBD";

// The leading < shows that writing appends to what the string already holds. The inner block ends
// the writer before the return, so the string is compared in its final state.
std::string Written(const std::function<void(JsonText&)>& write) {
    std::string out = "<";
    {
        JsonText text(out);
        write(text);
    }
    return out;
}

}  // namespace

TEST(JsonText, EscapesStringsValueByValue) {
    struct Row {
        std::string in;
        std::string out;  // the quoted string
        bool repaired;
    };
    const std::vector<Row> rows = {
        {"", R"("")", false},
        {"plain", R"("plain")", false},
        {"q\"b\\s/", R"("q\"b\\s/")", false},
        {std::string("\0\x01\n\t\x1f\x7f", 6), "\"\\u0000\\u0001\\u000a\\u0009\\u001f\x7f\"",
         false},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\"", false},
        {"caf\xE9", "\"caf" + kFffd + "\"", true},
        {"\xC0\xAF", "\"" + kFffd + kFffd + "\"", true},                          // overlong
        {"\xED\xA0\x80", "\"" + kFffd + kFffd + kFffd + "\"", true},              // surrogate
        {"\xF4\x90\x80\x80", "\"" + kFffd + kFffd + kFffd + kFffd + "\"", true},  // > U+10FFFF
        {"\xE6\x97", "\"" + kFffd + "\"", true},  // cut sequence: one subpart
        {"\xE6\x97x", "\"" + kFffd + "x\"", true},
        {"12345678\"abcdefg", R"("12345678\"abcdefg")", false},  // past the word-at-a-time path
        {std::string(5000, 'a') + "\x01", "\"" + std::string(5000, 'a') + "\\u0001\"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.out);
        bool repaired = false;
        EXPECT_EQ(Written([&](JsonText& t) { repaired = t.PutString(row.in); }), "<" + row.out);
        EXPECT_EQ(repaired, row.repaired);
        EXPECT_TRUE(EndpointLog::testing::IsStrictJson(row.out));
        // The worst case is a control character, one byte to six, plus the two quotes: \x01 alone
        // gives 8, exactly the bound.
        EXPECT_LE(row.out.size(), 6 * row.in.size() + 2);
        // Escaping is not a repair: the flag is set just for ill-formed UTF-8.
        EXPECT_EQ(JsonText::IsValidUtf8(row.in), !row.repaired);
    }
}

TEST(JsonText, WritesNumbersValueByValue) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Rows hold callbacks because the argument types differ. JSON has no NaN or infinity, so these
    // become null. A float gets the shortest text for a float: 0.1f widened to double would read
    // 0.10000000149011612.
    const std::vector<std::pair<std::function<void(JsonText&)>, std::string>> rows = {
        {[](JsonText& t) { t.PutInteger(uint64_t{0}); }, "0"},
        {[](JsonText& t) { t.PutInteger(std::numeric_limits<uint64_t>::max()); },
         "18446744073709551615"},
        {[](JsonText& t) { t.PutInteger(std::numeric_limits<int64_t>::min()); },
         "-9223372036854775808"},
        {[](JsonText& t) { t.PutDouble(0.1); }, "0.1"},
        {[](JsonText& t) { t.PutDouble(1e300); }, "1e+300"},
        {[](JsonText& t) { t.PutDouble(-0.0); }, "-0"},
        {[](JsonText& t) { t.PutDouble(nan); }, "null"},
        {[](JsonText& t) { t.PutDouble(-inf); }, "null"},
        {[](JsonText& t) { t.PutFloat(0.1f); }, "0.1"},
        {[](JsonText& t) { t.PutFloat(std::numeric_limits<float>::infinity()); }, "null"},
        {[](JsonText& t) { t.PutHex("\x00\xab\xff", 3); }, "00abff"},
    };
    for (const auto& [write, expected] : rows) {
        EXPECT_EQ(Written(write), "<" + expected);
    }
}

TEST(JsonText, CleansSourcesValueByValue) {
    // Each replaced byte becomes one underscore, so the length stays the same, unlike PutString,
    // which turns the pair E6 97 into a single U+FFFD.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"app.web-01", "app.web-01"},
        {"a\"b\\c", "a_b_c"},
        {std::string("l\nf\tt\0z\x1f", 8), "l_f_t_z_"},
        {"del\x7f", "del\x7f"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"caf\xE9", "caf_"},
        {"\xE6\x97x", "__x"},  // every byte of a subpart
        {"\xED\xA0\x80", "___"},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(JsonText::CleanSource(in), out);
    }
}

// Short strings are checked a word or 16 bytes at a time, the last piece overlapping: a byte to
// escape at any place of any length around those sizes is found.
TEST(JsonText, EscapesAByteAtEveryPlaceOfShortStrings) {
    struct Special {
        std::string in;
        std::string out;
    };
    const std::vector<Special> specials = {
        {"\"", "\\\""},      {"\\", "\\\\"},           {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", kFffd},
    };
    for (const Special& special : specials) {
        for (size_t size = 1; size <= 72; ++size) {
            // The sum stands on the left because size - special.in.size() would wrap around for a
            // two-byte special at size 1; here 0 + 2 <= 1 simply ends the loop.
            for (size_t at = 0; at + special.in.size() <= size; ++at) {
                // Different letters before and after make a piece that is copied twice or shifted
                // across the special byte visible.
                const std::string before(at, 'a');
                const std::string after(size - at - special.in.size(), 'b');
                SCOPED_TRACE(std::to_string(size) + " at " + std::to_string(at) + ": " +
                             special.out);
                EXPECT_EQ(Written([&](JsonText& t) { t.PutString(before + special.in + after); }),
                          "<\"" + before + special.out + after + "\"");
            }
        }
    }
}

// Doubles of a few decimals take a shorter way than std::to_chars: the same text, decimals or not.
TEST(JsonText, WritesDoublesAsToCharsDoes) {
    // 4503599627370495.5 is 2^52 - 0.5, the largest double that still has a fraction. 0.1 + 0.2
    // needs 17 digits, and -0.0 must keep its sign.
    std::vector<double> values = {
        1.0,       1.5,        12.5, -12.5,      0.5,         0.125, 1.001,  1.1,
        2.675,     999999.999, 1e12, 1e12 - 0.5, 1e11 + 0.25, 1e15,  1.0625, 4503599627370495.5,
        0.1 + 0.2, 100.0,      -0.0};
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i) {
        // Decimals of up to three places over the whole range the short way takes, and past it.
        const double scale = std::pow(10.0, static_cast<double>(random() % 4));
        // The exponent is 0 to 16, so the modulus is at least 1 and never a division by zero. For
        // example 12345 with scale 1000 gives 12.345.
        const double digits =
            static_cast<double>(random() % static_cast<uint64_t>(std::pow(10.0, random() % 17)));
        values.push_back((i % 2 == 0 ? 1 : -1) * digits / scale);
        uint64_t bits = random();
        // Any bit pattern is a double, so this adds subnormals and extreme exponents; memcpy
        // reinterprets the bits without breaking the aliasing rules.
        double any;
        std::memcpy(&any, &bits, sizeof(any));
        values.push_back(any);
    }
    for (const double v : values) {
        // PutDouble writes null here where to_chars writes inf or nan, so the two are not
        // comparable.
        if (!std::isfinite(v)) {
            continue;
        }
        // The shortest text of a double takes at most 24 characters, and to_chars adds no
        // terminating zero, so the length comes from the returned pointer.
        char expected[32];
        const char* end = std::to_chars(expected, expected + sizeof(expected), v).ptr;
        ASSERT_EQ(Written([v](JsonText& t) { t.PutDouble(v); }),
                  "<" + std::string(expected, static_cast<size_t>(end - expected)));
    }
}

TEST(JsonText, KeepsWhatWasWrittenInABufferAsItGrows) {
    EndpointLog::TextBuffer buffer;
    std::string expected;
    size_t size = 0;
    for (int round = 0; round < 2; ++round) {
        // The second round gets the first one's length and must continue behind it. The numbers 0
        // to 1999 take 6890 characters, so the text ends at 13780.
        JsonText text(buffer, size);
        for (int i = 0; i < 2000; ++i) {
            text.PutInteger(static_cast<uint64_t>(i));
            expected += std::to_string(i);
        }
        // The length is taken while the writer still lives; afterwards the test has only this
        // variable to tell how much of the buffer is text.
        size = text.Size();
        EXPECT_EQ(text.Written(), expected);
    }
    ASSERT_GE(buffer.capacity(), size);
    EXPECT_EQ(std::string(buffer.data(), size), expected);
}

TEST(JsonText, CutsTheStringToWhatWasWrittenAlsoOnTruncate) {
    std::string s = "ab";
    {
        JsonText text(s);
        text.Put("cdef", 4);
        // The length counts from the start of the string, with the earlier "ab": abcdef becomes
        // abc, then abcx. Counted from the first Put it would end as abcdex.
        text.Truncate(3);
        text.Put('x');
        EXPECT_EQ(text.Written(), "abcx");
    }
    EXPECT_EQ(s, "abcx");
}
