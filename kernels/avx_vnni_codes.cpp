// Weighted sums of the code kernels on AVX-VNNI, which fuses the multiplication and the accumulation: vpdpbusd
// multiplies the unpacked 4-bit codes by the 8-bit weights, vpdpwssd the widened 8-bit codes by the 16-bit
// weights, each adding its pair or quad sums into 32-bit lanes, so that the results equal the haswell kernels'.
// A fused accumulation waits for the one before it, so four accumulators run side by side. Only these functions
// are compiled for AVX-VNNI (a target attribute, whatever the build's flags); best_code_kernels calls into them
// only on processors that have it.

#include "kernels/code_kernels.h"

#include <immintrin.h>

#include "kernels/haswell_codes.h"

namespace vemo {
namespace korvane {
namespace {

#define KORVANE_AVX_VNNI __attribute__((target("avxvnni")))

KORVANE_AVX_VNNI std::int32_t weighted_sum8(std::uint8_t const* codes, void const* weights_bytes,
                                            std::size_t padded) noexcept {
    auto const* weights = static_cast<std::int16_t const*>(weights_bytes);
    __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t i = 0;
    for (; i + 64 <= padded; i += 64)
        for (std::size_t r = 0; r != 4; ++r)
            s[r] = _mm256_dpwssd_avx_epi32(s[r], widen16_at(codes + i + 16 * r), load32(weights + i + 16 * r));
    for (; i != padded; i += 32)
        for (std::size_t r = 0; r != 2; ++r)
            s[r] = _mm256_dpwssd_avx_epi32(s[r], widen16_at(codes + i + 16 * r), load32(weights + i + 16 * r));
    return reduce_epi32(_mm256_add_epi32(_mm256_add_epi32(s[0], s[1]), _mm256_add_epi32(s[2], s[3])));
}

KORVANE_AVX_VNNI std::int32_t weighted_sum4(std::uint8_t const* codes, void const* weights_bytes,
                                            std::size_t padded) noexcept {
    auto const* weights = static_cast<std::int8_t const*>(weights_bytes);
    __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t i = 0;
    for (; i + 128 <= padded; i += 128, codes += 64)
        for (std::size_t r = 0; r != 2; ++r) {
            __m256i const bytes = load32(codes + 32 * r);
            s[2 * r] = _mm256_dpbusd_avx_epi32(s[2 * r], unpack_low(bytes), load32(weights + i + 64 * r));
            s[2 * r + 1] = _mm256_dpbusd_avx_epi32(s[2 * r + 1], unpack_high(bytes), load32(weights + i + 64 * r + 32));
        }
    if (i != padded) {
        __m256i const bytes = load32(codes);
        s[0] = _mm256_dpbusd_avx_epi32(s[0], unpack_low(bytes), load32(weights + i));
        s[1] = _mm256_dpbusd_avx_epi32(s[1], unpack_high(bytes), load32(weights + i + 32));
    }
    return reduce_epi32(_mm256_add_epi32(_mm256_add_epi32(s[0], s[1]), _mm256_add_epi32(s[2], s[3])));
}

#undef KORVANE_AVX_VNNI

} // namespace

code_kernels_t avx_vnni_code_kernels(unsigned bits) noexcept {
    code_kernels_t kernels = haswell_code_kernels(bits);
    kernels.weighted_sum = bits == 4 ? weighted_sum4 : weighted_sum8;
    return kernels;
}

} // namespace korvane
} // namespace vemo
