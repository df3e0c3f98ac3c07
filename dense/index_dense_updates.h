#pragma once
// What changes the entries an index holds: additions, upserts, removals and renames, the repair of the graph
// around removed entries before their slots are reused, and the key table rebuilt from the nodes. Members of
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
auto index_dense_gt<key_at, slot_at>::add_(key_at key, scalar_at const* vector, std::size_t thread, bool force_copy,
    cast_punned_t cast, bool replacing) -> add_result_t {
    add_result_t result;
    if (!graph_ || !metric_.has_function()) {
        result.error = "Metric won't be initialized!";
        return result;
    }
    if (!cast && !covers_stored_vector_<scalar_at>()) {
        result.error = unconvertible_vector_k;
        return result;
    }
    if (!replacing && !config_.multi_keys && config_.key_lookups) {
        std::shared_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
        if (key_table_.find(key)) {
            result.error = duplicate_key_k;
            return result;
        }
    }
    // A viewed index keeps its nodes and vectors in a read-only mapping, so even the slots it lists as
    // free cannot be rewritten.
    if (graph_->is_immutable()) {
        result.error = "Can't add to an immutable index";
        return result;
    }
    if (config_.key_lookups && !reserve_key_room_()) {
        result.error = "Out of memory!";
        return result;
    }
    // The slot an upsert frees is recorded once the key moved: the room for it is taken first.
    if (replacing) {
        std::lock_guard<std::mutex> lock(free_list_mutex_); // guards free_list_ and pending_
        try {
            pending_.reserve(pending_.size() + 1);
        } catch (std::length_error const&) {
            result.error = "Out of memory!";
            return result;
        }
    }

    std::size_t id = 0;
    bool pooled = false;
    if (char const* message = thread_lock_(thread, id, pooled)) {
        result.error = message;
        return result;
    }
    thread_lock_t thread_lock(*this, id, pooled);

    std::size_t const vector_bytes = bytes_per_vector();
    byte_t const* stored = reinterpret_cast<byte_t const*>(vector);
    byte_t* converted = conversion_buffer_ + id * vector_bytes;
    bool copy = force_copy;
    if (cast && cast(reinterpret_cast<std::byte const*>(vector), dimensions(), reinterpret_cast<std::byte*>(converted))) {
        stored = converted;
        copy = true;
    }

    slot_at free_slot = 0;
    bool const reuse = take_free_slot_(id, free_slot);
    // Marked from here on only: while it looks for a slot, an addition reads no node another could reuse, and
    // two additions that each waited for the other's older mark would both give up and take fresh slots.
    typename graph_t::operation_scope_t const operation(*graph_, id);
    // A beam wider than the graph holds nodes gains nothing, and a huge one could not be reserved.
    std::size_t const expansion =
        std::min<std::size_t>(config_.add_expansion ? config_.add_expansion : 128, graph_->size() + 1);

    // A fresh slot gets its vector storage before the graph claims the slot, so that running out of
    // memory fails the insertion instead of linking a node without a vector.
    byte_t* fresh_storage = nullptr;
    if (!reuse) {
        if (graph_->size() >= graph_->capacity()) {
            result.error = capacity_exhausted_k;
            return result;
        }
        if (copy && vector_bytes) {
            fresh_storage = vector_arena_.allocate(vector_bytes);
            if (!fresh_storage) {
                result.error = "Out of memory!";
                return result;
            }
        }
    }

    // The vector is stored before the key enters the key table, so that a concurrent `get` that finds
    // the key also finds its vector. A reused slot is reached by no operation that could see its old
    // node (see take_free_slot_), so its vector, codes and norm are rewritten in place.
    // With codes learned, the new vector's row is written with its vector, and the walk that links it is
    // measured on codes, from the vector prepared as a query.
    bool const coded = codes_.learned();
    float const* as_floats = nullptr;
    if (coded) {
        as_floats = as_floats_(stored, codes_.floats(id));
        codes_.quantizer().prepare(as_floats, codes_.query(id));
    }
    // With kept norms the proxy takes the new vector's norm once, for its distances and for storing.
    metric_proxy_t const vectors(*this, stored);
    float const inverse_norm = vectors.query_inverse_norm();
    auto on_slot = [&](slot_at slot) {
        if (coded)
            codes_.quantizer().encode(as_floats, codes_.row(slot));
        if (norms_.enabled())
            norms_.set(slot, inverse_norm);
        if (!copy)
            set_vector_at_(slot, stored);
        else if (!reuse) {
            if (vector_bytes)
                std::memcpy(fresh_storage, stored, vector_bytes);
            set_vector_at_(slot, fresh_storage);
        } else if (vector_bytes)
            std::memcpy(vector_pointers_[slot], stored, vector_bytes);
        // A reused slot's key is entered once the graph has written it into the node, after the links.
        if (!reuse && !replacing)
            enter_key_(key, slot);
    };

    if (key == vacant_key_)
        vacant_nodes_.fetch_add(1);
    if (replacing)
        upserts_begun_.fetch_add(1, std::memory_order_seq_cst);
    key_at const vacant = vacant_key_;
    graph_t& graph = *graph_;
    auto linkable = [&graph, vacant](slot_at slot) { return graph.node_at(slot).key() != vacant; };
    auto link = [&](auto&& metric, byte_t const* query) {
        if (reuse) {
            set_forward_(free_slot, no_forward_k, 0);
            return graph.relink_node(free_slot, key, query, metric, id, expansion, on_slot, linkable);
        }
        return graph.insert_node(key, query, metric, id, expansion, on_slot, linkable);
    };
    result = coded ? link(code_distances_t(codes_), reinterpret_cast<byte_t const*>(codes_.query(id)))
                   : link(vectors, stored);
    if (reuse) {
        // The slot still carries the vacant key, so it goes back on the free list instead of being
        // lost to every later insertion and miscounted as live.
        if (result.error) {
            std::lock_guard<std::mutex> lock(free_list_mutex_); // guards free_list_ and pending_
            free_list_.push({free_slot, 0});
        } else {
            if (!replacing)
                enter_key_(key, free_slot);
            if (key != vacant_key_)
                vacant_nodes_.fetch_sub(1);
        }
    }
    if (replacing) {
        if (!result.error)
            move_key_(key, result.slot);
        upserts_done_.fetch_add(1, std::memory_order_seq_cst);
    }
    return result;
}

template <typename key_at, typename slot_at>
template <typename scalar_at>
auto index_dense_gt<key_at, slot_at>::upsert_(key_at key, scalar_at const* vector, cast_punned_t cast) -> add_result_t {
    add_result_t result;
    if (config_.multi_keys || !config_.key_lookups) {
        result.error = "Upserts need an index of unique keys with key lookups";
        return result;
    }
    for (;;) {
        bool present;
        {
            std::shared_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
            present = key_table_.find(key) != nullptr;
        }
        if (present)
            return add_(key, vector, any_thread_k, true, cast, true);
        result = add_(key, vector, any_thread_k, true, cast);
        // Added by another thread in between: replace it after all.
        if (!result.error || std::strcmp(result.error.what(), duplicate_key_k) != 0)
            return result;
        result.error.release();
    }
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::enter_key_(key_at key, slot_at slot) -> void {
    if (!config_.key_lookups)
        return;
    std::unique_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
    // Without room in the key table the entry stays searchable but cannot be looked up.
    try {
        key_table_.insert({key, static_cast<std::uint32_t>(slot)});
    } catch (std::bad_alloc const&) {
    }
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::move_key_(key_at key, slot_at slot) -> void {
    std::unique_lock<std::shared_mutex> key_lock(key_table_mutex_); // guards key_table_
    std::uint64_t const change = key_changes_.fetch_add(1, std::memory_order_seq_cst) + 1;
    key_and_slot_t const* found = key_table_.find(key);
    if (found && found->slot != slot) {
        slot_at const old = static_cast<slot_at>(found->slot);
        key_table_.erase(key);
        std::lock_guard<std::mutex> free_lock(free_list_mutex_); // guards free_list_ and pending_
        vacant_nodes_.fetch_add(1);
        set_forward_(old, slot, change);
        pending_.push_back(old); // room reserved by add_
        published_node_(old).key(vacant_key_);
    }
    try {
        key_table_.insert({key, static_cast<std::uint32_t>(slot)});
    } catch (std::bad_alloc const&) {
    }
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::take_free_slot_(std::size_t thread, slot_at& slot) -> bool {
    bool repaired = false, waited = false;
    for (;;) {
        bool repair = false;
        std::uint64_t head_epoch = 0;
        long patience = 0;
        {
            std::lock_guard<std::mutex> lock(free_list_mutex_); // guards free_list_ and pending_
            free_slot_t head;
            bool const any = free_list_.front(head);
            if (any && graph_->all_began_after(head.epoch, thread)) {
                free_list_.try_pop(head);
                slot = head.slot;
                // Its old lists stayed for the walks that reached the node before its repair; none runs now.
                // Emptied before the lock is let go, so that a repair finds the slot either free or empty.
                graph_->clear_lists(slot);
                return true;
            }
            std::size_t const handed_out = graph_->size();
            bool const full = handed_out >= graph_->capacity();
            if (!repaired && !pending_.empty() && (pending_.size() >= repair_batch_(handed_out) || full))
                repair = true;
            else if (any && !waited)
                head_epoch = head.epoch, patience = full ? 20000 : 200;
            else
                return false;
        }
        if (repair) {
            repaired = true;
            // One repair at a time, and none right after another: an addition that finds one running goes
            // on with a fresh slot, unless the index is full.
            std::unique_lock<std::mutex> repair_lock(repair_mutex_, std::try_to_lock); // one repair at a time
            if (!repair_lock.owns_lock()) {
                if (graph_->size() < graph_->capacity())
                    return false;
                repair_lock.lock();
            }
            if (repair_pending_(thread, false).release())
                return false;
        } else {
            // Operations begun before the repair of the oldest free slot hold it up; they end within moments,
            // and waiting keeps the index from taking fresh slots (or growing, when full) meanwhile. With room
            // left the wait stays short (0.2 ms): on a loaded machine those operations may be preempted, and an
            // addition would wait for them instead of taking a slot it has room for.
            waited = true;
            graph_->wait_until_all_began_after(head_epoch, thread, std::chrono::microseconds(patience));
        }
    }
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::repair_pending_(std::size_t thread, bool always) -> error_t {
    std::vector<slot_at> removed;
    std::vector<std::uint64_t> marks, free_marks;
    std::size_t settled = 0;
    try {
        std::lock_guard<std::mutex> lock(free_list_mutex_); // guards free_list_ and pending_
        settled = graph_->size();
        if (always || pending_.size() >= repair_batch_(settled) || settled >= graph_->capacity())
            removed = pending_;
        if (removed.empty())
            return {};
        marks.assign(graph_->capacity() / 64 + 1, 0);
        // Slots freed by earlier repairs keep their old lists until taken (see take_free_slot_): this repair
        // leaves those of the slots free now alone. One taken meanwhile is relinked from empty lists.
        free_marks.assign(graph_->capacity() / 64 + 1, 0);
        free_list_.for_each(
            [&free_marks](free_slot_t const& free) { free_marks[free.slot / 64] |= std::uint64_t(1) << (free.slot % 64); });
    } catch (std::bad_alloc const&) {
        return error_t("Out of memory!");
    }
    for (slot_at slot : removed)
        marks[slot / 64] |= std::uint64_t(1) << (slot % 64);
    auto is_removed = [&marks](slot_at slot) { return (marks[slot / 64] >> (slot % 64)) & 1; };
    auto is_free = [&free_marks](slot_at slot) { return (free_marks[slot / 64] >> (slot % 64)) & 1; };
    key_at const vacant = vacant_key_;
    graph_t& graph = *graph_;
    auto linkable = [&graph, vacant](slot_at slot) { return graph.node_at(slot).key() != vacant; };
    bool complete = false;
    span_gt<slot_at const> const span(removed.data(), removed.size());
    std::size_t const kept =
        codes_.learned()
            ? graph.repair_removed(span, is_removed, is_free, linkable, code_distances_t(codes_), thread, settled, complete)
            : graph.repair_removed(span, is_removed, is_free, linkable, metric_proxy_t(*this), thread, settled, complete);
    if (!complete)
        return error_t("Out of memory!");

    std::lock_guard<std::mutex> lock(free_list_mutex_); // guards free_list_ and pending_
    if (!free_list_.reserve(free_list_.size() + removed.size()))
        return error_t("Out of memory!");
    std::uint64_t const epoch = graph.advance_epoch();
    // Removals that came meanwhile were appended after the ones repaired here.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(removed.size()));
    for (slot_at slot : removed)
        if (slot == kept)
            pending_.push_back(slot); // the erase left room
        else
            free_list_.push({slot, epoch});
    return {};
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::remove(key_at key) -> labeling_result_t {
    labeling_result_t result;
    if (is_immutable()) {
        result.error = "Can't remove from an immutable index";
        return result;
    }
    std::unique_lock<std::shared_mutex> key_lock(key_table_mutex_); // guards key_table_
    std::size_t const count = key_table_.for_each_equal(key, [](key_and_slot_t const&) {});
    if (!count)
        return result;
    std::lock_guard<std::mutex> free_lock(free_list_mutex_); // guards free_list_ and pending_
    // The slots wait for the repair of the graph around their nodes before they can be reused.
    try {
        pending_.reserve(pending_.size() + count);
    } catch (std::length_error const&) {
        result.error = "Can't allocate memory for a free-list";
        return result;
    }
    vacant_nodes_.fetch_add(count);
    key_changes_.fetch_add(1, std::memory_order_seq_cst);
    key_table_.for_each_equal(key, [&](key_and_slot_t const& element) {
        pending_.push_back(static_cast<slot_at>(element.slot));
        published_node_(element.slot).key(vacant_key_);
    });
    key_table_.erase(key);
    result.completed = count;
    return result;
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::rename(key_at from, key_at to) -> labeling_result_t {
    labeling_result_t result;
    if (is_immutable()) {
        result.error = "Can't rename in an immutable index";
        return result;
    }
    std::unique_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
    if (!key_table_.slot_count())
        return result;
    if (!config_.multi_keys && key_table_.find(to)) {
        result.error = "Renaming impossible, the key is already in use";
        return result;
    }
    // Renaming entries to the key they already carry changes nothing; looping would find the entries
    // it has just re-inserted forever.
    if (from == to) {
        result.completed = key_table_.for_each_equal(from, [](key_and_slot_t const&) {});
        return result;
    }
    // Room for one more element up front, so that a growth failure cannot strike between erasing an
    // element and re-inserting it.
    if (!key_table_.try_reserve(key_table_.size() + 1))
        throw std::bad_alloc();
    key_changes_.fetch_add(1, std::memory_order_seq_cst);
    for (std::size_t position = key_table_.find_first(from); position != key_table_t::npos;
         position = key_table_.find_first(from)) {
        std::uint32_t const slot = key_table_.at(position).slot;
        key_table_.erase_at(position);
        key_table_.insert({to, slot});
        if (to == vacant_key_)
            vacant_nodes_.fetch_add(1);
        published_node_(slot).key(to);
        ++result.completed;
    }
    return result;
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::reindex_keys_() -> void {
    std::size_t const size = graph_ ? graph_->size() : 0;
    std::size_t free_count = 0;
    for (std::size_t slot = 0; slot != size; ++slot)
        free_count += graph_->node_at(slot).key() == vacant_key_;
    vacant_nodes_.store(free_count);
    if (!free_count && !config_.key_lookups)
        return;

    std::unique_lock<std::shared_mutex> key_lock(key_table_mutex_); // guards key_table_
    key_table_.clear();
    if (config_.key_lookups) {
        bool reserved = false;
        try {
            reserved = key_table_.try_reserve(size - free_count);
        } catch (std::bad_alloc const&) {
        }
        if (!reserved)
            throw std::runtime_error("failed to reserve memory");
    }
    // Nothing says whether a file's removed nodes were repaired: they wait for a repair before reuse.
    std::lock_guard<std::mutex> free_lock(free_list_mutex_); // guards free_list_ and pending_
    free_list_.clear();
    pending_.clear();
    try {
        pending_.reserve(free_count);
    } catch (std::exception const&) {
        throw std::runtime_error("failed to reserve memory");
    }
    for (std::size_t slot = 0; slot != size; ++slot) {
        key_at const key = graph_->node_at(slot).key();
        if (key == vacant_key_)
            pending_.push_back(static_cast<slot_at>(slot));
        else if (config_.key_lookups)
            key_table_.insert({key, static_cast<std::uint32_t>(slot)});
    }
}

} // namespace korvane
} // namespace vemo
