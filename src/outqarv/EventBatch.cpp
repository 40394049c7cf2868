#include "EventBatch.h"

namespace EndpointLog {

void EventBatch::ReleaseBefore(size_t i) {
    if (i >= m_records.size()) {
        for (Block& block : m_blocks) {
            block.bytes.Release();
        }
        return;
    }
    for (size_t b = 0; b < m_records[i].block; ++b) {
        m_blocks[b].bytes.Release();
    }
}

void EventBatch::Clear() {
    // The first block's room stays, written over by the next chunk.
    m_blocks.resize(m_blocks.empty() ? 0 : 1);
    if (!m_blocks.empty()) {
        m_blocks.front().used = 0;
    }
    m_sources.clear();
    m_records.clear();
    m_refusals.clear();
    m_repaired = 0;
}

}  // namespace EndpointLog
