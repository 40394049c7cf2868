#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "JsonText.h"
#include "Receipt.h"

namespace EndpointLog {

class EventFormatter;

/// Records formatted from chunks, each a source name and a schema-and-data text, with the entries
/// that made no record. Texts are kept in blocks of about kBlockBytes, so that the batch never
/// moves all of them to grow and a sender can free them as it goes (ReleaseBefore). Appending
/// allocates nothing per record beyond the growth of the blocks and of the record table, and
/// Clear keeps the memory, so a batch reused across chunks stops allocating. The views returned
/// stay valid until the next append, ReleaseBefore or Clear. Thread: one at a time (not shared).
class EventBatch {
  public:
    static constexpr size_t kBlockBytes = 4 << 20;

    /// The number of records.
    size_t Size() const { return m_records.size(); }
    /// The source name of record i (i < Size()).
    std::string_view Source(size_t i) const {
        const Record& r = m_records[i];
        return std::string_view(m_sources).substr(r.sourceOffset, r.sourceSize);
    }
    /// The schema-and-data text of record i (i < Size(), not released).
    std::string_view Text(size_t i) const {
        const Record& r = m_records[i];
        const TextBuffer& bytes = m_blocks[r.block].bytes;
        return std::string_view(bytes.data(), bytes.capacity()).substr(r.textOffset, r.textSize);
    }
    /// The entries refused, in chunk order (indexes from 0 in each chunk).
    const std::vector<EntryRefusal>& Refusals() const { return m_refusals; }
    /// Records that had invalid UTF-8 in a key or a value replaced by U+FFFD.
    uint64_t Repaired() const { return m_repaired; }
    /// Frees the text blocks that hold only records before record i; their texts are gone.
    void ReleaseBefore(size_t i);
    /// Drops every record and refusal and keeps the memory.
    void Clear();
    /// Moves the refusals out (for a receipt).
    std::vector<EntryRefusal> TakeRefusals() { return std::move(m_refusals); }

  private:
    friend class EventFormatter;

    // Offsets rather than views: a block moves when it grows. Records of one source share its
    // bytes.
    struct Record {
        size_t block;
        size_t textOffset;
        size_t textSize;
        size_t sourceOffset;
        size_t sourceSize;
    };

    // Texts, and how many of its bytes are written: the rest is room kept.
    struct Block {
        TextBuffer bytes;
        size_t used = 0;
    };
    // A deque: a writer keeps a reference to the last block while others are added.
    std::deque<Block> m_blocks;
    std::string m_sources;
    std::vector<Record> m_records;
    std::vector<EntryRefusal> m_refusals;
    uint64_t m_repaired = 0;
};

}  // namespace EndpointLog
