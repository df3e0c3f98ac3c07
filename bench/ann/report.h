#pragma once
// The table and the plot built from the tab-separated figures of every engine's run.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "bench/ann/engine.h"

namespace vemo {
namespace korvane {
namespace bench {

// Build and memory per engine, recall@k and queries per second per expansion, the two-thread speeds, every
// engine's speed at equal recall against ours and against hnswlib's, and the targets, each printed met or missed.
// `k` is the number of neighbours the figures' searches asked for, which the headings name.
void print_table(std::ostream& out, std::vector<engine_report_t> const& reports, std::size_t k = 10);

// `value` through a printf pattern of one double ("%.2f s").
std::string format(char const* pattern, double value);

// One target line, "  what: 1.050x (target <= 1.1x) MET  [detail]", or "  what: not measured (detail)" unless
// `known`; `at_least` says that the ratio meets the target at or above `limit`, otherwise at or below it.
void print_target(std::ostream& out, std::string const& what, bool known, double ratio, double limit, bool at_least,
                  std::string const& detail);

// An engine's queries per second at the given recall, interpolated along its sweep between the two expansions
// around it (its smallest expansion's speed if that one already reaches it); 0 where it never does.
double queries_per_second_at(engine_report_t const& report, double recall);

// One panel of a plot: the engines' sweeps at one k, drawn from the data file at `data_path`.
struct plot_panel_t {
    std::string data_path;
    std::vector<engine_report_t> reports;
    std::string title;
    std::size_t k = 10;
};

// Writes each panel's data file (one block per engine: recall, queries per second) and a gnuplot script that draws
// the panels one above the other into `png_path`. Throws std::runtime_error naming a file it cannot write.
void write_plot(std::string const& script_path, std::string const& png_path, std::vector<plot_panel_t> const& panels);

} // namespace bench
} // namespace korvane
} // namespace vemo
