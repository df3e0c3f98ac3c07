#pragma once
// A cos search against an l2sq search of the same unit-length vectors, both indexes in one process and searched
// in turns, so that neither the data, the graph's shape nor the machine's state differs between the two sides;
// and the text block that reports it with its target.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace vemo {
namespace korvane {
namespace bench {

// One search expansion, both sides.
struct metric_pair_point_t {
    std::size_t expansion = 0;
    double l2sq_recall = 0, cos_recall = 0;
    // Fastest pass of each side, per second of the searching thread's processor time.
    double l2sq_queries_per_second = 0, cos_queries_per_second = 0;
    // engine_t::take_search_counters of each side, "" where not counted.
    std::string l2sq_counters, cos_counters;
};

struct metric_pair_t {
    std::string setup;      // what was built and searched, without a last newline
    std::size_t passes = 0; // timed passes of each side at each expansion
    double l2sq_build_seconds = 0, cos_build_seconds = 0; // by the wall clock
    std::vector<metric_pair_point_t> points;
};

// The figures of every expansion, then the target line: cos search time / l2sq search time at the expansion where
// cos fares worst, within 1.1x.
void print_metric_pair(std::ostream& out, metric_pair_t const& pair);

} // namespace bench
} // namespace korvane
} // namespace vemo
