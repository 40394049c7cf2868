/*
 * Appends trace lines to a file and plugs that file into Trace as its sink. The constructor opens
 * the descriptor, WriteLog pushes a line's bytes through it, and the destructor closes it.
 * InitLogger builds a tracer and passes it to Trace::SetTracer; SetLogLevel maps a name to a level
 * for Trace.
 */
#include "FileTracer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace EndpointLog {

FileTracer::FileTracer(const std::string& filepath, bool createIfNotExists)
    : m_filepath(filepath), m_fd(-1) {
    if (filepath.empty()) {
        throw std::invalid_argument("FileTracer: invalid empty filepath parameter");
    }
    int fd = createIfNotExists ? open(filepath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)
                               : open(filepath.c_str(), O_WRONLY | O_APPEND);
    if (fd == -1) {
        throw std::system_error(errno, std::system_category(), "open " + filepath + " failed");
    }
    m_fd = fd;
}

FileTracer::~FileTracer() {
    if (m_fd != -1) {
        close(m_fd);
    }
}

void FileTracer::WriteLog(const std::string& line) {
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(m_fd, data, left);
        if (n == -1) {
            int err = errno;
            // Interrupted before any byte was written, so data and left still hold and the same
            // write is repeated.
            if (err == EINTR) {
                continue;
            }
            throw std::system_error(err, std::system_category(),
                                    "write() " + m_filepath + " failed");
        }
        // After a short write, go on at the first unwritten byte: 60 of 100 taken leaves 40.
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace EndpointLog

void InitLogger(const std::string& filepath, bool createIfNotExists) {
    auto tracer = std::make_unique<EndpointLog::FileTracer>(filepath, createIfNotExists);
    EndpointLog::Trace::SetTracer(tracer.release());
}

void SetLogLevel(const std::string& levelName) {
    EndpointLog::Trace::SetMinLevel(EndpointLog::Trace::TraceLevelFromStr(levelName));
}
