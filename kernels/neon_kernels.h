#pragma once
// The NEON kernels of aarch64 builds, neon_<family>_<datatype>, with the dense parameters of kernel_list.h. Like
// the haswell kernels they are the same in both math modes, need no alignment, never read past the end of an
// array, and are tested against the serial twins of their rows. One file per instruction set:
// - neon_dense.cpp: f32 data on the ASIMD every aarch64 processor has (family `neon`);
// - neon_f16_dense.cpp: f16 data, compiled for armv8.2-a+fp16 (family `neon_f16`: HWCAP_FPHP and HWCAP_ASIMDHP);
// - neon_i8_dense.cpp: i8 data on the dot-product instructions, compiled for armv8.2-a+dotprod (family `neon_i8`:
//   HWCAP_ASIMDDP).
// The files built for an extension hold nothing but their kernels and helpers of internal linkage: an inline
// function of a shared header instantiated there could be the copy the linker keeps, and run on a processor
// without the extension.

#include <cstdint>

#include "kernels/kernel_list.h"
#include "kernels/vexlane_types.h"

// clang-format off
/// X(family, datatype, capability): the rows of kernel_list.h that have a NEON kernel, and the family it needs.
#define KORVANE_NEON_KERNEL_LIST(X)   \
    X(dot,  f32, vexlane_cap_neon)     \
    X(cos,  f32, vexlane_cap_neon)     \
    X(l2sq, f32, vexlane_cap_neon)     \
    X(l2,   f32, vexlane_cap_neon)     \
    X(dot,  f16, vexlane_cap_neon_f16) \
    X(cos,  f16, vexlane_cap_neon_f16) \
    X(l2sq, f16, vexlane_cap_neon_f16) \
    X(l2,   f16, vexlane_cap_neon_f16) \
    X(dot,  i8,  vexlane_cap_neon_i8)  \
    X(cos,  i8,  vexlane_cap_neon_i8)  \
    X(l2sq, i8,  vexlane_cap_neon_i8)  \
    X(l2,   i8,  vexlane_cap_neon_i8)
// clang-format on

namespace vemo {
namespace korvane {

#define KORVANE_NEON_DECLARATION_(family, datatype, capability)                                                    \
    void neon_##family##_##datatype(KORVANE_PARAMETERS_dense) noexcept;
KORVANE_NEON_KERNEL_LIST(KORVANE_NEON_DECLARATION_)
#undef KORVANE_NEON_DECLARATION_

} // namespace korvane
} // namespace vemo
