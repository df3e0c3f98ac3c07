// Renumbering slots in breadth-first order: the permutation's in-place inverse and moves, and the
// renumbering of a small hand-made graph checked slot by slot.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "graph/graph_order.h"
#include "graph/graph_validation.h"
#include "graph_fixture.h"

namespace graph_test {
namespace {

std::vector<std::uint32_t> contents(slot_permutation_t const& permutation) {
    return std::vector<std::uint32_t>(permutation.data(), permutation.data() + permutation.size());
}

void assign(slot_permutation_t& permutation, std::vector<std::uint32_t> const& values) {
    ASSERT_TRUE(permutation.allocate(values.size()));
    for (std::size_t i = 0; i != values.size(); ++i)
        permutation[i] = values[i];
}

TEST(SlotPermutation, InvertsAndMovesAlongEveryCycle) {
    std::vector<std::uint32_t> shuffled(200);
    std::iota(shuffled.begin(), shuffled.end(), 0u);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    // Fixed points, one long cycle, several cycles of different lengths, and one crossing the 64-bit mark words.
    std::vector<std::vector<std::uint32_t>> const cases = {
        {}, {0}, {0, 1, 2}, {1, 2, 3, 0}, {2, 0, 1, 4, 3, 5}, shuffled,
    };
    for (auto const& values : cases) {
        SCOPED_TRACE("permutation of " + std::to_string(values.size()));
        slot_permutation_t permutation;
        assign(permutation, values);

        std::vector<int> items(values.size()), expected(values.size());
        for (std::size_t i = 0; i != values.size(); ++i) {
            items[i] = static_cast<int>(1000 + i);
            expected[values[i]] = items[i];
        }
        permutation.renumber(items.data());
        EXPECT_EQ(items, expected);

        permutation.invert();
        std::vector<std::uint32_t> const inverse = contents(permutation);
        for (std::size_t i = 0; i != values.size(); ++i)
            EXPECT_EQ(inverse[values[i]], i);
    }
}

/// A graph of six nodes, written by hand: `levels[s]` and per level the list of slot s, keys 100 + slot.
struct hand_made_graph_t {
    graph_t graph{index_config_t{2, 4}};

    hand_made_graph_t(std::vector<int> const& levels, std::vector<std::vector<std::vector<slot_t>>> const& lists,
                      std::size_t entry_point) {
        EXPECT_TRUE(graph.try_reserve({levels.size(), 1, 1}));
        graph.set_size(levels.size());
        int top = 0;
        for (std::size_t slot = 0; slot != levels.size(); ++slot) {
            auto node = graph.node_allocate(static_cast<graph_t::level_t>(levels[slot]));
            node.key(100 + slot);
            graph.set_node_at(slot, node.tape());
            for (std::size_t level = 0; level != lists[slot].size(); ++level)
                for (slot_t neighbor : lists[slot][level])
                    graph.list_at(node, static_cast<graph_t::level_t>(level)).push_back(neighbor);
            top = std::max(top, levels[slot]);
        }
        graph.set_top_level(static_cast<graph_t::level_t>(top));
        graph.set_entry_point(entry_point);
    }

    std::vector<std::vector<slot_t>> lists_of(std::size_t slot) const {
        auto const node = graph.node_at(slot);
        std::vector<std::vector<slot_t>> lists;
        for (int level = 0; level <= node.level(); ++level) {
            auto const list = graph.list_at(node, static_cast<graph_t::level_t>(level));
            lists.emplace_back();
            for (std::size_t i = 0; i != list.size(); ++i)
                lists.back().push_back(list[i]);
        }
        return lists;
    }
};

TEST(GraphOrder, RenumbersAHandMadeGraphBreadthFirst) {
    // Entry point 3 on level 1, where it links to 1: both come first, then the base level breadth-first from them
    // (3's neighbour 5 after 1). Slot 4 links to 2 but nothing links to 4: it is never reached.
    hand_made_graph_t made({0, 1, 0, 1, 0, 0},
                           {
                               {{1}},         // 0
                               {{5, 2}, {3}}, // 1
                               {{}},          // 2
                               {{5, 1}, {1}}, // 3
                               {{2}},         // 4
                               {{0, 3}},      // 5
                           },
                           3);
    graph_t& graph = made.graph;

    slot_permutation_t order;
    ASSERT_TRUE(order.allocate(graph.size()));
    breadth_first_order(graph, order);
    std::vector<std::uint32_t> const expected_order = {3, 1, 5, 2, 0, 4};
    EXPECT_EQ(contents(order), expected_order);

    slot_permutation_t renumbering;
    ASSERT_EQ(renumber_breadth_first(graph, renumbering), nullptr);
    EXPECT_EQ(contents(renumbering), (std::vector<std::uint32_t>{4, 1, 3, 0, 5, 2}));

    EXPECT_EQ(graph.entry_point(), 0u);
    EXPECT_EQ(graph.top_level(), 1);
    EXPECT_TRUE(graph_links_are_sound(graph));
    EXPECT_TRUE(graph_entry_point_is_sound(graph));
    std::vector<std::vector<std::vector<slot_t>>> const expected_lists = {
        {{2, 1}, {1}}, // was 3
        {{2, 3}, {0}}, // was 1
        {{4, 0}},      // was 5
        {{}},          // was 2
        {{1}},         // was 0
        {{3}},         // was 4
    };
    for (std::size_t slot = 0; slot != graph.size(); ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        EXPECT_EQ(graph.node_at(slot).key(), 100 + expected_order[slot]);
        EXPECT_EQ(made.lists_of(slot), expected_lists[slot]);
        // The tapes were copied in the new order, so they follow one another in memory.
        if (slot) {
            EXPECT_LT(graph.node_at(slot - 1).tape(), graph.node_at(slot).tape());
        }
    }

    // A graph already in breadth-first order keeps its numbering.
    ASSERT_EQ(renumber_breadth_first(graph, renumbering), nullptr);
    EXPECT_EQ(contents(renumbering), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(GraphOrder, KeepsABuiltGraphSearchable) {
    points_t const points = clustered_points(1500, 8, 12, 3);
    graph_t graph(index_config_t{8, 16});
    ASSERT_TRUE(graph.try_reserve({points.size(), 1, 1}));
    for (std::size_t i = 0; i != points.size(); ++i)
        ASSERT_FALSE(graph.insert_node(i, points.bytes(i), l2_proxy_t{&points}, 0, 64, [](slot_t) {}).error);

    slot_permutation_t renumbering;
    ASSERT_EQ(renumber_breadth_first(graph, renumbering), nullptr);
    EXPECT_TRUE(graph_links_are_sound(graph));
    EXPECT_TRUE(graph_entry_point_is_sound(graph));

    // Keys were the old slots: the vector of new slot s is the row of the node's key.
    points_t moved = points;
    for (std::size_t old_slot = 0; old_slot != points.size(); ++old_slot)
        std::copy(points.row(old_slot), points.row(old_slot) + points.dims, moved.row(renumbering[old_slot]));
    for (std::size_t slot = 0; slot != graph.size(); ++slot)
        ASSERT_EQ(renumbering[graph.node_at(slot).key()], slot);

    std::size_t found_itself = 0;
    for (std::size_t i = 0; i < points.size(); i += 7) {
        auto outcome = graph.find_nearest(points.bytes(i), {1, 32}, l2_proxy_t{&moved}, 0);
        ASSERT_TRUE(outcome);
        found_itself += graph.node_at(graph.results(0)[0].slot).key() == i;
    }
    EXPECT_GE(found_itself, (points.size() + 6) / 7 * 95 / 100);
}

} // namespace
} // namespace graph_test
