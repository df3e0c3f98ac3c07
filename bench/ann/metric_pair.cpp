#include "bench/ann/metric_pair.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "bench/ann/report.h"

namespace vemo {
namespace korvane {
namespace bench {

namespace {

constexpr double time_ratio_limit = 1.1;

std::string format(char const* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

std::string cell(std::string const& text, std::size_t width) {
    return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
}

// Time per query of cos over that of l2sq; 0 where a side did not search.
double time_ratio(metric_pair_point_t const& point) {
    return point.cos_queries_per_second > 0 ? point.l2sq_queries_per_second / point.cos_queries_per_second : 0;
}

} // namespace

void print_metric_pair(std::ostream& out, metric_pair_t const& pair) {
    out << pair.setup << '\n'
        << "Builds on the wall clock: l2sq " << format("%.2f s", pair.l2sq_build_seconds) << ", cos "
        << format("%.2f s", pair.cos_build_seconds) << ". At each ef both indexes are warmed, then searched in turns\n"
        << "on one thread (l2sq, cos, l2sq, ...), " << pair.passes << " passes each; each side keeps its fastest "
        << "pass, timed by the thread's\nprocessor time\n";
    out << cell("ef", 6) << cell("recall l2sq", 13) << cell("recall cos", 12) << cell("q/s l2sq", 10)
        << cell("q/s cos", 10) << cell("cos time / l2sq time", 22) << '\n';
    for (auto const& point : pair.points) {
        double const ratio = time_ratio(point);
        out << cell(std::to_string(point.expansion), 6) << cell(format("%.4f", point.l2sq_recall), 13)
            << cell(format("%.4f", point.cos_recall), 12) << cell(format("%.0f", point.l2sq_queries_per_second), 10)
            << cell(format("%.0f", point.cos_queries_per_second), 10)
            << cell(ratio > 0 ? format("%.3f", ratio) : "-", 22) << '\n';
    }
    // The graphs differ only by the build's thread interleaving and the last digits of the distances, so the
    // walks should do nearly the same work: if they do not, the ratio compares graphs, not distances.
    bool const counted = std::any_of(pair.points.begin(), pair.points.end(), [](metric_pair_point_t const& point) {
        return !point.l2sq_counters.empty() || !point.cos_counters.empty();
    });
    if (counted) {
        out << "Work per query\n";
        for (auto const& point : pair.points)
            out << "  ef=" << point.expansion << ": l2sq " << point.l2sq_counters << "; cos " << point.cos_counters
                << '\n';
    }

    double worst = 0;
    std::string detail;
    for (auto const& point : pair.points) {
        double const ratio = time_ratio(point);
        if (ratio <= 0)
            continue;
        worst = std::max(worst, ratio);
        detail += (detail.empty() ? "ef=" : ", ef=") + std::to_string(point.expansion) + " " + format("%.3f", ratio);
    }
    out << "Target\n";
    print_target(out,
                 "cos f32 search time / l2sq search time on the same unit-scaled images, same process, interleaved "
                 "(worst ef)",
                 !detail.empty(), worst, time_ratio_limit, false, detail.empty() ? "no ef searched" : detail);
}

} // namespace bench
} // namespace korvane
} // namespace vemo
