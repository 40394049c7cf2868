#include "ShapeCache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "IdMgr.h"
#include "JsonText.h"

namespace EndpointLog {

ShapeCache::ShapeCache(const std::array<std::string, kKinds>& typeNames, const std::string& timeKey,
                       const std::string& sourceKey)
    : m_timeKey(JsonText::RepairedUtf8(timeKey)), m_sourceKey(JsonText::RepairedUtf8(sourceKey)) {
    // Keys are compared with record names, which are repaired first.
    for (size_t k = 0; k < kKinds; ++k) {
        if (typeNames[k].empty()) {
            throw std::invalid_argument("EventFormatter: empty type name in the type table.");
        }
        JsonText tail(m_typeTail[k]);
        tail.Put("\",\"", 3);
        tail.PutEscaped(typeNames[k]);
        tail.Put("\"]", 2);
        m_longestName = std::max(m_longestName, tail.Size());
    }
    if (!m_timeKey.empty()) {
        JsonText time(m_timeFieldSchema);
        time.Put("[\"", 2);
        time.PutEscaped(m_timeKey);
        time.Put(m_typeTail[kFloat]);
        m_longestName = std::max(m_longestName, time.Size());
    }
}

namespace {

// Keys are mostly short: compared without a library call, in overlapping loads.
bool SameBytes(const char* a, const char* b, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4 && n < 8) {
        uint32_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + n - 4, 4);
        std::memcpy(&b1, b + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n < 4) {
        bool same = true;
        for (size_t i = 0; i < n; ++i) {
            same &= a[i] == b[i];
        }
        return same;
    }
    return std::memcmp(a, b, n) == 0;
}

}  // namespace

bool ShapeCache::Matches(const Shape& shape, const std::vector<EntryReader::Field>& fields) {
    if (!shape.valid || shape.kinds.size() != fields.size()) {
        return false;
    }
    const char* key = shape.keys.data();
    for (size_t i = 0; i < fields.size(); ++i) {
        const EntryReader::Field& field = fields[i];
        // Raw key bytes: a repaired name was named by them too.
        const std::string_view bytes = field.inNames ? std::string_view() : field.name;
        if (field.inNames || bytes.size() != shape.keySizes[i] || field.kind != shape.kinds[i] ||
            !SameBytes(bytes.data(), key, bytes.size())) {
            return false;
        }
        key += bytes.size();
    }
    return true;
}

const ShapeCache::Shape& ShapeCache::ShapeOf(const std::vector<EntryReader::Field>& fields,
                                             bool textKeys) {
    m_repaired = false;
    if (Matches(m_shapes[m_lastShape], fields)) {
        return m_shapes[m_lastShape];
    }
    for (size_t i = 0; i < kShapes; ++i) {
        if (i != m_lastShape && Matches(m_shapes[i], fields)) {
            m_lastShape = i;
            return m_shapes[i];
        }
    }
    m_scratchShape.valid = false;
    Build(fields, m_scratchShape);
    // Only shapes named by their raw, valid key bytes can be matched again.
    bool keep = textKeys && !m_repaired;
    for (const EntryReader::Field& field : fields) {
        keep = keep && !field.inNames;
    }
    if (!keep) {
        return m_scratchShape;
    }
    // A swap, not a copy: the replaced shape's buffers serve the next miss.
    Shape& slot = m_shapes[m_nextShape];
    std::swap(slot, m_scratchShape);
    slot.valid = true;
    m_scratchShape.valid = false;
    m_lastShape = m_nextShape;
    m_nextShape = (m_nextShape + 1) % kShapes;
    return slot;
}

void ShapeCache::Build(const std::vector<EntryReader::Field>& fields, Shape& shape) {
    shape.keys.clear();
    shape.keySizes.clear();
    shape.kinds.clear();
    m_sorted.clear();
    m_repairedNames.clear();
    m_repaired = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        const EntryReader::Field& field = fields[i];
        shape.keys.append(field.name.data(), field.name.size());
        shape.keySizes.push_back(static_cast<uint32_t>(field.name.size()));
        shape.kinds.push_back(field.kind);
        m_sorted.push_back(Sorted{field.name, static_cast<uint32_t>(i), 0, 0});
        if (!field.inNames && !JsonText::IsValidUtf8(field.name)) {
            m_repaired = true;
            Sorted& sorted = m_sorted.back();
            sorted.repairedOffset = m_repairedNames.size() + 1;
            m_repairedNames.append(JsonText::RepairedUtf8(field.name));
            sorted.repairedSize = m_repairedNames.size() + 1 - sorted.repairedOffset;
        }
    }
    if (m_repaired) {
        // The repaired names have stopped growing: views into them stay valid.
        for (Sorted& sorted : m_sorted) {
            if (sorted.repairedOffset != 0) {
                sorted.name = std::string_view(m_repairedNames)
                                  .substr(sorted.repairedOffset - 1, sorted.repairedSize);
            }
        }
    }
    std::sort(m_sorted.begin(), m_sorted.end(), [](const Sorted& a, const Sorted& b) {
        const int order = a.name.compare(b.name);
        return order < 0 || (order == 0 && a.pair < b.pair);
    });
    shape.sourcePair = -1;
    shape.order.clear();
    m_schema.clear();
    {
        JsonText schema(m_schema);
        schema.Put('[');
        schema.Put(m_timeFieldSchema);
        for (size_t i = 0; i < m_sorted.size(); ++i) {
            const Sorted& field = m_sorted[i];
            if (i + 1 < m_sorted.size() && m_sorted[i + 1].name == field.name) {
                continue;
            }
            if (!m_sourceKey.empty() && field.name == m_sourceKey) {
                shape.sourcePair = field.pair;
            }
            if (!m_timeKey.empty() && field.name == m_timeKey) {
                continue;
            }
            shape.order.push_back(field.pair);
            if (schema.Size() > 1) {
                schema.Put(',');
            }
            schema.Put("[\"", 2);
            schema.PutEscaped(field.name);
            schema.Put(m_typeTail[fields[field.pair].kind]);
        }
        schema.Put(']');
    }
    shape.head.clear();
    JsonText head(shape.head);
    head.PutInteger(static_cast<uint64_t>(SchemaId()));
    head.Put(',');
    head.Put(m_schema);
    head.Put(",[", 2);
}

unsigned long ShapeCache::SchemaId() {
    auto it = m_ids.find(m_schema);
    if (it != m_ids.end()) {
        return it->second;
    }
    // The registry keeps what the field-list path keeps for a key: the schema and its comma.
    const unsigned long id = IdMgr::Process().FindOrInsert(m_schema, m_schema + ",");
    if (m_ids.size() >= kIdCacheLimit) {
        m_ids.clear();
    }
    m_ids.emplace(m_schema, id);
    return id;
}

}  // namespace EndpointLog
