/*
 * Writes files through plain POSIX calls and turns a failed open, write or rename into a
 * std::system_error that carries errno.
 */
#include "FileOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace AgentSim {

FileOutput::FileOutput(const std::string& path)
    : m_path(path), m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (!m_fd.Valid()) {
        // errno is copied first, since building the message string may itself change it.
        const int err = errno;
        throw std::system_error(err, std::generic_category(), "open(" + path + ")");
    }
}

void FileOutput::Write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(m_fd.Get(), text.data(), text.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            throw std::system_error(err, std::generic_category(), "write(" + m_path + ")");
        }
        // write() may accept only part of the text, so the view moves on to the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileOutput::Replace(const std::string& path, std::string_view text) {
    const std::string temp = path + ".tmp";
    {
        // The temporary file sits beside the target, so rename() stays within one directory.
        FileOutput file(temp);
        file.Write(text);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        throw std::system_error(err, std::generic_category(), "rename(" + temp + ")");
    }
}

}  // namespace AgentSim
