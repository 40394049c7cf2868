#include "EventBatch.h"

namespace EndpointLog {

void EventBatch::ReleaseBefore(size_t i) {
    if (i >= m_records.size()) {
        for (std::string& block : m_blocks) {
            std::string().swap(block);
        }
        return;
    }
    for (size_t b = 0; b < m_records[i].block; ++b) {
        std::string().swap(m_blocks[b]);
    }
}

void EventBatch::Clear() {
    for (std::string& block : m_blocks) {
        block.clear();
    }
    m_blocks.resize(m_blocks.empty() ? 0 : 1);
    m_sources.clear();
    m_records.clear();
    m_refusals.clear();
    m_repaired = 0;
}

}  // namespace EndpointLog
