/*
 * Exercises file tracing at two levels. The first tests build a FileTracer directly and compare
 * the file's contents, mode bits, thrown errors and descriptor count with what is expected. The
 * later ones go through InitLogger, SetLogLevel and ADD_TRACE, which act on process-wide state, so
 * what one call sets stays in force for the traces after it. Tests that move the minimum level
 * hold a LevelGuard, so that later tests start from Info.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "FileTracer.h"
#include "support/RecordingTracer.h"
#include "support/TempDir.h"

using EndpointLog::FileTracer;
using EndpointLog::Trace;
using EndpointLog::TraceLevel;
using EndpointLog::testing::CountOpenFds;
using EndpointLog::testing::ReadFile;
using EndpointLog::testing::TempDir;

namespace {

void WriteText(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a tracer opens it.
    std::ofstream(path, std::ios::binary) << text;
}

struct LevelGuard {
    // Sets Info outright instead of restoring an earlier level; as a destructor it also runs when
    // a failed ASSERT leaves the test early.
    ~LevelGuard() { Trace::SetMinLevel(TraceLevel::Info); }
};

}  // namespace

TEST(FileTracer, AppendsToExistingFileWithoutCreateFlag) {
    TempDir dir;
    const std::string path = dir.File("existing.log");
    WriteText(path, "old\n");
    FileTracer tracer(path, false);
    tracer.WriteLog("new line\n");
    // An empty message must neither throw nor add a byte.
    tracer.WriteLog("");
    EXPECT_EQ(ReadFile(path), "old\nnew line\n");
}

TEST(FileTracer, CreatesMissingFileWith0644LessUmask) {
    TempDir dir;
    const std::string path = dir.File("created.log");
    // 0644 with the bits of 027 cleared gives 0640. The umask belongs to the whole process, so it
    // is put back before the first ASSERT can return.
    const mode_t old = umask(027);
    {
        FileTracer tracer(path, true);
        tracer.WriteLog("x\n");
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The create flag on a file that already exists must append, not truncate.
    FileTracer again(path, true);
    again.WriteLog("y\n");
    EXPECT_EQ(ReadFile(path), "x\ny\n");
}

TEST(FileTracer, OpenFailuresCarryPathAndErrno) {
    TempDir dir;
    struct Row {
        std::string path;
        bool create;
        int err;
    };
    // Creating a file does not create its parent directories, hence ENOENT in the second row too;
    // a directory cannot be opened for writing, hence EISDIR.
    const Row rows[] = {{dir.File("missing.log"), false, ENOENT},
                        {dir.File("no/such/dir.log"), true, ENOENT},
                        {dir.Path(), true, EISDIR}};
    for (const auto& row : rows) {
        try {
            FileTracer tracer(row.path, row.create);
            ADD_FAILURE() << "no exception for " << row.path;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), row.err) << row.path;
            EXPECT_EQ(std::string(e.what()),
                      "open " + row.path + " failed: " + std::generic_category().message(row.err));
        }
    }
    try {
        FileTracer tracer("", true);
        ADD_FAILURE() << "no exception for empty path";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "FileTracer: invalid empty filepath parameter");
    }
}

TEST(FileTracer, WriteFailureThrowsWithPath) {
    // On Linux this device opens normally and fails writes with ENOSPC, so the error comes from
    // WriteLog and not from the constructor.
    FileTracer tracer("/dev/full", false);
    try {
        tracer.WriteLog("line\n");
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        EXPECT_STREQ(e.what(), "write() /dev/full failed: No space left on device");
    }
}

TEST(FileTracer, DestructorClosesItsDescriptor) {
    TempDir dir;
    // Compared as a difference, since the test process already holds descriptors of its own.
    const int before = CountOpenFds();
    {
        FileTracer tracer(dir.File("a.log"), true);
        EXPECT_EQ(CountOpenFds(), before + 1);
    }
    EXPECT_EQ(CountOpenFds(), before);
}

TEST(InitLogger, InstallsNewFileAndRefusalKeepsTheEarlierOne) {
    TempDir dir;
    LevelGuard guard;
    const std::string first = dir.File("first.log");
    const std::string second = dir.File("second.log");
    InitLogger(first, true);
    SetLogLevel("info");
    ADD_TRACE(TraceLevel::Info, "one");
    // Both refused calls must leave the first file installed, which the trace "two" then proves by
    // landing there.
    EXPECT_THROW(InitLogger("", true), std::invalid_argument);
    EXPECT_THROW(InitLogger(dir.File("absent.log"), false), std::system_error);
    ADD_TRACE(TraceLevel::Info, "two");
    InitLogger(second, true);
    ADD_TRACE(TraceLevel::Info, "three");
    const std::string a = ReadFile(first);
    const std::string b = ReadFile(second);
    EXPECT_NE(a.find(" one\n"), std::string::npos);
    EXPECT_NE(a.find(" two\n"), std::string::npos);
    EXPECT_EQ(a.find(" three\n"), std::string::npos);
    EXPECT_NE(b.find(" three\n"), std::string::npos);
    EXPECT_EQ(b.find(" two\n"), std::string::npos);
}

TEST(SetLogLevel, NamesSetTheMinimum) {
    LevelGuard guard;
    struct Row {
        const char* name;
        TraceLevel level;
    };
    // Names are case-sensitive, and unknown ones select Warn: "Error" comes right after "error",
    // so Warn there cannot be a leftover.
    const Row rows[] = {{"trace", TraceLevel::Trace}, {"error", TraceLevel::Error},
                        {"Error", TraceLevel::Warn},  {"", TraceLevel::Warn},
                        {"fatal", TraceLevel::Fatal}, {"debug", TraceLevel::Debug}};
    for (const auto& row : rows) {
        SetLogLevel(row.name);
        EXPECT_EQ(Trace::GetMinLevel(), row.level) << row.name;
    }
    TempDir dir;
    InitLogger(dir.File("levels.log"), true);
    // The minimum is inclusive: Warn is dropped, while Error itself and Fatal are written.
    SetLogLevel("error");
    ADD_TRACE(TraceLevel::Warn, "warn-line");
    ADD_TRACE(TraceLevel::Error, "error-line");
    ADD_TRACE(TraceLevel::Fatal, "fatal-line");
    const std::string text = ReadFile(dir.File("levels.log"));
    EXPECT_EQ(text.find("warn-line"), std::string::npos);
    // The level name is followed directly by the bare source file name, without directories, so
    // renaming this file breaks the check.
    EXPECT_NE(text.find("Z: error FileTracerTest.cpp"), std::string::npos) << text;
    EXPECT_NE(text.find(" error-line\n"), std::string::npos);
    EXPECT_NE(text.find(" fatal-line\n"), std::string::npos);
}
