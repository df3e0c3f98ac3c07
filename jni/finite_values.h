#pragma once
// The check that vectors to add and queries hold only finite values. A NaN or an infinity stored in the index
// poisons every distance measured against it (NaN compares false both ways, so the graph's orderings break),
// and one in a query makes the search's answer meaningless: both are refused with IllegalArgumentException
// naming the place and the value, before anything is stored.
//
// The test reads each value's bits: the exponent all ones means NaN or an infinity. A first pass only
// accumulates whether any value has it, with integer operations and no branch, so that the compiler turns it
// into vector instructions; only an input that fails is read a second time, to find the place.

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "jni/jni_support.h"

namespace vemo {
namespace korvane {
namespace jni {

template <typename float_at> struct float_bits_gt;
template <> struct float_bits_gt<float> {
    using bits_t = std::uint32_t;
    static constexpr bits_t exponent_k = 0x7f800000u;
};
template <> struct float_bits_gt<double> {
    using bits_t = std::uint64_t;
    static constexpr bits_t exponent_k = 0x7ff0000000000000ull;
};

/// The position of the first NaN or infinity among `count` values, or `count` when all are finite.
template <typename float_at> std::size_t first_non_finite(float_at const* values, std::size_t count) noexcept {
    using bits_t = typename float_bits_gt<float_at>::bits_t;
    constexpr bits_t exponent = float_bits_gt<float_at>::exponent_k;
    // Adding the exponent's lowest bit carries into the sign bit exactly when every exponent bit is set.
    constexpr bits_t carry = exponent & (~exponent << 1);
    bits_t any = 0;
    for (std::size_t i = 0; i != count; ++i) {
        bits_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        any |= (bits & exponent) + carry;
    }
    if (!(any >> (sizeof(bits_t) * 8 - 1)))
        return count;
    for (std::size_t i = 0; i != count; ++i) {
        bits_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        if ((bits & exponent) == exponent)
            return i;
    }
    return count;
}

/// A non-finite value as Java prints it.
template <typename float_at> char const* non_finite_name(float_at value) noexcept {
    return value != value ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
}

/// Whether `count` vectors of `dimensions` values laid end to end are all finite; false, with an
/// IllegalArgumentException raised naming the first value that is not ("vector 3, component 17 is NaN"),
/// otherwise. Signed bytes are always finite.
template <typename scalar_at>
bool vectors_finite(JNIEnv* env, scalar_at const* vectors, std::size_t count, std::size_t dimensions) {
    if constexpr (std::is_floating_point_v<scalar_at>) {
        std::size_t const values = count * dimensions;
        std::size_t const found = first_non_finite(vectors, values);
        if (found == values)
            return true;
        char message[128];
        std::snprintf(message, sizeof message, "vector %zu, component %zu is %s", found / dimensions,
                      found % dimensions, non_finite_name(vectors[found]));
        return raise<bool>(env, illegal_argument_k, message);
    } else {
        (void)env, (void)vectors, (void)count, (void)dimensions;
        return true;
    }
}

/// Whether a query of `dimensions` values is all finite; false, with an IllegalArgumentException raised
/// naming the first value that is not ("query component 17 is NaN"), otherwise.
template <typename scalar_at> bool query_finite(JNIEnv* env, scalar_at const* query, std::size_t dimensions) {
    if constexpr (std::is_floating_point_v<scalar_at>) {
        std::size_t const found = first_non_finite(query, dimensions);
        if (found == dimensions)
            return true;
        char message[96];
        std::snprintf(message, sizeof message, "query component %zu is %s", found, non_finite_name(query[found]));
        return raise<bool>(env, illegal_argument_k, message);
    } else {
        (void)env, (void)query, (void)dimensions;
        return true;
    }
}

} // namespace jni
} // namespace korvane
} // namespace vemo
