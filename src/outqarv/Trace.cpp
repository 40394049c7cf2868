#include "Trace.h"

#include <sys/time.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "ForkGeneration.h"
#include "LogRoute.h"
#include "LogSinkScope.h"

namespace {

constexpr size_t kSecondsTextSize = 19;                 // "YYYY-MM-DDTHH:MM:SS"
constexpr size_t kTimeTextSize = kSecondsTextSize + 9;  // ".ffffff0Z"

// Writes the time text (kTimeTextSize characters, no terminating zero) into out. The text of the
// seconds is kept per thread, so gmtime_r and strftime run once per second and thread. False for
// a time whose text has another width (a year outside 1000 to 9999, a bad microsecond count).
bool FormatTimeInto(const struct timeval& tv, char* out) {
    thread_local time_t cachedSecond = -1;
    thread_local char cachedText[kSecondsTextSize + 1];
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000) {
        return false;
    }
    if (tv.tv_sec != cachedSecond) {
        struct tm parts;
        gmtime_r(&tv.tv_sec, &parts);
        char buf[128];
        const size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &parts);
        if (n == 0) {
            throw std::runtime_error("strftime() failed");
        }
        if (n != kSecondsTextSize) {
            return false;
        }
        memcpy(cachedText, buf, kSecondsTextSize);
        cachedSecond = tv.tv_sec;
    }
    memcpy(out, cachedText, kSecondsTextSize);
    char* frac = out + kSecondsTextSize;
    frac[0] = '.';
    long usec = static_cast<long>(tv.tv_usec);
    for (int i = 6; i >= 1; --i) {
        frac[i] = static_cast<char>('0' + usec % 10);
        usec /= 10;
    }
    frac[7] = '0';
    frac[8] = 'Z';
    return true;
}

}  // namespace

std::string GetTimeNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return FormatTimeText(tv);
}

std::string FormatTimeText(const struct timeval& tv) {
    char text[kTimeTextSize];
    if (FormatTimeInto(tv, text)) {
        return std::string(text, kTimeTextSize);
    }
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
// Until the first update, the default level as the floor: low enough, the full test follows.
std::atomic<uint64_t> Trace::s_gate{static_cast<uint64_t>(TraceLevel::Info) |
                                    (static_cast<uint64_t>(LogRoute::kNone) << 8)};

namespace {

// Attached routes per level.
std::atomic<int> s_routesAt[LogRoute::kNone];

}  // namespace

void Trace::SetMinLevel(TraceLevel level) {
    s_minLevel.store(level, std::memory_order_relaxed);
    UpdateGate();
}

void Trace::MoveRouteLevel(int from, int to) {
    if (from == to) {
        return;
    }
    if (from >= 0 && from < LogRoute::kNone) {
        s_routesAt[from].fetch_sub(1, std::memory_order_acq_rel);
    }
    if (to >= 0 && to < LogRoute::kNone) {
        s_routesAt[to].fetch_add(1, std::memory_order_acq_rel);
    }
    UpdateGate();
}

void Trace::UpdateGate() {
    uint64_t gate = s_gate.load(std::memory_order_acquire);
    for (;;) {
        int routeFloor = LogRoute::kNone;
        for (int level = 0; level < LogRoute::kNone; ++level) {
            if (s_routesAt[level].load(std::memory_order_acquire) > 0) {
                routeFloor = level;
                break;
            }
        }
        // Without a sink the file takes nothing.
        const int fileFloor = s_hasSink.load(std::memory_order_acquire)
                                  ? static_cast<int>(GetMinLevel())
                                  : LogRoute::kNone;
        const int anyFloor = fileFloor < routeFloor ? fileFloor : routeFloor;
        const uint64_t next = (((gate >> 16) + 1) << 16) |
                              (static_cast<uint64_t>(routeFloor) << 8) |
                              static_cast<uint64_t>(anyFloor);
        if (s_gate.compare_exchange_weak(gate, next, std::memory_order_acq_rel)) {
            return;
        }
    }
}

bool Trace::RouteWants(TraceLevel level) {
    const LogRoute* route = LogSinkScope::Current();
    return route != nullptr && route->Wants(level);
}

namespace {

// Guards s_logger. Not the atomic shared_ptr functions: their process-wide lock pool, held by a
// thread of the parent at a fork, would stay locked in the child for ever. This lock is taken
// around every fork instead, so the child starts with it free.
std::mutex s_sinkMutex;

void LockSink() { s_sinkMutex.lock(); }

void UnlockSink() { s_sinkMutex.unlock(); }

constexpr ForkHooks kSinkForkHooks{&LockSink, &UnlockSink, &UnlockSink};
const ForkHookInstaller s_sinkForkHooks(ForkSlot::TraceSink, kSinkForkHooks);

const char* BaseName(const char* file) {
    if (file == nullptr) {
        throw std::invalid_argument("Trace::WriteLog(): NULL file name");
    }
    const char* slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

}  // namespace

Trace::Trace(TraceLevel level, const std::string& funcName, const char* file, int line)
    : m_level(level),
      m_funcName(funcName),
      m_funcText(m_funcName.c_str()),
      m_file(file),
      m_line(line) {
    if (IsEnabled(m_level)) {
        WriteScopeLine("Entering ");
    }
}

void Trace::WriteLeaving() const noexcept {
    try {
        WriteScopeLine("Leaving ");
    } catch (...) {
        // Only the string concatenation can throw here; a destructor must not.
    }
}

void Trace::WriteScopeLine(const char* prefix) const {
    std::string text(prefix);
    text.append(m_funcText);
    WriteLog(m_level, text, m_file, m_line);
}

// A stream buffer that appends to a string, which keeps its capacity when cleared.
class StringAppendBuf : public std::streambuf {
  public:
    std::string text;

  protected:
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            text.push_back(traits_type::to_char_type(ch));
        }
        return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        text.append(bytes, static_cast<size_t>(count));
        return count;
    }
};

struct Trace::Stream::Buffer {
    Buffer() : os(&buf) {}
    // Leaves the stream as a new one would be, keeping the string's buffer.
    void Reset() {
        buf.text.clear();
        os.clear();
        os.flags(std::ios_base::skipws | std::ios_base::dec);
        os.precision(6);
        os.width(0);
        os.fill(' ');
    }
    StringAppendBuf buf;
    std::ostream os;
    bool busy = false;
};

namespace {

// Set once the thread's stream is destroyed: a statement in a later thread-exit destructor then
// uses a stream of its own.
thread_local bool t_streamGone = false;

// The calling thread's statement stream; busy while a statement composes into it.
struct ThreadStream {
    ~ThreadStream() { t_streamGone = true; }
    Trace::Stream::Buffer buffer;
};

thread_local ThreadStream t_stream;

}  // namespace

Trace::Stream::Stream() {
    if (t_streamGone || t_stream.buffer.busy) {
        m_own = std::make_unique<Buffer>();
        m_buffer = m_own.get();
        return;
    }
    t_stream.buffer.busy = true;
    m_buffer = &t_stream.buffer;
}

Trace::Stream::~Stream() {
    if (m_own) {
        return;
    }
    m_buffer->Reset();
    m_buffer->busy = false;
}

std::ostream& Trace::Stream::Get() { return m_buffer->os; }

const std::string& Trace::Stream::Str() const { return m_buffer->buf.text; }

namespace {

// Appends at most the room left of text (up to its first zero byte) and returns the new end.
char* AppendCut(char* out, char* end, const char* text) {
    const size_t n = strnlen(text, static_cast<size_t>(end - out));
    memcpy(out, text, n);
    return out + n;
}

char* AppendCut(char* out, char* end, const char* text, size_t size) {
    const size_t room = static_cast<size_t>(end - out);
    const size_t n = size < room ? size : room;
    memcpy(out, text, n);
    return out + n;
}

// The calling thread's line text, handed to the sink; busy while the sink has it. Once it is
// destroyed at thread exit, t_lineGone makes later lines use a string of their own.
thread_local bool t_lineGone = false;

struct ThreadLine {
    ~ThreadLine() { t_lineGone = true; }
    std::string text;
    bool busy = false;
};

thread_local ThreadLine t_line;

const std::string& LevelText(TraceLevel level, std::string& other) {
    const auto& table = Trace::GetLevelStrTable();
    auto it = table.find(level);
    if (it != table.end()) {
        return it->second;
    }
    other = Trace::TraceLevel2Str(level);
    return other;
}

}  // namespace

void Trace::WriteLog(TraceLevel level, const std::string& msg, const char* file, int line) {
    if (static_cast<int>(level) >= RouteFloor()) {
        // The logger's sink takes the message alone: the host's logger adds its own time.
        LogRoute* route = LogSinkScope::Current();
        if (route != nullptr && route->Wants(level)) {
            route->Post(level, msg);
        }
    }
    if (static_cast<int>(level) < static_cast<int>(GetMinLevel())) {
        return;
    }
    try {
        std::shared_ptr<ITracer> sink;
        {
            std::lock_guard<std::mutex> lock(s_sinkMutex);
            sink = s_logger;
        }
        if (!sink) {
            return;
        }
        std::string otherLevel;
        const std::string& levelText = LevelText(level, otherLevel);
        const char* fileText = BaseName(file);
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // "%s: %s %s:%d %s\n" into a buffer of 1024 bytes, cut to 1023 characters, without
        // snprintf and without the time text's std::string.
        char buf[1024];
        char* const end = buf + sizeof(buf) - 1;
        char* out = buf;
        char timeText[kTimeTextSize];
        if (FormatTimeInto(tv, timeText)) {
            out = AppendCut(out, end, timeText, kTimeTextSize);
        } else {
            out = AppendCut(out, end, FormatTimeText(tv).c_str());
        }
        out = AppendCut(out, end, ": ", 2);
        out = AppendCut(out, end, levelText.data(), levelText.size());
        out = AppendCut(out, end, " ", 1);
        out = AppendCut(out, end, fileText);
        out = AppendCut(out, end, ":", 1);
        char digits[16];
        const auto conv = std::to_chars(digits, digits + sizeof(digits), line);
        out = AppendCut(out, end, digits, static_cast<size_t>(conv.ptr - digits));
        out = AppendCut(out, end, " ", 1);
        out = AppendCut(out, end, msg.c_str());
        out = AppendCut(out, end, "\n", 1);
        const size_t size = static_cast<size_t>(out - buf);
        if (t_lineGone || t_line.busy) {
            sink->WriteLog(std::string(buf, size));
            return;
        }
        // The thread's line keeps its buffer from one line to the next.
        t_line.busy = true;
        struct Release {
            ~Release() { t_line.busy = false; }
        } release;
        t_line.text.assign(buf, size);
        sink->WriteLog(t_line.text);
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
    {
        std::lock_guard<std::mutex> lock(s_sinkMutex);
        s_logger.swap(next);
    }
    // The old sink, if no writer holds it, is destroyed here, outside the lock.
    next.reset();
    s_hasSink.store(true, std::memory_order_release);
    UpdateGate();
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
