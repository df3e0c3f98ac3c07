#pragma once
// The common face of every index the side-by-side benchmark measures, and the figures it reports for each.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ann/dataset.h"

namespace vemo {
namespace korvane {
namespace bench {

// Connectivity and insertion expansion shared by every engine so that the graphs are comparable.
constexpr std::size_t shared_connectivity = 16;
constexpr std::size_t shared_insertion_expansion = 128;

class engine_t {
  public:
    virtual ~engine_t() = default;
    // Label in the table, for example "hnswlib f32".
    virtual std::string name() const = 0;
    // Inserts every base row under its row number as key, from `threads` threads.
    virtual void build(dataset_t const& base, std::size_t threads) = 0;
    virtual void set_search_expansion(std::size_t expansion) = 0;
    // Searches the given queries one after another on the calling thread; writes `k` ids per query, -1 where
    // fewer were found.
    virtual void search(dataset_t const& queries, std::size_t first, std::size_t count, std::size_t k,
                        std::int64_t* ids) = 0;
    // The index's own size in bytes (graph, vectors, lookup tables), computed from its structures.
    virtual double index_bytes() const = 0;
    // Bytes taken by the stored vectors alone.
    virtual double vector_bytes() const = 0;
    // Persists the index for the Java run; engines that cannot return false.
    virtual bool save(std::string const& /*path*/) const { return false; }
    // Work done by the searches since the last call, per query, as text for the log ("" if not counted).
    virtual std::string take_search_counters() { return {}; }
    // Takes a saved index instead of building one (for profiling searches alone); false if unsupported.
    virtual bool load(std::string const& /*path*/) { return false; }
};

// The peers' `metric` is "l2sq" or "ip" (inner product, what both advise for unit vectors); their labels do not
// name it, as one report holds one metric.
std::unique_ptr<engine_t> make_hnswlib_engine(std::size_t dims, std::size_t connectivity = shared_connectivity,
                                              std::size_t insertion_expansion = shared_insertion_expansion,
                                              std::string const& metric = "l2sq");
std::unique_ptr<engine_t> make_faiss_engine(std::size_t dims, std::string const& metric = "l2sq");
// `scalar` is one of "f32", "f16", "bf16", "i8"; `scratch_path` is a file the engine may write and removes;
// `metric` is "l2sq" or "cos", named in the engine's label when not l2sq unless `metric_in_name` is false (a report
// of one metric, where "korvane f32" must stay the name its comparisons look for).
std::unique_ptr<engine_t> make_korvane_engine(std::size_t dims, std::string const& scalar,
                                              std::string const& scratch_path, std::string const& metric = "l2sq",
                                              bool metric_in_name = true);

struct search_point_t {
    std::size_t expansion = 0;
    double recall = 0;
    double queries_per_second = 0;
    // On two threads, measured at the smallest expansion reaching recall 0.99 only (0 = not measured).
    double two_thread_queries_per_second = 0;
};

// One line of the table: what an engine cost to build and how it searched at each expansion.
struct engine_report_t {
    std::string name;
    double build_seconds = 0;     // by the wall clock
    double build_cpu_seconds = 0; // processor time of the whole process across the build, every thread's
    double rss_mib = 0;     // growth of the process's resident set across the build
    double index_mib = 0;   // engine_t::index_bytes
    double vectors_mib = 0; // engine_t::vector_bytes
    double heap_mib = -1;   // growth of the Java heap in use after a collection, across the build (-1 = no heap)
    // Where the engine ran: "C++" for this program, "Java 17" and the like for the Java benchmarks; empty for
    // the rows of the binding benchmark, which measure our own Java binding against C++ and no peer.
    std::string platform;
    std::vector<search_point_t> points;
};

// Tab-separated form, one line per search point, shared with the Java benchmarks: name, build seconds, rss MiB,
// index MiB, vectors MiB, expansion, recall, queries per second, then optionally heap MiB, two-thread queries
// per second, build processor seconds and platform (the binding benchmark writes the first eight only).
void append_report(std::string const& path, engine_report_t const& report);
std::vector<engine_report_t> read_reports(std::string const& path);

} // namespace bench
} // namespace korvane
} // namespace vemo
