#pragma once
// What the capability word is computed from, kept apart from the query itself so that the composition can be
// checked against made-up processors: the CPUID registers on x86-64, the AT_HWCAP word on aarch64.

#include <cstdint>

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include "kernels/vexlane_types.h"

namespace vemo {
namespace korvane {

#if defined(__x86_64__)

struct cpuid_registers_t {
    std::uint32_t leaf1_ecx = 0;   // FMA (bit 12), OSXSAVE (27), F16C (29)
    std::uint32_t leaf7_ebx = 0;   // AVX2 (5), AVX512F (16), AVX512_IFMA (21)
    std::uint32_t leaf7_ecx = 0;   // AVX512_VBMI2 (6), AVX512_VNNI (11), AVX512_BITALG (12), AVX512_VPOPCNTDQ (14)
    std::uint32_t leaf7_edx = 0;   // AVX512_VP2INTERSECT (8), AVX512_FP16 (23)
    std::uint32_t leaf7_1_eax = 0; // AVX_VNNI (4), AVX512_BF16 (5)
};

/// Runs CPUID leaf 1, leaf 7 sub-leaf 0 and leaf 7 sub-leaf 1.
cpuid_registers_t read_cpuid_registers() noexcept;

/// The capability word of a processor with these registers; `serial` is always set.
vexlane_capability_t compose_capabilities(cpuid_registers_t const& registers) noexcept;

#elif defined(__aarch64__)

// The AT_HWCAP bits of Linux on aarch64 that choose the NEON families.
constexpr unsigned long arm_hwcap_asimd = HWCAP_ASIMD;
constexpr unsigned long arm_hwcap_fphp = HWCAP_FPHP;
constexpr unsigned long arm_hwcap_asimdhp = HWCAP_ASIMDHP;
constexpr unsigned long arm_hwcap_asimddp = HWCAP_ASIMDDP;

/// The capability word of a processor whose AT_HWCAP is `hwcap`: `serial` always, `neon` with ASIMD, `neon_f16`
/// with half-precision arithmetic (FPHP and ASIMDHP), `neon_i8` with the dot-product instructions (ASIMDDP).
vexlane_capability_t compose_capabilities(unsigned long hwcap) noexcept;

#endif

} // namespace korvane
} // namespace vemo
