// A strict JSON reader for tests and fuzzers: the grammar of RFC 8259 and nothing more (no
// comments, no trailing commas, no NaN, no raw control characters), with valid UTF-8 throughout.
#pragma once

#include <cstddef>
#include <string_view>

namespace EndpointLog::testing {

/// True when text is one JSON value with nothing around it but JSON whitespace.
bool IsStrictJson(std::string_view text);

/// True when text is a DJSON schema-and-data text: decimal digits, a comma, a JSON array, a
/// comma and a JSON array, nothing else.
bool IsStrictDjson(std::string_view text);

/// The offset in text just past the JSON value starting at offset, or npos when none does.
size_t StrictJsonValueEnd(std::string_view text, size_t offset);

}  // namespace EndpointLog::testing
