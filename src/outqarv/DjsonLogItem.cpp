#include "DjsonLogItem.h"

#include <charconv>
#include <utility>

namespace EndpointLog {

namespace {

// The bytes of the body that are not source, tag or schema-and-data: [ " " , , ]
constexpr size_t kBodyFraming = 6;

}  // namespace

DjsonLogItem::DjsonLogItem(std::string source, std::string schemaAndData)
    : m_source(std::move(source)), m_schemaAndData(std::move(schemaAndData)) {}

DjsonLogItem::DjsonLogItem(std::string source, std::vector<ItemInfo> fields)
    : m_source(std::move(source)), m_fields(std::move(fields)) {}

DjsonLogItem::~DjsonLogItem() = default;

const char* DjsonLogItem::GetData() {
    EnsureComposed();
    return m_data.c_str();
}

size_t DjsonLogItem::GetDataLength() {
    EnsureComposed();
    return m_data.size();
}

IdMgr& DjsonLogItem::GetIdMgr() {
    static IdMgr m;
    return m;
}

void DjsonLogItem::EnsureComposed() {
    if (m_composed.load(std::memory_order_acquire)) {
        return;
    }
    // Not std::call_once: a throwing composition must leave the item retryable, and TSan's
    // pthread_once interceptor never releases a once-flag whose function threw.
    std::lock_guard<std::mutex> lock(m_composeMutex);
    if (m_composed.load(std::memory_order_relaxed)) {
        return;
    }
    if (m_schemaAndData.empty()) {
        ComposeSchemaAndData();
    }
    ComposeFullData();
    m_composed.store(true, std::memory_order_release);
}

void DjsonLogItem::ComposeFullData() {
    const std::string tag = GetTag();
    const size_t bodyLength = m_source.size() + tag.size() + m_schemaAndData.size() + kBodyFraming;
    char digits[24];
    const auto conv = std::to_chars(digits, digits + sizeof(digits), bodyLength);
    const size_t digitCount = static_cast<size_t>(conv.ptr - digits);

    // Built aside so that a failure leaves m_data empty, with the one allocation up front.
    std::string data;
    data.reserve(digitCount + 1 + bodyLength);
    data.append(digits, digitCount);
    data.append("\n[\"", 3);
    data.append(m_source);
    data.append("\",", 2);
    data.append(tag);
    data.push_back(',');
    data.append(m_schemaAndData);
    data.push_back(']');
    m_data = std::move(data);
}

void DjsonLogItem::ComposeSchemaAndData() {
    std::ostringstream os;
    ComposeSchema(os);
    ComposeDataValue(os);
    std::string text = os.str();
    std::vector<ItemInfo>().swap(m_fields);
    m_schemaAndData = std::move(text);
}

void DjsonLogItem::ComposeSchema(std::ostringstream& os) {
    const std::string key = GetSchemaCacheKey();
    std::pair<unsigned long, std::string> entry;
    if (GetIdMgr().GetItem(key, entry)) {
        os << entry.first << ',' << entry.second;
        return;
    }
    const std::string schema = ComposeSchemaArray();
    const unsigned long id = GetIdMgr().FindOrInsert(key, schema);
    os << id << ',' << schema;
}

void DjsonLogItem::ComposeDataValue(std::ostringstream& os) const {
    os << '[';
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (i != 0) {
            os << ',';
        }
        os << m_fields[i].value;
    }
    os << ']';
}

std::string DjsonLogItem::ComposeSchemaArray() const {
    std::string schema("[");
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (i != 0) {
            schema.push_back(',');
        }
        schema.append("[\"").append(m_fields[i].name).append("\",\"");
        schema.append(m_fields[i].type).append("\"]");
    }
    schema.append("],");
    return schema;
}

std::string DjsonLogItem::GetSchemaCacheKey() const {
    std::string key;
    for (const auto& field : m_fields) {
        key.append(field.name).append(field.type);
    }
    return key;
}

}  // namespace EndpointLog
