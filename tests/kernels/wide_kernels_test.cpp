// The 512-bit cosine loops against the haswell kernels' own 256-bit loops: bit for bit, over every remainder
// of the 48-element step and the lengths an index uses, on inputs of mixed magnitudes and signs, with zero
// vectors and orthogonal pairs for the final step's special answers. Inputs end right before a guard page.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "kernels/avx512_kernels.h"
#include "kernels/half.h"
#include "kernels/kernel_lookup.h"

namespace {

using namespace vemo::korvane;

using kernel_t = void (*)(void const*, void const*, std::uint64_t, vexlane_distance_t*) noexcept;

struct twin_t {
    char const* name;
    kernel_t wide, narrow;
    std::size_t element_bytes;
    void (*store)(void* data, std::size_t i, float value);
};

void store_f32(void* data, std::size_t i, float value) { static_cast<float*>(data)[i] = value; }
void store_f16(void* data, std::size_t i, float value) { static_cast<std::uint16_t*>(data)[i] = f32_to_f16(value); }

enum class shape_t { random, a_zero, both_zero, orthogonal };

TEST(WideKernels, CosineLoopsGiveTheHaswellResultsBitForBit) {
    if (!has_avx512_registers())
        GTEST_SKIP() << "no 512-bit registers on this processor";
    twin_t const twins[] = {{"cos f32", avx512_cos_f32, haswell_cos_f32_256, 4, store_f32},
                            {"cos f16", avx512_cos_f16, haswell_cos_f16_256, 2, store_f16}};
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n)
        lengths.push_back(n);
    for (std::size_t n : {143u, 144u, 145u, 704u, 768u, 784u, 1536u, 1537u})
        lengths.push_back(n);

    std::mt19937 random(784);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-12, 12);
    for (twin_t const& twin : twins)
        for (std::size_t const n : lengths)
            for (shape_t const shape : {shape_t::random, shape_t::a_zero, shape_t::both_zero, shape_t::orthogonal}) {
                guarded_buffer_t a(n * twin.element_bytes), b(n * twin.element_bytes);
                for (std::size_t i = 0; i != n; ++i) {
                    // Magnitudes over several binades, so that the order of additions shows in the low bits.
                    float x = std::ldexp(unit(random), exponent(random));
                    float y = std::ldexp(unit(random), exponent(random));
                    if (shape == shape_t::a_zero || shape == shape_t::both_zero)
                        x = 0;
                    if (shape == shape_t::both_zero)
                        y = 0;
                    if (shape == shape_t::orthogonal)
                        (i % 2 ? x : y) = 0;
                    twin.store(a.data(), i, x);
                    twin.store(b.data(), i, y);
                }
                vexlane_distance_t wide = -1, narrow = -2;
                twin.wide(a.data(), b.data(), n, &wide);
                twin.narrow(a.data(), b.data(), n, &narrow);
                std::uint64_t wide_bits, narrow_bits;
                std::memcpy(&wide_bits, &wide, sizeof(wide));
                std::memcpy(&narrow_bits, &narrow, sizeof(narrow));
                EXPECT_EQ(wide_bits, narrow_bits) << twin.name << " n=" << n << " shape " << int(shape) << ": "
                                                  << wide << " against " << narrow;
            }
}

} // namespace
