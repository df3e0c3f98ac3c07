// An index emptied (or nearly emptied) by removals or upserts must find every entry added afterwards: the
// entry point then names a removed node, and additions must not be left hanging off it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dense/index_dense.h"

using namespace vemo::korvane;

namespace {

constexpr std::size_t dimensions_k = 8;

index_dense_t make_index(std::size_t capacity, std::size_t threads = 1) {
    auto state = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric_kind_t::l2sq, scalar_kind_t::f32),
                                     {});
    if (state.error)
        throw std::runtime_error(state.error.release());
    index_dense_t index(std::move(state.index));
    if (!index.try_reserve({capacity, threads, threads}))
        throw std::runtime_error("reservation failed");
    return index;
}

/// A random vector per key, the same on every call: added entries and the queries for them agree.
std::vector<float> vector_of(std::uint64_t key) {
    std::mt19937 random(static_cast<std::uint32_t>(key * 7919 + 1));
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> vector(dimensions_k);
    for (float& value : vector)
        value = uniform(random);
    return vector;
}

void add_range(index_dense_t& index, std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t key = first; key != end; ++key) {
        auto added = index.add(key, vector_of(key).data());
        ASSERT_FALSE(added.error) << "key " << key << ": " << added.error.release();
    }
}

void remove_range(index_dense_t& index, std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t key = first; key != end; ++key)
        ASSERT_EQ(index.remove(key).completed, 1u) << "key " << key;
}

/// The keys in [first, end) that a walked (not exact) search for their own vector does not return first.
std::vector<std::uint64_t> lost_keys(index_dense_t& index, std::uint64_t first, std::uint64_t end) {
    std::vector<std::uint64_t> lost;
    for (std::uint64_t key = first; key != end; ++key) {
        auto found = index.search(vector_of(key).data(), 1);
        if (found.error || found.count != 1 || found.key(0) != key)
            lost.push_back(key);
    }
    return lost;
}

std::string describe(std::vector<std::uint64_t> const& lost) {
    std::string text = std::to_string(lost.size()) + " lost:";
    for (std::size_t i = 0; i != lost.size() && i != 10; ++i)
        text += " " + std::to_string(lost[i]);
    return text;
}

enum class repair_t { none, explicit_repair };

struct emptied_case_t {
    std::size_t before;   // entries added first
    std::size_t removed;  // the first `removed` of them are then removed
    repair_t repair;      // whether repair() runs after the removals
    std::size_t added;    // entries added afterwards
};

} // namespace

TEST(DenseEmptied, EntriesAddedAfterRemovalsAreFound) {
    std::vector<emptied_case_t> const cases{
        // Every entry removed, then 1, 2, 3, 50 and 1,000 added, with and without a repair in between; the
        // removed slots are reused (after a repair) or wait (without one, below the repair batch).
        {1, 1, repair_t::none, 1},
        {1, 1, repair_t::explicit_repair, 1},
        {3, 3, repair_t::none, 3},
        {3, 3, repair_t::explicit_repair, 3},
        {10, 10, repair_t::none, 2},
        {10, 10, repair_t::explicit_repair, 2},
        {100, 100, repair_t::none, 50},
        {100, 100, repair_t::explicit_repair, 50},
        {200, 200, repair_t::none, 1000},
        {200, 200, repair_t::explicit_repair, 1000},
        {1000, 1000, repair_t::none, 1000},
        {1000, 1000, repair_t::explicit_repair, 1000},
        // All but one removed.
        {3, 2, repair_t::none, 3},
        {3, 2, repair_t::explicit_repair, 3},
        {1000, 999, repair_t::none, 50},
        {1000, 999, repair_t::explicit_repair, 1000},
    };
    for (emptied_case_t const& c : cases) {
        SCOPED_TRACE("before " + std::to_string(c.before) + ", removed " + std::to_string(c.removed) +
                     (c.repair == repair_t::explicit_repair ? ", repaired" : ", not repaired") + ", added " +
                     std::to_string(c.added));
        index_dense_t index = make_index(c.before + c.added + 1);
        add_range(index, 0, c.before);
        remove_range(index, 0, c.removed);
        if (c.repair == repair_t::explicit_repair) {
            ASSERT_FALSE(index.repair());
        }
        std::uint64_t const first = 100000;
        add_range(index, first, first + c.added);
        EXPECT_EQ(index.size(), c.before - c.removed + c.added);
        auto lost = lost_keys(index, first, first + c.added);
        auto lost_before = lost_keys(index, c.removed, c.before);
        lost.insert(lost.end(), lost_before.begin(), lost_before.end());
        EXPECT_TRUE(lost.empty()) << describe(lost);
    }
}

TEST(DenseEmptied, EmptiedRepeatedlyAndReaddedInTheSameBatch) {
    // Emptied, refilled and emptied again, with the removals of one round still waiting for a repair when the
    // next round's additions come, and keys re-added before the repair of their removal ran.
    index_dense_t index = make_index(2000);
    add_range(index, 0, 300);
    for (std::uint64_t round = 1; round != 5; ++round) {
        std::uint64_t const previous = (round - 1) * 1000, first = round * 1000;
        remove_range(index, previous, previous + 300);
        add_range(index, previous, previous + 5); // the same keys, re-added before any repair
        add_range(index, first, first + 295);
        if (round % 2) {
            ASSERT_FALSE(index.repair());
        }
        remove_range(index, previous, previous + 5);
        add_range(index, first + 295, first + 300);
        EXPECT_EQ(index.size(), 300u);
        auto lost = lost_keys(index, first, first + 300);
        EXPECT_TRUE(lost.empty()) << "round " << round << ": " << describe(lost);
    }
}

TEST(DenseEmptied, EntryPointRemovedAlone) {
    // The entry point is whichever node reached the highest level: remove each key in turn until the entry
    // point's is gone, then the rest must still be found, and so must new entries.
    for (repair_t repair : {repair_t::none, repair_t::explicit_repair}) {
        index_dense_t index = make_index(600);
        add_range(index, 0, 300);
        std::uint64_t const entry_key = index.graph()->node_at(index.graph()->entry_point()).key();
        ASSERT_EQ(index.remove(entry_key).completed, 1u);
        if (repair == repair_t::explicit_repair) {
            ASSERT_FALSE(index.repair());
        }
        add_range(index, 1000, 1100);
        std::vector<std::uint64_t> lost = lost_keys(index, 1000, 1100);
        for (std::uint64_t key = 0; key != 300; ++key) {
            auto found = index.search(vector_of(key).data(), 1);
            if (key != entry_key && (found.count != 1 || found.key(0) != key))
                lost.push_back(key);
        }
        EXPECT_TRUE(lost.empty()) << (repair == repair_t::none ? "not repaired, " : "repaired, ") << describe(lost);
    }
}

TEST(DenseEmptied, EveryKeyUpserted) {
    // Upserting every key frees every old slot at once: the index never holds fewer entries, but every
    // node the graph was built from is vacant, the entry point's included.
    for (std::size_t count : {1u, 3u, 50u, 500u}) {
        index_dense_t index = make_index(3 * count + 1);
        add_range(index, 0, count);
        for (int round = 0; round != 2; ++round)
            for (std::uint64_t key = 0; key != count; ++key) {
                std::vector<float> moved = vector_of(key + 50000 * (round + 1));
                auto upserted = index.upsert(key, moved.data());
                ASSERT_FALSE(upserted.error) << upserted.error.release();
            }
        EXPECT_EQ(index.size(), count);
        std::vector<std::uint64_t> lost;
        for (std::uint64_t key = 0; key != count; ++key) {
            auto found = index.search(vector_of(key + 100000).data(), 1);
            if (found.count != 1 || found.key(0) != key)
                lost.push_back(key);
        }
        EXPECT_TRUE(lost.empty()) << count << " upserted: " << describe(lost);
    }
}

TEST(DenseEmptied, ThreadsAddingAtOnceToAnEmptiedIndex) {
    // Several additions start from the removed entry point at once: each links to nothing, one becomes the
    // entry point, and the others must then link from it instead of being left hanging off the removed one.
    // A fresh index takes the same burst: while the graph is a few nodes, every newcomer links to them, their
    // lists fill, and the contest that prunes one drops most of its links at once, which must not leave a
    // node that no list holds; and a node is published before its lists form, so a link back that a newcomer makes
    // into such a list meanwhile must survive the list's forming. Released together, many rounds over; built for
    // ThreadSanitizer too.
    constexpr std::size_t threads_k = 4, per_thread_k = 20;
    enum class start_t { fresh, emptied, emptied_repaired };
    std::size_t lost_count = 0;
    std::string first_lost;
    for (start_t start : {start_t::fresh, start_t::emptied, start_t::emptied_repaired})
        for (int round = 0; round != 40; ++round) {
            index_dense_t index = make_index(200, threads_k);
            if (start != start_t::fresh) {
                add_range(index, 0, 3);
                remove_range(index, 0, 3);
            }
            if (start == start_t::emptied_repaired) {
                ASSERT_FALSE(index.repair());
            }
            std::atomic<std::size_t> ready{0}, failed{0};
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t != threads_k; ++t)
                threads.emplace_back([&, t] {
                    std::uint64_t const first = 1000 + t * per_thread_k;
                    ++ready;
                    while (ready.load() != threads_k)
                        std::this_thread::yield();
                    for (std::uint64_t key = first; key != first + per_thread_k; ++key)
                        failed += bool(index.add(key, vector_of(key).data()).error);
                });
            for (std::thread& thread : threads)
                thread.join();
            ASSERT_EQ(failed.load(), 0u);
            auto lost = lost_keys(index, 1000, 1000 + threads_k * per_thread_k);
            lost_count += lost.size();
            char const* const names[] = {"fresh, round ", "emptied, round ", "emptied and repaired, round "};
            if (!lost.empty() && first_lost.empty())
                first_lost = names[static_cast<int>(start)] + std::to_string(round) + ": " + describe(lost);
        }
    EXPECT_EQ(lost_count, 0u) << first_lost;
}
