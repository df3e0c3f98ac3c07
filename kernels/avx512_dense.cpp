// The cosine kernels' float-lane loop of haswell_dense.cpp in 512-bit registers, for f32 and f16 data. That
// loop keeps three 256-bit sets of sums (ab, a2, b2), set j fed the blocks of 8 elements whose number is j
// modulo 3, in order. Sets 0 and 1 take their blocks two at a time, 16 consecutive elements, so one 512-bit
// register holds both sets side by side and one 512-bit multiply-add updates them with the very operations,
// lane for lane, that the two 256-bit ones would. Each set sees the same blocks in the same order, the pair is
// split back into 256-bit registers before the remainder, and everything after (remainder, combination of
// the sets, reduction, final step) is the haswell code itself: the results are bit for bit the haswell
// kernels'. Two multiply-adds issued where there were three; what remains bounds the loop is each set's own
// chain of dependent multiply-adds, which the results' order of additions fixes. (The dot and l2sq loops keep
// four sets, whose chains already match their loads: 512-bit registers measured no faster for them.)
//
// Only these functions are compiled for AVX-512F (a target attribute, whatever the build's flags); the haswell
// kernels call into them only on processors where has_avx512_registers() holds. bf16 keeps the haswell loop:
// its pair loads place elements in other lanes than a 512-bit load would.

#include "kernels/avx512_kernels.h"

#include <immintrin.h>

#include "kernels/float_lanes.h"

// GCC 12's 512-bit intrinsics pass an undefined placeholder as the source of their unmasked lanes, which its
// -Wuninitialized (or -Wmaybe-uninitialized) reports wherever they are inlined into a function with a target attribute.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vemo {
namespace korvane {
namespace {

#define KORVANE_AVX512 __attribute__((target("avx512f")))

/// 16 elements widened into one register: the lanes of loader_at::load_pair's first and second block, in
/// that order (for f32 and f16 a pair is two single loads).
template <typename loader_at> struct wide_loader_t;

template <> struct wide_loader_t<f32_loader_t> {
    KORVANE_AVX512 static __m512 load(float const* p) noexcept { return _mm512_loadu_ps(p); }
};

template <> struct wide_loader_t<f16_loader_t> {
    KORVANE_AVX512 static __m512 load(std::uint16_t const* p) noexcept {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(p)));
    }
};

KORVANE_AVX512 __m256 low_half(__m512 v) noexcept { return _mm512_castps512_ps256(v); }
KORVANE_AVX512 __m256 high_half(__m512 v) noexcept {
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

/// A family's step on two sets side by side, and the split back into the two.
template <typename family_at> struct wide_family_t;

template <> struct wide_family_t<cos_family_t> {
    struct set_t {
        __m512 ab, a2, b2;
    };
    KORVANE_AVX512 static set_t step(set_t s, __m512 x, __m512 y) noexcept {
        // Both blocks in registers, for the reason cos_family_t::step gives.
        __asm__("" : "+v"(x), "+v"(y));
        return {_mm512_fmadd_ps(x, y, s.ab), _mm512_fmadd_ps(x, x, s.a2), _mm512_fmadd_ps(y, y, s.b2)};
    }
    KORVANE_AVX512 static void split(set_t s, cos_family_t::set_t& low, cos_family_t::set_t& high) noexcept {
        low = {low_half(s.ab), low_half(s.a2), low_half(s.b2)};
        high = {high_half(s.ab), high_half(s.a2), high_half(s.b2)};
    }
};

/// float_lanes of haswell_dense.cpp for the cosine, with sets 0 and 1 held in one 512-bit register: the same
/// sets, blocks and order (see there), hence the same sums.
template <typename loader_at, typename family_at>
KORVANE_AVX512 inline void wide_float_lanes(void const* a_raw, void const* b_raw, std::uint64_t n,
                                            double* out) noexcept {
    using element_t = typename loader_at::element_t;
    using set_t = typename family_at::set_t;
    using wide_t = wide_family_t<family_at>;
    using wide_set_t = typename wide_t::set_t;
    auto const* a = static_cast<element_t const*>(a_raw);
    auto const* b = static_cast<element_t const*>(b_raw);
    // Plain functions, not lambdas: a lambda would not take the target attribute.
    using wide_loader = wide_loader_t<loader_at>;
#define KORVANE_PAIR(sets, at) wide_t::step(sets, wide_loader::load(a + (at)), wide_loader::load(b + (at)))
#define KORVANE_BLOCK(set, at) family_at::step(set, loader_at::load(a + (at)), loader_at::load(b + (at)))

    set_t s0{}, s1{}, s2{}, s3{};
    wide_set_t s01{};
    std::uint64_t i = 0;
    // Of six blocks, sets 0 and 1 take the first and second and again the fourth and fifth (16 consecutive
    // elements each time), set 2 the third and sixth.
    for (; i + 48 <= n; i += 48) {
        s01 = KORVANE_PAIR(s01, i);
        s2 = KORVANE_BLOCK(s2, i + 16);
        s01 = KORVANE_PAIR(s01, i + 24);
        s2 = KORVANE_BLOCK(s2, i + 40);
    }
    for (; i + 16 <= n; i += 16)
        s01 = KORVANE_PAIR(s01, i);
    wide_t::split(s01, s0, s1);

    // From here on float_lanes' own end.
    finish_lanes<loader_at, family_at>(a, b, n, i, s0, s1, s2, s3, out);
#undef KORVANE_BLOCK
#undef KORVANE_PAIR
}

} // namespace

KORVANE_AVX512 void avx512_cos_f32(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sums[3];
    wide_float_lanes<f32_loader_t, cos_family_t>(a, b, n, sums);
    *result = cos_finish_f64(sums[0], sums[1], sums[2]);
}
KORVANE_AVX512 void avx512_cos_f16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sums[3];
    wide_float_lanes<f16_loader_t, cos_family_t>(a, b, n, sums);
    *result = cos_finish_f32(sums[0], sums[1], sums[2]);
}

#undef KORVANE_AVX512

} // namespace korvane
} // namespace vemo

#pragma GCC diagnostic pop
