// Side-by-side benchmark: builds each engine, searches every query at each expansion on one thread, and reports
// build time, memory, recall@k and queries per second. One engine per process, so that the resident-set figures of
// one do not include the leftovers of another. Two data sets: Fashion-MNIST (the default) and, with --text, the text
// set of scripts/dataset_text.sh.
//
//   ann_bench truth  --data DIR [--text FOLDER] [--base N] [--queries N] [--threads T]
//   ann_bench run    --data DIR --engine NAME --out FILES [--text FOLDER] [--k LIST] [--base N] [--queries N]
//                    [--threads T] [--ef LISTS] [--passes N] [--save PATH | --load PATH]
//   ann_bench report --in FILES --txt FILES [--k LIST] [--plot-data FILES --plot-script FILE --png FILE
//                    [--title TEXT]]
//   ann_bench metrics --data DIR --out FILE [--base N] [--queries N] [--threads T] [--ef LIST] [--passes N]
//
// NAME: hnswlib, hnswlib-mM-efcE (other settings), faiss, korvane-f32, korvane-f16, korvane-bf16, korvane-i8, and
// korvane-f32-codes8 / -codes4 with an optional -rN (see korvane_engine.cpp). DIR holds the uncompressed
// train-images-idx3-ubyte and t10k-images-idx3-ubyte, and the ground-truth caches. --load takes a saved korvane
// index instead of building one, so that a profiler sees the searches alone.
//
// --text FOLDER measures on the text set in FOLDER (base.fvecs, queries.fvecs, truth100.ivecs: unit vectors ranked
// by cos) instead: korvane under cos, hnswlib and FAISS under inner product, what they advise for unit vectors; the
// whole base is judged by the folder's truth, a part of it (--base) by a brute-force truth cached in DIR.
// --k 10,100 searches each expansion sweep for every k of the list, appending each k's figures to its own file of
// --out (a comma-separated list as long as --k); --ef takes one expansion list for every k, or one per k separated by
// '/' ("10,32,128/100,200,400"). `report` writes each --in file's table to the --txt file at the same place in its
// list, and draws one plot with a panel per file.
//
// `metrics` builds korvane f32 under l2sq, under cos, and under cos with kept norms on the images scaled to unit
// length (where both metrics rank alike; built on one thread, the three graphs come out the same) in one process,
// and searches the three in turns at each ef: the ratios of their search times then compare the distances, not data
// sets or moments of a shared machine. It writes its block of the report to FILE; the cos ground truth is cached in DIR
// beside the l2sq one.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench/ann/dataset.h"
#include "bench/ann/engine.h"
#include "bench/ann/metric_pair.h"
#include "bench/ann/report.h"

namespace bench = vemo::korvane::bench;

namespace {

// The neighbours asked for on Fashion-MNIST, and the default of --k.
constexpr std::size_t wanted = 10;

struct options_t {
    std::map<std::string, std::string> values;

    std::string text(std::string const& key, std::string const& fallback = {}) const {
        auto found = values.find(key);
        if (found != values.end())
            return found->second;
        if (fallback.empty())
            throw std::runtime_error("missing --" + key);
        return fallback;
    }
    std::size_t number(std::string const& key, std::size_t fallback) const {
        auto found = values.find(key);
        return found == values.end() ? fallback : std::size_t(std::stoull(found->second));
    }
    bool has(std::string const& key) const { return values.count(key) != 0; }
};

options_t parse(int argc, char** argv) {
    options_t options;
    for (int i = 2; i < argc; i += 2) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc)
            throw std::runtime_error("expected --name value pairs, got '" + key + "'");
        options.values[key.substr(2)] = argv[i + 1];
    }
    return options;
}

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    double total = 0, resident = 0;
    statm >> total >> resident;
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> split(std::string const& list, char separator) {
    std::vector<std::string> items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, separator);)
        if (!item.empty())
            items.push_back(item);
    return items;
}

// The --k list, 10 by default.
std::vector<std::size_t> neighbour_counts(options_t const& options) {
    std::vector<std::size_t> counts;
    for (std::string const& item : split(options.text("k", std::to_string(wanted)), ','))
        counts.push_back(std::size_t(std::stoull(item)));
    if (counts.empty() || std::find(counts.begin(), counts.end(), std::size_t(0)) != counts.end())
        throw std::runtime_error("--k takes counts above 0");
    return counts;
}

struct inputs_t {
    bench::dataset_t base;
    bench::dataset_t queries;
    bench::ground_truth_t truth; // of the largest k asked for
    bool text = false;
};

inputs_t load_inputs(options_t const& options) {
    std::string dir = options.text("data");
    std::size_t threads = options.number("threads", 2);
    std::vector<std::size_t> const counts = neighbour_counts(options);
    std::size_t const k = *std::max_element(counts.begin(), counts.end());
    inputs_t inputs;
    std::string cache;
    if (options.has("text")) {
        inputs.text = true;
        std::string const folder = options.text("text");
        std::size_t const base_rows = options.number("base", 0);
        if (base_rows == 0) {
            bench::text_set_t set = bench::load_text_set(folder, options.number("queries", 0), k);
            inputs.base = std::move(set.base);
            inputs.queries = std::move(set.queries);
            inputs.truth = std::move(set.truth);
            return inputs;
        }
        // The folder's truth is that of the whole base: a part of it gets its own.
        inputs.base = bench::load_fvecs(folder + "/base.fvecs", base_rows);
        inputs.queries = bench::load_fvecs(folder + "/queries.fvecs", options.number("queries", 0));
        cache = dir + "/truth-text-";
    } else {
        inputs.base = bench::load_idx_images(dir + "/train-images-idx3-ubyte", options.number("base", 0));
        inputs.queries = bench::load_idx_images(dir + "/t10k-images-idx3-ubyte", options.number("queries", 0));
        cache = dir + "/truth-";
    }
    cache += std::to_string(inputs.base.rows) + "x" + std::to_string(inputs.queries.rows) + "-k" + std::to_string(k) +
             ".bin";
    inputs.truth = bench::cached_ground_truth(cache, inputs.base, inputs.queries, k, threads,
                                              inputs.text ? bench::truth_metric_t::cos : bench::truth_metric_t::l2sq);
    return inputs;
}

std::vector<std::size_t> parse_expansions(std::string const& list) {
    std::vector<std::size_t> expansions;
    for (std::string const& item : split(list, ','))
        expansions.push_back(std::size_t(std::stoull(item)));
    if (expansions.empty())
        throw std::runtime_error("empty --ef list");
    return expansions;
}

// One expansion list per k: --ef holds one for all or one per k, separated by '/'; an expansion below its k would
// return fewer than k.
std::vector<std::vector<std::size_t>> expansions_per_count(std::string const& lists,
                                                           std::vector<std::size_t> const& counts) {
    std::vector<std::string> groups = split(lists, '/');
    if (groups.size() != 1 && groups.size() != counts.size())
        throw std::runtime_error("--ef holds " + std::to_string(groups.size()) + " lists for " +
                                 std::to_string(counts.size()) + " counts of --k");
    std::vector<std::vector<std::size_t>> sweeps;
    for (std::size_t i = 0; i != counts.size(); ++i) {
        sweeps.push_back(parse_expansions(groups[groups.size() == 1 ? 0 : i]));
        for (std::size_t expansion : sweeps.back())
            if (expansion < counts[i])
                throw std::runtime_error("ef " + std::to_string(expansion) + " is below k = " +
                                         std::to_string(counts[i]));
    }
    return sweeps;
}

// On the text set every engine measures the unit vectors' cos: korvane through its cos metric, the peers through
// the inner product, and the labels leave the metric out (the report holds one).
std::unique_ptr<bench::engine_t> make_engine(std::string const& name, std::size_t dims,
                                             std::string const& scratch_dir, bool text) {
    std::string const peer_metric = text ? "ip" : "l2sq";
    if (name == "hnswlib")
        return bench::make_hnswlib_engine(dims, bench::shared_connectivity, bench::shared_insertion_expansion,
                                          peer_metric);
    // hnswlib-mM-efcE: other settings than the shared ones.
    unsigned connectivity = 0, insertion_expansion = 0;
    if (std::sscanf(name.c_str(), "hnswlib-m%u-efc%u", &connectivity, &insertion_expansion) == 2)
        return bench::make_hnswlib_engine(dims, connectivity, insertion_expansion, peer_metric);
    if (name == "faiss")
        return bench::make_faiss_engine(dims, peer_metric);
    if (name.rfind("korvane-", 0) == 0)
        return bench::make_korvane_engine(dims, name.substr(8), scratch_dir + "/" + name + ".scratch",
                                          text ? "cos" : "l2sq", !text);
    throw std::runtime_error("unknown engine " + name);
}

int run(options_t const& options) {
    inputs_t inputs = load_inputs(options);
    std::size_t threads = options.number("threads", 2);
    std::size_t passes = std::max<std::size_t>(1, options.number("passes", 2));
    std::vector<std::size_t> const counts = neighbour_counts(options);
    std::vector<std::vector<std::size_t>> const sweeps =
        expansions_per_count(options.text("ef", "10,16,32,64,128,256"), counts);
    std::vector<std::string> const outs = split(options.text("out"), ',');
    if (outs.size() != counts.size())
        throw std::runtime_error("--out names " + std::to_string(outs.size()) + " files for " +
                                 std::to_string(counts.size()) + " counts of --k");
    auto engine = make_engine(options.text("engine"), inputs.base.dims, options.text("data"), inputs.text);

    bench::engine_report_t report;
    report.name = engine->name();
    report.platform = "C++";
    malloc_trim(0);
    double resident_before = resident_mib();
    auto start = std::chrono::steady_clock::now();
    double const cpu_before = process_cpu_seconds();
    if (options.has("load")) {
        if (!engine->load(options.text("load")))
            throw std::runtime_error(report.name + " cannot load a saved index");
    } else {
        engine->build(inputs.base, threads);
    }
    double const seconds = seconds_since(start);
    // A loaded index reports no build: the report then keeps the build figures of the run that built it.
    report.build_seconds = options.has("load") ? 0 : seconds;
    report.build_cpu_seconds = options.has("load") ? 0 : process_cpu_seconds() - cpu_before;
    report.rss_mib = resident_mib() - resident_before;
    report.index_mib = engine->index_bytes() / (1024.0 * 1024.0);
    report.vectors_mib = engine->vector_bytes() / (1024.0 * 1024.0);
    std::fprintf(stderr, "%s: %s %zu vectors in %.2f s\n", report.name.c_str(),
                 options.has("load") ? "loaded" : "built", inputs.base.rows, seconds);

    std::size_t count = inputs.queries.rows;
    for (std::size_t c = 0; c != counts.size(); ++c) {
        std::size_t const k = counts[c];
        bench::ground_truth_t const truth = bench::truth_prefix(inputs.truth, k);
        std::vector<std::int64_t> ids(count * k);
        report.points.clear();
        for (std::size_t expansion : sweeps[c]) {
            engine->set_search_expansion(expansion);
            // A short untimed pass warms the caches and the per-thread buffers. Searches run on this thread alone, so
            // they are timed by this thread's processor time: on a shared machine the wall clock also counts the time
            // slices other processes take. The fastest of several passes is kept, as contention only slows one down.
            engine->search(inputs.queries, 0, std::min<std::size_t>(count, 200), k, ids.data());
            double seconds = 0, wall_seconds = 0;
            for (std::size_t pass = 0; pass != passes; ++pass) {
                double cpu_start = thread_cpu_seconds();
                start = std::chrono::steady_clock::now();
                engine->search(inputs.queries, 0, count, k, ids.data());
                double elapsed = thread_cpu_seconds() - cpu_start;
                double wall = seconds_since(start);
                seconds = pass == 0 ? elapsed : std::min(seconds, elapsed);
                wall_seconds = pass == 0 ? wall : std::min(wall_seconds, wall);
            }
            bench::search_point_t point;
            point.expansion = expansion;
            point.queries_per_second = double(count) / seconds;
            point.recall = bench::recall_at_k(inputs.base, inputs.queries, truth, ids, k);
            report.points.push_back(point);
            std::string counters = engine->take_search_counters();
            if (!counters.empty())
                std::fprintf(stderr, "%s: ef=%zu %s\n", report.name.c_str(), expansion, counters.c_str());
            std::fprintf(stderr, "%s: ef=%zu recall@%zu=%.4f %.0f q/s (%.0f by the wall clock)\n",
                         report.name.c_str(), expansion, k, point.recall, point.queries_per_second,
                         double(count) / wall_seconds);
        }
        bench::append_report(outs[c], report);
    }
    if (options.has("save") && !engine->save(options.text("save")))
        throw std::runtime_error(report.name + " cannot save to " + options.text("save"));
    return 0;
}

int compare_metrics(options_t const& options) {
    std::string const dir = options.text("data");
    // One thread by default: a build on two interleaves its insertions differently each time, and on one the
    // three graphs come out the same, so that the ratios compare the distances alone.
    std::size_t const threads = options.number("threads", 1);
    // More passes than `run` takes: the target allows cos a margin of 10% only.
    std::size_t const passes = std::max<std::size_t>(1, options.number("passes", 5));
    std::vector<std::size_t> expansions = parse_expansions(options.text("ef", "10,16,32,64,128,256"));
    bench::dataset_t base = bench::load_idx_images(dir + "/train-images-idx3-ubyte", options.number("base", 0));
    bench::dataset_t queries = bench::load_idx_images(dir + "/t10k-images-idx3-ubyte", options.number("queries", 0));
    bench::scale_to_unit_length(base);
    bench::scale_to_unit_length(queries);
    // The Java benchmark's cos truth has the same name and layout, so that either program finds the other's.
    std::string const cache = dir + "/truth-cos-" + std::to_string(base.rows) + "x" + std::to_string(queries.rows) +
                              "-k" + std::to_string(wanted) + ".bin";
    auto start = std::chrono::steady_clock::now();
    bench::ground_truth_t const truth =
        bench::cached_ground_truth(cache, base, queries, wanted, threads, bench::truth_metric_t::cos);
    std::fprintf(stderr, "cos ground truth of %zu queries over %zu base vectors ready in %.1f s\n", queries.rows,
                 base.rows, seconds_since(start));

    struct side_t {
        std::unique_ptr<bench::engine_t> engine;
        double build_seconds = 0;
        double fastest = 0; // seconds of the fastest pass at the current expansion
        std::vector<std::int64_t> ids;
    };
    side_t sides[bench::metric_side_count];
    // Stored kind and metric of each side, in bench::metric_side_t order.
    char const* const kinds[bench::metric_side_count][2] = {{"f32", "l2sq"}, {"f32", "cos"}, {"f32-norms", "cos"}};
    for (std::size_t s = 0; s != bench::metric_side_count; ++s) {
        sides[s].engine = bench::make_korvane_engine(
            base.dims, kinds[s][0], dir + "/metric-pair-" + kinds[s][0] + "-" + kinds[s][1] + ".scratch", kinds[s][1]);
        start = std::chrono::steady_clock::now();
        sides[s].engine->build(base, threads);
        sides[s].build_seconds = seconds_since(start);
        sides[s].ids.resize(queries.rows * wanted);
        std::fprintf(stderr, "%s: built %zu vectors in %.2f s\n", sides[s].engine->name().c_str(), base.rows,
                     sides[s].build_seconds);
    }

    bench::metric_pair_t pair;
    pair.setup = "korvane f32 under l2sq, under cos, and under cos with kept norms, all built on the same "
                 "Fashion-MNIST images\nscaled to unit length (base " +
                 std::to_string(base.rows) + ", queries " + std::to_string(queries.rows) + ", k = " +
                 std::to_string(wanted) + ", M = " + std::to_string(bench::shared_connectivity) +
                 ", efConstruction = " + std::to_string(bench::shared_insertion_expansion) + ", build on " +
                 std::to_string(threads) + (threads == 1 ? " thread)" : " threads)");
    pair.passes = passes;
    for (std::size_t s = 0; s != bench::metric_side_count; ++s)
        pair.build_seconds[s] = sides[s].build_seconds;
    std::size_t const count = queries.rows;
    for (std::size_t expansion : expansions) {
        for (auto& side : sides)
            side.engine->set_search_expansion(expansion);
        for (auto& side : sides) {
            side.engine->search(queries, 0, std::min<std::size_t>(count, 200), wanted, side.ids.data());
            side.engine->take_search_counters(); // the warm-up's work is not the passes'
        }
        // In turns, so that whatever the machine does meanwhile falls on every side alike; each keeps its fastest
        // pass, as contention only ever slows one down.
        for (std::size_t pass = 0; pass != passes; ++pass)
            for (auto& side : sides) {
                double const cpu_start = thread_cpu_seconds();
                side.engine->search(queries, 0, count, wanted, side.ids.data());
                double const elapsed = thread_cpu_seconds() - cpu_start;
                side.fastest = pass == 0 ? elapsed : std::min(side.fastest, elapsed);
            }
        bench::metric_pair_point_t point;
        point.expansion = expansion;
        for (std::size_t s = 0; s != bench::metric_side_count; ++s) {
            auto& figures = point.sides[s];
            figures.recall = bench::recall_at_k(base, queries, truth, sides[s].ids, wanted);
            figures.queries_per_second = double(count) / sides[s].fastest;
            figures.counters = sides[s].engine->take_search_counters();
        }
        pair.points.push_back(point);
        auto const& l2sq = point.sides[bench::l2sq_side];
        auto const& cos = point.sides[bench::cos_side];
        auto const& norms = point.sides[bench::kept_norms_side];
        std::fprintf(stderr, "ef=%zu: l2sq recall@10=%.4f %.0f q/s, cos recall@10=%.4f %.0f q/s, kept norms "
                     "recall@10=%.4f %.0f q/s; time / l2sq time: cos %.3f, kept norms %.3f\n", expansion,
                     l2sq.recall, l2sq.queries_per_second, cos.recall, cos.queries_per_second, norms.recall,
                     norms.queries_per_second, sides[bench::cos_side].fastest / sides[bench::l2sq_side].fastest,
                     sides[bench::kept_norms_side].fastest / sides[bench::l2sq_side].fastest);
    }

    std::ostringstream text;
    bench::print_metric_pair(text, pair);
    std::ofstream out(options.text("out"), std::ios::trunc);
    out << text.str();
    if (!out)
        throw std::runtime_error("cannot write " + options.text("out"));
    std::cout << text.str();
    return 0;
}

int make_report(options_t const& options) {
    std::vector<std::string> const ins = split(options.text("in"), ',');
    std::vector<std::string> const txts = split(options.text("txt"), ',');
    std::vector<std::size_t> counts = neighbour_counts(options);
    if (counts.size() == 1)
        counts.resize(ins.size(), counts[0]);
    if (txts.size() != ins.size() || counts.size() != ins.size())
        throw std::runtime_error("--in, --txt and --k must name as many items");
    std::vector<bench::plot_panel_t> panels;
    std::vector<std::string> const data = options.has("png") ? split(options.text("plot-data"), ',') : ins;
    if (data.size() != ins.size())
        throw std::runtime_error("--plot-data must name a file per --in file");
    std::string const title =
        options.text("title", "Fashion-MNIST, l2sq, k = 10, M = 16, efConstruction = 128, one search thread");
    for (std::size_t i = 0; i != ins.size(); ++i) {
        auto reports = bench::read_reports(ins[i]);
        std::ofstream txt(txts[i], std::ios::trunc);
        bench::print_table(txt, reports, counts[i]);
        bench::print_table(std::cout, reports, counts[i]);
        if (!txt)
            throw std::runtime_error("cannot write " + txts[i]);
        // Several panels share the title, each naming its k.
        std::string const panel_title = ins.size() == 1 ? title : title + ", k = " + std::to_string(counts[i]);
        panels.push_back({data[i], std::move(reports), panel_title, counts[i]});
    }
    if (options.has("png"))
        bench::write_plot(options.text("plot-script"), options.text("png"), panels);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::string command = argc > 1 ? argv[1] : "";
        options_t options = parse(argc, argv);
        if (command == "truth") {
            inputs_t inputs = load_inputs(options);
            std::fprintf(stderr, "ground truth of %zu queries over %zu base vectors ready\n", inputs.truth.queries,
                         inputs.base.rows);
            return 0;
        }
        if (command == "run")
            return run(options);
        if (command == "report")
            return make_report(options);
        if (command == "metrics")
            return compare_metrics(options);
        std::cerr << "usage: ann_bench truth|run|report|metrics --name value ... (see the head of ann_bench.cpp)\n";
        return 2;
    } catch (std::exception const& e) {
        std::cerr << "ann_bench: " << e.what() << '\n';
        return 1;
    }
}
