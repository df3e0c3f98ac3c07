#pragma once
// The Java handle of an index: the address of one heap-allocated index_dense_t, 0 for none. The Java class
// never passes 0 or a destroyed handle to a method that needs an index.

#include <jni.h>

#include <algorithm>
#include <cstddef>
#include <thread>

#include "dense/index_dense.h"

namespace vemo {
namespace korvane {
namespace jni {

inline index_dense_t* index_pointer(jlong handle) noexcept { return reinterpret_cast<index_dense_t*>(handle); }
inline index_dense_t& index_of(jlong handle) noexcept { return *index_pointer(handle); }
inline jlong handle_of(index_dense_t* index) noexcept { return reinterpret_cast<jlong>(index); }

/// The key that marks removed entries inside the index; callers cannot store entries under it.
constexpr index_dense_t::key_t vacant_key_k = index_dense_t::vacant_key_k;
constexpr char const* vacant_key_message_k = "Key -1 (all bits set) is reserved for removed entries";

/// Whether the keys first, first + 1, ..., first + count - 1 (wrapping around) include the vacant key.
constexpr bool keys_include_vacant(index_dense_t::key_t first, std::size_t count) noexcept {
    return count != 0 && vacant_key_k - first < count;
}

/// Thread contexts for a count the caller left open. An index without contexts could never run an insertion or a
/// search (each waits for a free context), so a machine that reports no hardware threads gets one.
inline std::size_t default_thread_count() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

/// Reserves room for `capacity` entries (0: the room the index has) and `threads` contexts, each serving an
/// insertion or a search; whether it could.
inline bool reserve_room(index_dense_t& index, std::size_t capacity, std::size_t threads) {
    index_limits_t limits;
    limits.capacity = capacity;
    limits.insertion_threads = threads;
    limits.search_threads = threads;
    return index.try_reserve(limits);
}

/// The count a search asks the index for: no search finds more entries than the index has room for, and a
/// larger count would only size buffers for results that cannot exist.
inline std::size_t wanted_count(index_dense_t const& index, jlong wanted) noexcept {
    return std::min(static_cast<std::size_t>(wanted), index.capacity());
}

} // namespace jni
} // namespace korvane
} // namespace vemo
