#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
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

    /// A record composed at once, in one allocation with its shared-pointer control block: both
    /// texts are copied once, straight into the message, and no other copy of them is kept.
    /// Takes the next tag. Throws what allocation throws. Thread: any.
    static std::shared_ptr<DjsonLogItem> Make(std::string_view source,
                                              std::string_view schemaAndData);
    /// Make with a tag drawn already (one of LogItem::NextTags' run).
    static std::shared_ptr<DjsonLogItem> Make(std::string_view source,
                                              std::string_view schemaAndData, uint64_t tag);

    struct Layout;
    /// For Make only (through std::allocate_shared): composes into the memory after the item.
    DjsonLogItem(const Layout& layout, std::string_view source, std::string_view schemaAndData);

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

    // What an item composed on its first GetData starts from, and its message.
    struct Inputs {
        std::string source;
        std::string schemaAndData;
        std::vector<ItemInfo> fields;
        std::string data;
    };

    // kIdle, kComposing or kComposed; the release store of kComposed publishes the message. An
    // atomic byte instead of a mutex: the item stays small while it waits in the pending cache.
    // First, so that it fits into the base's tail padding.
    std::atomic<uint8_t> m_state{0};
    // Empty for an item made by Make; only the message is left once composed.
    std::unique_ptr<Inputs> m_inputs;
    const char* m_message = nullptr;
    size_t m_messageSize = 0;
};

}  // namespace EndpointLog
