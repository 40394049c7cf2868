#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "EventBatch.h"

namespace EndpointLog {

/// Turns a Fluentd buffer chunk (a msgpack stream of [time, record] entries) into DJSON records,
/// one per entry: a source name and the text `ID,[["name","type"],...],[values]`.
///
/// Fields are the record's keys sorted bytewise by name (a key that is not a string is named by
/// its JSON text; invalid UTF-8 in a name is replaced by U+FFFD first; of equal names the last
/// one counts), after the time field when a time key is set. Values are JSON: strings (str and
/// bin) escaped, control characters as \u00XX and invalid UTF-8 as U+FFFD; integers in decimal;
/// floats in shortest round-trip form, NaN and infinities as null; true, false, null. Arrays,
/// maps and ext values are written as a JSON string holding their JSON text, an ext value as
/// {"type":T,"data":"<lowercase hex>"}. Nesting deeper than kMaxNesting levels is refused. With
/// a time key, the time field comes first: the event time in seconds, its nanoseconds (when not
/// 0) as a 9-digit fraction (1700000000.000000123), of the floating type.
///
/// Schema ids come from DjsonLogItem::GetIdMgr(), keyed by the schema text, so every formatter
/// (and every composed item) of a process shares one numbering.
///
/// Sources: a source never holds `"` or `\` (the library refuses them); each is replaced by `_`,
/// see CleanSource. Every other byte is kept.
///
/// Between calls a formatter keeps its scratch buffers (as large as the largest record met) and the
/// last few record shapes (keys, value kinds, schema id), which spare a record of a known shape
/// the sorting and the schema work.
///
/// Thread: one thread at a time per formatter (it keeps scratch buffers); distinct formatters run
/// in parallel. Locks: the registry's, only for a schema the formatter has not met lately.
/// Touches no Ruby object, so it may run without the interpreter lock.
class EventFormatter {
  public:
    /// Where a record's source name comes from.
    enum class SourceMode {
        Tag,    // the chunk's tag
        Fixed,  // Options::source
        // The value of the record key Options::source when it is a non-empty str or bin (the
        // library refuses empty sources); else the chunk's tag.
        RecordKey,
    };

    /// The schema type of each kind of value; any non-empty text (escaped in the schema).
    struct TypeTable {
        std::string string = "string";  // str and bin
        std::string integer = "long";
        std::string floating = "double";  // also the time field's
        std::string boolean = "bool";
        std::string nil = "string";
        std::string array = "string";
        std::string map = "string";
        std::string ext = "string";
    };

    struct Options {
        SourceMode sourceMode = SourceMode::Tag;
        /// The fixed name (Fixed) or the record key (RecordKey); ignored for Tag.
        std::string source;
        /// The time field's name, "" for none. A record key of that name is left out.
        std::string timeKey;
        TypeTable types;
    };

    /// Containers nested deeper than this (the entry and the record count) make Format throw.
    static constexpr size_t kMaxNesting = 256;

    /// Throws std::invalid_argument for an empty type name, an empty fixed source or record
    /// key, or an unknown source mode.
    explicit EventFormatter(Options options);
    ~EventFormatter();
    /// A moved-from formatter may only be destroyed or assigned to.
    EventFormatter(EventFormatter&&) noexcept;
    EventFormatter& operator=(EventFormatter&&) noexcept;
    EventFormatter(const EventFormatter&) = delete;
    EventFormatter& operator=(const EventFormatter&) = delete;

    /// Formats every entry of the chunk bytes[0, size) and appends the records to batch, in
    /// chunk order. The bytes are only read during the call. Throws std::invalid_argument when
    /// the bytes are not a stream of [time, map] entries (time an Integer or an EventTime),
    /// naming the entry (counted from 0) and its byte offset; std::runtime_error for a schema id
    /// clash in the registry. On any throw, batch is left as it was.
    void Format(std::string_view tag, const char* bytes, size_t size, EventBatch& batch);

    /// source with every `"` and `\` replaced by `_`, the rule every source of a formatter
    /// follows. Thread: any.
    static std::string CleanSource(std::string_view source);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace EndpointLog
