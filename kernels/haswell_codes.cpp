// AVX2 code kernels. Codes are widened (4-bit ones unpacked) to 16 bits, 16 at a time, and multiplied pairwise into 32-bit lanes
// (vpmaddwd): at most 255 x 127 per factor, so the pair sums of the stepped kernels stay below 2^31 and are
// turned into floats at once, while the weighted sum keeps integer lanes, bounded by its caller.

#include "kernels/code_kernels.h"

#include <immintrin.h>

#include "kernels/kernel_lookup.h"
#include "kernels/serial_codes.h"

namespace vemo {
namespace korvane {
namespace {

__m256i widen16(std::uint8_t const* p) noexcept {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
}
__m256i load16(std::int16_t const* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p)); }

float reduce_ps(__m256 v) noexcept {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

/// The 32 codes of a block at `row`, widened to 16-bit lanes: codes 0-15 in `first`, 16-31 in `second`.
template <unsigned bits_ak> struct block_t {
    static constexpr std::size_t bytes_k = bits_ak == 8 ? 32 : 16;
    static void load(std::uint8_t const* row, __m256i& first, __m256i& second) noexcept {
        if constexpr (bits_ak == 8) {
            first = widen16(row);
            second = widen16(row + 16);
        } else {
            __m128i const packed = _mm_loadu_si128(reinterpret_cast<__m128i const*>(row));
            __m128i const low_bits = _mm_set1_epi8(15);
            first = _mm256_cvtepu8_epi16(_mm_and_si128(packed, low_bits));
            second = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(packed, 4), low_bits));
        }
    }
};

template <unsigned bits_ak>
std::int32_t haswell_weighted_sum(std::uint8_t const* codes, std::int16_t const* weights, std::size_t padded) noexcept {
    using block = block_t<bits_ak>;
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    for (std::size_t i = 0; i != padded; i += 32, codes += block::bytes_k) {
        __m256i c0, c1;
        block::load(codes, c0, c1);
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(c0, load16(weights + i)));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(c1, load16(weights + i + 16)));
    }
    __m256i const s = _mm256_add_epi32(s0, s1);
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_unpackhi_epi64(t, t));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 1));
    return _mm_cvtsi128_si32(t);
}

/// Sums, over the codes of rows a and b, the 32-bit pair sums `pairs(a_codes, b_codes, steps)` gives for 16 lanes of
/// widened codes, turned into floats at once.
template <unsigned bits_ak, typename pairs_at>
float stepped_sum(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps, std::size_t padded,
                  pairs_at pairs) noexcept {
    using block = block_t<bits_ak>;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    for (std::size_t i = 0; i != padded; i += 32, a += block::bytes_k, b += block::bytes_k) {
        __m256i a0, a1, b0, b1;
        block::load(a, a0, a1);
        block::load(b, b0, b1);
        s0 = _mm256_add_ps(s0, _mm256_cvtepi32_ps(pairs(a0, b0, load16(steps + i))));
        s1 = _mm256_add_ps(s1, _mm256_cvtepi32_ps(pairs(a1, b1, load16(steps + i + 16))));
    }
    return reduce_ps(_mm256_add_ps(s0, s1));
}

template <unsigned bits_ak>
float haswell_stepped_l2sq(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps,
                           std::size_t padded) noexcept {
    return stepped_sum<bits_ak>(a, b, steps, padded, [](__m256i x, __m256i y, __m256i w) {
        __m256i const d = _mm256_mullo_epi16(_mm256_sub_epi16(x, y), w);
        return _mm256_madd_epi16(d, d);
    });
}

template <unsigned bits_ak>
float haswell_stepped_dot(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps,
                          std::size_t padded) noexcept {
    return stepped_sum<bits_ak>(a, b, steps, padded, [](__m256i x, __m256i y, __m256i w) {
        return _mm256_madd_epi16(_mm256_mullo_epi16(x, w), _mm256_mullo_epi16(y, w));
    });
}

} // namespace

code_kernels_t serial_code_kernels(unsigned bits) noexcept {
    if (bits == 4)
        return {serial_weighted_sum<4>, serial_stepped_l2sq<4>, serial_stepped_dot<4>};
    return {serial_weighted_sum<8>, serial_stepped_l2sq<8>, serial_stepped_dot<8>};
}

code_kernels_t haswell_code_kernels(unsigned bits) noexcept {
    if (bits == 4)
        return {haswell_weighted_sum<4>, haswell_stepped_l2sq<4>, haswell_stepped_dot<4>};
    return {haswell_weighted_sum<8>, haswell_stepped_l2sq<8>, haswell_stepped_dot<8>};
}

code_kernels_t best_code_kernels(unsigned bits) noexcept {
    static bool const haswell = detect_capabilities() & vexlane_cap_haswell;
    return haswell ? haswell_code_kernels(bits) : serial_code_kernels(bits);
}

} // namespace korvane
} // namespace vemo
