#pragma once
// The repair of the graph around removed nodes before their slots are reused. Members of index_gt defined apart
// from the class, which declares them.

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
template <typename metric_at, typename removed_at, typename free_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::repair_removed(span_gt<slot_t const> removed,
    removed_at&& is_removed, free_at&& is_free, linkable_at&& linkable, metric_at&& metric, std::size_t thread,
    std::size_t settled, bool& complete) -> std::size_t {
    complete = false;
    std::size_t kept = slot_limit_k;
    if (removed.empty() || is_immutable())
        return kept;
    linking_scope_t linking(*this, thread);
    wait_for_linking_before_(advance_epoch(), thread);
    context_t& context = thread_contexts_[thread];
    std::size_t const widest = std::max(config_.connectivity, config_.base_connectivity);
    if (!context.results.reserve(widest * (widest + 1)) || !context.visited.reserve(widest * (widest + 1) + 1) ||
        !context.prune_buffer.reserve(widest + 1))
        return kept;

    std::size_t const size = std::min(size_.load(), capacity_.load());
    std::vector<new_link_t> new_links;
    for (std::size_t slot = 0; slot != size; ++slot) {
        node_t node = node_at(slot);
        if (!node || is_removed(static_cast<slot_t>(slot)) || is_free(static_cast<slot_t>(slot)))
            continue;
        for (level_t level = 0; level <= node.level(); ++level)
            repair_list_(metric, static_cast<slot_t>(slot), node, level, is_removed, linkable, context, new_links);
    }
    link_back_repaired_(metric, new_links, context);
    relink_orphans_(metric, is_removed, is_free, linkable, size, context);

    {
        std::lock_guard<std::mutex> top_lock(top_level_mutex_); // guards top_level_ and entry_point_
        std::size_t const entry = entry_point_.load(std::memory_order_relaxed);
        if (top_level_.load(std::memory_order_relaxed) >= 0 && is_removed(static_cast<slot_t>(entry))) {
            std::size_t best = slot_limit_k;
            level_t best_level = -1;
            for (std::size_t slot = 0; slot != std::min(settled, size); ++slot) {
                node_t node = node_at(slot);
                if (node && node.level() > best_level && !is_removed(static_cast<slot_t>(slot)) &&
                    linkable(static_cast<slot_t>(slot))) {
                    best = slot;
                    best_level = node.level();
                }
            }
            if (best == slot_limit_k) {
                kept = entry;
            } else {
                entry_point_.store(best, std::memory_order_relaxed);
                top_level_.store(best_level, std::memory_order_release);
            }
        }
    }
    // The removed nodes keep their lists: a walk that reached one before this repair goes on through it (an
    // emptied list left such a walk with nothing, when the node was removed before the walk began). Nothing that
    // begins from now on reaches them, and their slots are reused (their lists emptied then, see clear_lists)
    // only once every operation that began before has ended. An entry point that stays on a removed node (no
    // other node remains) is emptied now, though: insertions that begin after this repair still start from it,
    // and its links name only removed slots, free for reuse from now on.
    if (kept != slot_limit_k)
        clear_lists(kept);
    complete = true;
    return kept;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename removed_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::repair_list_(metric_at&& metric, slot_t owner,
    node_t node, level_t level, removed_at&& is_removed, linkable_at&& linkable, context_t& context,
    std::vector<new_link_t>& new_links) -> void {
    neighbors_ref_t list = list_at(node, level);
    lock_node(owner);
    bool affected = false;
    for (std::size_t i = 0, count = list.size(); i != count && !affected; ++i)
        affected = is_removed(list[i]);
    if (!affected) {
        unlock_node(owner);
        return;
    }
    candidates_t& candidates = context.results;
    visited_t& visited = context.visited;
    candidates.clear();
    visited.clear();
    visited.test_and_set(owner);
    auto offer = [&](slot_t candidate) {
        if (is_removed(candidate) || visited.test_and_set(candidate))
            return;
        ++context.distance_count;
        candidates.insert_reserved({metric(owner, candidate), candidate});
    };
    for (std::size_t i = 0, count = list.size(); i != count; ++i) {
        slot_t const neighbor = list[i];
        if (!is_removed(neighbor)) {
            offer(neighbor);
            continue;
        }
        // A removed node's lists change no more: insertions that could still link to it were waited for.
        neighbors_ref_t removed_list = list_at(node_at(neighbor), level);
        for (std::size_t j = 0, removed_count = removed_list.size(); j != removed_count; ++j)
            if (linkable(removed_list[j]))
                offer(removed_list[j]);
    }
    // The diverse choice first, as insertion makes it; then, up to the length the list had, the links it held
    // that the choice passed over, then the nearest other candidates it passed over. Kept to the diverse
    // choice alone, lists shrank with every repair, and on clustered data entries that lost their last
    // incoming link could no longer be found; links kept first change the fewest other entries' ways in.
    // Filled beyond their old length, lists left newcomers fewer free places, which they then lost in contests.
    candidate_t* held = context.prune_buffer.data();
    std::size_t const held_count = list.size();
    for (std::size_t i = 0; i != held_count; ++i)
        held[i].slot = list[i];
    list.clear();
    std::size_t passed_over = 0;
    std::size_t const capacity = list.capacity();
    for (std::size_t i = 0; i != candidates.size() && list.size() != capacity; ++i) {
        candidate_t const candidate = candidates[i];
        std::size_t j = 0;
        for (std::size_t const chosen = list.size(); j != chosen; ++j) {
            ++context.distance_count;
            if (dominated(metric(candidate.slot, list[j]), candidate.distance))
                break;
        }
        context.backlink_prune_count += j;
        if (j == list.size())
            list.push_back(candidate.slot);
        else
            candidates[passed_over++] = candidate;
    }
    auto was_held = [&](slot_t slot) {
        for (std::size_t i = 0; i != held_count; ++i)
            if (held[i].slot == slot)
                return true;
        return false;
    };
    std::size_t const length = std::max(held_count, list.size());
    for (std::size_t i = 0; i != passed_over && list.size() != length; ++i)
        if (was_held(candidates[i].slot))
            list.push_back(candidates[i].slot);
    for (std::size_t i = 0; i != passed_over && list.size() != length; ++i)
        if (!was_held(candidates[i].slot))
            list.push_back(candidates[i].slot);
    try {
        for (std::size_t i = 0, count = list.size(); i != count; ++i)
            if (!was_held(list[i]))
                new_links.push_back({owner, list[i], level});
    } catch (std::bad_alloc const&) {
    }
    unlock_node(owner);
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::link_back_repaired_(metric_at&& metric,
    std::vector<new_link_t> const& new_links, context_t& context) -> void {
    for (new_link_t const& link : new_links) {
        lock_node(link.target);
        neighbors_ref_t list = list_at(node_at(link.target), link.level);
        if (!list.contains(link.owner)) {
            if (list.size() < list.capacity()) {
                list.push_back(link.owner);
            } else {
                ++context.distance_count;
                contest_(metric, list, link.target, {metric(link.owner, link.target), link.owner}, context);
            }
        }
        unlock_node(link.target);
    }
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename removed_at, typename free_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::relink_orphans_(metric_at&& metric,
    removed_at&& is_removed, free_at&& is_free, linkable_at&& linkable, std::size_t size, context_t& context) -> void {
    std::vector<std::uint8_t> incoming;
    try {
        incoming.assign(size, 0);
    } catch (std::bad_alloc const&) {
        return;
    }
    for (std::size_t slot = 0; slot != size; ++slot) {
        node_t node = node_at(slot);
        if (!node || is_removed(static_cast<slot_t>(slot)) || is_free(static_cast<slot_t>(slot)))
            continue;
        lock_node(slot);
        neighbors_ref_t list = list_at(node, 0);
        for (std::size_t i = 0, count = list.size(); i != count; ++i)
            if (list[i] < size && incoming[list[i]] != 255)
                ++incoming[list[i]];
        unlock_node(slot);
    }
    candidate_t* scratch = context.prune_buffer.data();
    for (std::size_t slot = 0; slot != size; ++slot) {
        slot_t const orphan = static_cast<slot_t>(slot);
        if (incoming[orphan] || !node_at(slot) || is_removed(orphan) || !linkable(orphan))
            continue;
        // Its nearest neighbour that may link to it.
        lock_node(orphan);
        neighbors_ref_t own = list_at(node_at(orphan), 0);
        std::size_t const own_count = own.size();
        for (std::size_t i = 0; i != own_count; ++i)
            scratch[i].slot = own[i];
        unlock_node(orphan);
        slot_t host = orphan;
        distance_t nearest = std::numeric_limits<distance_t>::max();
        for (std::size_t i = 0; i != own_count; ++i) {
            slot_t const candidate = scratch[i].slot;
            if (candidate == orphan || is_removed(candidate) || !linkable(candidate))
                continue;
            ++context.distance_count;
            distance_t const distance = metric(orphan, candidate);
            if (distance < nearest)
                nearest = distance, host = candidate;
        }
        if (host == orphan)
            continue;
        lock_node(host);
        neighbors_ref_t list = list_at(node_at(host), 0);
        std::size_t place = list.size(), shared = 1;
        bool present = false;
        for (std::size_t i = 0, count = list.size(); i != count; ++i) {
            present = present || list[i] == orphan;
            if (list[i] < size && incoming[list[i]] > shared)
                shared = incoming[list[i]], place = i;
        }
        if (!present && list.size() < list.capacity()) {
            list.push_back(orphan);
            ++incoming[orphan];
        } else if (!present && place != list.size()) {
            --incoming[list[place]];
            list.set(place, orphan);
            ++incoming[orphan];
        }
        unlock_node(host);
    }
}

} // namespace korvane
} // namespace vemo
