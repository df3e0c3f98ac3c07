// The portable code kernels and the choice of the best ones for the running processor.

#include "kernels/code_kernels.h"

#include "kernels/kernel_lookup.h"
#include "kernels/serial_codes.h"

namespace vemo {
namespace korvane {

code_kernels_t serial_code_kernels(unsigned bits) noexcept {
    if (bits == 4)
        return {serial_weighted_sum<4>, serial_stepped_l2sq<4>, serial_stepped_dot<4>};
    return {serial_weighted_sum<8>, serial_stepped_l2sq<8>, serial_stepped_dot<8>};
}

code_kernels_t best_code_kernels(unsigned bits) noexcept {
#if defined(__x86_64__)
    static bool const haswell = detect_capabilities() & vexlane_cap_haswell;
    static bool const vnni = haswell && has_avx_vnni();
    return vnni ? avx_vnni_code_kernels(bits) : haswell ? haswell_code_kernels(bits) : serial_code_kernels(bits);
#else
    static bool const neon = detect_capabilities() & vexlane_cap_neon;
    return neon ? neon_code_kernels(bits) : serial_code_kernels(bits);
#endif
}

} // namespace korvane
} // namespace vemo
