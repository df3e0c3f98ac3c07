#pragma once
// Renumbering a graph's slots in the order a walk meets them. A walk goes from a node to its neighbours, and
// everything kept by slot (node tapes, code rows, vector pointers) is laid out in slot order; a graph grown
// by insertions numbers its nodes in arrival order, so a node's neighbours sit anywhere in memory. Numbering
// the slots breadth-first over the base level from the entry point gives a node's neighbours nearby numbers,
// so that their rows and tapes share cache lines and pages. The gain depends on how many rows fit in a line:
// with rows of several lines each (784 dimensions at 4 bits take seven) and huge-page arenas, search speed
// was measured unchanged within noise, and the renumbering costs no measurable load time either. What did
// pay is numbering the upper levels' nodes first: every search descends through them, and together (a
// sixteenth of the nodes) their rows and tapes stay in the caches from one search to the next (4-bit codes of
// Fashion-MNIST: 3 to 4% more queries per second).
//
// Slots mean nothing outside the index: keys, vectors and distances are untouched, only where they live
// changes. The renumbering needs n 32-bit entries and n bits beside the graph, and one new node arena; it
// runs on a graph nothing else uses (a freshly loaded one).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/aligned_allocator.h"

namespace vemo {
namespace korvane {

constexpr char const* renumbering_out_of_memory_k = "Failed to allocate memory to renumber slots";
constexpr char const* renumbered_nodes_out_of_memory_k = "Failed to allocate memory for renumbered nodes";

/// A permutation of slots 0 .. size() - 1, with a bit per slot of scratch for walking its cycles in place.
/// Read as an order, entry i is the slot that becomes slot i; read as a renumbering, entry s is the new
/// number of slot s. `invert` turns the one into the other.
class slot_permutation_t {
  public:
    slot_permutation_t() noexcept = default;
    slot_permutation_t(slot_permutation_t const&) = delete;
    slot_permutation_t& operator=(slot_permutation_t const&) = delete;
    ~slot_permutation_t() noexcept { release_(); }

    /// Room for `count` entries, all zero; false when memory runs out.
    bool allocate(std::size_t count) noexcept {
        release_();
        std::size_t const words = (count + 63) / 64;
        slots_ = aligned_allocator_gt<std::uint32_t, 64>{}.allocate(count);
        marks_ = slots_ ? aligned_allocator_gt<std::uint64_t, 64>{}.allocate(words) : nullptr;
        if (!marks_) {
            release_();
            return false;
        }
        std::memset(slots_, 0, count * sizeof(std::uint32_t));
        count_ = count;
        return true;
    }

    std::size_t size() const noexcept { return count_; }
    std::uint32_t* data() noexcept { return slots_; }
    std::uint32_t const* data() const noexcept { return slots_; }
    std::uint32_t operator[](std::size_t i) const noexcept { return slots_[i]; }
    std::uint32_t& operator[](std::size_t i) noexcept { return slots_[i]; }

    /// Replaces the permutation by its inverse, cycle by cycle.
    void invert() noexcept {
        clear_marks();
        for (std::size_t start = 0; start != count_; ++start) {
            if (marked(start))
                continue;
            // Along the cycle start -> p[start] -> ..., each element learns the one before it.
            std::uint32_t previous = static_cast<std::uint32_t>(start);
            std::uint32_t current = slots_[start];
            while (current != start) {
                std::uint32_t const next = slots_[current];
                slots_[current] = previous;
                mark(current);
                previous = current;
                current = next;
            }
            slots_[start] = previous;
            mark(start);
        }
    }

    /// Reading the permutation as a renumbering, moves the item of every slot s to slot p[s]: `read(s)` gives
    /// the item now in s and `write(s, item)` stores one. Each item is read and written once.
    template <typename read_at, typename write_at> void renumber(read_at&& read, write_at&& write) noexcept {
        clear_marks();
        for (std::size_t start = 0; start != count_; ++start) {
            if (marked(start))
                continue;
            auto carried = read(start);
            for (std::size_t slot = start;;) {
                mark(slot);
                std::size_t const target = slots_[slot];
                if (target == start) {
                    write(start, carried);
                    break;
                }
                auto displaced = read(target);
                write(target, carried);
                carried = displaced;
                slot = target;
            }
        }
    }

    /// The array form of `renumber`: items[p[s]] takes the item of items[s].
    template <typename item_at> void renumber(item_at* items) noexcept {
        renumber([items](std::size_t slot) { return items[slot]; },
                 [items](std::size_t slot, item_at item) { items[slot] = item; });
    }

    void clear_marks() noexcept { std::memset(marks_, 0, (count_ + 63) / 64 * sizeof(std::uint64_t)); }
    bool marked(std::size_t slot) const noexcept { return (marks_[slot / 64] >> (slot % 64)) & 1u; }
    void mark(std::size_t slot) noexcept { marks_[slot / 64] |= std::uint64_t(1) << (slot % 64); }

  private:
    void release_() noexcept {
        aligned_allocator_gt<std::uint32_t, 64>{}.deallocate(slots_);
        aligned_allocator_gt<std::uint64_t, 64>{}.deallocate(marks_);
        slots_ = nullptr;
        marks_ = nullptr;
        count_ = 0;
    }

    std::uint32_t* slots_ = nullptr;
    std::uint64_t* marks_ = nullptr;
    std::size_t count_ = 0;
};

/// Writes into `order` (sized to the graph) the breadth-first order of the graph: the entry point first, then
/// the nodes of each upper level from the top down, then the base level's, each level expanding the nodes
/// already reached in their order, each node's neighbours in the order of its list; after every reached node
/// the unreached ones in ascending order. Requires a graph with an entry point whose lists name only its
/// nodes (what a reader checks before anything else runs on it).
template <typename graph_at> void breadth_first_order(graph_at const& graph, slot_permutation_t& order) noexcept {
    std::size_t const size = order.size();
    if (!size)
        return;
    order.clear_marks();
    // The order itself is the queue: entries before `next` are expanded, those up to `end` are waiting.
    std::size_t end = 0;
    auto enqueue = [&](std::size_t slot) {
        if (order.marked(slot))
            return;
        order.mark(slot);
        order[end++] = static_cast<std::uint32_t>(slot);
    };
    enqueue(graph.entry_point());
    // The upper levels' nodes first, level by level from the top, each level breadth-first from the nodes above
    // it: every descent goes through them, and numbered together their tapes and rows fill few pages.
    for (auto level = graph.top_level(); level > 0; --level)
        for (std::size_t next = 0; next != end; ++next) {
            auto const node = graph.node_at(order[next]);
            if (node.level() < level)
                continue;
            auto const list = graph.list_at(node, level);
            for (std::size_t i = 0, count = list.size(); i != count; ++i)
                enqueue(list[i]);
        }
    for (std::size_t next = 0; next != end; ++next) {
        auto const list = graph.list_at(graph.node_at(order[next]), 0);
        for (std::size_t i = 0, count = list.size(); i != count; ++i)
            enqueue(list[i]);
    }
    for (std::size_t slot = 0; slot != size; ++slot)
        enqueue(slot);
}

/// Renumbers the slots of a mutable graph in breadth-first order (breadth_first_order) and copies its node
/// tapes, in the new order, into a fresh arena that replaces the old one. On return `renumbering` holds the
/// new number of every old slot, for the caller to move whatever else it keeps by slot. Null on success;
/// otherwise a message, and the graph is reset: a half-done copy cannot be undone, and the reader that
/// calls this empties the index on any error anyway.
template <typename graph_at> char const* renumber_breadth_first(graph_at& graph, slot_permutation_t& renumbering) {
    std::size_t const size = graph.size();
    if (!renumbering.allocate(size))
        return renumbering_out_of_memory_k;
    if (!size)
        return nullptr;
    breadth_first_order(graph, renumbering);

    // Each old slot is pointed at its copy in place, so the table's order changes only after every copy is
    // made: until then a slot's neighbours still name the old numbers.
    typename graph_at::arena_t arena;
    for (std::size_t slot = 0; slot != size; ++slot) {
        std::size_t const old_slot = renumbering[slot];
        auto const node = graph.node_at(old_slot);
        std::size_t const bytes = graph.node_bytes(node);
        char* tape = arena.allocate(bytes);
        if (!tape) {
            graph.reset();
            return renumbered_nodes_out_of_memory_k;
        }
        std::memcpy(tape, node.tape(), bytes);
        graph.set_node_at(old_slot, tape);
    }
    graph.adopt_node_arena(std::move(arena));

    renumbering.invert();
    for (std::size_t slot = 0; slot != size; ++slot) {
        auto const node = graph.node_at(slot);
        for (int level = 0; level <= node.level(); ++level) {
            auto list = graph.list_at(node, static_cast<typename graph_at::level_t>(level));
            for (std::size_t i = 0, count = list.size(); i != count; ++i)
                list.set(i, renumbering[list[i]]);
        }
    }
    renumbering.renumber([&graph](std::size_t slot) { return graph.node_at(slot).tape(); },
                         [&graph](std::size_t slot, char* tape) { graph.set_node_at(slot, tape); });
    graph.set_entry_point(renumbering[graph.entry_point()]);
    return nullptr;
}

} // namespace korvane
} // namespace vemo
