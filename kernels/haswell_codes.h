#pragma once
// Inline AVX2 pieces shared by the code kernels of haswell_codes.cpp and avx_vnni_codes.cpp: loads, unpacking a
// 256-bit load of 4-bit codes (kernels/code_kernels.h) and summing integer lanes. Static, so that each file keeps its own
// copy, compiled for its own instruction set.

#include <immintrin.h>

#include <cstdint>

namespace vemo {
namespace korvane {

/// Codes 0-31 and 32-63 of a 4-bit block, one per byte.
static inline __m256i unpack_low(__m256i bytes) noexcept { return _mm256_and_si256(bytes, _mm256_set1_epi8(15)); }
static inline __m256i unpack_high(__m256i bytes) noexcept {
    return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(15));
}

/// 32 bytes of codes, weights or steps.
static inline __m256i load32(void const* p) noexcept { return _mm256_loadu_si256(static_cast<__m256i const*>(p)); }
/// 16 codes of one byte each, widened to 16-bit lanes.
static inline __m256i widen16(__m128i bytes) noexcept { return _mm256_cvtepu8_epi16(bytes); }
static inline __m256i widen16_at(std::uint8_t const* p) noexcept {
    return widen16(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
}

static inline std::int32_t reduce_epi32(__m256i s) noexcept {
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_unpackhi_epi64(t, t));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 1));
    return _mm_cvtsi128_si32(t);
}

} // namespace korvane
} // namespace vemo
