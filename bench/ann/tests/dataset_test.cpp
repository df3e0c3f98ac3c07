#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/ann/dataset.h"

using namespace vemo::korvane::bench;

namespace {

std::string temporary_path(std::string const& stem) {
    return ::testing::TempDir() + stem + "-" + std::to_string(::getpid());
}

void write_bytes(std::string const& path, std::vector<unsigned char> const& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
}

// An IDX header for `rows` images of 1 x `width` pixels followed by `payload`.
std::vector<unsigned char> idx_file(unsigned magic, unsigned rows, unsigned width,
                                    std::vector<unsigned char> const& payload) {
    std::vector<unsigned char> bytes;
    for (unsigned word : {magic, rows, 1u, width})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<unsigned char>(word >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

dataset_t rows_of(std::size_t dims, std::vector<unsigned char> const& pixels) {
    dataset_t set;
    set.dims = dims;
    set.rows = pixels.size() / dims;
    set.bytes = pixels;
    set.floats.assign(pixels.begin(), pixels.end());
    return set;
}

} // namespace

TEST(IdxLoader, ReadsBigEndianHeaderAndKeepsTheRequestedRows) {
    std::string path = temporary_path("images");
    write_bytes(path, idx_file(0x803, 3, 2, {1, 2, 3, 4, 250, 255}));

    dataset_t all = load_idx_images(path, 0);
    EXPECT_EQ(all.rows, 3u);
    EXPECT_EQ(all.dims, 2u);
    EXPECT_EQ(all.floats, (std::vector<float>{1, 2, 3, 4, 250, 255}));

    dataset_t first = load_idx_images(path, 2);
    EXPECT_EQ(first.rows, 2u);
    EXPECT_EQ(first.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    std::remove(path.c_str());
}

TEST(IdxLoader, RejectsDamagedFiles) {
    struct damaged_t {
        char const* what;
        std::vector<unsigned char> bytes;
    };
    std::vector<damaged_t> cases = {
        {"labels file magic", idx_file(0x801, 1, 2, {1, 2})},
        {"payload shorter than the header says", idx_file(0x803, 2, 2, {1, 2, 3})},
        {"header cut short", {0, 0, 8, 3, 0, 0}},
        {"zero pixels per image", idx_file(0x803, 1, 0, {})},
    };
    std::string path = temporary_path("damaged");
    for (auto const& c : cases) {
        write_bytes(path, c.bytes);
        EXPECT_THROW(load_idx_images(path, 0), std::runtime_error) << c.what;
    }
    std::remove(path.c_str());
    EXPECT_THROW(load_idx_images(path + "-missing", 0), std::runtime_error);
}

TEST(GroundTruth, MatchesASortOfAllDistancesWithTiesByLowerId) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pixel(0, 3); // few values, so that many distances tie
    std::vector<unsigned char> base_pixels(57 * 5), query_pixels(9 * 5);
    for (auto& p : base_pixels)
        p = static_cast<unsigned char>(pixel(random));
    for (auto& p : query_pixels)
        p = static_cast<unsigned char>(pixel(random));
    base_pixels[0] = base_pixels[1] = base_pixels[2] = base_pixels[3] = base_pixels[4] = 0; // an empty image
    dataset_t base = rows_of(5, base_pixels), queries = rows_of(5, query_pixels);

    for (truth_metric_t metric : {truth_metric_t::l2sq, truth_metric_t::cos})
        for (std::size_t threads : {1u, 3u}) {
            ground_truth_t truth = compute_ground_truth(base, queries, 4, threads, metric);
            for (std::size_t q = 0; q != queries.rows; ++q) {
                std::vector<std::pair<double, std::uint32_t>> all;
                for (std::size_t i = 0; i != base.rows; ++i)
                    all.push_back({truth_distance(metric, queries.byte_row(q), base.byte_row(i), 5), std::uint32_t(i)});
                std::sort(all.begin(), all.end());
                for (std::size_t j = 0; j != 4; ++j) {
                    EXPECT_EQ(truth.distances[q * 4 + j], all[j].first);
                    EXPECT_EQ(truth.ids[q * 4 + j], all[j].second);
                }
            }
        }
}

TEST(GroundTruth, CosineRanksAsL2sqOverTheImagesScaledToUnitLength) {
    // Row 1 is row 0 scaled (cos 0, far in l2sq); row 2 points elsewhere; row 3 is empty.
    dataset_t set = rows_of(3, {1, 2, 2, 3, 6, 6, 9, 0, 0, 0, 0, 0});
    EXPECT_EQ(exact_cos(set.byte_row(0), set.byte_row(1), 3), 0.0);
    EXPECT_NEAR(exact_cos(set.byte_row(0), set.byte_row(2), 3), 1 - 1.0 / 3, 1e-15);
    EXPECT_EQ(exact_cos(set.byte_row(0), set.byte_row(3), 3), 1.0);

    scale_to_unit_length(set);
    EXPECT_EQ(set.bytes[4], 6); // the bytes stay for the exact distances
    for (std::size_t r = 0; r != 3; ++r) {
        float const* row = set.float_row(r);
        EXPECT_NEAR(row[0] * row[0] + row[1] * row[1] + row[2] * row[2], 1.0f, 1e-6f) << r;
    }
    EXPECT_NEAR(set.floats[3], 1.0f / 3, 1e-7f); // 3 / |(3, 6, 6)|
    EXPECT_EQ(set.floats[9] + set.floats[10] + set.floats[11], 0.0f);
}

TEST(GroundTruth, ExactDistanceHoldsTheLargestImageDistance) {
    std::vector<std::uint8_t> black(784, 0), white(784, 255);
    EXPECT_EQ(exact_l2sq(black.data(), white.data(), 784), 784u * 255u * 255u);
}

TEST(GroundTruth, CacheIsReusedOnlyForTheSameMetricAndShapes) {
    dataset_t base = rows_of(2, {0, 0, 1, 1, 9, 0, 2, 5});
    dataset_t queries = rows_of(2, {1, 0});
    std::string cache = temporary_path("truth");
    std::remove(cache.c_str());

    ground_truth_t computed = cached_ground_truth(cache, base, queries, 2, 1);
    EXPECT_EQ(computed.ids, (std::vector<std::uint32_t>{0, 1}));
    ground_truth_t read = cached_ground_truth(cache, base, queries, 2, 1);
    EXPECT_EQ(read.ids, computed.ids);
    EXPECT_EQ(read.distances, computed.distances); // recomputed from the ids the file holds

    // A planted cache of the same shape is trusted as it stands...
    std::fstream planted(cache, std::ios::in | std::ios::out | std::ios::binary);
    planted.seekp(8 + 4 * 8);
    std::uint32_t fake[2] = {3, 2};
    planted.write(reinterpret_cast<char const*>(fake), sizeof(fake));
    planted.close();
    read = cached_ground_truth(cache, base, queries, 2, 1);
    EXPECT_EQ(read.ids, (std::vector<std::uint32_t>{3, 2}));
    EXPECT_EQ(read.distances, (std::vector<double>{26, 64}));

    // ... but a different k is recomputed, and so is the other metric's truth: under cos the empty row 0 is the
    // farthest and row 2, far under l2sq, points the query's way.
    EXPECT_EQ(cached_ground_truth(cache, base, queries, 3, 1).ids, (std::vector<std::uint32_t>{0, 1, 3}));
    ground_truth_t cos = cached_ground_truth(cache, base, queries, 3, 1, truth_metric_t::cos);
    EXPECT_EQ(cos.ids, (std::vector<std::uint32_t>{2, 1, 3}));
    EXPECT_EQ(cached_ground_truth(cache, base, queries, 3, 1, truth_metric_t::cos).distances, cos.distances);
    // An id outside the base is no truth to trust either.
    planted.open(cache, std::ios::in | std::ios::out | std::ios::binary);
    planted.seekp(8 + 4 * 8);
    std::uint32_t outside = 4;
    planted.write(reinterpret_cast<char const*>(&outside), sizeof(outside));
    planted.close();
    EXPECT_EQ(cached_ground_truth(cache, base, queries, 3, 1, truth_metric_t::cos).ids, cos.ids);
    std::remove(cache.c_str());
}

TEST(Recall, CountsEquidistantRowsOnceEachAndMissesAbsentResults) {
    // Rows 1 and 2 are both at distance 1 from the query; the true top 2 is {0, 1}.
    dataset_t base = rows_of(1, {10, 11, 9, 50});
    dataset_t queries = rows_of(1, {10});
    ground_truth_t truth = compute_ground_truth(base, queries, 2, 1);

    struct case_t {
        std::vector<std::int64_t> found;
        double recall;
    };
    std::vector<case_t> cases = {
        {{0, 1}, 1.0}, {{2, 0}, 1.0}, // an equidistant row stands in for a true one
        {{0, 3}, 0.5},  {{0, -1}, 0.5}, // too far, absent
        {{0, 0}, 0.5},                  // a repeated id counts once
        {{99, 3}, 0.0},                 // an id outside the base
    };
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(recall_at_k(base, queries, truth, c.found, 2), c.recall)
            << c.found[0] << "," << c.found[1];
}

namespace {

// A vector file: each row its count, then its values, all as 4-byte little-endian words.
template <typename value_at>
void write_vecs(std::string const& path, std::vector<std::vector<value_at>> const& rows) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (auto const& row : rows) {
        std::uint32_t count = std::uint32_t(row.size());
        out.write(reinterpret_cast<char const*>(&count), sizeof(count));
        out.write(reinterpret_cast<char const*>(row.data()), std::streamsize(row.size() * sizeof(value_at)));
    }
}

// A text set in a fresh folder: four unit base vectors in 2-d, two queries, the truth's three nearest of each.
// Rows 1 and 2 are the same vector, so that either stands for the other.
struct text_folder_t {
    std::string folder = temporary_path("text-set");
    text_folder_t() {
        std::filesystem::create_directories(folder);
        write_vecs<float>(folder + "/base.fvecs", {{1, 0}, {0.6f, 0.8f}, {0.6f, 0.8f}, {0, -1}});
        write_vecs<float>(folder + "/queries.fvecs", {{0.8f, 0.6f}, {0, 1}});
        write_vecs<std::uint32_t>(folder + "/truth100.ivecs", {{1, 2, 0}, {1, 2, 0}});
    }
    ~text_folder_t() { std::filesystem::remove_all(folder); }
};

} // namespace

TEST(TextSet, ReadsTheFilesWithTheTruthOfTheFirstQueriesAndComputesTheSameOverFloats) {
    text_folder_t files;
    text_set_t set = load_text_set(files.folder, 0, 3);
    EXPECT_EQ(set.base.rows, 4u);
    EXPECT_EQ(set.base.dims, 2u);
    EXPECT_TRUE(set.base.bytes.empty());
    EXPECT_EQ(set.queries.floats, (std::vector<float>{0.8f, 0.6f, 0, 1}));
    EXPECT_EQ(set.truth.ids, (std::vector<std::uint32_t>{1, 2, 0, 1, 2, 0}));
    // 1 - dot, summed in double from the floats.
    EXPECT_EQ(set.truth.distances[0], 1 - (double(0.8f) * double(0.6f) + double(0.6f) * double(0.8f)));
    EXPECT_EQ(set.truth.distances[5], 1.0);

    // Over float rows the brute force ranks alike (ties to the lower id) and the recall rule holds.
    ground_truth_t computed = compute_ground_truth(set.base, set.queries, 3, 2, truth_metric_t::cos);
    EXPECT_EQ(computed.ids, set.truth.ids);
    EXPECT_EQ(computed.distances, set.truth.distances);
    EXPECT_DOUBLE_EQ(recall_at_k(set.base, set.queries, set.truth, {2, 1, 0, 2, 3, -1}, 3), 4.0 / 6);

    text_set_t first = load_text_set(files.folder, 1, 2);
    EXPECT_EQ(first.queries.rows, 1u);
    EXPECT_EQ(first.truth.ids, (std::vector<std::uint32_t>{1, 2}));

    // The truth at a smaller k is each query's first neighbours, distances with them; recall@2 then judges row 1 or
    // 2 found in two tries a full hit, and row 0 no longer within the k-th distance.
    ground_truth_t two = truth_prefix(set.truth, 2);
    EXPECT_EQ(two.k, 2u);
    EXPECT_EQ(two.ids, (std::vector<std::uint32_t>{1, 2, 1, 2}));
    EXPECT_EQ(two.distances[3], set.truth.distances[4]);
    EXPECT_DOUBLE_EQ(recall_at_k(set.base, set.queries, two, {2, 2, 0, 1}, 2), 2.0 / 4);
    EXPECT_THROW(truth_prefix(set.truth, 0), std::runtime_error);
    EXPECT_THROW(truth_prefix(set.truth, 4), std::runtime_error);
}

TEST(TextSet, RejectsFilesThatAreDamagedOrDisagree) {
    struct case_t {
        char const* what;
        std::function<void(std::string const&)> damage;
        std::size_t k;
    };
    std::vector<case_t> cases = {
        {"no truth file", [](std::string const& f) { std::remove((f + "/truth100.ivecs").c_str()); }, 3},
        {"rows of differing counts",
         [](std::string const& f) { write_vecs<float>(f + "/base.fvecs", {{1, 0}, {1, 0, 0}}); }, 1},
        {"a row cut short",
         [](std::string const& f) {
             std::ofstream out(f + "/base.fvecs", std::ios::binary | std::ios::app);
             out.write("\2\0\0\0\0\0", 6);
         },
         3},
        {"queries of other dimensions",
         [](std::string const& f) { write_vecs<float>(f + "/queries.fvecs", {{1, 0, 0}}); }, 3},
        {"a truth id outside the base",
         [](std::string const& f) { write_vecs<std::uint32_t>(f + "/truth100.ivecs", {{1, 4, 0}, {1, 2, 0}}); }, 3},
        {"fewer truth rows than queries",
         [](std::string const& f) { write_vecs<std::uint32_t>(f + "/truth100.ivecs", {{1, 2, 0}}); }, 3},
        {"more neighbours asked for than the truth holds", [](std::string const&) {}, 4},
    };
    for (auto const& c : cases) {
        text_folder_t files;
        c.damage(files.folder);
        EXPECT_THROW(load_text_set(files.folder, 0, c.k), std::runtime_error) << c.what;
    }
}
