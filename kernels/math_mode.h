#pragma once
// The two builds of the serial kernels. One template source gives both; nothing but the square roots and
// logarithms differs between them, and the haswell kernels are the same in both.

namespace vemo {
namespace korvane {

/// approximate: the cheap square root, reciprocal square root and logarithm of half.h, no math library (the
/// exported vexlane_ entry points). math_library: the platform's sqrt and log (the metric layer's kernels).
enum class math_mode_t { approximate, math_library };

} // namespace korvane
} // namespace vemo
