// AVX2/FMA/F16C dense similarity kernels. Each kernel runs a main loop over full blocks with several
// independent vector accumulators (so that the fused multiply-add latency does not bound the loop), reduces
// the lanes through 64-bit floats, handles the remainder, then applies its family's final step. f16 and bf16
// remainders go through a zeroed 8-element block; every other remainder is finished element by element, so
// no kernel reads past the end of an input.

#include "kernels/haswell_kernels.h"

#include <immintrin.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include "kernels/avx512_kernels.h"
#include "kernels/float_lanes.h"
#include "kernels/half.h"
#include "kernels/kernel_lookup.h"

namespace vemo {
namespace korvane {
namespace {

std::int64_t reduce_i32(__m256i v) noexcept {
    __m256i const low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v));
    __m256i const high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1));
    __m256i const sum = _mm256_add_epi64(low, high);
    __m128i const pair = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    return _mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1);
}

float sqrt_f32(float x) noexcept { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
double sqrt_f64(double x) noexcept { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x))); }

/// Whether the processor runs the 512-bit loops; detected once.
bool wide_registers() noexcept {
    static bool const wide = has_avx512_registers();
    return wide;
}

/// Runs family_at over a and b, writing its sums (reduced to 64-bit) into `out`. Inlined into each kernel, so
/// that the sums reach its final step in registers, not through a call and a round trip to memory (the cosine
/// of short vectors measured a quarter faster so).
template <typename loader_at, typename family_at>
[[gnu::always_inline]] inline void float_lanes(void const* a_raw, void const* b_raw, std::uint64_t n, double* out) noexcept {
    using element_t = typename loader_at::element_t;
    using set_t = typename family_at::set_t;
    // Independent accumulator sets hide the multiply-add latency: two FMA pipes of latency 4 want 8
    // multiply-adds in flight. Four sets of one sum; three sets of three sums fill the registers without
    // spilling. (Four sets of three measured no faster for f32, whose cosine is bound by its multiply-adds,
    // not by their latency, and spill for bf16, whose pair loads need one register more.) The main loop reads
    // elements 16 at a time (see the loaders).
    constexpr bool four_sets = std::is_same_v<set_t, one_sum_t>;
    auto const* a = static_cast<element_t const*>(a_raw);
    auto const* b = static_cast<element_t const*>(b_raw);
    // 16 elements into two sets.
    auto pair = [a, b](set_t first, set_t second, std::uint64_t at) {
        __m256 a_first, a_second, b_first, b_second;
        loader_at::load_pair(a + at, a_first, a_second);
        loader_at::load_pair(b + at, b_first, b_second);
        return std::pair<set_t, set_t>{family_at::step(first, a_first, b_first),
                                       family_at::step(second, a_second, b_second)};
    };

    // Value-initialised, not cleared with memset: the compiler kept that memset as a `rep stos` into a stack
    // copy, a few nanoseconds on every call.
    set_t s0{}, s1{}, s2{}, s3{};

    std::uint64_t i = 0;
    if constexpr (four_sets) {
        for (; i + 32 <= n; i += 32) {
            std::tie(s0, s1) = pair(s0, s1, i);
            std::tie(s2, s3) = pair(s2, s3, i + 16);
        }
    } else {
        // Three pairs make six blocks, two for each set.
        for (; i + 48 <= n; i += 48) {
            std::tie(s0, s1) = pair(s0, s1, i);
            std::tie(s2, s0) = pair(s2, s0, i + 16);
            std::tie(s1, s2) = pair(s1, s2, i + 32);
        }
    }
    // Fewer than a step remain: whole pairs, then the end every float-lane loop shares.
    for (; i + 16 <= n; i += 16)
        std::tie(s0, s1) = pair(s0, s1, i);
    finish_lanes<loader_at, family_at>(a, b, n, i, s0, s1, s2, s3, out);
}

template <typename loader_at>
void dot_float(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sum;
    float_lanes<loader_at, dot_family_t>(a, b, n, &sum);
    *result = sum;
}

template <typename loader_at>
void l2sq_float(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sum;
    float_lanes<loader_at, l2sq_family_t>(a, b, n, &sum);
    *result = sum;
}

template <typename loader_at>
void l2_float(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sum;
    float_lanes<loader_at, l2sq_family_t>(a, b, n, &sum);
    *result = sqrt_f32(static_cast<float>(sum));
}

// 64-bit float lanes (f64 data).

template <typename family_at> struct f64_family_t;

template <> struct f64_family_t<l2sq_family_t> {
    static constexpr int sums = 1;
    static void step(__m256d* s, __m256d x, __m256d y) noexcept {
        __m256d const d = _mm256_sub_pd(x, y);
        s[0] = _mm256_fmadd_pd(d, d, s[0]);
    }
    static void scalar(double* s, double x, double y) noexcept {
        double const d = x - y;
        s[0] += d * d;
    }
};

template <> struct f64_family_t<cos_family_t> {
    static constexpr int sums = 3;
    static void step(__m256d* s, __m256d x, __m256d y) noexcept {
        s[0] = _mm256_fmadd_pd(x, y, s[0]);
        s[1] = _mm256_fmadd_pd(x, x, s[1]);
        s[2] = _mm256_fmadd_pd(y, y, s[2]);
    }
    static void scalar(double* s, double x, double y) noexcept {
        s[0] += x * y;
        s[1] += x * x;
        s[2] += y * y;
    }
};

template <typename family_at>
void double_lanes(void const* a_raw, void const* b_raw, std::uint64_t n, double* out) noexcept {
    using family_t = f64_family_t<family_at>;
    constexpr int sums = family_t::sums;
    constexpr int sets = 4;
    auto const* a = static_cast<double const*>(a_raw);
    auto const* b = static_cast<double const*>(b_raw);

    __m256d acc[sets][sums];
    for (auto& set : acc)
        for (auto& lanes : set)
            lanes = _mm256_setzero_pd();

    std::uint64_t i = 0;
    for (; i + 4 * sets <= n; i += 4 * sets)
        for (int k = 0; k != sets; ++k)
            family_t::step(acc[k], _mm256_loadu_pd(a + i + 4 * k), _mm256_loadu_pd(b + i + 4 * k));
    for (; i + 4 <= n; i += 4)
        family_t::step(acc[0], _mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i));
    for (int s = 0; s != sums; ++s)
        out[s] = reduce_f64(_mm256_add_pd(_mm256_add_pd(acc[0][s], acc[1][s]), _mm256_add_pd(acc[2][s], acc[3][s])));
    for (; i != n; ++i)
        family_t::scalar(out, a[i], b[i]);
}

// Integer lanes (i8 and u8 data): 32 elements per block, widened to 16-bit lanes and summed pairwise into
// two 32-bit accumulators (low and high half of the block). A lane gains at most 2 * 255^2 per block, so the
// 32-bit lanes are moved into 64-bit sums every `blocks_per_flush` blocks and can never overflow.

constexpr std::uint64_t blocks_per_flush = 8192;

// Loaders of 16 elements widened to 16-bit lanes (the widening reads its 16 bytes straight from memory).
struct i8_widen_t {
    using element_t = std::int8_t;
    static __m256i load(std::int8_t const* p) noexcept {
        return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
    }
};

struct u8_widen_t {
    using element_t = std::uint8_t;
    static __m256i load(std::uint8_t const* p) noexcept {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
    }
};

struct int_dot_family_t {
    static constexpr int sums = 1;
    static void step(__m256i* s, __m256i x, __m256i y) noexcept {
        s[0] = _mm256_add_epi32(s[0], _mm256_madd_epi16(x, y));
    }
    static void scalar(std::int64_t* s, std::int32_t x, std::int32_t y) noexcept { s[0] += x * y; }
};

struct int_l2sq_family_t {
    static constexpr int sums = 1;
    static void step(__m256i* s, __m256i x, __m256i y) noexcept {
        __m256i const d = _mm256_sub_epi16(x, y);
        s[0] = _mm256_add_epi32(s[0], _mm256_madd_epi16(d, d));
    }
    static void scalar(std::int64_t* s, std::int32_t x, std::int32_t y) noexcept {
        std::int32_t const d = x - y;
        s[0] += d * d;
    }
};

struct int_cos_family_t {
    static constexpr int sums = 3;
    static void step(__m256i* s, __m256i x, __m256i y) noexcept {
        s[0] = _mm256_add_epi32(s[0], _mm256_madd_epi16(x, y));
        s[1] = _mm256_add_epi32(s[1], _mm256_madd_epi16(x, x));
        s[2] = _mm256_add_epi32(s[2], _mm256_madd_epi16(y, y));
    }
    static void scalar(std::int64_t* s, std::int32_t x, std::int32_t y) noexcept {
        s[0] += x * y;
        s[1] += x * x;
        s[2] += y * y;
    }
};

template <typename widen_at, typename family_at>
void integer_lanes(void const* a_raw, void const* b_raw, std::uint64_t n, std::int64_t* out) noexcept {
    using element_t = typename widen_at::element_t;
    constexpr int sums = family_at::sums;
    auto const* a = static_cast<element_t const*>(a_raw);
    auto const* b = static_cast<element_t const*>(b_raw);
    for (int s = 0; s != sums; ++s)
        out[s] = 0;

    std::uint64_t i = 0;
    while (i + 16 <= n) {
        __m256i low[sums], high[sums];
        for (int s = 0; s != sums; ++s)
            low[s] = high[s] = _mm256_setzero_si256();
        std::uint64_t const blocks = (n - i) / 32 < blocks_per_flush ? (n - i) / 32 : blocks_per_flush;
        for (std::uint64_t block = 0; block != blocks; ++block, i += 32) {
            family_at::step(low, widen_at::load(a + i), widen_at::load(b + i));
            family_at::step(high, widen_at::load(a + i + 16), widen_at::load(b + i + 16));
        }
        // A remainder of 16 or more elements takes one more half block: the sums are exact integers, so
        // this gives the same result as adding those elements one by one, only sooner.
        if (blocks != blocks_per_flush && i + 16 <= n) {
            family_at::step(low, widen_at::load(a + i), widen_at::load(b + i));
            i += 16;
        }
        // Within one flush a lane holds at most 8192 * 2 * 255^2 + 2 * 255^2 < 2^30 per half, so the two
        // halves add without overflow before the one 64-bit reduction.
        for (int s = 0; s != sums; ++s)
            out[s] += reduce_i32(_mm256_add_epi32(low[s], high[s]));
    }
    for (; i != n; ++i)
        family_at::scalar(out, a[i], b[i]);
}

template <typename widen_at>
void dot_integer(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    std::int64_t sum;
    integer_lanes<widen_at, int_dot_family_t>(a, b, n, &sum);
    *result = static_cast<vexlane_distance_t>(sum);
}

template <typename widen_at>
void l2sq_integer(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    std::int64_t sum;
    integer_lanes<widen_at, int_l2sq_family_t>(a, b, n, &sum);
    *result = static_cast<vexlane_distance_t>(sum);
}

template <typename widen_at>
void l2_integer(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    std::int64_t sum;
    integer_lanes<widen_at, int_l2sq_family_t>(a, b, n, &sum);
    *result = sqrt_f32(static_cast<float>(sum));
}

template <typename widen_at>
void cos_integer(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    std::int64_t sums[3];
    integer_lanes<widen_at, int_cos_family_t>(a, b, n, sums);
    *result = cos_finish_f32(static_cast<double>(sums[0]), static_cast<double>(sums[1]),
                             static_cast<double>(sums[2]));
}

// Complex dot and vdot on float lanes. Two accumulators: the lane-wise products (ar*br, ai*bi) and the
// products with every pair of b swapped (ar*bi, ai*br). dot negates ai*bi and takes the real part from the
// first, the imaginary part from the second; vdot negates ai*br instead.

template <typename loader_at, bool conjugate_ak>
void complex_dot(void const* a_raw, void const* b_raw, std::uint64_t n, vexlane_distance_t* result) noexcept {
    using element_t = typename loader_at::element_t;
    auto const* a = static_cast<element_t const*>(a_raw);
    auto const* b = static_cast<element_t const*>(b_raw);
    std::uint64_t const scalars = 2 * n;

    __m256 plain[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 swapped[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    std::uint64_t i = 0;
    for (; i + 16 <= scalars; i += 16)
        for (int k = 0; k != 2; ++k) {
            __m256 const x = loader_at::load(a + i + 8 * k);
            __m256 const y = loader_at::load(b + i + 8 * k);
            plain[k] = _mm256_fmadd_ps(x, y, plain[k]);
            swapped[k] = _mm256_fmadd_ps(x, _mm256_permute_ps(y, 0xB1), swapped[k]);
        }
    for (; i + 8 <= scalars; i += 8) {
        __m256 const x = loader_at::load(a + i);
        __m256 const y = loader_at::load(b + i);
        plain[0] = _mm256_fmadd_ps(x, y, plain[0]);
        swapped[0] = _mm256_fmadd_ps(x, _mm256_permute_ps(y, 0xB1), swapped[0]);
    }

    // Flipping the sign bit of every 64-bit lane negates the odd (second) float of each pair.
    __m256 const odd_sign = _mm256_castsi256_ps(_mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull)));
    __m256 plain_sum = _mm256_add_ps(plain[0], plain[1]);
    __m256 swapped_sum = _mm256_add_ps(swapped[0], swapped[1]);
    if constexpr (conjugate_ak)
        swapped_sum = _mm256_xor_ps(swapped_sum, odd_sign);
    else
        plain_sum = _mm256_xor_ps(plain_sum, odd_sign);
    double real = reduce_f32(plain_sum);
    double imaginary = reduce_f32(swapped_sum);

    for (; i != scalars; i += 2) {
        float ar, ai, br, bi;
        if constexpr (std::is_same_v<loader_at, f32_loader_t>) {
            ar = a[i], ai = a[i + 1], br = b[i], bi = b[i + 1];
        } else {
            ar = f16_to_f32(a[i]), ai = f16_to_f32(a[i + 1]), br = f16_to_f32(b[i]), bi = f16_to_f32(b[i + 1]);
        }
        if constexpr (conjugate_ak) {
            real += static_cast<double>(ar * br + ai * bi);
            imaginary += static_cast<double>(ar * bi - ai * br);
        } else {
            real += static_cast<double>(ar * br - ai * bi);
            imaginary += static_cast<double>(ar * bi + ai * br);
        }
    }
    result[0] = real;
    result[1] = imaginary;
}

} // namespace

void haswell_dot_i8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    dot_integer<i8_widen_t>(a, b, n, result);
}
void haswell_dot_u8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    dot_integer<u8_widen_t>(a, b, n, result);
}
void haswell_dot_f16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    dot_float<f16_loader_t>(a, b, n, result);
}
void haswell_dot_bf16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    dot_float<bf16_loader_t>(a, b, n, result);
}
void haswell_dot_f32(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    dot_float<f32_loader_t>(a, b, n, result);
}
void haswell_dot_f16c(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    complex_dot<f16_loader_t, false>(a, b, n, result);
}
void haswell_dot_f32c(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    complex_dot<f32_loader_t, false>(a, b, n, result);
}
void haswell_vdot_f16c(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    complex_dot<f16_loader_t, true>(a, b, n, result);
}
void haswell_vdot_f32c(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    complex_dot<f32_loader_t, true>(a, b, n, result);
}

void haswell_cos_i8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    cos_integer<i8_widen_t>(a, b, n, result);
}
void haswell_cos_u8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    cos_integer<u8_widen_t>(a, b, n, result);
}
void haswell_cos_f16_256(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sums[3];
    float_lanes<f16_loader_t, cos_family_t>(a, b, n, sums);
    *result = cos_finish_f32(sums[0], sums[1], sums[2]);
}
void haswell_cos_bf16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sums[3];
    float_lanes<bf16_loader_t, cos_family_t>(a, b, n, sums);
    *result = cos_finish_f32(sums[0], sums[1], sums[2]);
}
void haswell_cos_f32_256(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sums[3];
    float_lanes<f32_loader_t, cos_family_t>(a, b, n, sums);
    *result = cos_finish_f64(sums[0], sums[1], sums[2]);
}
void haswell_cos_f64(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sums[3];
    double_lanes<cos_family_t>(a, b, n, sums);
    double const ab = sums[0], a2 = sums[1], b2 = sums[2];
    if (!(a2 != 0) && !(b2 != 0)) {
        *result = 0;
        return;
    }
    if (!(ab != 0)) {
        *result = 1;
        return;
    }
    // f64 norms may lie far outside the float range that the processor's reciprocal square root accepts,
    // so f64 takes the 64-bit square root.
    double const distance = 1.0 - ab * ((1.0 / sqrt_f64(a2)) * (1.0 / sqrt_f64(b2)));
    *result = distance > 0 ? distance : 0;
}

void haswell_l2sq_i8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2sq_integer<i8_widen_t>(a, b, n, result);
}
void haswell_l2sq_u8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2sq_integer<u8_widen_t>(a, b, n, result);
}
void haswell_l2sq_f16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2sq_float<f16_loader_t>(a, b, n, result);
}
void haswell_l2sq_bf16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2sq_float<bf16_loader_t>(a, b, n, result);
}
void haswell_l2sq_f32(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2sq_float<f32_loader_t>(a, b, n, result);
}
void haswell_l2sq_f64(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sum;
    double_lanes<l2sq_family_t>(a, b, n, &sum);
    *result = sum;
}

void haswell_l2_i8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2_integer<i8_widen_t>(a, b, n, result);
}
void haswell_l2_u8(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2_integer<u8_widen_t>(a, b, n, result);
}
void haswell_l2_f16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2_float<f16_loader_t>(a, b, n, result);
}
void haswell_l2_bf16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2_float<bf16_loader_t>(a, b, n, result);
}
void haswell_l2_f32(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    l2_float<f32_loader_t>(a, b, n, result);
}
void haswell_l2_f64(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    double sum;
    double_lanes<l2sq_family_t>(a, b, n, &sum);
    *result = sqrt_f64(sum);
}

// The f32 and f16 cosines hand their work to the 512-bit loop where the processor has it: the same results,
// fewer multiply-adds issued (see avx512_dense.cpp).
void haswell_cos_f16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    if (wide_registers())
        return avx512_cos_f16(a, b, n, result);
    haswell_cos_f16_256(a, b, n, result);
}
void haswell_cos_f32(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept {
    if (wide_registers())
        return avx512_cos_f32(a, b, n, result);
    haswell_cos_f32_256(a, b, n, result);
}

} // namespace korvane
} // namespace vemo
