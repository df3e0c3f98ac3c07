// The processor check the Java loader runs before any other native method. Everything else in the library
// is compiled for haswell-and-later processors and may execute AVX2, FMA, F16C or BMI2 instructions anywhere,
// so this file alone is compiled for the baseline x86-64 instruction set (see CMakeLists.txt) and calls
// nothing of the rest of the library: on an older processor it answers instead of dying on an illegal
// instruction. It uses no C++ library template either: an inline function instantiated here and in a haswell
// file is one symbol, and the linker may keep the haswell copy. The aarch64 library is compiled for the armv8-a
// baseline throughout (its extensions only in kernel files chosen at run time), so there the check is of ASIMD.

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include <cstdint>
#include <cstring>

#include "quarn_vemo_korvane_Index.h"

namespace {

/// Writes into `missing` the names of the required features the processor lacks, as CPUID reports them (an
/// emulator or a hypervisor may offer less than /proc/cpuinfo of the host says), separated by blanks; leaves
/// it empty when none is missing. `missing` has room for all four names.
void find_missing_features(char (&missing)[32]) {
    missing[0] = '\0';
    auto note = [&](bool present, char const* name) {
        if (present)
            return;
        if (missing[0])
            std::strcat(missing, " ");
        std::strcat(missing, name);
    };
#if defined(__aarch64__)
    // The aarch64 build needs the armv8-a baseline only, ASIMD included; the NEON extensions are chosen at run time.
    note((getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0, "asimd");
#else
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        ecx = 0;
    bool const fma = ecx & (1u << 12);
    bool const f16c = ecx & (1u << 29);
    bool const avx = ecx & (1u << 28);
    bool const osxsave = ecx & (1u << 27);
    // The operating system must save the YMM registers across context switches (XCR0 bits 1 and 2), or AVX
    // instructions fault even where the processor has them.
    bool ymm_enabled = false;
    if (avx && osxsave) {
        std::uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        ymm_enabled = (low & 0x6u) == 0x6u;
    }
    bool avx2 = false, bmi2 = false;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        avx2 = ebx & (1u << 5);
        bmi2 = ebx & (1u << 8);
    }
    note(avx2 && ymm_enabled, "avx2");
    note(fma && ymm_enabled, "fma");
    note(f16c && ymm_enabled, "f16c");
    note(bmi2, "bmi2");
#endif
}

} // namespace

extern "C" JNIEXPORT jstring JNICALL Java_quarn_vemo_korvane_Index_c_1missing_1processor_1features(JNIEnv* env,
                                                                                                   jclass) {
    char missing[32];
    find_missing_features(missing);
    return env->NewStringUTF(missing);
}
