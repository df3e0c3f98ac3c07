#pragma once
// Kernels over the 8-bit and 4-bit codes an index can walk its graph on (quantization/scalar_quantizer.h). A row
// holds a whole number of blocks of codes, zero beyond the dimensions, and every weight and step beyond the
// dimensions is zero, so that no kernel has a remainder to finish. 8-bit codes come in blocks of 32, one byte
// each. 4-bit codes come in blocks of 64 packed in 32 bytes: byte i of a block holds code i in its low half and
// code 32 + i in its high half, so that one mask and one shift unpack a 256-bit load into two runs of 32 codes.
// Sums of integer products are exact; the float sums differ between the twins only by the order of their
// additions.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vemo {
namespace korvane {

/// Codes per block: rows are padded to a whole number of blocks.
constexpr std::size_t code_block(unsigned bits) noexcept { return bits == 4 ? 64 : 32; }

/// The weights of a prepared query: 16 bits against 8-bit codes, 8 bits against 4-bit codes (whose products
/// with 4-bit codes fit the 16-bit pair sums of vpmaddubsw and the byte products of vpdpbusd).
template <unsigned bits_ak> using code_weight_t = std::conditional_t<bits_ak == 4, std::int8_t, std::int16_t>;

struct code_kernels_t {
    /// Sum of weights[i] x codes[i]: the part of an asymmetric distance that depends on the row. `weights` are
    /// code_weight_t of the codes' bits. The caller bounds the weights so that no partial sum leaves 32 bits.
    std::int32_t (*weighted_sum)(std::uint8_t const* codes, void const* weights, std::size_t padded);
    /// Sum of (steps[i] x (a[i] - b[i]))^2, steps at most 127.
    float (*stepped_l2sq)(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps, std::size_t padded);
    /// Sum of (steps[i] x a[i]) x (steps[i] x b[i]), steps at most 127.
    float (*stepped_dot)(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps, std::size_t padded);
};

/// Kernels over codes of `bits` (8 or 4); `padded` always counts codes, not bytes.
code_kernels_t serial_code_kernels(unsigned bits) noexcept;
#if defined(__x86_64__)
code_kernels_t haswell_code_kernels(unsigned bits) noexcept;
/// The haswell kernels with weighted sums on AVX-VNNI (vpdpbusd, vpdpwssd); only for processors that have it.
code_kernels_t avx_vnni_code_kernels(unsigned bits) noexcept;
#elif defined(__aarch64__)
/// On the ASIMD every aarch64 processor has.
code_kernels_t neon_code_kernels(unsigned bits) noexcept;
#endif
/// The best kernels the processor runs: on x86-64 AVX-VNNI, else haswell (AVX2), else serial; on aarch64 NEON;
/// detected once.
code_kernels_t best_code_kernels(unsigned bits) noexcept;

} // namespace korvane
} // namespace vemo
