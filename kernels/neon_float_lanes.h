#pragma once
// The loop of the NEON float-lane kernels (f32 and f16 data), shared by neon_dense.cpp and neon_f16_dense.cpp.
// Everything here has internal linkage, so that each file keeps its own copy compiled for its own instruction
// set (see neon_kernels.h). Eight elements per step are widened to two registers of float lanes and summed into
// float accumulators as the serial twins do, only in another order; the remainder is finished element by element.

#include <arm_neon.h>

#include <cstdint>

#include "kernels/vexlane_types.h"

namespace vemo {
namespace korvane {
namespace {

struct dot_family_t {
    static constexpr int sums_k = 1;
    static void step(float32x4_t* s, float32x4_t x, float32x4_t y) noexcept { s[0] = vfmaq_f32(s[0], x, y); }
    static void step(float* s, float x, float y) noexcept { s[0] += x * y; }
};

struct l2sq_family_t {
    static constexpr int sums_k = 1;
    static void step(float32x4_t* s, float32x4_t x, float32x4_t y) noexcept {
        float32x4_t const d = vsubq_f32(x, y);
        s[0] = vfmaq_f32(s[0], d, d);
    }
    static void step(float* s, float x, float y) noexcept { s[0] += (x - y) * (x - y); }
};

/// Sums of a x b, a x a and b x b, in this order.
struct cos_family_t {
    static constexpr int sums_k = 3;
    static void step(float32x4_t* s, float32x4_t x, float32x4_t y) noexcept {
        s[0] = vfmaq_f32(s[0], x, y);
        s[1] = vfmaq_f32(s[1], x, x);
        s[2] = vfmaq_f32(s[2], y, y);
    }
    static void step(float* s, float x, float y) noexcept {
        s[0] += x * y;
        s[1] += x * x;
        s[2] += y * y;
    }
};

/// The family's sums over the n elements of a and b: `loader_at::load8` widens eight elements into two registers,
/// `loader_at::load` one element.
template <typename loader_at, typename family_at> struct float_sums_t {
    using element_t = typename loader_at::element_t;
    static constexpr int k = family_at::sums_k;
    float sums[k];

    float_sums_t(void const* a_elements, void const* b_elements, std::uint64_t n) noexcept {
        auto const* a = static_cast<element_t const*>(a_elements);
        auto const* b = static_cast<element_t const*>(b_elements);
        float32x4_t low[k], high[k];
        for (int s = 0; s != k; ++s)
            low[s] = high[s] = vdupq_n_f32(0);
        std::uint64_t i = 0;
        for (; i + 8 <= n; i += 8) {
            float32x4_t a_low, a_high, b_low, b_high;
            loader_at::load8(a + i, a_low, a_high);
            loader_at::load8(b + i, b_low, b_high);
            family_at::step(low, a_low, b_low);
            family_at::step(high, a_high, b_high);
        }
        for (int s = 0; s != k; ++s)
            sums[s] = vaddvq_f32(vaddq_f32(low[s], high[s]));
        for (; i != n; ++i)
            family_at::step(sums, loader_at::load(a[i]), loader_at::load(b[i]));
    }
};

/// The cosine distance from its three sums, finished in 64-bit floats; the zero tests and the clamp are the
/// serial twins'.
inline vexlane_distance_t cos_finish(double ab, double a2, double b2) noexcept {
    if (!(a2 != 0) && !(b2 != 0))
        return 0;
    if (!(ab != 0))
        return 1;
    double const distance = 1.0 - ab * ((1.0 / __builtin_sqrt(a2)) * (1.0 / __builtin_sqrt(b2)));
    return distance > 0 ? distance : 0;
}

/// The four kernels of one float element type, defined in the including file's namespace korvane.
#define KORVANE_NEON_FLOAT_KERNELS_(datatype, loader)                                                             \
    void neon_dot_##datatype(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept { \
        *result = float_sums_t<loader, dot_family_t>(a, b, n).sums[0];                                            \
    }                                                                                                             \
    void neon_l2sq_##datatype(void const* a, void const* b, std::uint64_t n,                                      \
                              vexlane_distance_t* result) noexcept {                                              \
        *result = float_sums_t<loader, l2sq_family_t>(a, b, n).sums[0];                                           \
    }                                                                                                             \
    void neon_l2_##datatype(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {  \
        *result = __builtin_sqrtf(float_sums_t<loader, l2sq_family_t>(a, b, n).sums[0]);                          \
    }                                                                                                             \
    void neon_cos_##datatype(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept { \
        float_sums_t<loader, cos_family_t> const sums(a, b, n);                                                   \
        *result = cos_finish(sums.sums[0], sums.sums[1], sums.sums[2]);                                           \
    }

} // namespace
} // namespace korvane
} // namespace vemo
