// Kept norms: an index that measures cos as a dot product through each vector's kept inverse norm gives the cos
// kernel's distances for every stored kind it serves, zero vectors and reused slots included, also after loading
// and viewing (files hold no norms); the norms cost 4 bytes a slot; metrics and kinds they cannot serve are refused;
// slots reused while searches run (built for ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "dense/index_dense.h"
#include "persistence/index_dense_persistence.h"

using namespace vemo::korvane;

namespace {

/// 37 = 32 + 4 + 1: every kernel runs its tails.
constexpr std::size_t dimensions_k = 37;
constexpr std::size_t count_k = 300;
/// Keys 0 and 1 hold zero vectors.
constexpr std::uint64_t zero_key_k = 0, other_zero_key_k = 1;
/// Key 10 is removed and its slot taken by key 1000.
constexpr std::uint64_t removed_key_k = 10, reusing_key_k = 1000;
constexpr float tolerance_k = 1e-6f;

std::vector<float> gaussian(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.f, 0.3f);
    std::vector<float> rows(count * dimensions_k);
    for (float& value : rows)
        value = normal(random);
    return rows;
}

std::vector<float> const base = [] {
    std::vector<float> rows = gaussian(count_k, 1);
    std::fill(rows.begin(), rows.begin() + 2 * dimensions_k, 0.f);
    return rows;
}();
std::vector<float> const replacement = gaussian(1, 2);

index_dense_t make(metric_kind_t metric, scalar_kind_t scalar, bool kept_norms) {
    dense_config_t config;
    config.kept_norms = kept_norms;
    auto made = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric, scalar), config);
    if (made.error)
        ADD_FAILURE() << made.error.release();
    EXPECT_TRUE(made.index.try_reserve({count_k, 2, 2}));
    return std::move(made.index);
}

/// A cos index of `base`, its key 10 replaced in the same slot by key 1000.
index_dense_t filled(scalar_kind_t scalar, bool kept_norms) {
    index_dense_t index = make(metric_kind_t::cos, scalar, kept_norms);
    for (std::size_t i = 0; i != count_k; ++i)
        EXPECT_FALSE(index.add(i, &base[i * dimensions_k]).error);
    EXPECT_EQ(index.remove(removed_key_k).completed, 1u);
    EXPECT_FALSE(index.repair());
    EXPECT_FALSE(index.add(reusing_key_k, replacement.data()).error);
    EXPECT_EQ(index.free_slots(), 0u);
    return index;
}

/// Every entry's distance to `query`, by an exact search.
std::map<std::uint64_t, float> exact_distances(index_dense_t& index, float const* query) {
    auto found = index.search(query, index.size(), true);
    EXPECT_FALSE(found.error);
    std::map<std::uint64_t, float> distances;
    for (std::size_t i = 0; i != found.count; ++i)
        distances[found.key(i)] = found.distance(i);
    return distances;
}

/// `kept` measures what `plain`, the same entries in the same slots under the cos kernel, measures: from queries
/// (random ones, a zero one and stored ones) to every entry, and between every two slots.
void expect_plain_distances(index_dense_t& plain, index_dense_t& kept) {
    ASSERT_TRUE(kept.has_kept_norms());
    ASSERT_FALSE(plain.has_kept_norms());
    std::vector<float> queries = gaussian(10, 3);
    queries.insert(queries.end(), dimensions_k, 0.f);
    queries.insert(queries.end(), replacement.begin(), replacement.end());
    queries.insert(queries.end(), base.begin() + 17 * dimensions_k, base.begin() + 18 * dimensions_k);
    for (std::size_t q = 0; q != queries.size() / dimensions_k; ++q) {
        std::map<std::uint64_t, float> const expected = exact_distances(plain, &queries[q * dimensions_k]);
        std::map<std::uint64_t, float> const measured = exact_distances(kept, &queries[q * dimensions_k]);
        ASSERT_EQ(measured.size(), count_k);
        for (auto const& [key, distance] : expected)
            EXPECT_NEAR(measured.at(key), distance, tolerance_k) << "query " << q << ", key " << key;
    }
    index_dense_t::metric_proxy_t const cos_kernel(plain), through_norms(kept);
    for (std::uint32_t a = 0; a != count_k; ++a)
        for (std::uint32_t b = 0; b != count_k; ++b)
            ASSERT_NEAR(through_norms(a, b), cos_kernel(a, b), tolerance_k) << "slots " << a << ", " << b;
}

std::string temporary_path() {
    char path[] = "/tmp/korvane_norms_XXXXXX";
    int const descriptor = mkstemp(path);
    EXPECT_GE(descriptor, 0);
    close(descriptor);
    return path;
}

char const* const wrong_metric_k = "Kept norms serve the cos metric only";
char const* const wrong_kind_k = "Kept norms need vectors of f32, f16, bf16 or i8";

TEST(IndexNorms, DistancesAreTheCosKernelsForEveryKindServed) {
    for (scalar_kind_t scalar : {scalar_kind_t::f32, scalar_kind_t::f16, scalar_kind_t::bf16, scalar_kind_t::i8}) {
        SCOPED_TRACE(testing::Message() << "scalar " << int(scalar));
        index_dense_t plain = filled(scalar, false), kept = filled(scalar, true);
        expect_plain_distances(plain, kept);

        // Zero vectors, exactly: two of them are at 0, one and any other vector at 1.
        std::vector<float> const zero(dimensions_k, 0.f);
        std::map<std::uint64_t, float> const from_zero = exact_distances(kept, zero.data());
        std::map<std::uint64_t, float> const from_other = exact_distances(kept, &base[5 * dimensions_k]);
        for (auto const& [key, distance] : from_zero) {
            bool const is_zero = key == zero_key_k || key == other_zero_key_k;
            EXPECT_EQ(distance, is_zero ? 0.f : 1.f) << "key " << key;
            if (is_zero) {
                EXPECT_EQ(from_other.at(key), 1.f);
            }
        }
        // Slots are the keys' here: both zero vectors, then a vector that is not zero.
        std::uint32_t const zero_slot = zero_key_k, other_zero_slot = other_zero_key_k, other_slot = 5;
        index_dense_t::metric_proxy_t const through_norms(kept);
        EXPECT_EQ(through_norms(zero_slot, other_zero_slot), 0.f);
        EXPECT_EQ(through_norms(zero_slot, other_slot), 1.f);
        EXPECT_EQ(through_norms(other_slot, other_zero_slot), 1.f);
    }
}

TEST(IndexNorms, TurningThemOnComputesTheStoredEntriesAndCostsFourBytesASlot) {
    // The same entries added the same way: the two graphs take the same memory, the norms aside.
    index_dense_t plain = filled(scalar_kind_t::f32, false), kept = filled(scalar_kind_t::f32, false);
    ASSERT_EQ(kept.memory_usage(), plain.memory_usage());
    ASSERT_FALSE(kept.set_kept_norms(true));
    EXPECT_TRUE(kept.config().kept_norms);
    EXPECT_EQ(kept.memory_usage(), plain.memory_usage() + kept.capacity() * sizeof(float));
    expect_plain_distances(plain, kept);

    // Growing grows them, and entries added afterwards get theirs.
    ASSERT_TRUE(kept.try_reserve({4 * count_k, 2, 2}));
    ASSERT_TRUE(plain.try_reserve({4 * count_k, 2, 2}));
    ASSERT_EQ(kept.capacity(), plain.capacity());
    EXPECT_EQ(kept.memory_usage(), plain.memory_usage() + kept.capacity() * sizeof(float));
    std::vector<float> const more = gaussian(count_k, 4);
    for (std::size_t i = 0; i != count_k; ++i) {
        ASSERT_FALSE(plain.add(2000 + i, &more[i * dimensions_k]).error);
        ASSERT_FALSE(kept.add(2000 + i, &more[i * dimensions_k]).error);
    }
    std::map<std::uint64_t, float> const expected = exact_distances(plain, replacement.data());
    std::map<std::uint64_t, float> const measured = exact_distances(kept, replacement.data());
    ASSERT_EQ(measured.size(), expected.size());
    for (auto const& [key, distance] : expected)
        EXPECT_NEAR(measured.at(key), distance, tolerance_k) << "key " << key;

    // Off again: their memory is released.
    ASSERT_FALSE(kept.set_kept_norms(false));
    EXPECT_FALSE(kept.has_kept_norms());
    EXPECT_FALSE(kept.config().kept_norms);
    EXPECT_EQ(kept.memory_usage(), plain.memory_usage());
}

TEST(IndexNorms, LoadingAndViewingComputeThemFromTheFile) {
    index_dense_t plain = filled(scalar_kind_t::bf16, false), kept = filled(scalar_kind_t::bf16, true);
    std::string const path = temporary_path();
    {
        output_file_t file(path.c_str());
        ASSERT_FALSE(kept.save(file).error);
    }
    for (bool view : {false, true})
        for (bool turned_on_after : {false, true}) {
            SCOPED_TRACE(testing::Message() << (view ? "viewed" : "loaded")
                                            << (turned_on_after ? ", turned on after" : ", asked for before"));
            index_dense_t reader = index_dense_t::blank(0, !turned_on_after);
            if (view)
                ASSERT_FALSE(reader.view(memory_mapped_file_t(path.c_str())).error);
            else {
                input_file_t file(path.c_str());
                ASSERT_FALSE(reader.load(file).error);
            }
            if (turned_on_after) {
                EXPECT_FALSE(reader.has_kept_norms());
                ASSERT_FALSE(reader.set_kept_norms(true));
            }
            expect_plain_distances(plain, reader);
        }
    std::remove(path.c_str());
}

TEST(IndexNorms, RefusedWhereTheyServeNothing) {
    struct case_t {
        metric_kind_t metric;
        scalar_kind_t scalar;
        char const* message;
    } const cases[] = {
        {metric_kind_t::l2sq, scalar_kind_t::f32, wrong_metric_k},
        {metric_kind_t::ip, scalar_kind_t::i8, wrong_metric_k},
        {metric_kind_t::cos, scalar_kind_t::f64, wrong_kind_k},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.message);
        dense_config_t config;
        config.kept_norms = true;
        auto made = index_dense_t::make(metric_punned_t::builtin(dimensions_k, c.metric, c.scalar), config);
        ASSERT_TRUE(made.error);
        EXPECT_STREQ(made.error.release(), c.message);

        index_dense_t index = make(c.metric, c.scalar, false);
        ASSERT_FALSE(index.add(1, &base[2 * dimensions_k]).error);
        auto turned_on = index.set_kept_norms(true);
        ASSERT_TRUE(turned_on);
        EXPECT_STREQ(turned_on.release(), c.message);
        EXPECT_FALSE(index.has_kept_norms());
        EXPECT_FALSE(index.config().kept_norms);
        EXPECT_EQ(index.search(&base[2 * dimensions_k], 1).key(0), 1u);

        // A file of what they cannot serve fails to load into an index that keeps them, and leaves it without: once
        // grown again, the emptied index measures by the file's metric.
        std::string const path = temporary_path();
        {
            output_file_t file(path.c_str());
            ASSERT_FALSE(index.save(file).error);
        }
        index_dense_t reader = filled(scalar_kind_t::f32, true);
        input_file_t file(path.c_str());
        auto loaded = reader.load(file);
        ASSERT_TRUE(loaded.error);
        EXPECT_STREQ(loaded.error.release(), c.message);
        std::remove(path.c_str());
        EXPECT_FALSE(reader.has_kept_norms());
        ASSERT_TRUE(reader.try_reserve({4, 1, 1}));
        ASSERT_FALSE(reader.add(1, &base[2 * dimensions_k]).error);
        auto expected = index.search(&base[3 * dimensions_k], 1);
        auto measured = reader.search(&base[3 * dimensions_k], 1);
        ASSERT_EQ(measured.count, 1u);
        EXPECT_EQ(measured.distance(0), expected.distance(0));
    }
}

TEST(IndexNorms, SlotsReusedWhileOthersAddAndSearch) {
    constexpr std::size_t adders = 2, per_adder = 300, churned = 60, rounds = 3;
    constexpr std::uint64_t churn_base = 100000;
    // Each round gives a churned key a vector of another norm, so that a stale norm shows in its distances.
    std::vector<float> const added = gaussian(adders * per_adder, 5), churn = gaussian(churned * (rounds + 1), 6);
    auto churn_vector = [&](std::size_t i, std::size_t round) {
        return &churn[(round * churned + i) * dimensions_k];
    };
    dense_config_t config;
    config.kept_norms = true;
    auto made = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric_kind_t::cos, scalar_kind_t::f32),
                                    config);
    ASSERT_FALSE(made.error);
    index_dense_t index(std::move(made.index));
    // Three contexts for five threads: the others wait for one to be given back.
    ASSERT_TRUE(index.try_reserve({adders * per_adder + churned, 3, 3}));
    for (std::size_t i = 0; i != churned; ++i)
        ASSERT_FALSE(index.add(churn_base + i, churn_vector(i, 0)).error);

    std::atomic<std::size_t> failures{0};
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t != adders; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = t * per_adder; i != (t + 1) * per_adder; ++i)
                failures += bool(index.add(i, &added[i * dimensions_k]).error);
        });
    threads.emplace_back([&] {
        for (std::size_t round = 1; round <= rounds; ++round)
            for (std::size_t i = 0; i != churned; ++i) {
                failures += index.remove(churn_base + i).completed != 1;
                failures += bool(index.add(churn_base + i, churn_vector(i, round)).error);
            }
    });
    for (unsigned t = 0; t != 2; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random{t};
            while (running.load()) {
                auto found = index.search(&added[(random() % (adders * per_adder)) * dimensions_k], 10, random() % 4 == 0);
                failures += bool(found.error);
            }
        });
    for (std::size_t t = 0; t != adders + 1; ++t)
        threads[t].join();
    running = false;
    for (std::size_t t = adders + 1; t != threads.size(); ++t)
        threads[t].join();
    ASSERT_EQ(failures.load(), 0u);

    // The final entries, added one by one to an index that measures cos plainly.
    index_dense_t plain = make(metric_kind_t::cos, scalar_kind_t::f32, false);
    ASSERT_TRUE(plain.try_reserve({adders * per_adder + churned, 2, 2}));
    for (std::size_t i = 0; i != adders * per_adder; ++i)
        ASSERT_FALSE(plain.add(i, &added[i * dimensions_k]).error);
    for (std::size_t i = 0; i != churned; ++i)
        ASSERT_FALSE(plain.add(churn_base + i, churn_vector(i, rounds)).error);
    std::vector<float> const queries = gaussian(5, 7);
    for (std::size_t q = 0; q != 5; ++q) {
        std::map<std::uint64_t, float> const expected = exact_distances(plain, &queries[q * dimensions_k]);
        std::map<std::uint64_t, float> const measured = exact_distances(index, &queries[q * dimensions_k]);
        ASSERT_EQ(measured.size(), expected.size());
        for (auto const& [key, distance] : expected)
            EXPECT_NEAR(measured.at(key), distance, tolerance_k) << "query " << q << ", key " << key;
    }
}

} // namespace
