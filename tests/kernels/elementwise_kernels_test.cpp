// Exact values of the elementwise kernels (weighted sums and scaled products), serial and haswell, called directly:
// every loop, the rounding and saturating stores, aliasing and the weights that leave an input unread.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernels/haswell_kernels.h"
#include "kernels/serial_elementwise.h"
#include "typed_values.h"

namespace vemo {
namespace korvane {
namespace {

using wsum_kernel_t = void (*)(void const*, void const*, std::uint64_t, double, double, void*);
using fma_kernel_t = void (*)(void const*, void const*, void const*, std::uint64_t, double, double, void*);

// One row of the table: a datatype with its weighted-sum and scaled-product kernels. `haswell`
// marks rows whose vector loop stores every element except the last of a 41-element run, which the
// rounding test expects to round differently from serial.
struct elementwise_kernels_t {
    char const* name;
    datatype_t type;
    wsum_kernel_t wsum;
    fma_kernel_t fma;
    bool haswell;
};

// The six haswell rows sit exactly six places after their serial twins, in the same datatype
// order. HaswellZeroWeightLeavesItsInputUnread relies on that offset. The serial rows mix approx_k
// and exact_k instantiations, so both builds get exercised.
elementwise_kernels_t const elementwise[] = {
    {"serial f64", datatype_t::f64, serial_wsum_f64<approx_k>, serial_fma_f64<approx_k>, false},
    {"serial f32", datatype_t::f32, serial_wsum_f32<approx_k>, serial_fma_f32<approx_k>, false},
    {"serial f16", datatype_t::f16, serial_wsum_f16<exact_k>, serial_fma_f16<exact_k>, false},
    {"serial bf16", datatype_t::bf16, serial_wsum_bf16<approx_k>, serial_fma_bf16<approx_k>, false},
    {"serial i8", datatype_t::i8, serial_wsum_i8<exact_k>, serial_fma_i8<exact_k>, false},
    {"serial u8", datatype_t::u8, serial_wsum_u8<approx_k>, serial_fma_u8<approx_k>, false},
    {"haswell f64", datatype_t::f64, haswell_wsum_f64, haswell_fma_f64, true},
    {"haswell f32", datatype_t::f32, haswell_wsum_f32, haswell_fma_f32, true},
    {"haswell f16", datatype_t::f16, haswell_wsum_f16, haswell_fma_f16, true},
    {"haswell bf16", datatype_t::bf16, haswell_wsum_bf16, haswell_fma_bf16, true},
    {"haswell i8", datatype_t::i8, haswell_wsum_i8, haswell_fma_i8, true},
    {"haswell u8", datatype_t::u8, haswell_wsum_u8, haswell_fma_u8, true},
};

/// Output area whose end touches an unreadable page, pre-filled with a marker byte.
struct guarded_output_t {
    // Every byte starts as 0xA5, so an element the kernel never writes decodes to a marker value
    // instead of the expected result. A write past `count` runs into the unreadable page.
    guarded_output_t(datatype_t type, std::size_t count)
        : type(type), count(count), memory(std::vector<std::uint8_t>(count * size_of(type), 0xA5)) {}
    // Decodes the `count` stored elements back to doubles for an exact comparison.
    std::vector<double> values() { return decode(type, memory.data(), count); }
    datatype_t type;
    std::size_t count;
    guarded_t memory;
};

// `b` must be at least as long as `a`: only `a.size()` elements are encoded into the output and
// passed as the length.
std::vector<double> run_wsum(elementwise_kernels_t const& k, std::vector<double> const& a,
                             std::vector<double> const& b, double alpha, double beta) {
    guarded_t a_data(encode(k.type, a)), b_data(encode(k.type, b));
    guarded_output_t out(k.type, a.size());
    k.wsum(a_data.data(), b_data.data(), a.size(), alpha, beta, out.memory.data());
    return out.values();
}

std::vector<double> run_fma(elementwise_kernels_t const& k, std::vector<double> const& a,
                            std::vector<double> const& b, std::vector<double> const& c, double alpha, double beta) {
    guarded_t a_data(encode(k.type, a)), b_data(encode(k.type, b)), c_data(encode(k.type, c));
    guarded_output_t out(k.type, a.size());
    k.fma(a_data.data(), b_data.data(), c_data.data(), a.size(), alpha, beta, out.memory.data());
    return out.values();
}

// Each weight pair runs through both kernels of every table row over the same 19 inputs. The whole
// result vectors are compared exactly.
TEST(ElementwiseKernels, ExactIntegerCombinationsInEveryLoop) {
    // 19 elements: two blocks of 8 and 3 left over, distinct values so that a misplaced lane shows. Every result
    // is a small non-negative integer, exact in every datatype (a is even, so halving it stays exact).
    struct weights_t {
        double alpha, beta;
    };
    // {0, 3} and {3, 0} leave one input out. {2, -1} brings in a negative weight but still gives
    // results of at least 1, because a >= 2 and b <= 3. {0.5, 2} halves the even a.
    weights_t const weight_cases[] = {{1, 1}, {2, -1}, {0, 3}, {3, 0}, {0.5, 2}};
    std::size_t const n = 19;
    std::vector<double> a(n), b(n), c(n);
    for (std::size_t i = 0; i != n; ++i) {
        // a is even and ranges over 2..10. For example, i = 3 gives 2*3+2 = 8, and i = 10 gives
        // 2*2+2+2 = 8. The +2 beyond element 9 makes the second block differ from the first.
        a[i] = static_cast<double>(2 * (i % 4) + 2 + (i > 9 ? 2 : 0));
        b[i] = static_cast<double>(i % 3 + 1);
        c[i] = static_cast<double>(i % 4);
    }
    for (auto const& k : elementwise)
        for (auto const& w : weight_cases) {
            SCOPED_TRACE(std::string(k.name) + ", alpha " + std::to_string(w.alpha) + ", beta " +
                         std::to_string(w.beta));
            std::vector<double> expected_wsum(n), expected_fma(n);
            for (std::size_t i = 0; i != n; ++i) {
                expected_wsum[i] = w.alpha * a[i] + w.beta * b[i];
                expected_fma[i] = w.alpha * a[i] * b[i] + w.beta * c[i];
            }
            EXPECT_EQ(run_wsum(k, a, b, w.alpha, w.beta), expected_wsum);
            EXPECT_EQ(run_fma(k, a, b, c, w.alpha, w.beta), expected_fma);
        }
}

// wsum overwrites a, then fma overwrites b while also reading b as its third input. Trace for the
// first element: a = 1 becomes 2*1+2 = 4, then 1*4*2 - 2 = 6. The largest is a = 11, giving 24 and
// then 46, which fits i8 and u8. The buffers here are plain vectors, not guarded.
TEST(ElementwiseKernels, ResultMayBeAnInput) {
    std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, b(11, 2.0);
    for (auto const& k : elementwise) {
        SCOPED_TRACE(k.name);
        std::vector<std::uint8_t> a_bytes = encode(k.type, a), b_bytes = encode(k.type, b);
        k.wsum(a_bytes.data(), b_bytes.data(), a.size(), 2, 1, a_bytes.data());
        std::vector<double> expected(a.size());
        for (std::size_t i = 0; i != a.size(); ++i)
            expected[i] = 2 * a[i] + 2;
        EXPECT_EQ(decode(k.type, a_bytes.data(), a.size()), expected);
        k.fma(a_bytes.data(), b_bytes.data(), b_bytes.data(), a.size(), 1, -1, b_bytes.data());
        for (std::size_t i = 0; i != a.size(); ++i)
            expected[i] = expected[i] * 2 - 2;
        EXPECT_EQ(decode(k.type, b_bytes.data(), a.size()), expected);
    }
}

// Null pointers with length 0 pass only if no kernel dereferences anything. The 3 by 3 weights
// reach the zero-weight and unit-weight branches.
TEST(ElementwiseKernels, EmptyTouchesNothing) {
    for (auto const& k : elementwise) {
        SCOPED_TRACE(k.name);
        for (double alpha : {0.0, 1.0, 2.0})
            for (double beta : {0.0, 1.0, 2.0}) {
                k.wsum(nullptr, nullptr, 0, alpha, beta, nullptr);
                k.fma(nullptr, nullptr, nullptr, 0, alpha, beta, nullptr);
            }
    }
}

// `serial` is what every serial row stores, and also what the haswell remainder element stores.
// `haswell_block` is what the haswell vector loop stores.
struct rounding_case_t {
    char const* name;
    datatype_t type;
    double alpha, beta;
    double a, b;
    double serial, haswell_block; // the haswell remainder stores the serial value
};

// Each case is one scalar value broadcast to every element. For example, u8 2.5 comes from 0.5*5:
// serial rounds away from zero to 3, the haswell blocks round to even, giving 2. The NaN cases
// make one with infinity times a = 0.
TEST(ElementwiseKernels, StoreRoundingAndSaturation) {
    double const huge = 1e10;
    rounding_case_t const cases[] = {
        {"i8 saturating addition up", datatype_t::i8, 1, 1, 100, 100, 127, 127},
        {"i8 saturating addition down", datatype_t::i8, 1, 1, -100, -100, -128, -128},
        {"u8 saturating addition", datatype_t::u8, 1, 1, 200, 100, 255, 255},
        {"u8 1.5 rounds up", datatype_t::u8, 0.5, 0, 3, 0, 2, 2},
        {"u8 2.5: away from zero, or to even", datatype_t::u8, 0.5, 0, 5, 0, 3, 2},
        {"i8 -2.5: away from zero, or to even", datatype_t::i8, 0.5, 0, -5, 0, -3, -2},
        // 0.5 - 2^-25 plus 0.5 rounds to 1 in 32-bit arithmetic; the value is below a half and stores 0.
        {"u8 just below a half", datatype_t::u8, 0.5 - std::ldexp(1.0, -25), 0, 1, 0, 0, 0},
        {"i8 just above minus a half", datatype_t::i8, 0.5 - std::ldexp(1.0, -25), 0, -1, 0, 0, 0},
        {"i8 beyond 2^31 saturates high", datatype_t::i8, huge, 1, 1, 0, 127, 127},
        {"i8 beyond -2^31 saturates low", datatype_t::i8, huge, 1, -1, 0, -128, -128},
        {"u8 beyond 2^31 saturates high", datatype_t::u8, huge, 1, 1, 0, 255, 255},
        {"u8 negative stores 0", datatype_t::u8, -1, 1, 5, 1, 0, 0},
        {"i8 NaN stores 0", datatype_t::i8, std::numeric_limits<double>::infinity(), 1, 0, 3, 0, 0},
        {"u8 NaN stores 0", datatype_t::u8, std::numeric_limits<double>::infinity(), 1, 0, 3, 0, 0},
        // 1 + 2^-11 lies halfway between two halves; 1 + 2^-8 halfway between two bfloat16.
        {"f16 tie", datatype_t::f16, 1 + std::ldexp(1.0, -11), 0, 1, 0, 1 + std::ldexp(1.0, -10), 1},
        {"bf16 tie: rounded, or truncated", datatype_t::bf16, 1 + std::ldexp(1.0, -8), 0, 1, 0,
         1 + std::ldexp(1.0, -7), 1},
        {"bf16 below the tie still truncates", datatype_t::bf16, 1 + std::ldexp(1.0, -8) * 1.5, 0, 1, 0,
         1 + std::ldexp(1.0, -7), 1},
    };
    for (auto const& c : cases)
        for (auto const& k : elementwise) {
            if (k.type != c.type)
                continue;
            SCOPED_TRACE(std::string(k.name) + ": " + c.name);
            // Element 40 is the haswell remainder, 0 to 39 full blocks (and one 32-byte block of the saturating
            // byte addition).
            std::size_t const n = 41;
            std::vector<double> const a(n, c.a), b(n, c.b);
            std::vector<double> const got = run_wsum(k, a, b, c.alpha, c.beta);
            for (std::size_t i = 0; i != n; ++i)
                EXPECT_EQ(got[i], k.haswell && i + 1 < n ? c.haswell_block : c.serial) << "element " << i;
            // The same store follows the scaled product with b = 1.
            std::vector<double> const ones(n, 1.0);
            // With b all ones, alpha*a*1 + beta*c equals the wsum value alpha*a + beta*b, so the
            // same expectations apply.
            std::vector<double> const got_fma = run_fma(k, a, ones, b, c.alpha, c.beta);
            for (std::size_t i = 0; i != n; ++i)
                EXPECT_EQ(got_fma[i], k.haswell && i + 1 < n ? c.haswell_block : c.serial) << "element " << i;
        }
}

// With weight 0, the haswell float kernels must not read that input at all: 0*inf would give NaN,
// but the expected result is 0*inf-free 2*3 = 6. The integer rows are skipped because their inputs
// cannot hold infinity.
TEST(ElementwiseKernels, HaswellZeroWeightLeavesItsInputUnread) {
    double const inf = std::numeric_limits<double>::infinity();
    for (auto const& k : elementwise) {
        if (!k.haswell || k.type == datatype_t::i8 || k.type == datatype_t::u8)
            continue;
        SCOPED_TRACE(k.name);
        std::vector<double> const infinite(11, inf), finite(11, 3.0);
        EXPECT_EQ(run_wsum(k, infinite, finite, 0, 2), std::vector<double>(11, 6.0));
        EXPECT_EQ(run_wsum(k, finite, infinite, 2, 0), std::vector<double>(11, 6.0));
        // The portable kernel multiplies anyway: 0 times infinity.
        elementwise_kernels_t const serial = elementwise[&k - elementwise - 6];
        EXPECT_TRUE(std::isnan(run_wsum(serial, infinite, finite, 0, 2)[0]));
    }
    // a and b are not even dereferenced.
    std::vector<float> const finite(11, 3.0f);
    std::vector<float> out(11);
    // Passing nullptr for the zero-weighted input shows that it is never touched, not merely that
    // its value is ignored.
    haswell_wsum_f32(nullptr, finite.data(), 11, 0, 2, out.data());
    EXPECT_EQ(out, std::vector<float>(11, 6.0f));
    haswell_wsum_f32(finite.data(), nullptr, 11, 2, 0, out.data());
    EXPECT_EQ(out, std::vector<float>(11, 6.0f));
}

// A NaN weight must show up even when the other weight is 0. For example, {nan, 0} gives NaN*3 +
// 0*3. The integer rows are skipped because their stores turn NaN into 0.
TEST(ElementwiseKernels, NanWeightGivesNan) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct weights_t {
        double alpha, beta;
    };
    for (auto const& k : elementwise) {
        if (k.type == datatype_t::i8 || k.type == datatype_t::u8)
            continue;
        SCOPED_TRACE(k.name);
        std::vector<double> const values(11, 3.0);
        for (weights_t w : {weights_t{nan, 1}, weights_t{1, nan}, weights_t{nan, nan}, weights_t{nan, 0},
                            weights_t{0, nan}})
            for (double value : run_wsum(k, values, values, w.alpha, w.beta))
                EXPECT_TRUE(std::isnan(value)) << w.alpha << ", " << w.beta;
    }
}

} // namespace
} // namespace korvane
} // namespace vemo
