#pragma once
// Kernels over the 8-bit and 4-bit codes an index can walk its graph on (quantization/scalar_quantizer.h). A row
// holds a multiple of 32 codes, zero beyond the dimensions, and every weight and step beyond the dimensions is
// zero, so that no kernel has a remainder to finish. 4-bit codes are packed by blocks of 32: byte i of a block
// holds code i in its low half and code 16 + i in its high half, so that two shifts and masks unpack a block. Sums of integer products are exact; the float sums differ between
// the twins only by the order of their additions.

#include <cstddef>
#include <cstdint>

namespace vemo {
namespace korvane {

/// Rows are padded to a multiple of this many codes.
constexpr std::size_t code_block_k = 32;

struct code_kernels_t {
    /// Sum of weights[i] x codes[i]: the part of an asymmetric distance that depends on the row. The caller
    /// bounds the weights so that no partial sum leaves 32 bits.
    std::int32_t (*weighted_sum)(std::uint8_t const* codes, std::int16_t const* weights, std::size_t padded);
    /// Sum of (steps[i] x (a[i] - b[i]))^2, steps at most 127.
    float (*stepped_l2sq)(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps, std::size_t padded);
    /// Sum of (steps[i] x a[i]) x (steps[i] x b[i]), steps at most 127.
    float (*stepped_dot)(std::uint8_t const* a, std::uint8_t const* b, std::int16_t const* steps, std::size_t padded);
};

/// Kernels over codes of `bits` (8 or 4); `padded` always counts codes, not bytes.
code_kernels_t serial_code_kernels(unsigned bits) noexcept;
code_kernels_t haswell_code_kernels(unsigned bits) noexcept;
/// The haswell kernels when the processor has AVX2, else the serial ones; detected once.
code_kernels_t best_code_kernels(unsigned bits) noexcept;

} // namespace korvane
} // namespace vemo
