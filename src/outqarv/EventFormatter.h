#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "EventBatch.h"

namespace EndpointLog {

/// Turns a Fluentd buffer chunk (a msgpack stream of [time, record] entries) into DJSON records,
/// one per entry: a source name and the text `ID,[["name","type"],...],[values]`. The chunk is
/// read once, by msgpack-cxx's visitor parser, straight into JSON text (see EntryReader): memory
/// follows the chunk and the record being written, never what a header declares.
///
/// Fields are the record's keys sorted bytewise by name (a key that is not a string is named by
/// its JSON text, inner non-string keys bare; invalid UTF-8 in a name is replaced by U+FFFD
/// first; of equal names the last one counts), after the time field when a time key is set.
/// Values are JSON (see JsonText): strings (str and bin) escaped, invalid UTF-8 as U+FFFD;
/// integers in decimal, one above 2^63-1 under the floating type; floats in shortest round-trip
/// form, NaN and infinities as null; true, false, null. Arrays, maps and ext values are written
/// as a JSON string holding their JSON text, an ext value as {"type":T,"data":"<lowercase hex>"}.
/// With a time key, the time field comes first: the event time in seconds, its nanoseconds (when
/// not 0) as a 9-digit fraction (1700000000.000000123), of the floating type.
///
/// Output bound: the text of an entry of n msgpack bytes is at most TextBound(n) =
/// (24 + L) * n + L + 64 bytes, L being the longest escaped type name or time key (with 6 bytes of
/// framing); a source is never longer than its origin.
///
/// Refusals: an entry that is not [time, record] (time an Integer or an EventTime), whose record
/// is not a map, that nests deeper than kMaxNesting levels, or whose text cannot be allocated
/// makes no record; it is listed in the batch's Refusals() and the entries after it are read on.
/// An entry cut short by the chunk's end, or a byte that is no msgpack after the first entry, is
/// refused and ends the chunk (its end is unknown).
///
/// Schema ids come from IdMgr::Process(), keyed by the schema text, so every formatter (and every
/// composed item) of a process shares one numbering.
///
/// Sources: a source goes between quotes unescaped; each `"`, `\`, control byte and byte of
/// invalid UTF-8 is replaced by `_`, see CleanSource.
///
/// Between calls a formatter keeps its scratch buffers (as large as the largest record met) and
/// the last few record shapes (see ShapeCache).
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
        std::string floating = "double";  // also the time field's, and integers above 2^63-1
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

    /// Containers nested deeper than this (the entry and the record count) refuse the entry.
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

    /// Formats every entry of the chunk bytes[0, size) and appends the records and the refusals
    /// (entries counted from 0) to batch, in chunk order. The bytes are only read during the
    /// call. Throws std::invalid_argument, leaving batch as it was, when the chunk yields no
    /// entry at all (it is not msgpack from its first entry on); else only what allocating the
    /// record table throws.
    void Format(std::string_view tag, const char* bytes, size_t size, EventBatch& batch);

    /// The most bytes the text of an entry of n msgpack bytes takes. Thread: any.
    size_t TextBound(size_t n) const;

    /// source by the rule every source of a formatter follows: each `"`, `\`, control byte
    /// (below 0x20) and each byte of an ill-formed UTF-8 subpart becomes `_`, so that it needs
    /// no escaping between quotes; valid UTF-8 is kept. Thread: any.
    static std::string CleanSource(std::string_view source);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace EndpointLog
