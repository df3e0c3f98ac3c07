#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/ann/metric_pair.h"

using namespace vemo::korvane::bench;

namespace {

// Queries per second of l2sq, plain cos and cos with kept norms at one expansion.
using speeds_t = std::tuple<std::size_t, double, double, double>;

// The target line and the line after it (plain cos, for information) of a pair searched at the given speeds.
std::pair<std::string, std::string> last_lines(std::vector<speeds_t> const& speeds) {
    metric_pair_t pair;
    pair.passes = 3;
    for (auto const& [expansion, l2sq, cos, norms] : speeds) {
        metric_pair_point_t point;
        point.expansion = expansion;
        point.sides[l2sq_side].queries_per_second = l2sq;
        point.sides[cos_side].queries_per_second = cos;
        point.sides[kept_norms_side].queries_per_second = norms;
        pair.points.push_back(point);
    }
    std::ostringstream out;
    print_metric_pair(out, pair);
    std::string const text = out.str();
    std::size_t const last = text.rfind('\n', text.size() - 2);
    std::size_t const before = text.rfind('\n', last - 1);
    return {text.substr(before + 1, last - before), text.substr(last + 1)};
}

} // namespace

TEST(MetricPair, TheSlowestExpansionWithKeptNormsDecidesTheTarget) {
    struct case_t {
        char const* what;
        std::vector<speeds_t> speeds;
        char const* target;      // in the target line
        char const* information; // in the plain cos line
    };
    std::vector<case_t> const cases = {
        // Kept norms 1.05, 1.125, 1.0: the middle ef decides, though neither the first nor the last; plain cos
        // (1.2, 1.125, 1.25) is worst at the last one and does not decide.
        {"one ef over",
         {{10, 2100, 1750, 2000}, {32, 900, 800, 800}, {256, 500, 400, 500}},
         "1.125x (target <= 1.1x) MISSED  [ef=10 1.050, ef=32 1.125, ef=256 1.000]",
         "1.250x (ef=10 1.200, ef=32 1.125, ef=256 1.250)"},
        // Plain cos far over the limit leaves the target met.
        {"all within", {{10, 2100, 1000, 2000}, {32, 880, 400, 800}}, "1.100x (target <= 1.1x) MET", "2.200x"},
        {"faster than l2sq", {{10, 1000, 900, 1250}}, "0.800x (target <= 1.1x) MET  [ef=10 0.800]", "1.111x"},
        // A side that did not search has no ratio; the other still has its own.
        {"kept norms not searched", {{10, 1000, 900, 0}}, "not measured", "1.111x"},
        {"nothing searched", {}, "not measured", "not measured"},
    };
    for (auto const& c : cases) {
        auto const [target, information] = last_lines(c.speeds);
        EXPECT_NE(target.find("cos f32 with kept norms search time / l2sq search time"), std::string::npos)
            << c.what << ": " << target;
        EXPECT_NE(target.find(c.target), std::string::npos) << c.what << ": " << target;
        EXPECT_NE(information.find("(for information) plain cos f32 search time / l2sq search time"),
                  std::string::npos)
            << c.what << ": " << information;
        EXPECT_NE(information.find(c.information), std::string::npos) << c.what << ": " << information;
    }
}
