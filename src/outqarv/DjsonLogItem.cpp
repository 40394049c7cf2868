/*
 * Builds a record's length-prefixed message along one of two paths that share ComposeMessage. Make
 * measures everything first, then allocates item and message as one block and composes in the
 * constructor. The public constructors only store their inputs, and the first GetData or
 * GetDataLength composes through EnsureComposed, where an atomic state lets one thread do the work
 * while others yield. Composing from fields also draws a schema id from the process-wide IdMgr, so
 * records of a known shape reuse its stored schema text.
 */
#include "DjsonLogItem.h"

#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

namespace EndpointLog {

namespace {

// The bytes of the body that are not source, tag or schema-and-data: [ " " , , ]
constexpr size_t kBodyFraming = 6;

// Must stay 0, the value m_state starts with in the header. The state goes from idle to composing,
// then to composed, or back to idle after a throw; nothing leaves composed.
constexpr uint8_t kIdle = 0;
constexpr uint8_t kComposing = 1;
constexpr uint8_t kComposed = 2;

char* Put(char* out, const char* bytes, size_t count) {
    std::memcpy(out, bytes, count);
    return out + count;
}

// The decimal text of a number, without a terminating zero.
struct Decimal {
    // A uint64_t has at most 20 digits, so text has room and to_chars cannot fail.
    explicit Decimal(uint64_t value) {
        size = static_cast<size_t>(std::to_chars(text, text + sizeof(text), value).ptr - text);
    }
    char text[24];
    size_t size;
};

// Writes "<N>\n[\"<source>\",<tag>,<schemaAndData>]" at out; length is N's text.
void ComposeMessage(char* out, const Decimal& length, std::string_view source, const Decimal& tag,
                    std::string_view schemaAndData) {
    // Writes exactly Layout::messageSize bytes and checks no bounds, so any change to the
    // punctuation here must be matched in kBodyFraming and in the size sums.
    out = Put(out, length.text, length.size);
    out = Put(out, "\n[\"", 3);
    out = Put(out, source.data(), source.size());
    out = Put(out, "\",", 2);
    out = Put(out, tag.text, tag.size);
    *out++ = ',';
    out = Put(out, schemaAndData.data(), schemaAndData.size());
    *out = ']';
}

// For source ab, tag 7 and text 1,[] this gives 2 + 1 + 4 + 6 = 13, the size of ["ab",7,1,[]]. The
// whole message is then 16 bytes: the two digits of 13, the line feed and the body.
size_t BodyLength(std::string_view source, const Decimal& tag, std::string_view schemaAndData) {
    return source.size() + tag.size + schemaAndData.size() + kBodyFraming;
}

}  // namespace

// The sizes and texts Make computes before it allocates; the allocator fills in tail.
struct DjsonLogItem::Layout {
    // Each initializer uses members before it, so the declaration order below matters.
    Layout(uint64_t tag, std::string_view source, std::string_view schemaAndData)
        : tagNumber(tag),
          tagText(tag),
          bodyLength(BodyLength(source, tagText, schemaAndData)),
          length(bodyLength),
          messageSize(length.size + 1 + bodyLength) {}

    uint64_t tagNumber;
    Decimal tagText;
    size_t bodyLength;
    Decimal length;
    size_t messageSize;
    char* tail = nullptr;
};

namespace {

// Allocates the shared-pointer block with room for the message (and its terminating zero) after
// it, and tells the item where that room is. Stateless but for the layout it reports to.
template <typename T>
struct TailAllocator {
    using value_type = T;

    explicit TailAllocator(DjsonLogItem::Layout* target) : layout(target) {}
    template <typename U>
    TailAllocator(const TailAllocator<U>& other) : layout(other.layout) {}

    // allocate_shared rebinds T to its control block type, which contains the item, so the tail
    // starts after both. The tail holds only chars and needs no alignment.
    T* allocate(size_t n) {
        char* block = static_cast<char*>(::operator new(n * sizeof(T) + layout->messageSize + 1));
        layout->tail = block + n * sizeof(T);
        return reinterpret_cast<T*>(block);
    }
    // The control block keeps a copy of this allocator after Make has returned and its local
    // layout is gone, so nothing here may read layout.
    void deallocate(T* block, size_t) { ::operator delete(block); }

    template <typename U>
    bool operator==(const TailAllocator<U>& other) const {
        return layout == other.layout;
    }
    template <typename U>
    bool operator!=(const TailAllocator<U>& other) const {
        return layout != other.layout;
    }

    DjsonLogItem::Layout* layout;
};

}  // namespace

DjsonLogItem::DjsonLogItem(std::string source, std::string schemaAndData)
    : m_inputs(
          std::make_unique<Inputs>(Inputs{std::move(source), std::move(schemaAndData), {}, {}})) {}

DjsonLogItem::DjsonLogItem(std::string source, std::vector<ItemInfo> fields)
    : m_inputs(std::make_unique<Inputs>(Inputs{std::move(source), {}, std::move(fields), {}})) {}

// Relies on allocate having set layout.tail before the item is constructed. Starting as composed
// keeps EnsureComposed away from m_inputs, which is null here.
DjsonLogItem::DjsonLogItem(const Layout& layout, std::string_view source,
                           std::string_view schemaAndData)
    : LogItem(layout.tagNumber),
      m_state(kComposed),
      m_message(layout.tail),
      m_messageSize(layout.messageSize) {
    ComposeMessage(layout.tail, layout.length, source, layout.tagText, schemaAndData);
    layout.tail[layout.messageSize] = '\0';
}

std::shared_ptr<DjsonLogItem> DjsonLogItem::Make(std::string_view source,
                                                 std::string_view schemaAndData) {
    return Make(source, schemaAndData, NextTag());
}

std::shared_ptr<DjsonLogItem> DjsonLogItem::Make(std::string_view source,
                                                 std::string_view schemaAndData, uint64_t tag) {
    Layout layout(tag, source, schemaAndData);
    return std::allocate_shared<DjsonLogItem>(TailAllocator<DjsonLogItem>(&layout), layout, source,
                                              schemaAndData);
}

DjsonLogItem::~DjsonLogItem() = default;

const char* DjsonLogItem::GetData() {
    EnsureComposed();
    return m_message;
}

size_t DjsonLogItem::GetDataLength() {
    EnsureComposed();
    return m_messageSize;
}

IdMgr& DjsonLogItem::GetIdMgr() { return IdMgr::Process(); }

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
        // Not empty for a ready-made text, and also on a retry after ComposeFullData threw: the
        // schema step is then done and its fields are already released.
        if (m_inputs->schemaAndData.empty()) {
            ComposeSchemaAndData();
        }
        ComposeFullData();
    } catch (...) {
        // Release, so that the next thread to take the idle state sees whatever this attempt left
        // in m_inputs.
        m_state.store(kIdle, std::memory_order_release);
        throw;
    }
    // The message holds both texts now.
    std::string().swap(m_inputs->source);
    std::string().swap(m_inputs->schemaAndData);
    // Stays valid for the item's life: data sits in the heap-held Inputs and is not changed once
    // composed. Both members must be set before the release store, since readers use them without
    // a lock.
    m_message = m_inputs->data.c_str();
    m_messageSize = m_inputs->data.size();
    m_state.store(kComposed, std::memory_order_release);
}

void DjsonLogItem::ComposeFullData() {
    const Decimal tag(GetTagNumber());
    const size_t bodyLength = BodyLength(m_inputs->source, tag, m_inputs->schemaAndData);
    const Decimal length(bodyLength);
    // Built aside so that a failure leaves the item uncomposed; one allocation, plain copies.
    const size_t size = length.size + 1 + bodyLength;
    std::string data;
    data.reserve(size);
    data.resize(size);
    ComposeMessage(&data[0], length, m_inputs->source, tag, m_inputs->schemaAndData);
    m_inputs->data = std::move(data);
}

// One field with name n, type T and value 5, under schema id 3, gives 3,[["n","T"]],[5].
void DjsonLogItem::ComposeSchemaAndData() {
    std::ostringstream os;
    ComposeSchema(os);
    ComposeDataValue(os);
    std::string text = os.str();
    // Released only once the text exists, so a throw above leaves the fields for a retry. The move
    // below cannot throw.
    std::vector<ItemInfo>().swap(m_inputs->fields);
    m_inputs->schemaAndData = std::move(text);
}

void DjsonLogItem::ComposeSchema(std::ostringstream& os) {
    const std::string key = GetSchemaCacheKey();
    std::pair<unsigned long, std::string> entry;
    // A hit saves building the schema array. No comma is written after entry.second because the
    // stored text ends with its own.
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
    for (size_t i = 0; i < m_inputs->fields.size(); ++i) {
        if (i != 0) {
            os << ',';
        }
        // Values go out in the order the schema lists the fields, which is what pairs them up. A
        // string value must bring its own quotes.
        os << m_inputs->fields[i].value;
    }
    os << ']';
}

std::string DjsonLogItem::ComposeSchemaArray() const {
    std::string schema("[");
    for (size_t i = 0; i < m_inputs->fields.size(); ++i) {
        if (i != 0) {
            schema.push_back(',');
        }
        schema.append("[\"").append(m_inputs->fields[i].name).append("\",\"");
        schema.append(m_inputs->fields[i].type).append("\"]");
    }
    // The trailing comma separates the schema from the data array that ComposeDataValue writes
    // next.
    schema.append("],");
    return schema;
}

std::string DjsonLogItem::GetSchemaCacheKey() const {
    std::string key;
    for (const auto& field : m_inputs->fields) {
        key.append(field.name).append(field.type);
    }
    return key;
}

}  // namespace EndpointLog
