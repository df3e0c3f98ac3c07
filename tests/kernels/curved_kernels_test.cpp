// Exact values of the curved-space kernels (bilinear forms and Mahalanobis distances), serial and haswell, called
// directly.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/haswell_kernels.h"
#include "kernels/serial_curved.h"
#include "typed_values.h"

namespace vemo {
namespace korvane {
namespace {

using curved_kernel_t = void (*)(void const*, void const*, void const*, std::uint64_t, vexlane_distance_t*);

struct curved_kernels_t {
    char const* name;
    datatype_t type;
    curved_kernel_t bilinear, mahalanobis;
    double sqrt_tolerance; // relative error of the square root
};

curved_kernels_t const real_curved[] = {
    {"serial f64 approximate", datatype_t::f64, serial_bilinear_f64<approx_k>, serial_mahalanobis_f64<approx_k>, 1e-3},
    {"serial f64 math library", datatype_t::f64, serial_bilinear_f64<exact_k>, serial_mahalanobis_f64<exact_k>, 1e-15},
    {"serial f32 approximate", datatype_t::f32, serial_bilinear_f32<approx_k>, serial_mahalanobis_f32<approx_k>, 1e-3},
    {"serial f32 math library", datatype_t::f32, serial_bilinear_f32<exact_k>, serial_mahalanobis_f32<exact_k>, 1e-7},
    {"serial f16 approximate", datatype_t::f16, serial_bilinear_f16<approx_k>, serial_mahalanobis_f16<approx_k>, 1e-3},
    {"serial f16 math library", datatype_t::f16, serial_bilinear_f16<exact_k>, serial_mahalanobis_f16<exact_k>, 1e-7},
    {"serial bf16 approximate", datatype_t::bf16, serial_bilinear_bf16<approx_k>, serial_mahalanobis_bf16<approx_k>,
     1e-3},
    {"serial bf16 math library", datatype_t::bf16, serial_bilinear_bf16<exact_k>, serial_mahalanobis_bf16<exact_k>,
     1e-7},
    {"haswell f16", datatype_t::f16, haswell_bilinear_f16, haswell_mahalanobis_f16, 1e-7},
    {"haswell bf16", datatype_t::bf16, haswell_bilinear_bf16, haswell_mahalanobis_bf16, 1e-7},
};

/// x^T C y in 64-bit from row-major C.
double reference_form(std::vector<double> const& x, std::vector<double> const& c, std::vector<double> const& y) {
    std::size_t const n = x.size();
    double sum = 0;
    for (std::size_t i = 0; i != n; ++i)
        for (std::size_t j = 0; j != n; ++j)
            sum += x[i] * c[i * n + j] * y[j];
    return sum;
}

TEST(CurvedKernels, FormsMatchAnExactReference) {
    // Small integers and halves: every product and partial sum is exact in every datatype, so each kernel must
    // hit the reference exactly, whatever its blocking. The matrix is not symmetric: a transposed walk fails.
    for (auto const& k : real_curved)
        for (std::size_t n : {0, 1, 2, 7, 8, 9, 16, 19}) {
            SCOPED_TRACE(std::string(k.name) + ", n = " + std::to_string(n));
            std::vector<double> a(n), b(n), identity(n * n, 0.0), c(n * n);
            for (std::size_t i = 0; i != n; ++i) {
                a[i] = static_cast<double>(i % 3) - 1.0;
                b[i] = static_cast<double>(i % 4) * 0.5 - 0.5;
                identity[i * n + i] = 1;
                for (std::size_t j = 0; j != n; ++j)
                    c[i * n + j] = i == j ? 2.0 * static_cast<double>(n) : static_cast<double>((i * 3 + j * 7) % 5) - 2.0;
            }
            guarded_t a_data(encode(k.type, a)), b_data(encode(k.type, b));
            guarded_t identity_data(encode(k.type, identity)), c_data(encode(k.type, c));
            std::vector<double> d(n);
            for (std::size_t i = 0; i != n; ++i)
                d[i] = a[i] - b[i];

            double value = -1;
            k.bilinear(a_data.data(), b_data.data(), identity_data.data(), n, &value);
            EXPECT_EQ(value, reference_form(a, identity, b)) << "identity gives the dot product";
            k.bilinear(a_data.data(), b_data.data(), c_data.data(), n, &value);
            EXPECT_EQ(value, reference_form(a, c, b));

            // The diagonal dominates, so the form of a - b is never negative.
            double const euclidean = std::sqrt(reference_form(d, identity, d));
            k.mahalanobis(a_data.data(), b_data.data(), identity_data.data(), n, &value);
            EXPECT_NEAR(value, euclidean, euclidean * k.sqrt_tolerance);
            double const distance = std::sqrt(reference_form(d, c, d));
            k.mahalanobis(a_data.data(), b_data.data(), c_data.data(), n, &value);
            EXPECT_NEAR(value, distance, distance * k.sqrt_tolerance);
        }
}

TEST(CurvedKernels, ComplexBilinearDoesNotConjugate) {
    struct complex_kernel_t {
        datatype_t type;
        curved_kernel_t kernel;
    };
    complex_kernel_t const kernels[] = {
        {datatype_t::f64, serial_bilinear_f64c<approx_k>}, {datatype_t::f64, serial_bilinear_f64c<exact_k>},
        {datatype_t::f32, serial_bilinear_f32c<approx_k>}, {datatype_t::f32, serial_bilinear_f32c<exact_k>},
        {datatype_t::f16, serial_bilinear_f16c<approx_k>}, {datatype_t::bf16, serial_bilinear_bf16c<exact_k>},
    };
    struct case_t {
        char const* name;
        std::vector<double> a, b, c; // (real, imaginary) pairs
        double real, imag;
    };
    case_t const cases[] = {
        {"identity: (1+2i)(3+4i)", {1, 2}, {3, 4}, {1, 0}, -5, 10},
        {"matrix i: (1+2i) i (3+4i)", {1, 2}, {3, 4}, {0, 1}, -10, -5},
        // a^T C b with a = (1, i), b = (i, 2), C = [[1, i], [2, 0]]: row 0 gives i + 2i = 3i, row 1 gives 2i;
        // 1 * 3i + i * 2i = -2 + 3i.
        {"two by two", {1, 0, 0, 1}, {0, 1, 2, 0}, {1, 0, 0, 1, 2, 0, 0, 0}, -2, 3},
        {"empty", {}, {}, {}, 0, 0},
    };
    for (auto const& k : kernels)
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(name_of(k.type)) + ": " + c.name);
            guarded_t a(encode(k.type, c.a)), b(encode(k.type, c.b)), m(encode(k.type, c.c));
            double value[2] = {-1, -1};
            k.kernel(a.data(), b.data(), m.data(), c.a.size() / 2, value);
            EXPECT_EQ(value[0], c.real);
            EXPECT_EQ(value[1], c.imag);
        }
}

} // namespace
} // namespace korvane
} // namespace vemo
