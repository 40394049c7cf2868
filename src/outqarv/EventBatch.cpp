/*
 * Empties a batch's buffer and record table together, because the records hold offsets into that
 * buffer.
 */
#include "EventBatch.h"

namespace EndpointLog {

void EventBatch::Clear() {
    m_bytes.clear();
    m_records.clear();
}

}  // namespace EndpointLog
