// Concurrent insertions and searches on one graph, each thread with its own context. Built to run under
// ThreadSanitizer as well: every read of shared graph state must be ordered after its write.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "graph_fixture.h"

using namespace graph_test;

namespace {

/// Slots are numbered in the order insertions claim them, not in point order, so the metric maps each slot
/// to its point through a table the insertion callback fills.
struct stress_space_t {
    points_t points;
    std::vector<unsigned> point_of_slot;
    std::atomic<bool> unmapped_slot_seen{false};

    // Any measurement of an unmapped slot sets the flag that the test checks after the threads
    // join, then falls back to point 0 so that the metric still returns a number.
    float const* row(slot_t slot) {
        unsigned const point = point_of_slot[slot];
        if (point == UINT_MAX) {
            unmapped_slot_seen = true;
            return points.row(0);
        }
        return points.row(point);
    }
};

// Both overloads resolve slots through the table, so every measurement of a slot, from a query or
// between two slots, goes through the unmapped check.
struct stress_proxy_t {
    stress_space_t* space;
    float operator()(char const* query, slot_t slot) const {
        return squared_l2(reinterpret_cast<float const*>(query), space->row(slot), space->points.dims);
    }
    float operator()(slot_t a, slot_t b) const {
        return squared_l2(space->row(a), space->row(b), space->points.dims);
    }
};

} // namespace

TEST(GraphStress, ConcurrentInsertionsAndSearches) {
    constexpr std::size_t count = 2000, inserters = 2, searchers = 2, wanted = 10;
    stress_space_t space;
    space.points = clustered_points(count, 8, 12, 2024);
    space.point_of_slot.assign(count, UINT_MAX);

    graph_t graph;
    // Each thread passes its own index, 0 to 3, as its context, so the last figure covers the two
    // inserters and the two searchers.
    ASSERT_TRUE(graph.try_reserve({count, inserters, inserters + searchers}));
    stress_proxy_t metric{&space};

    std::atomic<std::size_t> next_point{0};
    std::atomic<std::size_t> inserting{inserters};
    std::atomic<std::size_t> insert_failures{0}, search_faults{0}, searches{0};

    std::vector<std::thread> threads;
    for (std::size_t thread = 0; thread != inserters; ++thread)
        threads.emplace_back([&, thread] {
            // fetch_add gives each point to exactly one inserter; a thread stops once the counter
            // passes count.
            for (std::size_t point; (point = next_point.fetch_add(1)) < count;) {
                add_result_t result = graph.insert_node(point, space.points.bytes(point), metric, thread, 64,
                                                        [&](slot_t slot) { space.point_of_slot[slot] = unsigned(point); });
                if (result.error) {
                    // Releasing the error takes its message, so it counts as handled before the
                    // failure is tallied.
                    result.error.release();
                    ++insert_failures;
                }
            }
            --inserting;
        });
    // Searchers start on the empty graph, so some of them race the very first insertion.
    for (std::size_t thread = inserters; thread != inserters + searchers; ++thread)
        threads.emplace_back([&, thread] {
            std::size_t round = 0;
            // A searcher runs until both inserters have finished and it has done at least 50
            // rounds, which guarantees the total of at least 100 checked below.
            while (inserting.load() || round < 50) {
                // For example, round 3 on thread 2 queries point 3 * 37 + 2 = 113.
                std::size_t const query = (round * 37 + thread) % count;
                // Rounds 0, 4, 8 and so on use the exhaustive scan, and the rest use the graph
                // walk.
                bool const exact = round % 4 == 0;
                char const* bytes = space.points.bytes(query);
                search_outcome_t outcome = exact ? graph.scan_nearest(bytes, wanted, metric, thread)
                                                 : graph.find_nearest(bytes, {wanted, 32}, metric, thread);
                ++round;
                if (outcome.error) {
                    outcome.error.release();
                    ++search_faults;
                    continue;
                }
                span_gt<candidate_t const> found = graph.results(thread);
                bool sound = outcome.count <= wanted && found.size() == outcome.count;
                for (std::size_t i = 0; sound && i != found.size(); ++i) {
                    // A result is sound when its slot is below the current size, its distances do
                    // not decrease, its distance equals a fresh measurement, and no slot appears
                    // twice.
                    sound = found[i].slot < graph.size() && (i == 0 || found[i - 1].distance <= found[i].distance) &&
                            found[i].distance == metric(space.points.bytes(query), found[i].slot);
                    for (std::size_t j = 0; sound && j != i; ++j)
                        sound = found[j].slot != found[i].slot;
                }
                search_faults += !sound;
            }
            searches += round;
        });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(insert_failures.load(), 0u);
    EXPECT_EQ(search_faults.load(), 0u);
    EXPECT_FALSE(space.unmapped_slot_seen.load());
    EXPECT_GE(searches.load(), 100u);
    ASSERT_EQ(graph.size(), count);
    expect_sound_lists(graph);
    EXPECT_EQ(reachable_count(graph), count);

    double total = 0;
    std::size_t const queries = 100;
    // Each query's exact top 10 is the truth for an approximate search with expansion 64, over
    // points 0, 19, …, 1881; the average recall must reach 0.95.
    for (std::size_t q = 0; q != queries; ++q) {
        char const* query = space.points.bytes(q * 19);
        ASSERT_EQ(graph.scan_nearest(query, wanted, metric, 0).count, wanted);
        std::vector<slot_t> truth;
        for (candidate_t const& c : graph.results(0))
            truth.push_back(c.slot);
        ASSERT_EQ(graph.find_nearest(query, {wanted, 64}, metric, 0).count, wanted);
        total += recall(graph.results(0), truth);
    }
    EXPECT_GE(total / queries, 0.95);
}
