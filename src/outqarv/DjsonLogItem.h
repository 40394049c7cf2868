#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "IdMgr.h"
#include "LogItem.h"

namespace EndpointLog {

namespace testing {
class DjsonLogItemPeer;
}

/// One DJSON record: a source name and a schema-and-data text, composed once into the message
/// "<N>\n[\"<source>\",<tag>,<schema-and-data>]" where N counts the bytes after the line feed.
/// Nothing is escaped and any byte, zero included, is carried as it is.
class DjsonLogItem : public LogItem {
  public:
    /// One field of a record composed from a field list. value is JSON text inserted verbatim.
    struct ItemInfo {
        std::string name;
        std::string type;
        std::string value;
    };

    /// A record with a ready-made schema-and-data text; checks nothing. An empty text means the
    /// item has no fields to compose it from, so GetData throws.
    DjsonLogItem(std::string source, std::string schemaAndData);

    /// A record whose schema-and-data text is composed from fields (in message order) on the
    /// first GetData, with a schema id from GetIdMgr().
    DjsonLogItem(std::string source, std::vector<ItemInfo> fields);

    ~DjsonLogItem() override;

    /// The message text (see LogItem). Throws what composition throws: std::invalid_argument for
    /// an item without text and fields, std::runtime_error for a schema id clash, allocation
    /// errors. After a throw the item is still uncomposed and a later call tries again. Once
    /// composed, the item keeps the message alone: the source and schema-and-data copies are
    /// released. Thread: any; a second caller during the first composition waits for it.
    /// Locks: the IdMgr's, only until the first success.
    const char* GetData() override;

    /// The byte count of GetData()'s text; composes and throws like GetData.
    size_t GetDataLength() override;

    /// The process-wide schema id manager, created on first use.
    static IdMgr& GetIdMgr();

  private:
    friend class testing::DjsonLogItemPeer;

    void EnsureComposed();
    void ComposeFullData();
    void ComposeSchemaAndData();
    void ComposeSchema(std::ostringstream& os);
    void ComposeDataValue(std::ostringstream& os) const;
    std::string ComposeSchemaArray() const;
    std::string GetSchemaCacheKey() const;

    std::string m_source;
    std::string m_schemaAndData;
    std::vector<ItemInfo> m_fields;
    std::string m_data;
    // kIdle, kComposing or kComposed; the release store of kComposed publishes m_data. An atomic
    // byte instead of a mutex: the item stays small while it waits in the pending item cache.
    std::atomic<uint8_t> m_state{0};
};

}  // namespace EndpointLog
