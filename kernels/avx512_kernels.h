#pragma once
// The cosine kernels of haswell_dense.cpp with their main loops in 512-bit registers (avx512_dense.cpp). Their
// results are bit for bit those of the haswell kernels of the same name, which call them on processors where
// has_avx512_registers() holds; nothing else calls them but the tests.

#include <cstdint>

#include "kernels/vexlane_types.h"

namespace vemo {
namespace korvane {

void avx512_cos_f32(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept;
void avx512_cos_f16(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept;

/// The haswell kernels' own 256-bit loops, which the haswell kernels run where the 512-bit ones are missing;
/// declared for the tests that hold the two to the same results.
void haswell_cos_f32_256(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept;
void haswell_cos_f16_256(void const* a, void const* b, std::uint64_t n, vexlane_distance_t* result) noexcept;

} // namespace korvane
} // namespace vemo
