#pragma once
// Pieces of the float-lane kernels (f32, f16 and bf16 data) shared by haswell_dense.cpp and avx512_dense.cpp:
// the loaders that widen elements to 32-bit float lanes, the families of sums (dot, l2sq, cos) with their
// remainder steps, the reductions through 64-bit floats and the cosine's final steps. Both files build their
// kernels from these, so that the 512-bit loops finish exactly as the 256-bit ones do.

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/vexlane_types.h"

namespace vemo {
namespace korvane {
namespace {

inline double reduce_f64(__m256d v) noexcept {
    __m128d const pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

/// Sums 8 float lanes in 64-bit: each half is widened before adding.
inline double reduce_f32(__m256 v) noexcept {
    __m256d const low = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    __m256d const high = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    return reduce_f64(_mm256_add_pd(low, high));
}


// The reciprocal square roots of the cosine's two norms take one lane each of a register: the same operations,
// lane by lane, as two scalar computations (so the same results), in half the instructions.

/// Processor approximation of 1/sqrt of each narrowed sum, refined by one Newton step in 32-bit floats.
inline __m128 rsqrt_newton_f32(__m128d x_wide) noexcept {
    __m128 const x = _mm_cvtpd_ps(x_wide);
    __m128 const r = _mm_rsqrt_ps(x);
    __m128 const half_x_r_r = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.5f), x), r), r);
    return _mm_mul_ps(r, _mm_sub_ps(_mm_set1_ps(1.5f), half_x_r_r));
}

/// Processor approximation of 1/sqrt of each narrowed sum, refined by one Newton step in 64-bit floats.
inline __m128d rsqrt_newton_f64(__m128d x) noexcept {
    __m128d const r = _mm_cvtps_pd(_mm_rsqrt_ps(_mm_cvtpd_ps(x)));
    __m128d const half_x_r_r = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_set1_pd(0.5), x), r), r);
    return _mm_mul_pd(r, _mm_sub_pd(_mm_set1_pd(1.5), half_x_r_r));
}

// Element loaders of the float-lane kernels: 8 elements widened to 32-bit float lanes (`load`), or 16 elements
// as two such blocks (`load_pair`). A pair may place the elements in other lanes than two single loads would, as
// long as it places those of a and b alike: the lanes are only ever summed.

struct f32_loader_t {
    using element_t = float;
    static __m256 load(float const* p) noexcept { return _mm256_loadu_ps(p); }
    static void load_pair(float const* p, __m256& first, __m256& second) noexcept {
        first = load(p), second = load(p + 8);
    }
};

struct f16_loader_t {
    using element_t = std::uint16_t;
    static __m256 load(std::uint16_t const* p) noexcept {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
    }
    static void load_pair(std::uint16_t const* p, __m256& first, __m256& second) noexcept {
        first = load(p), second = load(p + 8);
    }
};

struct bf16_loader_t {
    using element_t = std::uint16_t;
    static __m256 load(std::uint16_t const* p) noexcept {
        __m256i const wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
    }
    /// Interleaving 16 values with zeros puts each into the high half of a 32-bit lane, which is its widened
    /// float: elements 0-3 and 8-11 land in `first`, 4-7 and 12-15 in `second`. One instruction per block,
    /// where `load` takes two.
    static void load_pair(std::uint16_t const* p, __m256& first, __m256& second) noexcept {
        __m256i const values = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
        __m256i const zeros = _mm256_setzero_si256();
        first = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zeros, values));
        second = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zeros, values));
    }
};

/// Sums the lanes of three float accumulators through 64-bit floats (each half widened, then added), all
/// three at once: the horizontal adds of one sum share their instructions with the other two. The last two
/// come out side by side, where the cosine's final step takes its two norms.
inline void reduce_three_f32(__m256 x, __m256 y, __m256 z, double* out) noexcept {
    auto widen = [](__m256 v) {
        return _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    };
    __m256d const xx = _mm256_hadd_pd(widen(x), widen(x)); // x0+x1, x0+x1, x2+x3, x2+x3
    __m256d const yz = _mm256_hadd_pd(widen(y), widen(z)); // y0+y1, z0+z1, y2+y3, z2+z3
    __m128d const x_sums = _mm_add_pd(_mm256_castpd256_pd128(xx), _mm256_extractf128_pd(xx, 1));
    __m128d const yz_sums = _mm_add_pd(_mm256_castpd256_pd128(yz), _mm256_extractf128_pd(yz, 1));
    out[0] = _mm_cvtsd_f64(x_sums);
    _mm_storeu_pd(out + 1, yz_sums);
}

// Families of the float-lane kernels: their set of lane sums, how a block of lanes updates it, how two sets
// combine and reduce to 64-bit sums, and how one f32 remainder element updates those (each product or squared
// difference rounded to 32-bit, then added in 64-bit). Sets are plain structs of named registers passed by
// value, so that the compiler keeps every set in registers.

/// One sum (dot, l2sq).
struct one_sum_t {
    __m256 sum;
};

struct dot_family_t {
    using set_t = one_sum_t;
    static set_t step(set_t s, __m256 x, __m256 y) noexcept { return {_mm256_fmadd_ps(x, y, s.sum)}; }
    static set_t add(set_t s, set_t t) noexcept { return {_mm256_add_ps(s.sum, t.sum)}; }
    static void reduce(set_t s, double* out) noexcept { out[0] = reduce_f32(s.sum); }
    static void scalar(double* s, float x, float y) noexcept { s[0] += static_cast<double>(x * y); }
};

struct l2sq_family_t {
    using set_t = one_sum_t;
    static set_t step(set_t s, __m256 x, __m256 y) noexcept {
        __m256 const d = _mm256_sub_ps(x, y);
        return {_mm256_fmadd_ps(d, d, s.sum)};
    }
    static set_t add(set_t s, set_t t) noexcept { return dot_family_t::add(s, t); }
    static void reduce(set_t s, double* out) noexcept { dot_family_t::reduce(s, out); }
    static void scalar(double* s, float x, float y) noexcept {
        float const d = x - y;
        s[0] += static_cast<double>(d * d);
    }
};

/// Sums ab, a2, b2.
struct cos_family_t {
    struct set_t {
        __m256 ab, a2, b2;
    };
    static set_t step(set_t s, __m256 x, __m256 y) noexcept {
        // Each block is used twice. Left to itself the compiler folds one use of a loaded f32 block into a
        // multiply-add as a memory operand and reads it again for the other: three loads per block where two
        // do, which cost the f32 kernel over a tenth of its time. The empty asm pins both blocks in registers
        // (for the converted f16 and bf16 blocks, which live in registers anyway, it changes nothing).
        __asm__("" : "+x"(x), "+x"(y));
        return {_mm256_fmadd_ps(x, y, s.ab), _mm256_fmadd_ps(x, x, s.a2), _mm256_fmadd_ps(y, y, s.b2)};
    }
    static set_t add(set_t s, set_t t) noexcept {
        return {_mm256_add_ps(s.ab, t.ab), _mm256_add_ps(s.a2, t.a2), _mm256_add_ps(s.b2, t.b2)};
    }
    static void reduce(set_t s, double* out) noexcept { reduce_three_f32(s.ab, s.a2, s.b2, out); }
    static void scalar(double* s, float x, float y) noexcept {
        s[0] += static_cast<double>(x * y);
        s[1] += static_cast<double>(x * x);
        s[2] += static_cast<double>(y * y);
    }
};

/// The end of a float-lane loop, shared by the 256-bit and the 512-bit loops so that they finish alike. Fewer
/// than 16 elements remain from `i` on: a whole block goes into set 2 and, for f16 and bf16, the rest as a
/// zero-padded block into set 3 (zero lanes add nothing to any of the sums); the sets are combined lane by lane
/// first, so that only one reduction per sum remains, and an f32 remainder is added element by element.
template <typename loader_at, typename family_at>
[[gnu::always_inline]] inline void finish_lanes(typename loader_at::element_t const* a,
                                                typename loader_at::element_t const* b, std::uint64_t n,
                                                std::uint64_t i, typename family_at::set_t s0,
                                                typename family_at::set_t s1, typename family_at::set_t s2,
                                                typename family_at::set_t s3, double* out) noexcept {
    using element_t = typename loader_at::element_t;
    if (i + 8 <= n)
        s2 = family_at::step(s2, loader_at::load(a + i), loader_at::load(b + i)), i += 8;
    constexpr bool padded = !std::is_same_v<loader_at, f32_loader_t>;
    if (padded && i != n) {
        element_t a_tail[8] = {}, b_tail[8] = {};
        std::memcpy(a_tail, a + i, (n - i) * sizeof(element_t));
        std::memcpy(b_tail, b + i, (n - i) * sizeof(element_t));
        s3 = family_at::step(s3, loader_at::load(a_tail), loader_at::load(b_tail));
        i = n;
    }
    family_at::reduce(family_at::add(family_at::add(s0, s1), family_at::add(s2, s3)), out);
    for (; i != n; ++i)
        family_at::scalar(out, a[i], b[i]);
}

/// The cosine's final step in 32-bit floats (f16, bf16, i8 and u8 data).
inline vexlane_distance_t cos_finish_f32(double ab, double a2, double b2) noexcept {
    if (!(a2 != 0) && !(b2 != 0))
        return 0;
    if (!(ab != 0))
        return 1;
    __m128 const r = rsqrt_newton_f32(_mm_set_pd(b2, a2));
    float const ra_rb = _mm_cvtss_f32(_mm_mul_ss(r, _mm_movehdup_ps(r)));
    double const distance = 1.0f - static_cast<float>(ab) * ra_rb;
    return distance > 0 ? distance : 0;
}

/// The cosine's final step in 64-bit floats (f32 data).
inline vexlane_distance_t cos_finish_f64(double ab, double a2, double b2) noexcept {
    if (!(a2 != 0) && !(b2 != 0))
        return 0;
    if (!(ab != 0))
        return 1;
    __m128d const r = rsqrt_newton_f64(_mm_set_pd(b2, a2));
    double const distance = 1.0 - ab * _mm_cvtsd_f64(_mm_mul_sd(r, _mm_unpackhi_pd(r, r)));
    return distance > 0 ? distance : 0;
}

} // namespace
} // namespace korvane
} // namespace vemo
