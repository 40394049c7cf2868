/*
 * Ties a marker file to an object's lifetime: unlinked at construction, put in place by Announce,
 * unlinked again at destruction.
 */
#include "ReadyFile.h"

#include <unistd.h>

#include <utility>

#include "FileOutput.h"

namespace AgentSim {

ReadyFile::ReadyFile(std::string path) : m_path(std::move(path)) {
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

ReadyFile::~ReadyFile() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

void ReadyFile::Announce() const {
    if (!m_path.empty()) FileOutput::Replace(m_path, "READY\n");
}

}  // namespace AgentSim
