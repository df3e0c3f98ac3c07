#pragma once
// Portable twins of the code kernels (kernels/code_kernels.h), element by element. The float sums add each
// pair of products in 32-bit integers first, as the vector kernels do, so that both round the same terms.

#include <cstddef>
#include <cstdint>

#include "kernels/code_kernels.h"

namespace vemo {
namespace korvane {

/// Code i of a row of `bits`-bit codes.
template <unsigned bits_ak> inline std::int32_t code_at(std::uint8_t const* row, std::size_t i) noexcept {
    if constexpr (bits_ak == 8)
        return row[i];
    else {
        std::uint8_t const packed = row[i / 64 * 32 + i % 32];
        return i % 64 < 32 ? packed & 15 : packed >> 4;
    }
}

/// Code i of a row of `bits`-bit codes, and code i set in a row zeroed before.
inline std::int32_t code_at(unsigned bits, std::uint8_t const* row, std::size_t i) noexcept {
    return bits == 8 ? code_at<8>(row, i) : code_at<4>(row, i);
}
inline void put_code(unsigned bits, std::uint8_t* row, std::size_t i, std::uint8_t code) noexcept {
    if (bits == 8)
        row[i] = code;
    else
        row[i / 64 * 32 + i % 32] |= i % 64 < 32 ? code : std::uint8_t(code << 4);
}

template <unsigned bits_ak>
inline std::int32_t serial_weighted_sum(std::uint8_t const* codes, void const* weights_bytes,
                                        std::size_t padded) noexcept {
    auto const* weights = static_cast<code_weight_t<bits_ak> const*>(weights_bytes);
    std::int32_t sum = 0;
    for (std::size_t i = 0; i != padded; ++i)
        sum += std::int32_t(weights[i]) * code_at<bits_ak>(codes, i);
    return sum;
}

/// Sums `term(step, code_a, code_b)` over the dimensions, each pair of terms added in 32 bits first.
template <unsigned bits_ak, typename term_at>
inline float serial_stepped_sum(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps,
                                std::size_t padded, term_at term) noexcept {
    float sum = 0;
    for (std::size_t i = 0; i != padded; i += 2)
        sum += static_cast<float>(term(steps[i], code_at<bits_ak>(a, i), code_at<bits_ak>(b, i)) +
                                  term(steps[i + 1], code_at<bits_ak>(a, i + 1), code_at<bits_ak>(b, i + 1)));
    return sum;
}

template <unsigned bits_ak>
inline float serial_stepped_l2sq(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps,
                                 std::size_t padded) noexcept {
    return serial_stepped_sum<bits_ak>(a, b, steps, padded, [](std::int32_t step, std::int32_t x, std::int32_t y) {
        std::int32_t const d = step * (x - y);
        return d * d;
    });
}

template <unsigned bits_ak>
inline float serial_stepped_dot(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps,
                                std::size_t padded) noexcept {
    return serial_stepped_sum<bits_ak>(a, b, steps, padded, [](std::int32_t step, std::int32_t x, std::int32_t y) {
        return (step * x) * (step * y);
    });
}

} // namespace korvane
} // namespace vemo
