#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "EntryReader.h"

namespace EndpointLog {

/// What a record's keys (in map order) and value kinds decide: the order of its fields, its
/// schema and id, and which field names the source. Keeps the last few shapes, so that a record of
/// a known shape skips sorting, escaping names and the id look-up, which are most of the cost of a
/// record of short values. Ids come from IdMgr::Process(), keyed by the schema text.
///
/// Thread: one thread at a time per cache. Locks: the registry's, only for a schema the cache has
/// not met lately.
class ShapeCache {
  public:
    struct Shape {
        std::string keys;                // the keys' bytes, one after the other
        std::vector<uint32_t> keySizes;  // per pair, in map order
        std::vector<uint8_t> kinds;      // per pair: the ValueKind of its value
        std::vector<uint32_t> order;     // pair indices in field order
        std::string head;                // "ID,SCHEMA,["
        int64_t sourcePair = -1;         // the pair that names the source, or -1
        bool valid = false;
    };

    /// typeNames: the schema type of each ValueKind; timeKey: the time field's name ("" for
    /// none), of the floating type; sourceKey: the record key that names the source ("" for none).
    /// Throws std::invalid_argument for an empty type name.
    ShapeCache(const std::array<std::string, kKinds>& typeNames, const std::string& timeKey,
               const std::string& sourceKey);

    /// The shape of fields (a record in map order); textKeys: every key is a str or bin (only such
    /// shapes are kept). Fields are sorted by name bytewise; of equal names the last in the map
    /// counts; a field named like the time key is left out. The reference stays valid until the
    /// next call. Throws std::runtime_error for a schema id clash in the registry, and what
    /// allocation throws.
    const Shape& ShapeOf(const std::vector<EntryReader::Field>& fields, bool textKeys);

    /// True when the last ShapeOf replaced invalid UTF-8 in a string key's name.
    bool Repaired() const { return m_repaired; }

    /// The longest escaped type name or time key: a part of the output bound.
    size_t LongestName() const { return m_longestName; }

  private:
    struct Sorted {
        std::string_view name;
        uint32_t pair;
        size_t repairedOffset;  // 1 + the name's offset in m_repairedNames, 0 for none
        size_t repairedSize;
    };

    static bool Matches(const Shape& shape, const std::vector<EntryReader::Field>& fields);
    void Build(const std::vector<EntryReader::Field>& fields, Shape& shape);
    unsigned long SchemaId();

    std::string m_timeKey;
    std::string m_sourceKey;
    std::string m_timeFieldSchema;               // ["<time key>","<float type>"]
    std::array<std::string, kKinds> m_typeTail;  // ","<type>"] after a field's name
    size_t m_longestName = 0;
    // Fluentd chunks mostly hold records of a few shapes; more would rarely be met again soon.
    static constexpr size_t kShapes = 4;
    std::array<Shape, kShapes> m_shapes;
    size_t m_lastShape = 0;
    size_t m_nextShape = 0;  // the slot a new shape replaces, round robin
    Shape m_scratchShape;    // where a shape is built; holds one that cannot be kept
    std::vector<Sorted> m_sorted;
    std::string m_repairedNames;
    bool m_repaired = false;
    std::string m_schema;
    // Enough for the schemas a host really sends; past it the map starts over rather than grow
    // with records whose keys vary without end (the registry keeps them all anyway).
    static constexpr size_t kIdCacheLimit = 1024;
    std::unordered_map<std::string, unsigned long> m_ids;
};

}  // namespace EndpointLog
