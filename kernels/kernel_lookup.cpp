// Capability detection and the implementation table behind both kernel lookups: the exported one (serial
// kernels of the approximate build) and the metric layer's (serial kernels of the math-library build). The
// table has one row per row of kernel_list.h; an aarch64 build adds the NEON rows of neon_kernels.h.

#include "kernels/kernel_lookup.h"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include "kernels/capability_detection.h"
#include "kernels/kernel_list.h"
#if defined(__x86_64__)
#include "kernels/haswell_kernels.h"
#elif defined(__aarch64__)
#include "kernels/neon_kernels.h"
#endif
#include "kernels/serial_binary.h"
#include "kernels/serial_curved.h"
#include "kernels/serial_dense.h"
#include "kernels/serial_elementwise.h"
#include "kernels/serial_sparse.h"

namespace vemo {
namespace korvane {

#if defined(__x86_64__)

cpuid_registers_t read_cpuid_registers() noexcept {
    // Only these leaves are asked; the library needs AVX2 throughout, so a processor or system without it
    // cannot run it at all and no further query (highest leaf, OS support of the wide registers) is made.
    cpuid_registers_t registers;
    unsigned eax, ebx, ecx, edx;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    registers.leaf1_ecx = ecx;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    registers.leaf7_ebx = ebx;
    registers.leaf7_ecx = ecx;
    registers.leaf7_edx = edx;
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    registers.leaf7_1_eax = eax;
    return registers;
}

vexlane_capability_t compose_capabilities(cpuid_registers_t const& registers) noexcept {
    auto bit = [](std::uint32_t word, unsigned index) { return ((word >> index) & 1u) != 0; };
    bool const fma = bit(registers.leaf1_ecx, 12);
    bool const f16c = bit(registers.leaf1_ecx, 29);
    bool const avx2 = bit(registers.leaf7_ebx, 5);
    bool const avx512f = bit(registers.leaf7_ebx, 16);
    bool const ifma = bit(registers.leaf7_ebx, 21);
    bool const vbmi2 = bit(registers.leaf7_ecx, 6);
    bool const vnni = bit(registers.leaf7_ecx, 11);
    bool const bitalg = bit(registers.leaf7_ecx, 12);
    bool const vpopcntdq = bit(registers.leaf7_ecx, 14);
    bool const vp2intersect = bit(registers.leaf7_edx, 8);
    bool const fp16 = bit(registers.leaf7_edx, 23);
    bool const bf16 = bit(registers.leaf7_1_eax, 5);

    vexlane_capability_t word = vexlane_cap_serial;
    if (avx2 && fma && f16c)
        word |= vexlane_cap_haswell;
    if (avx512f)
        word |= vexlane_cap_skylake;
    if (vnni && ifma && vbmi2 && bitalg && vpopcntdq)
        word |= vexlane_cap_ice;
    if (bf16)
        word |= vexlane_cap_genoa;
    if (fp16)
        word |= vexlane_cap_sapphire;
    if (bf16 && vp2intersect)
        word |= vexlane_cap_turin;
    return word;
}

vexlane_capability_t detect_capabilities() noexcept { return compose_capabilities(read_cpuid_registers()); }

bool has_avx_vnni() noexcept { return ((read_cpuid_registers().leaf7_1_eax >> 4) & 1u) != 0; }

bool has_avx512_registers() noexcept {
    cpuid_registers_t const registers = read_cpuid_registers();
    bool const osxsave = ((registers.leaf1_ecx >> 27) & 1u) != 0;
    if (!osxsave || !((registers.leaf7_ebx >> 16) & 1u))
        return false;
    // XGETBV is only defined once the system has enabled XSAVE (OSXSAVE, checked above).
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    unsigned const saved = 0x2u | 0x4u | 0x20u | 0x40u | 0x80u; // SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
    return (low & saved) == saved;
}

#elif defined(__aarch64__)

vexlane_capability_t compose_capabilities(unsigned long hwcap) noexcept {
    vexlane_capability_t word = vexlane_cap_serial;
    if (hwcap & arm_hwcap_asimd)
        word |= vexlane_cap_neon;
    // Half-precision arithmetic needs both the scalar (FPHP) and the vector (ASIMDHP) forms.
    if ((hwcap & arm_hwcap_asimd) && (hwcap & arm_hwcap_fphp) && (hwcap & arm_hwcap_asimdhp))
        word |= vexlane_cap_neon_f16;
    if ((hwcap & arm_hwcap_asimd) && (hwcap & arm_hwcap_asimddp))
        word |= vexlane_cap_neon_i8;
    return word;
}

vexlane_capability_t detect_capabilities() noexcept { return compose_capabilities(getauxval(AT_HWCAP)); }

#endif

namespace {

struct implementation_row_t {
    vexlane_metric_kind_t kind;
    vexlane_datatype_t datatype;
    vexlane_kernel_punned_t serial_approximate;
    vexlane_kernel_punned_t serial_math_library;
    vexlane_kernel_punned_t haswell; // null where no haswell kernel exists
};

/// A kernel as the table keeps it. The kernel is first converted to the pointer type of its row's shape, so that a
/// kernel whose parameters differ from its row does not compile.
template <typename kernel_at> vexlane_kernel_punned_t punned(kernel_at kernel) noexcept {
    return reinterpret_cast<vexlane_kernel_punned_t>(kernel);
}

#if defined(__x86_64__)
#define KORVANE_HASWELL_KERNEL_haswell(family, datatype) &haswell_##family##_##datatype
#else
#define KORVANE_HASWELL_KERNEL_haswell(family, datatype) nullptr
#endif
#define KORVANE_HASWELL_KERNEL_none(family, datatype) nullptr
#define KORVANE_TABLE_ROW_(family, datatype, shape, haswell)                                                        \
    implementation_row_t{                                                                                           \
        vexlane_metric_##family,                                                                                    \
        vexlane_datatype_##datatype,                                                                                \
        punned<KORVANE_KERNEL_POINTER(shape)>(&serial_##family##_##datatype<math_mode_t::approximate>),             \
        punned<KORVANE_KERNEL_POINTER(shape)>(&serial_##family##_##datatype<math_mode_t::math_library>),            \
        punned<KORVANE_KERNEL_POINTER(shape)>(KORVANE_HASWELL_KERNEL_##haswell(family, datatype)),                  \
    },

implementation_row_t const* implementation_table(std::size_t& count) noexcept {
    static implementation_row_t const rows[] = {KORVANE_KERNEL_LIST(KORVANE_TABLE_ROW_)};
    count = sizeof rows / sizeof rows[0];
    return rows;
}

#undef KORVANE_TABLE_ROW_
#undef KORVANE_HASWELL_KERNEL_none
#undef KORVANE_HASWELL_KERNEL_haswell

#if defined(__aarch64__)
struct neon_row_t {
    vexlane_metric_kind_t kind;
    vexlane_datatype_t datatype;
    vexlane_capability_t capability; // the family the kernel needs
    vexlane_kernel_punned_t kernel;
};

#define KORVANE_NEON_ROW_(family, datatype, capability)                                                            \
    neon_row_t{vexlane_metric_##family, vexlane_datatype_##datatype, capability,                                   \
               punned<KORVANE_KERNEL_POINTER(dense)>(&neon_##family##_##datatype)},
neon_row_t const neon_rows[] = {KORVANE_NEON_KERNEL_LIST(KORVANE_NEON_ROW_)};
#undef KORVANE_NEON_ROW_

/// The NEON kernel of (kind, datatype) when its family is viable.
bool find_neon_kernel(vexlane_metric_kind_t kind, vexlane_datatype_t datatype, vexlane_capability_t viable,
                      vexlane_kernel_punned_t* kernel_out, vexlane_capability_t* capability_out) noexcept {
    for (neon_row_t const& row : neon_rows)
        if (row.kind == kind && row.datatype == datatype && (viable & row.capability)) {
            *kernel_out = row.kernel;
            *capability_out = row.capability;
            return true;
        }
    return false;
}
#endif

bool is_known_datatype(vexlane_datatype_t datatype) noexcept {
    switch (datatype) {
    case vexlane_datatype_b8:
    case vexlane_datatype_i8:
    case vexlane_datatype_u8:
    case vexlane_datatype_u16:
    case vexlane_datatype_u32:
    case vexlane_datatype_f64:
    case vexlane_datatype_f32:
    case vexlane_datatype_f16:
    case vexlane_datatype_bf16:
    case vexlane_datatype_f64c:
    case vexlane_datatype_f32c:
    case vexlane_datatype_f16c:
    case vexlane_datatype_bf16c: return true;
    default: return false;
    }
}

} // namespace

void find_kernel(math_mode_t mode, vexlane_metric_kind_t kind, vexlane_datatype_t datatype,
                 vexlane_capability_t supported, vexlane_capability_t allowed, vexlane_kernel_punned_t* kernel_out,
                 vexlane_capability_t* capability_out) noexcept {
    vexlane_capability_t const viable = supported & allowed;
    if (!is_known_datatype(datatype)) {
        *kernel_out = nullptr;
        *capability_out = 0;
        return;
    }
    std::size_t count = 0;
    implementation_row_t const* rows = implementation_table(count);
    for (std::size_t i = 0; i != count; ++i) {
        implementation_row_t const& row = rows[i];
        if (row.kind != kind || row.datatype != datatype)
            continue;
        if ((viable & vexlane_cap_haswell) && row.haswell) {
            *kernel_out = row.haswell;
            *capability_out = vexlane_cap_haswell;
            return;
        }
#if defined(__aarch64__)
        if (find_neon_kernel(kind, datatype, viable, kernel_out, capability_out))
            return;
#endif
        vexlane_kernel_punned_t const serial =
            mode == math_mode_t::approximate ? row.serial_approximate : row.serial_math_library;
        if ((viable & vexlane_cap_serial) && serial) {
            *kernel_out = serial;
            *capability_out = vexlane_cap_serial;
        }
        return;
    }
}

} // namespace korvane
} // namespace vemo
