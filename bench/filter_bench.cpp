// Filtered search on synthetic clustered data: recall@10 against the exact answer over the allowed entries,
// and queries per second, at selectivities from half the entries to a handful, for filters spread over the
// data (a random tag) and filters that follow its clusters (a category of neighbouring entries, the hard
// case for a graph walk from a query in another cluster). Beside them: the unfiltered search, and the
// filter applied after an unfiltered search of ten times the count, which is what a caller does without
// filters inside the walk.
//
// Usage: filter_bench [vectors] [queries]   (defaults 50000 and 500)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "dense/index_dense.h"

using namespace vemo::korvane;

namespace {

// Stride of every row in `vectors` and `queries`, and the length `distance` sums over, so it must
// match the dimensions given to the index in `main`.
constexpr std::size_t dimensions_k = 64;
constexpr std::size_t clusters_k = 200;
// The k of every filtered and unfiltered search and the size of each exact answer; the
// filter-after searches ask for 10 * wanted_k * 10 = 1000 results.
constexpr std::size_t wanted_k = 10;

struct data_t {
    std::vector<float> vectors, queries;
    // Indexed by key, because `main` adds row r under key r; the cluster filters are built from
    // it.
    std::vector<std::uint32_t> cluster_of; // per vector
};

// A fixed seed (42) gives the same data on every run. Centres are uniform in [-1, 1) per
// coordinate, and each row is a uniformly picked centre plus normal noise with deviation 0.2.
// Queries are drawn the same way, but their clusters are not kept, so a query's cluster bears no
// relation to the clusters a filter allows.
data_t make_data(std::size_t count, std::size_t queries) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<float> uniform(-1.f, 1.f);
    std::normal_distribution<float> noise(0.f, 0.2f);
    std::uniform_int_distribution<std::uint32_t> pick(0, clusters_k - 1);
    std::vector<float> centres(clusters_k * dimensions_k);
    for (float& value : centres)
        value = uniform(random);
    data_t data;
    // One generator serves both calls, so the vectors must be filled before the queries; swapping
    // the calls or their sizes changes both sets.
    auto fill = [&](std::vector<float>& rows, std::size_t n, std::vector<std::uint32_t>* clusters) {
        rows.resize(n * dimensions_k);
        for (std::size_t row = 0; row != n; ++row) {
            std::uint32_t const cluster = pick(random);
            if (clusters)
                clusters->push_back(cluster);
            for (std::size_t i = 0; i != dimensions_k; ++i)
                rows[row * dimensions_k + i] = centres[cluster * dimensions_k + i] + noise(random);
        }
    };
    fill(data.vectors, count, &data.cluster_of);
    fill(data.queries, queries, nullptr);
    return data;
}

// Squared L2 with no square root, so the exact answer orders entries as the index's l2sq metric
// does.
float distance(float const* a, float const* b) {
    float sum = 0;
    for (std::size_t i = 0; i != dimensions_k; ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

// Brute force over the allowed keys only, which index `data.vectors` directly. With fewer than
// wanted_k allowed it returns them all: a tag filter at 0.0002 of 50,000 may allow fewer than 10.
std::vector<std::uint64_t> exact(data_t const& data, float const* query, std::vector<std::uint64_t> const& allowed) {
    std::vector<std::pair<float, std::uint64_t>> all;
    all.reserve(allowed.size());
    for (std::uint64_t key : allowed)
        all.push_back({distance(query, &data.vectors[key * dimensions_k]), key});
    std::size_t const n = std::min(wanted_k, all.size());
    // Pairs compare by distance first, then by key on equal distances.
    std::partial_sort(all.begin(), all.begin() + n, all.end());
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i != n; ++i)
        keys.push_back(all[i].second);
    return keys;
}

struct figures_t {
    double recall = 0, qps = 0, distances = 0;
};

/// Runs every query through `search` (which returns the found keys), timing it, and scores it.
template <typename search_at>
figures_t measure(data_t const& data, std::vector<std::vector<std::uint64_t>> const& truth, search_at&& search) {
    // Only the search loop is timed; scoring happens afterwards. Recall is hits over the sum of
    // the exact answers' sizes, so a query whose filter allows only 3 entries needs just those 3.
    // With no allowed entries at all, recall is reported as 1.0.
    std::size_t const queries = truth.size();
    std::size_t hits = 0, expected = 0, distances = 0;
    std::vector<std::vector<std::uint64_t>> found(queries);
    auto const start = std::chrono::steady_clock::now();
    for (std::size_t q = 0; q != queries; ++q)
        found[q] = search(&data.queries[q * dimensions_k], distances);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t q = 0; q != queries; ++q) {
        for (std::uint64_t key : found[q])
            hits += std::count(truth[q].begin(), truth[q].end(), key);
        expected += truth[q].size();
    }
    figures_t figures;
    figures.recall = expected ? double(hits) / double(expected) : 1.0;
    figures.qps = double(queries) / seconds;
    // `distances` is filled in by each search callback from the index's `distance_count`, giving a
    // per-query average.
    figures.distances = double(distances) / double(queries);
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t const count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    std::size_t const queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
    data_t const data = make_data(count, queries);

    // Same metric (l2sq over f32) and dimensions as `distance`, so the index and the exact answer
    // rank alike.
    auto state = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric_kind_t::l2sq, scalar_kind_t::f32));
    index_dense_t index(std::move(state.index));
    // Room for every entry is reserved before adding; a failed reserve or add ends the run with
    // status 1.
    if (!index.try_reserve({count, 1, 1}))
        return 1;
    // The key equals the row number, which `exact`, `cluster_of` and the filters all rely on.
    for (std::size_t key = 0; key != count; ++key)
        if (index.add(key, &data.vectors[key * dimensions_k]).error)
            return 1;

    std::printf("Filtered search: %zu clustered vectors (%zu clusters), %zu dimensions, l2sq f32, k = %zu, expansion "
                "64, %zu queries, one thread\n\n",
                count, clusters_k, dimensions_k, wanted_k, queries);
    std::printf("%-10s %11s %8s | %10s %9s %9s | %10s %9s\n", "filter", "selectivity", "allowed", "recall", "q/s",
                "distances", "recall", "q/s");
    std::printf("%-10s %11s %8s | %-30s | %-20s\n", "", "", "", "filter inside the walk", "filter after k x 10");

    // Every key is allowed here, so this truth is the unfiltered exact top 10.
    std::vector<std::uint64_t> everything(count);
    for (std::size_t key = 0; key != count; ++key)
        everything[key] = key;
    {
        std::vector<std::vector<std::uint64_t>> truth(queries);
        for (std::size_t q = 0; q != queries; ++q)
            truth[q] = exact(data, &data.queries[q * dimensions_k], everything);
        figures_t const plain = measure(data, truth, [&](float const* query, std::size_t& distances) {
            auto found = index.search(query, wanted_k);
            distances += found.distance_count;
            std::vector<std::uint64_t> keys;
            for (std::size_t i = 0; i != found.count; ++i)
                keys.push_back(found.key(i));
            return keys;
        });
        std::printf("%-10s %10.2f%% %8zu | %10.4f %9.0f %9.0f |\n", "none", 100.0, count, plain.recall, plain.qps,
                    plain.distances);
    }

    // A separate generator with its own seed keeps the tag sets reproducible and independent of
    // the data's generator.
    std::mt19937_64 random(9);
    for (bool by_cluster : {false, true}) {
        for (double selectivity : {0.5, 0.1, 0.01, 0.001, 0.0002}) {
            std::vector<std::uint64_t> allowed;
            if (by_cluster) {
                // Whole clusters, as many as the selectivity takes, then a part of the next one.
                std::size_t const wanted = std::max<std::size_t>(1, std::size_t(selectivity * double(count)));
                for (std::uint32_t cluster = 0; allowed.size() < wanted && cluster != clusters_k; ++cluster)
                    for (std::size_t key = 0; key != count && allowed.size() < wanted; ++key)
                        if (data.cluster_of[key] == cluster)
                            allowed.push_back(key);
            } else {
                // Each key is kept independently with the selectivity's probability, so the
                // allowed count only comes near selectivity * count: about 500 at 0.01.
                std::bernoulli_distribution tagged(selectivity);
                for (std::size_t key = 0; key != count; ++key)
                    if (tagged(random))
                        allowed.push_back(key);
            }
            // A single filter serves both columns: it is passed to the search inside the walk, and
            // its `contains` is called on the widened search's results.
            auto filter = key_filter_t::make(allowed.data(), allowed.size());
            std::vector<std::vector<std::uint64_t>> truth(queries);
            for (std::size_t q = 0; q != queries; ++q)
                truth[q] = exact(data, &data.queries[q * dimensions_k], allowed);

            index_dense_t::search_options_t options;
            options.allowed = filter.get();
            figures_t const inside = measure(data, truth, [&](float const* query, std::size_t& distances) {
                auto found = index.search(query, wanted_k, options);
                distances += found.distance_count;
                std::vector<std::uint64_t> keys;
                for (std::size_t i = 0; i != found.count; ++i)
                    keys.push_back(found.key(i));
                return keys;
            });
            index_dense_t::search_options_t wide;
            // The widened search explores with an expansion equal to the 1000 results it asks for.
            wide.expansion = 10 * wanted_k * 10;
            figures_t const after = measure(data, truth, [&](float const* query, std::size_t& distances) {
                auto found = index.search(query, 10 * wanted_k * 10, wide);
                distances += found.distance_count;
                std::vector<std::uint64_t> keys;
                // Results are kept in their returned order until wanted_k of them pass the filter;
                // if fewer than wanted_k of the 1000 are allowed, fewer are returned and recall
                // drops.
                for (std::size_t i = 0; i != found.count && keys.size() < wanted_k; ++i)
                    if (filter->contains(found.key(i)))
                        keys.push_back(found.key(i));
                return keys;
            });
            std::printf("%-10s %10.2f%% %8zu | %10.4f %9.0f %9.0f | %10.4f %9.0f\n", by_cluster ? "clusters" : "tag",
                        selectivity * 100, allowed.size(), inside.recall, inside.qps, inside.distances, after.recall,
                        after.qps);
        }
    }
    return 0;
}
