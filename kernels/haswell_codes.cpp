// AVX2 code kernels. Against 8-bit codes the weighted sum widens the codes to 16 bits and multiplies them
// pairwise with the 16-bit weights into 32-bit lanes (vpmaddwd); against 4-bit codes it multiplies the unpacked
// codes with 8-bit weights into 16-bit pair sums (vpmaddubsw: at most 2 x 15 x 128, far from saturating) and
// widens those. The stepped kernels widen codes of either size to 16 bits: at most 255 x 127 per factor, so their
// pair sums stay below 2^31 and are turned into floats at once.

#include "kernels/code_kernels.h"

#include <immintrin.h>

#include "kernels/haswell_codes.h"

namespace vemo {
namespace korvane {
namespace {

float reduce_ps(__m256 v) noexcept {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

/// The codes of a block at `row`, widened to 16-bit lanes, 16 codes per register in order.
template <unsigned bits_ak> struct widened_block_t {
    static constexpr std::size_t codes_k = code_block(bits_ak);
    static constexpr std::size_t registers_k = codes_k / 16;
    __m256i codes[registers_k];

    explicit widened_block_t(std::uint8_t const* row) noexcept {
        if constexpr (bits_ak == 8) {
            codes[0] = widen16_at(row);
            codes[1] = widen16_at(row + 16);
        } else {
            __m256i const bytes = load32(row);
            __m256i const low = unpack_low(bytes), high = unpack_high(bytes);
            codes[0] = widen16(_mm256_castsi256_si128(low));
            codes[1] = widen16(_mm256_extracti128_si256(low, 1));
            codes[2] = widen16(_mm256_castsi256_si128(high));
            codes[3] = widen16(_mm256_extracti128_si256(high, 1));
        }
    }
};

std::int32_t weighted_sum8(std::uint8_t const* codes, void const* weights_bytes, std::size_t padded) noexcept {
    auto const* weights = static_cast<std::int16_t const*>(weights_bytes);
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    for (std::size_t i = 0; i != padded; i += 32, codes += 32) {
        widened_block_t<8> const block(codes);
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(block.codes[0], load32(weights + i)));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(block.codes[1], load32(weights + i + 16)));
    }
    return reduce_epi32(_mm256_add_epi32(s0, s1));
}

std::int32_t weighted_sum4(std::uint8_t const* codes, void const* weights_bytes, std::size_t padded) noexcept {
    auto const* weights = static_cast<std::int8_t const*>(weights_bytes);
    __m256i const ones = _mm256_set1_epi16(1);
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    for (std::size_t i = 0; i != padded; i += 64, codes += 32) {
        __m256i const bytes = load32(codes);
        __m256i const low = _mm256_maddubs_epi16(unpack_low(bytes), load32(weights + i));
        __m256i const high = _mm256_maddubs_epi16(unpack_high(bytes), load32(weights + i + 32));
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(low, ones));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(high, ones));
    }
    return reduce_epi32(_mm256_add_epi32(s0, s1));
}

/// Sums, over the codes of rows a and b, the 32-bit pair sums `pairs(a_codes, b_codes, steps)` gives for 16 lanes of
/// widened codes, turned into floats at once.
template <unsigned bits_ak, typename pairs_at>
float stepped_sum(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps, std::size_t padded,
                  pairs_at pairs) noexcept {
    using block_t = widened_block_t<bits_ak>;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    for (std::size_t i = 0; i != padded; i += block_t::codes_k, a += 32, b += 32) {
        block_t const x(a), y(b);
        for (std::size_t r = 0; r != block_t::registers_k; r += 2) {
            s0 = _mm256_add_ps(s0, _mm256_cvtepi32_ps(pairs(x.codes[r], y.codes[r], load32(steps + i + 16 * r))));
            s1 = _mm256_add_ps(
                s1, _mm256_cvtepi32_ps(pairs(x.codes[r + 1], y.codes[r + 1], load32(steps + i + 16 * r + 16))));
        }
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

code_kernels_t haswell_code_kernels(unsigned bits) noexcept {
    if (bits == 4)
        return {weighted_sum4, haswell_stepped_l2sq<4>, haswell_stepped_dot<4>};
    return {weighted_sum8, haswell_stepped_l2sq<8>, haswell_stepped_dot<8>};
}

} // namespace korvane
} // namespace vemo
