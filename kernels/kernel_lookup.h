#pragma once
// Internal C++ interface of the kernel library for the layers above it. The exported C functions
// (vexlane.h) use the approximate build of the serial kernels; the metric layer asks here for the
// math-library build, with the same lookup rule and the same implementation table.

#include "kernels/math_mode.h"
#include "kernels/vexlane_types.h"

namespace vemo {
namespace korvane {

/// Detects the capability word (serial always set): CPUID on x86-64, AT_HWCAP on aarch64. Not cached, primes
/// nothing.
vexlane_capability_t detect_capabilities() noexcept;

#if defined(__x86_64__)
/// Whether the processor has AVX-VNNI (CPUID leaf 7 sub-leaf 1, EAX bit 4): only the code kernels use it, so it
/// stays out of the capability word.
bool has_avx_vnni() noexcept;

/// Whether the processor has AVX-512F and the system saves the 512-bit registers and mask registers across
/// context switches (XCR0 bits 1, 2 and 5 to 7). Only kernels that keep the haswell kernels' results use
/// them, so this too stays out of the capability word.
bool has_avx512_registers() noexcept;
#endif

/// The lookup of vexlane_find_kernel_punned over the kernel set built in `mode`: haswell when viable and
/// present (on aarch64: the NEON kernel when its family is viable), else serial when viable and present, else nothing is stored (an unknown datatype stores a
/// null kernel and capability 0).
void find_kernel(math_mode_t mode, vexlane_metric_kind_t kind, vexlane_datatype_t datatype,
                 vexlane_capability_t supported, vexlane_capability_t allowed, vexlane_kernel_punned_t* kernel_out,
                 vexlane_capability_t* capability_out) noexcept;

} // namespace korvane
} // namespace vemo
