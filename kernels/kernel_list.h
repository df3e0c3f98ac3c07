#pragma once
// The kernel list: one row per (family, datatype) that has a kernel, and the only place kernels are enumerated.
// The lookup table (kernel_lookup.cpp), the haswell declarations (haswell_kernels.h), the exported entry points,
// their priming and the check that vexlane.h declares each of them (vexlane.cpp) all expand it. Adding a kernel
// is adding its row here, its serial twin and, when it has one, its haswell kernel; vexlane.h spells each entry
// point out for the users of the C interface and must gain the declaration too (vexlane.cpp fails to compile
// without it).
//
// A row is X(family, datatype, shape, haswell):
// - family: the metric kind vexlane_metric_<family>, also the entry point vexlane_<family>_<datatype>;
// - datatype: vexlane_datatype_<datatype>;
// - shape: the parameters of the kernel and of its entry point, KORVANE_PARAMETERS_<shape> below;
// - every row has its serial twin serial_<family>_<datatype><math_mode_t> (serial_*.h): an entry point exists
//   exactly where a serial kernel does;
// - haswell: `haswell` when haswell_<family>_<datatype> exists, `none` otherwise.
// The rows are in the order in which vexlane_capabilities primes the entry points.

#include <type_traits>

#include "kernels/vexlane_types.h"

// clang-format off
#define KORVANE_KERNEL_LIST(X)                 \
    /* family      datatype shape   haswell */ \
    X(dot,         i8,      dense,  haswell)   \
    X(dot,         u8,      dense,  haswell)   \
    X(dot,         f16,     dense,  haswell)   \
    X(dot,         bf16,    dense,  haswell)   \
    X(dot,         f32,     dense,  haswell)   \
    X(dot,         f64,     dense,  none)      \
    X(dot,         f16c,    dense,  haswell)   \
    X(dot,         bf16c,   dense,  none)      \
    X(dot,         f32c,    dense,  haswell)   \
    X(dot,         f64c,    dense,  none)      \
    X(vdot,        f16c,    dense,  haswell)   \
    X(vdot,        bf16c,   dense,  none)      \
    X(vdot,        f32c,    dense,  haswell)   \
    X(vdot,        f64c,    dense,  none)      \
    X(cos,         i8,      dense,  haswell)   \
    X(cos,         u8,      dense,  haswell)   \
    X(cos,         f16,     dense,  haswell)   \
    X(cos,         bf16,    dense,  haswell)   \
    X(cos,         f32,     dense,  haswell)   \
    X(cos,         f64,     dense,  haswell)   \
    X(l2sq,        i8,      dense,  haswell)   \
    X(l2sq,        u8,      dense,  haswell)   \
    X(l2sq,        f16,     dense,  haswell)   \
    X(l2sq,        bf16,    dense,  haswell)   \
    X(l2sq,        f32,     dense,  haswell)   \
    X(l2sq,        f64,     dense,  haswell)   \
    X(l2,          i8,      dense,  haswell)   \
    X(l2,          u8,      dense,  haswell)   \
    X(l2,          f16,     dense,  haswell)   \
    X(l2,          bf16,    dense,  haswell)   \
    X(l2,          f32,     dense,  haswell)   \
    X(l2,          f64,     dense,  haswell)   \
    X(hamming,     b8,      dense,  haswell)   \
    X(jaccard,     b8,      dense,  haswell)   \
    X(kl,          f16,     dense,  haswell)   \
    X(kl,          bf16,    dense,  none)      \
    X(kl,          f32,     dense,  none)      \
    X(kl,          f64,     dense,  none)      \
    X(js,          f16,     dense,  haswell)   \
    X(js,          bf16,    dense,  none)      \
    X(js,          f32,     dense,  none)      \
    X(js,          f64,     dense,  none)      \
    X(intersect,   u16,     sparse, none)      \
    X(intersect,   u32,     sparse, none)      \
    X(bilinear,    f64,     curved, none)      \
    X(bilinear,    f64c,    curved, none)      \
    X(mahalanobis, f64,     curved, none)      \
    X(bilinear,    f32,     curved, none)      \
    X(bilinear,    f32c,    curved, none)      \
    X(mahalanobis, f32,     curved, none)      \
    X(bilinear,    f16,     curved, haswell)   \
    X(bilinear,    f16c,    curved, none)      \
    X(mahalanobis, f16,     curved, haswell)   \
    X(bilinear,    bf16,    curved, haswell)   \
    X(bilinear,    bf16c,   curved, none)      \
    X(mahalanobis, bf16,    curved, haswell)   \
    X(wsum,        f64,     wsum,   haswell)   \
    X(wsum,        f32,     wsum,   haswell)   \
    X(wsum,        f16,     wsum,   haswell)   \
    X(wsum,        bf16,    wsum,   haswell)   \
    X(wsum,        i8,      wsum,   haswell)   \
    X(wsum,        u8,      wsum,   haswell)   \
    X(fma,         f64,     fma,    haswell)   \
    X(fma,         f32,     fma,    haswell)   \
    X(fma,         f16,     fma,    haswell)   \
    X(fma,         bf16,    fma,    haswell)   \
    X(fma,         i8,      fma,    haswell)   \
    X(fma,         u8,      fma,    haswell)
// clang-format on

// The parameters of each shape, and the same names as the arguments of a forwarding call. Every shape ends in
// `result`: a distance (two for complex dot, vdot and bilinear) for dense, sparse and curved; n elements of the
// datatype for fma and wsum. vexlane_types.h names the pointer types: vexlane_metric_<shape>_punned_t and
// vexlane_kernel_<shape>_punned_t.
#define KORVANE_PARAMETERS_dense void const* a, void const* b, uint64_t n, vexlane_distance_t* result
#define KORVANE_ARGUMENTS_dense a, b, n, result
#define KORVANE_PARAMETERS_sparse \
    void const* a, void const* b, uint64_t a_length, uint64_t b_length, vexlane_distance_t* result
#define KORVANE_ARGUMENTS_sparse a, b, a_length, b_length, result
#define KORVANE_PARAMETERS_curved void const* a, void const* b, void const* c, uint64_t n, vexlane_distance_t* result
#define KORVANE_ARGUMENTS_curved a, b, c, n, result
#define KORVANE_PARAMETERS_fma \
    void const* a, void const* b, void const* c, uint64_t n, double alpha, double beta, void* result
#define KORVANE_ARGUMENTS_fma a, b, c, n, alpha, beta, result
#define KORVANE_PARAMETERS_wsum void const* a, void const* b, uint64_t n, double alpha, double beta, void* result
#define KORVANE_ARGUMENTS_wsum a, b, n, alpha, beta, result

/// The function pointer type of a shape.
#define KORVANE_KERNEL_POINTER(shape) void (*)(KORVANE_PARAMETERS_##shape)

static_assert(std::is_same<KORVANE_KERNEL_POINTER(dense), vexlane_metric_dense_punned_t>::value, "dense shape");
static_assert(std::is_same<KORVANE_KERNEL_POINTER(sparse), vexlane_metric_sparse_punned_t>::value, "sparse shape");
static_assert(std::is_same<KORVANE_KERNEL_POINTER(curved), vexlane_metric_curved_punned_t>::value, "curved shape");
static_assert(std::is_same<KORVANE_KERNEL_POINTER(fma), vexlane_kernel_fma_punned_t>::value, "fma shape");
static_assert(std::is_same<KORVANE_KERNEL_POINTER(wsum), vexlane_kernel_wsum_punned_t>::value, "wsum shape");
