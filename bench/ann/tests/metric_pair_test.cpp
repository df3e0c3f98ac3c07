#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bench/ann/metric_pair.h"

using namespace vemo::korvane::bench;

namespace {

// The target line of a pair whose sides searched at the given (expansion, l2sq q/s, cos q/s).
std::string target_line(std::vector<std::tuple<std::size_t, double, double>> const& speeds) {
    metric_pair_t pair;
    pair.passes = 3;
    for (auto const& [expansion, l2sq, cos] : speeds) {
        metric_pair_point_t point;
        point.expansion = expansion;
        point.l2sq_queries_per_second = l2sq;
        point.cos_queries_per_second = cos;
        pair.points.push_back(point);
    }
    std::ostringstream out;
    print_metric_pair(out, pair);
    std::string const text = out.str();
    std::size_t const last = text.rfind('\n', text.size() - 2);
    return text.substr(last + 1);
}

} // namespace

TEST(MetricPair, TheSlowestExpansionOfCosDecidesTheTarget) {
    struct case_t {
        char const* what;
        std::vector<std::tuple<std::size_t, double, double>> speeds;
        char const* expected; // in the target line
    };
    std::vector<case_t> const cases = {
        // Time ratios 1.05, 1.125, 1.0: the middle ef decides, though neither the first nor the last.
        {"one ef over", {{10, 2100, 2000}, {32, 900, 800}, {256, 500, 500}}, "1.125x (target <= 1.1x) MISSED"},
        {"all within", {{10, 2100, 2000}, {32, 880, 800}}, "1.100x (target <= 1.1x) MET"},
        // cos faster than l2sq everywhere is met too.
        {"cos faster", {{10, 1000, 1250}}, "0.800x (target <= 1.1x) MET  [ef=10 0.800]"},
        {"nothing searched", {}, "not measured"},
    };
    for (auto const& c : cases) {
        std::string const line = target_line(c.speeds);
        EXPECT_NE(line.find("cos f32 search time / l2sq search time"), std::string::npos) << c.what << ": " << line;
        EXPECT_NE(line.find(c.expected), std::string::npos) << c.what << ": " << line;
    }
    EXPECT_NE(target_line({{10, 2100, 2000}, {32, 900, 800}}).find("[ef=10 1.050, ef=32 1.125]"), std::string::npos);
}
