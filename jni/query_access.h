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

/// Runs `search` on a copy of the first vector of a query array, once the array is known to hold one, of finite
/// values; otherwise raises and returns the value-initialized result (null, 0). The query is copied rather than
/// pinned: the JVM would copy the whole array into fresh memory and free it again on every call.
template <typename array_at, typename search_at>
auto search_array_query(JNIEnv* env, index_dense_t const& index, array_at query, search_at&& search)
    -> decltype(search(static_cast<typename array_prefix_gt<array_at>::element_t const*>(nullptr))) {
    using element_t = typename array_prefix_gt<array_at>::element_t;
    using result_t = decltype(search(static_cast<element_t const*>(nullptr)));
    if (!query)
        return raise<result_t>(env, illegal_argument_k, "query must not be null");
    std::size_t const dimensions = index.dimensions();
    if (static_cast<std::size_t>(env->GetArrayLength(query)) < dimensions)
        return raise<result_t>(env, illegal_argument_k, short_query_k);
    array_prefix_gt<array_at> values(env, query, dimensions);
    if constexpr (std::is_floating_point_v<element_t>)
        if (!query_finite(env, values.data(), dimensions))
            return result_t{};
    return search(values.data());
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
