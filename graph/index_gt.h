#pragma once
// index_gt: the hierarchical navigable small-world graph over numbered slots. It knows nothing of vectors:
// every distance comes from a metric callable supplied by the caller, which must offer two overloads, both
// returning the distance type (smaller is closer):
//
//   metric(byte_t const* query, slot_t slot)  distance from the query vector to the vector stored for `slot`
//   metric(slot_t a, slot_t b)                distance from the vector of slot `a` to the vector of slot `b`
//
// `query` points at the vector bytes in the stored scalar type. Slots are always passed as slot_t values.
// A metric may also offer `prefetch(slot)`, which starts loading the slot's vector into the caches, and
// `prefetch_body(slot)`, which requests more of it. Walks call the first for every neighbour they are about to
// measure, before measuring any, and the second for each neighbour just before measuring the one before it.
//
// Thread safety: insertions, relinks and searches may run at once as long as each uses its own thread
// context. try_reserve, reset, reconfigure, the state setters and destruction must not overlap anything.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/aligned_allocator.h"
#include "core/error.h"
#include "core/memory_mapped_file.h"
#include "core/memory_mapping_allocator.h"
#include "graph/candidates.h"
#include "graph/graph_config.h"

namespace vemo {
namespace korvane {

/// Accepts every slot; the default filter of searches.
struct accept_all_slots_t {
    template <typename slot_at> bool operator()(slot_at) const noexcept { return true; }
};

/// True for metrics offering `prefetch(slot)`.
template <typename metric_at, typename = void> struct has_prefetch_t : std::false_type {};
template <typename metric_at>
struct has_prefetch_t<metric_at, std::void_t<decltype(std::declval<metric_at const&>().prefetch(0u))>>
    : std::true_type {};

/// True for metrics offering `prefetch_body(slot)`.
template <typename metric_at, typename = void> struct has_prefetch_body_t : std::false_type {};
template <typename metric_at>
struct has_prefetch_body_t<metric_at, std::void_t<decltype(std::declval<metric_at const&>().prefetch_body(0u))>>
    : std::true_type {};

template <typename distance_at = float, typename key_at = unsigned long, typename slot_at = unsigned int,
          typename allocator_at = aligned_allocator_gt<char, 64>,
          typename arena_at = memory_mapping_allocator_gt<64>>
class index_gt {
    static_assert(sizeof(slot_at) == 4 && std::is_unsigned<slot_at>::value, "slots are unsigned 32-bit");
    static_assert(std::is_same<distance_at, float>::value, "candidates hold 32-bit float distances");

  public:
    using distance_t = distance_at;
    using vector_key_t = key_at;
    using slot_t = slot_at;
    using level_t = std::int16_t;
    using byte_t = char;
    using arena_t = arena_at;
    using node_t = node_gt<key_at, level_t>;
    using neighbors_ref_t = neighbors_ref_gt<slot_at>;
    using candidates_t = sorted_buffer_gt<candidate_t, candidate_less_t, aligned_allocator_gt<candidate_t, 64>>;
    using frontier_t = max_heap_gt<candidate_t, candidate_less_t, aligned_allocator_gt<candidate_t, 64>>;
    using visited_t = growing_hash_set_gt<slot_at, hash_gt<slot_at>, allocator_at>;
    using add_result_t = korvane::add_result_t;
    using search_outcome_t = korvane::search_outcome_t;

    /// The all-ones slot never names a node.
    static constexpr std::size_t slot_limit_k = std::numeric_limits<slot_at>::max();

    /// What link_levels_ makes of the links a list holds when it forms it anew.
    enum class held_links_t { candidates, dropped };

    /// A node that a contest dropped from a list, and the link kept there that dominated it.
    struct handoff_t {
        slot_t dropped, dominator;
    };
    using handoffs_t = candidate_array_gt<handoff_t, aligned_allocator_gt<handoff_t, 64>>;

    /// Scratch and counters of one thread; used by one operation at a time.
    struct alignas(64) context_t {
        /// Best candidates of the current beam search, ascending by distance; search results are read here.
        candidates_t results;
        /// Scratch for pruning a neighbour's full list; the base-level search also copies lists into it.
        candidates_t prune_buffer;
        /// The links an insertion chose, each entry's distance holding its level, so that they sort from the base
        /// level up, the order in which they are linked back to the new node once all exist.
        candidates_t chosen_links;
        /// The nodes the last contest of an insertion dropped, each to be offered to its dominator's list.
        handoffs_t handoffs;
        /// Candidates still to expand, with negated distances.
        frontier_t frontier;
        /// The keys of a search's results, as its caller reads them when it forms them.
        std::vector<key_at> result_keys;
        /// Slots already seen by the current search.
        visited_t visited;
        /// State of the level generator, in [1, 2^31 - 2].
        std::uint32_t level_random = 1;
        /// Running count of nodes expanded.
        std::size_t hop_count = 0;
        /// Running count of distances computed, pruning included.
        std::size_t distance_count = 0;
        /// Running count of comparisons credited while choosing a new node's links.
        std::size_t link_prune_count = 0;
        /// Running count of comparisons credited while pruning a neighbour's list.
        std::size_t backlink_prune_count = 0;
        /// How many base-level lists kept the node that the last insertion or relink linked back.
        std::size_t base_lists_kept = 0;
        /// Set while a search on this context walks without node locks (see unlocked_walk_t). On a line of its
        /// own, with the two epochs below, which only the start and end of an operation write, so that other
        /// operations read them cheaply.
        alignas(64) std::atomic<bool> walking_unlocked{false};
        /// Epoch at which the operation running on this context began; 0 while idle (see operation_scope_t).
        std::atomic<std::uint64_t> active_since{0};
        /// A number of the system thread running that operation (see current_thread_number_).
        std::atomic<std::uint64_t> active_thread{0};
        /// Epoch at which the insertion, relink or repair running on this context began; 0 otherwise.
        std::atomic<std::uint64_t> linking_since{0};
    };

    /// Normalises the configuration (0 gives 16 and twice the connectivity) and checks it; an invalid one is
    /// raised as std::runtime_error unless another exception is already unwinding, in which case the graph
    /// keeps the default configuration.
    explicit index_gt(index_config_t config = {}, allocator_at allocator = {}, arena_at arena = {})
        : allocator_(allocator), node_arena_(std::move(arena)) {
        config = normalized_config(config);
        if (char const* message = config_error(config)) {
            error_t error(message);
            return;
        }
        config_ = config;
        precomputed_ = precompute(config_);
    }

    index_gt(index_gt const&) = delete;
    index_gt& operator=(index_gt const&) = delete;
    ~index_gt() noexcept { reset(); }

    /// Replaces the configuration of an empty graph, as loading a file does; the graph is unchanged on error.
    error_t reconfigure(index_config_t config) noexcept {
        config = normalized_config(config);
        if (char const* message = config_error(config))
            return error_t(message);
        config_ = config;
        precomputed_ = precompute(config_);
        return {};
    }

    // Sizes and properties

    std::size_t size() const noexcept { return size_.load(); }
    std::size_t capacity() const noexcept { return capacity_.load(); }
    index_config_t const& config() const noexcept { return config_; }
    index_limits_t const& limits() const noexcept { return limits_; }
    precomputed_constants_t const& precomputed() const noexcept { return precomputed_; }
    std::size_t contexts_count() const noexcept { return contexts_count_; }
    level_t top_level() const noexcept { return top_level_.load(std::memory_order_acquire); }
    std::size_t entry_point() const noexcept { return entry_point_.load(std::memory_order_relaxed); }
    /// A viewed graph reads its nodes from a read-only mapping and must never be modified.
    bool is_immutable() const noexcept { return mapped_file_.is_open(); }
    memory_mapped_file_t const& mapped_file() const noexcept { return mapped_file_; }
    arena_at const& node_arena() const noexcept { return node_arena_; }
    /// Bytes of the node table and the node locks, both written whole when reserved.
    std::size_t table_bytes() const noexcept {
        return limits_.capacity * sizeof(byte_t*) + node_locks_words_ * sizeof(std::uint64_t);
    }
    static constexpr std::size_t context_size() noexcept { return sizeof(context_t); }
    context_t const& context(std::size_t thread) const noexcept { return thread_contexts_[thread]; }
    context_t& context(std::size_t thread) noexcept { return thread_contexts_[thread]; }

    /// Results of the last search run with this thread's context, closest first.
    span_gt<candidate_t const> results(std::size_t thread) const noexcept {
        return thread_contexts_[thread].results.view();
    }

    // Node storage

    std::size_t node_bytes(level_t level) const noexcept {
        return node_t::head_bytes_k + precomputed_.base_list_bytes + std::size_t(level) * precomputed_.list_bytes;
    }
    std::size_t node_bytes(node_t node) const noexcept { return node_bytes(node.level()); }

    /// Node stored in `slot`, or a null handle while the slot's node is not stored yet.
    node_t node_at(std::size_t slot) const noexcept {
        return node_t(__atomic_load_n(&node_table_[slot], __ATOMIC_ACQUIRE));
    }
    /// Points the slot at node bytes, in the arena or in a viewed mapping; the bytes must outlive the graph's
    /// current contents. Requires slot < capacity().
    void set_node_at(std::size_t slot, byte_t const* tape) noexcept {
        __atomic_store_n(&node_table_[slot], const_cast<byte_t*>(tape), __ATOMIC_RELEASE);
    }

    /// Cuts a zeroed node of `level` from the arena and writes its level; null when memory runs out.
    node_t node_allocate(level_t level) {
        std::size_t const bytes = node_bytes(level);
        byte_t* tape = node_arena_.allocate(bytes);
        if (!tape)
            return node_t();
        std::memset(tape, 0, bytes);
        node_t node(tape);
        node.level(level);
        return node;
    }

    /// The node's list at `level`; requires 0 <= level <= node.level().
    neighbors_ref_t list_at(node_t node, level_t level) const noexcept {
        if (level == 0)
            return neighbors_ref_t(node.tape() + node_t::head_bytes_k, config_.base_connectivity);
        return neighbors_ref_t(node.tape() + node_t::head_bytes_k + precomputed_.base_list_bytes +
                                   std::size_t(level - 1) * precomputed_.list_bytes,
                               config_.connectivity);
    }

    // State restored by the file readers

    void set_size(std::size_t size) noexcept { size_.store(size); }
    void set_top_level(level_t level) noexcept { top_level_.store(level, std::memory_order_release); }
    void set_entry_point(std::size_t slot) noexcept { entry_point_.store(slot, std::memory_order_relaxed); }
    /// Replaces the node arena, releasing the current one: every node must already live in the new one.
    void adopt_node_arena(arena_at&& arena) noexcept { node_arena_ = std::move(arena); }
    /// Takes the mapping a viewed graph's nodes live in; the graph is immutable from then on, until reset.
    void adopt_mapped_file(memory_mapped_file_t&& file) noexcept { mapped_file_ = std::move(file); }

    // Node locks: one bit per slot, taken by atomic bit-test-and-set with busy waiting, one at a time.

    void lock_node(std::size_t slot) noexcept {
        std::uint64_t const mask = std::uint64_t(1) << (slot % 64);
        while (__atomic_fetch_or(&node_locks_[slot / 64], mask, __ATOMIC_ACQUIRE) & mask)
            continue;
    }
    bool try_lock_node(std::size_t slot) noexcept {
        std::uint64_t const mask = std::uint64_t(1) << (slot % 64);
        return !(__atomic_fetch_or(&node_locks_[slot / 64], mask, __ATOMIC_ACQUIRE) & mask);
    }
    void unlock_node(std::size_t slot) noexcept {
        std::uint64_t const mask = std::uint64_t(1) << (slot % 64);
        __atomic_fetch_and(&node_locks_[slot / 64], ~mask, __ATOMIC_RELEASE);
    }

    // Searches without node locks. Only insertions and relinks rewrite lists; while none is in flight a search
    // can read lists without taking their locks, which costs two locked instructions per hop otherwise. Each
    // insertion and relink first counts itself in linking_, then waits until no context is walking unlocked;
    // a search marks its context first, then checks linking_, and takes locks after all if it is nonzero.
    // Sequentially consistent, the two orders cannot both miss each other: either the search sees the count
    // or the insertion sees the mark and waits. A search that starts while an insertion is in flight takes the
    // node locks as before, so insertions are never starved by a stream of searches.

    /// Lets the walks of one search on `thread`'s context skip node locks while no insertion or relink is in
    /// flight, decided once at its start; `wanted` false (or a viewed graph, which never locks) leaves things as
    /// they are. The search must not wait for an insertion or relink of this graph meanwhile (a filter calling
    /// back into user code might), or the two would wait for each other.
    class unlocked_walk_t {
      public:
        unlocked_walk_t(index_gt& graph, std::size_t thread, bool wanted) noexcept {
            if (!wanted || graph.is_immutable() || graph.linking_.load(std::memory_order_relaxed) != 0)
                return;
            std::atomic<bool>& flag = graph.thread_contexts_[thread].walking_unlocked;
            flag.store(true, std::memory_order_seq_cst);
            if (graph.linking_.load(std::memory_order_seq_cst) == 0)
                flag_ = &flag;
            else
                flag.store(false, std::memory_order_release);
        }
        unlocked_walk_t(unlocked_walk_t const&) = delete;
        unlocked_walk_t& operator=(unlocked_walk_t const&) = delete;
        ~unlocked_walk_t() {
            if (flag_)
                flag_->store(false, std::memory_order_release);
        }

      private:
        std::atomic<bool>* flag_ = nullptr;
    };

    // Epochs. A global counter moves on whenever something must wait until every operation that might have
    // seen an older state is over: a removed node's slot is reused only once no operation that began before
    // its node was cut out of the graph still runs, and a repair of removed nodes first lets every insertion
    // that might have chosen them as neighbours finish. Each operation publishes the epoch it began in on its
    // context; nothing ever waits for a search, so a filter's user code may add to the graph it searches.

    /// Marks an operation (search, insertion, relink, repair) on `thread`'s context for its whole run.
    class operation_scope_t {
      public:
        operation_scope_t(index_gt& graph, std::size_t thread) noexcept
            : since_(graph.thread_contexts_[thread].active_since) {
            graph.thread_contexts_[thread].active_thread.store(current_thread_number_(), std::memory_order_relaxed);
            graph.publish_epoch_(since_);
        }
        operation_scope_t(operation_scope_t const&) = delete;
        operation_scope_t& operator=(operation_scope_t const&) = delete;
        ~operation_scope_t() { since_.store(0, std::memory_order_release); }

      private:
        std::atomic<std::uint64_t>& since_;
    };

    /// Moves the epoch on; returns the epoch that ends, in which every operation still running began.
    std::uint64_t advance_epoch() noexcept { return epoch_.fetch_add(1, std::memory_order_seq_cst); }

    /// Whether every operation running now, but the one on `thread`'s context, began after `epoch`.
    bool all_began_after(std::uint64_t epoch, std::size_t thread) const noexcept {
        for (std::size_t i = 0; i != contexts_count_; ++i) {
            if (i == thread)
                continue;
            std::uint64_t const since = thread_contexts_[i].active_since.load(std::memory_order_seq_cst);
            if (since != 0 && since <= epoch)
                return false;
        }
        return true;
    }

    /// Waits, for at most `patience`, until all_began_after(epoch, thread) holds, not counting operations of the
    /// calling system thread (a search whose filter adds to the graph would wait for itself). The wait is
    /// bounded because two searches whose filters add could otherwise wait for each other. True if it holds.
    bool wait_until_all_began_after(std::uint64_t epoch, std::size_t thread,
                                    std::chrono::microseconds patience) const noexcept {
        std::uint64_t const caller = current_thread_number_();
        auto const deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            bool all = true;
            for (std::size_t i = 0; i != contexts_count_ && all; ++i) {
                if (i == thread)
                    continue;
                context_t const& context = thread_contexts_[i];
                std::uint64_t const since = context.active_since.load(std::memory_order_seq_cst);
                all = since == 0 || since > epoch || context.active_thread.load(std::memory_order_relaxed) == caller;
            }
            if (all)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
    }

  private:
    /// A number for the calling system thread, unique among running threads.
    static std::uint64_t current_thread_number_() noexcept {
        static thread_local char marker;
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&marker));
    }

    /// Stores the current epoch into `since` so that whoever moves the epoch on afterwards sees it: the epoch is
    /// read again after the store, and stored anew if it moved meanwhile.
    void publish_epoch_(std::atomic<std::uint64_t>& since) noexcept {
        std::uint64_t epoch = epoch_.load(std::memory_order_seq_cst);
        for (;;) {
            since.store(epoch, std::memory_order_seq_cst);
            std::uint64_t const now = epoch_.load(std::memory_order_seq_cst);
            if (now == epoch)
                return;
            epoch = now;
        }
    }

    /// Held by an insertion, relink or repair for its whole run: see unlocked_walk_t and the epochs above.
    class linking_scope_t {
      public:
        linking_scope_t(index_gt& graph, std::size_t thread) noexcept
            : graph_(graph), since_(graph.thread_contexts_[thread].linking_since) {
            graph_.linking_.fetch_add(1, std::memory_order_seq_cst);
            graph_.publish_epoch_(since_);
            for (std::size_t i = 0; i != graph_.contexts_count_; ++i)
                while (graph_.thread_contexts_[i].walking_unlocked.load(std::memory_order_seq_cst))
                    std::this_thread::yield();
        }
        linking_scope_t(linking_scope_t const&) = delete;
        linking_scope_t& operator=(linking_scope_t const&) = delete;
        ~linking_scope_t() {
            since_.store(0, std::memory_order_release);
            graph_.linking_.fetch_sub(1, std::memory_order_release);
        }

      private:
        index_gt& graph_;
        std::atomic<std::uint64_t>& since_;
    };

    /// Waits until no insertion, relink or repair that began in `epoch` or before runs on another context.
    void wait_for_linking_before_(std::uint64_t epoch, std::size_t thread) const noexcept {
        for (std::size_t i = 0; i != contexts_count_; ++i) {
            if (i == thread)
                continue;
            for (;;) {
                std::uint64_t const since = thread_contexts_[i].linking_since.load(std::memory_order_acquire);
                if (since == 0 || since > epoch)
                    break;
                std::this_thread::yield();
            }
        }
    }

  public:
    /// Draws a level from the exponential distribution with the Park-Miller generator of the context.
    level_t draw_level(context_t& context) const noexcept {
        constexpr std::uint64_t modulus = 2147483647u;
        std::uint64_t const first = std::uint64_t(context.level_random) * 16807u % modulus;
        std::uint64_t const second = first * 16807u % modulus;
        context.level_random = static_cast<std::uint32_t>(second);
        double const a = double(first - 1), b = double(second - 1);
        double s = std::fma(b, 2147483646.0, a);
        // Both draws at their minimum would give ln(0); the next representable sum keeps the level finite.
        if (s == 0)
            s = 1;
        double const u = s >= 4.6116860098374533e18 ? 0.99999999999999989 : s * 2.1684043490099767e-19;
        return static_cast<level_t>(static_cast<std::int32_t>(-(std::log(u) * precomputed_.level_scale)));
    }

    // Reservation

    /// Grows the node table, the lock set and the thread contexts. Nothing shrinks: limits within the current
    /// ones succeed at once. Refuses a capacity below size() or one that 32-bit slots cannot number. Every
    /// reservation that allocates replaces all contexts (fresh buffers, counters and generators). On failure
    /// the graph is unchanged.
    bool try_reserve(index_limits_t limits) noexcept {
        if (limits.insertion_threads <= limits_.insertion_threads && limits.search_threads <= limits_.search_threads &&
            limits.capacity <= limits_.capacity)
            return true;

        std::size_t const size = size_.load();
        std::size_t const new_contexts_count = limits.threads();
        if (limits.capacity >= slot_limit_k || new_contexts_count > SIZE_MAX / sizeof(context_t))
            return false;

        // Raised thread counts on a graph without nodes or capacity request: only contexts are needed, and
        // they are created so that every thread id the limits allow has one.
        if (limits.capacity == 0 && size == 0) {
            context_t* contexts = allocate_contexts_(new_contexts_count);
            if (!contexts)
                return false;
            free_contexts_(thread_contexts_, contexts_count_);
            thread_contexts_ = contexts;
            contexts_count_ = new_contexts_count;
            limits_ = {capacity_.load(), limits.insertion_threads, limits.search_threads};
            return true;
        }
        if (limits.capacity < size)
            return false;

        std::size_t const lock_words = (limits.capacity + 63) / 64;
        auto* new_locks = reinterpret_cast<std::uint64_t*>(allocator_.allocate(lock_words * sizeof(std::uint64_t)));
        auto* new_table = reinterpret_cast<byte_t**>(allocator_.allocate(limits.capacity * sizeof(byte_t*)));
        context_t* new_contexts = new_locks && new_table ? allocate_contexts_(new_contexts_count) : nullptr;
        if (!new_locks || !new_table || !new_contexts) {
            if (new_locks)
                allocator_.deallocate(reinterpret_cast<byte_t*>(new_locks));
            if (new_table)
                allocator_.deallocate(reinterpret_cast<byte_t*>(new_table));
            return false;
        }
        std::memset(new_locks, 0, lock_words * sizeof(std::uint64_t));
        std::memset(static_cast<void*>(new_table), 0, limits.capacity * sizeof(byte_t*));
        if (size)
            std::memcpy(static_cast<void*>(new_table), node_table_, size * sizeof(byte_t*));

        free_contexts_(thread_contexts_, contexts_count_);
        if (node_table_)
            allocator_.deallocate(reinterpret_cast<byte_t*>(node_table_));
        if (node_locks_)
            allocator_.deallocate(reinterpret_cast<byte_t*>(node_locks_));
        limits_ = limits;
        capacity_.store(limits.capacity);
        node_table_ = new_table;
        node_locks_ = new_locks;
        node_locks_words_ = lock_words;
        thread_contexts_ = new_contexts;
        contexts_count_ = new_contexts_count;
        return true;
    }

    /// Returns to the state right after construction (configuration kept), releasing nodes, tables, contexts
    /// and a viewed file's mapping.
    void reset() noexcept {
        node_arena_.reset();
        size_.store(0);
        top_level_.store(-1);
        entry_point_.store(0);
        if (node_table_)
            allocator_.deallocate(reinterpret_cast<byte_t*>(node_table_));
        node_table_ = nullptr;
        free_contexts_(thread_contexts_, contexts_count_);
        thread_contexts_ = nullptr;
        contexts_count_ = 0;
        if (node_locks_)
            allocator_.deallocate(reinterpret_cast<byte_t*>(node_locks_));
        node_locks_ = nullptr;
        node_locks_words_ = 0;
        limits_ = {};
        capacity_.store(0);
        mapped_file_ = memory_mapped_file_t();
    }

    // Insertion

    /// Inserts a new node for `key` in the next free slot. `callback(slot)` must make the key and the vector
    /// of the slot available to the metric before it returns; it runs before the node is visible to any
    /// other operation. An expansion of 0 is treated as 1. Only nodes `linkable` accepts become neighbours
    /// (the walk goes through the others): removed nodes must not gain links while they wait for repair.
    template <typename metric_at, typename callback_at, typename linkable_at = accept_all_slots_t>
    add_result_t insert_node(key_at key, byte_t const* query, metric_at&& metric, std::size_t thread,
        std::size_t expansion, callback_at&& callback, linkable_at&& linkable = linkable_at{});

    /// Gives an existing node (a slot freed by removal) a new vector, new links and then the key, keeping its
    /// level and memory. `callback(slot)` runs first and stores the new vector; the key is written last, so that
    /// the node is returned by no search before it is linked. Links other nodes hold to it stay: a slot freed by
    /// removal has none left once its repair (repair_removed) ran. Like a new node, it becomes the entry point
    /// when it reaches above the top level or finds no other node to link to (see settle_entry_). A viewed graph
    /// is refused with "Can't add to an immutable index".
    template <typename metric_at, typename callback_at, typename linkable_at = accept_all_slots_t>
    add_result_t relink_node(std::size_t slot, key_at key, byte_t const* query, metric_at&& metric, std::size_t thread,
        std::size_t expansion, callback_at&& callback, linkable_at&& linkable = linkable_at{});

    /// Repairs the graph around removed nodes, the way insertion prunes: every other node that links to one of
    /// them on some level gets, in place of those links, candidates from the removed nodes' own lists on that
    /// level, and keeps the diverse choice among them and its remaining links; each node that gained a link is
    /// then offered to that link's list, as an insertion offers itself to the nodes it links to, and each live
    /// node left without an incoming base-level link is linked from a neighbour. The entry point moves to a
    /// remaining node of the highest level, so that afterwards nothing leads to them. Their own lists stay as
    /// they are, for the walks that reached them before (an entry point that stays on a removed node, as no
    /// other node remains, is emptied: insertions still start there); a removed slot must not be reused before
    /// every operation that began before the repair ended has ended too, and its lists are emptied then (see
    /// clear_lists). `removed` lists them, `is_removed(slot)` tells them apart, `is_free(slot)` tells the slots
    /// freed by earlier repairs and not taken for reuse before this one began (their old lists are neither
    /// repaired nor counted), `linkable(slot)` whether a node may become a neighbour; every removed node must
    /// already be rejected by `linkable`, so that insertions beginning from now on do not choose them, and this
    /// first waits for those that began before. Only slots below `settled` (the slots handed out before the
    /// removed nodes were gathered) may become the entry point. Returns the removed slot that stays the entry
    /// point because no other node remains, or slot_limit_k; false in `complete` when memory ran out.
    template <typename metric_at, typename removed_at, typename free_at, typename linkable_at>
    std::size_t repair_removed(span_gt<slot_t const> removed, removed_at&& is_removed, free_at&& is_free,
        linkable_at&& linkable, metric_at&& metric, std::size_t thread, std::size_t settled, bool& complete);

    /// Empties every list of the node in `slot`, under its lock: for a slot freed by a repair, when it is taken
    /// for reuse and no operation that could still walk its old lists runs.
    void clear_lists(std::size_t slot) noexcept {
        node_t node = node_at(slot);
        lock_node(slot);
        for (level_t level = 0; level <= node.level(); ++level)
            list_at(node, level).clear();
        unlock_node(slot);
    }

    // Search

    /// Finds up to `request.wanted` nearest slots accepted by `predicate`; they stay in the thread context
    /// (results()). Descends from the entry point, then walks a beam on the base level (see search_request_t for
    /// its width and budget). The outcome's path is `walked`, or `none` when nothing was searched.
    template <typename metric_at, typename predicate_at = accept_all_slots_t>
    search_outcome_t find_nearest(byte_t const* query, search_request_t const& request, metric_at&& metric,
        std::size_t thread, predicate_at&& predicate = predicate_at{});

    /// Measures every stored slot `predicate` accepts and keeps the `wanted` nearest in the thread context: the
    /// exact answer, at the cost of one distance per slot. The outcome's path is `scanned`.
    template <typename metric_at, typename predicate_at = accept_all_slots_t>
    search_outcome_t scan_nearest(byte_t const* query, std::size_t wanted, metric_at&& metric, std::size_t thread,
        predicate_at&& predicate = predicate_at{});

    /// Measures exactly the slots `next_slot` yields (it stores one and returns true, or returns false when there
    /// are no more) and keeps the `wanted` nearest in the thread context. Every slot must name a stored node. The
    /// outcome's path is `measured`.
    template <typename metric_at, typename slots_at>
    search_outcome_t find_nearest_among(byte_t const* query, std::size_t wanted, metric_at&& metric,
        std::size_t thread, slots_at&& next_slot);

    /// Greedy descent from `start` through levels from_level .. to_level + 1; returns the closest slot found.
    /// Each round scans the whole list of the current best under its lock (none on a viewed graph, nor in a
    /// search while no insertion is in flight: see unlocked_walk_t) and moves to the closest neighbour that
    /// improves on it.
    template <typename metric_at>
    slot_t descend_greedy(metric_at&& metric, byte_t const* query, slot_t start, level_t from_level, level_t to_level,
        context_t& context);

    /// Gathers the `limit` closest candidates on `level` that `linkable` accepts into the context's results,
    /// walking through the others; false when the visited set cannot grow (results then hold what was gathered
    /// so far). Lists are read under their node locks.
    template <typename metric_at, typename linkable_at = accept_all_slots_t>
    bool beam_search_insert(metric_at&& metric, byte_t const* query, slot_t start, level_t level, std::size_t limit,
                            context_t& context, linkable_at&& linkable = linkable_at{}) {
        beam_t beam;
        beam.level = level;
        beam.width = beam.pool = limit;
        return walk_beam_(metric, query, start, beam, linkable, context) != beam_end_t::out_of_memory;
    }

    /// Whether a candidate at `to_reference` from a list's owner is passed over because a link already chosen
    /// lies at `to_chosen` from it: closer by more than the configured pruning factor. A distance of zero or
    /// below (inner products can go negative) is compared as it is, as a factor would move it the wrong way.
    bool dominated(distance_t to_chosen, distance_t to_reference) const noexcept {
        return (to_chosen > 0 ? to_chosen * config_.prune_factor : to_chosen) < to_reference;
    }

    /// Keeps, in ascending order, each candidate that is not dominated (see dominated()) by a candidate kept
    /// before it, until `needed` are kept. Adds the comparisons made to `counter` and every
    /// distance to the context's distance count. Returns the number kept. With `dropped`, each candidate
    /// passed over as dominated is recorded there with the slot that dominated it.
    template <typename metric_at>
    std::size_t prune_diverse(metric_at&& metric, candidates_t& buffer, std::size_t needed, std::size_t& counter,
                              context_t& context, handoffs_t* dropped = nullptr) {
        if (buffer.empty())
            return 0;
        std::size_t kept = 1;
        for (std::size_t i = 1; kept < needed && i < buffer.size(); ++i) {
            if (i + 1 < buffer.size())
                prefetch_(metric, buffer[i + 1].slot);
            candidate_t const candidate = buffer[i];
            std::size_t j = 0;
            bool accepted = true;
            for (; j < kept; ++j) {
                ++context.distance_count;
                if (dominated(metric(candidate.slot, buffer[j].slot), candidate.distance)) {
                    accepted = false;
                    break;
                }
            }
            counter += j;
            if (accepted)
                buffer[kept++] = candidate;
            else if (dropped && dropped->size() < dropped->capacity())
                dropped->push_back_reserved({candidate.slot, buffer[j].slot});
        }
        buffer.truncate(kept);
        return kept;
    }

  private:
    /// Measures the first `fresh` candidates' distances into them, each one's remaining lines requested while
    /// the one before is measured. The distances are all taken before any is judged: the judging branches
    /// mispredict often, and a misprediction between two distances would discard the loads the processor had
    /// already started for the next one.
    template <typename metric_at>
    static void measure_fresh_(metric_at const& metric, byte_t const* query, candidate_t* candidates,
                               std::size_t fresh, context_t& context) {
        if (fresh)
            prefetch_body_(metric, candidates[0].slot);
        for (std::size_t i = 0; i != fresh; ++i) {
            if (i + 1 != fresh)
                prefetch_body_(metric, candidates[i + 1].slot);
            candidates[i].distance = metric(query, candidates[i].slot);
        }
        context.distance_count += fresh;
    }

    /// Moves the candidates not visited before to the front, in their order, marks them visited and asks the
    /// metric to prefetch their vectors; returns their number. Requires room in the visited set for `count`.
    /// Every miss is started before the first distance, so that they overlap instead of following each other.
    template <typename metric_at>
    static std::size_t keep_unvisited_(metric_at const& metric, candidate_t* candidates, std::size_t count,
                                       visited_t& visited) {
        return visited.keep_unseen(candidates, count, &candidate_t::slot,
                                   [&metric](slot_t candidate) { prefetch_(metric, candidate); });
    }

    template <typename metric_at> static void prefetch_(metric_at const& metric, slot_t slot) {
        if constexpr (has_prefetch_t<std::remove_reference_t<metric_at>>::value)
            metric.prefetch(slot);
    }
    template <typename metric_at> static void prefetch_body_(metric_at const& metric, slot_t slot) {
        if constexpr (has_prefetch_body_t<std::remove_reference_t<metric_at>>::value)
            metric.prefetch_body(slot);
    }

    /// Starts loading the head and level-0 list of a node that is likely to be expanded next.
    void prefetch_node_(slot_t slot) const noexcept {
        byte_t const* tape = __atomic_load_n(&node_table_[slot], __ATOMIC_RELAXED);
        if (!tape)
            return;
        std::size_t const bytes = node_t::head_bytes_k + precomputed_.base_list_bytes;
        for (std::size_t offset = 0; offset < bytes; offset += 64)
            __builtin_prefetch(tape + offset);
    }

    /// Empties and sizes the context's buffers for one insertion or relink.
    bool prepare_for_linking_(context_t& context, std::size_t expansion) noexcept {
        context.results.clear();
        context.frontier.clear();
        std::size_t const widest = std::max(config_.connectivity, config_.base_connectivity) + 1;
        // The frontier also holds a copy of a node's list while insert_node rewrites it, hence at least `widest`.
        // The visited set gets the beam's first reservation here, before a slot is claimed, so that running out
        // of memory leaves the graph as it was instead of leaving a stored but unlinked node.
        // The results also take the links a node's list holds when link_levels_ forms it, hence `widest` more.
        return context.results.reserve(std::max(widest, expansion) + widest) &&
               context.frontier.reserve(std::max(widest, expansion)) &&
               context.visited.reserve(config_.base_connectivity + 1) && context.prune_buffer.reserve(widest) &&
               context.handoffs.reserve(widest);
    }

    /// How one beam walk on one level runs (see walk_beam_): which lists it reads and how, how many results it
    /// keeps, and when it stops.
    struct beam_t {
        /// The level walked: 0 for searches; an insertion walks each of its levels, passing nodes below it by.
        level_t level = 0;
        /// The beam's width: candidates are expanded while closer than the width-th result; 0 counts as 1.
        std::size_t width = 1;
        /// Results kept: the `pool` nearest accepted slots met, at least `width`. A wider pool changes nothing of
        /// the walk itself.
        std::size_t pool = 1;
        /// Whether each list is copied under its node's lock. Insertions always lock; a search does unless the
        /// graph is viewed or no insertion is in flight (see unlocked_walk_t).
        bool locking = true;
        /// The walk stops once it has computed more distances than this past its start.
        std::size_t distance_budget = SIZE_MAX;
        /// Whether the node of the candidate likely expanded next is requested as soon as a candidate is taken,
        /// a whole hop ahead, besides at the end of each hop. Searches do; insertions keep to the request at
        /// the end (the early one costs them about 1.5 % more instructions on a churn run, its time unmeasured).
        bool prefetch_early = false;
    };

    /// How a beam walk ended.
    enum class beam_end_t {
        /// The nearest frontier candidate is farther than the width-th result: nothing closer is reachable.
        settled,
        /// The distance budget ran out first; the results may miss closer slots.
        over_budget,
        /// The visited set could not grow; the results hold what was gathered so far.
        out_of_memory,
    };

    /// The one beam walk of searches, insertions and relinks: from `start`, it expands the nearest unexpanded
    /// candidate on `beam.level` until the beam settles (or its budget runs out), keeping the `beam.pool` nearest
    /// slots `accepts` takes in the context's results. Slots `accepts` rejects (removed nodes, entries a filter
    /// rejects) are walked through like the others but never fill the beam: a walk among many of them would
    /// otherwise end with few it may use. Each list is copied (under its lock, when `beam.locking`) and
    /// measured after it, so that a concurrent rewrite is never seen half done, the lock is held only for the
    /// copy, and other insertions never spin while this walk computes distances.
    template <typename metric_at, typename accepts_at>
    beam_end_t walk_beam_(metric_at&& metric, byte_t const* query, slot_t start, beam_t const& beam,
        accepts_at&& accepts, context_t& context);

    /// Whether a search on `context` reads lists under their locks: not on a viewed graph, nor while no
    /// insertion is in flight (see unlocked_walk_t).
    bool search_locks_(context_t const& context) const noexcept {
        return !is_immutable() && !context.walking_unlocked.load(std::memory_order_relaxed);
    }

    /// Forms the lists of `slot` (which holds the vector `query`, of `level`) from the top level down, walking
    /// from the entry point copied at the start, then links the chosen neighbours back to it from the base level
    /// up: a search that reaches the node on some level then finds its lists on the levels below formed (linked
    /// back level by level on the way down, a node reachable one level up but without neighbours yet on the ones
    /// below stranded the searches that descended into it). False when memory ran out; the levels whose lists
    /// exist are still linked back.
    ///
    /// What a list holds when it is formed are, with `held_links_t::candidates`, candidates beside the walk's: a
    /// node is published before its lists form, so concurrent insertions may have linked back to it already, and
    /// clearing such a link away lost, with it, the only way in of a node that found few others (an insertion
    /// into a graph of a few nodes finds those few, and its link back may be the one that holds it).
    template <typename metric_at, typename linkable_at>
    bool link_levels_(metric_at&& metric, slot_t slot, level_t level, byte_t const* query, level_t top_level,
        std::size_t entry_point, std::size_t expansion, linkable_at&& linkable, context_t& context,
        held_links_t held = held_links_t::candidates);

    /// Run by an insertion or relink once its node (`slot`, of `level`, holding `query`) is linked: makes the node
    /// the entry point when it reaches above the top level, or when it linked to nothing because the entry point
    /// it started from (`entry_point`) is removed and leads to no live node, as in an index that removals
    /// emptied; had it stayed hanging off that entry point, no search would reach it, nor the nodes linked to
    /// it later. When another node became the entry point meanwhile, the node is first linked from that one.
    /// Takes top_level_mutex_ unless `top_lock` holds it already, and leaves it held; false when memory ran out.
    template <typename metric_at, typename linkable_at>
    bool settle_entry_(metric_at&& metric, slot_t slot, level_t level, byte_t const* query,
        std::size_t expansion, linkable_at&& linkable, context_t& context, std::unique_lock<std::mutex>& top_lock);

    /// Run after settle_entry_: a node that no base-level list kept (each of its links back lost its contest)
    /// is reached by no search, and one whose walk saw a graph of fewer than half the `size_before`... nodes
    /// there are now may soon be: several insertions at once into a small or emptied graph all choose the same
    /// few nodes, whose lists then fill with newcomers and later contests drop the ones that had no other way
    /// in. Such a node is linked once more, from the entry point as it stands now. False when memory ran out.
    template <typename metric_at, typename linkable_at>
    bool reach_base_(metric_at&& metric, slot_t slot, level_t level, byte_t const* query, std::size_t size_before,
        std::size_t expansion, linkable_at&& linkable, context_t& context);

    /// A link a repair gave `owner` on `level` that it did not hold before.
    struct new_link_t {
        slot_t owner, target;
        level_t level;
    };

    /// Replaces, in the list of `owner` on `level`, the links to removed nodes by the diverse choice among its
    /// other links and the removed nodes' own links on that level (see repair_removed), and appends the links
    /// it did not hold before to `new_links` (as many as memory allows). The list is rewritten under the
    /// owner's lock, like a full list that takes a newcomer.
    template <typename metric_at, typename removed_at, typename linkable_at>
    void repair_list_(metric_at&& metric, slot_t owner, node_t node, level_t level, removed_at&& is_removed,
        linkable_at&& linkable, context_t& context, std::vector<new_link_t>& new_links);

    /// Offers each new link's owner to the target's list on that level, once every list is repaired (so that
    /// no contest weighs a removed node): in a free place, or in a contest it may lose. Without it a node kept
    /// only the ways in that its own neighbours happened to hold, the removed nodes' links to it were lost, and
    /// in-degrees grew uneven round after round.
    template <typename metric_at>
    void link_back_repaired_(metric_at&& metric, std::vector<new_link_t> const& new_links, context_t& context);

    /// Gives a way in back to the live nodes that no node links to on the base level any more (their last
    /// in-link went to a removed node or lost a contest): each is linked from its nearest neighbour that may be
    /// linked from, in a free place of that list or in place of a link to a node that others link to as well.
    /// Best effort: the counts are taken while insertions may go on, and without memory for them nothing is
    /// done.
    template <typename metric_at, typename removed_at, typename free_at, typename linkable_at>
    void relink_orphans_(metric_at&& metric, removed_at&& is_removed, free_at&& is_free, linkable_at&& linkable,
        std::size_t size, context_t& context);

    /// Adds what the list of `slot` on `level` holds (whose lock the caller holds) to the context's results, as
    /// candidates measured against `query`, those `linkable` accepts and the walk did not find. Requires room in
    /// the results for a full list.
    template <typename metric_at, typename linkable_at>
    void keep_held_links_(metric_at&& metric, slot_t slot, level_t level, byte_t const* query,
        linkable_at&& linkable, context_t& context);

    /// Chooses the node's own links on `level` from the context's results (its own slot excluded, as a
    /// concurrent insertion may have made it reachable already, and the nodes `linkable` rejects) and appends
    /// them to its emptied list.
    template <typename metric_at, typename linkable_at>
    span_gt<candidate_t const> form_links_to_closest_(metric_at&& metric, slot_t slot, level_t level,
        linkable_at&& linkable, context_t& context);

    /// Links the context's chosen links back to `slot`, one level after the other from the base level up, and
    /// counts in the context's base_lists_kept the base-level lists that kept it.
    template <typename metric_at, typename linkable_at>
    void link_back_chosen_(metric_at&& metric, slot_t slot, byte_t const* query, linkable_at&& linkable,
        context_t& context);

    /// Adds `slot` to the list of each chosen neighbour on `level`. In a full list the newcomer takes the place
    /// of a link `linkable` rejects (a removed node waiting for its repair, which would otherwise win the contest
    /// against its own replacement and leave it unreachable); otherwise the list is pruned with the newcomer as
    /// one more candidate, which may lose. A list that holds `slot` already is left as it is. Returns how many
    /// of the lists hold `slot` afterwards.
    template <typename metric_at, typename linkable_at>
    std::size_t form_reverse_links_(metric_at&& metric, slot_t slot, span_gt<candidate_t const> span, byte_t const* query,
        level_t level, linkable_at&& linkable, context_t& context);

    /// Replaces the full list of `owner` (whose lock the caller holds) by the diverse choice among its links
    /// and `newcomer`, whose distance is to the owner; the newcomer may lose. True when it won a place. With
    /// `dropped`, the links it lost (the newcomer's included) are recorded there with their dominators.
    template <typename metric_at>
    bool contest_(metric_at&& metric, neighbors_ref_t list, slot_t owner, candidate_t newcomer, context_t& context,
                  handoffs_t* dropped = nullptr);

    /// Offers each node recorded in the context's handoffs to its dominator's list on `level`, where it takes a
    /// free place if there is one and `linkable` accepts it: `slot` itself (the node being linked back), and the
    /// other dropped nodes that link to at most half the connectivity on that level. Returns whether `slot` holds
    /// a place there. A contest keeps the nodes that are not dominated, so that a dropped node should be reached
    /// through the link that dominated it; but that one need not link to it, and a node whose only ways in were
    /// dropped so would be reached by no search. That is common while the graph is small: the first nodes' lists
    /// fill with every newcomer, and the contest that then prunes one drops most of them at once. Takes each
    /// node's lock in turn; the caller holds none.
    template <typename linkable_at>
    bool hand_off_dropped_(slot_t slot, level_t level, linkable_at&& linkable, context_t& context);

    /// Contexts with empty buffers and fresh counters, each prune buffer sized for a full list plus one; null
    /// on failure.
    context_t* allocate_contexts_(std::size_t count) noexcept {
        byte_t* bytes = allocator_.allocate(count * sizeof(context_t));
        if (!bytes)
            return nullptr;
        context_t* contexts = reinterpret_cast<context_t*>(bytes);
        for (std::size_t i = 0; i != count; ++i)
            new (contexts + i) context_t();
        std::size_t const widest = std::max(config_.connectivity, config_.base_connectivity) + 1;
        for (std::size_t i = 0; i != count; ++i)
            if (!contexts[i].prune_buffer.reserve(widest)) {
                free_contexts_(contexts, count);
                return nullptr;
            }
        return contexts;
    }

    void free_contexts_(context_t* contexts, std::size_t count) noexcept {
        if (!contexts)
            return;
        for (std::size_t i = 0; i != count; ++i)
            contexts[i].~context_t();
        allocator_.deallocate(reinterpret_cast<byte_t*>(contexts));
    }

    /// Slots the node table and lock set hold; 0 until the first reservation.
    std::atomic<std::size_t> capacity_{0};
    /// Slots handed out so far, removed entries included; the next new node takes slot size_.
    std::atomic<std::size_t> size_{0};
    /// Normalised configuration; both counts at least 2, base_connectivity >= connectivity.
    index_config_t config_ = normalized_config({});
    /// Limits of the last successful reservation.
    index_limits_t limits_;
    allocator_at allocator_;
    /// Arena every node of a non-viewed graph is cut from.
    arena_at node_arena_;
    precomputed_constants_t precomputed_ = precompute(normalized_config({}));
    /// The file a viewed graph's nodes live in; holds a mapping exactly when the graph is immutable.
    memory_mapped_file_t mapped_file_;
    /// Serialises insertions around top_level_ and entry_point_.
    std::mutex top_level_mutex_;
    /// Highest level of any node; -1 while the graph has no entry point.
    std::atomic<level_t> top_level_{-1};
    /// Slot every descent starts from; 0 while empty. Its node's level is at least top_level_.
    std::atomic<std::size_t> entry_point_{0};
    /// Node address by slot, capacity_ long; null for slots whose node is not stored.
    byte_t** node_table_ = nullptr;
    /// One lock bit per slot: bit slot % 64 of word slot / 64.
    std::uint64_t* node_locks_ = nullptr;
    /// Words in node_locks_: ceil(capacity_ / 64).
    std::size_t node_locks_words_ = 0;
    /// One context per thread id.
    context_t* thread_contexts_ = nullptr;
    /// Insertions, relinks and repairs in flight (see unlocked_walk_t).
    std::atomic<std::size_t> linking_{0};
    /// The current epoch (see operation_scope_t); starts at 1, since 0 marks an idle context.
    std::atomic<std::uint64_t> epoch_{1};
    /// Contexts in thread_contexts_: the larger thread count of limits_.
    std::size_t contexts_count_ = 0;
};

} // namespace korvane
} // namespace vemo

// The members defined apart from the class, one concern a file.
#include "graph/graph_insertion.h"
#include "graph/graph_repair.h"
#include "graph/graph_search.h"
