// The exported kernel library: the cached capability word, the name tables, the lookup and the 68 entry
// points, each of which resolves its kernel once and then forwards every call to it.
//
// The caches are atomics accessed with relaxed ordering: on x86-64 and aarch64 that is a plain load or store. Threads
// racing on a first call each detect or look up and store the same value, so no lock is needed.

#include "kernels/vexlane.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <cstring>
#include <type_traits>

#include "kernels/half.h"
#include "kernels/kernel_list.h"
#include "kernels/kernel_lookup.h"

namespace vemo {
namespace korvane {
namespace {

constexpr vexlane_capability_t capabilities_not_detected = vexlane_cap_any;

/// The detected capability word, or the sentinel until the first vexlane_capabilities call stores it.
std::atomic<vexlane_capability_t> vexlane_capabilities_cache{capabilities_not_detected};

vexlane_named_value_t const capability_names[] = {
    {vexlane_cap_serial, "serial"},       {vexlane_cap_haswell, "haswell"},     {vexlane_cap_skylake, "skylake"},
    {vexlane_cap_ice, "ice"},             {vexlane_cap_genoa, "genoa"},         {vexlane_cap_sapphire, "sapphire"},
    {vexlane_cap_turin, "turin"},         {vexlane_cap_sierra, "sierra"},       {vexlane_cap_neon, "neon"},
    {vexlane_cap_neon_i8, "neon_i8"},     {vexlane_cap_neon_f16, "neon_f16"},   {vexlane_cap_neon_bf16, "neon_bf16"},
    {vexlane_cap_sve, "sve"},             {vexlane_cap_sve_i8, "sve_i8"},       {vexlane_cap_sve_f16, "sve_f16"},
    {vexlane_cap_sve_bf16, "sve_bf16"},   {vexlane_cap_sve2, "sve2"},           {vexlane_cap_sve2p1, "sve2p1"},
};

/// The kernel families this build carries: haswell on x86-64, the three NEON families on aarch64.
constexpr int built_for_x86 =
#if defined(__x86_64__)
    1;
#else
    0;
#endif
constexpr int built_for_arm = 1 - built_for_x86;

vexlane_named_value_t const compiled_capabilities[] = {
    {1, "serial"},  {built_for_x86, "haswell"},  {0, "skylake"},  {0, "ice"},  {0, "genoa"},  {0, "sapphire"},
    {0, "turin"},   {0, "sierra"},   {built_for_arm, "neon"},   {built_for_arm, "neon_i8"},
    {built_for_arm, "neon_f16"},     {0, "neon_bf16"},  {0, "sve"},  {0, "sve_i8"},  {0, "sve_f16"},
    {0, "sve_bf16"}, {0, "sve2"},
};

int uses(vexlane_capability_t bit) noexcept { return (vexlane_capabilities() & bit) != 0; }

/// Looks up the entry point's kernel for this processor and caches it when one exists.
template <typename kernel_at>
kernel_at resolve(std::atomic<kernel_at>& cache, vexlane_metric_kind_t kind, vexlane_datatype_t datatype) noexcept {
    vexlane_kernel_punned_t kernel = nullptr;
    vexlane_capability_t capability = 0;
    vexlane_find_kernel_punned(kind, datatype, vexlane_capabilities(), vexlane_cap_any, &kernel, &capability);
    kernel_at const typed = reinterpret_cast<kernel_at>(kernel);
    if (typed)
        cache.store(typed, std::memory_order_relaxed);
    return typed;
}

/// What an entry point does without a kernel: a distance entry point stores the missing-kernel NaN. fma and wsum
/// have a serial kernel for every datatype and the serial bit is always detected, so their lookup does not fail;
/// should it ever, they write nothing rather than call through a null pointer.
void on_missing_kernel(vexlane_distance_t* result) noexcept {
    std::uint64_t const bits = VEXLANE_MISSING_KERNEL_BITS;
    std::memcpy(result, &bits, sizeof bits);
}
void on_missing_kernel(void*) noexcept {}

/// The value of one argument of a priming call: the scratch area for every pointer, 0 for every number.
template <typename parameter_at> parameter_at priming_argument(unsigned char* scratch) noexcept {
    if constexpr (std::is_pointer<parameter_at>::value)
        return static_cast<parameter_at>(static_cast<void*>(scratch));
    else
        return 0;
}

/// Calls an entry point once so that it resolves its kernel. Every length is 0, so nothing is read, and the
/// largest result written is one complex pair of doubles.
template <typename... parameters_at> void prime(void (*entry)(parameters_at...), unsigned char* scratch) noexcept {
    entry(priming_argument<parameters_at>(scratch)...);
}

/// The complex bilinear entry points are left out of the priming; they resolve on their first call.
constexpr bool primed_at_detection(vexlane_metric_kind_t kind, vexlane_datatype_t datatype) noexcept {
    return !(kind == vexlane_metric_bilinear &&
             (datatype == vexlane_datatype_f64c || datatype == vexlane_datatype_f32c ||
              datatype == vexlane_datatype_f16c || datatype == vexlane_datatype_bf16c));
}

} // namespace
} // namespace korvane
} // namespace vemo

using namespace vemo::korvane;

// vexlane.h spells every entry point out for the users of the C interface. Each row of the kernel list must be
// declared there, and with its row's shape: a missing declaration stops the build here (a definition alone would
// compile, hidden and never exported).
#define KORVANE_DECLARED_(family, datatype, shape, haswell)                                                         \
    static_assert(std::is_same<decltype(&vexlane_##family##_##datatype), KORVANE_KERNEL_POINTER(shape)>::value,    \
                  "vexlane.h declares vexlane_" #family "_" #datatype " with the " #shape " parameters");
KORVANE_KERNEL_LIST(KORVANE_DECLARED_)
#undef KORVANE_DECLARED_

extern "C" {

vexlane_capability_t vexlane_capabilities(void) {
    vexlane_capability_t const cached = vexlane_capabilities_cache.load(std::memory_order_relaxed);
    if (cached != capabilities_not_detected)
        return cached;
    vexlane_capability_t const detected = detect_capabilities();
    // Stored before priming, so that the entry points' own calls of this function return at once.
    vexlane_capabilities_cache.store(detected, std::memory_order_relaxed);

    // Resolves every entry point now, so that later calls go straight to their kernel.
    alignas(64) unsigned char scratch[64] = {};
#define KORVANE_PRIME_(family, datatype, shape, haswell)                                                            \
    if (primed_at_detection(vexlane_metric_##family, vexlane_datatype_##datatype))                                \
        prime(&vexlane_##family##_##datatype, scratch);
    KORVANE_KERNEL_LIST(KORVANE_PRIME_)
#undef KORVANE_PRIME_
    return detected;
}

int vexlane_uses_neon(void) { return uses(vexlane_cap_neon); }
int vexlane_uses_neon_f16(void) { return uses(vexlane_cap_neon_f16); }
int vexlane_uses_neon_bf16(void) { return uses(vexlane_cap_neon_bf16); }
int vexlane_uses_neon_i8(void) { return uses(vexlane_cap_neon_i8); }
int vexlane_uses_sve(void) { return uses(vexlane_cap_sve); }
int vexlane_uses_sve_f16(void) { return uses(vexlane_cap_sve_f16); }
int vexlane_uses_sve_bf16(void) { return uses(vexlane_cap_sve_bf16); }
int vexlane_uses_sve_i8(void) { return uses(vexlane_cap_sve_i8); }
int vexlane_uses_haswell(void) { return uses(vexlane_cap_haswell); }
int vexlane_uses_skylake(void) { return uses(vexlane_cap_skylake); }
int vexlane_uses_ice(void) { return uses(vexlane_cap_ice); }
int vexlane_uses_genoa(void) { return uses(vexlane_cap_genoa); }
int vexlane_uses_sapphire(void) { return uses(vexlane_cap_sapphire); }
int vexlane_uses_turin(void) { return uses(vexlane_cap_turin); }
int vexlane_uses_sierra(void) { return uses(vexlane_cap_sierra); }

int vexlane_uses_dynamic_dispatch(void) { return 1; }

int vexlane_flush_denormals(void) {
#if defined(__x86_64__)
    _mm_setcsr(_mm_getcsr() | 0x8040u); // flush-to-zero and denormals-are-zero
#else
    __builtin_aarch64_set_fpcr(__builtin_aarch64_get_fpcr() | (1u << 24)); // FPCR.FZ
#endif
    return 1;
}

vexlane_named_value_t const* vexlane_capability_names(size_t* count) {
    if (count)
        *count = sizeof capability_names / sizeof capability_names[0];
    return capability_names;
}

vexlane_named_value_t const* vexlane_compiled_capabilities(size_t* count) {
    if (count)
        *count = sizeof compiled_capabilities / sizeof compiled_capabilities[0];
    return compiled_capabilities;
}

char const* vexlane_capability_name(vexlane_capability_t capability) {
    switch (capability) {
    case vexlane_cap_serial: return "serial";
    case vexlane_cap_haswell: return "haswell";
    case vexlane_cap_skylake: return "skylake";
    case vexlane_cap_ice: return "ice";
    case vexlane_cap_genoa: return "genoa";
    case vexlane_cap_sapphire: return "sapphire";
    case vexlane_cap_neon: return "neon";
    case vexlane_cap_neon_f16: return "neon_f16";
    case vexlane_cap_neon_bf16: return "neon_bf16";
    case vexlane_cap_neon_i8: return "neon_i8";
    case vexlane_cap_sve: return "sve";
    case vexlane_cap_sve_f16: return "sve_f16";
    case vexlane_cap_sve_bf16: return "sve_bf16";
    case vexlane_cap_sve_i8: return "sve_i8";
    default: return "unknown";
    }
}

void vexlane_find_kernel_punned(vexlane_metric_kind_t kind, vexlane_datatype_t datatype,
                                vexlane_capability_t supported, vexlane_capability_t allowed,
                                vexlane_kernel_punned_t* kernel_out, vexlane_capability_t* capability_out) {
    find_kernel(math_mode_t::approximate, kind, datatype, supported, allowed, kernel_out, capability_out);
}

// One entry point per row of the kernel list: the first call that finds a kernel caches it, and every later call
// forwards to it.
#define KORVANE_ENTRY_POINT_(family, datatype, shape, haswell)                                                      \
    void vexlane_##family##_##datatype(KORVANE_PARAMETERS_##shape) {                                                \
        using kernel_t = KORVANE_KERNEL_POINTER(shape);                                                             \
        static std::atomic<kernel_t> cache{nullptr};                                                                \
        kernel_t kernel = cache.load(std::memory_order_relaxed);                                                    \
        if (!kernel && !(kernel = resolve(cache, vexlane_metric_##family, vexlane_datatype_##datatype)))           \
            return on_missing_kernel(result);                                                                       \
        kernel(KORVANE_ARGUMENTS_##shape);                                                                          \
    }

KORVANE_KERNEL_LIST(KORVANE_ENTRY_POINT_)
#undef KORVANE_ENTRY_POINT_

float vexlane_f16_to_f32(vexlane_f16_t const* half) { return f16_to_f32(*half); }
void vexlane_f32_to_f16(float value, vexlane_f16_t* half) { *half = f32_to_f16(value); }
float vexlane_bf16_to_f32(vexlane_bf16_t const* brain) { return bf16_to_f32(*brain); }
void vexlane_f32_to_bf16(float value, vexlane_bf16_t* brain) { *brain = f32_to_bf16(value); }

} // extern "C"
