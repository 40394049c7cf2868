// Formatting cost per event of the Fluentd benchmark's record (bench/fluentd/run.rb's SAMPLE), in
// chunks of 9,000 events as Fluentd's buffer hands them over: the library's EventFormatter
// against a lean formatter that writes the same bytes, in one run, rounds alternating.
//
// The lean formatter is what the job needs and nothing more: one msgpack-cxx visitor pass over
// the chunk with a parser context kept for the chunk, the record's fields in a fixed array, one
// output buffer sized ahead and written through a pointer, the last schema's head remembered;
// nothing on the heap per record. It handles only what the benchmark sends (a flat map of string
// keys; strings without bytes to escape, integers, floats) and checks its output against the
// library's.
//
//   outqarv_bench_formatter [ROUNDS] [EVENTS] [lib|lean]
//
// With lib or lean, only that formatter runs its rounds (for a profiler or callgrind).
//
// Uses only the formatter's long-standing interface, so that it builds against older trees too.

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <msgpack.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "DjsonLogItem.h"
#include "EventBatch.h"
#include "EventFormatter.h"

namespace {

double ThreadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// [EventTime, {"host"=>..., "level"=>..., "msg"=>..., "status"=>200, "duration_ms"=>12.5}] as
// Ruby's msgpack writes it: a float64 for the float, fixstr keys and values.
std::string BenchChunk(size_t events) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> p(buffer);
    const auto str = [&p](std::string_view s) {
        p.pack_str(static_cast<uint32_t>(s.size()));
        p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
    };
    for (size_t i = 0; i < events; ++i) {
        p.pack_array(2);
        const char time[8] = {0x65, 0x53, static_cast<char>(0xF1), 0x00, 0x07, 0x5B, 0x0D, 0x15};
        p.pack_ext(8, 0);
        p.pack_ext_body(time, 8);
        p.pack_map(5);
        str("host");
        str("web-01.example.net");
        str("level");
        str("info");
        str("msg");
        str("GET /api/v1/orders/4711");
        str("status");
        p.pack_uint8(200);
        str("duration_ms");
        const char f64[9] = {static_cast<char>(0xCB), 0x40, 0x29, 0, 0, 0, 0, 0, 0};  // 12.5
        buffer.write(f64, sizeof(f64));
    }
    return std::string(buffer.data(), buffer.size());
}

class LeanFormatter {
  public:
    struct Record {
        size_t offset;
        size_t size;
    };

    void Format(const char* bytes, size_t size) {
        // Room for every text ahead: the benchmark's texts are under twice their entries.
        if (m_out.size() < 2 * size + 4096) {
            m_out.resize(2 * size + 4096);
        }
        m_w = m_out.data();
        m_records.clear();
        Visitor visitor(*this);
        msgpack::detail::parse_helper<Visitor> parser(visitor);
        size_t offset = 0;
        while (offset < size) {
            visitor.Reset();
            if (parser.execute(bytes, size, offset) != msgpack::PARSE_SUCCESS) {
                std::fprintf(stderr, "lean: unexpected bytes\n");
                std::exit(1);
            }
            PutRecord();
        }
    }

    std::string_view Text(size_t i) const {
        return std::string_view(m_out).substr(m_records[i].offset, m_records[i].size);
    }
    size_t Size() const { return m_records.size(); }

  private:
    struct Field {
        std::string_view name;
        std::string_view type;
        const char* value;
        size_t valueSize;
    };

    struct Visitor : msgpack::null_visitor {
        explicit Visitor(LeanFormatter& f) : lean(f) {}
        void Reset() {
            inKey = false;
            lean.m_count = 0;
            lean.m_v = lean.m_values;
        }
        bool start_map_key() { return inKey = true; }
        bool end_map_key() { return !(inKey = false); }
        bool visit_str(const char* p, uint32_t n) {
            if (inKey) {
                lean.m_fields[lean.m_count].name = std::string_view(p, n);
                return true;
            }
            char* start = lean.m_v;
            *lean.m_v++ = '"';
            std::memcpy(lean.m_v, p, n);
            lean.m_v += n;
            *lean.m_v++ = '"';
            return Value(start, "string");
        }
        bool visit_positive_integer(uint64_t v) {
            char* start = lean.m_v;
            lean.m_v = std::to_chars(lean.m_v, lean.m_v + 24, v).ptr;
            return Value(start, "long");
        }
        bool visit_float64(double v) {
            char* start = lean.m_v;
            lean.m_v = std::to_chars(lean.m_v, lean.m_v + 32, v).ptr;
            return Value(start, "double");
        }
        bool visit_ext(const char*, uint32_t) { return true; }  // the time, not written
        bool Value(const char* start, std::string_view type) {
            Field& field = lean.m_fields[lean.m_count++];
            field.type = type;
            field.value = start;
            field.valueSize = static_cast<size_t>(lean.m_v - start);
            return true;
        }

        LeanFormatter& lean;
        bool inKey = false;
    };

    void Put(std::string_view s) {
        std::memcpy(m_w, s.data(), s.size());
        m_w += s.size();
    }

    void PutRecord() {
        std::array<const Field*, 16> sorted;
        for (size_t i = 0; i < m_count; ++i) {
            // Insertion sort: a handful of fields.
            size_t j = i;
            while (j > 0 && m_fields[i].name < sorted[j - 1]->name) {
                sorted[j] = sorted[j - 1];
                --j;
            }
            sorted[j] = &m_fields[i];
        }
        // The same names and types in the same order make the same schema as last time.
        bool same = m_count == m_lastCount;
        for (size_t i = 0; same && i < m_count; ++i) {
            same = sorted[i]->name == m_lastNames[i] && sorted[i]->type == m_lastTypes[i];
        }
        if (!same) {
            std::string schema = "[";
            for (size_t i = 0; i < m_count; ++i) {
                schema.append(i == 0 ? "[\"" : ",[\"").append(sorted[i]->name);
                schema.append("\",\"").append(sorted[i]->type).append("\"]");
                m_lastNames[i] = std::string(sorted[i]->name);
                m_lastTypes[i] = std::string(sorted[i]->type);
            }
            schema.push_back(']');
            m_lastCount = m_count;
            const unsigned long id =
                EndpointLog::DjsonLogItem::GetIdMgr().FindOrInsert(schema, schema + ",");
            m_head = std::to_string(id) + "," + schema + ",[";
        }
        char* const start = m_w;
        Put(m_head);
        for (size_t i = 0; i < m_count; ++i) {
            if (i != 0) {
                *m_w++ = ',';
            }
            std::memcpy(m_w, sorted[i]->value, sorted[i]->valueSize);
            m_w += sorted[i]->valueSize;
        }
        *m_w++ = ']';
        m_records.push_back(
            Record{static_cast<size_t>(start - m_out.data()), static_cast<size_t>(m_w - start)});
    }

    std::array<Field, 16> m_fields;
    size_t m_count = 0;
    char m_values[4096];
    char* m_v = m_values;
    size_t m_lastCount = 0;
    std::array<std::string, 16> m_lastNames;
    std::array<std::string, 16> m_lastTypes;
    std::string m_head;
    std::string m_out;
    char* m_w = nullptr;
    std::vector<Record> m_records;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    const size_t events = argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 9000;
    const std::string chunk = BenchChunk(events);

    EndpointLog::EventFormatter formatter{EndpointLog::EventFormatter::Options{}};
    LeanFormatter lean;
    EndpointLog::EventBatch reused;
    // Byte for byte the same texts, or the comparison means nothing.
    formatter.Format("bench.sample", chunk.data(), chunk.size(), reused);
    lean.Format(chunk.data(), chunk.size());
    if (reused.Size() != events || lean.Size() != events) {
        std::fprintf(stderr, "record counts differ: %zu %zu\n", reused.Size(), lean.Size());
        return 1;
    }
    for (size_t i = 0; i < events; ++i) {
        if (reused.Text(i) != lean.Text(i)) {
            std::fprintf(stderr, "record %zu differs:\n%.*s\n%.*s\n", i,
                         static_cast<int>(reused.Text(i).size()), reused.Text(i).data(),
                         static_cast<int>(lean.Text(i).size()), lean.Text(i).data());
            return 1;
        }
    }

    const std::string only = argc > 3 ? argv[3] : "";
    if (!only.empty()) {
        for (int round = 0; round < rounds; ++round) {
            if (only == "lib") {
                reused.Clear();
                formatter.Format("bench.sample", chunk.data(), chunk.size(), reused);
            } else {
                lean.Format(chunk.data(), chunk.size());
            }
        }
        return 0;
    }
    std::vector<double> libReused, libFresh, leanTimes;
    for (int round = 0; round < rounds; ++round) {
        double t0 = ThreadCpuSeconds();
        reused.Clear();
        formatter.Format("bench.sample", chunk.data(), chunk.size(), reused);
        double t1 = ThreadCpuSeconds();
        {
            // As send_events does: a batch of its own per chunk.
            EndpointLog::EventBatch fresh;
            formatter.Format("bench.sample", chunk.data(), chunk.size(), fresh);
        }
        double t2 = ThreadCpuSeconds();
        lean.Format(chunk.data(), chunk.size());
        double t3 = ThreadCpuSeconds();
        libReused.push_back((t1 - t0) / static_cast<double>(events) * 1e6);
        libFresh.push_back((t2 - t1) / static_cast<double>(events) * 1e6);
        leanTimes.push_back((t3 - t2) / static_cast<double>(events) * 1e6);
    }
    const double l = Median(leanTimes);
    std::printf("chunk: %zu events, %zu bytes (%.1f B/event), text %zu B/event; %d rounds\n",
                events, chunk.size(), static_cast<double>(chunk.size()) / events,
                reused.Text(0).size(), rounds);
    std::printf("lean formatter              %.4f us/event\n", l);
    std::printf("library, batch reused       %.4f us/event  (%.2fx lean)\n", Median(libReused),
                Median(libReused) / l);
    std::printf("library, batch per chunk    %.4f us/event  (%.2fx lean)\n", Median(libFresh),
                Median(libFresh) / l);
    return 0;
}
