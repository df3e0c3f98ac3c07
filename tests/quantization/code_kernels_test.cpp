// Every set of code kernels the processor runs (haswell, and AVX-VNNI where present; NEON on aarch64) against
// the serial twins, 8-bit and 4-bit, over dimension counts that leave every possible part of a block filled, with
// codes, weights and steps at their extremes as well as random ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/code_kernels.h"
#include "kernels/kernel_lookup.h"
#include "kernels/serial_codes.h"

using namespace vemo::korvane;

namespace {

struct rows_t {
    std::vector<std::uint8_t> a, b;
    /// 16-bit or 8-bit weights as the codes' bits want them, as bytes.
    std::vector<std::uint8_t> weights;
    std::vector<std::int16_t> steps;
    std::size_t padded;
};

/// Two rows of `dimensions` random codes of `bits` (packed as the kernels read them), zero beyond; weights in
/// [low, high] and steps in [0, 127], zero beyond. `extreme` puts every code, weight and step at its limit.
rows_t make_rows(std::size_t dimensions, unsigned bits, int low, int high, bool extreme, std::mt19937& random) {
    std::size_t const padded = (dimensions + code_block(bits) - 1) / code_block(bits) * code_block(bits);
    std::size_t const bytes = bits == 8 ? padded : padded / 2;
    rows_t rows{std::vector<std::uint8_t>(bytes), std::vector<std::uint8_t>(bytes),
                std::vector<std::uint8_t>(padded * 2), std::vector<std::int16_t>(padded), padded};
    int const top = (1 << bits) - 1;
    std::uniform_int_distribution<int> code(0, top), weight(low, high), step(0, 127);
    for (std::size_t i = 0; i != dimensions; ++i) {
        put_code(bits, rows.a.data(), i, static_cast<std::uint8_t>(extreme ? top : code(random)));
        put_code(bits, rows.b.data(), i, static_cast<std::uint8_t>(extreme ? (i % 2 ? 0 : top) : code(random)));
        int const w = extreme ? (i % 3 ? high : low) : weight(random);
        if (bits == 8)
            reinterpret_cast<std::int16_t*>(rows.weights.data())[i] = static_cast<std::int16_t>(w);
        else
            reinterpret_cast<std::int8_t*>(rows.weights.data())[i] = static_cast<std::int8_t>(w);
        rows.steps[i] = static_cast<std::int16_t>(extreme ? 127 : step(random));
    }
    return rows;
}

std::int64_t exact_weighted_sum(rows_t const& rows, unsigned bits) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i != rows.padded; ++i) {
        std::int64_t const w = bits == 8 ? reinterpret_cast<std::int16_t const*>(rows.weights.data())[i]
                                         : reinterpret_cast<std::int8_t const*>(rows.weights.data())[i];
        sum += w * code_at(bits, rows.a.data(), i);
    }
    return sum;
}

TEST(CodeKernels, EveryInstructionSetMatchesSerialOverEveryBlockFill) {
    std::mt19937 random(11);
    for (unsigned bits : {8u, 4u}) {
#if defined(__x86_64__)
        std::vector<std::pair<char const*, code_kernels_t>> sets{{"serial", serial_code_kernels(bits)},
                                                                 {"haswell", haswell_code_kernels(bits)}};
        if (has_avx_vnni())
            sets.push_back({"avx-vnni", avx_vnni_code_kernels(bits)});
#else
        std::vector<std::pair<char const*, code_kernels_t>> sets{{"serial", serial_code_kernels(bits)},
                                                                 {"neon", neon_code_kernels(bits)}};
#endif
        for (std::size_t dimensions : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 784, 1536})
            for (bool extreme : {false, true}) {
                // 16-bit weights kept small enough that no partial sum leaves 32 bits, as the quantizer keeps
                // them; 8-bit weights take their whole range, -128 one beyond what the quantizer writes.
                int const limit = int(std::min<std::size_t>(16383, 2000000000 / 255 / dimensions));
                rows_t const rows = bits == 4 ? make_rows(dimensions, bits, -128, 127, extreme, random)
                                              : make_rows(dimensions, bits, -limit, limit, extreme, random);
                std::int64_t exact_l2 = 0, exact_dot = 0;
                for (std::size_t i = 0; i != dimensions; ++i) {
                    std::int64_t const a = code_at(bits, rows.a.data(), i), b = code_at(bits, rows.b.data(), i);
                    std::int64_t const s = rows.steps[i];
                    exact_l2 += (s * (a - b)) * (s * (a - b));
                    exact_dot += (s * a) * (s * b);
                }
                // Float sums of padded / 2 exact pair sums: each addition may round by half a unit in the last place.
                double const rounding = double(rows.padded) * 6e-8;
                for (auto const& [name, kernels] : sets) {
                    SCOPED_TRACE(testing::Message() << name << ", " << bits << " bits, " << dimensions << " dimensions"
                                                    << (extreme ? ", extremes" : ""));
                    EXPECT_EQ(kernels.weighted_sum(rows.a.data(), rows.weights.data(), rows.padded),
                              exact_weighted_sum(rows, bits));
                    EXPECT_NEAR(kernels.stepped_l2sq(rows.a.data(), rows.b.data(), rows.steps.data(), rows.padded),
                                double(exact_l2), rounding * double(exact_l2) + 1);
                    EXPECT_NEAR(kernels.stepped_dot(rows.a.data(), rows.b.data(), rows.steps.data(), rows.padded),
                                double(exact_dot), rounding * double(exact_dot) + 1);
                }
            }
    }
}

} // namespace
