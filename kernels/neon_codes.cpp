// NEON code kernels (kernels/code_kernels.h) on the ASIMD of every aarch64 processor. Eight codes at a time are
// widened to 16-bit lanes (4-bit codes unpacked from their half of the byte first), multiplied by their weights
// or steps and summed in 32-bit lanes. The stepped kernels add each pair of neighbouring products in 32 bits
// before turning the pair sum into a float, as the serial twins do: at most 2 x (255 x 127)^2, below 2^31.

#include "kernels/code_kernels.h"

#include <arm_neon.h>

namespace vemo {
namespace korvane {
namespace {

/// Codes i to i + 7 of a row (i a multiple of 8), one per 16-bit lane.
template <unsigned bits_ak> int16x8_t codes8(std::uint8_t const* row, std::size_t i) noexcept {
    uint8x8_t bytes;
    if constexpr (bits_ak == 8)
        bytes = vld1_u8(row + i);
    else {
        uint8x8_t const packed = vld1_u8(row + i / 64 * 32 + i % 32);
        bytes = i % 64 < 32 ? vand_u8(packed, vdup_n_u8(15)) : vshr_n_u8(packed, 4);
    }
    return vreinterpretq_s16_u16(vmovl_u8(bytes));
}

/// Weights i to i + 7, one per 16-bit lane: 16-bit weights against 8-bit codes, 8-bit ones against 4-bit codes.
template <unsigned bits_ak> int16x8_t weights8(void const* weights, std::size_t i) noexcept {
    if constexpr (bits_ak == 8)
        return vld1q_s16(static_cast<std::int16_t const*>(weights) + i);
    else
        return vmovl_s8(vld1_s8(static_cast<std::int8_t const*>(weights) + i));
}

template <unsigned bits_ak>
std::int32_t neon_weighted_sum(std::uint8_t const* codes, void const* weights, std::size_t padded) noexcept {
    int32x4_t low = vdupq_n_s32(0), high = low;
    for (std::size_t i = 0; i != padded; i += 8) {
        int16x8_t const c = codes8<bits_ak>(codes, i), w = weights8<bits_ak>(weights, i);
        low = vmlal_s16(low, vget_low_s16(c), vget_low_s16(w));
        high = vmlal_high_s16(high, c, w);
    }
    return vaddvq_s32(vaddq_s32(low, high));
}

/// Sums, over 8 codes at a time, the products `products(x, y, steps)` gives as two registers of 32-bit lanes,
/// each pair of neighbours added in 32 bits and turned into a float.
template <unsigned bits_ak, typename products_at>
float stepped_sum(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps, std::size_t padded,
                  products_at products) noexcept {
    float32x4_t sum = vdupq_n_f32(0);
    for (std::size_t i = 0; i != padded; i += 8) {
        int32x4_t low, high;
        products(codes8<bits_ak>(a, i), codes8<bits_ak>(b, i), vld1q_s16(steps + i), low, high);
        sum = vaddq_f32(sum, vcvtq_f32_s32(vpaddq_s32(low, high)));
    }
    return vaddvq_f32(sum);
}

template <unsigned bits_ak>
float neon_stepped_l2sq(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps,
                        std::size_t padded) noexcept {
    return stepped_sum<bits_ak>(a, b, steps, padded,
                                [](int16x8_t x, int16x8_t y, int16x8_t w, int32x4_t& low, int32x4_t& high) {
                                    int16x8_t const d = vmulq_s16(vsubq_s16(x, y), w);
                                    low = vmull_s16(vget_low_s16(d), vget_low_s16(d));
                                    high = vmull_high_s16(d, d);
                                });
}

template <unsigned bits_ak>
float neon_stepped_dot(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps,
                       std::size_t padded) noexcept {
    return stepped_sum<bits_ak>(a, b, steps, padded,
                                [](int16x8_t x, int16x8_t y, int16x8_t w, int32x4_t& low, int32x4_t& high) {
                                    int16x8_t const sx = vmulq_s16(x, w), sy = vmulq_s16(y, w);
                                    low = vmull_s16(vget_low_s16(sx), vget_low_s16(sy));
                                    high = vmull_high_s16(sx, sy);
                                });
}

} // namespace

code_kernels_t neon_code_kernels(unsigned bits) noexcept {
    if (bits == 4)
        return {neon_weighted_sum<4>, neon_stepped_l2sq<4>, neon_stepped_dot<4>};
    return {neon_weighted_sum<8>, neon_stepped_l2sq<8>, neon_stepped_dot<8>};
}

} // namespace korvane
} // namespace vemo
