/*
 * Exercises the tracing layer from the composed line to the sink that stores it. A statement
 * passes the level filter, is composed into one text line with time, level, file and line number,
 * and is handed to the installed tracer; TraceCapture stands in as that tracer and keeps the lines
 * for checking. Minimum level and tracer are static state shared by the whole process, so tests
 * set what they need before they trace. Later tests cover sinks that fail, are refused, are absent
 * or are replaced while other threads write.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <iomanip>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FileTracer.h"
#include "Trace.h"
#include "support/RecordingTracer.h"
#include "support/TempDir.h"

using EndpointLog::Trace;
using EndpointLog::TraceLevel;
using EndpointLog::testing::FailingTracer;
using EndpointLog::testing::ReadFile;
using EndpointLog::testing::TempDir;
using EndpointLog::testing::TraceCapture;

namespace {

// Returns an empty string when nothing was captured, because the failed expectation does not end
// the function and lines[0] would read past the end. With several lines the test is marked failed
// and the first is returned.
std::string OnlyLine(TraceCapture& cap) {
    auto lines = cap.Lines().All();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines[0];
}

// The length is compared first: for a tail longer than the text the unsigned subtraction would
// wrap to a huge position and compare() would throw.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(TraceFormat, LineHasTimeLevelFileLineAndMessage) {
    TraceCapture cap(TraceLevel::Info);
    // The message holds percent signs on purpose: it must come out as plain text and not be used
    // as a format string.
    Trace::WriteLog(TraceLevel::Info, "hello 100% %s %d", "/a/b/c/Source.cpp", 42);
    // Six digits of microseconds are followed by a fixed zero, which makes seven fraction digits
    // before the Z.
    const std::regex shape(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}0Z: info Source\.cpp:42 hello 100% %s %d\n$)");
    const std::string line = OnlyLine(cap);
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(TraceFormat, FileFieldIsLastPathComponent) {
    struct Row {
        const char* file;
        const char* expectedTail;
    };
    // The file field is whatever follows the last slash. A path without one is kept whole, and a
    // path ending in one leaves the field empty, giving "warn :7".
    const Row rows[] = {{"plain.cpp", ": warn plain.cpp:7 m\n"},
                        {"dir/sub/x.h", ": warn x.h:7 m\n"},
                        {"ends/with/", ": warn :7 m\n"}};
    for (const auto& row : rows) {
        TraceCapture cap(TraceLevel::Trace);
        Trace::WriteLog(TraceLevel::Warn, "m", row.file, 7);
        const std::string line = OnlyLine(cap);
        EXPECT_TRUE(EndsWith(line, row.expectedTail)) << row.file << " gave " << line;
    }
}

TEST(TraceFormat, LineLongerThan1023IsCutWithoutLineFeed) {
    TraceCapture cap(TraceLevel::Trace);
    // Time (28) + ": " + "info" + " f.cpp:1 " = 43 characters before the message.
    const size_t head = 43;
    struct Row {
        size_t msgLen;
        size_t expectedLen;
        bool endsWithLf;
    };
    // The row values follow from the head: 43 + 979 + 1 line feed is exactly 1023, while 980
    // message characters make 1024 and the final line feed is lost. Readers of a sink therefore
    // can't rely on each line ending in a line feed.
    const Row rows[] = {{1023 - head - 1, 1023, true},  // fits exactly, line feed included
                        {1023 - head, 1023, false},     // the line feed is what gets cut
                        {5000, 1023, false}};
    for (const auto& row : rows) {
        cap.Lines().Clear();
        Trace::WriteLog(TraceLevel::Info, std::string(row.msgLen, 'x'), "f.cpp", 1);
        const std::string line = OnlyLine(cap);
        EXPECT_EQ(line.size(), row.expectedLen) << row.msgLen;
        EXPECT_EQ(line.back() == '\n', row.endsWithLf) << row.msgLen;
    }
}

TEST(TraceFormat, TimeTextHasSevenFractionDigitsEndingInZeroAndZ) {
    // Microseconds are padded to six digits before the extra zero is added, so 1234 becomes
    // 0012340 and not 1234000. The rows must stay in this order, since they also step back from
    // 2024 to 1970 and check that the reused seconds text is renewed then too.
    struct Row {
        time_t sec;
        long usec;
        const char* expected;
    };
    // Consecutive rows in the same second and the next one: the seconds text is reused per
    // thread only while the second is the same. A five-digit year has a wider text.
    const Row rows[] = {{1714566896, 1234, "2024-05-01T12:34:56.0012340Z"},
                        {1714566896, 999999, "2024-05-01T12:34:56.9999990Z"},
                        {1714566897, 0, "2024-05-01T12:34:57.0000000Z"},
                        {0, 5, "1970-01-01T00:00:00.0000050Z"},
                        {0, 999999, "1970-01-01T00:00:00.9999990Z"},
                        {253402300800, 7, "10000-01-01T00:00:00.0000070Z"}};
    for (const auto& row : rows) {
        struct timeval tv;
        tv.tv_sec = row.sec;
        tv.tv_usec = row.usec;
        EXPECT_EQ(FormatTimeText(tv), row.expected);
    }
    // The current time can't be predicted, so only its width of 28 characters is checked, the same
    // width the cut-off test counts on.
    EXPECT_EQ(GetTimeNow().size(), std::strlen("2024-05-01T12:34:56.0012340Z"));
}

TEST(TraceLevels, NamesBothWays) {
    EXPECT_EQ(Trace::TraceLevel2Str(TraceLevel::Trace), "trace");
    EXPECT_EQ(Trace::TraceLevel2Str(TraceLevel::Info), "info");
    EXPECT_EQ(Trace::TraceLevel2Str(TraceLevel::Fatal), "fatal");
    // A value outside the named levels still yields a usable text, built from its number, so a bad
    // cast shows up in the log.
    EXPECT_EQ(Trace::TraceLevel2Str(static_cast<TraceLevel>(6)), "TraceLevel_6");
    EXPECT_EQ(Trace::TraceLevel2Str(static_cast<TraceLevel>(-1)), "TraceLevel_-1");

    struct Row {
        const char* name;
        TraceLevel level;
    };
    // Names match exactly, including case and blanks. Anything else, the empty name too, falls
    // back to Warn, so a caller can't tell an unknown name from "warn".
    const Row rows[] = {
        {"trace", TraceLevel::Trace}, {"debug", TraceLevel::Debug}, {"info", TraceLevel::Info},
        {"warn", TraceLevel::Warn},   {"error", TraceLevel::Error}, {"fatal", TraceLevel::Fatal},
        {"Debug", TraceLevel::Warn},  {"DEBUG", TraceLevel::Warn},  {"debug ", TraceLevel::Warn},
        {" debug", TraceLevel::Warn}, {"", TraceLevel::Warn},       {"verbose", TraceLevel::Warn}};
    for (const auto& row : rows) {
        EXPECT_EQ(Trace::TraceLevelFromStr(row.name), row.level) << '"' << row.name << '"';
    }
}

TEST(TraceFilter, MinimumLevelIsWrittenAndBelowIsNotComposed) {
    TraceCapture cap(TraceLevel::Info);
    int composed = 0;
    // Counts how often the macro evaluates its argument; a filtered statement must cost no
    // composing and cause no side effects.
    auto probe = [&composed]() {
        ++composed;
        return "probe";
    };
    ADD_TRACE(TraceLevel::Debug, probe());
    EXPECT_EQ(composed, 0);
    EXPECT_TRUE(cap.Lines().All().empty());
    // The macro puts its argument behind a stream, which is why the chain may begin with the plain
    // text that probe() returns.
    ADD_TRACE(TraceLevel::Info, probe() << " at " << 2);
    EXPECT_EQ(composed, 1);
    EXPECT_EQ(cap.Lines().Count("info TraceTest.cpp"), 1u);
    EXPECT_EQ(cap.Lines().Count("probe at 2\n"), 1u);
}

// Statements reuse one stream per thread: a statement inside another's stream expression, and
// a manipulator left on the stream, must not leak into other lines.
TEST(TraceFilter, NestedStatementsAndManipulatorsStayInTheirOwnLine) {
    TraceCapture cap(TraceLevel::Info);
    auto inner = []() {
        ADD_TRACE(TraceLevel::Info, "inner " << 7);
        return "middle";
    };
    // The inner statement runs while the outer one is still being composed, so its line is
    // finished and written first and stands at index 0.
    ADD_TRACE(TraceLevel::Info, "outer " << inner() << " end");
    // 255 is ff in hex, padded with zeros to 00ff. The next statement prints 255 again to show
    // that base and fill were reset.
    ADD_TRACE(TraceLevel::Info, "hex " << std::hex << std::setfill('0') << std::setw(4) << 255);
    ADD_TRACE(TraceLevel::Info, "dec " << 255 << ' ' << 2.5);
    const auto lines = cap.Lines().All();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(EndsWith(lines[0], " inner 7\n")) << lines[0];
    EXPECT_TRUE(EndsWith(lines[1], " outer middle end\n")) << lines[1];
    EXPECT_TRUE(EndsWith(lines[2], " hex 00ff\n")) << lines[2];
    EXPECT_TRUE(EndsWith(lines[3], " dec 255 2.5\n")) << lines[3];
}

TEST(TraceScope, EnteringAndLeavingFollowTheLevelAtEachEnd) {
    TraceCapture cap(TraceLevel::Debug);
    // Enters the scope at the current level and changes the level before leaving, so both ends of
    // the scope are filtered separately. Inside a lambda the traced function name is operator().
    auto body = [](TraceLevel after) {
        ADD_SCOPE_TRACE(TraceLevel::Debug);
        Trace::SetMinLevel(after);
    };
    // The level is Debug on entry and Info on exit: the first line is written, the second is
    // filtered out.
    body(TraceLevel::Info);
    EXPECT_EQ(cap.Lines().Count("Entering operator()"), 1u);
    EXPECT_EQ(cap.Lines().Count("Leaving operator()"), 0u);

    cap.Lines().Clear();
    // Now the other way round: nothing is written on entry, yet the leaving line appears because
    // the level has been lowered by then. Entering and leaving lines are thus not guaranteed to
    // come in pairs. TestBody is the function that the TEST macro generates.
    Trace::SetMinLevel(TraceLevel::Info);
    {
        ADD_SCOPE_TRACE(TraceLevel::Debug);
        Trace::SetMinLevel(TraceLevel::Debug);
    }
    EXPECT_EQ(cap.Lines().Count("Entering "), 0u);
    EXPECT_EQ(cap.Lines().Count("Leaving TestBody"), 1u);
}

TEST(TraceScope, LeavingIsWrittenWhenLeftByException) {
    TraceCapture cap(TraceLevel::Trace);
    auto thrower = []() {
        // The leaving line comes from a destructor, which stack unwinding runs before the
        // exception reaches the caller.
        ADD_SCOPE_TRACE(TraceLevel::Info);
        throw std::runtime_error("boom");
    };
    EXPECT_THROW(thrower(), std::runtime_error);
    const auto lines = cap.Lines().All();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("info TraceTest.cpp"), std::string::npos);
    EXPECT_TRUE(EndsWith(lines[0], "Entering operator()\n"));
    EXPECT_TRUE(EndsWith(lines[1], "Leaving operator()\n"));
    // Both lines carry the construction point's line number.
    auto lineNo = [](const std::string& l) {
        // Cuts out the part from the file name up to the next blank, for example
        // "TraceTest.cpp:12" from "TraceTest.cpp:12 Entering". Despite its name, colon holds the
        // position where the file name starts.
        auto colon = l.find("TraceTest.cpp:");
        return l.substr(colon, l.find(' ', colon) - colon);
    };
    EXPECT_EQ(lineNo(lines[0]), lineNo(lines[1]));
}

TEST(TraceSink, FailingSinkReportsOneLineOnStdoutAndCallerGoesOn) {
    Trace::SetTracer(new FailingTracer());
    Trace::SetMinLevel(TraceLevel::Info);
    ::testing::internal::CaptureStdout();
    // The sink's failure must not travel up to the code that traces, so WriteLog swallows it and
    // reports on stdout. The exact comparison below also proves that it is reported only once.
    Trace::WriteLog(TraceLevel::Error, "lost line", "f.cpp", 3);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out,
        "Error: Trace::WriteLog() failed: write() failing-sink failed: No space left on device\n");
}

TEST(TraceSink, NullFileNameIsReportedNotCrashed) {
    TraceCapture cap(TraceLevel::Trace);
    ::testing::internal::CaptureStdout();
    Trace::WriteLog(TraceLevel::Error, "x", nullptr, 3);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A position of 0 means the output starts with this text; the cause that follows is left open.
    // The line itself is dropped and doesn't reach the sink.
    EXPECT_EQ(out.rfind("Error: Trace::WriteLog() failed: ", 0), 0u) << out;
    EXPECT_TRUE(cap.Lines().All().empty());
}

TEST(TraceSink, SetTracerRefusesNullAndKeepsTheSink) {
    TraceCapture cap(TraceLevel::Trace);
    try {
        // The refusal has to come before the current sink is let go, which the write after the
        // catch block confirms.
        Trace::SetTracer(nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SetTracer: TracerObj cannot be NULL");
    }
    Trace::WriteLog(TraceLevel::Info, "still here", "f.cpp", 1);
    EXPECT_EQ(cap.Lines().Count("still here"), 1u);
}

// Runs in a fresh process (threadsafe death-test style re-executes the binary), where no sink has
// been installed yet: statements pass the level filter but compose nothing.
TEST(TraceSinkDeathTest, WithoutSinkLinesAreDroppedBeforeFormatting) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child process can't hand its counter back, so it reports through the exit code: 0 if
    // nothing was composed, else 1. _exit does not flush stdio buffers, hence the fflush just
    // before it.
    EXPECT_EXIT(
        {
            int composed = 0;
            auto probe = [&composed]() { return ++composed; };
            Trace::SetMinLevel(TraceLevel::Trace);
            ADD_TRACE(TraceLevel::Fatal, probe());
            Trace::WriteLog(TraceLevel::Fatal, "direct", "f.cpp", 1);
            { ADD_SCOPE_TRACE(TraceLevel::Fatal); }
            fflush(stdout);
            _exit(composed == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Writers must never touch a sink that InitLogger has just replaced.
TEST(TraceSink, ReplacingTheSinkWhileThreadsTraceIsSafe) {
    TempDir dir;
    // A sink must be in place before the writers start, since lines without one are dropped.
    InitLogger(dir.File("t0.log"), true);
    Trace::SetMinLevel(TraceLevel::Trace);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The writer number is captured by value because the loop variable changes; the two
        // atomics are captured by reference and must outlive the threads, which the joins below
        // ensure.
        writers.emplace_back([&stop, &started, t]() {
            ADD_TRACE(TraceLevel::Info, "writer " << t << " starts");
            ++started;
            while (!stop.load()) {
                ADD_TRACE(TraceLevel::Info, "writer " << t);
                // At level Trace each round writes three lines: the writer line, then entering and
                // leaving. The sink may be exchanged between any two of them.
                ADD_SCOPE_TRACE(TraceLevel::Debug);
            }
        });
    }
    // Replace sinks only once every writer is tracing, or a fast loop races nobody.
    while (started.load() < 4) {
        std::this_thread::yield();
    }
    // The names repeat as t0, t1, t2, so each file is opened 100 times here and a path is used
    // again while lines for it may still be under way.
    for (int i = 0; i < 300; ++i) {
        InitLogger(dir.File("t" + std::to_string(i % 3) + ".log"), true);
    }
    stop = true;
    // Reading the files has to wait until no writer is left, or a line still being written would
    // look torn.
    for (auto& w : writers) {
        w.join();
    }
    Trace::SetMinLevel(TraceLevel::Info);
    // Every line in every file is whole: no torn or mixed lines.
    const std::regex shape(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z: \w+ TraceTest\.cpp:\d+ .*$)");
    // Guards against an empty pass: without any line in the three files the loop would check
    // nothing and succeed.
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        std::istringstream in(ReadFile(dir.File("t" + std::to_string(i) + ".log")));
        std::string line;
        // getline removes the line feed, so the pattern has none. It also demands this source
        // file's name, so a line traced from elsewhere would fail as well.
        while (std::getline(in, line)) {
            ++total;
            ASSERT_TRUE(std::regex_match(line, shape)) << line;
        }
    }
    EXPECT_GT(total, 0u);
}
