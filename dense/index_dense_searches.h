#pragma once
// Searches: plain, filtered, exact and walked on codes, and how their results are formed. Members of
// index_dense_gt defined apart from the class, which declares them.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

#include "dense/index_dense.h"

namespace vemo {
namespace korvane {

template <typename key_at, typename slot_at>
template <typename scalar_at>
auto index_dense_gt<key_at, slot_at>::find_closest_(scalar_at const* vector, std::size_t wanted, std::size_t thread,
    search_options_t const& options, cast_punned_t cast) -> search_result_t {
    search_result_t result;
    result.owner = this;
    if (!wanted || !graph_ || !graph_->size())
        return result;
    if (!metric_.has_function()) {
        result.error = "Metric won't be initialized!";
        return result;
    }
    if (!cast && !covers_stored_vector_<scalar_at>()) {
        result.error = unconvertible_vector_k;
        return result;
    }
    std::size_t id = 0;
    bool pooled = false;
    if (char const* message = thread_lock_(thread, id, pooled)) {
        result.error = message;
        return result;
    }
    thread_lock_t thread_lock(*this, id, pooled);

    byte_t const* query = reinterpret_cast<byte_t const*>(vector);
    byte_t* converted = conversion_buffer_ + id * bytes_per_vector();
    if (cast && cast(reinterpret_cast<std::byte const*>(vector), dimensions(), reinterpret_cast<std::byte*>(converted)))
        query = converted;

    // A beam wider than the graph holds nodes finds nothing more, and a huge one could not be reserved.
    std::size_t const expansion = std::min<std::size_t>(
        options.expansion ? options.expansion : config_.search_expansion ? config_.search_expansion : 64,
        std::max<std::size_t>(graph_->size(), 1));
    bool const exact = options.exact;
    graph_t& graph = *graph_;
    key_at const vacant = vacant_key_;
    search_outcome_t outcome;
    typename graph_t::operation_scope_t const operation(graph, id);
    search_moment_t const began = moment_();
    // Walks skip node locks while nothing is being added, unless a filter calls back into user code, which
    // might add to this index while the search waits for it. An exact scan reads no lists, and an addition
    // would wait for all of it.
    typename graph_t::unlocked_walk_t const unlocked(graph, id, !options.accepts && !exact);
    if (options.allowed || options.accepts) {
        outcome = find_filtered_(query, wanted, id, expansion, options, began);
    } else {
        // A slot an upsert freed is taken as its key's: finish_results_ follows it to the key's new slot.
        auto is_live = [this, &graph, vacant, &began](slot_at slot) {
            return graph.node_at(slot).key() != vacant || forward_(slot, began.key_changes) != no_forward_k;
        };
        // Reading each candidate's key costs two cache misses; without vacant nodes every node is live. A
        // removal that lands during the search shows through the keys read afterwards, as it would anyway.
        if (exact)
            outcome = graph.scan_nearest(query, wanted, metric_proxy_t(*this, query), id, is_live);
        else if (vacant_nodes_.load(std::memory_order_acquire))
            outcome = walk_(query, wanted, id, expansion, options, is_live);
        else
            outcome = walk_(query, wanted, id, expansion, options, accept_all_slots_t{});
    }
    if (!outcome.error)
        outcome.error = finish_results_(query, id, options, began, outcome.count);

    result.results = graph.results(id).data();
    result.keys = outcome.count ? graph.context(id).result_keys.data() : nullptr;
    result.count = outcome.count;
    result.hop_count = outcome.hop_count;
    result.distance_count = outcome.distance_count;
    result.path = outcome.path;
    result.error = std::move(outcome.error);
    result.thread_id = id;
    result.holds_thread = thread_lock.release();
    return result;
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::finish_results_(byte_t const* query, std::size_t thread,
    search_options_t const& options, search_moment_t const& began, std::size_t& count) -> error_t {
    graph_t& graph = *graph_;
    auto& results = graph.context(thread).results;
    std::vector<key_at>& keys = graph.context(thread).result_keys;
    try {
        if (keys.size() < count)
            keys.resize(count);
    } catch (std::bad_alloc const&) {
        results.clear();
        count = 0;
        return error_t("Out of memory!");
    }
    for (std::size_t i = 0; i != count; ++i)
        keys[i] = graph.node_at(results[i].slot).key();
    bool const moved = key_changes_.load(std::memory_order_seq_cst) != began.key_changes;
    bool const upserted = began.upserts_begun != began.upserts_done ||
                          upserts_begun_.load(std::memory_order_seq_cst) != began.upserts_begun;
    bool const filtered = options.allowed || options.accepts;
    bool resort = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i != count; ++i) {
        candidate_t candidate = results[i];
        key_at key = keys[i];
        if (key == vacant_key_ && moved) {
            // An upsert leaves a forward from the slot it freed; a chain of them ends at the current slot.
            // Every hop is a later upsert of the key, and no slot freed since the search began is reused
            // before it ends, so the chain ends; the bound only guards against a damaged one.
            slot_at next = forward_(candidate.slot, began.key_changes);
            for (std::size_t hops = 0; next != no_forward_k && hops != forwards_.size();
                 ++hops, next = forward_(next, began.key_changes)) {
                key_at const moved_key = graph.node_at(next).key();
                if (moved_key != vacant_key_) {
                    candidate = {metric_proxy_t(*this, query)(query, next), next};
                    key = moved_key;
                    resort = true;
                    break;
                }
            }
        }
        if (key == vacant_key_)
            continue;
        if (moved && filtered &&
            ((options.allowed && !options.allowed->contains(key)) ||
             (options.accepts && !options.accepts(options.accepts_state, key))))
            continue;
        results[kept] = candidate;
        keys[kept++] = key;
    }
    if (resort)
        for (std::size_t i = 1; i < kept; ++i)
            for (std::size_t j = i; j != 0 && candidate_less_t{}(results[j], results[j - 1]); --j) {
                std::swap(results[j], results[j - 1]);
                std::swap(keys[j], keys[j - 1]);
            }
    if (upserted && !config_.multi_keys) {
        std::size_t unique = 0;
        for (std::size_t i = 0; i != kept; ++i) {
            bool seen = false;
            for (std::size_t j = 0; j != unique && !seen; ++j)
                seen = keys[j] == keys[i];
            if (seen)
                continue;
            results[unique] = results[i];
            keys[unique++] = keys[i];
        }
        kept = unique;
    }
    results.truncate(kept);
    count = kept;
    return {};
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::find_filtered_(byte_t const* query, std::size_t wanted, std::size_t thread,
    std::size_t expansion, search_options_t const& options, search_moment_t const& began) -> search_outcome_t {
    graph_t& graph = *graph_;
    key_at const vacant = vacant_key_;
    key_filter_t const* allowed = options.allowed;
    // A slot an upsert freed is kept for finish_results_, which follows it and judges the key it finds.
    auto accepts = [this, &graph, vacant, &options, &began](slot_at slot) {
        key_at const key = graph.node_at(slot).key();
        if (key == vacant)
            return forward_(slot, began.key_changes) != no_forward_k;
        return (!options.allowed || options.allowed->contains(key)) &&
               (!options.accepts || options.accepts(options.accepts_state, key));
    };
    if (allowed && (options.exact || exact_is_cheaper_(allowed->size(), std::max(expansion, wanted))))
        return measure_allowed_(query, wanted, thread, *allowed, options);
    // A walk that has measured half as many entries as the set allows has cost more than measuring them all.
    search_outcome_t walked = options.exact ? graph.scan_nearest(query, wanted, metric_proxy_t(*this, query), thread, accepts)
                                            : walk_(query, wanted, thread, expansion, options, accepts,
                                                    allowed ? allowed->size() / 2 : SIZE_MAX);
    if (!walked.over_budget)
        return walked;
    search_outcome_t measured = measure_allowed_(query, wanted, thread, *allowed, options);
    measured.hop_count += walked.hop_count;
    measured.distance_count += walked.distance_count;
    if (!measured.error)
        measured.path = search_path_t::walked_then_measured;
    return measured;
}

template <typename key_at, typename slot_at>
template <typename predicate_at>
auto index_dense_gt<key_at, slot_at>::walk_(byte_t const* query, std::size_t wanted, std::size_t thread,
    std::size_t expansion, search_options_t const& options, predicate_at&& predicate,
    std::size_t distance_budget) -> search_outcome_t {
    graph_t& graph = *graph_;
    search_request_t request;
    request.wanted = wanted;
    request.expansion = expansion;
    request.distance_budget = distance_budget;
    if (!codes_.learned())
        return graph.find_nearest(query, request, metric_proxy_t(*this, query), thread, predicate);
    // Four times the wanted count kept every nearest neighbour the vectors' own walk finds on Fashion-MNIST under
    // l2sq and cos with either code width; once is enough for l2sq's 8-bit codes there.
    std::size_t const multiple = options.rerank ? options.rerank : config_.rerank ? config_.rerank : 4;
    // The beam stays that of a walk on the vectors; when rerank x wanted candidates are more than it holds,
    // the walk keeps them anyway from the distances it computes (none more), at most one per entry.
    std::size_t const width = std::max(expansion, wanted);
    std::size_t const entries = std::max(width, graph.size());
    std::size_t const kept = wanted == 0 ? 0 : multiple > entries / wanted ? entries : wanted * multiple;
    code_query_t* prepared = codes_.query(thread);
    codes_.quantizer().prepare(as_floats_(query, codes_.floats(thread)), prepared);
    request.wanted = kept;
    request.beam = width;
    search_outcome_t outcome =
        graph.find_nearest(reinterpret_cast<byte_t const*>(prepared), request, code_distances_t(codes_), thread, predicate);
    if (outcome.error || outcome.over_budget)
        return outcome;
    auto& results = graph.context(thread).results;
    // Re-ranking goes through the candidates by their code distances. Once twice the wanted count are measured,
    // it stops at the first candidate whose code distance, less rerank_margin_k times the most a code distance
    // has yet exceeded its vector's distance in this query, is beyond the wanted-th nearest vector distance found
    // so far: from there on a candidate would need a larger error than any seen to enter the results. The
    // frontier, idle after the walk, holds the wanted nearest vector distances, the farthest on top; it was
    // reserved for the beam, which is at least `wanted`.
    auto& nearest = graph.context(thread).frontier;
    nearest.clear();
    metric_proxy_t const vectors(*this, query);
    std::size_t count = results.size();
    distance_t largest_error = 0;
    // The vectors' first lines: at once for the candidates always measured, then a few ahead of the one measured.
    std::size_t const upfront = std::min(count, std::max(2 * wanted, rerank_ahead_k));
    for (std::size_t i = 0; i != upfront; ++i)
        vectors.prefetch(results[i].slot);
    for (std::size_t i = 0; i != count; ++i) {
        candidate_t const coded = results[i];
        if (i >= 2 * wanted && coded.distance - rerank_margin_k * largest_error > nearest.top().distance) {
            count = i;
            break;
        }
        std::size_t const ahead = i + rerank_ahead_k;
        if (ahead >= upfront && ahead < count)
            vectors.prefetch(results[ahead].slot);
        if (i + 1 != count)
            vectors.prefetch_body(results[i + 1].slot);
        distance_t const exact = vectors(query, coded.slot);
        results[i].distance = exact;
        largest_error = std::max(largest_error, coded.distance - exact);
        if (nearest.size() < wanted) {
            nearest.push_reserved({exact, coded.slot});
        } else if (exact < nearest.top().distance) {
            nearest.pop();
            nearest.push_reserved({exact, coded.slot});
        }
    }
    results.truncate(count);
    // Stable either way; std::stable_sort takes a buffer from the heap on every call, which for the few dozen
    // candidates a search usually keeps costs more than sorting them in place by insertion.
    if (count <= small_sort_k)
        insertion_sort_(results.data(), count);
    else
        std::stable_sort(results.data(), results.data() + count, candidate_less_t{});
    results.truncate(wanted);
    outcome.count = results.size();
    outcome.distance_count += count;
    if (outcome.path == search_path_t::walked)
        outcome.path = search_path_t::walked_codes;
    return outcome;
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::measure_allowed_(byte_t const* query, std::size_t wanted, std::size_t thread,
    key_filter_t const& allowed, search_options_t const& options) -> search_outcome_t {
    search_outcome_t outcome;
    std::vector<key_and_slot_t> entries;
    try {
        entries.reserve(allowed.size());
    } catch (std::bad_alloc const&) {
        outcome.error = "Out of memory!";
        return outcome;
    }
    {
        std::shared_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
        for (key_at key : allowed)
            if (key_and_slot_t const* found = key_table_.find(key))
                entries.push_back(*found);
    }
    std::size_t next = 0;
    return graph_->find_nearest_among(query, wanted, metric_proxy_t(*this, query), thread, [&](slot_at& slot) {
        for (; next != entries.size(); ++next)
            if (!options.accepts || options.accepts(options.accepts_state, entries[next].key)) {
                slot = static_cast<slot_at>(entries[next++].slot);
                return true;
            }
        return false;
    });
}

} // namespace korvane
} // namespace vemo
