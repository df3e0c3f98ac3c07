#pragma once
// index_dense_gt: the index behind every Java handle. It stores one vector per slot in the metric's scalar
// kind, maps 64-bit user keys to 32-bit slots through the key table, remembers the slots freed by removal
// so that later insertions reuse them, hands out thread contexts, and drives the proximity graph over the
// slots through a metric proxy that turns slots into stored vectors.
//
// Locks, in the order they nest: repair_mutex_ (never held while waiting for the others' holders to finish
// more than the scan of one repair), key_table_mutex_, then free_list_mutex_, then available_threads_mutex_.
// Insertions, searches, retrievals, removals and renames may run concurrently; reservation, loading,
// viewing, saving, moving and destruction must not overlap anything else on the same index.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/aligned_allocator.h"
#include "core/error.h"
#include "core/memory_mapped_file.h"
#include "core/memory_mapping_allocator.h"
#include "core/ring.h"
#include "dense/dense_config.h"
#include "dense/key_filter.h"
#include "dense/key_table.h"
#include "dense/norm_store.h"
#include "graph/candidates.h"
#include "graph/graph_config.h"
#include "graph/index_gt.h"
#include "metrics/casts.h"
#include "metrics/metric_punned.h"
#include "metrics/scalar_kind.h"
#include "quantization/code_store.h"

namespace vemo {
namespace korvane {

struct index_dense_inspector_t;

template <typename key_at = unsigned long, typename slot_at = unsigned int> class index_dense_gt {
  public:
    using key_t = key_at;
    /// The key written into the node of a removed entry: every bit set. An entry stored under it would be hidden
    /// from every search and taken for a free slot when its file is loaded again.
    static constexpr key_at vacant_key_k = std::numeric_limits<key_at>::max();
    using slot_t = slot_at;
    using byte_t = char;
    using distance_t = float;
    using dense_config_t = korvane::dense_config_t;
    using index_limits_t = korvane::index_limits_t;
    using add_result_t = korvane::add_result_t;
    using graph_t = index_gt<float, key_at, slot_at, aligned_allocator_gt<char, 64>, memory_mapping_allocator_gt<64>>;
    using vector_arena_t = memory_mapping_allocator_gt<8>;
    using key_table_t = flat_hash_multi_set_gt<key_and_slot_t, lookup_key_hash_t, lookup_key_same_t>;
    using threads_ring_t = ring_gt<std::size_t, aligned_allocator_gt<std::size_t, 64>>;
    /// A slot ready for reuse, with the epoch its repair ended in: it is reused once every operation that may
    /// have met its old node has ended.
    struct free_slot_t {
        slot_at slot = 0;
        std::uint64_t epoch = 0;
    };
    using free_list_t = ring_gt<free_slot_t>;

    /// The thread id that asks for any free thread context.
    static constexpr std::size_t any_thread_k = ~std::size_t(0);

    /// An index followed by its error: destroying the record destroys (and so raises) the error first.
    struct state_result_t {
        index_dense_gt index;
        error_t error;
        explicit operator bool() const noexcept { return !error; }
    };

    /// Outcome of a removal or a rename: how many entries changed.
    struct labeling_result_t {
        error_t error;
        std::size_t completed = 0;
        explicit operator bool() const noexcept { return !error; }
    };

    /// Results of a search. They live in the thread context the search used, so a record that took its
    /// context from the pool keeps it until the record is destroyed; move-only for that reason.
    struct search_result_t {
        /// The context's result buffer, closest first; null when nothing was asked for.
        candidate_t const* results = nullptr;
        /// The key of each result, read once when the results were formed (see finish_results_).
        key_at const* keys = nullptr;
        std::size_t count = 0;
        std::size_t hop_count = 0;
        std::size_t distance_count = 0;
        /// How the results were reached: walked, measured, scanned, or a combination (see search_path_t).
        search_path_t path = search_path_t::none;
        error_t error;
        /// The index whose thread context is held, and which resolves result slots to keys.
        index_dense_gt* owner = nullptr;
        std::size_t thread_id = 0;
        /// Whether the record must give `thread_id` back to the pool when destroyed.
        bool holds_thread = false;

        search_result_t() noexcept = default;
        search_result_t(search_result_t const&) = delete;
        search_result_t& operator=(search_result_t const&) = delete;
        search_result_t(search_result_t&& other) noexcept
            : results(other.results), keys(other.keys), count(other.count), hop_count(other.hop_count),
              distance_count(other.distance_count), path(other.path), error(std::move(other.error)), owner(other.owner),
              thread_id(other.thread_id), holds_thread(std::exchange(other.holds_thread, false)) {}
        search_result_t& operator=(search_result_t&& other) noexcept(false) {
            if (this != &other) {
                give_thread_back_();
                results = other.results;
                keys = other.keys;
                count = other.count;
                hop_count = other.hop_count;
                distance_count = other.distance_count;
                path = other.path;
                error = std::move(other.error);
                owner = other.owner;
                thread_id = other.thread_id;
                holds_thread = std::exchange(other.holds_thread, false);
            }
            return *this;
        }
        /// Gives the thread context back first; an unhandled error is raised afterwards, when `error` dies.
        ~search_result_t() noexcept(false) { give_thread_back_(); }

        explicit operator bool() const noexcept { return !error; }
        /// The key the slot held when the results were formed; never the vacant key, and one the search's filter
        /// accepts.
        key_at key(std::size_t i) const noexcept { return keys[i]; }
        distance_t distance(std::size_t i) const noexcept { return results[i].distance; }
        slot_at slot(std::size_t i) const noexcept { return results[i].slot; }

      private:
        void give_thread_back_() {
            if (holds_thread) {
                holds_thread = false;
                owner->thread_unlock_(thread_id);
            }
        }
    };

    /// Distances for the graph: slots stand for the vectors stored in them. What stays constant during one
    /// operation (the vector table, a kernel that can be called directly) is read once, when it begins.
    class metric_proxy_t {
      public:
        /// `query`, when given, is the query of every distance this proxy measures from a query: with kept
        /// norms its own norm is then taken once, here.
        explicit metric_proxy_t(index_dense_gt const& index, byte_t const* query = nullptr) noexcept
            : metric_(index.metric_), vectors_(index.vector_pointers_), kernel_(index.metric_.direct_kernel()),
              kernel_count_(index.metric_.kernel_count()),
              last_byte_(index.bytes_per_vector() ? index.bytes_per_vector() - 1 : 0), norms_(index.norms_.values()),
              dot_(index.dot_kernel_), query_(query) {
            if (norms_ && query)
                query_inverse_norm_ = inverse_norm_(query);
        }

        distance_t operator()(byte_t const* query, slot_at slot) const noexcept {
            if (norms_)
                return cosine_from_dot(dot_of_(query, vector_(slot)),
                                       query == query_ ? query_inverse_norm_ : inverse_norm_(query), norms_[slot]);
            return distance_(query, vector_(slot));
        }
        /// The inverse norm of the query given at construction (with kept norms; 0 otherwise).
        float query_inverse_norm() const noexcept { return query_inverse_norm_; }
        /// 1 / |vector| by the dot kernel (with kept norms only).
        float inverse_norm(byte_t const* vector) const noexcept { return inverse_norm_(vector); }

        distance_t operator()(slot_at a, slot_at b) const noexcept {
            if (norms_)
                return cosine_from_dot(dot_of_(vector_(a), vector_(b)), norms_[a], norms_[b]);
            return distance_(vector_(a), vector_(b));
        }

        /// Starts loading the slot's vector into the caches. The processor streams the rest of a vector once
        /// its first lines arrive, but never across a page boundary, so the first line past one is requested
        /// too, or else the last line. No branch depends on the address: a mispredicted one would wait for it.
        void prefetch(slot_at slot) const noexcept {
            byte_t const* vector = vector_(slot);
            __builtin_prefetch(vector);
            std::uintptr_t const begin = reinterpret_cast<std::uintptr_t>(vector);
            std::uintptr_t const next_page = (begin | (page_bytes_k - 1)) + 1;
            std::uintptr_t const last = begin + last_byte_;
            __builtin_prefetch(reinterpret_cast<byte_t const*>(next_page < last ? next_page : last));
        }

        /// Requests the lines after the first of the vector measured next, up to a kilobyte: more would
        /// crowd out the misses of the vector being measured.
        void prefetch_body(slot_at slot) const noexcept {
            byte_t const* vector = vector_(slot);
            std::size_t const end = last_byte_ < body_bytes_k ? last_byte_ : body_bytes_k;
            for (std::size_t offset = 64; offset <= end; offset += 64)
                __builtin_prefetch(vector + offset);
        }

      private:
        static constexpr std::uintptr_t page_bytes_k = 4096;
        static constexpr std::size_t body_bytes_k = 1024;

        byte_t const* vector_(slot_at slot) const noexcept { return __atomic_load_n(&vectors_[slot], __ATOMIC_RELAXED); }
        distance_t distance_(byte_t const* a, byte_t const* b) const noexcept {
            if (!kernel_)
                return metric_(a, b);
            vexlane_distance_t result;
            kernel_(a, b, kernel_count_, &result);
            return static_cast<distance_t>(result);
        }

        double dot_of_(byte_t const* a, byte_t const* b) const noexcept {
            vexlane_distance_t result;
            dot_(a, b, kernel_count_, &result);
            return result;
        }
        float inverse_norm_(byte_t const* vector) const noexcept {
            return inverse_norm_from_squares(dot_of_(vector, vector));
        }

        metric_punned_t const& metric_;
        byte_t* const* vectors_;
        /// The metric's kernel when it can be called without the adapter; null otherwise.
        vexlane_metric_dense_punned_t kernel_;
        std::size_t kernel_count_;
        /// Offset of a vector's last byte; 0 for empty vectors.
        std::size_t last_byte_;
        /// With kept norms: each slot's inverse norm, the dot kernel, and the query given at construction with
        /// its inverse norm. Null norms measure through the metric.
        float const* norms_;
        vexlane_metric_dense_punned_t dot_;
        byte_t const* query_;
        float query_inverse_norm_ = 0;
    };

    /// The blank state: no graph, nothing allocated. Loading or viewing a file fills it.
    index_dense_gt() = default;
    static index_dense_gt blank() { return index_dense_gt(); }
    /// The blank state of an index that walks on codes of `code_bits`, and keeps norms for cos if asked, once it
    /// has read a file.
    static index_dense_gt blank(std::size_t code_bits, bool kept_norms = false) {
        index_dense_gt index;
        index.config_.code_bits = code_bits;
        index.config_.kept_norms = kept_norms;
        return index;
    }

    index_dense_gt(index_dense_gt const&) = delete;
    index_dense_gt& operator=(index_dense_gt const&) = delete;
    index_dense_gt& operator=(index_dense_gt&&) = delete;

    /// Takes everything over except the key table, which is rebuilt without tombstones, and the mutexes,
    /// which are fresh. Must not overlap any operation on `other`. On `std::bad_alloc` (from the key table)
    /// nothing has been taken over.
    index_dense_gt(index_dense_gt&& other) : config_(other.config_), casts_(other.casts_), metric_(other.metric_) {
        key_table_.assign_live_of(other.key_table_);
        other.key_table_.reset();
        graph_ = std::exchange(other.graph_, nullptr);
        conversion_buffer_ = std::exchange(other.conversion_buffer_, nullptr);
        conversion_buffer_length_ = std::exchange(other.conversion_buffer_length_, 0);
        vector_arena_ = std::move(other.vector_arena_);
        mapped_vectors_ = std::move(other.mapped_vectors_);
        vector_pointers_ = std::exchange(other.vector_pointers_, nullptr);
        vector_pointers_length_ = std::exchange(other.vector_pointers_length_, 0);
        available_threads_ = std::move(other.available_threads_);
        threads_count_ = std::exchange(other.threads_count_, 0);
        free_list_ = std::move(other.free_list_);
        codes_ = std::move(other.codes_);
        norms_ = std::move(other.norms_);
        dot_kernel_ = other.dot_kernel_;
        vacant_key_ = other.vacant_key_;
        vacant_nodes_.store(other.vacant_nodes_.exchange(0));
        pending_ = std::move(other.pending_);
        forwards_ = std::move(other.forwards_);
    }

    ~index_dense_gt() noexcept {
        if (graph_) {
            graph_->~graph_t();
            aligned_allocator_gt<char, 64>{}.deallocate(reinterpret_cast<char*>(graph_));
            graph_ = nullptr;
        }
        free_list_.reset();
        key_table_.reset();
        available_threads_.reset();
        free_vector_pointers_();
        vector_arena_.reset();
        mapped_vectors_.reset();
        free_conversion_buffer_();
    }

    /// Builds an empty index of capacity 0 for `metric`. A metric without a function is accepted only for
    /// the metric kind `unknown`; such an index can be filled by loading but computes no distances.
    static state_result_t make(metric_punned_t const& metric, dense_config_t config = {}) {
        state_result_t result;
        if (!metric.usable()) {
            result.error = "Metric won't be initialized!";
            return result;
        }
        if (!config.connectivity)
            config.connectivity = 16;
        config.base_connectivity = config.connectivity * 2;
        if (!config.add_expansion)
            config.add_expansion = 128;
        if (!config.search_expansion)
            config.search_expansion = 64;
        index_config_t const graph_config =
            normalized_config({config.connectivity, config.base_connectivity, config.base_links, config.prune_factor});
        if (char const* message = config_error(graph_config)) {
            result.error = message;
            return result;
        }
        config.base_links = graph_config.base_links;
        config.prune_factor = graph_config.prune_factor;
        char* storage = aligned_allocator_gt<char, 64>{}.allocate(sizeof(graph_t));
        if (!storage) {
            result.error = "Failed to allocate memory for the index!";
            return result;
        }
        index_dense_gt& index = result.index;
        index.config_ = config;
        if (metric.has_function()) {
            index.casts_ = casts_punned_t::make(metric.scalar_kind());
            index.metric_ = metric;
        }
        index.graph_ = new (storage) graph_t(graph_config);
        if (config.code_bits)
            if (char const* message = index.enable_codes_(config.code_bits)) {
                result.error = message;
                return result;
            }
        if (config.kept_norms)
            if (char const* message = index.enable_norms_()) {
                result.error = message;
                return result;
            }
        return result;
    }

    // Properties. They read counters without the index's locks and are exact only when nothing is
    // inserted or removed at the same time.

    dense_config_t const& config() const noexcept { return config_; }
    /// Live entries: slots handed out by the graph minus the freed ones waiting for reuse.
    std::size_t size() const {
        if (!graph_)
            return 0;
        std::size_t const handed_out = graph_->size();
        std::lock_guard<std::mutex> lock(free_list_mutex_); // guards free_list_ and pending_
        return handed_out - free_list_.size() - pending_.size();
    }
    std::size_t capacity() const noexcept { return graph_ ? graph_->capacity() : 0; }
    std::size_t dimensions() const noexcept { return metric_.dimensions(); }
    std::size_t connectivity() const noexcept { return graph_ ? graph_->config().connectivity : config_.connectivity; }
    std::size_t bytes_per_vector() const noexcept { return metric_.bytes_per_vector(); }
    metric_punned_t const& metric() const noexcept { return metric_; }
    metric_kind_t metric_kind() const noexcept { return metric_.metric_kind(); }
    scalar_kind_t scalar_kind() const noexcept { return metric_.scalar_kind(); }
    casts_punned_t const& casts() const noexcept { return casts_; }
    bool is_immutable() const noexcept { return graph_ && graph_->is_immutable(); }
    graph_t const* graph() const noexcept { return graph_; }
    /// Slots of removed entries: those ready for reuse and those whose nodes wait for their repair.
    std::size_t free_slots() const {
        std::lock_guard<std::mutex> lock(free_list_mutex_); // guards free_list_ and pending_
        return free_list_.size() + pending_.size();
    }
    /// Slots of removed entries whose nodes wait for their repair (see repair_removed).
    std::size_t pending_repairs() const {
        std::lock_guard<std::mutex> lock(free_list_mutex_); // guards free_list_ and pending_
        return pending_.size();
    }
    /// Number of thread contexts handed out by the pool, as set by the last reservation.
    std::size_t threads_count() const noexcept { return threads_count_; }
    std::size_t conversion_buffer_length() const noexcept { return conversion_buffer_length_; }
    key_table_t const& key_table() const noexcept { return key_table_; }
    vector_arena_t const& vector_arena() const noexcept { return vector_arena_; }

    /// Bytes this index holds in memory: the parts of its arenas ever handed out (vectors, nodes; a pool's
    /// untouched end takes no memory and is left out), the node table and locks, the key table, the upserts'
    /// forwards, codes, kept norms and thread contexts. A viewed file's pages are not counted, nor are those of
    /// a load's mapped vectors. Takes the key table's lock shortly; may run beside any other call.
    std::size_t memory_usage() const {
        std::size_t total = vector_arena_.touched_bytes() + codes_.memory_usage(graph_ ? graph_->size() : 0) +
                            norms_.memory_usage() + forwards_.size() * sizeof(std::uint64_t);
        {
            std::shared_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
            total += key_table_.memory_usage();
        }
        if (!graph_)
            return total;
        graph_t const& graph = *graph_;
        total += graph.node_arena().touched_bytes() + graph.table_bytes();
        total += graph.limits().threads() * graph_t::context_size();
        return total;
    }

    /// Makes room for `limits.capacity` entries and max(insertion, search threads) thread contexts. Never
    /// shrinks what earlier reservations gave. Must not overlap insertions or searches.
    bool try_reserve(index_limits_t limits) {
        if (!graph_ || limits.capacity >= graph_t::slot_limit_k)
            return false;
        if (config_.key_lookups) {
            std::unique_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
            try {
                if (!key_table_.try_reserve(limits.capacity))
                    return false;
            } catch (std::bad_alloc const&) {
                return false;
            }
            limits.capacity = key_table_.slot_count();
            if (limits.capacity >= graph_t::slot_limit_k)
                return false;
        }
        // After a load the key table holds only live keys and may be smaller than the graph: never let
        // the pointer array or the node table drop below what is already in use.
        if (limits.capacity < vector_pointers_length_)
            limits.capacity = vector_pointers_length_;
        if (limits.capacity < graph_->capacity())
            limits.capacity = graph_->capacity();

        if (limits.capacity != vector_pointers_length_) {
            byte_t** pointers = aligned_allocator_gt<byte_t*, 64>{}.allocate(limits.capacity);
            if (!pointers)
                return false;
            std::memset(static_cast<void*>(pointers), 0, limits.capacity * sizeof(byte_t*));
            if (vector_pointers_length_)
                std::memcpy(static_cast<void*>(pointers), vector_pointers_, vector_pointers_length_ * sizeof(byte_t*));
            free_vector_pointers_();
            vector_pointers_ = pointers;
            vector_pointers_length_ = limits.capacity;
        }

        // The graph grows its contexts before the pool hands out ids for them, and the pool changes only
        // together with a conversion buffer that has a region for every id.
        if (!graph_->try_reserve(limits))
            return false;
        std::size_t const threads = limits.threads();
        std::size_t buffer_length = 0;
        if (bytes_per_vector() && threads > SIZE_MAX / bytes_per_vector())
            return false;
        buffer_length = threads * bytes_per_vector();
        if (!codes_.reserve(graph_->capacity(), threads))
            return false;
        try {
            forwards_.resize(graph_->capacity(), ~std::uint64_t(0));
        } catch (std::bad_alloc const&) {
            return false;
        }
        if (norms_.enabled() && !norms_.reserve(graph_->capacity()))
            return false;
        byte_t* buffer = aligned_allocator_gt<byte_t, 64>{}.allocate(buffer_length);
        if (!buffer)
            return false;

        std::lock_guard<std::mutex> lock(available_threads_mutex_); // guards available_threads_
        if (available_threads_.capacity() < threads) {
            threads_ring_t ring;
            if (!ring.reserve(threads)) {
                aligned_allocator_gt<byte_t, 64>{}.deallocate(buffer);
                return false;
            }
            available_threads_ = std::move(ring);
        }
        available_threads_.clear();
        for (std::size_t id = 0; id != threads; ++id)
            available_threads_.push(id);
        threads_count_ = threads;
        free_conversion_buffer_();
        conversion_buffer_ = buffer;
        conversion_buffer_length_ = buffer_length;
        available_threads_released_.notify_all();
        return true;
    }

    // Adding, searching and reading back, through any free thread context. A caller that finds every
    // context busy waits until one is given back, so more threads than contexts slow down but never fail.

    add_result_t add(key_at key, float const* vector) { return add_(key, vector, any_thread_k, true, casts_.import_f32); }
    add_result_t add(key_at key, double const* vector) { return add_(key, vector, any_thread_k, true, casts_.import_f64); }
    add_result_t add(key_at key, signed char const* vector) {
        return add_(key, vector, any_thread_k, true, casts_.import_i8);
    }

    /// Stores `vector` under `key`: replaces the vector of an existing entry, or adds one. The new vector is
    /// linked into the graph in a slot of its own before the key moves to it, at once, and the old slot is freed
    /// as a removal frees it; a search running meanwhile finds the key once, with the old or the new vector.
    /// Needs an index of unique keys with key lookups.
    add_result_t upsert(key_at key, float const* vector) { return upsert_(key, vector, casts_.import_f32); }
    add_result_t upsert(key_at key, double const* vector) { return upsert_(key, vector, casts_.import_f64); }
    add_result_t upsert(key_at key, signed char const* vector) { return upsert_(key, vector, casts_.import_i8); }

    /// Repairs the graph around every removed entry waiting for it now, so that their slots can be reused (see
    /// repair_removed). Additions run it by themselves once enough removals wait, or when the index is full;
    /// calling it is never needed. It runs concurrently with everything but what must not overlap anything.
    error_t repair() {
        if (!graph_ || is_immutable())
            return {};
        std::size_t id = 0;
        bool pooled = false;
        if (char const* message = thread_lock_(any_thread_k, id, pooled))
            return error_t(message);
        thread_lock_t thread_lock(*this, id, pooled);
        typename graph_t::operation_scope_t const operation(*graph_, id);
        std::lock_guard<std::mutex> repair_lock(repair_mutex_); // one repair at a time
        return repair_pending_(id, true);
    }

    /// What a search may ask besides the query and the count.
    struct search_options_t {
        /// Candidate list size of this search; 0 keeps the index's own.
        std::size_t expansion = 0;
        /// Measure every entry instead of walking the graph.
        bool exact = false;
        /// Only entries whose key is in this set are returned; null accepts every key. When it allows fewer
        /// keys than the walk would measure, or the walk measures more, the search measures exactly the
        /// allowed entries instead, so its results are then exact.
        key_filter_t const* allowed = nullptr;
        /// Only entries whose key this callback accepts are returned; null accepts every key. It is called on
        /// the searching thread, with `accepts_state` first, for each entry the walk reaches.
        bool (*accepts)(void* state, key_at key) = nullptr;
        void* accepts_state = nullptr;
        /// With codes, how many times the wanted count the walk's best candidates measured again on the stored
        /// vectors are (of those it measured, even beyond its beam); 0 keeps the index's own.
        std::size_t rerank = 0;
    };

    search_result_t search(float const* query, std::size_t wanted, bool exact = false) {
        return search(query, wanted, exact_only_(exact));
    }
    search_result_t search(double const* query, std::size_t wanted, bool exact = false) {
        return search(query, wanted, exact_only_(exact));
    }
    search_result_t search(signed char const* query, std::size_t wanted, bool exact = false) {
        return search(query, wanted, exact_only_(exact));
    }
    search_result_t search(float const* query, std::size_t wanted, search_options_t const& options) {
        return find_closest_(query, wanted, any_thread_k, options, casts_.import_f32);
    }
    search_result_t search(double const* query, std::size_t wanted, search_options_t const& options) {
        return find_closest_(query, wanted, any_thread_k, options, casts_.import_f64);
    }
    search_result_t search(signed char const* query, std::size_t wanted, search_options_t const& options) {
        return find_closest_(query, wanted, any_thread_k, options, casts_.import_i8);
    }

    /// Copies the vector of `key` into `output`, converted; 0 when the key is absent or the stored kind has no
    /// conversion to the output's type and wider vectors than the output holds. Must not overlap a
    /// removal of the key followed by an insertion that reuses its slot.
    std::size_t get(key_at key, float* output) const { return get_(key, output, casts_.export_f32); }
    std::size_t get(key_at key, double* output) const { return get_(key, output, casts_.export_f64); }
    std::size_t get(key_at key, signed char* output) const { return get_(key, output, casts_.export_i8); }

    /// Removes every entry of `key`: the nodes stay in the graph under the vacant key and their slots wait
    /// on the free list for reuse.
    labeling_result_t remove(key_at key);

    /// Gives every entry of `from` the key `to`, keeping slots, vectors and links.
    labeling_result_t rename(key_at from, key_at to);

    // Codes: the graph walked on 8-bit codes of the vectors, with the results measured again on the vectors.

    bool has_codes() const noexcept { return codes_.enabled(); }
    /// Whether walks use the codes now: codes are on and their ranges learned.
    bool codes_learned() const noexcept { return codes_.learned(); }
    code_store_t const& codes() const noexcept { return codes_; }

    /// Turns codes of `bits` per dimension on (8 or 4) or off (0). With entries stored, the ranges are learned from
    /// them and every row is written; otherwise walks measure the vectors until learn_codes runs. Must not
    /// overlap anything else on the index.
    error_t set_codes(std::size_t bits);

    /// Whether cos is measured through kept norms (see dense_config_t::kept_norms).
    bool has_kept_norms() const noexcept { return norms_.enabled(); }

    /// Turns kept norms on (computing every stored entry's) or off. Must not overlap anything else on the index.
    error_t set_kept_norms(bool on);

    /// Learns the codes' ranges from `count` vectors of `dimensions()` floats at `sample` (as they would be
    /// stored), or from every stored entry when `sample` is null, then writes the row of every stored entry. Learning from nothing leaves the
    /// codes unlearned. Must not overlap anything else on the index.
    error_t learn_codes(float const* sample = nullptr, std::size_t count = 0);

    // Saving, loading and viewing. The file format (persistence/index_dense_persistence.h) defines them, with the
    // types they take: an output or input file, a mapping and its offset, and a serialization configuration.
    // The file format knows the index; the index knows no file.

    template <typename file_at> auto save(file_at& file) const;
    template <typename file_at, typename config_at> auto save(file_at& file, config_at config) const;
    template <typename file_at> auto load(file_at& file);
    template <typename file_at, typename config_at> auto load(file_at& file, config_at config);
    template <typename mapping_at> auto view(mapping_at file);
    template <typename mapping_at> auto view(mapping_at file, std::size_t offset);
    template <typename mapping_at, typename config_at> auto view(mapping_at file, std::size_t offset, config_at config);

  private:
    friend struct index_dense_inspector_t;

    /// A thread context taken for one operation; gives a pooled id back when it dies.
    class thread_lock_t {
      public:
        thread_lock_t(index_dense_gt& index, std::size_t id, bool pooled) noexcept
            : index_(&index), id_(id), pooled_(pooled) {}
        thread_lock_t(thread_lock_t const&) = delete;
        thread_lock_t& operator=(thread_lock_t const&) = delete;
        ~thread_lock_t() noexcept(false) {
            if (pooled_)
                index_->thread_unlock_(id_);
        }
        std::size_t id() const noexcept { return id_; }
        /// Hands the id over to a search result, which gives it back itself.
        bool release() noexcept { return std::exchange(pooled_, false); }

      private:
        index_dense_gt* index_;
        std::size_t id_;
        bool pooled_;
    };

    /// Takes the oldest idle id, waiting while none is idle; an explicit id is used as it is. Null message
    /// on success.
    char const* thread_lock_(std::size_t thread, std::size_t& id, bool& pooled) {
        pooled = false;
        if (thread != any_thread_k) {
            if (thread >= threads_count_)
                return "Thread id out of range, reserve more threads!";
            id = thread;
            return nullptr;
        }
        std::unique_lock<std::mutex> lock(available_threads_mutex_); // guards available_threads_
        if (!threads_count_)
            return "Reserve thread contexts ahead of insertions and searches!";
        available_threads_released_.wait(lock, [&] { return !available_threads_.empty(); });
        available_threads_.try_pop(id);
        pooled = true;
        return nullptr;
    }

    void thread_unlock_(std::size_t id) {
        {
            std::lock_guard<std::mutex> lock(available_threads_mutex_); // guards available_threads_
            available_threads_.push(id);
        }
        available_threads_released_.notify_one();
    }

    /// Makes room in the key table for one more key from every thread context, so that the key of an
    /// insertion, entered only after the graph took its slot, never needs the table to grow: running out of
    /// memory then fails the insertion up front instead of leaving an entry that no lookup finds.
    bool reserve_key_room_() {
        std::size_t const in_flight = threads_count_ ? threads_count_ : 1;
        {
            std::shared_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
            std::size_t const wanted = key_table_.size() + in_flight;
            if (wanted <= key_table_.slot_count() / 3 * 2)
                return true;
        }
        std::unique_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
        try {
            return key_table_.try_reserve(key_table_.size() + in_flight);
        } catch (std::bad_alloc const&) {
            return false;
        }
    }

    /// The node of a slot found in the key table. A fresh node enters the key table just before the graph
    /// publishes it, so a removal or rename racing with that insertion waits the few instructions between.
    typename graph_t::node_t published_node_(std::size_t slot) const noexcept {
        typename graph_t::node_t node = graph_->node_at(slot);
        while (!node) {
            std::this_thread::yield();
            node = graph_->node_at(slot);
        }
        return node;
    }

    byte_t const* vector_at_(std::size_t slot) const noexcept {
        return __atomic_load_n(&vector_pointers_[slot], __ATOMIC_RELAXED);
    }
    void set_vector_at_(std::size_t slot, byte_t const* vector) noexcept {
        __atomic_store_n(&vector_pointers_[slot], const_cast<byte_t*>(vector), __ATOMIC_RELAXED);
    }

    /// A stored kind without conversions (one a file may carry) takes and gives the caller's bytes as they
    /// are; that is safe only when the caller's vector of `dimensions()` scalars spans a whole stored vector.
    template <typename scalar_at> bool covers_stored_vector_() const noexcept {
        return dimensions() <= SIZE_MAX / sizeof(scalar_at) && dimensions() * sizeof(scalar_at) >= bytes_per_vector();
    }
    static constexpr char const* unconvertible_vector_k = "The stored scalar kind has no conversion from or to this vector type";

    static constexpr char const* duplicate_key_k = "Duplicate keys not allowed in high-level wrappers";

    /// Adds `vector` under `key`; with `replacing`, as the new vector of an entry under `key` that may exist
    /// (see upsert): no duplicate is refused, and the key moves to the new slot only once it is linked.
    template <typename scalar_at>
    add_result_t add_(key_at key, scalar_at const* vector, std::size_t thread, bool force_copy, cast_punned_t cast,
        bool replacing = false);

    template <typename scalar_at> add_result_t upsert_(key_at key, scalar_at const* vector, cast_punned_t cast);

    /// Enters a new entry's key into the key table.
    void enter_key_(key_at key, slot_at slot);

    /// Moves `key` to the upserted `slot`, whose node carries it already, and frees the slot it held (if it
    /// still exists: a removal may have come first, and then the upsert adds the key). Searches that had
    /// the old slot among their results follow its forward to the new one (see finish_results_).
    void move_key_(key_at key, slot_at slot);

    /// Takes a slot freed by removal whose repair ended before every other running operation began, so that
    /// none of them can meet the slot's old node any more. Runs the repair of the slots waiting for it first,
    /// when enough wait or the index is full. False when no slot can be reused now.
    bool take_free_slot_(std::size_t thread, slot_at& slot);

    /// Removals gathered before a repair runs by itself: a repair reads the lists of every slot handed out, so
    /// that a batch of a 64th of them keeps that scan to about 64 nodes per removal.
    static std::size_t repair_batch_(std::size_t handed_out) noexcept {
        return std::max<std::size_t>(64, handed_out / 64);
    }

    /// Repairs the graph around the removed entries waiting for it (see repair_removed) and puts their slots on
    /// the free list, tagged with the epoch the repair ended in. The caller holds repair_mutex_. Unless `always`,
    /// nothing is done when too few removals wait and the index is not full (another repair took them).
    error_t repair_pending_(std::size_t thread, bool always);

    // A forward: the slot an upsert moved a key to (low 32 bits) and the key change it was (high 32 bits), so
    // that only searches that began before it follow it; all ones for none.
    static constexpr slot_at no_forward_k = std::numeric_limits<slot_at>::max();
    void set_forward_(slot_at slot, slot_at to, std::uint64_t change) noexcept {
        std::uint64_t const entry = to == no_forward_k ? ~std::uint64_t(0) : (change << 32) | to;
        if (slot < forwards_.size())
            __atomic_store_n(&forwards_[slot], entry, __ATOMIC_RELEASE);
    }
    /// Where the key of `slot` moved, if an upsert moved it after the search that noted `began` key changes
    /// began; no_forward_k otherwise.
    slot_at forward_(slot_at slot, std::uint64_t began) const noexcept {
        if (slot >= forwards_.size())
            return no_forward_k;
        std::uint64_t const entry = __atomic_load_n(&forwards_[slot], __ATOMIC_ACQUIRE);
        if (entry == ~std::uint64_t(0) ||
            static_cast<std::int32_t>(static_cast<std::uint32_t>(entry >> 32) - static_cast<std::uint32_t>(began)) <= 0)
            return no_forward_k;
        return static_cast<slot_at>(entry);
    }

    /// Turns kept norms on for the current metric and computes every stored entry's; null on success. A refusal
    /// leaves them off: norms kept for an earlier metric (before a file of another was read) must not measure
    /// this one.
    char const* enable_norms_() noexcept;

    /// Turns codes on for the current metric; null on success.
    char const* enable_codes_(std::size_t bits) noexcept;

    /// A stored vector as floats: converted into `scratch`, or the stored bytes themselves for f32.
    float const* as_floats_(byte_t const* stored, float* scratch) const noexcept {
        if (casts_.export_f32 &&
            casts_.export_f32(reinterpret_cast<std::byte const*>(stored), dimensions(), reinterpret_cast<std::byte*>(scratch)))
            return scratch;
        return reinterpret_cast<float const*>(stored);
    }

    /// Re-ranking (walk_): how many candidates ahead of the one measured have their vectors' first lines
    /// requested beyond those always measured, and the multiple of the largest code error seen within which a
    /// candidate is still measured.
    static constexpr std::size_t rerank_ahead_k = 16;
    static constexpr distance_t rerank_margin_k = 2;
    /// Candidates up to this many are sorted by insertion_sort_ rather than std::stable_sort.
    static constexpr std::size_t small_sort_k = 64;
    /// Sorts candidates by distance, keeping the order of equal ones, in place.
    static void insertion_sort_(candidate_t* candidates, std::size_t count) noexcept {
        for (std::size_t i = 1; i < count; ++i) {
            candidate_t const moving = candidates[i];
            std::size_t j = i;
            for (; j && moving.distance < candidates[j - 1].distance; --j)
                candidates[j] = candidates[j - 1];
            candidates[j] = moving;
        }
    }

    static search_options_t exact_only_(bool exact) noexcept {
        search_options_t options;
        options.exact = exact;
        return options;
    }

    template <typename scalar_at>
    search_result_t find_closest_(scalar_at const* vector, std::size_t wanted, std::size_t thread,
        search_options_t const& options, cast_punned_t cast);

    /// What a search notes when it begins, to tell at its end whether keys moved meanwhile.
    struct search_moment_t {
        std::uint64_t key_changes = 0;
        std::uint64_t upserts_begun = 0;
        std::uint64_t upserts_done = 0;
    };
    search_moment_t moment_() const noexcept {
        search_moment_t moment;
        moment.upserts_done = upserts_done_.load(std::memory_order_seq_cst);
        moment.upserts_begun = upserts_begun_.load(std::memory_order_seq_cst);
        moment.key_changes = key_changes_.load(std::memory_order_seq_cst);
        return moment;
    }

    /// Turns the slots a search found (in its thread context, closest first) into its results: the key of each
    /// is read once, and reported with the distance measured on the vector stored under it. A slot's vector
    /// stays while the search runs (a freed slot is reused only after every operation that could meet it
    /// ended), but its key may change: a removal, rename or upsert counts itself before it writes a key, so
    /// when the count moved since the search began, every key read is judged again. A removed entry is left
    /// out; a renamed one is reported under its new key if the filter accepts that key (the filter's answer
    /// and the reported key come from the same reading); an upserted one is followed to the slot that holds
    /// its key now and measured there, and any key found twice while an upsert ran is reported once, nearest.
    error_t finish_results_(byte_t const* query, std::size_t thread, search_options_t const& options,
        search_moment_t const& began, std::size_t& count);

    /// A search that returns only the entries a filter accepts. The walk goes through rejected entries as it
    /// goes through removed ones, so it measures about 1 / selectivity times the distances of an unfiltered
    /// walk. With a key set, whose size is known, it measures exactly the allowed entries instead whenever
    /// that costs no more: at once when the estimate says so, and after the walk when it has computed half as
    /// many distances as the set holds.
    search_outcome_t find_filtered_(byte_t const* query, std::size_t wanted, std::size_t thread, std::size_t expansion,
        search_options_t const& options, search_moment_t const& began);

    /// The graph walk of a search. With codes learned it runs on the codes and keeps the best rerank x wanted
    /// candidates it measured (more than its beam holds, if need be), which are then measured on the stored
    /// vectors and the wanted count of them kept, so that the keys and distances returned are the vectors' own;
    /// without, it measures the vectors.
    template <typename predicate_at>
    search_outcome_t walk_(byte_t const* query, std::size_t wanted, std::size_t thread, std::size_t expansion,
        search_options_t const& options, predicate_at&& predicate, std::size_t distance_budget = SIZE_MAX);

    /// Whether measuring `allowed` entries exactly costs less than a walk of beam `width` that accepts the
    /// fraction allowed / size of the entries. An unfiltered walk measures about width x base connectivity / 4
    /// distances (measured on clustered data), a filtered one that divided by the selectivity, and each of its
    /// distances costs more than one of an exact measure, which reads its entries in a row instead of
    /// following the graph: on clustered 64-dimensional data a filtered walk's distance took 320 ns, an exact
    /// measure's key lookup and distance 60 ns. The exact measure is taken when it stays below twice the
    /// estimated walk, a margin that keeps it right where vectors are long and distances dominate both.
    bool exact_is_cheaper_(std::size_t allowed, std::size_t width) const noexcept {
        double const entries = static_cast<double>(graph_->size());
        double const walk = static_cast<double>(width) * static_cast<double>(graph_->config().base_connectivity) / 4;
        double const exact = static_cast<double>(allowed);
        return allowed <= width || exact * exact <= 2.0 * walk * entries;
    }

    /// Measures every entry whose key the set allows (and the callback, if any, accepts). The entries are
    /// looked up under the key table's shared lock and judged and measured after it is released, so that
    /// additions and removals wait only for the lookups, and a callback runs without any lock of the index.
    search_outcome_t measure_allowed_(byte_t const* query, std::size_t wanted, std::size_t thread,
        key_filter_t const& allowed, search_options_t const& options);

    template <typename scalar_at> std::size_t get_(key_at key, scalar_at* output, cast_punned_t cast) const {
        if (!cast && !covers_stored_vector_<scalar_at>())
            return 0;
        std::size_t slot;
        {
            std::shared_lock<std::shared_mutex> lock(key_table_mutex_); // guards key_table_
            key_and_slot_t const* found = key_table_.find(key);
            if (!found)
                return 0;
            slot = found->slot;
        }
        byte_t const* stored = vector_at_(slot);
        if (!cast || !cast(reinterpret_cast<std::byte const*>(stored), dimensions(), reinterpret_cast<std::byte*>(output)))
            if (bytes_per_vector())
                std::memcpy(output, stored, bytes_per_vector());
        return 1;
    }

    // The one reader behind `load` and `view`, and its steps, defined beside them. Those returning a
    // message return null on success; after a message the reader empties the index before it reports it.
    template <typename source_at, typename config_at> auto read_(source_at& source, config_at config);
    template <typename source_at, typename header_at> char const* read_graph_(source_at& source, header_at const& header);
    std::size_t begin_reading_(std::size_t& insertion_threads, std::size_t& search_threads);
    void empty_for_reading_();
    template <typename header_at, typename config_at>
    char const* adopt_dense_header_(header_at& header, std::uint64_t rows, std::uint64_t row_bytes, config_at config,
                                    std::size_t contexts);
    bool address_vectors_(std::uint64_t rows);
    /// With `stored`, an index with codes takes that quantizer (from the file) instead of learning one; its rows
    /// are read afterwards by read_code_rows_.
    char const* finish_reading_(std::size_t contexts, scalar_quantizer_t* stored = nullptr);
    /// The codes section after the nodes, for an index with codes of the section's width: checks its header
    /// against the index and the file and reads the quantizer into `stored`, setting `found`, and `ordered`
    /// when the section says the nodes are in breadth-first order. A file that ends after the nodes, or whose
    /// bytes there are not a codes section, or codes of another width, leave `found` false, as they would for
    /// a reader that does not know the section.
    template <typename source_at>
    char const* read_codes_parameters_(source_at& source, std::uint64_t rows, scalar_quantizer_t& stored, bool& found,
                                       bool& ordered);
    /// Then the rows, into the store (at the slots `renumbering` gives, when the reader renumbered them) or, from
    /// a mapping, borrowed in place.
    template <typename source_at, typename permutation_at>
    char const* read_code_rows_(source_at& source, std::uint64_t rows, permutation_at* renumbering);

    /// Rebuilds the key table and the free list from the keys in the graph's nodes: nodes carrying the
    /// vacant key are free slots, every other node is an entry. Raises std::runtime_error when the key
    /// table cannot be reserved.
    void reindex_keys_();

    void free_vector_pointers_() noexcept {
        if (vector_pointers_)
            aligned_allocator_gt<byte_t*, 64>{}.deallocate(vector_pointers_);
        vector_pointers_ = nullptr;
        vector_pointers_length_ = 0;
    }
    void free_conversion_buffer_() noexcept {
        if (conversion_buffer_)
            aligned_allocator_gt<byte_t, 64>{}.deallocate(conversion_buffer_);
        conversion_buffer_ = nullptr;
        conversion_buffer_length_ = 0;
    }

    dense_config_t config_;
    /// Constructed in place in 64-byte-aligned storage; null in the blank state.
    graph_t* graph_ = nullptr;
    /// One scratch vector per thread context, `bytes_per_vector()` bytes each, at id x bytes_per_vector().
    byte_t* conversion_buffer_ = nullptr;
    /// Bytes of `conversion_buffer_`: threads_count_ x bytes_per_vector().
    std::size_t conversion_buffer_length_ = 0;
    casts_punned_t casts_;
    metric_punned_t metric_;
    /// Where copied vectors live; released only all at once.
    vector_arena_t vector_arena_;
    /// The file whose pages hold the vectors of a load that mapped them (see map_vectors); released with the
    /// arena.
    private_file_mapping_t mapped_vectors_;
    /// The code rows the graph is walked on, when codes are on.
    code_store_t codes_;
    /// Each slot's inverse norm, with kept norms, and the dot kernel cos is then measured with.
    norm_store_t norms_;
    vexlane_metric_dense_punned_t dot_kernel_ = nullptr;
    /// Address of the stored vector of each slot; `vector_pointers_length_` entries, at least the graph's
    /// capacity after a reservation.
    byte_t** vector_pointers_ = nullptr;
    std::size_t vector_pointers_length_ = 0;
    /// Idle thread-context ids, oldest first.
    threads_ring_t available_threads_;
    /// Guards available_threads_ and threads_count_.
    mutable std::mutex available_threads_mutex_;
    /// Signalled whenever an id is given back, for callers waiting on a pool with no idle id.
    std::condition_variable available_threads_released_;
    /// Ids the pool hands out: 0 to threads_count_ - 1.
    std::size_t threads_count_ = 0;
    key_table_t key_table_;
    /// Guards key_table_: shared for lookups, exclusive for any change.
    mutable std::shared_mutex key_table_mutex_;
    /// Slots freed by removal, reused oldest first.
    free_list_t free_list_;
    /// Guards free_list_ and pending_.
    mutable std::mutex free_list_mutex_;
    /// Slots of removed entries whose graph repair has not run yet, oldest first; guarded by free_list_mutex_.
    std::vector<slot_at> pending_;
    /// Serialises repairs (repair_pending_).
    std::mutex repair_mutex_;
    /// Removals, renames and upserts begun, each counted before it writes a key (see finish_results_).
    std::atomic<std::uint64_t> key_changes_{0};
    /// Upserts begun and done: a search that overlapped one reports each key once.
    std::atomic<std::uint64_t> upserts_begun_{0};
    std::atomic<std::uint64_t> upserts_done_{0};
    /// For each slot an upsert freed, where its key moved (see forward_). Capacity long.
    std::vector<std::uint64_t> forwards_;
    /// Key written into the node of a removed entry.
    key_at vacant_key_ = vacant_key_k;
    /// At least the number of nodes carrying the vacant key (removed entries, slots being reused, entries
    /// added or renamed under that key); raised before a node takes the key, lowered after a reused slot
    /// took its new one. Searches test liveness only while it is non-zero.
    std::atomic<std::size_t> vacant_nodes_{0};
};

using index_dense_t = index_dense_gt<unsigned long, unsigned int>;

} // namespace korvane
} // namespace vemo

// The members defined apart from the class, one concern a file.
#include "dense/index_dense_codes.h"
#include "dense/index_dense_searches.h"
#include "dense/index_dense_updates.h"
