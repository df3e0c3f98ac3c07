#pragma once
// The checks of a query every search native makes where it reads the query: present, direct where a buffer,
// and holding at least one vector of the index's dimensions.

#include <jni.h>

#include <cstddef>

#include "dense/index_dense.h"
#include "jni/jni_support.h"

namespace vemo {
namespace korvane {
namespace jni {

constexpr char const* short_query_k = "Query is shorter than the dimensions";

/// Whether a query array holds at least one vector; false with an exception raised otherwise.
template <typename array_at> bool holds_query(JNIEnv* env, index_dense_t const& index, array_at query) {
    if (!query)
        return raise<bool>(env, illegal_argument_k, "query must not be null");
    if (static_cast<std::size_t>(env->GetArrayLength(query)) < index.dimensions())
        return raise<bool>(env, illegal_argument_k, short_query_k);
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
    return static_cast<scalar_at const*>(address);
}

} // namespace jni
} // namespace korvane
} // namespace vemo
