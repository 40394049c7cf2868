#pragma once

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>

struct timeval;

/// Current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff0Z". Throws std::runtime_error when strftime
/// fails.
std::string GetTimeNow();

/// The time text of GetTimeNow for a given wall-clock time.
std::string FormatTimeText(const struct timeval& tv);

namespace EndpointLog {

enum class TraceLevel : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Fatal = 5 };

/// Hashes an enumeration to its integer value.
struct EnumClassHash {
    template <typename T>
    std::size_t operator()(T t) const {
        return static_cast<std::size_t>(t);
    }
};

/// A trace sink. WriteLog receives one complete, formatted line and may throw on failure.
/// Thread: any; implementations must accept concurrent calls.
class ITracer {
  public:
    virtual ~ITracer() = default;
    virtual void WriteLog(const std::string& line) = 0;
};

/// The process-wide trace facility (static members) and, as an object, a scope trace that writes
/// "Entering <func>" on construction and "Leaving <func>" on destruction.
/// Thread: any. Locks: none; the installed sink is reference counted, so a sink replaced by
/// SetTracer is deleted only after the last line already handed to it has been written.
class Trace {
  public:
    /// Scope trace; copies funcName. Never throws from the destructor.
    Trace(TraceLevel level, const std::string& funcName, const char* file, int line);
    /// Scope trace on a name that outlives it (__func__): nothing is copied, so a disabled scope
    /// trace costs two level tests, inline.
    Trace(TraceLevel level, const char* funcName, const char* file, int line)
        : m_level(level), m_funcText(funcName), m_file(file), m_line(line) {
        if (IsEnabled(m_level)) {
            WriteScopeLine("Entering ");
        }
    }
    ~Trace() {
        if (IsEnabled(m_level)) {
            WriteLeaving();
        }
    }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    /// Filters, formats and hands one line to the sink. Never lets a std::exception escape: a
    /// failure is reported on standard output and the line is lost.
    static void WriteLog(TraceLevel level, const std::string& msg, const char* file, int line);

    static std::string TraceLevel2Str(TraceLevel level);
    /// Exact, case-sensitive name lookup; anything else gives TraceLevel::Warn.
    static TraceLevel TraceLevelFromStr(const std::string& name);

    /// Installs the sink and takes ownership. Throws std::invalid_argument for null.
    static void SetTracer(ITracer* tracer);

    static const std::unordered_map<TraceLevel, std::string, EnumClassHash>& GetLevelStrTable();
    static const std::unordered_map<std::string, TraceLevel>& GetStr2LevelTable();

    /// Sets the file's minimum level. Thread: any.
    static void SetMinLevel(TraceLevel level);
    static TraceLevel GetMinLevel() { return s_minLevel.load(std::memory_order_relaxed); }

    /// True when a line at this level would reach a sink (the file, or the route of the logger
    /// the calling thread works for); nothing is composed otherwise. A line below every sink's
    /// level costs one load and a compare.
    static bool IsEnabled(TraceLevel level) {
        const uint64_t gate = s_gate.load(std::memory_order_relaxed);
        if (static_cast<int>(level) < static_cast<int>(gate & 0xff)) {
            return false;
        }
        return (static_cast<int>(level) >= static_cast<int>(GetMinLevel()) &&
                s_hasSink.load(std::memory_order_relaxed)) ||
               (static_cast<int>(level) >= RouteFloor() && RouteWants(level));
    }

    /// The lowest level that some attached LogRoute takes (LogRoute::kNone without one).
    static int RouteFloor() {
        return static_cast<int>((s_gate.load(std::memory_order_relaxed) >> 8) & 0xff);
    }
    /// Whether the route of the calling thread's LogSinkScope takes a line at this level.
    static bool RouteWants(TraceLevel level);
    /// A route's level moved from `from` to `to` (LogRoute::kNone: detached). Thread: any.
    static void MoveRouteLevel(int from, int to);

    static std::atomic<TraceLevel> s_minLevel;

    /// A reusable stream for one trace statement of the calling thread. It composes into a
    /// per-thread string whose buffer is kept, so a statement allocates nothing once the thread
    /// has written a line that long. A statement nested in another's stream expression gets a
    /// stream of its own. Thread: the calling thread only.
    class Stream {
      public:
        Stream();
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        std::ostream& Get();
        /// The text composed so far; valid until the stream ends.
        const std::string& Str() const;

        struct Buffer;

      private:
        Buffer* m_buffer;
        std::unique_ptr<Buffer> m_own;
    };

  private:
    static std::shared_ptr<ITracer> s_logger;  // read and replaced under a lock of Trace.cpp
    static std::atomic<bool> s_hasSink;
    /// The lowest level any sink takes (bits 0-7), the route floor (bits 8-15), and above them
    /// a version raised on every change, so that a recount that read the levels before another
    /// thread's change cannot store over that thread's own recount.
    static std::atomic<uint64_t> s_gate;

    /// Recomputes s_gate from the file's level, its sink and the attached routes.
    static void UpdateGate();

    void WriteScopeLine(const char* prefix) const;
    /// The "Leaving" line; never throws.
    void WriteLeaving() const noexcept;

    TraceLevel m_level;
    std::string m_funcName;  // the copy, when the name was given as a std::string
    const char* m_funcText;  // the name to write: __func__ or m_funcName's text
    const char* m_file;
    int m_line;
};

}  // namespace EndpointLog

/// Composes and writes a trace line only when `level` is enabled; `expr` is a stream expression.
#define ADD_TRACE(level, expr)                                                            \
    do {                                                                                  \
        if (::EndpointLog::Trace::IsEnabled(level)) {                                     \
            ::EndpointLog::Trace::Stream trace_os_;                                       \
            trace_os_.Get() << expr;                                                      \
            ::EndpointLog::Trace::WriteLog((level), trace_os_.Str(), __FILE__, __LINE__); \
        }                                                                                 \
    } while (0)

/// Opens a scope trace for the enclosing function.
#define ADD_SCOPE_TRACE(level) \
    ::EndpointLog::Trace trace_scope_((level), __func__, __FILE__, __LINE__)

/// Opens a scope trace under `name`: for a function that stands in for another one.
#define ADD_SCOPE_TRACE_AS(level, name) \
    ::EndpointLog::Trace trace_scope_((level), (name), __FILE__, __LINE__)
