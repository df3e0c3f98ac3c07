#pragma once
// Search: the greedy descent through the upper levels, the beams on one level (for searches, with a
// predicate and a distance budget, and for insertions), and the measure of given slots. Members of index_gt
// defined apart from the class, which declares them.

#include <algorithm>
#include <cstdint>

#include "graph/index_gt.h"

namespace vemo {
namespace korvane {

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename predicate_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::find_nearest(byte_t const* query,
    std::size_t wanted, metric_at&& metric, std::size_t thread, std::size_t expansion, bool exact,
    predicate_at&& predicate, std::size_t distance_budget, std::size_t beam) -> search_outcome_t {
    search_outcome_t outcome;
    if (!wanted || size_.load() == 0)
        return outcome;
    context_t& context = thread_contexts_[thread];
    std::size_t const hops_before = context.hop_count, distances_before = context.distance_count;
    candidates_t& results = context.results;

    if (exact) {
        if (!results.reserve(wanted)) {
            outcome.error = "Out of memory!";
            return outcome;
        }
        results.clear();
        // A slot may be claimed momentarily beyond the capacity by an insertion that then gives it back.
        for (std::size_t slot = 0; slot < size_.load() && slot < capacity_.load(); ++slot) {
            if (!node_at(slot) || !predicate(static_cast<slot_t>(slot)))
                continue;
            ++context.distance_count;
            distance_t const distance = metric(query, static_cast<slot_t>(slot));
            results.insert_capped({distance, static_cast<slot_t>(slot)}, wanted);
        }
    } else {
        std::size_t const width = beam ? beam : std::max(expansion, wanted);
        std::size_t const pool = std::max(width, wanted);
        if (!context.frontier.reserve(width) || !results.reserve(pool)) {
            outcome.error = "Out of memory!";
            return outcome;
        }
        // The top level turns non-negative only once the first node and its vector are stored.
        level_t const top_level = top_level_.load(std::memory_order_acquire);
        if (top_level < 0) {
            results.clear();
            return outcome;
        }
        slot_t const start = static_cast<slot_t>(entry_point_.load(std::memory_order_relaxed));
        slot_t const closest = descend_greedy(metric, query, start, top_level, 0, context);
        if (!beam_search_base(metric, query, closest, width, pool, predicate, context, distance_budget,
                              &outcome.over_budget)) {
            results.clear();
            outcome.error = "Out of memory!";
            return outcome;
        }
    }
    results.truncate(wanted);
    outcome.count = results.size();
    outcome.hop_count = context.hop_count - hops_before;
    outcome.distance_count = context.distance_count - distances_before;
    return outcome;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename slots_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::find_nearest_among(byte_t const* query,
    std::size_t wanted, metric_at&& metric, std::size_t thread, slots_at&& next_slot) -> search_outcome_t {
    search_outcome_t outcome;
    context_t& context = thread_contexts_[thread];
    candidates_t& results = context.results;
    if (!results.reserve(wanted)) {
        outcome.error = "Out of memory!";
        return outcome;
    }
    results.clear();
    std::size_t const distances_before = context.distance_count;
    slot_t slot;
    while (next_slot(slot)) {
        ++context.distance_count;
        results.insert_capped({metric(query, slot), slot}, wanted);
    }
    outcome.count = results.size();
    outcome.distance_count = context.distance_count - distances_before;
    return outcome;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::descend_greedy(metric_at&& metric,
    byte_t const* query, slot_t start, level_t from_level, level_t to_level, context_t& context) -> slot_t {
    context.visited.clear();
    bool const locking = !is_immutable() && !context.walking_unlocked.load(std::memory_order_relaxed);
    slot_t best = start;
    distance_t best_distance = metric(query, start);
    ++context.distance_count;
    for (level_t level = from_level; level > to_level; --level) {
        bool changed;
        do {
            changed = false;
            slot_t const origin = best;
            if (locking)
                lock_node(origin);
            node_t node = node_at(origin);
            if (node.level() >= level) {
                neighbors_ref_t list = list_at(node, level);
                for (std::size_t i = 0, count = list.size(); i != count; ++i)
                    prefetch_(metric, list[i]);
                for (std::size_t i = 0, count = list.size(); i != count; ++i) {
                    slot_t const candidate = list[i];
                    ++context.distance_count;
                    distance_t const distance = metric(query, candidate);
                    if (distance < best_distance) {
                        best = candidate;
                        best_distance = distance;
                        changed = true;
                    }
                }
            }
            ++context.hop_count;
            if (locking)
                unlock_node(origin);
        } while (changed);
    }
    return best;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename predicate_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::beam_search_base(metric_at&& metric,
    byte_t const* query, slot_t start, std::size_t limit, std::size_t pool, predicate_at&& predicate,
    context_t& context, std::size_t distance_budget, bool* over_budget) -> bool {
    visited_t& visited = context.visited;
    frontier_t& frontier = context.frontier;
    candidates_t& results = context.results;
    visited.clear();
    frontier.clear();
    results.clear();
    // The prune buffer, idle during a search, receives each list copied under its lock.
    if (!visited.reserve(config_.base_connectivity + 1) || !context.prune_buffer.reserve(config_.base_connectivity))
        return false;
    if (limit == 0)
        limit = 1;
    if (pool < limit)
        pool = limit;

    // The beam's radius: the distance of the limit-th result once there are that many.
    distance_t radius = metric(query, start);
    ++context.distance_count;
    frontier.push_reserved({-radius, start});
    visited.test_and_set(start);
    if (predicate(start))
        results.insert_reserved({radius, start});

    bool const locking = !is_immutable() && !context.walking_unlocked.load(std::memory_order_relaxed);
    candidate_t* neighbors = context.prune_buffer.data();
    std::size_t const distances_before = context.distance_count;
    while (!frontier.empty()) {
        candidate_t const top = frontier.top();
        if (-top.distance > radius && results.size() >= limit)
            break;
        if (context.distance_count - distances_before > distance_budget) {
            if (over_budget)
                *over_budget = true;
            break;
        }
        frontier.pop();
        ++context.hop_count;
        // The candidate after this one is likely expanded next: its node is requested now, a whole hop ahead.
        if (!frontier.empty())
            prefetch_node_(frontier.top().slot);

        if (locking)
            lock_node(top.slot);
        neighbors_ref_t list = list_at(node_at(top.slot), 0);
        std::size_t const count = list.size();
        for (std::size_t i = 0; i != count; ++i)
            neighbors[i].slot = list[i];
        if (locking)
            unlock_node(top.slot);

        if (!visited.reserve(visited.size() + count))
            return false;
        std::size_t const fresh = keep_unvisited_(metric, neighbors, count, visited);
        measure_fresh_(metric, query, neighbors, fresh, context);
        for (std::size_t i = 0; i != fresh; ++i) {
            slot_t const candidate = neighbors[i].slot;
            distance_t const distance = neighbors[i].distance;
            bool const in_beam = results.size() < limit || distance < radius;
            if (in_beam) {
                frontier.push({-distance, candidate});
                __builtin_prefetch(node_table_ + candidate);
            }
            if ((in_beam || results.size() < pool || distance < results.back().distance) &&
                predicate(candidate)) {
                results.insert_capped({distance, candidate}, pool);
                radius = results[std::min(results.size(), limit) - 1].distance;
            }
        }
        if (!frontier.empty())
            prefetch_node_(frontier.top().slot);
    }
    return true;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename linkable_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::beam_search_level_(metric_at&& metric,
    byte_t const* query, slot_t start, level_t level, std::size_t limit, linkable_at&& linkable,
    context_t& context) -> bool {
    visited_t& visited = context.visited;
    frontier_t& frontier = context.frontier;
    candidates_t& results = context.results;
    visited.clear();
    frontier.clear();
    results.clear();
    // The prune buffer, idle during the beam, receives the unvisited part of each list.
    if (!visited.reserve(config_.base_connectivity + 1) || !context.prune_buffer.reserve(config_.base_connectivity))
        return false;
    if (limit == 0)
        limit = 1;

    distance_t radius = metric(query, start);
    ++context.distance_count;
    frontier.push_reserved({-radius, start});
    if (linkable(start))
        results.insert_reserved({radius, start});
    visited.test_and_set(start);

    while (!frontier.empty()) {
        candidate_t const top = frontier.top();
        if (-top.distance > radius && results.size() == limit)
            break;
        frontier.pop();
        ++context.hop_count;
        lock_node(top.slot);
        node_t node = node_at(top.slot);
        if (node.level() < level) {
            unlock_node(top.slot);
            continue;
        }
        neighbors_ref_t list = list_at(node, level);
        std::size_t const count = list.size();
        if (!visited.reserve(visited.size() + count)) {
            unlock_node(top.slot);
            return false;
        }
        // The list is copied under the lock and measured after it, so that other insertions never spin
        // while this one computes distances (or waits for the processor, on a busy machine).
        candidate_t* neighbors = context.prune_buffer.data();
        for (std::size_t i = 0; i != count; ++i)
            neighbors[i].slot = list[i];
        unlock_node(top.slot);
        std::size_t const fresh = keep_unvisited_(metric, neighbors, count, visited);
        measure_fresh_(metric, query, neighbors, fresh, context);
        for (std::size_t i = 0; i != fresh; ++i) {
            slot_t const candidate = neighbors[i].slot;
            distance_t const distance = neighbors[i].distance;
            // Nodes that may not be linked to (removed ones) are walked through like the others, but only the
            // others fill the beam: a walk among many removed nodes would otherwise end with few it may use.
            if (results.size() < limit || distance < radius) {
                frontier.push({-distance, candidate});
                __builtin_prefetch(node_table_ + candidate);
                if (linkable(candidate)) {
                    results.insert_capped({distance, candidate}, limit);
                    radius = results.back().distance;
                }
            }
        }
        if (!frontier.empty())
            prefetch_node_(frontier.top().slot);
    }
    return true;
}

} // namespace korvane
} // namespace vemo
