// Searches while other threads remove, re-add, rename and upsert: what a search returns must be true of one
// moment. A filter never lets through a key it rejects (a slot approved under its old key and reported under
// the key it holds by then was such a leak), a reported distance is that of the vector stored under the
// reported key, and an upserted key is found under its old or its new vector, once. Built for ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "dense/index_dense.h"

using namespace vemo::korvane;

namespace {

constexpr std::size_t dimensions_k = 8;
/// Keys whose remainders by this are equal share a vector; a rename adds it, so that the vector stays the
/// key's while the parity flips.
constexpr std::uint64_t period_k = 1000003;

std::vector<float> vector_of(std::uint64_t key) {
    std::mt19937 generator(static_cast<unsigned>(key % period_k) * 2654435761u + 1);
    std::uniform_real_distribution<float> uniform(-10, 10);
    std::vector<float> vector(dimensions_k);
    for (float& value : vector)
        value = uniform(generator);
    return vector;
}

float l2sq(std::vector<float> const& a, std::vector<float> const& b, index_dense_t const& index) {
    return index.metric()(reinterpret_cast<char const*>(a.data()), reinterpret_cast<char const*>(b.data()));
}

/// Three seconds, or the seconds KORVANE_CHURN_SECONDS gives (a long run outside the suite).
std::chrono::seconds run_time() {
    char const* seconds = std::getenv("KORVANE_CHURN_SECONDS");
    return std::chrono::seconds(seconds ? std::atol(seconds) : 3);
}

/// Lets the threads run for run_time(), then stops them and waits for them.
void run_then_stop(std::vector<std::thread>& threads, std::atomic<bool>& running) {
    std::this_thread::sleep_for(run_time());
    running = false;
    for (std::thread& thread : threads)
        thread.join();
}

struct churn_fixture_t {
    index_dense_t index;
    std::vector<std::uint64_t> even_keys;

    churn_fixture_t() : index(make_()) {}

    static index_dense_t make_() {
        dense_config_t config;
        config.connectivity = 8;
        config.add_expansion = 32;
        auto state = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric_kind_t::l2sq, scalar_kind_t::f32),
                                         config);
        return index_dense_t(std::move(state.index));
    }
};

/// Removes, adds and renames keys of both parities at random until told to stop; every vector is the one its
/// key names. Keys stay below 2^62 so that renames never reach the vacant key.
void churn(index_dense_t& index, std::atomic<bool> const& running, std::atomic<std::size_t>& failures,
           unsigned seed, std::uint64_t first, std::size_t count, bool upserts) {
    std::mt19937_64 generator{seed};
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 0; i != count; ++i)
        keys.push_back(first + i);
    while (running.load()) {
        std::uint64_t& key = keys[generator() % keys.size()];
        switch (generator() % (upserts ? 3 : 2)) {
        case 0: { // removed, then a new key of either parity takes a slot
            failures += index.remove(key).completed != 1;
            key = first + (generator() % 4096) * period_k + generator() % count;
            while (index.add(key, vector_of(key).data()).error.release())
                key += period_k;
            break;
        }
        case 1: { // renamed across parities, keeping its vector
            // The new name may belong to another entry already.
            std::uint64_t const to = key + period_k;
            auto renamed = index.rename(key, to);
            if (!renamed.error.release() && renamed.completed == 1)
                key = to;
            break;
        }
        default: { // a new vector under the same key
            // A full index refuses now and then (a caller of this layer grows it then): not a fault of the results.
            auto const vector = vector_of(key + 1 + generator() % 7);
            char const* message = index.upsert(key, vector.data()).error.release();
            failures += message && std::strcmp(message, capacity_exhausted_k) != 0;
            break;
        }
        }
    }
}

} // namespace

TEST(ChurnConsistency, FiltersNeverLetThroughAKeyTheyReject) {
    churn_fixture_t fixture;
    index_dense_t& index = fixture.index;
    constexpr std::size_t entries_k = 1500;
    ASSERT_TRUE(index.try_reserve({4 * entries_k, 4, 4}));
    std::vector<std::uint64_t> evens;
    for (std::uint64_t key = 0; key != entries_k; ++key) {
        ASSERT_FALSE(index.add(key, vector_of(key).data()).error);
        if (key % 2 == 0)
            evens.push_back(key);
    }
    // The key set is fixed: churn takes even keys out of it and brings odd keys into their slots.
    auto allowed = key_filter_t::make(evens.data(), evens.size());

    std::atomic<bool> running{true};
    std::atomic<std::size_t> failures{0}, leaks{0}, searches{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    // Two threads churn halves of the keys, two search: four threads on one index.
    threads.emplace_back([&] { churn(index, running, failures, 1, 0, entries_k / 2, true); });
    threads.emplace_back([&] { churn(index, running, failures, 2, entries_k / 2, entries_k / 2, true); });
    for (unsigned t = 0; t != 2; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 generator{t};
            index_dense_t::search_options_t by_set, by_callback;
            by_set.allowed = allowed.get();
            by_set.expansion = 24;
            by_callback.accepts = [](void*, std::uint64_t key) { return key % 2 == 0; };
            while (running.load()) {
                auto const query = vector_of(generator() % entries_k);
                for (auto const* options : {&by_set, &by_callback}) {
                    auto found = index.search(query.data(), 10, *options);
                    failures += bool(found.error);
                    for (std::size_t i = 0; i != found.count; ++i) {
                        std::uint64_t const key = found.key(i);
                        leaks += key % 2 != 0 || (options == &by_set && !allowed->contains(key));
                    }
                    ++searches;
                }
            }
        });
    run_then_stop(threads, running);
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(leaks.load(), 0u) << "in " << searches.load() << " searches";
    std::printf("%zu filtered searches, none let through a rejected key\n", searches.load());
}

TEST(ChurnConsistency, DistancesAreThoseOfTheReportedKeys) {
    churn_fixture_t fixture;
    index_dense_t& index = fixture.index;
    constexpr std::size_t entries_k = 1500;
    ASSERT_TRUE(index.try_reserve({4 * entries_k, 4, 4}));
    for (std::uint64_t key = 0; key != entries_k; ++key)
        ASSERT_FALSE(index.add(key, vector_of(key).data()).error);

    std::atomic<bool> running{true};
    std::atomic<std::size_t> failures{0}, mismatches{0}, searches{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    // Without upserts every key keeps its vector, so a reported distance must be the query's to it.
    threads.emplace_back([&] {
        std::mt19937_64 generator{7};
        std::vector<std::uint64_t> keys;
        for (std::uint64_t i = 0; i != entries_k; ++i)
            keys.push_back(i);
        while (running.load()) {
            std::uint64_t& key = keys[generator() % keys.size()];
            if (generator() % 2) {
                failures += index.remove(key).completed != 1;
                key = (generator() % 4096) * period_k + generator() % entries_k;
                while (index.add(key, vector_of(key).data()).error.release())
                    key += period_k;
            } else {
                auto renamed = index.rename(key, key + period_k);
                if (!renamed.error.release() && renamed.completed == 1)
                    key += period_k;
            }
        }
    });
    for (unsigned t = 0; t != 2; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 generator{t + 10};
            while (running.load()) {
                auto const query = vector_of(generator() % entries_k);
                auto found = index.search(query.data(), 10, generator() % 5 == 0);
                failures += bool(found.error);
                for (std::size_t i = 0; i != found.count; ++i)
                    mismatches += found.distance(i) != l2sq(query, vector_of(found.key(i)), index);
                ++searches;
            }
        });
    run_then_stop(threads, running);
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(mismatches.load(), 0u) << "in " << searches.load() << " searches";
}

// GCC 12 at -O2 reports a thread constructed in this test's vector as outside the bounds of an empty array, a
// false report (the vector holds room for four, reserved up front).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
TEST(ChurnConsistency, AnUpsertedKeyIsFoundOnceUnderItsOldOrNewVector) {
    churn_fixture_t fixture;
    index_dense_t& index = fixture.index;
    constexpr std::size_t entries_k = 800;
    constexpr std::uint64_t moving_k = 5;
    ASSERT_TRUE(index.try_reserve({4 * entries_k, 4, 4}));
    for (std::uint64_t key = 0; key != entries_k; ++key)
        ASSERT_FALSE(index.add(key, vector_of(key).data()).error);
    // The moving key alternates between two vectors near the query, nearer than every other entry.
    auto const query = vector_of(moving_k);
    std::vector<float> near_a = query, near_b = query;
    near_a[0] += 0.001f;
    near_b[1] -= 0.002f;
    float const distance_a = l2sq(query, near_a, index), distance_b = l2sq(query, near_b, index);
    // From here on the key holds one of the two (its first vector was the query itself).
    ASSERT_FALSE(index.upsert(moving_k, near_b.data()).error);

    std::atomic<bool> running{true};
    std::atomic<std::size_t> failures{0}, missing{0}, missed_by_walks{0}, doubled{0}, wrong{0}, searches{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    threads.emplace_back([&] {
        for (std::size_t i = 0; running.load(); ++i)
            failures += index.upsert(moving_k, (i % 2 ? near_a : near_b).data()).error.release() != nullptr;
    });
    // Other entries churn too, so that freed slots are repaired and reused under the searches.
    threads.emplace_back([&] {
        std::mt19937_64 generator{3};
        while (running.load()) {
            std::uint64_t const key = 100 + generator() % (entries_k - 100);
            auto const vector = vector_of(key + entries_k * (1 + generator() % 3));
            failures += index.upsert(key, vector.data()).error.release() != nullptr;
        }
    });
    for (unsigned t = 0; t != 2; ++t)
        threads.emplace_back([&, t] {
            while (running.load()) {
                auto found = index.search(query.data(), 5, t == 0);
                failures += found.error.release() != nullptr;
                std::size_t seen = 0;
                for (std::size_t i = 0; i != found.count; ++i)
                    if (found.key(i) == moving_k) {
                        ++seen;
                        wrong += found.distance(i) != distance_a && found.distance(i) != distance_b;
                    }
                (t == 0 ? missing : missed_by_walks) += seen == 0;
                doubled += seen > 1;
                ++searches;
            }
        });
    run_then_stop(threads, running);
    EXPECT_EQ(failures.load(), 0u);
    // An exact scan always finds the key; a walk may miss its nearest entry now and then while the graph
    // around it changes a hundred thousand times a second, as any approximate search may.
    EXPECT_EQ(missing.load(), 0u) << "in " << searches.load() << " searches";
    EXPECT_LT(missed_by_walks.load(), searches.load() / 50);
    EXPECT_EQ(doubled.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(index.size(), entries_k);
    std::vector<float> output(dimensions_k);
    ASSERT_EQ(index.get(moving_k, output.data()), 1u);
    EXPECT_TRUE(output == near_a || output == near_b);
}

// A walk whose beam holds every node finds every live entry, the upserted one among them, while it moves. A
// walk that reached a removed node before its repair went on from an emptied list, and came back with nothing.
TEST(ChurnConsistency, AWideWalkFindsTheUpsertedKeyInEveryResult) {
    dense_config_t config;
    auto state = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric_kind_t::l2sq, scalar_kind_t::f32),
                                     config);
    index_dense_t index(std::move(state.index));
    constexpr std::size_t entries_k = 200;
    constexpr std::uint64_t moving_k = 1000;
    ASSERT_TRUE(index.try_reserve({512, 4, 4}));
    std::mt19937 generator(11);
    std::uniform_real_distribution<float> unit(0, 1);
    for (std::uint64_t key = 0; key != entries_k; ++key) {
        std::vector<float> vector(dimensions_k);
        for (float& value : vector)
            value = unit(generator);
        ASSERT_FALSE(index.add(key, vector.data()).error);
    }
    std::vector<float> const query(dimensions_k, 3.f);
    std::vector<float> near_a = query, near_b = query;
    near_a[3] -= 0.0625f;
    near_b[3] -= 0.125f;
    ASSERT_FALSE(index.upsert(moving_k, near_a.data()).error);

    std::atomic<bool> running{true};
    std::atomic<std::size_t> failures{0}, empty{0}, missing{0}, searches{0};
    std::vector<std::thread> threads;
    threads.reserve(3);
    threads.emplace_back([&] {
        for (std::size_t i = 0; running.load(); ++i)
            failures += index.upsert(moving_k, (i % 2 ? near_a : near_b).data()).error.release() != nullptr;
    });
    index_dense_t::search_options_t options;
    options.expansion = 1024;
    for (unsigned t = 0; t != 2; ++t)
        threads.emplace_back([&] {
            while (running.load()) {
                auto found = index.search(query.data(), 5, options);
                failures += found.error.release() != nullptr;
                std::size_t seen = 0;
                for (std::size_t i = 0; i != found.count; ++i)
                    seen += found.key(i) == moving_k;
                empty += found.count == 0;
                missing += seen != 1;
                ++searches;
            }
        });
    run_then_stop(threads, running);
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(empty.load(), 0u) << "in " << searches.load() << " searches";
    EXPECT_EQ(missing.load(), 0u) << "in " << searches.load() << " searches";
    EXPECT_EQ(index.size(), entries_k + 1);
}
