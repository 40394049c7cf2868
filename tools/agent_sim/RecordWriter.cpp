/*
 * Gathers escaped record lines in m_buffer and passes them to the file in large pieces. Write
 * flushes by itself once the buffer reaches kFlushSize; smaller amounts wait for Flush or the
 * destructor. Raw tabs in a line separate fields, since those inside source and payload are
 * escaped.
 */
#include "RecordWriter.h"

namespace AgentSim {

namespace {

constexpr std::size_t kFlushSize = 1024 * 1024;

// The second character of the escape sequence for `c`, or 0 when `c` is written as it is.
char EscapeOf(char c) {
    switch (c) {
        case '\\':
            return '\\';
        case '\0':
            return '0';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        default:
            // NUL's escape is the character '0', so the value 0 is free to mean none.
            return 0;
    }
}

}  // namespace

RecordWriter::RecordWriter(const std::string& path) : m_file(path) {
    m_buffer.reserve(kFlushSize + 4096);
}

RecordWriter::~RecordWriter() {
    try {
        Flush();
    } catch (...) {
    }
}

void RecordWriter::Write(const Record& record) {
    m_buffer.append(record.tagText.data(), record.tagText.size());
    m_buffer += '\t';
    AppendEscaped(record.source, m_buffer);
    m_buffer += '\t';
    AppendEscaped(record.payload, m_buffer);
    m_buffer += '\n';
    if (m_buffer.size() >= kFlushSize) Flush();
}

void RecordWriter::Flush() {
    if (m_buffer.empty()) return;
    m_file.Write(m_buffer);
    m_buffer.clear();
}

void RecordWriter::AppendEscaped(std::string_view text, std::string& out) {
    // Unescaped runs are copied whole: for a, tab, b the loop appends `a` and `\t`, and the last
    // append adds `b`.
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char escape = EscapeOf(text[i]);
        if (escape == 0) continue;
        out.append(text.data() + runStart, i - runStart);
        out += '\\';
        out += escape;
        runStart = i + 1;
    }
    out.append(text.data() + runStart, text.size() - runStart);
}

}  // namespace AgentSim
