#pragma once
// The haswell kernels (AVX2, FMA, F16C): haswell_<family>_<datatype> for every row of kernel_list.h whose haswell
// column says so, with the parameters of the row's shape. They are the same in both math modes, need no alignment
// and never read (fma and wsum: write) past the end of any array; their references are the serial twins of the
// same rows. Definitions by family: haswell_dense.cpp (dot, vdot, cos, l2sq, l2), haswell_binary.cpp (hamming,
// jaccard, kl, js), haswell_curved.cpp (bilinear, mahalanobis), haswell_elementwise.cpp (fma, wsum).

#include <cstdint>

#include "kernels/kernel_list.h"
#include "kernels/vexlane_types.h"

namespace vemo {
namespace korvane {

#define KORVANE_HASWELL_DECLARATION_haswell(family, datatype, shape)                                              \
    void haswell_##family##_##datatype(KORVANE_PARAMETERS_##shape) noexcept;
#define KORVANE_HASWELL_DECLARATION_none(family, datatype, shape)
#define KORVANE_HASWELL_DECLARATION_(family, datatype, shape, haswell)                                             \
    KORVANE_HASWELL_DECLARATION_##haswell(family, datatype, shape)

KORVANE_KERNEL_LIST(KORVANE_HASWELL_DECLARATION_)

#undef KORVANE_HASWELL_DECLARATION_
#undef KORVANE_HASWELL_DECLARATION_none
#undef KORVANE_HASWELL_DECLARATION_haswell

} // namespace korvane
} // namespace vemo
