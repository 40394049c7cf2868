/*
 * Feeds ack text straight into DataReader, with no socket or reader thread, and checks what
 * becomes of it. Text goes in through ProcessData, or for single steps through ClassifyAck and
 * ProcessTag; the outcome is read back from the PendingCache, the counters and the trace lines in
 * a TraceCapture, which the helpers at the top take apart. Messages are compared literally, so a
 * changed trace text breaks these tests. A capture must exist before the call whose lines it is to
 * show. Later tests compare random streams in many cuttings with one reference, read the counter
 * from a second thread and check Stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConcurrentMap.h"
#include "DataReader.h"
#include "DeliveryCounters.h"
#include "DjsonLogItem.h"
#include "Trace.h"
#include "support/ReaderFixture.h"
#include "support/RecordingTracer.h"

using EndpointLog::DataReader;
using EndpointLog::DeliveryCounters;
using EndpointLog::DjsonLogItem;
using EndpointLog::LogItem;
using EndpointLog::PendingCache;
using EndpointLog::ReaderInterruptException;
using EndpointLog::Trace;
using EndpointLog::TraceLevel;
using EndpointLog::testing::TraceCapture;

namespace {

// The part of a trace line after its time stamp: "<level> <file>:<line> <message>\n".
std::string WithoutTime(const std::string& line) {
    // The mark "Z: " is three characters long, hence sep + 3: "...Z: warn DataReader.cpp:7 text"
    // becomes "warn DataReader.cpp:7 text". A line without the mark comes back whole.
    const size_t sep = line.find("Z: ");
    return sep == std::string::npos ? line : line.substr(sep + 3);
}

// True when a line at level from DataReader.cpp carries exactly message.
bool HasLine(TraceCapture& cap, const std::string& level, const std::string& message) {
    for (const auto& line : cap.Lines().All()) {
        const std::string rest = WithoutTime(line);
        // rfind with position 0 is a starts-with test. For "warn" the search for the next blank
        // begins at index 5, just behind the blank after the level, so it finds the one after the
        // line number, and the message is what follows. Comparing with == rather than searching
        // keeps "unexpected empty tag found" apart from the same text with a full stop.
        if (rest.rfind(level + " DataReader.cpp:", 0) == 0 &&
            rest.substr(rest.find(' ', level.size() + 1) + 1) == message + "\n") {
            return true;
        }
    }
    return false;
}

// The lines handed to ProcessItem, in order, as its debug trace shows them.
std::vector<std::string> ItemsSeen(TraceCapture& cap) {
    const std::string head = "Got item='";
    std::vector<std::string> items;
    for (const auto& line : cap.Lines().All()) {
        const size_t at = line.find(head);
        if (at != std::string::npos) {
            // The 2 is the closing quote and the newline, so "Got item='a'\n" gives "a". Counting
            // from the end keeps quotes and a '\r' inside the item. The trace is written at debug,
            // so the capture must be at Debug or Trace.
            items.push_back(line.substr(at + head.size(), line.size() - at - head.size() - 2));
        }
    }
    return items;
}

std::set<std::string> PendingTags(const PendingCache& cache) {
    std::set<std::string> tags;
    // The predicate accepts every item, so all keys come back; the set makes comparisons
    // independent of the order in which the cache lists them.
    for (const auto& tag : cache.FilterKeys([](std::shared_ptr<LogItem>) { return true; })) {
        tags.insert(tag);
    }
    return tags;
}

std::string AddPending(PendingCache& cache) {
    return EndpointLog::testing::AddPending(cache)->GetTag();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself contains from is
    // not replaced again. from must not be empty: it would be found at every position and the loop
    // would not end.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

/// A reader on a cache, with no client, as the reader thread would parse with it.
class AckParsing : public ::testing::Test {
  protected:
    // Declared before reader, because members are initialised in this order and the reader is
    // built from the cache.
    std::shared_ptr<PendingCache> cache = std::make_shared<PendingCache>();
    DataReader reader{nullptr, cache};
};

}  // namespace

// Only '\n' ends a line, and the text behind the last one is returned. "\n\nx:0\n\ny" has four
// newlines: three close empty lines, one closes "x:0", and "y" is the rest. A '\r' stays part of
// its line.
TEST_F(AckParsing, ProcessDataHandsOverCompleteLinesAndReturnsTheRest) {
    struct Row {
        std::string data;
        std::string rest;
        std::vector<std::string> items;
        size_t emptyLines;
    };
    const std::vector<Row> rows = {
        {"a\nb\n", "", {"a", "b"}, 0},
        {"a\nb", "b", {"a"}, 0},
        {"abc", "abc", {}, 0},
        {"", "", {}, 0},
        {"\n", "", {}, 1},
        {"\n\nx:0\n\ny", "y", {"x:0"}, 3},
        {"a:1:2\r\n:\n", "", {"a:1:2\r", ":"}, 0},
    };
    for (const auto& row : rows) {
        TraceCapture cap(TraceLevel::Trace);
        // A new reader for each row starts its counter at zero, so the count can be compared with
        // the row's items; empty lines are reported but not counted. With no cache, tags such as
        // "a" are not looked up.
        DataReader noCache(nullptr, nullptr);
        EXPECT_EQ(noCache.ProcessData(row.data), row.rest) << row.data;
        EXPECT_EQ(ItemsSeen(cap), row.items) << row.data;
        EXPECT_EQ(noCache.GetNumTagsRead(), row.items.size()) << row.data;
        EXPECT_EQ(cap.Lines().Count("unexpected empty ack item found.\n"), row.emptyLines)
            << row.data;
    }
}

// Carrying the rest is the caller's job. The reader keeps no text between calls: had it kept "b"
// itself, the second call would show "bbc:0" instead of "bc:0".
TEST_F(AckParsing, RestOfOneChunkJoinsTheNextChunksFirstLine) {
    TraceCapture cap(TraceLevel::Trace);
    const std::string rest = reader.ProcessData("a\nb");
    EXPECT_EQ(rest, "b");
    EXPECT_EQ(reader.ProcessData(rest + "c:0\n"), "");
    EXPECT_EQ(ItemsSeen(cap), (std::vector<std::string>{"a", "bc:0"}));
}

TEST_F(AckParsing, ProcessDataTracesItsInputAndScopes) {
    TraceCapture cap(TraceLevel::Trace);
    reader.ProcessData("a\nb");
    EXPECT_TRUE(HasLine(cap, "debug", "Entering ProcessData"));
    // The traced input holds a raw newline, so one captured entry can span two lines of text; the
    // comparison covers the entry as a whole.
    EXPECT_TRUE(HasLine(cap, "debug", "ProcessData: 'a\nb'."));
    EXPECT_TRUE(HasLine(cap, "debug", "Entering ProcessItem"));
    EXPECT_TRUE(HasLine(cap, "debug", "Got item='a'"));
    EXPECT_TRUE(HasLine(cap, "debug", "Leaving ProcessItem"));
    EXPECT_TRUE(HasLine(cap, "debug", "Leaving ProcessData"));

    // At the usual level a good ack writes nothing at all.
    TraceCapture quiet(TraceLevel::Info);
    const std::string tag = AddPending(*cache);
    reader.ProcessData(tag + ":0\n");
    EXPECT_TRUE(quiet.Lines().All().empty());
    EXPECT_EQ(cache->Size(), 0u);
}

// Only a bare tag or a status of exactly "0" takes the tag out of the cache. The status is
// compared as text, so "00" and "0\r" fail, and "0:x" fails because only the first colon splits.
// Nothing is trimmed either: " T1:0" names the unknown tag " T1" and leaves T1 pending.
TEST_F(AckParsing, EachLineSettlesOrReportsItsTag) {
    struct Row {
        std::string line;     // T1 stands for a pending tag
        bool settled;         // T1 left the cache
        std::string level;    // of the expected trace, empty for none
        std::string message;  // T1 replaced as in line
    };
    const std::string status = "unexpected qarv ack status: ";
    const std::vector<Row> rows = {
        {"T1:0", true, "", ""},
        {"T1", true, "", ""},
        {"T1:1", false, "error", status + "ACK_FAILED, tag 'T1'"},
        {"T1:2", false, "error", status + "ACK_UNKNOWN_SCHEMA_ID, tag 'T1'"},
        {"T1:3", false, "error", status + "ACK_DECODE_ERROR, tag 'T1'"},
        {"T1:4", false, "error", status + "ACK_INVALID_SOURCE, tag 'T1'"},
        {"T1:5", false, "error", status + "ACK_DUPLICATE_SCHEMA_ID, tag 'T1'"},
        {"T1:9", false, "error", status + "Unknown-ACK-CODE, tag 'T1'"},
        {"T1:00", false, "error", status + "Unknown-ACK-CODE, tag 'T1'"},
        {"T1:0\r", false, "error", status + "Unknown-ACK-CODE, tag 'T1'"},
        {"T1:0:x", false, "error", status + "Unknown-ACK-CODE, tag 'T1'"},
        {":0", false, "warn", "unexpected empty tag found"},
        {"T1:", false, "warn", "unexpected empty ack status string found"},
        {"nope:0", false, "warn", "tag 'nope' is not found in backup cache"},
        {"nope", false, "warn", "tag 'nope' is not found in backup cache"},
        {" T1:0", false, "warn", "tag ' T1' is not found in backup cache"},
    };
    for (const auto& row : rows) {
        TraceCapture cap(TraceLevel::Trace);
        const std::string t1 = AddPending(*cache);
        // One reader serves all rows, so its counter keeps growing and each row is measured
        // against the value before it.
        const uint64_t before = reader.GetNumTagsRead();
        EXPECT_EQ(reader.ProcessData(ReplaceAll(row.line, "T1", t1) + "\n"), "");
        // Failed, malformed and unknown lines count as well: the number tells how many non-empty
        // lines were handled, not how many tags were settled.
        EXPECT_EQ(reader.GetNumTagsRead(), before + 1) << row.line;
        EXPECT_EQ(PendingTags(*cache).count(t1) == 0, row.settled) << row.line;
        if (row.level.empty()) {
            EXPECT_EQ(cap.Lines().Count(" warn "), 0u) << row.line;
            EXPECT_EQ(cap.Lines().Count(" error "), 0u) << row.line;
        } else {
            EXPECT_TRUE(HasLine(cap, row.level, ReplaceAll(row.message, "T1", t1))) << row.line;
        }
        // Rows that settle nothing leave their tag pending; removing it gives the next row a cache
        // with only its own tag.
        cache->Erase(t1);
    }
}

// The one parse every path takes: split at the first colon, "0" alone is success.
TEST(AckParsingClassify, EachLineHasOneKindTagAndStatus) {
    using Kind = DataReader::AckLine::Kind;
    struct Row {
        std::string line;
        Kind kind;
        std::string tag;
        std::string status;
    };
    // Tag and status alone do not decide the kind: "12" and "12:" both give tag "12" and an empty
    // status, but the first is a success and the second malformed. An empty tag is malformed
    // whatever the status, so ":0" does not succeed. "::0" splits at its first colon and leaves
    // ":0" as status.
    const std::vector<Row> rows = {
        {"", Kind::Empty, "", ""},
        {"12", Kind::Success, "12", ""},
        {"12:0", Kind::Success, "12", "0"},
        {" 12\r", Kind::Success, " 12\r", ""},
        {"x:0", Kind::Success, "x", "0"},
        {"12:1", Kind::Failure, "12", "1"},
        {"12:00", Kind::Failure, "12", "00"},
        {"12:0\r", Kind::Failure, "12", "0\r"},
        {"12:0:x", Kind::Failure, "12", "0:x"},
        {"12: 0", Kind::Failure, "12", " 0"},
        {"12::", Kind::Failure, "12", ":"},
        {":0", Kind::Malformed, "", "0"},
        {":", Kind::Malformed, "", ""},
        {"::0", Kind::Malformed, "", ":0"},
        {"12:", Kind::Malformed, "12", ""},
    };
    for (const auto& row : rows) {
        const DataReader::AckLine ack = DataReader::ClassifyAck(row.line);
        EXPECT_EQ(ack.kind, row.kind) << row.line;
        EXPECT_EQ(ack.tag, row.tag) << row.line;
        EXPECT_EQ(ack.status, row.status) << row.line;
    }
}

// An acknowledged item leaves the cache at once; a small one's memory waits for the sending
// thread's next Add or the resender's ReleaseDeferred, a large one is freed by the reader, at
// debug (line by line) as at info (in batches).
TEST(AckParsingRelease, SmallItemsWaitForReuseLargeOnesAreFreedAtOnce) {
    // An item whose message is `length` bytes long, its framing measured on a probe with a
    // length prefix of as many digits.
    // Made again until the framing matches: each try takes the next tag, whose digit count may
    // differ from the one before.
    auto itemOfLength = [](size_t length) {
        // The first try assumes 20 bytes of framing, later ones use the framing just measured. If
        // it were 23, a length of 100 would start with 80 bytes of text, come out at 103, and be
        // made again with 77. length must be at least 20, or the unsigned subtraction wraps
        // around.
        size_t text = length - 20;
        for (;;) {
            auto item = std::make_shared<DjsonLogItem>("src", std::string(text, 'x'));
            const size_t framing = item->GetDataLength() - text;
            if (item->GetDataLength() == length) {
                item->Touch();
                return std::shared_ptr<LogItem>(item);
            }
            text = length - framing;
        }
    };
    const size_t limit = DataReader::kKeptItemMaxBytes;
    struct Row {
        size_t length;
        bool waits;
    };
    // The limit itself still waits: an item of exactly kKeptItemMaxBytes is kept for later, one
    // with a single byte more is freed by the reader.
    const std::vector<Row> rows = {
        {100, true}, {limit, true}, {limit + 1, false}, {1 << 20, false}};
    for (const TraceLevel level : {TraceLevel::Debug, TraceLevel::Info}) {
        TraceCapture cap(level);
        auto cache = std::make_shared<PendingCache>();
        auto counters = std::make_shared<DeliveryCounters>();
        DataReader reader(nullptr, cache, counters);
        std::vector<std::weak_ptr<LogItem>> weaks;
        std::string acks;
        for (const auto& row : rows) {
            auto item = itemOfLength(row.length);
            ASSERT_EQ(item->GetDataLength(), row.length);
            // The test plays the sender here. The bytes are booked before the acks arrive, since
            // the checks below expect every item to count as acked and the pending bytes to be
            // back at 0.
            counters->Cached(row.length, 1);
            counters->FirstSendDone(*item);
            cache->Add(item->GetTag(), item);
            // Only a weak reference stays with the test, and item ends with this pass of the loop.
            // From then on expired() tells whether the cache side still holds the item.
            weaks.push_back(item);
            acks += item->GetTag() + ":0\n";
        }
        // All four acks go in with one call, so at Info they can be settled as a batch; handing
        // them over one by one would not exercise that path.
        EXPECT_EQ(reader.ProcessData(acks), "");
        EXPECT_EQ(cache->Size(), 0u);
        EXPECT_EQ(counters->GetAcked(), rows.size());
        EXPECT_EQ(counters->GetPendingBytes(), 0u);
        size_t waiting = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(!weaks[i].expired(), rows[i].waits)
                << rows[i].length << " at " << Trace::TraceLevel2Str(level);
            waiting += rows[i].waits ? 1 : 0;
        }
        // Two of the four rows wait, so ReleaseDeferred has to return 2, and after it no item may
        // be left alive.
        EXPECT_EQ(cache->ReleaseDeferred(), waiting);
        for (const auto& weak : weaks) {
            EXPECT_TRUE(weak.expired());
        }
    }
}

TEST_F(AckParsing, SecondAckOfOneTagIsOnlyAWarning) {
    TraceCapture cap(TraceLevel::Trace);
    const std::string t1 = AddPending(*cache);
    const std::string t2 = AddPending(*cache);
    // The first line settles t1, so the second, a bare tag this time, finds nothing and gives the
    // one warning. Both lines count as read, and t2 is untouched.
    EXPECT_EQ(reader.ProcessData(t1 + ":0\n" + t1 + "\n"), "");
    EXPECT_EQ(reader.GetNumTagsRead(), 2u);
    EXPECT_EQ(PendingTags(*cache), std::set<std::string>{t2});
    EXPECT_EQ(cap.Lines().Count("tag '" + t1 + "' is not found in backup cache\n"), 1u);
}

TEST_F(AckParsing, ProcessTagRefusesEmptyPartsWithItsOwnTexts) {
    TraceCapture cap(TraceLevel::Trace);
    const std::string t1 = AddPending(*cache);
    // The two forms of ProcessTag word the empty tag differently: the one with only a tag ends its
    // message with a full stop, the one with a status does not. HasLine compares exactly, so each
    // form must write its own text.
    reader.ProcessTag("");
    reader.ProcessTag("", "0");
    reader.ProcessTag(t1, "");
    EXPECT_TRUE(HasLine(cap, "warn", "unexpected empty tag found."));
    EXPECT_TRUE(HasLine(cap, "warn", "unexpected empty tag found"));
    EXPECT_TRUE(HasLine(cap, "warn", "unexpected empty ack status string found"));
    EXPECT_EQ(cache->Size(), 1u);
    EXPECT_EQ(reader.GetNumTagsRead(), 0u) << "only ProcessItem counts";
    // The refused calls left t1 pending, so a proper status can still settle it on this direct
    // way.
    reader.ProcessTag(t1, "0");
    EXPECT_EQ(cache->Size(), 0u);
}

TEST(AckParsingWithoutCache, AcksAreCountedAndFailuresStillReported) {
    TraceCapture cap(TraceLevel::Trace);
    DataReader reader(nullptr, nullptr);
    // Without a cache there is nothing to look a tag up in, so 12 and 13 succeed without a "not
    // found" warning. The status 4 of tag 14 is reported all the same, as that needs no cache.
    EXPECT_EQ(reader.ProcessData("12:0\n13\n14:4\n"), "");
    EXPECT_EQ(reader.GetNumTagsRead(), 3u);
    EXPECT_EQ(cap.Lines().Count(" warn "), 0u);
    EXPECT_TRUE(HasLine(cap, "error", "unexpected qarv ack status: ACK_INVALID_SOURCE, tag '14'"));
}

// However the stream is cut into chunks, feeding rest + chunk as the reader thread does settles
// the same tags, counts the same lines, reports the same problems in the same order and keeps the
// same rest as feeding the whole stream at once line by line, as at debug. Without the debug
// lines, where success acks settle in batches, the outcome is the same too; at error only the
// error reports are left.
TEST(AckParsingProperty, AnySplitIntoChunksAndAnyLevelGiveTheSameOutcome) {
    // The fixed seed repeats the same random numbers in each run, so a failing stream comes back
    // when the test is run again.
    std::mt19937 gen(20240501);
    const int kStreams = 300;
    const int kSplitsPerStream = 4;
    for (int s = 0; s < kStreams; ++s) {
        // Made once per stream and put into a new cache by each feed. The tags are thus the same
        // in all outcomes, and this vector keeps the items alive after a feed has settled them.
        std::vector<std::shared_ptr<LogItem>> items;
        DeliveryCounters sender;
        for (int i = 0; i < 8; ++i) {
            items.push_back(std::make_shared<DjsonLogItem>("s", "x"));
            sender.FirstSendDone(*items.back());  // so every feed counts each ack alike
        }
        // Draws from eight tags with repetition, so longer streams acknowledge some tags twice and
        // reach the "not found" warning too.
        auto pendingTag = [&]() { return items[gen() % items.size()]->GetTag(); };
        std::string stream;
        const int lines = 1 + static_cast<int>(gen() % 40);
        for (int l = 0; l < lines; ++l) {
            switch (gen() % 10) {
                case 0:
                    stream += pendingTag() + ":0";
                    break;
                case 1:
                    stream += pendingTag();
                    break;
                case 2:
                    // The status is 0 to 6: 0 settles the tag, the others are failures.
                    stream += pendingTag() + ":" + std::to_string(gen() % 7);
                    break;
                case 3:
                    stream += pendingTag() + ":0\r";
                    break;
                case 4:
                    stream += pendingTag() + ":0:" + pendingTag();
                    break;
                case 5:
                    break;  // empty line
                case 6:
                    stream += ":0";
                    break;
                case 7:
                    stream += pendingTag() + ":";
                    break;
                case 8:
                    stream += "9" + pendingTag() + ":0";
                    break;  // not pending
                default:
                    // Adds zero to five characters, each one of '0', ':', '1', '\r', blank and
                    // 'a'. The line may stay empty or happen to be well formed, such as "1:0".
                    for (int c = static_cast<int>(gen() % 6); c > 0; --c) {
                        stream += "0:1\r a"[gen() % 6];
                    }
            }
            stream += '\n';
        }
        if (gen() % 2) {
            // This tail would be malformed if it were taken for a line; without a newline it has
            // to come back as the rest and be neither counted nor reported.
            stream += pendingTag() + ":";  // unfinished last line
        }

        // What one feed leaves behind. Only reports may differ with the trace level; the other
        // fields must be equal for each cutting and level.
        struct Outcome {
            std::set<std::string> pending;
            uint64_t read;
            uint64_t acked;
            uint64_t failed;
            std::string rest;
            std::vector<std::string> reports;
        };
        // cuts are rising offsets into stream, and the text behind the last one is fed at the end.
        // With cuts {2, 5} and 9 bytes the pieces are 0-1, 2-4 and 5-8; without cuts the whole
        // stream goes in at once.
        auto feed = [&](const std::vector<size_t>& cuts, TraceLevel level) {
            auto cache = std::make_shared<PendingCache>();
            for (const auto& item : items) {
                cache->Add(item->GetTag(), item);
            }
            TraceCapture cap(level);
            auto counters = std::make_shared<DeliveryCounters>();
            DataReader reader(nullptr, cache, counters);
            std::string rest;
            size_t from = 0;
            for (size_t cut : cuts) {
                rest = reader.ProcessData(rest + stream.substr(from, cut - from));
                from = cut;
            }
            rest = reader.ProcessData(rest + stream.substr(from));
            Outcome out{PendingTags(*cache),
                        reader.GetNumTagsRead(),
                        counters->GetAcked(),
                        counters->GetAckFailures(),
                        rest,
                        {}};
            for (const auto& line : cap.Lines().All()) {
                // Only the time is removed. File and line number stay in the report, so a problem
                // must be traced from the same source line whether acks settle singly or in
                // batches.
                const std::string report = WithoutTime(line);
                if (report.rfind("warn ", 0) == 0 || report.rfind("error ", 0) == 0) {
                    out.reports.push_back(report);
                }
            }
            return out;
        };
        const Outcome lineByLine = feed({}, TraceLevel::Debug);
        // Warnings are not written at Error, so the reference for that level keeps just the error
        // reports, in their old order.
        Outcome errorsOnly = lineByLine;
        errorsOnly.reports.erase(
            std::remove_if(
                errorsOnly.reports.begin(), errorsOnly.reports.end(),
                [](const std::string& report) { return report.rfind("error ", 0) != 0; }),
            errorsOnly.reports.end());
        auto check = [&](const std::vector<size_t>& cuts, TraceLevel level) {
            const Outcome got = feed(cuts, level);
            const Outcome& expected = level == TraceLevel::Error ? errorsOnly : lineByLine;
            const std::string where = "stream " + std::to_string(s) + ", " +
                                      std::to_string(cuts.size()) + " cuts, at " +
                                      Trace::TraceLevel2Str(level) + ": " + stream;
            // A failing ASSERT leaves only this lambda: the remaining comparisons of this outcome
            // are skipped, but the loops below go on with the next cutting.
            ASSERT_EQ(got.pending, expected.pending) << where;
            ASSERT_EQ(got.read, expected.read) << where;
            ASSERT_EQ(got.acked, expected.acked) << where;
            ASSERT_EQ(got.failed, expected.failed) << where;
            ASSERT_EQ(got.rest, expected.rest) << where;
            ASSERT_EQ(got.reports, expected.reports) << where;
        };

        check({}, TraceLevel::Warn);
        check({}, TraceLevel::Error);
        for (int split = 0; split < kSplitsPerStream; ++split) {
            std::vector<size_t> cuts;
            if (split == 0) {
                for (size_t at = 1; at < stream.size(); ++at) {
                    cuts.push_back(at);  // one byte at a time
                }
            } else {
                // The first cut is at 0 to 11, the next ones 1 to 12 bytes further. A cut at 0
                // feeds an empty first chunk, which must change nothing; the step of at least 1
                // lets the loop end.
                for (size_t at = gen() % 12; at < stream.size(); at += 1 + gen() % 12) {
                    cuts.push_back(at);
                }
            }
            for (const TraceLevel level :
                 {TraceLevel::Debug, TraceLevel::Warn, TraceLevel::Error}) {
                // The same cuts are used at all three levels, so a difference between levels
                // cannot come from the cutting.
                check(cuts, level);
            }
        }
    }
}

TEST(DataReaderCounter, HostThreadReadsTheCounterWhileTheReaderParses) {
    DataReader reader(nullptr, nullptr);
    const int kLines = 20000;
    std::atomic<bool> done{false};
    std::thread host([&]() {
        uint64_t last = 0;
        while (!done.load()) {
            const uint64_t now = reader.GetNumTagsRead();
            // The host may miss values in between, but must not see the count go back. The exact
            // total is checked only after the last line.
            EXPECT_GE(now, last);
            last = now;
        }
    });
    for (int i = 0; i < kLines; ++i) {
        reader.ProcessData(std::to_string(i) + ":0\n");
    }
    done = true;
    // The host uses reader and done by reference, so it has to end before they go out of scope.
    host.join();
    EXPECT_EQ(reader.GetNumTagsRead(), static_cast<uint64_t>(kLines));
}

TEST(DataReaderStop, InterruptPointThrowsOnlyAfterStop) {
    TraceCapture cap(TraceLevel::Info);
    auto reader = std::make_unique<DataReader>(nullptr, nullptr);
    EXPECT_NO_THROW(reader->InterruptPoint());
    reader->Stop();
    EXPECT_THROW(reader->InterruptPoint(), ReaderInterruptException);
    // A second Stop is allowed and writes its trace again. InterruptPoint does not use up the
    // stop: it throws on each later call too.
    reader->Stop();
    EXPECT_THROW(reader->InterruptPoint(), ReaderInterruptException);
    EXPECT_EQ(cap.Lines().Count("Entering Stop\n"), 2u);
    // Destroys the reader while the capture is still there, so the Stop called by the destructor
    // shows up as the third line.
    reader.reset();
    EXPECT_EQ(cap.Lines().Count("Entering Stop\n"), 3u) << "the destructor stops too";
}
