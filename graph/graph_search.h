/*
 * The search side of index_gt. find_nearest descends greedily from the entry point through the
 * upper levels, then runs walk_beam_ on the base level. scan_nearest hands every stored slot the
 * predicate accepts to find_nearest_among for an exact answer, and beam_search_insert reuses
 * walk_beam_ on any level. Each call works in one thread context: its results buffer holds the
 * answer, closest first. Its hop and distance counters keep running across calls, so each outcome
 * reports only the difference over its own call.
 */
#pragma once
// Search: the greedy descent through the upper levels, the one beam walk on a level (for searches, with a
// filter and a distance budget, and for insertions and relinks, on each of their levels), the exact scan, and
// the measure of given slots. Members of index_gt defined apart from the class, which declares them.

#include <algorithm>
#include <cstdint>

#include "graph/index_gt.h"

namespace vemo {
namespace korvane {

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename predicate_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::find_nearest(byte_t const* query,
    search_request_t const& request, metric_at&& metric, std::size_t thread, predicate_at&& predicate)
    -> search_outcome_t {
    search_outcome_t outcome;
    std::size_t const wanted = request.wanted;
    // With nothing wanted or no slot handed out, a default outcome returns at once and the
    // context's results are left untouched.
    if (!wanted || size_.load() == 0)
        return outcome;
    context_t& context = thread_contexts_[thread];
    // The context's counters keep running across operations, so they are read now to report only
    // this search's hops and distances.
    std::size_t const hops_before = context.hop_count, distances_before = context.distance_count;
    candidates_t& results = context.results;
    beam_t beam;
    // A beam of 0 falls back to the larger of expansion and wanted. The pool never drops below
    // wanted: with beam 5 and wanted 10, the walk expands while closer than the 5th result but
    // keeps 10.
    beam.width = request.beam ? request.beam : std::max(request.expansion, wanted);
    beam.pool = std::max(beam.width, wanted);
    beam.locking = search_locks_(context);
    beam.prefetch_early = true;
    beam.distance_budget = request.distance_budget;
    // Reserving before the walk lets a failure surface as an error before any node is read.
    if (!context.frontier.reserve(beam.width) || !results.reserve(beam.pool)) {
        outcome.error = "Out of memory!";
        return outcome;
    }
    // The top level turns non-negative only once the first node and its vector are stored.
    level_t const top_level = top_level_.load(std::memory_order_acquire);
    // Slots may be handed out before any node becomes the entry point; that gives empty results,
    // not an error.
    if (top_level < 0) {
        results.clear();
        return outcome;
    }
    slot_t const start = static_cast<slot_t>(entry_point_.load(std::memory_order_relaxed));
    // A to_level of 0 stops the descent at level 1, leaving the base level to the beam walk.
    slot_t const closest = descend_greedy(metric, query, start, top_level, 0, context);
    // The predicate only decides which slots become results; rejected slots are still walked
    // through.
    beam_end_t const end = walk_beam_(metric, query, closest, beam, predicate, context);
    if (end == beam_end_t::out_of_memory) {
        // Partial results are discarded so that a caller never reads a half-finished answer.
        results.clear();
        outcome.error = "Out of memory!";
        return outcome;
    }
    // The pool may hold more than wanted; only the nearest wanted are reported. Over-budget
    // results are kept but flagged below.
    results.truncate(wanted);
    outcome.count = results.size();
    outcome.hop_count = context.hop_count - hops_before;
    outcome.distance_count = context.distance_count - distances_before;
    outcome.over_budget = end == beam_end_t::over_budget;
    outcome.path = search_path_t::walked;
    return outcome;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename predicate_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::scan_nearest(byte_t const* query,
    std::size_t wanted, metric_at&& metric, std::size_t thread, predicate_at&& predicate) -> search_outcome_t {
    if (!wanted || size_.load() == 0)
        return {};
    // The cursor lives outside the generator, so each call resumes after the last slot it yielded.
    std::size_t slot = 0;
    // A slot may be claimed momentarily beyond the capacity by an insertion that then gives it back.
    search_outcome_t outcome = find_nearest_among(query, wanted, metric, thread, [&](slot_t& next) {
        // A slot handed out may not have its node stored yet; node_at then gives a null handle and
        // the slot is skipped.
        for (; slot < size_.load() && slot < capacity_.load(); ++slot)
            if (node_at(slot) && predicate(static_cast<slot_t>(slot))) {
                // The post-increment moves the cursor past the slot being returned.
                next = static_cast<slot_t>(slot++);
                return true;
            }
        return false;
    });
    outcome.path = search_path_t::scanned;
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
        // insert_capped keeps at most wanted entries, sorted. For example, with wanted 3,
        // distances 5, 2, 7, 1 end as 1, 2, 5.
        results.insert_capped({metric(query, slot), slot}, wanted);
    }
    outcome.count = results.size();
    outcome.distance_count = context.distance_count - distances_before;
    // scan_nearest overwrites this path with scanned.
    outcome.path = search_path_t::measured;
    return outcome;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::descend_greedy(metric_at&& metric,
    byte_t const* query, slot_t start, level_t from_level, level_t to_level, context_t& context) -> slot_t {
    context.visited.clear();
    bool const locking = search_locks_(context);
    slot_t best = start;
    distance_t best_distance = metric(query, start);
    ++context.distance_count;
    // Levels from_level down to to_level + 1 are walked. When from_level <= to_level, none is
    // walked and start returns after one distance.
    for (level_t level = from_level; level > to_level; --level) {
        bool changed;
        // A level is rescanned from each new best until a full scan improves nothing; the next
        // level starts from that best.
        do {
            changed = false;
            slot_t const origin = best;
            if (locking)
                lock_node(origin);
            node_t node = node_at(origin);
            // A node that does not reach this level offers no list, so the round ends without a
            // move.
            if (node.level() >= level) {
                neighbors_ref_t list = list_at(node, level);
                // All neighbours are prefetched before any is measured, so their cache misses
                // overlap.
                for (std::size_t i = 0, count = list.size(); i != count; ++i)
                    prefetch_(metric, list[i]);
                for (std::size_t i = 0, count = list.size(); i != count; ++i) {
                    slot_t const candidate = list[i];
                    ++context.distance_count;
                    distance_t const distance = metric(query, candidate);
                    // Only a strictly smaller distance moves the best, so the distance falls each
                    // round and the loop ends; ties stay put.
                    if (distance < best_distance) {
                        best = candidate;
                        best_distance = distance;
                        changed = true;
                    }
                }
            }
            // Every list scan counts as a hop, the final unchanged one included.
            ++context.hop_count;
            if (locking)
                unlock_node(origin);
        } while (changed);
    }
    return best;
}

template <typename distance_at, typename key_at, typename slot_at, typename allocator_at, typename arena_at>
template <typename metric_at, typename accepts_at>
auto index_gt<distance_at, key_at, slot_at, allocator_at, arena_at>::walk_beam_(metric_at&& metric,
    byte_t const* query, slot_t start, beam_t const& beam, accepts_at&& accepts, context_t& context) -> beam_end_t {
    visited_t& visited = context.visited;
    frontier_t& frontier = context.frontier;
    candidates_t& results = context.results;
    visited.clear();
    frontier.clear();
    results.clear();
    // The prune buffer, idle during a walk, receives each list copied under its lock.
    if (!visited.reserve(config_.base_connectivity + 1) || !context.prune_buffer.reserve(config_.base_connectivity))
        return beam_end_t::out_of_memory;
    std::size_t const width = beam.width ? beam.width : 1;
    std::size_t const pool = std::max(beam.pool, width);
    // Only a pool wider than the beam keeps candidates the beam passes by.
    bool const pooled = pool > width;
    level_t const level = beam.level;
    bool const locking = beam.locking;
    bool const prefetch_early = beam.prefetch_early;

    // The beam's radius: the distance of the width-th result once there are that many.
    distance_t radius = metric(query, start);
    ++context.distance_count;
    // The frontier is a max-heap on negated distances, so its top is the nearest unexpanded
    // candidate.
    frontier.push_reserved({-radius, start});
    visited.test_and_set(start);
    // A rejected start is still expanded, but it never becomes a result.
    if (accepts(start))
        results.insert_reserved({radius, start});

    candidate_t* neighbors = context.prune_buffer.data();
    // The budget counts from after the start's distance.
    std::size_t const distances_before = context.distance_count;
    while (!frontier.empty()) {
        candidate_t const top = frontier.top();
        // The walk ends once the beam is full and even the nearest unexpanded candidate lies
        // beyond its radius.
        if (-top.distance > radius && results.size() >= width)
            return beam_end_t::settled;
        // The budget is checked before the next expansion, so the last hop's list may carry the
        // count past it.
        if (context.distance_count - distances_before > beam.distance_budget)
            return beam_end_t::over_budget;
        frontier.pop();
        ++context.hop_count;
        // The candidate after this one is likely expanded next: its node is requested now, a whole hop ahead.
        if (prefetch_early && !frontier.empty())
            prefetch_node_(frontier.top().slot);

        if (locking)
            lock_node(top.slot);
        node_t const node = node_at(top.slot);
        // Every node has a base level; above it, a node whose levels stop below the walked one is passed by.
        if (level != 0 && node.level() < level) {
            if (locking)
                unlock_node(top.slot);
            continue;
        }
        neighbors_ref_t list = list_at(node, level);
        std::size_t const count = list.size();
        // Only slots are copied under the lock; distances are filled in after unlocking.
        for (std::size_t i = 0; i != count; ++i)
            neighbors[i].slot = list[i];
        if (locking)
            unlock_node(top.slot);

        // Room is reserved for the case where every slot in the list is new.
        if (!visited.reserve(visited.size() + count))
            return beam_end_t::out_of_memory;
        std::size_t const fresh = keep_unvisited_(metric, neighbors, count, visited);
        measure_fresh_(metric, query, neighbors, fresh, context);
        for (std::size_t i = 0; i != fresh; ++i) {
            slot_t const candidate = neighbors[i].slot;
            distance_t const distance = neighbors[i].distance;
            // A candidate is expanded later if the beam is not yet full or it lies inside the
            // radius.
            if (results.size() < width || distance < radius) {
                frontier.push({-distance, candidate});
                __builtin_prefetch(node_table_ + candidate);
                if (accepts(candidate)) {
                    results.insert_capped({distance, candidate}, pool);
                    // The radius is the width-th result, or the last one while there are fewer.
                    // With width 2 and results 1, 3, 4, it is 3.
                    radius = results[std::min(results.size(), width) - 1].distance;
                }
            } else if (pooled && (results.size() < pool || distance < results.back().distance) &&
                       accepts(candidate)) {
                // Beyond the beam, so behind its width-th result: the radius stays.
                results.insert_capped({distance, candidate}, pool);
            }
        }
        // Requests the node of the next candidate at the end of each hop, early prefetch or not.
        if (!frontier.empty())
            prefetch_node_(frontier.top().slot);
    }
    return beam_end_t::settled;
}

} // namespace korvane
} // namespace vemo
