#pragma once
// What every search native does with the index's results before Java sees them: checks that they can go to Java
// and copies their keys, and their distances where asked, nearest first.

#include <jni.h>

#include <climits>
#include <cstddef>

#include "dense/index_dense.h"
#include "jni/index_handle.h"
#include "jni/jni_support.h"

namespace vemo {
namespace korvane {
namespace jni {

/// Whether a search's results can go to Java: false with an exception raised when the search failed or found
/// more entries than a Java array holds.
inline bool results_usable(JNIEnv* env, index_dense_t::search_result_t& found) {
    if (found.error)
        return raise<bool>(env, error_k, found.error.release());
    if (found.count > static_cast<std::size_t>(INT_MAX))
        return raise<bool>(env, illegal_argument_k, size_exceeds_k);
    return true;
}

/// Copies the keys of a search's results, nearest first, into `keys` (room for `found.count`), and their
/// distances into `distances` unless it is null; returns how many it copied. The index leaves entries removed
/// during the search out of its results; the vacant key is passed over here as well, the one guard against
/// reporting a key nobody added.
inline std::size_t copy_results(index_dense_t::search_result_t const& found, jlong* keys, jfloat* distances) {
    std::size_t copied = 0;
    for (std::size_t i = 0; i != found.count; ++i) {
        index_dense_t::key_t const key = found.key(i);
        if (key == vacant_key_k)
            continue;
        keys[copied] = static_cast<jlong>(key);
        if (distances)
            distances[copied] = found.distance(i);
        ++copied;
    }
    return copied;
}

} // namespace jni
} // namespace korvane
} // namespace vemo
