#pragma once

#include <string>
#include <string_view>

#include "FileOutput.h"
#include "FrameHandler.h"

namespace AgentSim {

/// Writes received records to a file, one line each: the tag, a tab, the source, a tab, the
/// payload (the schema-and-data text between the tag's comma and the closing bracket), a line
/// feed. In source and payload the bytes backslash, NUL, tab, line feed and carriage return are
/// written as \\ \0 \t \n \r; every other byte is written as it is. Buffered. Single thread.
class RecordWriter {
  public:
    /// Creates or truncates `path`; throws std::system_error.
    explicit RecordWriter(const std::string& path);
    /// Flushes what is buffered; a failure is dropped, as destructors never throw.
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    /// Buffers one record line, writing out the buffer when it is large.
    void Write(const Record& record);
    /// Writes out the buffer; throws std::system_error.
    void Flush();
    /// Appends `text` escaped as described above to `out`.
    static void AppendEscaped(std::string_view text, std::string& out);

  private:
    FileOutput m_file;
    std::string m_buffer;
};

}  // namespace AgentSim
