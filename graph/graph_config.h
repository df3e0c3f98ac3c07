#pragma once
// Configuration, limits, result records and the byte layout of graph nodes.
//
// A node is one contiguous, unpadded, little-endian block:
//   bytes 0..7   key (unsigned 64-bit)
//   bytes 8..9   level (signed 16-bit), the node's highest level
//   from 10      level-0 list: 32-bit count, then base_connectivity 32-bit slots
//   then         one list per level 1..level: 32-bit count, then connectivity 32-bit slots
// Fields are unaligned in general (nodes in a viewed file are packed back to back), so they are read and
// written through memcpy, except the key of an 8-byte-aligned node, which is accessed atomically because a
// removal or a relink may rewrite it while searches read it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/error.h"

namespace vemo {
namespace korvane {

struct index_config_t {
    /// Maximum neighbours per node on levels above 0, and the number of links a new node chooses on each of
    /// them; 0 asks for the default of 16.
    std::size_t connectivity = 0;
    /// Maximum neighbours per node on level 0; 0 asks for twice the connectivity.
    std::size_t base_connectivity = 0;
    /// Links a new node chooses on level 0, at most `base_connectivity`; 0 asks for `base_connectivity`.
    /// Choosing only `connectivity` there leaves level-0 lists half empty until back-links fill them, and on
    /// uniform 32-d data costs 0.018 recall@10 at ef 64 (0.9353 against 0.9527, 20,000 vectors, M 16,
    /// efConstruction 64) for a third fewer distances per insertion.
    std::size_t base_links = 0;
    /// Relaxes the diverse choice of links: a candidate is passed over only when a link already chosen is closer
    /// to it than its distance to the list's owner divided by this factor (distances as the metric gives them,
    /// squared for l2sq). 1 is the plain rule; larger keeps more long links, which helps data of high intrinsic
    /// dimension at equal distances per query but makes insertions costlier, as full lists keep more of their
    /// entries and each contest compares more pairs. 0 asks for 1, as 1.1 costs 2.8 to 3.7 times the distances
    /// per insertion and does not pay everywhere: at equal distances per query, recall@10 rose from 0.956 to
    /// 0.966 on uniform 32-d data (20,000 vectors, M 16, efConstruction 64, 1,600 distances per query) and by
    /// about 0.004 on 384-d sentence vectors (20,000, efConstruction 128), but on Fashion-MNIST (20,000 images,
    /// efConstruction 128) it lost 0.005 around recall 0.97 and gained 0.003 around 0.99.
    float prune_factor = 0;
};

struct index_limits_t {
    /// Node slots to make room for.
    std::size_t capacity = 0;
    /// Threads that may insert at the same time.
    std::size_t insertion_threads = 0;
    /// Threads that may search at the same time.
    std::size_t search_threads = 0;

    /// Number of thread contexts these limits need.
    std::size_t threads() const noexcept {
        return insertion_threads > search_threads ? insertion_threads : search_threads;
    }
};

/// Values derived from the configuration whenever it is set.
struct precomputed_constants_t {
    /// 1 / ln(connectivity): scales the exponential level distribution.
    double level_scale = 0;
    /// Bytes of one neighbour list above level 0: 4 + 4 x connectivity.
    std::size_t list_bytes = 0;
    /// Bytes of the level-0 list: 4 + 4 x base_connectivity.
    std::size_t base_list_bytes = 0;
};

/// Fills in the defaults; afterwards both counts are non-zero unless connectivity overflowed.
inline index_config_t normalized_config(index_config_t config) noexcept {
    if (!config.connectivity)
        config.connectivity = 16;
    if (!config.base_connectivity)
        config.base_connectivity = config.connectivity * 2;
    if (!config.base_links)
        config.base_links = config.base_connectivity;
    if (config.prune_factor == 0)
        config.prune_factor = 1;
    return config;
}

/// Checks a normalised configuration; the messages are part of the interface.
inline char const* config_error(index_config_t const& config) noexcept {
    if (config.connectivity <= 1)
        return "Connectivity must be at least 2, otherwise the index degenerates into ropes";
    if (config.base_connectivity < config.connectivity)
        return "Base layer should be at least as connected as the rest of the graph";
    if (config.base_links > config.base_connectivity)
        return "A new node can't choose more base-level links than a base-level list holds";
    if (!(config.prune_factor >= 1 && config.prune_factor <= 16))
        return "Pruning factor must be between 1 and 16";
    return nullptr;
}

inline precomputed_constants_t precompute(index_config_t const& config) noexcept {
    precomputed_constants_t result;
    result.level_scale = 1.0 / std::log(static_cast<double>(config.connectivity));
    result.list_bytes = 4 + 4 * config.connectivity;
    result.base_list_bytes = 4 + 4 * config.base_connectivity;
    return result;
}

/// A neighbour list inside a node: a 32-bit count followed by `capacity` 32-bit slots. Reads clamp the
/// stored count to the capacity so that a damaged count never reaches beyond the list.
template <typename slot_at> class neighbors_ref_gt {
    static_assert(sizeof(slot_at) == 4, "lists hold 32-bit slots");

  public:
    using byte_t = char;
    neighbors_ref_gt(byte_t* tape, std::size_t capacity) noexcept : tape_(tape), capacity_(capacity) {}

    std::size_t size() const noexcept {
        std::uint32_t count;
        std::memcpy(&count, tape_, 4);
        return count < capacity_ ? count : capacity_;
    }
    std::size_t capacity() const noexcept { return capacity_; }
    /// The count as it stands in the list, not clamped: what the check of a graph read from a file compares
    /// with the capacity.
    std::uint32_t stored_size() const noexcept {
        std::uint32_t count;
        std::memcpy(&count, tape_, 4);
        return count;
    }
    slot_at operator[](std::size_t i) const noexcept {
        slot_at slot;
        std::memcpy(&slot, tape_ + 4 + 4 * i, 4);
        return slot;
    }
    /// Whether the list holds `slot`.
    bool contains(slot_at slot) const noexcept {
        for (std::size_t i = 0, count = size(); i != count; ++i)
            if ((*this)[i] == slot)
                return true;
        return false;
    }
    /// Overwrites entry `i`; requires i < size().
    void set(std::size_t i, slot_at slot) noexcept { std::memcpy(tape_ + 4 + 4 * i, &slot, 4); }
    /// Appends; requires size() < capacity().
    void push_back(slot_at slot) noexcept {
        std::uint32_t count;
        std::memcpy(&count, tape_, 4);
        std::memcpy(tape_ + 4 + 4 * std::size_t(count), &slot, 4);
        ++count;
        std::memcpy(tape_, &count, 4);
    }
    /// Empties the list, zeroing the count and the entries that were in use.
    void clear() noexcept {
        std::size_t const used = size();
        std::memset(tape_, 0, 4 + 4 * used);
    }
    byte_t* tape() const noexcept { return tape_; }

  private:
    byte_t* tape_;
    std::size_t capacity_;
};

/// Handle of a node's bytes; does not own them.
template <typename key_at, typename level_at> class node_gt {
  public:
    using byte_t = char;
    static constexpr std::size_t key_offset_k = 0;
    static constexpr std::size_t level_offset_k = sizeof(key_at);
    static constexpr std::size_t head_bytes_k = sizeof(key_at) + sizeof(level_at);

    node_gt(byte_t* tape = nullptr) noexcept : tape_(tape) {}
    byte_t* tape() const noexcept { return tape_; }
    explicit operator bool() const noexcept { return tape_ != nullptr; }

    /// Keys are read with acquire and written with release ordering (plain moves on x86-64): a reader that sees
    /// a key also sees what was stored for the node before it, such as a reused slot's new vector.
    key_at key() const noexcept {
        if (aligned_key_())
            return __atomic_load_n(reinterpret_cast<key_at const*>(tape_), __ATOMIC_ACQUIRE);
        key_at key;
        std::memcpy(&key, tape_, sizeof(key));
        return key;
    }
    /// Must not be called on a node inside a read-only mapping.
    void key(key_at key) noexcept {
        if (aligned_key_())
            __atomic_store_n(reinterpret_cast<key_at*>(tape_), key, __ATOMIC_RELEASE);
        else
            std::memcpy(tape_, &key, sizeof(key));
    }
    level_at level() const noexcept {
        level_at level;
        std::memcpy(&level, tape_ + level_offset_k, sizeof(level));
        return level;
    }
    void level(level_at level) noexcept { std::memcpy(tape_ + level_offset_k, &level, sizeof(level)); }

  private:
    bool aligned_key_() const noexcept { return (reinterpret_cast<std::uintptr_t>(tape_) % sizeof(key_at)) == 0; }
    byte_t* tape_;
};

/// Outcome of inserting or relinking one node; counters are differences of the context's running counters.
struct add_result_t {
    /// Empty on success.
    error_t error;
    /// For a new node its slot + 1; 0 for a relinked slot and on failure.
    std::size_t size_after = 0;
    /// Nodes expanded.
    std::size_t hop_count = 0;
    /// Distances computed, pruning included.
    std::size_t distance_count = 0;
    /// Comparisons credited while choosing the node's own links.
    std::size_t link_prune_count = 0;
    /// Comparisons credited while pruning neighbours' lists.
    std::size_t backlink_prune_count = 0;
    /// The slot that received the entry.
    unsigned int slot = 0;

    explicit operator bool() const noexcept { return !error; }
};

/// The message of an insertion into a graph whose every slot is taken; callers that grow the index on
/// demand recognise it by its text.
constexpr char const* capacity_exhausted_k = "Reserve capacity ahead of insertions!";

/// The way a search reached its results. The values cross to Java as they are numbered here.
enum class search_path_t : std::uint8_t {
    /// Nothing was searched: no result was asked for, or the index held no entry.
    none = 0,
    /// A walk of the graph that measured the stored vectors on its way.
    walked = 1,
    /// A walk of the graph on the entries' codes, whose best candidates were then measured on the vectors.
    walked_codes = 2,
    /// A filtered walk that reached its distance budget first; the entries the filter allows were then measured.
    walked_then_measured = 3,
    /// Only the entries a key filter allows were measured, without a walk.
    measured = 4,
    /// Every stored entry was measured: an exact search.
    scanned = 5,
};

/// What a graph search asks for, besides its query, metric, thread and filter.
struct search_request_t {
    /// Results wanted; 0 finds nothing.
    std::size_t wanted = 0;
    /// The beam's width is max(expansion, wanted), unless `beam` sets it.
    std::size_t expansion = 0;
    /// A nonzero value sets the beam's width instead; the walk still keeps the `wanted` nearest slots it meets
    /// when those are more, so that a caller that measures candidates again gets more of them than a narrow beam
    /// holds, for the distances the walk computed anyway.
    std::size_t beam = 0;
    /// The base-level walk stops, with over_budget set, once it has computed more distances than this.
    std::size_t distance_budget = SIZE_MAX;
};

/// Outcome of a graph search; the results themselves stay in the thread context (index_gt::results()).
struct search_outcome_t {
    /// Number of results: the first `count` elements of the context's results, closest first.
    std::size_t count = 0;
    /// Nodes expanded by this search.
    std::size_t hop_count = 0;
    /// Distances computed by this search.
    std::size_t distance_count = 0;
    /// Empty, or "Out of memory!".
    error_t error;
    /// The walk stopped at its distance budget before it settled: the results may miss closer entries.
    bool over_budget = false;
    /// How the results were reached.
    search_path_t path = search_path_t::none;

    explicit operator bool() const noexcept { return !error; }
};

} // namespace korvane
} // namespace vemo
