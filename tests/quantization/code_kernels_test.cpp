// The haswell code kernels against their serial twins, 8-bit and 4-bit, over dimension counts that leave every
// possible part of a 32-code block filled, with codes and steps at their extremes as well as random ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/code_kernels.h"
#include "kernels/serial_codes.h"

using namespace vemo::korvane;

namespace {

struct rows_t {
    std::vector<std::uint8_t> a, b;
    std::vector<std::int16_t> weights, steps;
};

/// Two rows of `dimensions` random codes of `bits` (packed as the kernels read them), zero beyond; weights in
/// [-limit, limit] and steps in [0, 127], zero beyond. `extreme` puts every code, weight and step at its limit.
rows_t make_rows(std::size_t dimensions, unsigned bits, std::int16_t limit, bool extreme, std::mt19937& random) {
    std::size_t const padded = (dimensions + code_block_k - 1) / code_block_k * code_block_k;
    std::size_t const bytes = bits == 8 ? padded : padded / 2;
    rows_t rows{std::vector<std::uint8_t>(bytes), std::vector<std::uint8_t>(bytes), std::vector<std::int16_t>(padded),
                std::vector<std::int16_t>(padded)};
    int const top = (1 << bits) - 1;
    std::uniform_int_distribution<int> code(0, top), weight(-limit, limit), step(0, 127);
    auto put = [&](std::vector<std::uint8_t>& row, std::size_t i, int value) {
        if (bits == 8)
            row[i] = static_cast<std::uint8_t>(value);
        else
            row[i / 32 * 16 + i % 16] |= static_cast<std::uint8_t>(i % 32 < 16 ? value : value << 4);
    };
    for (std::size_t i = 0; i != dimensions; ++i) {
        put(rows.a, i, extreme ? top : code(random));
        put(rows.b, i, extreme ? (i % 2 ? 0 : top) : code(random));
        rows.weights[i] = static_cast<std::int16_t>(extreme ? (i % 3 ? limit : -limit) : weight(random));
        rows.steps[i] = static_cast<std::int16_t>(extreme ? 127 : step(random));
    }
    return rows;
}

TEST(CodeKernels, HaswellMatchesSerialOverEveryBlockFill) {
    std::mt19937 random(11);
    for (unsigned bits : {8u, 4u})
        for (std::size_t dimensions : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 784, 1536})
            for (bool extreme : {false, true}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, " << dimensions << " dimensions"
                                                << (extreme ? ", extremes" : ""));
                // Weights kept small enough that no partial sum leaves 32 bits, as the quantizer keeps them.
                std::int16_t const limit =
                    static_cast<std::int16_t>(std::min<std::size_t>(16383, 2000000000 / 255 / dimensions));
                rows_t rows = make_rows(dimensions, bits, limit, extreme, random);
                std::size_t const padded = rows.weights.size();
                code_kernels_t const serial = serial_code_kernels(bits), haswell = haswell_code_kernels(bits);
                EXPECT_EQ(serial.weighted_sum(rows.a.data(), rows.weights.data(), padded),
                          haswell.weighted_sum(rows.a.data(), rows.weights.data(), padded));
                std::int64_t exact_l2 = 0, exact_dot = 0;
                auto code = [bits](std::vector<std::uint8_t> const& row, std::size_t i) -> std::int64_t {
                    return bits == 8 ? code_at<8>(row.data(), i) : code_at<4>(row.data(), i);
                };
                for (std::size_t i = 0; i != dimensions; ++i) {
                    std::int64_t const a = code(rows.a, i), b = code(rows.b, i);
                    std::int64_t const s = rows.steps[i];
                    exact_l2 += (s * (a - b)) * (s * (a - b));
                    exact_dot += (s * a) * (s * b);
                }
                // Float sums of padded / 2 exact pair sums: each addition may round by half a unit in the last place.
                double const rounding = double(padded) * 6e-8;
                for (auto kernels : {serial, haswell}) {
                    EXPECT_NEAR(kernels.stepped_l2sq(rows.a.data(), rows.b.data(), rows.steps.data(), padded),
                                double(exact_l2), rounding * double(exact_l2) + 1);
                    EXPECT_NEAR(kernels.stepped_dot(rows.a.data(), rows.b.data(), rows.steps.data(), padded),
                                double(exact_dot), rounding * double(exact_dot) + 1);
                }
            }
}

} // namespace
