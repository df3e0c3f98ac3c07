// NEON kernels over f16 data (family `neon_f16`), compiled for armv8.2-a+fp16: the halves are loaded as half
// vectors and widened exactly to float lanes, then summed in 32-bit floats as the serial twins sum them (half
// arithmetic would round every product and sum to 11 bits).

#include <arm_neon.h>

#include "kernels/neon_float_lanes.h"
#include "kernels/neon_kernels.h"

namespace vemo {
namespace korvane {
namespace {

struct f16_loader_t {
    using element_t = std::uint16_t;
    static void load8(std::uint16_t const* p, float32x4_t& low, float32x4_t& high) noexcept {
        float16x8_t const halves = vreinterpretq_f16_u16(vld1q_u16(p));
        low = vcvt_f32_f16(vget_low_f16(halves));
        high = vcvt_high_f32_f16(halves);
    }
    static float load(std::uint16_t bits) noexcept {
        __fp16 half;
        __builtin_memcpy(&half, &bits, sizeof half);
        return static_cast<float>(half);
    }
};

} // namespace

KORVANE_NEON_FLOAT_KERNELS_(f16, f16_loader_t)

} // namespace korvane
} // namespace vemo
