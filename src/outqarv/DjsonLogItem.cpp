#include "DjsonLogItem.h"

#include <pthread.h>

#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

namespace EndpointLog {

namespace {

// The bytes of the body that are not source, tag or schema-and-data: [ " " , , ]
constexpr size_t kBodyFraming = 6;

constexpr uint8_t kIdle = 0;
constexpr uint8_t kComposing = 1;
constexpr uint8_t kComposed = 2;

char* Put(char* out, const char* bytes, size_t count) {
    std::memcpy(out, bytes, count);
    return out + count;
}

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
    static const int forkHandlers = pthread_atfork(
        [] { m.LockForFork(); }, [] { m.UnlockAfterFork(); }, [] { m.UnlockAfterFork(); });
    static_cast<void>(forkHandlers);
    return m;
}

void DjsonLogItem::EnsureComposed() {
    for (;;) {
        uint8_t state = m_state.load(std::memory_order_acquire);
        if (state == kComposed) {
            return;
        }
        // Not std::call_once: a throwing composition must leave the item retryable, and TSan's
        // pthread_once interceptor never releases a once-flag whose function threw.
        if (state == kIdle &&
            m_state.compare_exchange_strong(state, kComposing, std::memory_order_acquire)) {
            break;
        }
        // Another thread composes; that takes microseconds.
        std::this_thread::yield();
    }
    try {
        if (m_schemaAndData.empty()) {
            ComposeSchemaAndData();
        }
        ComposeFullData();
    } catch (...) {
        m_state.store(kIdle, std::memory_order_release);
        throw;
    }
    // The message holds both texts now.
    std::string().swap(m_source);
    std::string().swap(m_schemaAndData);
    m_state.store(kComposed, std::memory_order_release);
}

void DjsonLogItem::ComposeFullData() {
    const std::string tag = GetTag();
    const size_t bodyLength = m_source.size() + tag.size() + m_schemaAndData.size() + kBodyFraming;
    char digits[24];
    const auto conv = std::to_chars(digits, digits + sizeof(digits), bodyLength);
    const size_t digitCount = static_cast<size_t>(conv.ptr - digits);

    // Built aside so that a failure leaves m_data empty; one allocation, then plain copies.
    std::string data;
    data.reserve(digitCount + 1 + bodyLength);
    data.resize(digitCount + 1 + bodyLength);
    char* out = &data[0];
    out = Put(out, digits, digitCount);
    out = Put(out, "\n[\"", 3);
    out = Put(out, m_source.data(), m_source.size());
    out = Put(out, "\",", 2);
    out = Put(out, tag.data(), tag.size());
    *out++ = ',';
    out = Put(out, m_schemaAndData.data(), m_schemaAndData.size());
    *out = ']';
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
