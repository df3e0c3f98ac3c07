/*
 * Turns benchmark results into text and plots. append_report writes one tab-separated row per
 * search point, and read_reports merges the rows of repeated runs of each engine, taking medians
 * of their speeds and build times. print_table then prints build and memory figures, then recall
 * and speed grids over every expansion seen, then comparisons and target lines against the peers,
 * hnswlib, the code-walking configurations and the Java binding. Every comparison at equal recall
 * goes through queries_per_second_at, which interpolates along an engine's sweep. write_plot
 * writes a gnuplot script and one data file per panel.
 */
#include "bench/ann/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vemo {
namespace korvane {
namespace bench {

namespace {

// The recall at which "smallest ef reaching the goal" is judged, in the targets and the two-thread
// table alike.
constexpr double recall_goal = 0.99;
// The C++ searches the Java benchmark runs in its own process, between the passes of the binding.
constexpr char const* in_jvm_name = "korvane f32 (C++ in the JVM)";

// Returns the first report of that name; after read_reports each name appears once, so it is also
// the only one.
engine_report_t const* find(std::vector<engine_report_t> const& reports, std::string const& name) {
    for (auto const& report : reports)
        if (report.name == name)
            return &report;
    return nullptr;
}

// The point of the smallest expansion whose recall reaches the goal, or null.
search_point_t const* first_reaching_goal(engine_report_t const* report) {
    if (!report)
        return nullptr;
    search_point_t const* best = nullptr;
    // Scans every point rather than the first match, so the result is the smallest qualifying
    // expansion even if the points are unsorted.
    for (auto const& point : report->points)
        if (point.recall >= recall_goal && (!best || point.expansion < best->expansion))
            best = &point;
    return best;
}

search_point_t const* at_expansion(engine_report_t const* report, std::size_t expansion) {
    if (report)
        for (auto const& point : report->points)
            if (point.expansion == expansion)
                return &point;
    return nullptr;
}

} // namespace

// The pattern must consume exactly one double; output longer than 63 characters is cut off by
// snprintf.
std::string format(char const* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

void print_target(std::ostream& out, std::string const& what, bool known, double ratio, double limit, bool at_least,
                  std::string const& detail) {
    out << "  " << what << ": ";
    if (!known) {
        out << "not measured (" << detail << ")\n";
        return;
    }
    bool met = at_least ? ratio >= limit : ratio <= limit;
    out << format("%.3f", ratio) << "x (target " << (at_least ? ">= " : "<= ") << format("%.1f", limit) << "x) "
        << (met ? "MET" : "MISSED") << "  [" << detail << "]\n";
}

namespace {

// The recall levels at which every engine is compared with ours.
constexpr double compared_recalls[] = {0.90, 0.95, 0.99};

// Names beginning with "korvane" count as ours, Java and in-JVM rows included.
bool is_ours(engine_report_t const& report) { return report.name.rfind("korvane", 0) == 0; }

// The binding benchmark's rows carry no platform: they measure our binding against our C++, no peer.
bool is_compared(engine_report_t const& report) { return !report.platform.empty(); }

// Peers are full precision when they search f32 vectors; the others (scalar-quantized, product-quantized) are
// quantized configurations.
bool is_full_precision(engine_report_t const& report) { return report.name.find("f32") != std::string::npos; }

// Our configuration with the given storage that ran where `engine` ran: our C++ engine for the C++ peers, our
// Java API for the Java ones.
engine_report_t const* ours_beside(std::vector<engine_report_t> const& reports, engine_report_t const& engine,
                                   std::string const& scalar) {
    // A C++ peer is set against "korvane f32"; any other platform against "korvane Java f32"; null
    // if that row is absent.
    return find(reports, engine.platform == "C++" ? "korvane " + scalar : "korvane Java " + scalar);
}

std::string speed_cell(double queries_per_second) {
    // A zero speed comes from queries_per_second_at when no point reached the level.
    return queries_per_second > 0 ? format("%.0f", queries_per_second) : "not reached";
}

std::string ratio_cell(double ours, double theirs) {
    return ours > 0 && theirs > 0 ? format("%.2fx", ours / theirs) : "-";
}

// Only rows of a compared, non-C++ platform appear, each at its own smallest ef reaching 0.99.
template <typename name_cell_t, typename cell_t>
void print_two_threads(std::ostream& out, std::vector<engine_report_t> const& reports, name_cell_t name_cell,
                       cell_t cell, std::string const& at) {
    bool any = false;
    for (auto const& report : reports)
        for (auto const& point : report.points)
            any = any || point.two_thread_queries_per_second > 0;
    // The whole section is skipped when no point of any engine has a two-thread figure.
    if (!any)
        return;
    out << "\nTwo search threads at the smallest ef reaching " << at << " 0.99 (each thread timed by its own\n"
           "processor time, the slower one decides; the C++ engines were searched on one thread only)\n";
    out << name_cell("engine") << cell("ef", 6) << cell("1 thread", 11) << cell("2 threads", 11)
        << cell("scaling", 9) << '\n';
    for (auto const& report : reports) {
        if (!is_compared(report) || report.platform == "C++")
            continue;
        search_point_t const* goal = first_reaching_goal(&report);
        out << name_cell(report.name);
        if (!goal) {
            out << "  never reaches 0.99\n";
            continue;
        }
        // Scaling is two-thread over one-thread speed, for example 1800 / 1000 = 1.80x; "-" where
        // no two-thread figure was kept.
        double const two = goal->two_thread_queries_per_second;
        out << cell(std::to_string(goal->expansion), 6) << cell(format("%.0f", goal->queries_per_second), 11)
            << cell(two > 0 ? format("%.0f", two) : "-", 11)
            << cell(two > 0 ? format("%.2fx", two / goal->queries_per_second) : "-", 9) << '\n';
    }
}

template <typename name_cell_t, typename cell_t>
void print_peer_ratios(std::ostream& out, std::vector<engine_report_t> const& reports, name_cell_t name_cell,
                       cell_t cell, std::string const& at) {
    // Binding-benchmark rows alone give no peer section.
    if (std::none_of(reports.begin(), reports.end(), is_compared))
        return;
    out << "\nQueries per second at equal " << at << " (one thread; interpolated along each engine's sweep, the\n"
           "logarithm of the speed linear in recall; an engine above a level at its smallest ef counts that ef's\n"
           "speed), and ours against each: \"f32\" = korvane f32 q/s / the engine's q/s, \"f16\" likewise (above\n"
           "1.00x we are faster; C++ engines against our C++ runs, Java ones against our Java API); build = the\n"
           "engine's build processor time / our f32's (above 1.00x we build with less work; on a machine shared with\n"
           "other work the wall clock of builds run minutes apart compares the machine's load more than the engines)\n";
    out << name_cell("engine");
    for (double recall : compared_recalls)
        out << cell("q/s@" + format("%.2f", recall), 12) << cell("f32", 8) << cell("f16", 8);
    out << cell("CPU s", 9) << cell("build", 8) << '\n';
    for (auto const& report : reports) {
        if (!is_compared(report))
            continue;
        // Either may be null, so its ratio cells show "-".
        engine_report_t const* full = ours_beside(reports, report, "f32");
        engine_report_t const* half = ours_beside(reports, report, "f16");
        out << name_cell(report.name);
        for (double recall : compared_recalls) {
            double const theirs = queries_per_second_at(report, recall);
            out << cell(speed_cell(theirs), 12)
                << cell(full ? ratio_cell(queries_per_second_at(*full, recall), theirs) : "-", 8)
                << cell(half ? ratio_cell(queries_per_second_at(*half, recall), theirs) : "-", 8);
        }
        // The build ratio is the engine's processor seconds over our f32's, so above 1.00x ours
        // took less processor time.
        out << cell(format("%.2f", report.build_cpu_seconds), 9)
            << cell(full ? ratio_cell(report.build_cpu_seconds, full->build_cpu_seconds) : "-", 8) << '\n';
    }
}

// Every engine against hnswlib at M = 16, efConstruction = 128, the yardstick the field's benchmarks share.
template <typename name_cell_t, typename cell_t>
void print_hnswlib_ratios(std::ostream& out, std::vector<engine_report_t> const& reports, name_cell_t name_cell,
                          cell_t cell, std::string const& at) {
    // Without a row named exactly "hnswlib f32" this section prints nothing; hnswlib's own row
    // compares with itself at 1.00x.
    engine_report_t const* peer = find(reports, "hnswlib f32");
    if (!peer)
        return;
    out << "\nEvery engine against hnswlib f32 at equal " << at << " (queries per second interpolated as above; the\n"
           "ratio = the engine's q/s / hnswlib's, above 1.00x faster than hnswlib; memory = the engine's index /\n"
           "hnswlib's)\n";
    out << name_cell("engine");
    for (double recall : compared_recalls)
        out << cell("q/s@" + format("%.2f", recall), 12) << cell("ratio", 8);
    out << cell("memory", 8) << '\n';
    for (auto const& report : reports) {
        if (!is_compared(report))
            continue;
        out << name_cell(report.name);
        for (double recall : compared_recalls) {
            double const theirs = queries_per_second_at(report, recall);
            out << cell(speed_cell(theirs), 12) << cell(ratio_cell(theirs, queries_per_second_at(*peer, recall)), 8);
        }
        // Memory compares the library-reported index sizes, not resident sets.
        out << cell(ratio_cell(report.index_mib, peer->index_mib), 8) << '\n';
    }
}

// Collects the lines first so that nothing, not even the heading, is printed when no peer gives a
// target; met and missed are counted over judged lines only.
void print_peer_targets(std::ostream& out, std::vector<engine_report_t> const& reports) {
    std::vector<std::string> lines;
    std::size_t met = 0, missed = 0;
    auto judge = [&](std::string const& what, double ratio, std::string const& detail) {
        // Met only strictly above 1.0; a zero ratio, where ours never reached the level, counts as
        // missed.
        bool const ok = ratio > 1.0;
        (ok ? met : missed)++;
        lines.push_back("  " + what + ": " + (ratio > 0 ? format("%.2fx", ratio) : std::string("-")) + " " +
                        (ok ? "MET" : "MISSED") + "  [" + detail + "]");
    };
    // At every level the peer reaches: ours must reach it too, and faster.
    auto compare_speed = [&](engine_report_t const& ours, engine_report_t const& peer) {
        for (double recall : compared_recalls) {
            double const theirs = queries_per_second_at(peer, recall);
            std::string const what = ours.name + " vs " + peer.name + " at recall " + format("%.2f", recall);
            // A level the peer never reaches gives an informational line and is not counted as met
            // or missed.
            if (theirs <= 0) {
                lines.push_back("  " + what + ": no target, " + peer.name + " does not reach it");
                continue;
            }
            double const mine = queries_per_second_at(ours, recall);
            judge(what, mine > 0 ? mine / theirs : 0,
                  speed_cell(mine) + " vs " + format("%.0f", theirs) + " q/s");
        }
    };
    for (auto const& peer : reports) {
        // Binding rows and our own rows are never treated as peers.
        if (!is_compared(peer) || is_ours(peer))
            continue;
        // A peer whose name contains "f32" is held to our f32 in speed and build; the others only
        // to our f16 and bf16 speeds.
        if (is_full_precision(peer)) {
            engine_report_t const* ours = ours_beside(reports, peer, "f32");
            if (!ours) {
                lines.push_back("  " + peer.name + ": not compared, our f32 did not run beside it");
                continue;
            }
            compare_speed(*ours, peer);
            // Peer processor seconds over ours; for example, 30 s against our 20 s gives 1.50x,
            // met.
            judge(ours->name + " build vs " + peer.name,
                  ours->build_cpu_seconds > 0 ? peer.build_cpu_seconds / ours->build_cpu_seconds : 0,
                  "processor " + format("%.2f s", ours->build_cpu_seconds) + " vs " +
                      format("%.2f s", peer.build_cpu_seconds) + "; wall clock " +
                      format("%.2f s", ours->build_seconds) + " vs " + format("%.2f s", peer.build_seconds));
        } else {
            // A quantized peer gets no line at all when neither our f16 nor our bf16 ran beside
            // it.
            for (char const* scalar : {"f16", "bf16"})
                if (engine_report_t const* ours = ours_beside(reports, peer, scalar))
                    compare_speed(*ours, peer);
        }
    }
    if (lines.empty())
        return;
    out << "\nTargets against the peers (our speed / theirs at equal recall, their build processor time / ours; met above\n"
           "1.00x): our f32 ahead of every full-precision peer at each level and in build time, our f16 and bf16\n"
           "ahead of every quantized peer at the levels it reaches\n";
    for (auto const& line : lines)
        out << line << '\n';
    out << "  " << met << " met, " << missed << " missed\n";
}

} // namespace

/// The targets of walking on codes: our C++ engines with codes against hnswlib at M = 16, efConstruction = 128, and
/// against hnswlib's best at efConstruction 500 over M in {16, 32, 48}; build work; the codes' memory (the growth
/// over the same engine without codes, korvane f16 for "korvane f16 codes4 ...", against the f32 vectors).
void print_code_targets(std::ostream& out, std::vector<engine_report_t> const& reports, std::string const& at) {
    engine_report_t const* peer = find(reports, "hnswlib f32");
    std::vector<engine_report_t const*> tuned;
    // Tuned peers are the rows whose names start with "hnswlib f32 M" and mention efC500, as
    // hnswlib's name() gives for non-shared settings.
    for (auto const& report : reports)
        if (report.name.rfind("hnswlib f32 M", 0) == 0 && report.name.find("efC500") != std::string::npos)
            tuned.push_back(&report);
    bool any = false;
    for (auto const& ours : reports) {
        std::size_t const codes = ours.name.find(" codes");
        // Only our C++ rows with " codes" in the name qualify, for example "korvane f16 codes4
        // rerank 2".
        if (ours.platform != "C++" || ours.name.rfind("korvane ", 0) != 0 || codes == std::string::npos)
            continue;
        // Cutting at " codes" names the same engine without codes, "korvane f16" in that example.
        std::string const plain_name = ours.name.substr(0, codes);
        engine_report_t const* plain = find(reports, plain_name);
        // The heading is printed once, before the first qualifying row.
        if (!any)
            out << "\nTargets of the codes (our C++ engines walking on codes, against hnswlib in the same run; q/s at\n"
                   "equal " << at << " as above; build = hnswlib's build processor time / ours; codes = the index's growth\n"
                   "over the same engine's without codes / the f32 vectors)\n";
        any = true;
        // Each pair is a recall level and the minimum speed ratio: 5x at 0.95, 4x at 0.99.
        for (auto [recall, limit] : {std::pair<double, double>{0.95, 5.0}, {0.99, 4.0}}) {
            double const mine = queries_per_second_at(ours, recall);
            double const theirs = peer ? queries_per_second_at(*peer, recall) : 0;
            print_target(out, ours.name + " vs hnswlib f32 at recall " + format("%.2f", recall), mine > 0 && theirs > 0,
                         theirs > 0 ? mine / theirs : 0, limit, true,
                         speed_cell(mine) + " vs " + speed_cell(theirs) + " q/s");
        }
        engine_report_t const* best = nullptr;
        // The best tuned run is the fastest at recall 0.99; one that never reaches it scores 0.
        for (engine_report_t const* candidate : tuned)
            if (!best || queries_per_second_at(*candidate, 0.99) > queries_per_second_at(*best, 0.99))
                best = candidate;
        double const mine = queries_per_second_at(ours, 0.99);
        double const theirs = best ? queries_per_second_at(*best, 0.99) : 0;
        print_target(out, ours.name + " vs hnswlib's best at efConstruction 500, recall 0.99",
                     mine > 0 && theirs > 0, theirs > 0 ? mine / theirs : 0, 3.0, true,
                     best ? speed_cell(mine) + " vs " + speed_cell(theirs) + " q/s (" + best->name + ")"
                          : std::string("hnswlib at efConstruction 500 not run"));
        // Our build must take at most half hnswlib f32's processor time (ratio >= 2.0).
        print_target(out, "hnswlib f32 build / " + ours.name + " build", peer && ours.build_cpu_seconds > 0,
                     peer && ours.build_cpu_seconds > 0 ? peer->build_cpu_seconds / ours.build_cpu_seconds : 0, 2.0,
                     true,
                     peer ? "processor " + format("%.2f s", peer->build_cpu_seconds) + " vs " +
                                format("%.2f s", ours.build_cpu_seconds) + "; wall clock " +
                                format("%.2f s", peer->build_seconds) + " vs " + format("%.2f s", ours.build_seconds)
                          : std::string("hnswlib not run"));
        // The codes' memory is measured against the f32 vectors, whatever the engine stores.
        engine_report_t const* f32 = find(reports, "korvane f32");
        // The codes' size is the index growth over the engine without codes, divided by korvane
        // f32's vector bytes. For example, 150 - 120 = 30 MiB against 100 MiB gives 0.30, just
        // within the limit.
        bool const sized = plain && f32 && f32->vectors_mib > 0;
        print_target(out, ours.name + " codes / f32 vectors", sized,
                     sized ? (ours.index_mib - plain->index_mib) / f32->vectors_mib : 0, 0.3, false,
                     sized ? format("%.1f MiB", ours.index_mib - plain->index_mib) + " vs " +
                                 format("%.1f MiB", f32->vectors_mib)
                           : plain_name + " or korvane f32 not run");
    }
}

// Sorts a copy by expansion and takes the first point whose recall reaches the level; if that is
// the first point, its speed is used as is. Otherwise the previous point has lower recall, so the
// denominator is positive, and the log of speed is interpolated. For example, 0.90 at 2000 q/s and
// 0.96 at 1000 q/s, asked at 0.95, give t = 0.833 and about 1122 q/s.
double queries_per_second_at(engine_report_t const& report, double recall) {
    std::vector<search_point_t> points = report.points;
    std::sort(points.begin(), points.end(),
              [](search_point_t const& a, search_point_t const& b) { return a.expansion < b.expansion; });
    for (std::size_t i = 0; i != points.size(); ++i) {
        if (points[i].recall < recall)
            continue;
        if (i == 0)
            return points[0].queries_per_second;
        // Speed falls about geometrically as recall rises along a sweep: interpolate its logarithm.
        search_point_t const& low = points[i - 1];
        search_point_t const& high = points[i];
        double const t = (recall - low.recall) / (high.recall - low.recall);
        return std::exp(std::log(low.queries_per_second) +
                        t * (std::log(high.queries_per_second) - std::log(low.queries_per_second)));
    }
    // Zero means no point reached the level; callers read it as "not reached".
    return 0;
}

// Each point repeats the engine's build and memory figures in all twelve fields, and a report with
// no points writes nothing.
void append_report(std::string const& path, engine_report_t const& report) {
    std::ofstream out(path, std::ios::app);
    // Full precision, so that ratios read back (half the vector bytes, say) come out exact.
    out.precision(std::numeric_limits<double>::max_digits10);
    for (auto const& point : report.points)
        out << report.name << '\t' << report.build_seconds << '\t' << report.rss_mib << '\t' << report.index_mib
            << '\t' << report.vectors_mib << '\t' << point.expansion << '\t' << point.recall << '\t'
            << point.queries_per_second << '\t' << report.heap_mib << '\t' << point.two_thread_queries_per_second
            << '\t' << report.build_cpu_seconds << '\t' << report.platform << '\n';
    // The stream state covers the open and every write, so one check reports any of them.
    if (!out)
        throw std::runtime_error("cannot append to " + path);
}

std::vector<engine_report_t> read_reports(std::string const& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::vector<engine_report_t> reports;
    // Queries per second of every run, by engine (position in `reports`) and expansion.
    std::map<std::pair<std::size_t, std::size_t>, std::vector<double>> speeds;
    // Build seconds of every run that built, by engine (one entry per row, so each run counts alike).
    std::map<std::size_t, std::vector<double>> builds;
    // Build processor seconds of every run that built, likewise.
    std::map<std::size_t, std::vector<double>> cpu_builds;
    // Two-thread speeds of every run that measured one, likewise.
    std::map<std::pair<std::size_t, std::size_t>, std::vector<double>> two_thread_speeds;
    std::string line;
    std::size_t number = 0;
    // The line number counts empty lines too, so error messages point at the file's real line.
    while (std::getline(in, line)) {
        ++number;
        if (line.empty())
            continue;
        // Split at every tab, so that an empty last field (no platform) still counts.
        std::vector<std::string> fields;
        // Splits at every tab, so "a\tb\t" yields "a", "b" and "".
        for (std::size_t begin = 0;;) {
            std::size_t const end = line.find('\t', begin);
            fields.push_back(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
            if (end == std::string::npos)
                break;
            begin = end + 1;
        }
        engine_report_t row;
        search_point_t point;
        auto malformed = [&] { return std::runtime_error(path + ":" + std::to_string(number) + ": malformed line"); };
        // Eight fields is the binding benchmark's short form; twelve is the full form.
        if (fields.size() != 8 && fields.size() != 12)
            throw malformed();
        try {
            std::size_t used = 0;
            // The whole field must be numeric, so "12x" is rejected even though stod reads 12.
            auto number_at = [&](std::size_t i) {
                double value = std::stod(fields[i], &used);
                if (used != fields[i].size())
                    throw malformed();
                return value;
            };
            row.name = fields[0];
            row.build_seconds = number_at(1);
            row.rss_mib = number_at(2);
            row.index_mib = number_at(3);
            row.vectors_mib = number_at(4);
            point.expansion = std::size_t(number_at(5));
            point.recall = number_at(6);
            point.queries_per_second = number_at(7);
            // Eight-field rows leave heap at -1, build processor seconds at 0 and platform empty,
            // which print_table shows as "-" and "Java 17 (binding benchmark)".
            if (fields.size() == 12) {
                row.heap_mib = number_at(8);
                point.two_thread_queries_per_second = number_at(9);
                row.build_cpu_seconds = number_at(10);
                row.platform = fields[11];
            }
        } catch (std::logic_error const&) { // std::stod's invalid_argument and out_of_range
            throw malformed();
        }
        // Rows merge by name, so reports keep the order in which each engine first appears.
        auto existing = std::find_if(reports.begin(), reports.end(),
                                     [&](engine_report_t const& report) { return report.name == row.name; });
        if (existing == reports.end()) {
            reports.push_back(row);
            existing = reports.end() - 1;
        }
        // Several runs of one engine: a run that built (build seconds above 0) replaces the memory figures of an
        // earlier one, a search-only run leaves them.
        if (row.build_seconds > 0 || existing->build_seconds <= 0) {
            // The condition above lets a search-only row fill these figures only while no building
            // row has been seen.
            existing->build_seconds = row.build_seconds;
            existing->build_cpu_seconds = row.build_cpu_seconds;
            existing->rss_mib = row.rss_mib;
            existing->index_mib = row.index_mib;
            existing->vectors_mib = row.vectors_mib;
            existing->heap_mib = row.heap_mib;
        }
        // A repeated expansion keeps the latest recall; its speed is settled later by the median.
        auto same = std::find_if(existing->points.begin(), existing->points.end(),
                                 [&](search_point_t const& p) { return p.expansion == point.expansion; });
        if (same == existing->points.end())
            existing->points.push_back(point);
        else
            same->recall = point.recall;
        // A position rather than a pointer, because push_back may move the reports while positions
        // stay fixed.
        std::size_t const engine = std::size_t(existing - reports.begin());
        speeds[{engine, point.expansion}].push_back(point.queries_per_second);
        if (point.two_thread_queries_per_second > 0)
            two_thread_speeds[{engine, point.expansion}].push_back(point.two_thread_queries_per_second);
        if (row.build_seconds > 0) {
            builds[engine].push_back(row.build_seconds);
            cpu_builds[engine].push_back(row.build_cpu_seconds);
        }
    }
    // Each expansion's speed and each engine's build time are the medians of its runs: one process of an
    // engine can run faster or slower than the next as a whole (where its memory landed, what the machine's
    // neighbours did), so neither the fastest nor the slowest run stands for the engine.
    auto median = [](std::vector<double>& runs) {
        // Every list holds at least one run, since a key is made only by a push; for example, {3,
        // 1, 2, 4} gives (2 + 3) / 2 = 2.5.
        std::sort(runs.begin(), runs.end());
        std::size_t const middle = runs.size() / 2;
        return runs.size() % 2 ? runs[middle] : (runs[middle - 1] + runs[middle]) / 2;
    };
    for (auto& [where, runs] : speeds)
        for (auto& point : reports[where.first].points)
            if (point.expansion == where.second)
                point.queries_per_second = median(runs);
    for (auto& [where, runs] : two_thread_speeds)
        for (auto& point : reports[where.first].points)
            if (point.expansion == where.second)
                point.two_thread_queries_per_second = median(runs);
    for (auto& [engine, runs] : builds)
        reports[engine].build_seconds = median(runs);
    for (auto& [engine, runs] : cpu_builds)
        reports[engine].build_cpu_seconds = median(runs);
    // Sorted by expansion so the grids, the plot lines and queries_per_second_at's neighbours
    // follow the sweep.
    for (auto& report : reports)
        std::sort(report.points.begin(), report.points.end(),
                  [](search_point_t const& a, search_point_t const& b) { return a.expansion < b.expansion; });
    return reports;
}

void print_table(std::ostream& out, std::vector<engine_report_t> const& reports, std::size_t k) {
    std::string const at = "recall@" + std::to_string(k);
    std::vector<std::size_t> expansions;
    // At least six, the width of the "engine" head, so name_cell never pads by a negative count.
    std::size_t width = 6;
    for (auto const& report : reports) {
        width = std::max(width, report.name.size());
        for (auto const& point : report.points)
            if (std::find(expansions.begin(), expansions.end(), point.expansion) == expansions.end())
                expansions.push_back(point.expansion);
    }
    std::sort(expansions.begin(), expansions.end());
    auto name_cell = [&](std::string const& name) { return name + std::string(width + 2 - name.size(), ' '); };
    // Right-aligns without truncating; text wider than the cell pushes the columns over.
    auto cell = [](std::string const& text, std::size_t w) {
        return std::string(text.size() < w ? w - text.size() : 0, ' ') + text;
    };

    out << "Build and memory (build on 2 threads; build s by the wall clock; CPU s = the process's processor time\n"
           "across the build, every thread's, JIT and collector included; RSS = resident-set growth across the\n"
           "build; heap = growth of the Java heap in use after a collection; index = the library's own account of\n"
           "its size (Lucene: its index files, memory-mapped; jvector: graph and codes, without the full vectors it\n"
           "keeps); vectors = the stored vectors alone, quantized copies and kept originals together)\n";
    // Each column width here matches the one used for its values below.
    out << name_cell("engine") << cell("build s", 9) << cell("CPU s", 9) << cell("RSS MiB", 10) << cell("heap MiB", 10)
        << cell("index MiB", 11) << cell("vectors MiB", 13) << "  platform\n";
    for (auto const& report : reports)
        // A search-only row ("-") neither built nor measured an index of its own.
        out << name_cell(report.name)
            << cell(report.build_seconds > 0 ? format("%.2f", report.build_seconds) : "-", 9)
            << cell(report.build_cpu_seconds > 0 ? format("%.2f", report.build_cpu_seconds) : "-", 9)
            << cell(report.rss_mib < 0 ? "n/a" : format("%.1f", report.rss_mib), 10)
            << cell(report.heap_mib < 0 ? "-" : format("%.1f", report.heap_mib), 10)
            << cell(report.index_mib > 0 ? format("%.1f", report.index_mib) : "-", 11)
            << cell(format("%.1f", report.vectors_mib), 13) << "  "
            << (report.platform.empty() ? "Java 17 (binding benchmark)" : report.platform) << '\n';

    // The columns are every expansion seen in any engine, sorted, and an engine lacking one shows
    // "-".
    auto grid = [&](std::string const& title, auto value_of) {
        out << '\n' << title << '\n' << name_cell("engine");
        for (auto expansion : expansions)
            out << cell("ef=" + std::to_string(expansion), 10);
        out << '\n';
        for (auto const& report : reports) {
            out << name_cell(report.name);
            for (auto expansion : expansions) {
                search_point_t const* point = at_expansion(&report, expansion);
                out << cell(point ? value_of(*point) : "-", 10);
            }
            out << '\n';
        }
    };
    grid("Recall@" + std::to_string(k), [](search_point_t const& p) { return format("%.4f", p.recall); });
    grid("Queries per second (one thread; per second of that thread's processor time; fastest of a process's\n"
         "passes, median of an engine's processes)", [](search_point_t const& p) { return format("%.0f", p.queries_per_second); });

    out << "(ef: the search expansion; Lucene: the number of hits asked for, of which the first " << k << " are kept;\n"
           "jvector: rerankK, the candidates kept and, with PQ, re-ranked on the full vectors)\n";
    // The sections print in this order, each skipping itself when it has nothing to show.
    print_two_threads(out, reports, name_cell, cell, at);
    print_peer_ratios(out, reports, name_cell, cell, at);
    print_hnswlib_ratios(out, reports, name_cell, cell, at);
    print_peer_targets(out, reports);
    print_code_targets(out, reports, at);

    // The targets against hnswlib and of the binding hold for the l2sq run, where the C++ engines ran.
    if (!find(reports, "hnswlib f32") && !find(reports, "korvane f32"))
        return;
    // Each "@ef" below is the engine's own smallest ef reaching 0.99, so the two sides of a ratio
    // may sit at different expansions.
    out << "\nTargets (ratios within this run; \"@ef\" = smallest ef reaching " << at << " >= 0.99)\n";
    engine_report_t const* peer = find(reports, "hnswlib f32");
    engine_report_t const* ours = find(reports, "korvane f32");
    engine_report_t const* half = find(reports, "korvane f16");
    engine_report_t const* java = find(reports, "korvane f32 (Java)");
    search_point_t const* peer_goal = first_reaching_goal(peer);
    search_point_t const* ours_goal = first_reaching_goal(ours);
    search_point_t const* half_goal = first_reaching_goal(half);
    // A missing report and a report that never reaches 0.99 are told apart in the detail.
    auto where = [](char const* who, engine_report_t const* report) {
        search_point_t const* point = first_reaching_goal(report);
        if (!report)
            return std::string(who) + " not run";
        return std::string(who) + (point ? " @" + std::to_string(point->expansion) + " " +
                                               format("%.0f", point->queries_per_second) + " q/s"
                                         : " never reaches 0.99");
    };

    // Ours must be at least as fast as hnswlib (ratio >= 1.0), each at its own goal ef.
    print_target(out, "korvane f32 QPS / hnswlib QPS", peer_goal && ours_goal,
                 peer_goal && ours_goal ? ours_goal->queries_per_second / peer_goal->queries_per_second : 0, 1.0, true,
                 where("korvane", ours) + ", " + where("hnswlib", peer));
    // Compares wall-clock seconds; ours must take no longer than hnswlib (ratio <= 1.0).
    print_target(out, "korvane f32 build / hnswlib build", peer && ours,
                 peer && ours && peer->build_seconds > 0 ? ours->build_seconds / peer->build_seconds : 0, 1.0, false,
                 peer && ours ? format("%.2f s", ours->build_seconds) + " vs " + format("%.2f s", peer->build_seconds)
                              : std::string("an engine is missing"));
    // Our f16 must beat hnswlib f32 by at least 1.2x at their goal expansions.
    print_target(out, "korvane f16 QPS / hnswlib f32 QPS", peer_goal && half_goal,
                 peer_goal && half_goal ? half_goal->queries_per_second / peer_goal->queries_per_second : 0, 1.2, true,
                 where("korvane f16", half) + ", " + where("hnswlib", peer));
    // Our f16 vectors may take at most half the bytes of our f32 ones.
    print_target(out, "korvane f16 vectors / korvane f32 vectors", half && ours && ours->vectors_mib > 0,
                 half && ours && ours->vectors_mib > 0 ? half->vectors_mib / ours->vectors_mib : 0, 0.5, false,
                 half && ours ? format("%.1f MiB", half->vectors_mib) + " vs " + format("%.1f MiB", ours->vectors_mib)
                              : std::string("an engine is missing"));
    // The Java run searches the very graph the C++ run saved, so time per query is directly comparable. The
    // target compares it with the C++ searches its own process ran between its passes; the separate C++
    // process is shown beside, for information: two processes of the same search differ by more than the
    // binding costs.
    auto java_ratios = [&](engine_report_t const* native, double& worst) {
        std::string detail;
        worst = 0;
        if (java && native)
            for (auto const& point : java->points)
                if (search_point_t const* other = at_expansion(native, point.expansion))
                    if (point.queries_per_second > 0) {
                        // Native speed over Java speed equals Java time over native time, so 1000
                        // / 950 q/s gives 1.053; the worst is the largest over the expansions both
                        // ran.
                        double ratio = other->queries_per_second / point.queries_per_second;
                        detail += (detail.empty() ? "" : ", ") + std::string("ef=") +
                                  std::to_string(point.expansion) + " " + format("%.3f", ratio);
                        worst = std::max(worst, ratio);
                    }
        return detail;
    };
    double worst = 0;
    // The target uses the C++ searches the Java process ran itself, against a limit of 1.1x.
    std::string detail = java_ratios(find(reports, in_jvm_name), worst);
    print_target(out, "Java search time / C++ search time in the same process (worst ef)", !detail.empty(), worst,
                 1.1, false, detail.empty() ? std::string("an engine is missing") : detail);
    double apart = 0;
    // The separate C++ process is printed only when it shares at least one expansion with the Java
    // row.
    std::string apart_detail = java_ratios(ours, apart);
    if (!apart_detail.empty())
        out << "  (for information) Java search time / C++ search time of the separate C++ process (worst ef): "
            << format("%.3f", apart) << "x (" << apart_detail << ")\n";
}

// The image is 800 pixels tall per panel, never less than one panel's height.
void write_plot(std::string const& script_path, std::string const& png_path, std::vector<plot_panel_t> const& panels) {
    std::ofstream script(script_path, std::ios::trunc);
    // Panels one above the other, each as wide as a single plot, so that every panel's legend stays readable.
    script << "set terminal pngcairo size 1400," << 800 * std::max<std::size_t>(1, panels.size())
           << " noenhanced font ',11'\n"
           << "set output '" << png_path << "'\n";
    // A lone panel is plotted directly, without the multiplot layout.
    if (panels.size() > 1)
        script << "set multiplot layout " << panels.size() << ",1\n";
    for (plot_panel_t const& panel : panels) {
        // The C++ searches in the JVM would lie on top of the C++ process's curve; the table shows them.
        std::vector<engine_report_t> reports;
        std::copy_if(panel.reports.begin(), panel.reports.end(), std::back_inserter(reports),
                     [](engine_report_t const& report) { return report.name != in_jvm_name; });
        {
            // One block per engine, each followed by two blank lines, so gnuplot's "index i"
            // selects the i-th engine of `reports`.
            std::ofstream data(panel.data_path, std::ios::trunc);
            for (auto const& report : reports) {
                data << "# " << report.name << '\n';
                for (auto const& point : report.points)
                    data << point.recall << ' ' << point.queries_per_second << ' ' << point.expansion << '\n';
                data << "\n\n";
            }
            if (!data)
                throw std::runtime_error("cannot write " + panel.data_path);
        }
        script << "set title '" << panel.title << "'\n"
               // The axis is 1 - recall on a reversed log scale, so that the region above 0.9 where the engines
               // differ is spread out while a low-recall series (i8 under l2sq) still fits; a perfect recall sits
               // on the right edge.
               << "set xlabel 'recall@" << panel.k << " (log scale of 1 - recall, reversed)'\n"
               << "set ylabel 'queries per second (log scale)'\n"
               << "set logscale xy\nset xrange [1:0.0001]\nset grid\nset key outside right top\n"
               << "set xtics ('0' 1, '0.5' 0.5, '0.9' 0.1, '0.95' 0.05, '0.99' 0.01, '0.995' 0.005, '0.999' 0.001, "
                  "'0.9999' 0.0001)\n";
        script << "plot ";
        // Recall 1 would give log(0), so 1 - recall is floored at 0.0001, the right edge of the
        // axis; point types cycle through 1 to 13.
        for (std::size_t i = 0; i != reports.size(); ++i)
            script << (i ? ", \\\n     " : "") << "'" << panel.data_path << "' index " << i
                   << " using (1 - $1 < 0.0001 ? 0.0001 : 1 - $1):2 with linespoints lw 2 pt " << (i % 13) + 1
                   // Ours in solid lines, the peers dashed.
                   << " dt " << (is_ours(reports[i]) ? 1 : 2) << " title '" << reports[i].name << "'";
        script << '\n';
    }
    if (panels.size() > 1)
        script << "unset multiplot\n";
    // The stream state covers the open and every write of the script.
    if (!script)
        throw std::runtime_error("cannot write " + script_path);
}

} // namespace bench
} // namespace korvane
} // namespace vemo
