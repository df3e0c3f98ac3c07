// Every (kind, datatype) of the implementation table, over lengths that hit every remainder: the vector kernel
// the processor runs (haswell on x86-64; neon, neon_f16 or neon_i8 on aarch64) against its serial twin
// (math-library build) within a tolerance the rounding justifies, exact for integer results, and the approximate
// serial build against the math-library one. Inputs end right before a guard page, so any read (or, for fma and
// wsum, write) past the end faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "kernels/half.h"
#include "kernels/kernel_lookup.h"
#include "kernels/vexlane.h"
#include "kernels/vexlane_types.h"

namespace {

using namespace vemo::korvane;

// One (kind, datatype) pair of the implementation table, looked up once per test and run over
// every length.
struct row_t {
    vexlane_metric_kind_t kind;
    vexlane_datatype_t datatype;
};

// Readable datatype names for failure messages. Anything unlisted prints "?".
char const* datatype_name(vexlane_datatype_t datatype) {
    switch (datatype) {
    case vexlane_datatype_b8: return "b8";
    case vexlane_datatype_i8: return "i8";
    case vexlane_datatype_u8: return "u8";
    case vexlane_datatype_u16: return "u16";
    case vexlane_datatype_u32: return "u32";
    case vexlane_datatype_f64: return "f64";
    case vexlane_datatype_f32: return "f32";
    case vexlane_datatype_f16: return "f16";
    case vexlane_datatype_bf16: return "bf16";
    case vexlane_datatype_f64c: return "f64c";
    case vexlane_datatype_f32c: return "f32c";
    case vexlane_datatype_f16c: return "f16c";
    case vexlane_datatype_bf16c: return "bf16c";
    default: return "?";
    }
}

// True for the four interleaved (real, imaginary) datatypes.
bool is_complex(vexlane_datatype_t datatype) {
    return datatype == vexlane_datatype_f64c || datatype == vexlane_datatype_f32c ||
           datatype == vexlane_datatype_f16c || datatype == vexlane_datatype_bf16c;
}

/// The real scalar type behind a datatype (the scalar of a complex pair).
vexlane_datatype_t scalar_of(vexlane_datatype_t datatype) {
    // Complex datatypes map to the scalar of each half. Real datatypes map to themselves, so
    // callers can dispatch on scalar layout alone.
    switch (datatype) {
    case vexlane_datatype_f64c: return vexlane_datatype_f64;
    case vexlane_datatype_f32c: return vexlane_datatype_f32;
    case vexlane_datatype_f16c: return vexlane_datatype_f16;
    case vexlane_datatype_bf16c: return vexlane_datatype_bf16;
    default: return datatype;
    }
}

// Bytes per scalar, not per element: a complex element takes two of these, and callers double
// their counts to match. The default of 1 covers i8, u8 and b8.
std::size_t scalar_bytes(vexlane_datatype_t datatype) {
    switch (scalar_of(datatype)) {
    case vexlane_datatype_f64: return 8;
    case vexlane_datatype_f32:
    case vexlane_datatype_u32: return 4;
    case vexlane_datatype_f16:
    case vexlane_datatype_bf16:
    case vexlane_datatype_u16: return 2;
    default: return 1;
    }
}

// Datatypes whose kernels give exact results, so their tolerances against the reference are 0.
bool is_integer_data(vexlane_datatype_t datatype) {
    return datatype == vexlane_datatype_i8 || datatype == vexlane_datatype_u8 || datatype == vexlane_datatype_b8 ||
           datatype == vexlane_datatype_u16 || datatype == vexlane_datatype_u32;
}

/// Unit roundoff of the type the serial kernels accumulate in.
double accumulator_epsilon(vexlane_datatype_t datatype) {
    // 2^-53 for f64. Every other datatype, including f16 and bf16, is taken to accumulate in
    // 32-bit floats, giving 2^-24.
    return scalar_of(datatype) == vexlane_datatype_f64 ? 0x1p-53 : 0x1p-24;
}

// Reads scalar i as a double. f16 and bf16 are widened through f32. Datatypes not handled here
// read as 0.
double load(vexlane_datatype_t datatype, void const* data, std::size_t i) {
    switch (scalar_of(datatype)) {
    case vexlane_datatype_f64: return static_cast<double const*>(data)[i];
    case vexlane_datatype_f32: return static_cast<float const*>(data)[i];
    case vexlane_datatype_f16: return f16_to_f32(static_cast<std::uint16_t const*>(data)[i]);
    case vexlane_datatype_bf16: return bf16_to_f32(static_cast<std::uint16_t const*>(data)[i]);
    case vexlane_datatype_i8: return static_cast<std::int8_t const*>(data)[i];
    case vexlane_datatype_u8:
    case vexlane_datatype_b8: return static_cast<std::uint8_t const*>(data)[i];
    case vexlane_datatype_u16: return static_cast<std::uint16_t const*>(data)[i];
    case vexlane_datatype_u32: return static_cast<std::uint32_t const*>(data)[i];
    default: return 0;
    }
}

// Narrows a double into scalar i. Integer casts truncate, and the generators below keep values
// within each type's range. Reading back through `load` therefore gives exactly what the kernels
// will see.
void store(vexlane_datatype_t datatype, void* data, std::size_t i, double value) {
    switch (scalar_of(datatype)) {
    case vexlane_datatype_f64: static_cast<double*>(data)[i] = value; break;
    case vexlane_datatype_f32: static_cast<float*>(data)[i] = static_cast<float>(value); break;
    case vexlane_datatype_f16: static_cast<std::uint16_t*>(data)[i] = f32_to_f16(static_cast<float>(value)); break;
    case vexlane_datatype_bf16: static_cast<std::uint16_t*>(data)[i] = f32_to_bf16(static_cast<float>(value)); break;
    case vexlane_datatype_i8: static_cast<std::int8_t*>(data)[i] = static_cast<std::int8_t>(value); break;
    case vexlane_datatype_u8:
    case vexlane_datatype_b8: static_cast<std::uint8_t*>(data)[i] = static_cast<std::uint8_t>(value); break;
    case vexlane_datatype_u16: static_cast<std::uint16_t*>(data)[i] = static_cast<std::uint16_t>(value); break;
    case vexlane_datatype_u32: static_cast<std::uint32_t*>(data)[i] = static_cast<std::uint32_t>(value); break;
    default: break;
    }
}

/// A guarded vector of `count` scalars with values drawn for its datatype and family.
struct input_t {
    // Held by pointer, so the guarded memory keeps its address when an input_t is returned or
    // moved.
    std::unique_ptr<guarded_buffer_t> buffer;
    vexlane_datatype_t datatype;
    std::size_t count;
    void* data() const { return buffer->data(); }
    // Indexes scalars, not elements: in complex data, 2i is the real part and 2i+1 the imaginary
    // part.
    double operator[](std::size_t i) const { return load(datatype, buffer->data(), i); }
};

// Sizes the guarded buffer to exactly `count` scalars, so a kernel reading one scalar further
// faults.
input_t make_input(vexlane_datatype_t datatype, std::size_t count) {
    return {std::make_unique<guarded_buffer_t>(count * scalar_bytes(datatype)), datatype, count};
}

// i8 draws from -128..127, u8 and b8 from 0..255, and the floating types from [-1, 1). The float
// values are narrowed on store, so the reference sums below use the narrowed values.
input_t random_input(vexlane_datatype_t datatype, std::size_t count, std::mt19937& random) {
    input_t input = make_input(datatype, count);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (std::size_t i = 0; i != count; ++i) {
        double value;
        switch (scalar_of(datatype)) {
        case vexlane_datatype_i8: value = static_cast<int>(random() % 256) - 128; break;
        case vexlane_datatype_u8:
        case vexlane_datatype_b8: value = random() % 256; break;
        default: value = unit(random);
        }
        store(datatype, input.data(), i, value);
    }
    return input;
}

/// Positive values summing to about 1, for the divergences.
input_t probability_input(vexlane_datatype_t datatype, std::size_t count, std::mt19937& random) {
    // Weights come from [0.05, 1), so every entry is positive and the logarithms of the
    // divergences are defined. After narrowing, the sum is only close to 1.
    input_t input = make_input(datatype, count);
    std::uniform_real_distribution<double> weight(0.05, 1.0);
    std::vector<double> values(count);
    double total = 0;
    for (double& value : values)
        total += value = weight(random);
    for (std::size_t i = 0; i != count; ++i)
        store(datatype, input.data(), i, values[i] / total);
    return input;
}

/// A strictly increasing set of `count` identifiers below `limit`.
input_t sorted_set_input(vexlane_datatype_t datatype, std::size_t count, std::uint32_t limit, std::mt19937& random) {
    // The set removes duplicates and keeps order. The loop ends only once `count` distinct values
    // below `limit` exist, so `limit` must exceed `count`. check_sparse guarantees this.
    std::set<std::uint32_t> members;
    while (members.size() < count)
        members.insert(static_cast<std::uint32_t>(random() % limit));
    input_t input = make_input(datatype, count);
    std::size_t i = 0;
    for (std::uint32_t member : members)
        store(datatype, input.data(), i++, member);
    return input;
}

/// A diagonally dominant symmetric n by n matrix (complex datatypes: n by n pairs), so that the quadratic
/// forms of mahalanobis stay positive.
input_t matrix_input(vexlane_datatype_t datatype, std::size_t n, std::mt19937& random) {
    // Only the upper triangle is drawn, and each value is mirrored into the lower one, so C[i][j]
    // == C[j][i]. Complex entries are mirrored the same way, without conjugation. Only the real
    // part of the diagonal comes from [1, 2); all other scalars come from [-0.02, 0.02].
    std::size_t const width = is_complex(datatype) ? 2 : 1;
    input_t input = make_input(datatype, n * n * width);
    std::uniform_real_distribution<double> small(-0.02, 0.02);
    std::uniform_real_distribution<double> diagonal(1.0, 2.0);
    for (std::size_t i = 0; i != n; ++i)
        for (std::size_t j = i; j != n; ++j)
            for (std::size_t part = 0; part != width; ++part) {
                double const value = i == j && part == 0 ? diagonal(random) : small(random);
                store(datatype, input.data(), (i * n + j) * width + part, value);
                store(datatype, input.data(), (j * n + i) * width + part, value);
            }
    return input;
}

// `math_library` and `approximate` are the two serial builds. `vectorised` stays null when no
// vector family available on this processor has the row.
struct kernels_t {
    vexlane_kernel_punned_t math_library = nullptr;
    vexlane_kernel_punned_t approximate = nullptr;
    vexlane_kernel_punned_t vectorised = nullptr; // the best kernel of a vector family, if any
    char const* family = "none";                   // its family's name
};

// The two serial lookups allow only the serial family. The vector lookup uses the detected
// capabilities and allows everything except serial. `capability` is reset first, so a failed
// vector lookup does not report the serial family left over from the earlier calls.
kernels_t find_kernels(row_t row) {
    kernels_t kernels;
    vexlane_capability_t capability = 0;
    find_kernel(math_mode_t::math_library, row.kind, row.datatype, vexlane_cap_any, vexlane_cap_serial,
                &kernels.math_library, &capability);
    find_kernel(math_mode_t::approximate, row.kind, row.datatype, vexlane_cap_any, vexlane_cap_serial,
                &kernels.approximate, &capability);
    capability = 0;
    find_kernel(math_mode_t::approximate, row.kind, row.datatype, detect_capabilities(),
                vexlane_cap_any & ~vexlane_cap_serial, &kernels.vectorised, &capability);
    kernels.family = vexlane_capability_name(capability);
    return kernels;
}

// Built once on first use. Counting the rows: dot 10, vdot 4, cos/l2sq/l2 3*6 = 18, hamming 1,
// jaccard 1, kl/js 2*4 = 8, intersect 2, bilinear 8, mahalanobis 4, fma/wsum 2*6 = 12. That totals
// 68, the count VectorRowsMatchTheTable asserts.
std::vector<row_t> const& implementation_rows() {
    static std::vector<row_t> const rows = [] {
        std::vector<row_t> result;
        auto add = [&](vexlane_metric_kind_t kind, std::initializer_list<vexlane_datatype_t> datatypes) {
            for (vexlane_datatype_t datatype : datatypes)
                result.push_back({kind, datatype});
        };
        add(vexlane_metric_dot, {vexlane_datatype_i8, vexlane_datatype_u8, vexlane_datatype_f64, vexlane_datatype_f32,
                                 vexlane_datatype_f16, vexlane_datatype_bf16, vexlane_datatype_f64c,
                                 vexlane_datatype_f32c, vexlane_datatype_f16c, vexlane_datatype_bf16c});
        add(vexlane_metric_vdot,
            {vexlane_datatype_f64c, vexlane_datatype_f32c, vexlane_datatype_f16c, vexlane_datatype_bf16c});
        for (vexlane_metric_kind_t kind : {vexlane_metric_cos, vexlane_metric_l2sq, vexlane_metric_l2})
            add(kind, {vexlane_datatype_i8, vexlane_datatype_u8, vexlane_datatype_f64, vexlane_datatype_f32,
                       vexlane_datatype_f16, vexlane_datatype_bf16});
        add(vexlane_metric_hamming, {vexlane_datatype_b8});
        add(vexlane_metric_jaccard, {vexlane_datatype_b8});
        for (vexlane_metric_kind_t kind : {vexlane_metric_kl, vexlane_metric_js})
            add(kind, {vexlane_datatype_f64, vexlane_datatype_f32, vexlane_datatype_f16, vexlane_datatype_bf16});
        add(vexlane_metric_intersect, {vexlane_datatype_u16, vexlane_datatype_u32});
        add(vexlane_metric_bilinear, {vexlane_datatype_f64, vexlane_datatype_f32, vexlane_datatype_f16,
                                      vexlane_datatype_bf16, vexlane_datatype_f64c, vexlane_datatype_f32c,
                                      vexlane_datatype_f16c, vexlane_datatype_bf16c});
        add(vexlane_metric_mahalanobis,
            {vexlane_datatype_f64, vexlane_datatype_f32, vexlane_datatype_f16, vexlane_datatype_bf16});
        for (vexlane_metric_kind_t kind : {vexlane_metric_fma, vexlane_metric_wsum})
            add(kind, {vexlane_datatype_f64, vexlane_datatype_f32, vexlane_datatype_f16, vexlane_datatype_bf16,
                       vexlane_datatype_i8, vexlane_datatype_u8});
        return result;
    }();
    return rows;
}

// Lengths sit just below, at and just above 8, 16 and 32, so every block width meets full blocks
// and each remainder. 0 checks empty input, and 784 checks a long run.
std::size_t const lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 784};

/// Checks `actual` against `expected` within `tolerance`; two NaNs agree.
void expect_close(double expected, double actual, double tolerance, std::string const& what) {
    // Two NaNs count as agreement. A single NaN fails, because the difference is NaN and EXPECT_LE
    // is then false.
    if (std::isnan(expected) && std::isnan(actual))
        return;
    EXPECT_LE(std::fabs(expected - actual), tolerance) << what << ": expected " << expected << ", got " << actual;
}

// The kind's value is printed as one character, followed by the datatype name, the length and what
// was compared.
std::string describe(row_t row, std::size_t n, char const* against) {
    return std::string(1, static_cast<char>(row.kind)) + " " + datatype_name(row.datatype) + " n=" +
           std::to_string(n) + " " + against;
}

// Dense shape: dot, vdot, cos, l2sq, l2, hamming, jaccard, kl, js.

void check_dense(row_t row, kernels_t const& kernels, std::size_t n, std::mt19937& random) {
    // Complex rows use 2n interleaved scalars for n elements. The divergences get probability
    // vectors of n values, and are real only in the table.
    bool const complex = is_complex(row.datatype);
    std::size_t const scalars = complex ? 2 * n : n;
    bool const divergence = row.kind == vexlane_metric_kl || row.kind == vexlane_metric_js;
    input_t const a = divergence ? probability_input(row.datatype, n, random) : random_input(row.datatype, scalars, random);
    input_t const b = divergence ? probability_input(row.datatype, n, random) : random_input(row.datatype, scalars, random);

    auto run = [&](vexlane_kernel_punned_t kernel) {
        // Both slots are prefilled with -12345, so a kernel that writes no result, or writes only
        // one of a complex pair, shows up. Real kernels use only slot 0.
        std::vector<double> result(2, -12345.0);
        reinterpret_cast<vexlane_metric_dense_punned_t>(kernel)(a.data(), b.data(), n, result.data());
        return result;
    };
    // The math-library serial build is the reference for both the vector kernel and the
    // approximate serial build.
    std::vector<double> const reference = run(kernels.math_library);

    // Sums of magnitudes bound the rounding error of any order of summation.
    double products = 0, a2 = 0, b2 = 0, differences = 0;
    // These are sums of magnitudes, not of signed values, so cancellation cannot hide summation
    // error.
    for (std::size_t i = 0; i != scalars; ++i) {
        products += std::fabs(a[i] * b[i]);
        a2 += a[i] * a[i];
        b2 += b[i] * b[i];
        differences += (a[i] - b[i]) * (a[i] - b[i]);
    }
    if (complex)
        products *= 2; // the cross products have the same total magnitude as the plain ones
    // Summing k terms in any order is off by at most about k*eps times their magnitude; the +16 is
    // slack. Example: f32 with n = 784 gives (784+16)*2^-24, about 4.8e-5.
    double const bound = (static_cast<double>(scalars) + 16) * accumulator_epsilon(row.datatype);
    bool const integer = is_integer_data(row.datatype);

    // Picks the allowed difference for result part 0 (real) or 1 (imaginary).
    auto tolerance_against_reference = [&](std::size_t part) -> double {
        switch (row.kind) {
        case vexlane_metric_dot:
        case vexlane_metric_vdot: return integer ? 0 : bound * products;
        case vexlane_metric_l2sq: return integer ? 0 : bound * differences;
        case vexlane_metric_l2: {
            // The vector kernels take a 32-bit square root of the narrowed sum.
            double const root = reference[part];
            // The root shrinks the sum's error by about 1/(2*root); 1e-300 avoids dividing by zero
            // when root is 0. The 2^-22*root term covers the 32-bit square root.
            return (integer ? 0 : bound * differences / (2 * root + 1e-300)) + 0x1p-22 * root;
        }
        case vexlane_metric_cos:
            // The 1e-5 floor covers the normalisation even for integer data, whose sums are exact.
            return 1e-5 + (integer ? 0 : bound * (products + a2 + b2) / (std::sqrt(a2 * b2) + 1e-300));
        case vexlane_metric_kl:
        // A loose absolute plus relative bound, applied only to the vector kernel.
        case vexlane_metric_js: return 2e-3 + 1e-3 * std::fabs(reference[part]);
        // Hamming and jaccard counts must match exactly.
        default: return 0; // hamming, jaccard: exact counts
        }
    };

    std::size_t const parts = complex ? 2 : 1;
    // Rows with no vector family are checked only against the approximate build.
    if (kernels.vectorised) {
        std::vector<double> const vectorised = run(kernels.vectorised);
        for (std::size_t part = 0; part != parts; ++part)
            expect_close(reference[part], vectorised[part], tolerance_against_reference(part),
                         describe(row, n, kernels.family));
    }
    std::vector<double> const approximate = run(kernels.approximate);
    // The approximate build still runs on divergence inputs, so a bad read past the guard would
    // fault.
    if (divergence)
        return; // the logarithm series is only meant to be close to 1; the call itself is what is checked
    for (std::size_t part = 0; part != parts; ++part) {
        // Tolerance 0 means dot, vdot, l2sq, hamming and jaccard must agree bit for bit between
        // the two serial builds. Only cos and l2, which take roots, may differ.
        double tolerance = 0;
        if (row.kind == vexlane_metric_cos)
            tolerance = 3e-3;
        else if (row.kind == vexlane_metric_l2)
            tolerance = 2e-3 * reference[part];
        expect_close(reference[part], approximate[part], tolerance, describe(row, n, "approximate"));
    }
}

// Sparse shape: intersect, against a plain set intersection.

void check_sparse(row_t row, kernels_t const& kernels, std::size_t n, std::mt19937& random) {
    // The identifier range is capped by the datatype's width: 65535 for u16.
    std::uint32_t const limit = row.datatype == vexlane_datatype_u16 ? 65535 : 4000000000u;
    // A second set either of similar size (merge) or at least 64 times longer (gallop).
    std::size_t const other = n % 2 ? n * 70 : n + 3;
    // The universe is only about twice the combined size, so the sets share many members. For
    // example, n = 33 with other = 2310 gives 2*(33+2310)+8 = 4694. It also leaves
    // sorted_set_input enough room to fill both sets.
    std::uint32_t const universe = std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(2 * (n + other) + 8));
    input_t const a = sorted_set_input(row.datatype, n, universe, random);
    input_t const b = sorted_set_input(row.datatype, other, universe, random);
    std::vector<double> a_members(n), b_members(other), common;
    for (std::size_t i = 0; i != n; ++i)
        a_members[i] = a[i];
    for (std::size_t i = 0; i != other; ++i)
        b_members[i] = b[i];
    std::set_intersection(a_members.begin(), a_members.end(), b_members.begin(), b_members.end(),
                          std::back_inserter(common));

    // Each kernel found is called with the sets in both orders, so both the merge and gallop paths
    // run with the long set on either side.
    for (vexlane_kernel_punned_t kernel : {kernels.math_library, kernels.approximate, kernels.vectorised}) {
        if (!kernel)
            continue;
        double result = -1;
        reinterpret_cast<vexlane_metric_sparse_punned_t>(kernel)(a.data(), b.data(), n, other, &result);
        EXPECT_EQ(static_cast<double>(common.size()), result) << describe(row, n, "set intersection");
        reinterpret_cast<vexlane_metric_sparse_punned_t>(kernel)(b.data(), a.data(), other, n, &result);
        EXPECT_EQ(static_cast<double>(common.size()), result) << describe(row, n, "set intersection, swapped");
    }
}

// Curved shape: bilinear and mahalanobis over a small matrix.

void check_curved(row_t row, kernels_t const& kernels, std::size_t n, std::mt19937& random) {
    // Only 784 exceeds 100 among the lengths.
    if (n > 100)
        return; // n^2 matrix elements: the shorter lengths already cover every remainder
    bool const complex = is_complex(row.datatype);
    std::size_t const scalars = complex ? 2 * n : n;
    input_t const a = random_input(row.datatype, scalars, random);
    input_t const b = random_input(row.datatype, scalars, random);
    input_t const c = matrix_input(row.datatype, n, random);

    // Same two-slot prefill as the dense check.
    auto run = [&](vexlane_kernel_punned_t kernel) {
        std::vector<double> result(2, -12345.0);
        reinterpret_cast<vexlane_metric_curved_punned_t>(kernel)(a.data(), b.data(), c.data(), n, result.data());
        return result;
    };
    std::vector<double> const reference = run(kernels.math_library);
    bool const mahalanobis = row.kind == vexlane_metric_mahalanobis;

    // Magnitude of the n^2 terms of the form, in the real case.
    double magnitude = 0;
    // For complex rows, magnitude stays 0, so form_tolerance is 0 and a vector kernel must match
    // the reference exactly.
    if (!complex)
        for (std::size_t i = 0; i != n; ++i)
            for (std::size_t j = 0; j != n; ++j) {
                // Mahalanobis takes the form of a - b on both sides; bilinear takes a on the left
                // and b on the right.
                double const x = mahalanobis ? a[i] - b[i] : a[i];
                double const y = mahalanobis ? a[j] - b[j] : b[j];
                magnitude += std::fabs(x * c[i * n + j] * y);
            }
    // 2n+16 terms' worth of unit roundoff, scaled by the absolute size of all n^2 products.
    double const form_tolerance = (2.0 * static_cast<double>(n) + 16) * accumulator_epsilon(row.datatype) * magnitude;

    if (kernels.vectorised) {
        std::vector<double> const vectorised = run(kernels.vectorised);
        // Squaring puts the distance back on the form's scale. A 2^-22 relative error in a 32-bit
        // root becomes about 2^-21 relative in its square.
        if (mahalanobis) {
            double const r = reference[0], h = vectorised[0];
            expect_close(r * r, h * h, form_tolerance + 0x1p-21 * r * r,
                         describe(row, n, kernels.family) + " (squared)");
        } else {
            expect_close(reference[0], vectorised[0], form_tolerance, describe(row, n, kernels.family));
        }
    }
    std::vector<double> const approximate = run(kernels.approximate);
    std::size_t const parts = complex ? 2 : 1;
    // The bilinear form must match exactly between the serial builds. Mahalanobis allows 2e-3
    // relative for the approximate square root.
    for (std::size_t part = 0; part != parts; ++part)
        expect_close(reference[part], approximate[part], mahalanobis ? 2e-3 * reference[part] : 0,
                     describe(row, n, "approximate"));
}

// fma and wsum: n elements of the datatype, compared element by element.

void check_elementwise(row_t row, kernels_t const& kernels, std::size_t n, std::mt19937& random) {
    // Inputs of n elements each, with c read only by fma.
    bool const fma = row.kind == vexlane_metric_fma;
    input_t const a = random_input(row.datatype, n, random);
    input_t const b = random_input(row.datatype, n, random);
    input_t const c = random_input(row.datatype, n, random);
    struct weights_t {
        double alpha, beta;
    };
    bool const integer = is_integer_data(row.datatype);
    // The general formula, and for wsum the plain sum its loop special-cases.
    weights_t const weight_cases[] = {{integer && fma ? 0.01 : 0.75, -1.25}, {1.0, 1.0}};

    for (weights_t const weights : weight_cases) {
        auto run = [&](vexlane_kernel_punned_t kernel) {
            // Each run writes into a fresh guarded output, so a store past n faults.
            input_t result = make_input(row.datatype, n);
            if (fma)
                reinterpret_cast<vexlane_kernel_fma_punned_t>(kernel)(a.data(), b.data(), c.data(), n, weights.alpha,
                                                                      weights.beta, result.data());
            else
                reinterpret_cast<vexlane_kernel_wsum_punned_t>(kernel)(a.data(), b.data(), n, weights.alpha,
                                                                       weights.beta, result.data());
            return result;
        };
        input_t const reference = run(kernels.math_library);
        input_t const approximate = run(kernels.approximate);
        // Both serial builds must store identical values element by element.
        for (std::size_t i = 0; i != n; ++i)
            EXPECT_EQ(reference[i], approximate[i]) << describe(row, n, "approximate") << " at " << i;
        if (!kernels.vectorised)
            continue;
        input_t const vectorised = run(kernels.vectorised);
        for (std::size_t i = 0; i != n; ++i) {
            double const x = fma ? a[i] * b[i] : a[i];
            double const y = fma ? c[i] : b[i];
            // The absolute size of the two weighted terms, used to scale each element's tolerance.
            double const magnitude = std::fabs(weights.alpha * x) + std::fabs(weights.beta * y);
            double tolerance;
            switch (row.datatype) {
            case vexlane_datatype_f64: tolerance = 0x1p-51 * magnitude; break;
            case vexlane_datatype_f32: tolerance = 0x1p-21 * magnitude; break;
            // One unit in the last place of the result (bfloat16 stores truncate in the haswell loop).
            case vexlane_datatype_f16: tolerance = 0x1p-9 * magnitude + 0x1p-24; break;
            case vexlane_datatype_bf16: tolerance = 0x1p-6 * magnitude; break;
            // Integer results may differ by 1 in either direction.
            default: tolerance = 1; // integer stores round ties differently
            }
            expect_close(reference[i], vectorised[i], tolerance,
                         describe(row, n, kernels.family) + " at " + std::to_string(i));
        }
    }
}

TEST(KernelTwins, EveryImplementationOverEveryRemainder) {
    // Every row meets every length, dispatched to the check for its kernel shape. Dense is the
    // default.
    for (row_t const row : implementation_rows()) {
        kernels_t const kernels = find_kernels(row);
        // Without both serial kernels, nothing for the row can be checked, so the test stops here.
        ASSERT_NE(kernels.math_library, nullptr) << describe(row, 0, "math-library lookup");
        ASSERT_NE(kernels.approximate, nullptr) << describe(row, 0, "approximate lookup");
        for (std::size_t const n : lengths) {
            // The seed mixes kind, datatype and length, so each case gets its own reproducible
            // inputs.
            std::mt19937 random(static_cast<std::uint32_t>(row.kind * 7919 + row.datatype * 31 + n));
            switch (row.kind) {
            case vexlane_metric_intersect: check_sparse(row, kernels, n, random); break;
            case vexlane_metric_bilinear:
            case vexlane_metric_mahalanobis: check_curved(row, kernels, n, random); break;
            case vexlane_metric_fma:
            case vexlane_metric_wsum: check_elementwise(row, kernels, n, random); break;
            default: check_dense(row, kernels, n, random);
            }
        }
    }
}

// Checks the table itself: the row count, a serial kernel for each row, and how many rows each
// vector family covers.
TEST(KernelTwins, VectorRowsMatchTheTable) {
    // Every one of the 68 (kind, datatype) pairs has a serial kernel; on x86-64 47 have a haswell one, on aarch64
    // f32, f16 and i8 each have dot, cos, l2sq and l2 in their NEON family.
    struct family_t {
        vexlane_capability_t capability;
        std::size_t rows;
    };
#if defined(__x86_64__)
    // One x86-64 family with 47 rows.
    family_t const families[] = {{vexlane_cap_haswell, 47}};
#else
    // Three aarch64 families with 4 rows each.
    family_t const families[] = {{vexlane_cap_neon, 4}, {vexlane_cap_neon_f16, 4}, {vexlane_cap_neon_i8, 4}};
#endif
    EXPECT_EQ(implementation_rows().size(), 68u);
    for (row_t const row : implementation_rows())
        EXPECT_NE(find_kernels(row).approximate, nullptr) << describe(row, 0, "serial");
    for (family_t const family : families) {
        std::size_t found = 0;
        for (row_t const row : implementation_rows()) {
            vexlane_kernel_punned_t kernel = nullptr;
            vexlane_capability_t capability = 0;
            // Looked up as if the processor had the family, so that the table is checked on any processor.
            find_kernel(math_mode_t::approximate, row.kind, row.datatype, family.capability | vexlane_cap_serial,
                        family.capability, &kernel, &capability);
            // Counts how many rows have a kernel in this family.
            found += kernel != nullptr;
        }
        EXPECT_EQ(family.rows, found) << vexlane_capability_name(family.capability);
    }
}

} // namespace
