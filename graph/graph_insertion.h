#pragma once
// Insertion: a new node linked in from the top level down and linked back from the base level up, a reused
// slot relinked, and the contest of a full list for a newcomer. Members of index_gt defined apart from the class,
// which declares them.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "graph/index_gt.h"

namespace vemo {
namespace korvane {

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename callback_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::insert_node(key_at key, byte_t const* query,
    metric_at&& metric, std::size_t thread, std::size_t expansion, callback_at&& callback,
    linkable_at&& linkable) -> add_result_t {
    add_result_t result;
    linking_scope_t linking(*this, thread);
    context_t& context = thread_contexts_[thread];
    if (!prepare_for_linking_(context, expansion)) {
        result.error = "Out of memory!";
        return result;
    }

    std::unique_lock<std::mutex> top_lock(top_level_mutex_); // guards top_level_ and entry_point_
    level_t const top_level_copy = top_level_.load(std::memory_order_relaxed);
    std::size_t const entry_point_copy = entry_point_.load(std::memory_order_relaxed);
    level_t const level = draw_level(context);
    if (!context.chosen_links.reserve(config_.base_connectivity +
                                      static_cast<std::size_t>(level) * config_.connectivity)) {
        result.error = "Out of memory!";
        return result;
    }

    std::size_t const capacity = capacity_.load();
    std::size_t const slot = size_.fetch_add(1), size_before = slot;
    if (slot >= capacity) {
        size_.fetch_sub(1);
        result.error = capacity_exhausted_k;
        return result;
    }
    node_t node = node_allocate(level);
    if (!node) {
        size_.fetch_sub(1);
        result.error = "Out of memory!";
        return result;
    }
    node.key(key);

    // Insertions at or below the top level link concurrently; a new top node keeps every other insertion
    // waiting until it is published as the entry point.
    if (level <= top_level_copy)
        top_lock.unlock();

    // The key and vector are stored before the node is published, so that nothing (an exact scan in
    // particular) can see the node without its vector.
    callback(static_cast<slot_t>(slot));
    set_node_at(slot, node.tape());

    if (top_level_copy < 0) {
        entry_point_.store(slot, std::memory_order_relaxed);
        top_level_.store(level, std::memory_order_release);
        result.size_after = slot + 1;
        result.slot = static_cast<slot_t>(slot);
        return result;
    }

    std::size_t const hops_before = context.hop_count, distances_before = context.distance_count;
    std::size_t const link_prunes_before = context.link_prune_count;
    std::size_t const backlink_prunes_before = context.backlink_prune_count;
    if (!link_levels_(metric, static_cast<slot_t>(slot), level, query, top_level_copy, entry_point_copy,
                      expansion, linkable, context) ||
        !settle_entry_(metric, static_cast<slot_t>(slot), level, query, expansion, linkable,
                       context, top_lock)) {
        result.error = "Out of memory!";
        return result;
    }
    if (top_lock.owns_lock())
        top_lock.unlock();
    if (!reach_base_(metric, static_cast<slot_t>(slot), level, query, size_before, expansion, linkable, context)) {
        result.error = "Out of memory!";
        return result;
    }
    result.size_after = slot + 1;
    result.hop_count = context.hop_count - hops_before;
    result.distance_count = context.distance_count - distances_before;
    result.link_prune_count = context.link_prune_count - link_prunes_before;
    result.backlink_prune_count = context.backlink_prune_count - backlink_prunes_before;
    result.slot = static_cast<slot_t>(slot);
    return result;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename callback_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::relink_node(std::size_t slot, key_at key,
    byte_t const* query, metric_at&& metric, std::size_t thread, std::size_t expansion, callback_at&& callback,
    linkable_at&& linkable) -> add_result_t {
    add_result_t result;
    if (is_immutable()) {
        result.error = "Can't add to an immutable index";
        return result;
    }
    linking_scope_t linking(*this, thread);
    context_t& context = thread_contexts_[thread];
    node_t node = node_at(slot);
    level_t const level = node.level();
    if (!prepare_for_linking_(context, expansion) ||
        !context.chosen_links.reserve(config_.base_connectivity +
                                      static_cast<std::size_t>(level) * config_.connectivity)) {
        result.error = "Out of memory!";
        return result;
    }

    level_t top_level_copy;
    std::size_t entry_point_copy;
    std::size_t const size_before = size_.load();
    {
        std::lock_guard<std::mutex> top_lock(top_level_mutex_); // guards top_level_ and entry_point_
        top_level_copy = top_level_.load(std::memory_order_relaxed);
        entry_point_copy = entry_point_.load(std::memory_order_relaxed);
    }

    // Lists above the levels formed below keep no old links: they could name slots being rewritten. Those below
    // keep theirs until they are formed anew, so that walks passing by meanwhile still find their way.
    lock_node(slot);
    for (level_t current = static_cast<level_t>(std::max<int>(0, std::min<int>(level, top_level_copy) + 1));
         current <= level; ++current)
        list_at(node, current).clear();
    unlock_node(slot);
    callback(static_cast<slot_t>(slot));
    std::size_t const hops_before = context.hop_count, distances_before = context.distance_count;
    // No insertion links back to the slot before its key is set below, so its lists hold only the old node's
    // links, which the new one does not keep.
    if (!link_levels_(metric, static_cast<slot_t>(slot), level, query, top_level_copy, entry_point_copy,
                      expansion, linkable, context, held_links_t::dropped)) {
        result.error = "Out of memory!";
        return result;
    }
    // The key first: a node that becomes the entry point must be one that later insertions may link to.
    if (node.key() != key)
        node.key(key);
    std::unique_lock<std::mutex> top_lock(top_level_mutex_, std::defer_lock); // guards top_level_ and entry_point_
    if (!settle_entry_(metric, static_cast<slot_t>(slot), level, query, expansion, linkable,
                       context, top_lock)) {
        result.error = "Out of memory!";
        return result;
    }
    if (top_lock.owns_lock())
        top_lock.unlock();
    if (!reach_base_(metric, static_cast<slot_t>(slot), level, query, size_before, expansion, linkable, context)) {
        result.error = "Out of memory!";
        return result;
    }
    result.hop_count = context.hop_count - hops_before;
    result.distance_count = context.distance_count - distances_before;
    result.slot = static_cast<slot_t>(slot);
    return result;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::link_levels_(metric_at&& metric, slot_t slot,
    level_t level, byte_t const* query, level_t top_level, std::size_t entry_point, std::size_t expansion,
    linkable_at&& linkable, context_t& context, held_links_t held) -> bool {
    candidates_t& chosen = context.chosen_links;
    chosen.clear();
    slot_t closest = static_cast<slot_t>(entry_point);
    if (level < top_level)
        closest = descend_greedy(metric, query, closest, top_level, level, context);
    for (level_t current = std::min(level, top_level); current >= 0; --current) {
        bool const complete = beam_search_insert(metric, query, closest, current, expansion, context, linkable);
        lock_node(slot);
        if (held == held_links_t::candidates)
            keep_held_links_(metric, slot, current, query, linkable, context);
        list_at(node_at(slot), current).clear();
        span_gt<candidate_t const> span = form_links_to_closest_(metric, slot, current, linkable, context);
        unlock_node(slot);
        // Only a failed first reservation of the visited set leaves the beam without even its start.
        if (!complete && span.empty()) {
            link_back_chosen_(metric, slot, query, linkable, context);
            return false;
        }
        // A level where no other node may be linked to keeps the previous start.
        if (span.empty())
            continue;
        closest = span[0].slot;
        for (candidate_t const& link : span)
            chosen.insert_reserved({static_cast<distance_t>(current), link.slot});
    }
    link_back_chosen_(metric, slot, query, linkable, context);
    return true;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::settle_entry_(metric_at&& metric, slot_t slot,
    level_t level, byte_t const* query, std::size_t expansion, linkable_at&& linkable,
    context_t& context, std::unique_lock<std::mutex>& top_lock) -> bool {
    // Links to nothing at all come only from a start that leads to no node that may be linked to.
    bool stranded = context.chosen_links.empty();
    if (!stranded && !top_lock.owns_lock() && level <= top_level())
        return true;
    if (!top_lock.owns_lock())
        top_lock.lock();
    std::size_t const entry = entry_point_.load(std::memory_order_relaxed);
    level_t const top_level = top_level_.load(std::memory_order_relaxed);
    if (stranded && entry != slot && linkable(static_cast<slot_t>(entry))) {
        // The entry point may be linked to now though the walk found nothing: another stranded insertion became
        // the entry point after this one started, or the removed entry point's slot was reused meanwhile and
        // holds a key again. Link from it, with the lock held so that it stays the entry point meanwhile.
        if (!link_levels_(metric, slot, level, query, top_level, entry, expansion, linkable, context))
            return false;
        stranded = context.chosen_links.empty();
    }
    if (level > top_level || (stranded && !linkable(static_cast<slot_t>(entry)))) {
        entry_point_.store(slot, std::memory_order_relaxed);
        top_level_.store(level, std::memory_order_release);
    }
    return true;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::reach_base_(metric_at&& metric, slot_t slot,
    level_t level, byte_t const* query, std::size_t size_before, std::size_t expansion, linkable_at&& linkable,
    context_t& context) -> bool {
    // Insertions at once into a small graph: a walk that saw less than half the nodes there are now chose among
    // the few, which fill their lists with newcomers and may drop this one from all of them.
    bool const outgrown = size_.load() > 2 * size_before;
    if (context.chosen_links.empty() || (context.base_lists_kept != 0 && !outgrown))
        return true;
    level_t top_level;
    std::size_t entry;
    {
        std::lock_guard<std::mutex> top_lock(top_level_mutex_); // guards top_level_ and entry_point_
        top_level = top_level_.load(std::memory_order_relaxed);
        entry = entry_point_.load(std::memory_order_relaxed);
    }
    if (entry == slot || !linkable(static_cast<slot_t>(entry)))
        return true;
    return link_levels_(metric, slot, level, query, top_level, entry, expansion, linkable, context);
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::keep_held_links_(metric_at&& metric,
    slot_t slot, level_t level, byte_t const* query, linkable_at&& linkable, context_t& context) -> void {
    candidates_t& results = context.results;
    neighbors_ref_t list = list_at(node_at(slot), level);
    for (std::size_t i = 0; i != list.size(); ++i) {
        slot_t const other = list[i];
        if (other == slot || !linkable(other))
            continue;
        bool found = false;
        for (std::size_t j = 0; j != results.size() && !found; ++j)
            found = results[j].slot == other;
        if (found)
            continue;
        ++context.distance_count;
        results.insert_reserved({metric(query, other), other});
    }
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::form_links_to_closest_(metric_at&& metric,
    slot_t slot, level_t level, linkable_at&& linkable, context_t& context) -> span_gt<candidate_t const> {
    candidates_t& results = context.results;
    std::size_t kept = 0;
    for (std::size_t i = 0; i != results.size(); ++i)
        if (results[i].slot != slot && linkable(results[i].slot))
            results[kept++] = results[i];
    results.truncate(kept);

    std::size_t const needed = level == 0 ? config_.base_links : config_.connectivity;
    if (results.size() >= needed)
        prune_diverse(metric, results, needed, context.link_prune_count, context);
    neighbors_ref_t list = list_at(node_at(slot), level);
    for (std::size_t i = 0; i != results.size(); ++i)
        list.push_back(results[i].slot);
    return results.view();
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::link_back_chosen_(metric_at&& metric, slot_t slot,
    byte_t const* query, linkable_at&& linkable, context_t& context) -> void {
    candidates_t const& chosen = context.chosen_links;
    context.base_lists_kept = 0;
    for (std::size_t first = 0, end; first != chosen.size(); first = end) {
        distance_t const level = chosen[first].distance;
        for (end = first + 1; end != chosen.size() && chosen[end].distance == level;)
            ++end;
        std::size_t const kept = form_reverse_links_(metric, slot, {chosen.data() + first, end - first}, query,
                                                     static_cast<level_t>(level), linkable, context);
        if (level == 0)
            context.base_lists_kept = kept;
    }
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::form_reverse_links_(metric_at&& metric,
    slot_t slot, span_gt<candidate_t const> span, byte_t const* query, level_t level, linkable_at&& linkable,
    context_t& context) -> std::size_t {
    std::size_t kept = 0;
    for (candidate_t const& neighbor : span) {
        if (neighbor.slot == slot)
            continue;
        lock_node(neighbor.slot);
        neighbors_ref_t list = list_at(node_at(neighbor.slot), level);
        bool held = false;
        std::size_t dead = list.size();
        for (std::size_t i = 0; i != list.size() && !held; ++i) {
            held = list[i] == slot;
            if (dead == list.size() && list.size() == list.capacity() && !linkable(list[i]))
                dead = i;
        }
        if (held || list.size() < list.capacity()) {
            if (!held)
                list.push_back(slot);
            ++kept;
        } else if (dead != list.size()) {
            list.set(dead, slot);
            ++kept;
        } else {
            // The query stands for the new node: in a relink the slot still holds its previous vector.
            ++context.distance_count;
            context.handoffs.clear();
            kept += contest_(metric, list, neighbor.slot, {metric(query, neighbor.slot), slot}, context,
                             &context.handoffs);
        }
        unlock_node(neighbor.slot);
        if (!context.handoffs.empty()) {
            kept += hand_off_dropped_(slot, level, linkable, context);
            context.handoffs.clear();
        }
    }
    return kept;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::hand_off_dropped_(slot_t slot, level_t level,
    linkable_at&& linkable, context_t& context) -> bool {
    bool placed = false;
    for (std::size_t i = 0; i != context.handoffs.size(); ++i) {
        handoff_t const handoff = context.handoffs[i];
        if (handoff.dropped == handoff.dominator || !linkable(handoff.dropped))
            continue;
        // A node's ways in are mostly the links back it made to the nodes it links to: only one that links to
        // few has few ways in to lose. Offering every dropped node instead fills lists with links the heuristic
        // rejected, at 3% (Fashion-MNIST) to 9% (uniform 32-d) more distances per insertion.
        if (handoff.dropped != slot) {
            lock_node(handoff.dropped);
            std::size_t const links = list_at(node_at(handoff.dropped), level).size();
            unlock_node(handoff.dropped);
            if (links > config_.connectivity / 2)
                continue;
        }
        lock_node(handoff.dominator);
        node_t const node = node_at(handoff.dominator);
        if (node.level() >= level) {
            neighbors_ref_t list = list_at(node, level);
            bool const held = list.contains(handoff.dropped);
            bool const room = !held && list.size() < list.capacity();
            if (room)
                list.push_back(handoff.dropped);
            placed |= handoff.dropped == slot && (held || room);
        }
        unlock_node(handoff.dominator);
    }
    return placed;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::contest_(metric_at&& metric, neighbors_ref_t list,
    slot_t owner, candidate_t newcomer, context_t& context, handoffs_t* dropped) -> bool {
    candidates_t& pruned = context.prune_buffer;
    pruned.clear();
    pruned.insert_reserved(newcomer);
    prefetch_(metric, owner);
    for (std::size_t i = 0, count = list.size(); i != count; ++i)
        prefetch_(metric, list[i]);
    for (std::size_t i = 0, count = list.size(); i != count; ++i) {
        slot_t const other = list[i];
        pruned.insert_reserved({metric(owner, other), other});
        ++context.distance_count;
    }
    list.clear();
    prune_diverse(metric, pruned, list.capacity(), context.backlink_prune_count, context, dropped);
    bool won = false;
    for (std::size_t i = 0; i != pruned.size(); ++i) {
        list.push_back(pruned[i].slot);
        won |= pruned[i].slot == newcomer.slot;
    }
    return won;
}

} // namespace korvane
} // namespace vemo
