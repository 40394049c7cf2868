#include "EventFormatter.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "EntryReader.h"
#include "JsonText.h"
#include "ShapeCache.h"

namespace EndpointLog {

namespace {

static_assert(EventFormatter::kMaxNesting == EntryReader::kMaxNesting, "one nesting limit");

constexpr const char* kCutShort = "cut short: the chunk ends inside the entry";
constexpr const char* kNotMsgpack = "not msgpack: the rest of the chunk is not read";
constexpr const char* kOutOfMemory = "out of memory";
constexpr const char* kIdClash = "schema id clash in the registry";

std::array<std::string, kKinds> TypeNames(const EventFormatter::TypeTable& t) {
    return {t.string, t.integer, t.floating, t.boolean, t.nil, t.array, t.map, t.ext};
}

// Room for a block's texts at once, for the rest of a chunk: growing by steps would copy the
// block again and again. Texts run longer than their entries: the schema repeats
// the names. The spare bytes take the room the escaper asks for one piece of a long string.
size_t BlockRoom(size_t rest) { return std::min(EventBatch::kBlockBytes, 2 * rest) + (32 << 10); }

// A batch of its own per chunk would grow its record table by doubling, copying it again and
// again: once the first entries tell how long entries are, room for the rest is made at once.
// At most a record for 64 bytes of the rest, so that small first entries cannot make it huge.
constexpr uint64_t kSampleEntries = 64;

size_t ExpectedRecords(size_t added, size_t read, size_t size) {
    const size_t rest = size - read;
    return std::min(added * (rest / read + 1) + added / 8, rest / 64);
}

// Bytes of the batch's sources.
struct Span {
    size_t offset = 0;
    size_t size = 0;
    bool set = false;
};

}  // namespace

struct EventFormatter::Impl {
    explicit Impl(Options o);

    // Appends the record the reader holds, the writers back where they were on a throw; true when
    // a string value's UTF-8 was repaired.
    bool PutRecord(std::string_view tag, EventBatch& batch, JsonText& sources, JsonText& out);

    Options options;
    std::string fixedSource;
    EntryReader reader;
    ShapeCache shapes;
    // Per Format call: the chunk's source (tag or fixed), and the last record's.
    Span chunkSource;
    Span lastSource;
};

EventFormatter::Impl::Impl(Options o)
    : options(std::move(o)),
      shapes(TypeNames(options.types), options.timeKey,
             options.sourceMode == SourceMode::RecordKey ? options.source : std::string()) {
    reader.SetTimeWanted(!options.timeKey.empty());
    switch (options.sourceMode) {
        case SourceMode::Tag:
            break;
        case SourceMode::Fixed:
            if (options.source.empty()) {
                throw std::invalid_argument("EventFormatter: empty fixed source name.");
            }
            fixedSource = CleanSource(options.source);
            break;
        case SourceMode::RecordKey:
            if (options.source.empty()) {
                throw std::invalid_argument("EventFormatter: empty source record key.");
            }
            break;
        default:
            throw std::invalid_argument("EventFormatter: unknown source mode.");
    }
}

bool EventFormatter::Impl::PutRecord(std::string_view tag, EventBatch& batch, JsonText& sources,
                                     JsonText& out) {
    bool repaired = false;
    const std::vector<EntryReader::Field>& fields = reader.Fields();
    const ShapeCache::Shape& shape = shapes.ShapeOf(fields, reader.TextKeys());
    const size_t sourcesMark = sources.Size();
    const size_t textMark = out.Size();
    const Span chunkBefore = chunkSource;
    const Span lastBefore = lastSource;
    try {
        std::string_view sourceValue;
        if (shape.sourcePair >= 0 && fields[static_cast<size_t>(shape.sourcePair)].isText) {
            sourceValue = fields[static_cast<size_t>(shape.sourcePair)].text;
        }
        Span source;
        if (!sourceValue.empty()) {
            const size_t start = sources.Size();
            sources.PutCleanSource(sourceValue);
            const std::string_view written = sources.Written();
            const std::string_view added = written.substr(start);
            if (lastSource.set && written.substr(lastSource.offset, lastSource.size) == added) {
                // Records of one source share its bytes.
                sources.Truncate(start);
                source = lastSource;
            } else {
                source = Span{start, added.size(), true};
            }
        } else {
            if (!chunkSource.set) {
                const size_t start = sources.Size();
                sources.PutCleanSource(
                    options.sourceMode == SourceMode::Fixed ? std::string_view(fixedSource) : tag);
                chunkSource = Span{start, sources.Size() - start, true};
            }
            source = chunkSource;
        }
        lastSource = source;

        const std::string_view values = reader.Values();
        out.Put(shape.head);
        bool first = true;
        if (!options.timeKey.empty()) {
            out.Put(reader.TimeText());
            first = false;
        }
        for (const uint32_t pair : shape.order) {
            if (!first) {
                out.Put(',');
            }
            first = false;
            const EntryReader::Field& field = fields[pair];
            if (field.isText) {
                repaired |= out.PutString(field.text);
            } else {
                out.Put(values.substr(field.valueOffset, field.valueSize));
            }
        }
        out.Put(']');
        batch.m_records.push_back(EventBatch::Record{batch.m_blocks.size() - 1, textMark,
                                                     out.Size() - textMark, source.offset,
                                                     source.size});
        return repaired;
    } catch (...) {
        sources.Truncate(sourcesMark);
        out.Truncate(textMark);
        chunkSource = chunkBefore;
        lastSource = lastBefore;
        throw;
    }
}

EventFormatter::EventFormatter(Options options)
    : m_impl(std::make_unique<Impl>(std::move(options))) {}

EventFormatter::~EventFormatter() = default;
EventFormatter::EventFormatter(EventFormatter&&) noexcept = default;
EventFormatter& EventFormatter::operator=(EventFormatter&&) noexcept = default;

size_t EventFormatter::TextBound(size_t n) const {
    const size_t longest = m_impl->shapes.LongestName();
    return (24 + longest) * n + longest + 64;
}

void EventFormatter::Format(std::string_view tag, const char* bytes, size_t size,
                            EventBatch& batch) {
    Impl& impl = *m_impl;
    impl.chunkSource = Span{};
    impl.lastSource = Span{};
    const size_t recordsBefore = batch.m_records.size();
    const size_t refusalsBefore = batch.m_refusals.size();
    const uint64_t repairedBefore = batch.m_repaired;
    const size_t sourcesBefore = batch.m_sources.size();
    const size_t blocksBefore = batch.m_blocks.size();
    const size_t lastBlockBefore = batch.m_blocks.empty() ? 0 : batch.m_blocks.back().used;
    if (batch.m_blocks.empty()) {
        batch.m_blocks.emplace_back();
    }
    const auto writer = [&batch](std::optional<JsonText>& out, size_t rest) {
        EventBatch::Block& block = batch.m_blocks.back();
        out.emplace(block.bytes, block.used);
        out->Room(BlockRoom(rest));
    };
    try {
        JsonText sources(batch.m_sources);
        std::optional<JsonText> out;
        writer(out, size);
        impl.reader.Begin(bytes, size);
        size_t offset = 0;
        size_t entryOffset = 0;
        // After offset has moved past the entry (or to the end, for one whose end is unknown).
        const auto refuse = [&](uint64_t index, const char* reason) {
            batch.m_refusals.push_back(
                EntryRefusal{index, entryOffset, offset - entryOffset, reason});
        };
        for (uint64_t index = 0; offset < size; ++index) {
            if (index == kSampleEntries) {
                try {
                    batch.m_records.reserve(
                        batch.m_records.size() +
                        ExpectedRecords(batch.m_records.size() - recordsBefore, offset, size));
                } catch (const std::exception&) {
                    // Only a hint: the records still go in one by one.
                }
            }
            entryOffset = offset;
            EntryReader::Outcome outcome;
            const char* reason = nullptr;
            try {
                outcome = impl.reader.Read(offset);
                reason = impl.reader.Reason();
            } catch (const std::bad_alloc&) {
                outcome = impl.reader.Skip(offset);
                reason =
                    outcome == EntryReader::Outcome::kRefused ? kOutOfMemory : impl.reader.Reason();
            }
            switch (outcome) {
                case EntryReader::Outcome::kRecord:
                    if (out->Size() >= EventBatch::kBlockBytes) {
                        batch.m_blocks.back().used = out->Size();
                        out.reset();
                        batch.m_blocks.emplace_back();
                        writer(out, size - offset);
                    }
                    try {
                        const bool repaired = impl.PutRecord(tag, batch, sources, *out);
                        batch.m_repaired +=
                            repaired || impl.reader.Repaired() || impl.shapes.Repaired() ? 1 : 0;
                    } catch (const std::bad_alloc&) {
                        refuse(index, kOutOfMemory);
                    } catch (const std::length_error&) {
                        refuse(index, kOutOfMemory);
                    } catch (const std::runtime_error&) {
                        refuse(index, kIdClash);
                    }
                    break;
                case EntryReader::Outcome::kRefused:
                    refuse(index, reason);
                    break;
                case EntryReader::Outcome::kCutShort:
                    offset = size;
                    refuse(index, kCutShort);
                    break;
                case EntryReader::Outcome::kNotMsgpack:
                    if (index == 0 && reason == nullptr) {
                        throw std::invalid_argument(
                            "EventFormatter: not a chunk of [time, record] entries: not msgpack "
                            "from its first entry on.");
                    }
                    offset = size;
                    refuse(index, reason != nullptr ? reason : kNotMsgpack);
                    break;
            }
        }
        batch.m_blocks.back().used = out->Size();
    } catch (...) {
        // Back to what the buffers held.
        batch.m_records.resize(recordsBefore);
        batch.m_refusals.resize(refusalsBefore);
        batch.m_repaired = repairedBefore;
        batch.m_sources.resize(sourcesBefore);
        batch.m_blocks.resize(std::max<size_t>(blocksBefore, 1));
        batch.m_blocks.back().used = lastBlockBefore;
        throw;
    }
}

std::string EventFormatter::CleanSource(std::string_view source) {
    return JsonText::CleanSource(source);
}

}  // namespace EndpointLog
