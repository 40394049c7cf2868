#include "Trace.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

std::string GetTimeNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return FormatTimeText(tv);
}

std::string FormatTimeText(const struct timeval& tv) {
    struct tm parts;
    gmtime_r(&tv.tv_sec, &parts);
    char buf[128];
    if (strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
        throw std::runtime_error("strftime() failed");
    }
    char frac[16];
    snprintf(frac, sizeof(frac), ".%06ld0Z", static_cast<long>(tv.tv_usec));
    return std::string(buf) + frac;
}

namespace EndpointLog {

std::atomic<TraceLevel> Trace::s_minLevel{TraceLevel::Info};
std::shared_ptr<ITracer> Trace::s_logger;
std::atomic<bool> Trace::s_hasSink{false};

namespace {

const char* BaseName(const char* file) {
    if (file == nullptr) {
        throw std::invalid_argument("Trace::WriteLog(): NULL file name");
    }
    const char* slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

}  // namespace

Trace::Trace(TraceLevel level, const std::string& funcName, const char* file, int line)
    : m_level(level), m_funcName(funcName), m_file(file), m_line(line) {
    if (static_cast<int>(m_level) >= static_cast<int>(GetMinLevel())) {
        WriteLog(m_level, "Entering " + m_funcName, m_file, m_line);
    }
}

Trace::~Trace() {
    if (static_cast<int>(m_level) >= static_cast<int>(GetMinLevel())) {
        try {
            WriteLog(m_level, "Leaving " + m_funcName, m_file, m_line);
        } catch (...) {
            // Only the string concatenation can throw here; a destructor must not.
        }
    }
}

void Trace::WriteLog(TraceLevel level, const std::string& msg, const char* file, int line) {
    if (static_cast<int>(level) < static_cast<int>(GetMinLevel())) {
        return;
    }
    try {
        std::shared_ptr<ITracer> sink = std::atomic_load(&s_logger);
        if (!sink) {
            return;
        }
        const std::string levelText = TraceLevel2Str(level);
        const char* fileText = BaseName(file);
        const std::string timeText = GetTimeNow();
        char buf[1024];
        snprintf(buf, sizeof(buf), "%s: %s %s:%d %s\n", timeText.c_str(), levelText.c_str(),
                 fileText, line, msg.c_str());
        sink->WriteLog(std::string(buf));
    } catch (const std::exception& e) {
        std::cout << "Error: Trace::WriteLog() failed: " << e.what() << '\n' << std::flush;
    }
}

std::string Trace::TraceLevel2Str(TraceLevel level) {
    const auto& table = GetLevelStrTable();
    auto it = table.find(level);
    if (it != table.end()) {
        return it->second;
    }
    return "TraceLevel_" + std::to_string(static_cast<int>(level));
}

TraceLevel Trace::TraceLevelFromStr(const std::string& name) {
    const auto& table = GetStr2LevelTable();
    auto it = table.find(name);
    return it != table.end() ? it->second : TraceLevel::Warn;
}

void Trace::SetTracer(ITracer* tracer) {
    if (tracer == nullptr) {
        throw std::invalid_argument("SetTracer: TracerObj cannot be NULL");
    }
    GetLevelStrTable();
    std::shared_ptr<ITracer> next(tracer);
    // Writers that already hold the old sink keep it alive until their line is written.
    std::atomic_store(&s_logger, std::move(next));
    s_hasSink.store(true, std::memory_order_relaxed);
}

const std::unordered_map<TraceLevel, std::string, EnumClassHash>& Trace::GetLevelStrTable() {
    static const std::unordered_map<TraceLevel, std::string, EnumClassHash> table{
        {TraceLevel::Trace, "trace"}, {TraceLevel::Debug, "debug"}, {TraceLevel::Info, "info"},
        {TraceLevel::Warn, "warn"},   {TraceLevel::Error, "error"}, {TraceLevel::Fatal, "fatal"}};
    return table;
}

const std::unordered_map<std::string, TraceLevel>& Trace::GetStr2LevelTable() {
    static const std::unordered_map<std::string, TraceLevel> table{
        {"trace", TraceLevel::Trace}, {"debug", TraceLevel::Debug}, {"info", TraceLevel::Info},
        {"warn", TraceLevel::Warn},   {"error", TraceLevel::Error}, {"fatal", TraceLevel::Fatal}};
    return table;
}

}  // namespace EndpointLog
