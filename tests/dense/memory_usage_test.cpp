// memory_usage against what the process really holds: the growth of its resident set while an index is built.
// A process of its own (no other test's freed memory to reuse) with transparent huge pages off, so that a
// touched page is 4 KiB and the resident set grows by exactly what was written.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "dense/index_dense.h"

using namespace vemo::korvane;

namespace {

std::size_t resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return 0;
    unsigned long size = 0, resident = 0;
    int const read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

struct case_t {
    char const* name;
    metric_kind_t metric;
    scalar_kind_t scalar;
    bool kept_norms;
    std::size_t code_bits;
};

} // namespace

TEST(MemoryUsage, MatchesResidentGrowth) {
    ASSERT_EQ(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
    ASSERT_NE(resident_bytes(), 0u) << "/proc/self/statm is unreadable";
    constexpr std::size_t dimensions = 128, count = 20000;
    std::vector<float> rows(count * dimensions);
    std::mt19937_64 random(3);
    std::normal_distribution<float> normal;
    for (float& value : rows)
        value = normal(random);

    // The key table and the upserts' forwards were left out before (about 40 bytes an entry), and the vector
    // arena's untouched end was counted (up to half of it).
    for (case_t c : {case_t{"f32", metric_kind_t::l2sq, scalar_kind_t::f32, false, 0},
                     case_t{"cos f32 kept norms", metric_kind_t::cos, scalar_kind_t::f32, true, 0},
                     case_t{"f16 4-bit codes", metric_kind_t::l2sq, scalar_kind_t::f16, false, 4}}) {
        std::size_t const before = resident_bytes();
        {
            dense_config_t config;
            config.kept_norms = c.kept_norms;
            config.code_bits = c.code_bits;
            auto state = index_dense_t::make(metric_punned_t::builtin(dimensions, c.metric, c.scalar), config);
            ASSERT_FALSE(state.error) << c.name;
            index_dense_t index(std::move(state.index));
            ASSERT_TRUE(index.try_reserve({count, 1, 1})) << c.name;
            for (std::size_t key = 0; key != count; ++key)
                ASSERT_FALSE(index.add(key, &rows[key * dimensions]).error) << c.name;
            if (c.code_bits) {
                ASSERT_FALSE(index.learn_codes()) << c.name;
            }
            double const grown = static_cast<double>(resident_bytes() - before);
            double const counted = static_cast<double>(index.memory_usage());
            EXPECT_NEAR(counted / grown, 1.0, 0.05) << c.name << ": memory_usage " << counted << ", resident growth " << grown;
        }
        ::malloc_trim(0);
    }
}
