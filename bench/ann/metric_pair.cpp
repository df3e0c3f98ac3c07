#include "bench/ann/metric_pair.h"

#include <algorithm>
#include <ostream>

#include "bench/ann/report.h"

namespace vemo {
namespace korvane {
namespace bench {

namespace {

constexpr double time_ratio_limit = 1.1;

// Column heads and work-log names of the sides, in metric_side_t order.
char const* const side_names[metric_side_count] = {"l2sq", "cos", "norms"};

std::string cell(std::string const& text, std::size_t width) {
    return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
}

// A head over several columns, centred over them.
std::string group(std::string const& text, std::size_t width) {
    std::size_t const spare = text.size() < width ? width - text.size() : 0;
    return std::string(spare - spare / 2, ' ') + text + std::string(spare / 2, ' ');
}

// Time per query of `side` over that of l2sq; 0 where either did not search.
double time_ratio(metric_pair_point_t const& point, metric_side_t side) {
    double const l2sq = point.sides[l2sq_side].queries_per_second, other = point.sides[side].queries_per_second;
    return l2sq > 0 && other > 0 ? l2sq / other : 0;
}

// The largest time ratio of `side` over the expansions (0 if none searched), and each expansion's ratio as text.
double worst_ratio(metric_pair_t const& pair, metric_side_t side, std::string& detail) {
    double worst = 0;
    for (auto const& point : pair.points) {
        double const ratio = time_ratio(point, side);
        if (ratio <= 0)
            continue;
        worst = std::max(worst, ratio);
        detail += (detail.empty() ? "ef=" : ", ef=") + std::to_string(point.expansion) + " " + format("%.3f", ratio);
    }
    return worst;
}

} // namespace

void print_metric_pair(std::ostream& out, metric_pair_t const& pair) {
    out << pair.setup << '\n'
        << "Builds on the wall clock: l2sq " << format("%.2f s", pair.build_seconds[l2sq_side]) << ", cos "
        << format("%.2f s", pair.build_seconds[cos_side]) << ", cos with kept norms "
        << format("%.2f s", pair.build_seconds[kept_norms_side]) << ".\nAt each ef the three indexes are warmed, "
        << "then searched in turns on one thread (l2sq, cos, norms, l2sq, ...),\n" << pair.passes
        << " passes each; each side keeps its fastest pass, timed by the thread's processor time.\n"
        << "norms = cos measured through kept norms (one dot product per distance)\n";
    constexpr std::size_t ef_width = 6, recall_width = 8, speed_width = 8, ratio_width = 9;
    out << cell("", ef_width) << "  " << group("recall@10", 3 * recall_width - 2) << "  "
        << group("queries per second", 3 * speed_width - 2) << "  " << group("time / l2sq time", 2 * ratio_width - 2)
        << '\n'
        << cell("ef", ef_width);
    for (char const* name : side_names)
        out << cell(name, recall_width);
    for (char const* name : side_names)
        out << cell(name, speed_width);
    out << cell(side_names[cos_side], ratio_width) << cell(side_names[kept_norms_side], ratio_width) << '\n';
    for (auto const& point : pair.points) {
        out << cell(std::to_string(point.expansion), ef_width);
        for (auto const& side : point.sides)
            out << cell(format("%.4f", side.recall), recall_width);
        for (auto const& side : point.sides)
            out << cell(format("%.0f", side.queries_per_second), speed_width);
        for (metric_side_t side : {cos_side, kept_norms_side}) {
            double const ratio = time_ratio(point, side);
            out << cell(ratio > 0 ? format("%.3f", ratio) : "-", ratio_width);
        }
        out << '\n';
    }
    // Built on one thread the three graphs are the same (on more they differ by the interleaving of insertions),
    // so the walks should do the same work: if they do not, a ratio compares graphs, not distances.
    bool const counted = std::any_of(pair.points.begin(), pair.points.end(), [](metric_pair_point_t const& point) {
        return std::any_of(std::begin(point.sides), std::end(point.sides),
                           [](metric_side_point_t const& side) { return !side.counters.empty(); });
    });
    if (counted) {
        out << "Work per query\n";
        for (auto const& point : pair.points)
            for (std::size_t side = 0; side != metric_side_count; ++side) {
                std::string name = side_names[side];
                name.resize(7, ' ');
                out << cell(side == 0 ? "ef=" + std::to_string(point.expansion) : "", 8) << "  " << name
                    << (point.sides[side].counters.empty() ? "-" : point.sides[side].counters) << '\n';
            }
    }

    // The target is about the option: plain cos normalizes inside every distance, and is shown beside it.
    std::string detail;
    double const worst = worst_ratio(pair, kept_norms_side, detail);
    out << "Target\n";
    print_target(out,
                 "cos f32 with kept norms search time / l2sq search time on the same unit-scaled images, same "
                 "process, interleaved (worst ef)",
                 !detail.empty(), worst, time_ratio_limit, false, detail.empty() ? "no ef searched" : detail);
    std::string plain_detail;
    double const plain_worst = worst_ratio(pair, cos_side, plain_detail);
    out << "  (for information) plain cos f32 search time / l2sq search time, same process, interleaved (worst ef): ";
    if (plain_detail.empty())
        out << "not measured\n";
    else
        out << format("%.3fx", plain_worst) << " (" << plain_detail << ")\n";
}

} // namespace bench
} // namespace korvane
} // namespace vemo
