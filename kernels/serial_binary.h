/*
 * Computes distances between packed bit sets and divergences between discrete distributions, one
 * element at a time. The bit-set kernels look up the set-bit count of each combined byte in a
 * table built at compile time and add the counts into 64-bit counters. The divergence kernels
 * widen each stored value through an io type from scalar_io.h and add a small epsilon to every
 * probability. Each weighted logarithm is then accumulated in 64-bit for f64 data, or in 32-bit
 * floats through a fused multiply-add chosen by the math mode. A macro stamps out the kl and js
 * entry points for each datatype.
 */
#pragma once
// Portable bit-set kernels on packed bytes (b8): Hamming and Jaccard distances; and portable divergences of
// discrete distributions (f64, f32, f16, bf16): Kullback-Leibler and Jensen-Shannon.

#include <cstdint>
#include <type_traits>

#include "kernels/half.h"
#include "kernels/math_mode.h"
#include "kernels/scalar_io.h"
#include "kernels/vexlane_types.h"

namespace vemo {
namespace korvane {

struct byte_popcount_table_t {
    std::uint8_t counts[256];
    constexpr byte_popcount_table_t() noexcept : counts() {
        // k >> 7 needs no mask because k stays below 256; for k = 5 the terms give 1 + 0 + 1 = 2.
        for (unsigned k = 0; k != 256; ++k)
            counts[k] = static_cast<std::uint8_t>((k & 1u) + ((k >> 1) & 1u) + ((k >> 2) & 1u) + ((k >> 3) & 1u) +
                                                  ((k >> 4) & 1u) + ((k >> 5) & 1u) + ((k >> 6) & 1u) + (k >> 7));
    }
};

/// Number of set bits of every byte value.
inline constexpr byte_popcount_table_t byte_popcount_table{};

// The counters are 64-bit: a 32-bit count of bits wraps once the vectors reach 2^29 bytes.

template <math_mode_t mode_ak>
void serial_hamming_b8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    auto const* a_bytes = static_cast<std::uint8_t const*>(a);
    auto const* b_bytes = static_cast<std::uint8_t const*>(b);
    std::uint64_t differences = 0;
    // XOR leaves a bit set wherever the inputs differ: bytes 12 and 10 give 6, which adds 2
    // differing bits. n counts bytes, not bits.
    for (std::uint64_t i = 0; i != n; ++i)
        differences += byte_popcount_table.counts[a_bytes[i] ^ b_bytes[i]];
    *result = static_cast<vexlane_distance_t>(differences);
}

template <math_mode_t mode_ak>
void serial_jaccard_b8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    auto const* a_bytes = static_cast<std::uint8_t const*>(a);
    auto const* b_bytes = static_cast<std::uint8_t const*>(b);
    std::uint64_t intersection = 0, union_ = 0;
    // AND counts bits set in both sets and OR bits set in either. For bytes 12 and 10 that is 8 (1
    // bit) and 14 (3 bits), so the distance is 1 - 1/3, about 0.667.
    for (std::uint64_t i = 0; i != n; ++i) {
        intersection += byte_popcount_table.counts[a_bytes[i] & b_bytes[i]];
        union_ += byte_popcount_table.counts[a_bytes[i] | b_bytes[i]];
    }
    // An empty union stores 1 instead of dividing 0 by 0.
    *result = union_ == 0 ? 1.0
                          : 1.0 - static_cast<double>(intersection) / static_cast<double>(union_);
}

/// Added to every probability so that zeros give finite ratios.
inline constexpr double divergence_epsilon = 1e-7;

/// sum += weight * ln, in the sum's width. The 32-bit sums fuse the product with the addition: in 32-bit with the
/// approximate logarithm, in 64-bit with the library one (rounded back to 32 bits at every step).
template <math_mode_t mode_ak, typename sum_at>
inline sum_at accumulate_weighted_log_(sum_at sum, double weight, double ln) noexcept {
    // 64-bit sums take a plain multiply and add, unfused.
    if constexpr (std::is_same<sum_at, double>::value)
        return sum + weight * ln;
    else if constexpr (mode_ak == math_mode_t::approximate)
        return std::fma(static_cast<float>(weight), static_cast<float>(ln), sum);
    else
        return static_cast<float>(std::fma(weight, ln, static_cast<double>(sum)));
}

template <math_mode_t mode_ak, typename io_at>
void kl_serial_(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    using scalar_t = typename io_at::scalar_t;
    auto const* a_values = static_cast<scalar_t const*>(a);
    auto const* b_values = static_cast<scalar_t const*>(b);
    typename io_at::value_t sum = 0;
    for (std::uint64_t i = 0; i != n; ++i) {
        // Both values are widened to double here, so even f32 data forms its ratio in 64 bits.
        double const a_i = io_at::widen(a_values[i]), b_i = io_at::widen(b_values[i]);
        // The epsilon keeps a zero b_i from dividing by zero. A zero a_i still adds nothing,
        // because it is also the weight of its term.
        double const ratio = (a_i + divergence_epsilon) / (b_i + divergence_epsilon);
        sum = accumulate_weighted_log_<mode_ak>(sum, a_i, kernel_log<mode_ak>(ratio));
    }
    *result = static_cast<vexlane_distance_t>(sum);
}

template <math_mode_t mode_ak, typename io_at>
void js_serial_(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    using scalar_t = typename io_at::scalar_t;
    using value_t = typename io_at::value_t;
    auto const* a_values = static_cast<scalar_t const*>(a);
    auto const* b_values = static_cast<scalar_t const*>(b);
    value_t sum = 0;
    for (std::uint64_t i = 0; i != n; ++i) {
        value_t const a_i = io_at::widen(a_values[i]), b_i = io_at::widen(b_values[i]);
        double denominator;
        // Only f64 data in math_library mode fuses the midpoint with the epsilon. Other cases
        // round the midpoint in value_t first and then add the epsilon in double.
        if constexpr (std::is_same<value_t, double>::value && mode_ak == math_mode_t::math_library)
            denominator = std::fma(a_i + b_i, 0.5, divergence_epsilon);
        else
            denominator = static_cast<double>((a_i + b_i) * value_t(0.5)) + divergence_epsilon;
        double const ln_a = kernel_log<mode_ak>((static_cast<double>(a_i) + divergence_epsilon) / denominator);
        double const ln_b = kernel_log<mode_ak>((static_cast<double>(b_i) + divergence_epsilon) / denominator);
        // For narrower types the term for a is accumulated before the term for b, each rounded
        // back to 32 bits.
        if constexpr (std::is_same<value_t, double>::value)
            sum += a_i * ln_a + b_i * ln_b;
        else
            sum = accumulate_weighted_log_<mode_ak>(accumulate_weighted_log_<mode_ak>(sum, a_i, ln_a), b_i, ln_b);
    }
    // Half the sum is the Jensen-Shannon divergence, and the stored result is its square root. A
    // divergence at or below zero stores 0, so the root is never taken of a negative value.
    double const divergence = 0.5 * static_cast<double>(sum);
    *result = divergence > 0 ? static_cast<vexlane_distance_t>(kernel_sqrt<mode_ak>(divergence)) : 0.0;
}

// Each datatype gets kl and js templates that forward to the shared loops with datatype##_io_t as
// the io type.
#define KORVANE_SERIAL_DIVERGENCE_(datatype)                                                                       \
    template <math_mode_t mode_ak>                                                                                 \
    void serial_kl_##datatype(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept { \
        kl_serial_<mode_ak, datatype##_io_t>(a, b, n, result);                                                     \
    }                                                                                                              \
    template <math_mode_t mode_ak>                                                                                 \
    void serial_js_##datatype(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept { \
        js_serial_<mode_ak, datatype##_io_t>(a, b, n, result);                                                     \
    }

KORVANE_SERIAL_DIVERGENCE_(f64)
KORVANE_SERIAL_DIVERGENCE_(f32)
KORVANE_SERIAL_DIVERGENCE_(f16)
KORVANE_SERIAL_DIVERGENCE_(bf16)

#undef KORVANE_SERIAL_DIVERGENCE_

} // namespace korvane
} // namespace vemo
