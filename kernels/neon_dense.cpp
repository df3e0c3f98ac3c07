// NEON kernels over f32 data on the ASIMD of every aarch64 processor (family `neon`).

#include <arm_neon.h>

#include "kernels/neon_float_lanes.h"
#include "kernels/neon_kernels.h"

namespace vemo {
namespace korvane {
namespace {

struct f32_loader_t {
    using element_t = float;
    static void load8(float const* p, float32x4_t& low, float32x4_t& high) noexcept {
        low = vld1q_f32(p);
        high = vld1q_f32(p + 4);
    }
    static float load(float x) noexcept { return x; }
};

} // namespace

KORVANE_NEON_FLOAT_KERNELS_(f32, f32_loader_t)

} // namespace korvane
} // namespace vemo
