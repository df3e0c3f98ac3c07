#pragma once
// The check a graph read from a file must pass before anything searches it. Searches trust every count and
// every slot in a neighbour list, and descents trust that the entry point's node reaches the top level; a
// damaged or hostile file must not get that far. The checks go through the node layout of index_gt (a
// node's level, its lists by level, each list's count and slots), so they read exactly what searches read.

#include <cstddef>
#include <cstdint>

namespace vemo {
namespace korvane {

/// True when every slot below `graph.size()` holds a node whose neighbour lists each hold at most their
/// capacity and name only nodes of the graph whose own level reaches the list's level. Requires every
/// node in place and every node's level non-negative.
template <typename graph_at> bool graph_links_are_sound(graph_at const& graph) noexcept {
    using level_t = typename graph_at::level_t;
    std::size_t const size = graph.size();
    for (std::size_t slot = 0; slot != size; ++slot) {
        auto const node = graph.node_at(slot);
        // Counted in int: a 16-bit counter would wrap after the highest level instead of ending the loop.
        for (int level = 0; level <= node.level(); ++level) {
            auto const list = graph.list_at(node, static_cast<level_t>(level));
            std::size_t const count = list.stored_size();
            if (count > list.capacity())
                return false;
            // Every node reaches the base level: there only the slot is checked, which spares a read of each
            // neighbour's node, one cache miss per link of the whole graph.
            if (level == 0) {
                for (std::size_t i = 0; i != count; ++i)
                    if (list[i] >= size)
                        return false;
                continue;
            }
            for (std::size_t i = 0; i != count; ++i) {
                std::size_t const neighbor = list[i];
                if (neighbor >= size || graph.node_at(neighbor).level() < level)
                    return false;
            }
        }
    }
    return true;
}

/// True when the top level is a level and the entry point is a node of the graph that reaches it.
template <typename graph_at> bool graph_entry_point_is_sound(graph_at const& graph) noexcept {
    std::size_t const entry_point = graph.entry_point();
    auto const top_level = graph.top_level();
    return top_level >= 0 && entry_point < graph.size() && graph.node_at(entry_point).level() >= top_level;
}

} // namespace korvane
} // namespace vemo
