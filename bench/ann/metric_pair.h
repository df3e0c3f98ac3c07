#pragma once
// A cos search against an l2sq search of the same unit-length vectors, both indexes in one process and searched
// in turns, so that neither the data, the graph's shape nor the machine's state differs between the sides; cos is
// measured twice, plainly and through kept norms (one dot product per distance); and the text block that reports
// it with its target.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace vemo {
namespace korvane {
namespace bench {

// The indexes compared, in the order they are searched in turns; the figures of each are indexed by it.
enum metric_side_t : std::size_t { l2sq_side, cos_side, kept_norms_side, metric_side_count };

// One side at one search expansion.
struct metric_side_point_t {
    double recall = 0;
    // Fastest pass, per second of the searching thread's processor time; 0 where the side did not search.
    double queries_per_second = 0;
    // engine_t::take_search_counters, "" where not counted.
    std::string counters;
};

// One search expansion, every side.
struct metric_pair_point_t {
    std::size_t expansion = 0;
    metric_side_point_t sides[metric_side_count];
};

struct metric_pair_t {
    std::string setup;      // what was built and searched, without a last newline
    std::size_t passes = 0; // timed passes of each side at each expansion
    double build_seconds[metric_side_count] = {}; // by the wall clock
    std::vector<metric_pair_point_t> points;
};

// The figures of every expansion, then the target line: search time with kept norms / l2sq search time at the
// expansion where kept norms fare worst, within 1.1x; then, for information, the same for plain cos.
void print_metric_pair(std::ostream& out, metric_pair_t const& pair);

} // namespace bench
} // namespace korvane
} // namespace vemo
