/*
 * Checks text against the JSON grammar by recursive descent, without building any values. Each
 * step takes an offset and returns the offset just past what it matched, or kNone, so a failure
 * deep inside a nested value passes straight up through its callers. Value looks at one character
 * to pick the step for that kind of value, and arrays and objects call back into it for their
 * contents. The public functions differ mainly in what they demand of the text around the matched
 * value.
 */
#include "support/StrictJson.h"

namespace EndpointLog::testing {

namespace {

// Test for this before doing arithmetic on a returned offset: npos + 1 wraps to 0, which would
// look like a valid position.
constexpr size_t kNone = std::string_view::npos;
// Bounds the recursion, so deeply nested input fails instead of exhausting the stack. The
// outermost value has depth 0, so 513 nested arrays pass if the innermost is empty, while a value
// inside that one would have depth 513 and fails.
constexpr int kMaxDepth = 512;

class Reader {
  public:
    explicit Reader(std::string_view text) : m_s(text) {}

    size_t Value(size_t i, int depth) {
        i = Space(i);
        if (i >= m_s.size() || depth > kMaxDepth) {
            return kNone;
        }
        switch (m_s[i]) {
            case '{':
                return Object(i + 1, depth + 1);
            case '[':
                return Array(i + 1, depth + 1);
            case '"':
                return String(i + 1);
            case 't':
                return Literal(i, "true");
            case 'f':
                return Literal(i, "false");
            case 'n':
                return Literal(i, "null");
            default:
                // Also takes characters that can start no value, such as ']' or a letter; Digits
                // then finds no digit and the result is kNone.
                return Number(i);
        }
    }

    size_t Space(size_t i) const {
        while (i < m_s.size() &&
               (m_s[i] == ' ' || m_s[i] == '\t' || m_s[i] == '\n' || m_s[i] == '\r')) {
            ++i;
        }
        return i;
    }

  private:
    size_t Literal(size_t i, std::string_view word) const {
        // Near the end of the text substr yields a shorter piece, which compares unequal. What
        // follows the word is left to the caller: "truex" matches up to offset 4.
        return m_s.substr(i, word.size()) == word ? i + word.size() : kNone;
    }

    size_t Digits(size_t i) const {
        const size_t start = i;
        while (i < m_s.size() && m_s[i] >= '0' && m_s[i] <= '9') {
            ++i;
        }
        return i == start ? kNone : i;
    }

    size_t Number(size_t i) const {
        if (i < m_s.size() && m_s[i] == '-') {
            ++i;
        }
        // A leading zero stands alone. For "01" the match ends at offset 1, and the caller then
        // fails on the leftover '1'.
        if (i < m_s.size() && m_s[i] == '0') {
            ++i;
        } else if ((i = Digits(i)) == kNone) {
            return kNone;
        }
        if (i < m_s.size() && m_s[i] == '.') {
            if ((i = Digits(i + 1)) == kNone) {
                return kNone;
            }
        }
        if (i < m_s.size() && (m_s[i] == 'e' || m_s[i] == 'E')) {
            ++i;
            if (i < m_s.size() && (m_s[i] == '+' || m_s[i] == '-')) {
                ++i;
            }
            if ((i = Digits(i)) == kNone) {
                return kNone;
            }
        }
        return i;
    }

    static bool Hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // A well-formed UTF-8 sequence at i (Unicode's table), or kNone.
    size_t Utf8(size_t i) const {
        const auto c = static_cast<unsigned char>(m_s[i]);
        size_t more;
        // lo and hi limit only the second byte, where the lead byte may narrow them: E0 and F0
        // exclude overlong forms, ED excludes surrogates and F4 excludes code points above
        // U+10FFFF.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c == 0xE0) {
            more = 2;
            lo = 0xA0;
        } else if (c >= 0xE1 && c <= 0xEF) {
            more = 2;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c == 0xF0) {
            more = 3;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            more = 3;
        } else if (c == 0xF4) {
            more = 3;
            hi = 0x8F;
        } else {
            return kNone;
        }
        for (size_t k = 1; k <= more; ++k) {
            if (i + k >= m_s.size()) {
                return kNone;
            }
            const auto b = static_cast<unsigned char>(m_s[i + k]);
            if (b < lo || b > hi) {
                return kNone;
            }
            // Later bytes have the full continuation range again.
            lo = 0x80;
            hi = 0xBF;
        }
        return i + more + 1;
    }

    // Starts just past the opening quote and returns the offset just past the closing one.
    size_t String(size_t i) const {
        while (i < m_s.size()) {
            const auto c = static_cast<unsigned char>(m_s[i]);
            if (c == '"') {
                return i + 1;
            }
            if (c < 0x20) {
                return kNone;
            }
            if (c == '\\') {
                if (i + 1 >= m_s.size()) {
                    return kNone;
                }
                const char e = m_s[i + 1];
                if (e == 'u') {
                    // The escape takes six characters, backslash and 'u' included, so the hex
                    // digits are at i + 2 to i + 5.
                    if (i + 6 > m_s.size()) {
                        return kNone;
                    }
                    for (size_t k = 2; k < 6; ++k) {
                        if (!Hex(m_s[i + k])) {
                            return kNone;
                        }
                    }
                    i += 6;
                } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                    i += 2;
                } else {
                    return kNone;
                }
            } else if (c >= 0x80) {
                if ((i = Utf8(i)) == kNone) {
                    return kNone;
                }
            } else {
                ++i;
            }
        }
        return kNone;
    }

    size_t Array(size_t i, int depth) {
        i = Space(i);
        // An empty array is accepted only here, before the loop. After a comma Value must succeed,
        // so "[1,]" fails at the ']'.
        if (i < m_s.size() && m_s[i] == ']') {
            return i + 1;
        }
        for (;;) {
            if ((i = Value(i, depth)) == kNone) {
                return kNone;
            }
            i = Space(i);
            if (i >= m_s.size()) {
                return kNone;
            }
            if (m_s[i] == ']') {
                return i + 1;
            }
            if (m_s[i] != ',') {
                return kNone;
            }
            ++i;
        }
    }

    size_t Object(size_t i, int depth) {
        i = Space(i);
        if (i < m_s.size() && m_s[i] == '}') {
            return i + 1;
        }
        for (;;) {
            i = Space(i);
            // Requiring a quote on each round rejects both unquoted keys and a '}' after a comma.
            // Keys are not compared, so duplicates pass.
            if (i >= m_s.size() || m_s[i] != '"' || (i = String(i + 1)) == kNone) {
                return kNone;
            }
            i = Space(i);
            if (i >= m_s.size() || m_s[i] != ':') {
                return kNone;
            }
            if ((i = Value(i + 1, depth)) == kNone) {
                return kNone;
            }
            i = Space(i);
            if (i >= m_s.size()) {
                return kNone;
            }
            if (m_s[i] == '}') {
                return i + 1;
            }
            if (m_s[i] != ',') {
                return kNone;
            }
            ++i;
        }
    }

    // A view only: the text must outlive the Reader.
    std::string_view m_s;
};

}  // namespace

size_t StrictJsonValueEnd(std::string_view text, size_t offset) {
    // Whitespace before the value is skipped, and what follows it is not examined: "[1] x" from
    // offset 0 gives 3.
    return Reader(text).Value(offset, 0);
}

bool IsStrictJson(std::string_view text) {
    Reader reader(text);
    const size_t end = reader.Value(0, 0);
    return end != kNone && reader.Space(end) == text.size();
}

bool IsStrictDjson(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    // At least one digit is needed; leading zeros and numbers of any length pass.
    if (i == 0 || i >= text.size() || text[i] != ',') {
        return false;
    }
    for (int array = 0; array < 2; ++array) {
        ++i;  // past the comma
        // Checked here because Value would skip whitespace and accept other kinds of value. For
        // "1,[],[]" the arrays start at offsets 2 and 5, and the last one ends at 7, the text's
        // size.
        if (i >= text.size() || text[i] != '[') {
            return false;
        }
        i = StrictJsonValueEnd(text, i);
        if (i == kNone) {
            return false;
        }
        if (array == 0 && (i >= text.size() || text[i] != ',')) {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace EndpointLog::testing
