#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CancellableWait.h"
#include "DjsonLogItem.h"
#include "FileTracer.h"
#include "ForkGeneration.h"
#include "LogItem.h"
#include "Receipt.h"
#include "SocketLogger.h"
#include "support/FakeAgent.h"
#include "support/FrameCollector.h"
#include "support/RecordingTracer.h"
#include "support/TempDir.h"
#include "support/Wait.h"

using namespace EndpointLog;
using EndpointLog::testing::FakeAgent;
using EndpointLog::testing::FrameCollector;
using EndpointLog::testing::ReadFile;
using EndpointLog::testing::TempDir;
using EndpointLog::testing::TraceCapture;
using EndpointLog::testing::WaitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

struct ChildResult {
    int exitCode;  // -1 when killed at the limit or ended by a signal
    long long ms;  // from fork to exit
};

// Runs body in a forked child, which leaves with _exit(body()): the test framework and the
// fake agent belong to the parent. A child still running after `limit` is killed.
ChildResult RunInChild(const std::function<int()>& body, milliseconds limit = milliseconds(10000)) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (Clock::now() - start > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "child still running after " << limit.count() << " ms";
            return {-1, limit.count()};
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    const long long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ms};
}

// Tags of the complete frames in one connection's stream.
std::vector<uint64_t> TagsOf(const std::string& stream) {
    std::vector<uint64_t> tags;
    for (const auto& frame : FrameCollector::Parse(stream)) {
        tags.push_back(std::stoull(frame.tag));
    }
    return tags;
}

// True when the stream holds whole frames only.
bool WholeFrames(const std::string& stream) {
    FrameCollector collector;
    collector.Feed(stream);
    return !collector.InFrame();
}

constexpr uint64_t kTagLimit = uint64_t{1} << 53;

// Runs body in a forked child as RunInChild does, giving it the write end of a pipe; returns
// the child's result and what it wrote (also what its own children wrote through the same end).
std::pair<ChildResult, std::string> RunInChildReporting(const std::function<int(int)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe(): " << std::strerror(errno);
        return {{-1, 0}, ""};
    }
    const ChildResult child = RunInChild([&] {
        ::close(fds[0]);
        return body(fds[1]);
    });
    ::close(fds[1]);
    std::string report;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        report.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fds[0]);
    return {child, report};
}

// One line "<who> <number>\n" on fd: short enough for one atomic pipe write.
void Report(int fd, const std::string& who, uint64_t number) {
    const std::string line = who + " " + std::to_string(number) + "\n";
    static_cast<void>(::write(fd, line.data(), line.size()));
}

std::map<std::string, std::vector<uint64_t>> ParseReport(const std::string& report) {
    std::map<std::string, std::vector<uint64_t>> numbers;
    std::istringstream in(report);
    std::string who;
    uint64_t number = 0;
    while (in >> who >> number) {
        numbers[who].push_back(number);
    }
    return numbers;
}

// The open descriptors of the calling process and what each refers to, without the one that
// reading the directory takes (it may reuse a number that was just closed).
std::map<int, std::string> OpenDescriptors() {
    std::map<int, std::string> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return open;
    }
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd == own) {
            continue;
        }
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        open[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    ::closedir(dir);
    return open;
}

std::set<int> EventFds() {
    std::set<int> fds;
    for (const auto& [fd, target] : OpenDescriptors()) {
        if (target == "anon_inode:[eventfd]") {
            fds.insert(fd);
        }
    }
    return fds;
}

// The client ends of connections to the Unix socket at path: sockets whose peer is path.
std::vector<int> ClientSocketsTo(const std::string& path) {
    std::vector<int> fds;
    for (const auto& [fd, target] : OpenDescriptors()) {
        if (target.rfind("socket:", 0) != 0) {
            continue;
        }
        sockaddr_un peer{};
        socklen_t len = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            peer.sun_family == AF_UNIX && path == peer.sun_path) {
            fds.push_back(fd);
        }
    }
    return fds;
}

bool CloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Puts the process's tag range back as it was when made, after a test moved it.
class TagRangeRestore {
  public:
    TagRangeRestore() : m_next(LogItem::s_counter.load() + 1), m_end(LogItem::TagRangeEnd()) {}
    ~TagRangeRestore() { LogItem::SetTagRangeForTesting(m_next, m_end); }
    TagRangeRestore(const TagRangeRestore&) = delete;
    TagRangeRestore& operator=(const TagRangeRestore&) = delete;

  private:
    const uint64_t m_next;
    const uint64_t m_end;
};

}  // namespace

TEST(ForkGeneration, EveryForkCountsOnceInTheChild) {
    const uint64_t parent = ForkGeneration::Current();
    const ChildResult child = RunInChild([parent] {
        if (ForkGeneration::Current() != parent + 1) return 1;
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::_exit(ForkGeneration::Current() == parent + 2 ? 0 : 2);
        }
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(ForkGeneration::Current(), parent);
}

// Tags of a parent (before and after the fork), its child and its grandchild: all below 2^53,
// none shared, each inside the range its process was given.
TEST(ForkTags, ChildAndGrandchildNumberApartBelowTwoToThe53) {
    struct Row {
        const char* name;
        uint64_t next;  // 0: the process's range as it is
        uint64_t end;
        // The ranges expected, when the row fixes them: [child, parent end) for the child,
        // [grandchild, parent end) for the grandchild.
        uint64_t child;
        uint64_t grandchild;
    };
    const Row rows[] = {
        {"as it is", 0, 0, 0, 0},
        // 19 left after the parent's tag: the child gets 9, and after its tag the grandchild 4.
        {"small", 1000, 1020, 1011, 1016},
        // More than 2^41 left: the child gets 2^40 and the grandchild half of the child's rest.
        {"wide", 1, kTagLimit, kTagLimit - (uint64_t{1} << 40),
         kTagLimit - ((uint64_t{1} << 39) - 1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TagRangeRestore restore;
        if (row.next != 0) {
            LogItem::SetTagRangeForTesting(row.next, row.end);
        }
        const uint64_t endBefore = LogItem::TagRangeEnd();
        const uint64_t parentBefore = LogItem::NextTag();
        const auto [child, report] = RunInChildReporting([](int out) {
            Report(out, "child", LogItem::NextTag());
            Report(out, "child-end", LogItem::TagRangeEnd());
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                Report(out, "grandchild", LogItem::NextTag());
                Report(out, "grandchild", LogItem::NextTag());
                Report(out, "grandchild-end", LogItem::TagRangeEnd());
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(grandchild, &status, 0);
            Report(out, "child", LogItem::NextTag());
            Report(out, "child-end-after", LogItem::TagRangeEnd());
            return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
        });
        const uint64_t parentAfter = LogItem::NextTag();
        ASSERT_EQ(child.exitCode, 0);
        auto numbers = ParseReport(report);
        const auto& childTags = numbers["child"];
        const auto& grandchildTags = numbers["grandchild"];
        ASSERT_EQ(childTags.size(), 2u) << report;
        ASSERT_EQ(grandchildTags.size(), 2u) << report;

        // The parent goes on where it was, below the piece it handed over.
        EXPECT_EQ(parentAfter, parentBefore + 1);
        const uint64_t childBottom = LogItem::TagRangeEnd();
        EXPECT_LT(childBottom, endBefore);
        EXPECT_LT(parentAfter, childBottom);
        EXPECT_EQ(numbers["child-end"], std::vector<uint64_t>{endBefore});
        // The child numbers from the bottom of its piece and hands the top of it on.
        EXPECT_EQ(childTags[0], childBottom);
        const uint64_t grandchildBottom = numbers["child-end-after"].at(0);
        EXPECT_EQ(grandchildTags[0], grandchildBottom);
        EXPECT_EQ(grandchildTags[1], grandchildBottom + 1);
        EXPECT_EQ(numbers["grandchild-end"], std::vector<uint64_t>{endBefore});
        EXPECT_LT(childTags[1], grandchildBottom);
        if (row.child != 0) {
            EXPECT_EQ(childBottom, row.child);
            EXPECT_EQ(grandchildBottom, row.grandchild);
        }
        std::set<uint64_t> all{parentBefore, parentAfter};
        for (const auto* tags : {&childTags, &grandchildTags}) {
            for (uint64_t tag : *tags) {
                EXPECT_LT(tag, kTagLimit);
                all.insert(tag);
            }
        }
        EXPECT_EQ(all.size(), 6u) << "a tag is shared: " << report;
    }
}

// A process whose range runs out goes on numbering, and sending, with one warning; a child it
// forks then has an empty range and warns once on its own.
TEST(ForkTags, ExhaustedRangeWarnsOnceAndKeepsSending) {
    TagRangeRestore restore;
    TraceCapture capture(TraceLevel::Warn);
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 600000, 600000, 2000);
    const uint64_t first = uint64_t{1} << 45;
    LogItem::SetTagRangeForTesting(first, first + 3);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(logger.SendDjson("src", "1,[],[" + std::to_string(i) + "]")) << i;
    }
    ASSERT_TRUE(WaitFor([&] { return TagsOf(agent.Received()).size() == 6; }));
    const std::vector<uint64_t> tags = TagsOf(agent.Received());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i], first + i);
    }
    EXPECT_EQ(capture.Lines().Count("Tag range of this process used up"), 1u);
    EXPECT_EQ(capture.Lines().Count("used up at tag " + std::to_string(first + 3) + ";"), 1u);
    EXPECT_EQ(logger.GetTotalSend(), 6u);

    capture.Lines().Clear();
    const ChildResult child = RunInChild([&] {
        // The parent had no tag to spare: the child's range is empty.
        if (LogItem::NextTag() != first + 3 || LogItem::NextTag() != first + 4) return 1;
        return capture.Lines().Count("used up") == 1 ? 0 : 2;
    });
    EXPECT_EQ(child.exitCode, 0);
}

// The wake descriptors of the parent's waits, made on any thread, are closed in the child at the
// fork; destroying an inherited wait there closes nothing (its number may be the child's own by
// then), while a wait made in the child closes its own as usual. The parent's waits still work.
TEST(ForkDescriptors, ParentWaitsAreClosedInTheChildAndOnlyThere) {
    const std::set<int> before = EventFds();
    auto mine = std::make_unique<CancellableWait>();
    std::promise<void> release;
    std::promise<void> made;
    std::thread other([&] {
        CancellableWait wait;  // lives, with its thread, across the fork
        made.set_value();
        release.get_future().wait();
    });
    made.get_future().wait();
    std::vector<int> waits;
    for (int fd : EventFds()) {
        if (before.count(fd) == 0) {
            waits.push_back(fd);
        }
    }
    ASSERT_EQ(waits.size(), 2u);
    for (int fd : waits) {
        EXPECT_TRUE(CloseOnExec(fd)) << fd;
    }
    TempDir dir;
    const std::string file = dir.File("child.txt");

    const ChildResult child = RunInChild([&] {
        const std::map<int, std::string> open = OpenDescriptors();
        for (int fd : waits) {
            if (open.count(fd) != 0) return 1;
        }
        // A file the child opens takes the first wait's number; the inherited wait goes.
        const int own = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (own < 0 || ::dup2(own, waits[0]) != waits[0]) return 2;
        mine.reset();
        if (!IsOpen(waits[0]) || ::write(waits[0], "kept", 4) != 4) return 3;
        const std::set<int> had = EventFds();
        std::vector<int> made;
        {
            CancellableWait wait;
            for (int fd : EventFds()) {
                if (had.count(fd) == 0) made.push_back(fd);
            }
        }
        if (made.size() != 1) return 4;
        return IsOpen(made[0]) ? 5 : 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(ReadFile(file), "kept");

    ASSERT_TRUE(mine);
    for (int fd : waits) {
        EXPECT_TRUE(IsOpen(fd)) << fd;
    }
    mine->Arm(CancellableWait::kNever);
    mine->Wake();
    const auto start = Clock::now();
    EXPECT_THROW(mine->Sleep(10000), WaitEndedException);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    release.set_value();
    other.join();
    mine.reset();
    EXPECT_FALSE(IsOpen(waits[0]));
}

// A child that, as daemons do, closes every descriptor above 2 and opens files, which take the
// numbers of the parent's agent connection, then sends through the logger it inherited: its
// files keep what it writes to them, and the agent gets nothing but whole records.
TEST(ForkDescriptors, DaemonChildFilesNeverMeetTheAgentConnection) {
    if (kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer refuses new threads after a multi-threaded fork";
    }
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 600000, 600000, 2000);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(logger.SendDjson("parent", "1,[],[" + std::to_string(i) + "]"));
    }
    ASSERT_TRUE(WaitFor([&] { return TagsOf(agent.Received()).size() == 3; }));
    const std::vector<int> connection = ClientSocketsTo(agent.SocketPath());
    ASSERT_EQ(connection.size(), 1u);
    const int connFd = connection[0];
    EXPECT_TRUE(CloseOnExec(connFd));
    TempDir dir;
    const std::string file = dir.File("daemon.txt");

    const ChildResult child = RunInChild([&] {
        for (const auto& [fd, target] : OpenDescriptors()) {
            if (fd > 2) {
                ::close(fd);
            }
        }
        // Lowest numbers first: the last file opened has the connection's number.
        std::vector<int> files;
        while (files.empty() || files.back() < connFd) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0) return 1;
            files.push_back(fd);
        }
        if (files.back() != connFd) return 2;
        if (!logger.SendDjson("child", "1,[],[\"c\"]")) return 3;
        for (int fd : files) {
            if (::write(fd, "mine\n", 5) != 5) return 4;
        }
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    const size_t files = static_cast<size_t>(connFd) - 2;
    std::string expected;
    for (size_t i = 0; i < files; ++i) {
        expected += "mine\n";
    }
    EXPECT_EQ(ReadFile(file), expected);

    ASSERT_TRUE(logger.SendDjson("parent", "1,[],[\"after\"]"));
    ASSERT_TRUE(WaitFor([&] {
        const auto streams = agent.ReceivedPerConnection();
        return streams.size() == 2 && TagsOf(streams[0]).size() == 4 &&
               TagsOf(streams[1]).size() == 1;
    }));
    const auto streams = agent.ReceivedPerConnection();
    EXPECT_EQ(agent.Received().find("mine"), std::string::npos);
    for (const auto& stream : streams) {
        EXPECT_TRUE(WholeFrames(stream));
    }
    for (const auto& frame : FrameCollector::Parse(streams[0])) {
        EXPECT_EQ(frame.source, "parent");
    }
    const auto childFrames = FrameCollector::Parse(streams[1]);
    ASSERT_EQ(childFrames.size(), 1u);
    EXPECT_EQ(childFrames[0].source, "child");
    EXPECT_EQ(childFrames[0].payload, "1,[],[\"c\"]");
}

// What a child does with a logger it inherited: each row ends with the child destroying it, as
// the garbage collector's free does at exit. Inherited pending records and counters never show
// in the child, and nothing the child does reaches the parent's connection.
TEST(SocketLoggerFork, ChildStartsFreshAndLeavesTheParentAlone) {
    enum class Use { Nothing, Counters, Send };
    for (Use use : {Use::Nothing, Use::Counters, Use::Send}) {
        if (use == Use::Send && kThreadSanitizer) {
            continue;  // ThreadSanitizer refuses new threads after a multi-threaded fork
        }
        SCOPED_TRACE(static_cast<int>(use));
        FakeAgent agent;
        auto* logger = new SocketLogger(agent.SocketPath(), 600000, 600000, 2000);
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(logger->SendDjson("parent", "1,[],[" + std::to_string(i) + "]"));
        }
        ASSERT_EQ(logger->GetNumItemsInCache(), 50u);

        const ChildResult child = RunInChild([&] {
            if (use == Use::Counters &&
                (logger->GetNumItemsInCache() != 0 || logger->GetTotalSend() != 0 ||
                 logger->GetNumTagsRead() != 0 || logger->GetTotalResend() != 0 ||
                 logger->GetTotalDropped() != 0 || logger->GetStats().sent != 0 ||
                 logger->GetStats().connected)) {
                return 1;
            }
            if (use == Use::Send) {
                if (!logger->SendDjson("child", "1,[],[\"c\"]")) return 2;
                if (logger->GetNumItemsInCache() != 1 || logger->GetTotalSend() != 1) return 3;
            }
            delete logger;
            return 0;
        });
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_LT(child.ms, 2000);

        // The parent goes on with its own connection, cache and counters.
        ASSERT_TRUE(logger->SendDjson("parent", "1,[],[\"after\"]"));
        EXPECT_EQ(logger->GetNumItemsInCache(), 51u);
        EXPECT_EQ(logger->GetTotalSend(), 51u);
        const size_t connections = use == Use::Send ? 2 : 1;
        ASSERT_TRUE(WaitFor([&] {
            const auto streams = agent.ReceivedPerConnection();
            return streams.size() == connections && TagsOf(streams[0]).size() == 51 &&
                   (connections == 1 || TagsOf(streams[1]).size() == 1);
        }));
        const auto streams = agent.ReceivedPerConnection();
        for (const auto& stream : streams) {
            EXPECT_TRUE(WholeFrames(stream)) << "a connection's stream ends inside a frame";
        }
        // Since the fork, the parent's range ends where the child's begins.
        const uint64_t childBottom = LogItem::TagRangeEnd();
        for (uint64_t tag : TagsOf(streams[0])) {
            EXPECT_LT(tag, childBottom) << "a child's record on the parent's connection";
        }
        if (use == Use::Send) {
            EXPECT_NE(streams[1].find("\"child\""), std::string::npos);
            EXPECT_EQ(TagsOf(streams[1])[0], childBottom);
        }
        delete logger;
    }
}

// The resender holds the client's send lock and the cache's lock for most of its passes, and
// writes a trace line per resend; a fork taken at such a moment must still give the child a
// logger that sends and traces, and leave the parent draining its records.
TEST(SocketLoggerFork, ForkWhileTheResenderIsBusy) {
    if (kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer refuses new threads after a multi-threaded fork";
    }
    TempDir dir;
    InitLogger(dir.File("trace.log"), true);
    Trace::SetMinLevel(TraceLevel::Info);
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 600000, 2, 2000);
    const int records = 2000;
    const uint64_t firstTag = LogItem::s_counter.load() + 1;
    for (int i = 0; i < records; ++i) {
        ASSERT_TRUE(logger.SendDjson("parent", "1,[],[" + std::to_string(i) + "]"));
    }
    // One whole pass shows the resender at work; a loaded sanitizer build takes seconds for it.
    ASSERT_TRUE(
        WaitFor([&] { return logger.GetTotalResend() > records; }, std::chrono::seconds(60)));

    for (int round = 0; round < 20; ++round) {
        const ChildResult child = RunInChild(
            [&] { return logger.SendDjson("child", "1,[],[\"c\"]") ? 0 : 1; }, milliseconds(10000));
        ASSERT_EQ(child.exitCode, 0) << "round " << round;
    }
    ASSERT_TRUE(WaitFor([&] { return agent.OpenConnections() == 1; }));
    std::string acks;
    for (uint64_t tag = firstTag; tag < firstTag + records; ++tag) {
        acks += std::to_string(tag) + ":0\n";
    }
    ASSERT_TRUE(agent.Write(acks));
    EXPECT_TRUE(
        WaitFor([&] { return logger.GetNumItemsInCache() == 0; }, std::chrono::seconds(20)));
    EXPECT_NE(ReadFile(dir.File("trace.log")).find("start poll() ..."), std::string::npos);
    TraceCapture restoreSink;
}

// A batch pending at the fork stays the parent's: the child sees none of its ledger, sends a
// batch of its own on its own connection, and the parent's acks still settle the parent's
// receipt and nothing else.
TEST(SocketLoggerFork, BatchPendingAtTheForkStaysTheParents) {
    if (kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer refuses new threads after a multi-threaded fork";
    }
    FakeAgent agent;
    SocketLogger logger(agent.SocketPath(), 600000, 600000, 2000);
    const std::vector<std::string> texts = {"1,[],[1]", "1,[],[2]", "1,[],[3]"};
    std::vector<SocketLogger::Record> records;
    for (const std::string& text : texts) {
        records.emplace_back("parent", text);
    }
    const std::shared_ptr<Receipt> receipt = logger.SendBatch(records, CancellableWait::Never());
    ASSERT_EQ(receipt->Size(), texts.size());
    ASSERT_EQ(logger.GetNumItemsInCache(), texts.size());

    const ChildResult child = RunInChild([&] {
        if (logger.GetNumItemsInCache() != 0) return 1;
        std::vector<SocketLogger::Record> mine = {{"child", "1,[],[\"c\"]"}, {"child", "1,[],[9]"}};
        const std::shared_ptr<Receipt> own = logger.SendBatch(mine, CancellableWait::Never());
        if (own->Size() != 2) return 2;
        if (logger.GetNumItemsInCache() != 2 || logger.GetStats().sent != 2) return 3;
        return 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return agent.ReceivedPerConnection().size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return agent.OpenConnections() == 1; }));  // the child's closed
    // Since the fork, the parent's range ends where the child's begins.
    const auto streams = agent.ReceivedPerConnection();
    ASSERT_EQ(TagsOf(streams[1]).size(), 2u);
    EXPECT_EQ(TagsOf(streams[1])[0], LogItem::TagRangeEnd());

    std::string acks;
    for (uint64_t tag = receipt->FirstTag(); tag < receipt->FirstTag() + texts.size(); ++tag) {
        acks += std::to_string(tag) + ":0\n";
    }
    ASSERT_TRUE(agent.Write(acks));
    ASSERT_TRUE(WaitFor([&] { return receipt->Delivered(); }));
    EXPECT_EQ(logger.GetNumItemsInCache(), 0u);
    const SocketLogger::Stats stats = logger.GetStats();
    EXPECT_EQ(stats.acked, texts.size());
    EXPECT_EQ(stats.pending, 0u);
    EXPECT_EQ(stats.sent, texts.size()) << "the child's sends are not the parent's";
}
