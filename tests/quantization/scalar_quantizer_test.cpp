// The quantizer's distances against the distances of the vectors its rows stand for (ip giving them the exact
// vectors' lengths), for every family and both code widths; clamping of values outside the learned ranges; queries whose size would overflow 32-bit sums.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "quantization/quantizer_learner.h"
#include "quantization/scalar_quantizer.h"

using namespace vemo::korvane;

namespace {

double reference(code_family_t family, std::vector<float> const& a, std::vector<float> const& b) {
    double ab = 0, aa = 0, bb = 0, l2 = 0;
    for (std::size_t i = 0; i != a.size(); ++i) {
        ab += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
        l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    switch (family) {
    case code_family_t::l2sq: return l2;
    case code_family_t::ip: return 1 - ab;
    default: return 1 - ab / std::sqrt(aa * bb);
    }
}

double length(std::vector<float> const& vector) {
    double squares = 0;
    for (float value : vector)
        squares += double(value) * value;
    return std::sqrt(squares);
}

struct learned_t {
    scalar_quantizer_t quantizer;
    std::vector<std::vector<float>> vectors;
    std::vector<std::vector<std::uint8_t>> rows;
};

/// `count` vectors whose dimension d spans `magnitude` x [-(d % 5 + 1), d % 5 + 1] (10^4 times less from
/// `quiet_from` on), learned and encoded.
learned_t learn(code_family_t family, unsigned bits, std::size_t dimensions, std::size_t count, float magnitude = 1,
                std::size_t quiet_from = SIZE_MAX) {
    learned_t learned;
    quantizer_learner_t learner;
    EXPECT_TRUE(learner.reset(dimensions, family, bits));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    for (std::size_t i = 0; i != count; ++i) {
        std::vector<float> vector(dimensions);
        for (std::size_t d = 0; d != dimensions; ++d)
            vector[d] = unit(random) * float(d % 5 + 1) * magnitude * (d < quiet_from ? 1.f : 1e-4f);
        learner.learn(vector.data());
        learned.vectors.push_back(std::move(vector));
    }
    EXPECT_EQ(learner.finish(learned.quantizer), nullptr);
    for (auto const& vector : learned.vectors) {
        std::vector<std::uint8_t> row(learned.quantizer.row_bytes());
        learned.quantizer.encode(vector.data(), row.data());
        learned.rows.push_back(std::move(row));
    }
    return learned;
}

std::vector<float> decoded(learned_t const& learned, std::size_t i) {
    std::vector<float> vector(learned.quantizer.dimensions());
    learned.quantizer.decode(learned.rows[i].data(), vector.data());
    return vector;
}

TEST(ScalarQuantizer, DistancesFollowTheVectorsRowsStandFor) {
    // 784 dimensions whose last 100 barely vary: learning leaves some out of the codes.
    struct shape_t {
        std::size_t dimensions, quiet_from;
    };
    for (code_family_t family : {code_family_t::l2sq, code_family_t::ip, code_family_t::cos})
        for (unsigned bits : {8u, 4u})
            for (shape_t shape :
                 {shape_t{3, SIZE_MAX}, shape_t{40, SIZE_MAX}, shape_t{784, SIZE_MAX}, shape_t{784, 684}})
                for (float magnitude : {1.f, 1e-3f}) {
                std::size_t const dimensions = shape.dimensions;
                SCOPED_TRACE(testing::Message() << "family " << int(family) << ", " << bits << " bits, "
                                                << dimensions << " dimensions, quiet from " << shape.quiet_from
                                                << ", magnitude " << magnitude);
                learned_t const learned = learn(family, bits, dimensions, 60, magnitude, shape.quiet_from);
                scalar_quantizer_t const& quantizer = learned.quantizer;
                std::vector<char> scratch(quantizer.query_bytes() + 64);
                auto* query = reinterpret_cast<code_query_t*>((reinterpret_cast<std::uintptr_t>(scratch.data()) + 63) / 64 * 64);
                for (std::size_t i = 0; i + 1 < learned.vectors.size(); i += 7) {
                    std::vector<float> const& q = learned.vectors[i];
                    std::vector<float> const stands_for = decoded(learned, i + 1);
                    quantizer.prepare(q.data(), query);
                    // The query keeps its precision but for 15-bit weights (7-bit ones against 4-bit codes: an
                    // error of up to 1/254 of the largest term on each dimension). cos is that of the vector the
                    // row stands for; ip gives that vector the exact one's length.
                    double const scale_second = length(learned.vectors[i + 1]) / length(stands_for);
                    double expected = reference(family, q, stands_for);
                    if (family == code_family_t::ip)
                        expected = 1 - (1 - expected) * scale_second;
                    // Small vectors (unit-length embeddings of many dimensions) must keep their precision too.
                    double size = 0;
                    for (std::size_t d = 0; d != dimensions; ++d)
                        size += (std::fabs(double(q[d])) + std::fabs(double(stands_for[d]))) *
                                (std::fabs(double(q[d])) + std::fabs(double(stands_for[d])));
                    if (family == code_family_t::cos)
                        size /= std::sqrt(double(dimensions)) * magnitude * magnitude;
                    if (family == code_family_t::ip)
                        size *= scale_second;
                    // (plus two float steps at 1, where ip and cos round their results).
                    EXPECT_NEAR(quantizer.query_to_row(*query, learned.rows[i + 1].data()), expected,
                                (bits == 4 ? 1e-2 : 1e-3) * size + 2.5e-7);
                    // Between rows, each step is rounded to 7 bits of the largest one: a relative error of a few
                    // percent on each dimension's term, which the sum of the terms' sizes bounds.
                    std::vector<float> const first = decoded(learned, i);
                    double between = reference(family, first, stands_for);
                    double terms = 0;
                    for (std::size_t d = 0; d != dimensions; ++d) {
                        double const difference = double(first[d]) - stands_for[d];
                        terms += family == code_family_t::l2sq ? difference * difference
                                                               : std::fabs(double(first[d]) * stands_for[d]);
                    }
                    if (family == code_family_t::cos)
                        terms /= length(first) * length(stands_for);
                    if (family == code_family_t::ip) {
                        double const scales = length(learned.vectors[i]) / length(first) * scale_second;
                        between = 1 - (1 - between) * scales;
                        terms *= scales;
                    }
                    EXPECT_NEAR(quantizer.row_to_row(learned.rows[i].data(), learned.rows[i + 1].data()), between,
                                0.03 * terms + 1e-6);
                }
                }
}

TEST(ScalarQuantizer, RowsLoseALineOnlyWhereTheDimensionsLeftOutCarryNoMoreThanTheCodesNoise) {
    struct case_t {
        unsigned bits;
        std::size_t quiet_from, coded, row_lines;
    };
    // 784 dimensions take rows of 7 lines with 4-bit codes (6 hold 704 codes and the tail) and 13 with 8-bit
    // ones (12 hold 736).
    for (case_t const& c : {case_t{4, SIZE_MAX, 784, 7}, case_t{4, 684, 704, 6}, case_t{4, 760, 784, 7},
                            case_t{8, SIZE_MAX, 784, 13}, case_t{8, 684, 736, 12}, case_t{8, 760, 784, 13}}) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, quiet from " << c.quiet_from);
        learned_t const learned = learn(code_family_t::l2sq, c.bits, 784, 60, 1, c.quiet_from);
        EXPECT_EQ(learned.quantizer.coded(), c.coded);
        EXPECT_EQ((learned.quantizer.row_bytes() + 63) / 64, c.row_lines);
        EXPECT_EQ(learned.quantizer.largest_row_bytes() <= c.row_lines * 64, c.coded == 784);
        if (c.coded == 784)
            continue;
        // Left out: the quietest dimensions (from the quiet ones, in order of variance, whatever it is), each
        // standing for its mean in every row; the others keep their codes.
        std::vector<double> means(784);
        for (auto const& vector : learned.vectors)
            for (std::size_t d = 0; d != 784; ++d)
                means[d] += vector[d] / double(learned.vectors.size());
        std::vector<float> const first = decoded(learned, 0), second = decoded(learned, 1);
        std::size_t left_out = 0;
        for (std::size_t d = 0; d != 784; ++d)
            if (first[d] == second[d] && std::fabs(first[d] - means[d]) < 1e-7) {
                ++left_out;
                EXPECT_GE(d, c.quiet_from) << d;
            }
        EXPECT_EQ(left_out, 784 - c.coded);
    }
}

TEST(ScalarQuantizer, ValuesOutsideTheRangesAreClampedInTheCodeOnly) {
    for (unsigned bits : {8u, 4u}) {
        quantizer_learner_t learner;
        ASSERT_TRUE(learner.reset(4, code_family_t::l2sq, bits));
        float const low[4] = {0, -1, 5, 2}, high[4] = {1, 1, 5, 2};
        float const infinite[4] = {std::numeric_limits<float>::infinity(), std::nanf(""), 5, 2};
        learner.learn(low);
        learner.learn(high);
        learner.learn(infinite); // not finite: skipped
        scalar_quantizer_t quantizer;
        ASSERT_EQ(learner.finish(quantizer), nullptr);
        float const outside[4] = {-3, 7, std::nanf(""), 2};
        std::vector<std::uint8_t> row(quantizer.row_bytes());
        quantizer.encode(outside, row.data());
        float stands_for[4];
        quantizer.decode(row.data(), stands_for);
        EXPECT_EQ(stands_for[0], 0.f) << bits;   // below the range: its low end
        EXPECT_EQ(stands_for[1], 1.f) << bits;   // above: its high end
        EXPECT_EQ(stands_for[2], 5.f) << bits;   // NaN: code 0; a constant dimension stands for its value
        EXPECT_EQ(stands_for[3], 2.f) << bits;
    }
}

TEST(ScalarQuantizer, HugeAndLongQueriesKeepTheirSumsInRange) {
    learned_t const learned = learn(code_family_t::ip, 8, 4096, 4);
    std::vector<char> scratch(learned.quantizer.query_bytes() + 64);
    auto* query = reinterpret_cast<code_query_t*>((reinterpret_cast<std::uintptr_t>(scratch.data()) + 63) / 64 * 64);
    std::vector<float> huge(4096, 3e30f);
    huge[7] = -3e30f;
    learned.quantizer.prepare(huge.data(), query);
    double const expected = reference(code_family_t::ip, huge, decoded(learned, 1));
    EXPECT_NEAR(learned.quantizer.query_to_row(*query, learned.rows[1].data()), expected, 1e-3 * std::fabs(expected));
}

TEST(ScalarQuantizer, QueriesOfTinyTermsGetFiniteWeights) {
    // Terms near the smallest floats ask for a scale beyond the largest float; scaled there, a zero term became
    // NaN and its conversion to a weight was undefined (found by the file fuzzer, through a file's tiny steps).
    for (code_family_t family : {code_family_t::l2sq, code_family_t::ip})
        for (unsigned bits : {8u, 4u}) {
            learned_t const learned = learn(family, bits, 16, 8, 1e-20f);
            std::vector<char> scratch(learned.quantizer.query_bytes() + 64);
            auto* query =
                reinterpret_cast<code_query_t*>((reinterpret_cast<std::uintptr_t>(scratch.data()) + 63) / 64 * 64);
            learned.quantizer.prepare(learned.vectors[0].data(), query);
            EXPECT_TRUE(std::isfinite(query->scale)) << bits;
            float const distance = learned.quantizer.query_to_row(*query, learned.rows[1].data());
            EXPECT_TRUE(std::isfinite(distance)) << bits;
        }
}

} // namespace
