#pragma once

#include <cstddef>
#include <string>

// The schema-and-data text of exactly size bytes (at least 25) that every contender sends, so
// that their figures compare the same bytes. bench/contender.rb makes the same text in Ruby.
inline std::string Payload(size_t size) {
    const std::string head = "1,[[\"msg\",\"string\"]],[\"";
    const std::string tail = "\"]";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}
