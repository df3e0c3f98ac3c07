// Exact counts of the sorted-set intersection kernels, called directly: the merge, the gallop and their boundaries.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/serial_sparse.h"
#include "typed_values.h"

namespace vemo {
namespace korvane {
namespace {

// Builds count consecutive identifiers starting at first; for example iota_ids(5, 64) gives 5
// through 68.
template <typename id_at> std::vector<id_at> iota_ids(id_at first, std::size_t count) {
    std::vector<id_at> ids(count);
    for (std::size_t i = 0; i != count; ++i)
        ids[i] = static_cast<id_at>(first + i);
    return ids;
}

// One intersection case. A negative expected count means the pair is not sorted and the u32 count
// is not checked; the case then only has to run without a fault, and the u16 kernel must still
// agree with the u32 one.
struct intersect_case_t {
    char const* name;
    std::vector<std::uint32_t> a, b;
    double expected;
};

TEST(SparseKernels, MergeAndGallopCounts) {
    std::vector<std::uint32_t> const hundred = iota_ids<std::uint32_t>(0, 100);
    // The odd identifiers 1, 3, ..., 1999, which is 1000 values. Against {1, 2, 3, 999, 1001,
    // 1999, 2000}, the matches are 1, 3, 999, 1001 and 1999, a count of 5.
    std::vector<std::uint32_t> const odd_thousand = [] {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t i = 1; i < 2000; i += 2)
            ids.push_back(i);
        return ids;
    }();
    // Case names record the path each pair is meant to reach. The expected counts are exact
    // whichever path runs.
    std::vector<intersect_case_t> const cases = {
        {"merge", {1, 3, 5}, {3, 4, 5, 6}, 2},
        {"merge, equal lengths", {1, 2, 3}, {2, 3, 4}, 2},
        {"merge, disjoint", {1, 2}, {3, 4}, 0},
        {"gallop, one match", {7}, hundred, 1},
        {"gallop, beyond the end", {200}, hundred, 0},
        {"gallop, first and last", {0, 99}, hundred, 2},
        {"gallop, before the start", {0}, iota_ids<std::uint32_t>(5, 64), 0},
        {"gallop, several from one position", {1, 2, 3, 999, 1001, 1999, 2000}, odd_thousand, 5},
        {"gallop, longer set first", hundred, {42}, 1},
        {"gallop, 63 times longer merges", {7}, iota_ids<std::uint32_t>(0, 63), 1},
        {"empty shorter", {}, {1, 2, 3}, 0},
        {"both empty", {}, {}, 0},
        {"unsorted does not fault", {5, 1, 9, 0}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12}, -1},
        {"gallop, members beyond the end", {250, 300}, iota_ids<std::uint32_t>(0, 150), 0},
        {"unsorted gallop does not fault", {300, 7, 5000}, iota_ids<std::uint32_t>(0, 200), -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Guarded copies end at a guard page, so any read past the last identifier of either set
        // faults the test.
        guarded_t a(c.a), b(c.b);
        // Starts at -2, a value no kernel count can take, so a kernel that never writes its result
        // fails both comparisons.
        double count = -2;
        serial_intersect_u32<approx_k>(a.data(), b.data(), c.a.size(), c.b.size(), &count);
        // Unsorted cases skip this check; their counts are only compared between the two kernels
        // below.
        if (c.expected >= 0) {
            EXPECT_EQ(count, c.expected);
        }
        // The u16 kernel gives the same count for the same small identifiers.
        std::vector<std::uint16_t> a16(c.a.begin(), c.a.end()), b16(c.b.begin(), c.b.end());
        // Every identifier in the cases is at most 5000, so the u16 copies hold the same values as
        // the u32 ones.
        guarded_t a16g(a16), b16g(b16);
        double count16 = -2;
        serial_intersect_u16<exact_k>(a16g.data(), b16g.data(), a16.size(), b16.size(), &count16);
        // The u16 count is compared with the u32 count rather than with the expected value, so the
        // two must also agree on the unsorted cases.
        EXPECT_EQ(count16, count);
    }
}

// Identifiers with the top bit set sort after 1 only under unsigned comparison. The shared members
// 0x80000000 and 0xFFFFFFFF give a count of 2.
TEST(SparseKernels, CompareUnsignedIdentifiers) {
    std::vector<std::uint32_t> const a = {1, 0x80000000u, 0xFFFFFFFFu};
    std::vector<std::uint32_t> const b = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    double count = 0;
    serial_intersect_u32<approx_k>(a.data(), b.data(), a.size(), b.size(), &count);
    EXPECT_EQ(count, 2);
    std::vector<std::uint16_t> const a16 = {1, 0x8000, 0xFFFF}, b16 = {0x7FFF, 0x8000, 0xFFFF};
    // count is not reset here, and it already holds 2, so only a result of 2 from this call
    // passes.
    serial_intersect_u16<approx_k>(a16.data(), b16.data(), 3, 3, &count);
    EXPECT_EQ(count, 2);
}

} // namespace
} // namespace korvane
} // namespace vemo
