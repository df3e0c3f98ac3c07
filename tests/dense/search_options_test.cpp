// Searches with options: a per-call expansion, and filters on keys (a key set or a callback) applied inside
// the graph walk, with the exact scan of the allowed entries when few are allowed. Clustered vectors, so that
// a filter's allowed entries lie scattered among rejected ones, as a category or a tenant does in practice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "dense/index_dense.h"

using namespace vemo::korvane;

namespace {

constexpr std::size_t dimensions_k = 16;
constexpr std::size_t vectors_k = 4000;
constexpr std::size_t queries_k = 50;
constexpr std::size_t wanted_k = 10;

struct fixture_t {
    explicit fixture_t(index_dense_t&& made) : index(std::move(made)) {}
    index_dense_t index;
    std::vector<float> vectors;
    std::vector<float> queries;
};

/// One index for every test of this file, built on first use.
fixture_t& fixture() {
    static fixture_t* built = [] {
        auto state = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric_kind_t::l2sq,
                                                                  scalar_kind_t::f32));
        auto* made = new fixture_t(std::move(state.index));
        EXPECT_TRUE(made->index.try_reserve({vectors_k, 1, 1}));
        std::mt19937_64 random(7);
        std::normal_distribution<float> noise(0.f, 0.1f);
        std::uniform_real_distribution<float> uniform(-1.f, 1.f);
        std::vector<float> centres(40 * dimensions_k);
        for (float& value : centres)
            value = uniform(random);
        auto fill = [&](std::vector<float>& rows, std::size_t count) {
            rows.resize(count * dimensions_k);
            for (std::size_t row = 0; row != count; ++row)
                for (std::size_t i = 0; i != dimensions_k; ++i)
                    rows[row * dimensions_k + i] = centres[(row % 40) * dimensions_k + i] + noise(random);
        };
        fill(made->vectors, vectors_k);
        fill(made->queries, queries_k);
        for (std::uint64_t key = 0; key != vectors_k; ++key)
            EXPECT_FALSE(made->index.add(key, &made->vectors[key * dimensions_k]).error);
        return made;
    }();
    return *built;
}

float distance(float const* a, float const* b) {
    float sum = 0;
    for (std::size_t i = 0; i != dimensions_k; ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

/// The `wanted` exact nearest keys among those `allowed` accepts.
template <typename allowed_at>
std::vector<std::uint64_t> truth(float const* query, allowed_at&& allowed) {
    std::vector<std::pair<float, std::uint64_t>> all;
    for (std::uint64_t key = 0; key != vectors_k; ++key)
        if (allowed(key))
            all.push_back({distance(query, &fixture().vectors[key * dimensions_k]), key});
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i != std::min(all.size(), wanted_k); ++i)
        keys.push_back(all[i].second);
    return keys;
}

std::vector<std::uint64_t> keys_of(index_dense_t::search_result_t const& result) {
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i != result.count; ++i)
        keys.push_back(result.key(i));
    return keys;
}

struct filter_case_t {
    char const* name;
    /// Every `stride`-th key is allowed, up to `limit` keys.
    std::uint64_t stride;
    std::size_t limit;
};

} // namespace

// Every selectivity, from all keys to a handful: only allowed keys come back, distances ascend, and recall
// against the exact answer over the allowed keys holds. Small sets are measured exactly.
TEST(SearchOptions, KeySetFiltersKeepRecallAtEverySelectivity) {
    index_dense_t& index = fixture().index;
    for (filter_case_t const& test : {filter_case_t{"all", 1, SIZE_MAX}, filter_case_t{"half", 2, SIZE_MAX},
                                      filter_case_t{"tenth", 10, SIZE_MAX}, filter_case_t{"1%", 100, SIZE_MAX},
                                      filter_case_t{"0.25%", 400, SIZE_MAX}, filter_case_t{"five", 7, 5},
                                      filter_case_t{"one", 3, 1}}) {
        std::vector<std::uint64_t> keys;
        for (std::uint64_t key = 0; key < vectors_k && keys.size() < test.limit; key += test.stride)
            keys.push_back(key);
        keys.push_back(vectors_k + 5); // a key the index does not hold
        auto filter = key_filter_t::make(keys.data(), keys.size());
        ASSERT_TRUE(filter);
        std::set<std::uint64_t> allowed(keys.begin(), keys.end());

        index_dense_t::search_options_t options;
        options.allowed = filter.get();
        std::size_t hits = 0, expected = 0;
        for (std::size_t q = 0; q != queries_k; ++q) {
            float const* query = &fixture().queries[q * dimensions_k];
            auto found = index.search(query, wanted_k, options);
            ASSERT_FALSE(found.error) << test.name;
            auto exact = truth(query, [&](std::uint64_t key) { return allowed.count(key) != 0; });
            ASSERT_EQ(found.count, exact.size()) << test.name;
            for (std::size_t i = 0; i != found.count; ++i) {
                EXPECT_TRUE(allowed.count(found.key(i))) << test.name;
                if (i) {
                    EXPECT_LE(found.distance(i - 1), found.distance(i)) << test.name;
                }
            }
            for (std::uint64_t key : keys_of(found))
                hits += std::count(exact.begin(), exact.end(), key);
            expected += exact.size();
        }
        double const recall = double(hits) / double(expected);
        EXPECT_GE(recall, keys.size() <= 64 ? 1.0 : 0.95) << test.name;
    }
}

// A key set too large to measure at once, narrowed by a callback to one key in a hundred: the walk spends its
// budget of half as many distances as the set holds, then the allowed entries are measured exactly, so the
// answer is exact.
TEST(SearchOptions, AWalkOverItsBudgetEndsInTheExactMeasure) {
    index_dense_t& index = fixture().index;
    std::vector<std::uint64_t> keys;
    for (std::uint64_t key = 0; key != vectors_k; ++key)
        keys.push_back(key);
    auto filter = key_filter_t::make(keys.data(), keys.size());
    index_dense_t::search_options_t options;
    options.allowed = filter.get();
    options.accepts = [](void*, std::uint64_t key) { return key % 100 == 0; };
    for (std::size_t q = 0; q != 10; ++q) {
        float const* query = &fixture().queries[q * dimensions_k];
        auto found = index.search(query, wanted_k, options);
        EXPECT_EQ(keys_of(found), truth(query, [](std::uint64_t key) { return key % 100 == 0; }));
        EXPECT_GT(found.distance_count, keys.size() / 2) << "the walk stopped at its budget, then measured";
        EXPECT_EQ(found.path, search_path_t::walked_then_measured);
    }
}

// Each search reports the way it took: a walk, a walk that ran out of budget and then measured the key set,
// the key set's measure alone, or the scan of every entry.
TEST(SearchOptions, EachSearchReportsItsPath) {
    index_dense_t& index = fixture().index;
    std::vector<std::uint64_t> all, few{3, 40, 700, 1234, 3999};
    for (std::uint64_t key = 0; key != vectors_k; ++key)
        all.push_back(key);
    auto broad = key_filter_t::make(all.data(), all.size());
    auto selective = key_filter_t::make(few.data(), few.size());
    auto odd = [](void*, std::uint64_t key) { return key % 2 == 1; };
    auto rare = [](void*, std::uint64_t key) { return key % 100 == 0; };
    struct path_case_t {
        char const* name;
        key_filter_t const* allowed;
        bool (*accepts)(void*, std::uint64_t);
        bool exact;
        std::size_t wanted;
        search_path_t path;
    };
    for (path_case_t const& test : {
             path_case_t{"plain", nullptr, nullptr, false, wanted_k, search_path_t::walked},
             path_case_t{"nothing wanted", nullptr, nullptr, false, 0, search_path_t::none},
             path_case_t{"exact", nullptr, nullptr, true, wanted_k, search_path_t::scanned},
             path_case_t{"exact with a callback", nullptr, +odd, true, wanted_k, search_path_t::scanned},
             path_case_t{"callback", nullptr, +odd, false, wanted_k, search_path_t::walked},
             path_case_t{"broad key set", broad.get(), nullptr, false, wanted_k, search_path_t::walked},
             path_case_t{"selective key set", selective.get(), nullptr, false, wanted_k, search_path_t::measured},
             path_case_t{"exact key set", broad.get(), nullptr, true, wanted_k, search_path_t::measured},
             path_case_t{"broad key set, rare callback", broad.get(), +rare, false, wanted_k,
                         search_path_t::walked_then_measured},
         }) {
        index_dense_t::search_options_t options;
        options.allowed = test.allowed;
        options.accepts = test.accepts;
        options.exact = test.exact;
        auto found = index.search(&fixture().queries[2 * dimensions_k], test.wanted, options);
        ASSERT_FALSE(found.error) << test.name;
        EXPECT_EQ(found.path, test.path) << test.name;
        if (test.path == search_path_t::scanned && !test.accepts) {
            EXPECT_GE(found.distance_count, index.size()) << test.name;
        }
        if (test.path == search_path_t::measured) {
            EXPECT_LE(found.distance_count, test.allowed->size()) << test.name;
        }
    }
}

// A callback filter alone, and together with a key set; removed entries stay out either way.
TEST(SearchOptions, CallbackFiltersAndRemovedEntries) {
    index_dense_t& index = fixture().index;
    auto odd = [](void*, std::uint64_t key) { return key % 2 == 1; };
    float const* query = &fixture().queries[0];

    index_dense_t::search_options_t options;
    options.accepts = odd;
    auto found = index.search(query, wanted_k, options);
    ASSERT_EQ(found.count, wanted_k);
    for (std::uint64_t key : keys_of(found))
        EXPECT_EQ(key % 2, 1u);
    std::uint64_t const nearest_odd = found.key(0);
    found = {};

    std::vector<std::uint64_t> keys{nearest_odd, nearest_odd + 1, nearest_odd + 2};
    auto filter = key_filter_t::make(keys.data(), keys.size());
    options.allowed = filter.get();
    EXPECT_EQ(keys_of(index.search(query, wanted_k, options)), (std::vector<std::uint64_t>{nearest_odd, nearest_odd + 2}));

    ASSERT_EQ(index.remove(nearest_odd).completed, 1u);
    for (bool with_set : {false, true}) {
        options.allowed = with_set ? filter.get() : nullptr;
        for (std::uint64_t key : keys_of(index.search(query, wanted_k, options)))
            EXPECT_NE(key, nearest_odd) << "with a key set: " << with_set;
    }
    ASSERT_FALSE(index.add(nearest_odd, &fixture().vectors[nearest_odd * dimensions_k]).error);
}

// The expansion of one call widens that call's beam only.
TEST(SearchOptions, ExpansionPerCall) {
    index_dense_t& index = fixture().index;
    float const* query = &fixture().queries[1];
    index_dense_t::search_options_t narrow, wide;
    narrow.expansion = wanted_k;
    wide.expansion = 400;
    std::size_t const narrow_distances = index.search(query, wanted_k, narrow).distance_count;
    std::size_t const wide_distances = index.search(query, wanted_k, wide).distance_count;
    std::size_t const default_distances = index.search(query, wanted_k).distance_count;
    EXPECT_LT(narrow_distances, default_distances);
    EXPECT_LT(default_distances, wide_distances);
    EXPECT_EQ(keys_of(index.search(query, wanted_k, wide)), truth(query, [](std::uint64_t) { return true; }));
}

TEST(KeyFilter, DeduplicatesAndLeavesOutTheVacantKey) {
    std::vector<std::uint64_t> keys{5, 9, 5, UINT64_MAX, 0, 9};
    auto filter = key_filter_t::make(keys.data(), keys.size());
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->size(), 3u);
    EXPECT_EQ(std::vector<std::uint64_t>(filter->begin(), filter->end()), (std::vector<std::uint64_t>{5, 9, 0}));
    for (std::uint64_t key : {0, 5, 9})
        EXPECT_TRUE(filter->contains(key));
    for (std::uint64_t key : {std::uint64_t{1}, std::uint64_t{6}, UINT64_MAX})
        EXPECT_FALSE(filter->contains(key));
    auto empty = key_filter_t::make(nullptr, 0);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->contains(0));
}
