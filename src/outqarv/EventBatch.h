#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace EndpointLog {

class EventFormatter;

/// Records formatted into one buffer, each a source name and a schema-and-data text. Appending
/// allocates nothing per record beyond the growth of the buffer and of the record table, and
/// Clear keeps both, so a batch reused across chunks stops allocating. The views returned stay
/// valid until the next append or Clear. Thread: one at a time (not shared).
class EventBatch {
  public:
    /// The number of records.
    size_t Size() const { return m_records.size(); }
    /// The source name of record i (i < Size()).
    std::string_view Source(size_t i) const {
        const Record& r = m_records[i];
        return std::string_view(m_bytes).substr(r.sourceOffset, r.sourceSize);
    }
    /// The schema-and-data text of record i (i < Size()).
    std::string_view Text(size_t i) const {
        const Record& r = m_records[i];
        return std::string_view(m_bytes).substr(r.textOffset, r.textSize);
    }
    /// Drops every record and keeps the memory.
    void Clear();

  private:
    friend class EventFormatter;

    // Offsets rather than views: the buffer moves when it grows. Records of one source share
    // its bytes.
    struct Record {
        size_t sourceOffset;
        size_t sourceSize;
        size_t textOffset;
        size_t textSize;
    };

    std::string m_bytes;
    std::vector<Record> m_records;
};

}  // namespace EndpointLog
