#pragma once
// The checks of a query every search native makes where it reads the query: present, direct where a buffer,
// holding at least one vector of the index's dimensions, and finite (see finite_values.h).

#include <jni.h>

#include <cstddef>
#include <type_traits>

#include "dense/index_dense.h"
#include "jni/finite_values.h"
#include "jni/jni_support.h"

namespace vemo {
namespace korvane {
namespace jni {

constexpr char const* short_query_k = "Query is shorter than the dimensions";

/// Whether a query array holds at least one vector of finite values; false with an exception raised otherwise.
/// The values are read here through a copy of their own: the callers copy the query again to search it.
template <typename array_at> bool holds_query(JNIEnv* env, index_dense_t const& index, array_at query) {
    if (!query)
        return raise<bool>(env, illegal_argument_k, "query must not be null");
    std::size_t const dimensions = index.dimensions();
    if (static_cast<std::size_t>(env->GetArrayLength(query)) < dimensions)
        return raise<bool>(env, illegal_argument_k, short_query_k);
    using element_t = typename array_prefix_gt<array_at>::element_t;
    if constexpr (std::is_floating_point_v<element_t>) {
        array_prefix_gt<array_at> values(env, query, dimensions);
        return query_finite(env, values.data(), dimensions);
    }
    return true;
}

/// The start of a direct query buffer holding at least one vector, or null with an exception raised.
template <typename scalar_at>
scalar_at const* query_address(JNIEnv* env, index_dense_t const& index, jobject query, char const* not_direct) {
    void* address = query ? env->GetDirectBufferAddress(query) : nullptr;
    if (!address)
        return raise<scalar_at const*>(env, illegal_argument_k, not_direct);
    jlong const capacity = env->GetDirectBufferCapacity(query);
    if (capacity < 0 || static_cast<std::size_t>(capacity) < index.dimensions())
        return raise<scalar_at const*>(env, illegal_argument_k, short_query_k);
    if (!query_finite(env, static_cast<scalar_at const*>(address), index.dimensions()))
        return nullptr;
    return static_cast<scalar_at const*>(address);
}

} // namespace jni
} // namespace korvane
} // namespace vemo
