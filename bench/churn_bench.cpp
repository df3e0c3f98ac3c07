// Recall under churn, beside hnswlib (run by scripts/churn_bench.sh). Each round removes a random share of the
// live entries and adds as many new vectors under new keys, in both libraries alike: korvane removes (its slots
// wait for a batched repair of the graph, then are reused), hnswlib marks deleted and adds new nodes (its graph
// grows). After a round the queries are searched and compared with the exact top k of the live vectors, and a
// sample of the live entries searches for its own vectors; at the end each library builds the final live set
// afresh three times, in key order and in two shuffled orders, and the report sets the churned figures beside the
// mean of those builds (one build alone swings by about 0.002 in recall on uniform 32-d data).
//
// korvane's cost of a removal is measured with its share of the repair: each round times the removals, then one
// explicit repair() (which the following additions would otherwise run by themselves), then the additions.
//
// Usage: churn_bench [--data uniform32,clustered64] [--protocol A,B] [--base 20000] [--queries 1000]
//                    [--sample 0] [--plot-dir DIR]
// --sample 0 (the default) has every live entry search for itself; a positive number draws that many at each row.
// The report goes to the standard output; with --plot-dir, each case's figures go to DIR/churn_<data>_<protocol>.dat
// (round, then recall and self-reachability of korvane and of each hnswlib mode, then the fresh builds' recall).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/churn/hnswlib_churn.h"
#include "dense/index_dense.h"

namespace {

using namespace vemo::korvane;
using vemo::korvane::bench::hnswlib_churn_t;

constexpr std::size_t connectivity_k = 16, insertion_expansion_k = 64, search_expansion_k = 64, wanted_k = 10;

struct options_t {
    std::vector<std::string> data{"uniform32", "clustered64"};
    std::vector<std::string> protocols{"A", "B"};
    /// Live entries that search for themselves at each row; 0: all of them.
    std::size_t base = 20000, queries = 1000, sample = 0;
    /// Standard deviation of the clustered points around their centre, per dimension.
    float spread = 0.1f;
    /// Stops each protocol after this many rounds (0: all), for trying things out.
    std::size_t rounds = 0;
    std::string plot_dir;
};

struct protocol_t {
    std::string name;
    std::size_t rounds;
    double share;
    std::size_t measure_every;
};

protocol_t protocol_named(std::string const& name) {
    if (name == "A")
        return {"A", 20, 0.10, 1};
    if (name == "B")
        return {"B", 100, 0.02, 5};
    throw std::runtime_error("protocol A or B, not " + name);
}

/// The vectors of one data set, drawn from one seeded stream: the base first, then the queries, then the vectors
/// the rounds add, so that both protocols of a data set start from the same base and search the same queries.
class source_t {
  public:
    source_t(std::string const& name, float spread)
        : name_(name), generator_(name == "uniform32" ? 42 : 43), spread_(spread) {
        if (name == "uniform32") {
            dimensions_ = 32;
        } else if (name == "clustered64") {
            dimensions_ = 64;
            // 100 centres in the unit cube, points spread around them by 0.1 per dimension: clusters about 0.8
            // across whose centres lie about 3.3 apart.
            std::uniform_real_distribution<float> uniform(0, 1);
            centres_.resize(100 * dimensions_);
            for (float& value : centres_)
                value = uniform(generator_);
        } else {
            throw std::runtime_error("data set uniform32 or clustered64, not " + name);
        }
    }

    std::size_t dimensions() const noexcept { return dimensions_; }
    std::string title() const {
        return name_ == "uniform32" ? "uniform random, 32 dimensions"
                                    : "clustered, 64 dimensions (100 Gaussian clusters)";
    }

    void append(std::vector<float>& to) {
        std::uniform_real_distribution<float> uniform(0, 1);
        std::normal_distribution<float> normal(0, spread_);
        if (centres_.empty()) {
            for (std::size_t i = 0; i != dimensions_; ++i)
                to.push_back(uniform(generator_));
            return;
        }
        std::size_t const cluster = std::uniform_int_distribution<std::size_t>(0, 99)(generator_);
        for (std::size_t i = 0; i != dimensions_; ++i)
            to.push_back(centres_[cluster * dimensions_ + i] + normal(generator_));
    }

  private:
    std::string name_;
    std::mt19937_64 generator_;
    float spread_;
    std::size_t dimensions_ = 0;
    std::vector<float> centres_;
};

double thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

float l2sq(float const* a, float const* b, std::size_t dimensions) {
    float sum = 0;
    for (std::size_t i = 0; i != dimensions; ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

index_dense_t make_korvane(std::size_t dimensions, std::size_t capacity) {
    dense_config_t config;
    config.connectivity = connectivity_k;
    config.add_expansion = insertion_expansion_k;
    config.search_expansion = search_expansion_k;
    auto made = index_dense_t::make(metric_punned_t::builtin(dimensions, metric_kind_t::l2sq, scalar_kind_t::f32),
                                    config);
    made.error.raise();
    index_dense_t index(std::move(made.index));
    if (!index.try_reserve(index_limits_t{capacity, 1, 1}))
        throw std::runtime_error("cannot reserve " + std::to_string(capacity) + " entries");
    return index;
}

/// The base level of korvane's graph seen from its live nodes: how many links each holds, how many point to
/// removed nodes (none should, once repairs have run), and how many live nodes few live nodes link to.
struct graph_shape_t {
    double mean_links = 0;
    std::size_t links_to_vacant = 0, unlinked = 0, linked_at_most_twice = 0;
};

graph_shape_t graph_shape(index_dense_t const& index) {
    graph_shape_t shape;
    auto const& graph = *index.graph();
    std::size_t const slots = std::min(graph.size(), graph.capacity());
    std::vector<std::uint32_t> in_links(slots, 0);
    std::size_t live = 0, links = 0;
    auto is_live = [&](std::size_t slot) {
        auto node = graph.node_at(slot);
        return node && node.key() != index_dense_t::vacant_key_k;
    };
    for (std::size_t slot = 0; slot != slots; ++slot) {
        if (!is_live(slot))
            continue;
        ++live;
        auto const list = graph.list_at(graph.node_at(slot), 0);
        for (std::size_t i = 0; i != list.size(); ++i) {
            std::size_t const neighbour = list[i];
            if (neighbour < slots && is_live(neighbour))
                ++in_links[neighbour], ++links;
            else
                ++shape.links_to_vacant;
        }
    }
    for (std::size_t slot = 0; slot != slots; ++slot)
        if (is_live(slot)) {
            shape.unlinked += in_links[slot] == 0;
            shape.linked_at_most_twice += in_links[slot] <= 2;
        }
    shape.mean_links = live ? double(links) / double(live) : 0;
    return shape;
}

/// Searches through one library: writes up to k keys for a query, closest first, and returns how many.
struct searcher_t {
    virtual ~searcher_t() = default;
    virtual std::size_t search(float const* query, std::uint64_t* keys) = 0;
};

struct korvane_searcher_t final : searcher_t {
    explicit korvane_searcher_t(index_dense_t& index) : index(index) {}
    std::size_t search(float const* query, std::uint64_t* keys) override {
        auto found = index.search(query, wanted_k);
        found.error.raise();
        for (std::size_t i = 0; i != found.count; ++i)
            keys[i] = found.key(i);
        return found.count;
    }
    index_dense_t& index;
};

struct hnswlib_searcher_t final : searcher_t {
    explicit hnswlib_searcher_t(hnswlib_churn_t& index) : index(index) {}
    std::size_t search(float const* query, std::uint64_t* keys) override {
        return index.search(query, wanted_k, keys);
    }
    hnswlib_churn_t& index;
};

struct quality_t {
    double recall = 0, self = 0;
    /// Queries none of whose results is among their exact top k: a walk that stayed in the wrong region.
    double lost = 0;
};

/// What every library is measured against at one point: the exact top k of the live vectors for each query,
/// and the sample of live entries that search for themselves.
struct probe_t {
    std::vector<std::uint64_t> truth; // k per query
    std::vector<std::uint64_t> sample;
};

probe_t make_probe(std::vector<float> const& vectors, std::vector<float> const& queries, std::size_t dimensions,
                   std::vector<std::uint64_t> const& live, std::size_t sample, std::mt19937_64& generator) {
    probe_t probe;
    std::size_t const count = queries.size() / dimensions;
    probe.truth.resize(count * wanted_k);
    std::vector<std::pair<float, std::uint64_t>> scored(live.size());
    for (std::size_t q = 0; q != count; ++q) {
        float const* query = queries.data() + q * dimensions;
        for (std::size_t i = 0; i != live.size(); ++i)
            scored[i] = {l2sq(query, vectors.data() + live[i] * dimensions, dimensions), live[i]};
        std::partial_sort(scored.begin(), scored.begin() + wanted_k, scored.end());
        for (std::size_t j = 0; j != wanted_k; ++j)
            probe.truth[q * wanted_k + j] = scored[j].second;
    }
    probe.sample = live;
    std::shuffle(probe.sample.begin(), probe.sample.end(), generator);
    if (sample)
        probe.sample.resize(std::min(sample, probe.sample.size()));
    return probe;
}

quality_t measure(searcher_t& searcher, probe_t const& probe, std::vector<float> const& vectors,
                  std::vector<float> const& queries, std::size_t dimensions) {
    quality_t quality;
    std::uint64_t keys[wanted_k];
    std::size_t const count = queries.size() / dimensions;
    std::size_t hits = 0;
    for (std::size_t q = 0; q != count; ++q) {
        std::size_t const found = searcher.search(queries.data() + q * dimensions, keys);
        auto const truth = probe.truth.begin() + std::ptrdiff_t(q * wanted_k);
        std::size_t query_hits = 0;
        for (std::size_t i = 0; i != found; ++i)
            query_hits += std::find(truth, truth + wanted_k, keys[i]) != truth + wanted_k;
        hits += query_hits;
        quality.lost += query_hits == 0;
    }
    quality.recall = double(hits) / double(count * wanted_k);
    std::size_t found_self = 0;
    for (std::uint64_t key : probe.sample) {
        std::size_t const found = searcher.search(vectors.data() + key * dimensions, keys);
        found_self += std::find(keys, keys + found, key) != keys + found;
    }
    quality.self = double(found_self) / double(probe.sample.size());
    return quality;
}

/// One measured row: after round `round`, the qualities of korvane then of each hnswlib mode.
struct row_t {
    std::size_t round = 0;
    std::vector<quality_t> qualities;
    /// korvane's (removals + repair) / additions processor time over the rounds since the previous row.
    double cost_ratio = 0;
    std::size_t korvane_bytes = 0, hnswlib_elements = 0;
};

struct timing_t {
    double removals = 0, repairs = 0, additions = 0;
    std::size_t removed = 0, added = 0;
    double peer_removals = 0, peer_additions = 0;
};

std::string fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", digits, value);
    return text;
}

std::string grouped(std::size_t value) {
    std::string digits = std::to_string(value), text;
    for (std::size_t i = 0; i != digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

std::string megabytes(double bytes) { return fixed(bytes / 1e6, 2) + " MB"; }

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width)
        text.insert(0, width - text.size(), ' ');
    return text;
}

void run_case(options_t const& options, std::string const& data_name, protocol_t protocol) {
    if (options.rounds)
        protocol.rounds = std::min(protocol.rounds, options.rounds);
    source_t source(data_name, options.spread);
    std::size_t const dimensions = source.dimensions();
    std::size_t const churned = std::size_t(double(options.base) * protocol.share + 0.5);
    std::size_t const max_elements = options.base + protocol.rounds * churned;
    std::vector<float> vectors, queries; // vectors by key
    for (std::size_t i = 0; i != options.base; ++i)
        source.append(vectors);
    for (std::size_t i = 0; i != options.queries; ++i)
        source.append(queries);

    std::vector<std::string> names{"korvane", "hnswlib"};
    std::vector<std::unique_ptr<hnswlib_churn_t>> peers;
    peers.push_back(std::make_unique<hnswlib_churn_t>(dimensions, max_elements, connectivity_k, insertion_expansion_k,
                                                      search_expansion_k, false));
    if (hnswlib_churn_t::replacing_available()) {
        names.push_back("hnswlib replacing");
        peers.push_back(std::make_unique<hnswlib_churn_t>(dimensions, options.base, connectivity_k,
                                                          insertion_expansion_k, search_expansion_k, true));
    }

    // The first build, one thread each, the same keys in the same order.
    index_dense_t korvane = make_korvane(dimensions, options.base);
    std::vector<std::uint64_t> live(options.base);
    std::iota(live.begin(), live.end(), std::uint64_t(0));
    double const korvane_build_start = thread_seconds();
    for (std::uint64_t key : live)
        korvane.add(key, vectors.data() + key * dimensions).error.raise();
    double const korvane_build = thread_seconds() - korvane_build_start;
    double const peer_build_start = thread_seconds();
    for (std::uint64_t key : live)
        peers[0]->add(key, vectors.data() + key * dimensions);
    double const peer_build = thread_seconds() - peer_build_start;
    for (std::size_t p = 1; p < peers.size(); ++p)
        for (std::uint64_t key : live)
            peers[p]->add(key, vectors.data() + key * dimensions);
    std::size_t const capacity_before = korvane.capacity(), bytes_before = korvane.memory_usage();
    std::size_t const peer_elements_before = peers[0]->element_count();
    double const peer_bytes_before = peers[0]->used_bytes();

    std::vector<std::unique_ptr<searcher_t>> searchers;
    searchers.push_back(std::make_unique<korvane_searcher_t>(korvane));
    for (auto& peer : peers)
        searchers.push_back(std::make_unique<hnswlib_searcher_t>(*peer));

    std::mt19937_64 probe_generator(11), churn_generator(7);
    std::vector<row_t> rows;
    timing_t total, since_row;
    auto take_row = [&](std::size_t round) {
        probe_t const probe = make_probe(vectors, queries, dimensions, live, options.sample, probe_generator);
        row_t row;
        row.round = round;
        for (auto& searcher : searchers)
            row.qualities.push_back(measure(*searcher, probe, vectors, queries, dimensions));
        row.cost_ratio = since_row.added ? ((since_row.removals + since_row.repairs) / double(since_row.removed)) /
                                               (since_row.additions / double(since_row.added))
                                         : 0;
        row.korvane_bytes = korvane.memory_usage();
        row.hnswlib_elements = peers[0]->element_count();
        rows.push_back(row);
        since_row = timing_t{};
        std::fprintf(stderr, "%s %s round %zu: recall %.4f / %.4f, self %.4f / %.4f\n", data_name.c_str(),
                     protocol.name.c_str(), round, row.qualities[0].recall, row.qualities[1].recall,
                     row.qualities[0].self, row.qualities[1].self);
    };
    take_row(0);

    std::vector<std::uint64_t> removed, added;
    for (std::size_t round = 1; round <= protocol.rounds; ++round) {
        std::shuffle(live.begin(), live.end(), churn_generator);
        removed.assign(live.end() - std::ptrdiff_t(churned), live.end());
        live.resize(live.size() - churned);
        added.clear();
        for (std::size_t i = 0; i != churned; ++i) {
            added.push_back(vectors.size() / dimensions);
            source.append(vectors);
        }

        timing_t round_timing;
        double const start = thread_seconds();
        for (std::uint64_t key : removed) {
            auto result = korvane.remove(key);
            result.error.raise();
            if (result.completed != 1)
                throw std::runtime_error("korvane did not remove key " + std::to_string(key));
        }
        double const removed_at = thread_seconds();
        korvane.repair().raise();
        double const repaired_at = thread_seconds();
        for (std::uint64_t key : added)
            korvane.add(key, vectors.data() + key * dimensions).error.raise();
        double const added_at = thread_seconds();
        round_timing.removals = removed_at - start;
        round_timing.repairs = repaired_at - removed_at;
        round_timing.additions = added_at - repaired_at;
        round_timing.removed = removed.size();
        round_timing.added = added.size();

        for (std::size_t p = 0; p != peers.size(); ++p) {
            double const peer_start = thread_seconds();
            for (std::uint64_t key : removed)
                peers[p]->remove(key);
            double const peer_removed_at = thread_seconds();
            for (std::uint64_t key : added)
                peers[p]->add(key, vectors.data() + key * dimensions);
            if (p == 0) {
                round_timing.peer_removals = peer_removed_at - peer_start;
                round_timing.peer_additions = thread_seconds() - peer_removed_at;
            }
        }
        live.insert(live.end(), added.begin(), added.end());

        for (timing_t* sum : {&total, &since_row}) {
            sum->removals += round_timing.removals;
            sum->repairs += round_timing.repairs;
            sum->additions += round_timing.additions;
            sum->removed += round_timing.removed;
            sum->added += round_timing.added;
            sum->peer_removals += round_timing.peer_removals;
            sum->peer_additions += round_timing.peer_additions;
        }
        if (round % protocol.measure_every == 0 || round == protocol.rounds)
            take_row(round);
    }

    // Fresh builds of the final live set with the same parameters, each library in the same three insertion
    // orders: key order, then two shuffles. One build alone is a draw: its recall swings by about 0.002 on
    // uniform 32-d data with the order (and the levels it draws), so the reference is the builds' mean.
    std::sort(live.begin(), live.end());
    probe_t const final_probe = make_probe(vectors, queries, dimensions, live, options.sample, probe_generator);
    constexpr std::size_t fresh_builds_k = 3;
    std::vector<std::vector<quality_t>> fresh_builds(2); // korvane's, then hnswlib's, one per order
    std::optional<index_dense_t> korvane_fresh; // the key-order build, kept for its memory and shape
    for (std::size_t build = 0; build != fresh_builds_k; ++build) {
        std::vector<std::uint64_t> order = live;
        if (build) {
            std::mt19937_64 order_generator(100 + build);
            std::shuffle(order.begin(), order.end(), order_generator);
        }
        index_dense_t built = make_korvane(dimensions, options.base);
        for (std::uint64_t key : order)
            built.add(key, vectors.data() + key * dimensions).error.raise();
        korvane_searcher_t built_searcher(built);
        fresh_builds[0].push_back(measure(built_searcher, final_probe, vectors, queries, dimensions));
        if (!build)
            korvane_fresh.emplace(std::move(built));
        hnswlib_churn_t peer_fresh(dimensions, options.base, connectivity_k, insertion_expansion_k,
                                   search_expansion_k, false);
        for (std::uint64_t key : order)
            peer_fresh.add(key, vectors.data() + key * dimensions);
        hnswlib_searcher_t peer_searcher(peer_fresh);
        fresh_builds[1].push_back(measure(peer_searcher, final_probe, vectors, queries, dimensions));
    }
    auto mean_of = [](std::vector<quality_t> const& builds) {
        quality_t mean;
        for (quality_t const& build : builds)
            mean.recall += build.recall, mean.self += build.self, mean.lost += build.lost;
        mean.recall /= double(builds.size());
        mean.self /= double(builds.size());
        mean.lost /= double(builds.size());
        return mean;
    };
    std::vector<quality_t> fresh{mean_of(fresh_builds[0])};
    for (std::size_t p = 0; p != peers.size(); ++p)
        fresh.push_back(mean_of(fresh_builds[1]));

    // The report. Self-reachability over 20,000 entries moves by 0.00005 an entry: it gets a fifth digit.
    constexpr int self_digits = 5;
    std::ostringstream out;
    out << "== " << source.title() << ", protocol " << protocol.name << ": " << protocol.rounds << " rounds of "
        << fixed(protocol.share * 100, 0) << "% (" << grouped(churned) << " removals and as many additions a round)"
        << (protocol.measure_every > 1 ? ", measured every " + std::to_string(protocol.measure_every) + "th round"
                                       : std::string())
        << "\n\n";
    out << "round";
    for (auto const& name : names)
        out << padded("recall " + name, 20);
    for (auto const& name : names)
        out << padded("self " + name, 20);
    for (auto const& name : names)
        out << padded("lost " + name, 14);
    out << "  remove+repair/add   korvane memory  hnswlib nodes\n";
    auto print_qualities = [&](std::vector<quality_t> const& qualities) {
        for (auto const& quality : qualities)
            out << padded(fixed(quality.recall, 4), 20);
        for (auto const& quality : qualities)
            out << padded(fixed(quality.self, self_digits), 20);
        for (auto const& quality : qualities)
            out << padded(fixed(quality.lost, quality.lost == double(std::size_t(quality.lost)) ? 0 : 1), 14);
    };
    for (auto const& row : rows) {
        out << padded(std::to_string(row.round), 5);
        print_qualities(row.qualities);
        out << padded(row.round ? fixed(row.cost_ratio, 2) : "-", 19) << padded(megabytes(double(row.korvane_bytes)), 17)
            << padded(grouped(row.hnswlib_elements), 15) << "\n";
    }
    out << "fresh";
    print_qualities(fresh);
    out << "\n\n";
    auto spread_of = [&](char const* label, std::vector<quality_t> const& builds, double quality_t::*field,
                         int digits) {
        double low = 1, high = 0;
        out << " " << label;
        for (quality_t const& build : builds) {
            out << " " << fixed(build.*field, digits);
            low = std::min(low, build.*field), high = std::max(high, build.*field);
        }
        out << " (spread " << fixed(high - low, digits) << ")";
    };
    out << "fresh: the mean of " << fresh_builds_k << " builds (key order, two shuffled orders):";
    for (std::size_t library = 0; library != fresh_builds.size(); ++library) {
        out << (library ? "; " : " ") << names[library == 0 ? 0 : 1] << ":";
        spread_of("recall", fresh_builds[library], &quality_t::recall, 4);
        out << ",";
        spread_of("self", fresh_builds[library], &quality_t::self, self_digits);
    }
    out << "\n";

    // The targets, each beside its figures.
    row_t const& last = rows.back();
    // Round 0 is the first build of the base set, before any churn: its gap to the fresh build of the final set
    // is that between two fresh builds of different sets, and is shown with the rows but not judged.
    double worst_gap = 0;
    std::size_t worst_gap_round = 0;
    for (auto const& row : rows)
        if (row.round && fresh[0].recall - row.qualities[0].recall > worst_gap)
            worst_gap = fresh[0].recall - row.qualities[0].recall, worst_gap_round = row.round;
    double const last_gap = fresh[0].recall - last.qualities[0].recall;
    out << "Target: korvane's recall within 0.005 of its fresh builds' mean (" << fixed(fresh[0].recall, 4) << "): after the last round "
        << fixed(last.qualities[0].recall, 4) << ", " << (last_gap > 0 ? fixed(last_gap, 4) + " below" : "not below")
        << "; the lowest row after churn " << (worst_gap > 0 ? fixed(worst_gap, 4) + " below (round " + std::to_string(worst_gap_round) + ")" : "not below")
        << ": " << (worst_gap <= 0.005 ? "met" : "missed by " + fixed(worst_gap - 0.005, 4)) << "\n";
    double lowest_self = 1;
    std::size_t lowest_self_round = 0;
    for (auto const& row : rows)
        if (row.qualities[0].self < lowest_self)
            lowest_self = row.qualities[0].self, lowest_self_round = row.round;
    out << "Target: korvane's self-reachability >= 0.999 on every row: lowest " << fixed(lowest_self, self_digits) << " (round "
        << lowest_self_round << "), fresh builds " << fixed(fresh[0].self, self_digits) << ": "
        << (lowest_self >= 0.999 ? "met" : "missed by " + fixed(0.999 - lowest_self, 4)) << "\n";
    for (std::size_t p = 1; p < names.size(); ++p) {
        std::string recall_misses, self_misses;
        auto compare = [&](std::string const& label, quality_t const& ours, quality_t const& theirs) {
            if (ours.recall < theirs.recall)
                recall_misses += " " + label + " (" + fixed(theirs.recall - ours.recall, 4) + ")";
            if (ours.self < theirs.self)
                self_misses += " " + label + " (" + fixed(theirs.self - ours.self, self_digits) + ")";
        };
        for (auto const& row : rows)
            compare(std::to_string(row.round), row.qualities[0], row.qualities[p]);
        compare("fresh", fresh[0], fresh[p]);
        // Single rows differ by a query or an entry; the means over the rows after churn weigh the whole run.
        quality_t ours_mean, theirs_mean;
        std::size_t churned_rows = 0;
        for (auto const& row : rows)
            if (row.round) {
                ++churned_rows;
                ours_mean.recall += row.qualities[0].recall, ours_mean.self += row.qualities[0].self;
                theirs_mean.recall += row.qualities[p].recall, theirs_mean.self += row.qualities[p].self;
            }
        double const rows_count = double(std::max<std::size_t>(churned_rows, 1));
        out << "Target: korvane at least as good as " << names[p] << " on every row: recall "
            << (recall_misses.empty() ? "met" : "missed at rounds (by)" + recall_misses) << "; self-reachability "
            << (self_misses.empty() ? "met" : "missed at rounds (by)" + self_misses) << "; means over the rows after churn: recall "
            << fixed(ours_mean.recall / rows_count, 4) << " against " << fixed(theirs_mean.recall / rows_count, 4)
            << ", self " << fixed(ours_mean.self / rows_count, self_digits) << " against "
            << fixed(theirs_mean.self / rows_count, self_digits) << "\n";
    }
    double const removal = (total.removals + total.repairs) / double(total.removed);
    double const addition = total.additions / double(total.added);
    double lowest_ratio = 1e30, highest_ratio = 0;
    for (auto const& row : rows)
        if (row.round)
            lowest_ratio = std::min(lowest_ratio, row.cost_ratio), highest_ratio = std::max(highest_ratio, row.cost_ratio);
    out << "Target: a korvane removal with its repair <= 3 x an addition: removal " << fixed(total.removals / double(total.removed) * 1e6, 2)
        << " us + repair " << fixed(total.repairs / double(total.removed) * 1e6, 2) << " us = " << fixed(removal * 1e6, 2)
        << " us, addition " << fixed(addition * 1e6, 2) << " us (processor time, means over all rounds): ratio "
        << fixed(removal / addition, 2) << " (rows " << fixed(lowest_ratio, 2) << " to " << fixed(highest_ratio, 2)
        << "): " << (removal / addition <= 3 ? "met" : "missed by " + fixed(removal / addition - 3, 2)) << "\n";
    out << "hnswlib (information): markDelete " << fixed(total.peer_removals / double(total.removed) * 1e6, 2)
        << " us, addPoint " << fixed(total.peer_additions / double(total.added) * 1e6, 2) << " us; first builds "
        << fixed(korvane_build, 2) << " s korvane, " << fixed(peer_build, 2) << " s hnswlib (processor time, one thread)\n";
    out << "korvane: capacity " << grouped(capacity_before) << " before, " << grouped(korvane.capacity())
        << " after; memory_usage " << megabytes(double(bytes_before)) << " before, "
        << megabytes(double(korvane.memory_usage())) << " after (fresh build " << megabytes(double(korvane_fresh->memory_usage()))
        << "); " << grouped(korvane.size()) << " live, " << grouped(korvane.graph()->size()) << " slots handed out, "
        << grouped(korvane.free_slots()) << " free (" << grouped(korvane.pending_repairs()) << " waiting for repair)\n";
    graph_shape_t const churned_shape = graph_shape(korvane), fresh_shape = graph_shape(*korvane_fresh);
    out << "korvane's base level after the last round (fresh build): " << fixed(churned_shape.mean_links, 2) << " ("
        << fixed(fresh_shape.mean_links, 2) << ") links to live nodes per live node, " << churned_shape.links_to_vacant
        << " (" << fresh_shape.links_to_vacant << ") links to removed nodes; live nodes no live node links to: "
        << churned_shape.unlinked << " (" << fresh_shape.unlinked << "), at most two link to: "
        << churned_shape.linked_at_most_twice << " (" << fresh_shape.linked_at_most_twice << ")\n";
    out << "hnswlib: " << grouped(peer_elements_before) << " elements before, " << grouped(peers[0]->element_count())
        << " after (" << grouped(peers[0]->deleted_count()) << " marked deleted; max_elements " << grouped(max_elements)
        << "); its nodes " << megabytes(peer_bytes_before) << " before, " << megabytes(peers[0]->used_bytes())
        << " after, " << megabytes(peers[0]->reserved_bytes()) << " reserved up front for max_elements\n";
    if (peers.size() > 1)
        out << "hnswlib replacing: " << grouped(peers[1]->element_count()) << " elements after ("
            << grouped(peers[1]->deleted_count()) << " marked deleted)\n";
    out << "\n";
    std::fputs(out.str().c_str(), stdout);
    std::fflush(stdout);

    if (!options.plot_dir.empty()) {
        std::string const path = options.plot_dir + "/churn_" + data_name + "_" + protocol.name + ".dat";
        std::ofstream plot(path);
        plot << "# round";
        for (auto const& name : names)
            plot << " recall_" << name << " self_" << name;
        for (auto const& name : names)
            plot << " fresh_recall_" << name;
        plot << "\n";
        for (auto const& row : rows) {
            plot << row.round;
            for (auto const& quality : row.qualities)
                plot << ' ' << fixed(quality.recall, 4) << ' ' << fixed(quality.self, 4);
            for (auto const& quality : fresh)
                plot << ' ' << fixed(quality.recall, 4);
            plot << "\n";
        }
        if (!plot)
            throw std::runtime_error("cannot write " + path);
    }
}

std::vector<std::string> split(std::string const& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');)
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

} // namespace

int main(int argc, char** argv) {
    try {
        options_t options;
        for (int i = 1; i < argc; ++i) {
            std::string const flag = argv[i];
            if (i + 1 == argc)
                throw std::runtime_error("missing value after " + flag);
            std::string const value = argv[++i];
            if (flag == "--data")
                options.data = split(value);
            else if (flag == "--protocol")
                options.protocols = split(value);
            else if (flag == "--base")
                options.base = std::stoul(value);
            else if (flag == "--queries")
                options.queries = std::stoul(value);
            else if (flag == "--sample")
                options.sample = std::stoul(value);
            else if (flag == "--spread")
                options.spread = std::stof(value);
            else if (flag == "--rounds")
                options.rounds = std::stoul(value);
            else if (flag == "--plot-dir")
                options.plot_dir = value;
            else
                throw std::runtime_error("unknown option " + flag);
        }
        if (options.base < 10 || options.queries == 0)
            throw std::runtime_error("--base must be at least 10, --queries at least 1");
        std::printf("hnswlib's replacing mode (allow_replace_deleted, 0.7 and later): %s\n\n",
                    hnswlib_churn_t::replacing_available() ? "available, measured as \"hnswlib replacing\""
                                                           : "not in the installed version, not measured");
        for (auto const& data : options.data)
            for (auto const& protocol : options.protocols)
                run_case(options, data, protocol_named(protocol));
        return 0;
    } catch (std::exception const& error) {
        std::fprintf(stderr, "churn_bench: %s\n", error.what());
        return 1;
    }
}
