// NEON kernels over i8 data on the dot-product instructions (family `neon_i8`), compiled for armv8.2-a+dotprod.
// sdot adds four exact products into each 32-bit lane; l2sq takes the absolute differences as unsigned bytes
// (at most 255) and squares them with udot. The lanes are emptied into 64-bit sums before they can overflow, so
// the sums are exact at any length, as the serial twins' are.

#include <arm_neon.h>

#include "kernels/neon_kernels.h"

namespace vemo {
namespace korvane {
namespace {

/// Steps of 16 elements a 32-bit lane takes before it is emptied: a step adds at most 4 x 255^2 (l2sq) or
/// 4 x 128^2 (dot, cos) to a lane, and 8192 steps stay below 2^31.
constexpr std::uint64_t steps_per_flush = 8192;

/// Sums of a x b, a x a and b x b over the int8 elements, exact.
template <bool norms_ak>
void dot_sums(std::int8_t const* a, std::int8_t const* b, std::uint64_t n, std::int64_t* sums) noexcept {
    sums[0] = sums[1] = sums[2] = 0;
    std::uint64_t i = 0;
    while (i + 16 <= n) {
        int32x4_t ab = vdupq_n_s32(0), a2 = ab, b2 = ab;
        for (std::uint64_t step = 0; step != steps_per_flush && i + 16 <= n; ++step, i += 16) {
            int8x16_t const x = vld1q_s8(a + i), y = vld1q_s8(b + i);
            ab = vdotq_s32(ab, x, y);
            if constexpr (norms_ak) {
                a2 = vdotq_s32(a2, x, x);
                b2 = vdotq_s32(b2, y, y);
            }
        }
        sums[0] += vaddlvq_s32(ab);
        sums[1] += vaddlvq_s32(a2);
        sums[2] += vaddlvq_s32(b2);
    }
    for (; i != n; ++i) {
        sums[0] += std::int64_t(a[i]) * b[i];
        sums[1] += std::int64_t(a[i]) * a[i];
        sums[2] += std::int64_t(b[i]) * b[i];
    }
}

std::uint64_t l2sq_sum(std::int8_t const* a, std::int8_t const* b, std::uint64_t n) noexcept {
    std::uint64_t sum = 0;
    std::uint64_t i = 0;
    while (i + 16 <= n) {
        uint32x4_t lanes = vdupq_n_u32(0);
        for (std::uint64_t step = 0; step != steps_per_flush && i + 16 <= n; ++step, i += 16) {
            uint8x16_t const d = vreinterpretq_u8_s8(vabdq_s8(vld1q_s8(a + i), vld1q_s8(b + i)));
            lanes = vdotq_u32(lanes, d, d);
        }
        sum += vaddlvq_u32(lanes);
    }
    for (; i != n; ++i) {
        std::int64_t const d = std::int64_t(a[i]) - b[i];
        sum += static_cast<std::uint64_t>(d * d);
    }
    return sum;
}

std::int8_t const* bytes(void const* p) noexcept { return static_cast<std::int8_t const*>(p); }

} // namespace

void neon_dot_i8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    std::int64_t sums[3];
    dot_sums<false>(bytes(a), bytes(b), n, sums);
    *result = static_cast<vexlane_distance_t>(sums[0]);
}

void neon_l2sq_i8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    *result = static_cast<vexlane_distance_t>(l2sq_sum(bytes(a), bytes(b), n));
}

void neon_l2_i8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    *result = __builtin_sqrt(static_cast<double>(l2sq_sum(bytes(a), bytes(b), n)));
}

void neon_cos_i8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    std::int64_t sums[3];
    dot_sums<true>(bytes(a), bytes(b), n, sums);
    if (sums[1] == 0 && sums[2] == 0) {
        *result = 0;
        return;
    }
    if (sums[0] == 0) {
        *result = 1;
        return;
    }
    double const distance = 1.0 - double(sums[0]) * ((1.0 / __builtin_sqrt(double(sums[1]))) *
                                                     (1.0 / __builtin_sqrt(double(sums[2]))));
    *result = distance > 0 ? distance : 0;
}

} // namespace korvane
} // namespace vemo
