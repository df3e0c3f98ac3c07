// Exact values of the bit-set (Hamming, Jaccard) and divergence (Kullback-Leibler, Jensen-Shannon) kernels, serial
// and haswell, called directly.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernels/haswell_kernels.h"
#include "kernels/serial_binary.h"
#include "typed_values.h"

namespace vemo {
namespace korvane {
namespace {

using dense_kernel_t = void (*)(void const*, void const*, std::uint64_t, vexlane_distance_t*);

// One byte-string pair and its expected results. Both kernels read `a.size()` bytes from each
// side, so `a` and `b` must be the same length. For "0x0F against 0xFF", 4 bits differ; the
// intersection has 4 bits and the union 8, so Jaccard is 1 - 4/8 = 0.5.
struct bits_case_t {
    char const* name;
    std::vector<std::uint8_t> a, b;
    double hamming, jaccard;
};

TEST(BitSetKernels, HammingAndJaccardSerialAndHaswell) {
    std::vector<std::uint8_t> const pattern = {0x01, 0x80, 0xFF, 0x5A, 0x00, 0x33, 0xC3, 0x7E, 0x10, 0xEE, 0x42};
    std::vector<std::uint8_t> zeros(11, 0), ones(11, 0xFF);
    std::vector<bits_case_t> const cases = {
        {"empty", {}, {}, 0, 1.0},
        {"0xFF against 0x00", {0xFF, 0xFF, 0xFF}, {0, 0, 0}, 24, 1.0},
        {"identical", pattern, pattern, 0, 0.0},
        {"all zero", zeros, zeros, 0, 1.0},
        {"0x0F against 0xFF", {0x0F}, {0xFF}, 4, 0.5},
        // 11 bytes: one 8-byte word and a 3-byte tail, 88 bits all differing.
        {"all bits across word and tail", ones, zeros, 88, 1.0},
        {"half the bits", std::vector<std::uint8_t>(9, 0xF0), std::vector<std::uint8_t>(9, 0xFF), 36, 0.5},
    };
    struct named_t {
        char const* name;
        dense_kernel_t hamming, jaccard;
    };
    // The two serial instantiations and the haswell kernel must give the same values on every
    // case.
    named_t const kernels[] = {{"serial approximate", serial_hamming_b8<approx_k>, serial_jaccard_b8<approx_k>},
                               {"serial math library", serial_hamming_b8<exact_k>, serial_jaccard_b8<exact_k>},
                               {"haswell", haswell_hamming_b8, haswell_jaccard_b8}};
    for (auto const& k : kernels)
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.name);
            guarded_t a(c.a), b(c.b);
            // The start value is not any expected result, so a kernel that leaves it unwritten
            // fails the check.
            double value = -1;
            k.hamming(a.data(), b.data(), c.a.size(), &value);
            // Hamming is an integer count and is compared exactly; Jaccard is a ratio, so it is
            // compared within a few ulps.
            EXPECT_EQ(value, c.hamming);
            k.jaccard(a.data(), b.data(), c.a.size(), &value);
            EXPECT_DOUBLE_EQ(value, c.jaccard);
        }
}

// For one element type, the approximate and exact forms of both divergences.
struct divergence_kernels_t {
    datatype_t type;
    dense_kernel_t kl_approx, kl_exact, js_approx, js_exact;
};

divergence_kernels_t const serial_divergences[] = {
    {datatype_t::f64, serial_kl_f64<approx_k>, serial_kl_f64<exact_k>, serial_js_f64<approx_k>, serial_js_f64<exact_k>},
    {datatype_t::f32, serial_kl_f32<approx_k>, serial_kl_f32<exact_k>, serial_js_f32<approx_k>, serial_js_f32<exact_k>},
    {datatype_t::f16, serial_kl_f16<approx_k>, serial_kl_f16<exact_k>, serial_js_f16<approx_k>, serial_js_f16<exact_k>},
    {datatype_t::bf16, serial_kl_bf16<approx_k>, serial_kl_bf16<exact_k>, serial_js_bf16<approx_k>,
     serial_js_bf16<exact_k>},
};

// Runs a kernel over the element-type encoding of two double vectors. The length passed is
// `a.size()`, so `b` must be at least as long.
double call_dense(dense_kernel_t kernel, datatype_t type, std::vector<double> const& a, std::vector<double> const& b) {
    guarded_t a_data(encode(type, a)), b_data(encode(type, b));
    // NaN fails every comparison, so a result the kernel never writes cannot pass.
    double value = std::numeric_limits<double>::quiet_NaN();
    kernel(a_data.data(), b_data.data(), a.size(), &value);
    return value;
}

TEST(DivergenceKernels, SerialValuesInBothModes) {
    // Sums to 1, and every value is a power of two, so f16 and bf16 hold it exactly.
    std::vector<double> const p = {0.25, 0.5, 0.125, 0.0625, 0.0625};
    double const ln2 = std::log(2.0);
    // 1 - 0.5 + 0.333 ≈ 0.833, against ln 2 ≈ 0.693: the approximate mode is expected to give the
    // series value, not ln 2.
    double const series_at_2 = 1.0 - 0.5 + 1.0 / 3.0; // third-order series of ln around 1, at 2
    for (auto const& k : serial_divergences) {
        SCOPED_TRACE(name_of(k.type));
        // Every ratio is exactly 1, and d = 0 is not above 0.
        EXPECT_EQ(call_dense(k.kl_approx, k.type, p, p), 0.0);
        EXPECT_EQ(call_dense(k.kl_exact, k.type, p, p), 0.0);
        EXPECT_EQ(call_dense(k.js_approx, k.type, p, p), 0.0);
        EXPECT_EQ(call_dense(k.js_exact, k.type, p, p), 0.0);
        EXPECT_EQ(call_dense(k.kl_approx, k.type, {}, {}), 0.0);
        EXPECT_EQ(call_dense(k.js_exact, k.type, {}, {}), 0.0);

        // A zero a_i contributes nothing, so only ln((1 + eps) / (0.5 + eps)) remains.
        EXPECT_NEAR(call_dense(k.kl_exact, k.type, {1, 0}, {0.5, 0.5}), ln2, 1e-6);
        EXPECT_NEAR(call_dense(k.kl_approx, k.type, {1, 0}, {0.5, 0.5}), series_at_2, 1e-6);

        // Disjoint supports: each side contributes ln 2, d = ln 2.
        EXPECT_NEAR(call_dense(k.js_exact, k.type, {1, 0}, {0, 1}), std::sqrt(ln2), 1e-6);
        // The tolerance is wider here because the approximate JS value is only checked loosely.
        EXPECT_NEAR(call_dense(k.js_approx, k.type, {1, 0}, {0, 1}), std::sqrt(series_at_2), 1e-3);
    }
}

TEST(DivergenceKernels, HaswellHalvesAcrossBlockAndTail) {
    double const ln2 = std::log(2.0);
    // 11 elements: one block of 8 and a 3-element tail read through a zeroed copy.
    std::vector<double> p(11, 0.0), q(11, 0.0), r(11, 0.0);
    // Each value is 1/16, 3/32 or 1/8, all exact in f16. Four elements have i % 3 = 0, four have 1
    // and three have 2, so the sum is 11/16 + 10/32 = 1.
    for (std::size_t i = 0; i != 11; ++i)
        p[i] = 1.0 / 16 + (i % 3) / 32.0;
    // All of q's mass is in the tail element. There r holds 0.5, so KL = 1 · ln(1 / 0.5) = ln 2,
    // and it comes only from the tail.
    q[10] = 1.0;
    r[9] = 0.5;
    r[10] = 0.5;
    EXPECT_NEAR(call_dense(haswell_kl_f16, datatype_t::f16, p, p), 0.0, 1e-5);
    EXPECT_NEAR(call_dense(haswell_js_f16, datatype_t::f16, p, p), 0.0, 1e-3);
    EXPECT_NEAR(call_dense(haswell_kl_f16, datatype_t::f16, q, r), ln2, 1e-3);
    std::vector<double> s(11, 0.0);
    // s puts its mass inside the 8-element block while q's mass is in the tail. The supports are
    // disjoint and span both paths, so JS = sqrt(ln 2).
    s[3] = 1.0;
    EXPECT_NEAR(call_dense(haswell_js_f16, datatype_t::f16, q, s), std::sqrt(ln2), 1e-3);
    // A two-element input never fills a block and goes only through the tail.
    EXPECT_NEAR(call_dense(haswell_js_f16, datatype_t::f16, {1, 0}, {0, 1}), std::sqrt(ln2), 1e-3);
    EXPECT_EQ(call_dense(haswell_kl_f16, datatype_t::f16, {}, {}), 0.0);
    EXPECT_EQ(call_dense(haswell_js_f16, datatype_t::f16, {}, {}), 0.0);
}

} // namespace
} // namespace korvane
} // namespace vemo
