// Saving and bringing an index back, by loading and by viewing: the restored index holds the same entries,
// vectors, free slots and graph, answers searches the same way, and saves to the same bytes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "index_fixtures.h"
#include "test_files.h"

namespace vemo {
namespace korvane {
namespace {

using namespace testing;

// Each parameterized case adds 150 entries, keys 100 to 249. It then removes the first key, one in
// the middle and the last, 249 = 100 + 150 - 1.
constexpr std::size_t entries_k = 150;
std::uint64_t const removed_keys_k[] = {100, 117, 249};

// Compares the shape, the free-slot count and the exported vector of every key. Removed keys must
// read back empty, so a restore that revived them fails here. The free_slots check holds only for
// originals that removed exactly removed_keys_k.
void expect_same_entries(index_dense_t const& restored, index_dense_t const& original) {
    EXPECT_EQ(restored.size(), original.size());
    EXPECT_EQ(restored.dimensions(), original.dimensions());
    EXPECT_EQ(restored.metric_kind(), original.metric_kind());
    EXPECT_EQ(restored.scalar_kind(), original.scalar_kind());
    EXPECT_EQ(restored.connectivity(), original.connectivity());
    EXPECT_EQ(restored.free_slots(), std::size(removed_keys_k));
    for (std::uint64_t key = 100; key != 100 + entries_k; ++key)
        ASSERT_EQ(stored_vector(restored, key), stored_vector(original, key)) << "key " << key;
    for (std::uint64_t key : removed_keys_k)
        EXPECT_TRUE(stored_vector(restored, key).empty()) << "removed key " << key;
}

// Seed 99 differs from fill's seed 7, so the queries are not stored vectors. All 20 queries must
// return the same 10 keys in the same order, which depends on the restored graph as well as the
// vectors.
void expect_same_searches(index_dense_t& restored, index_dense_t& original) {
    std::mt19937 generator(99);
    for (int query = 0; query != 20; ++query) {
        std::vector<float> vector = random_vector(original.dimensions(), generator);
        ASSERT_EQ(search_keys(restored, vector, 10), search_keys(original, vector, 10)) << "query " << query;
    }
}

struct round_trip_case_t {
    char const* name;
    index_shape_t shape;
};

class RoundTrip : public ::testing::TestWithParam<round_trip_case_t> {};

TEST_P(RoundTrip, LoadAndViewRestoreTheIndex) {
    scratch_directory_t directory;
    std::string const path = directory.file("index.bin");
    // Capacity 256 leaves room past the 150 entries. The loaded capacity is compared with the
    // original graph's size, not with this reservation.
    index_dense_t original = make_filled_index(GetParam().shape, entries_k, 256);
    for (std::uint64_t key : removed_keys_k)
        ASSERT_EQ(original.remove(key).completed, 1u);
    ASSERT_EQ(message_of(save_to(original, path)), "");
    // Kept so the files re-saved from both readers can be compared with it at the end.
    bytes_t const saved = read_file(path);

    // The receiving indexes start with another shape: everything but the thread counts comes from the file.
    index_dense_t loaded = make_filled_index({metric_kind_t::cos, scalar_kind_t::f64, 3, 5}, 10);
    ASSERT_EQ(message_of(load_from(loaded, path)), "");
    expect_same_entries(loaded, original);
    expect_same_searches(loaded, original);
    // Loading gives a mutable index; viewing, checked below, does not.
    EXPECT_FALSE(loaded.is_immutable());
    EXPECT_EQ(loaded.capacity(), original.graph()->size());

    index_dense_t viewed = make_filled_index({metric_kind_t::cos, scalar_kind_t::f64, 3, 5}, 10);
    ASSERT_EQ(message_of(view_of(viewed, path)), "");
    expect_same_entries(viewed, original);
    expect_same_searches(viewed, original);
    EXPECT_TRUE(viewed.is_immutable());

    // Neither reader changes a byte of what it restored.
    std::string const again = directory.file("again.bin");
    // Both re-saves write to the same path. Each file is read right after its own save, so the
    // second save overwriting the first is harmless.
    ASSERT_EQ(message_of(save_to(loaded, again)), "");
    EXPECT_EQ(read_file(again), saved) << "loaded";
    ASSERT_EQ(message_of(save_to(viewed, again)), "");
    EXPECT_EQ(read_file(again), saved) << "viewed";
}

// Each case pairs a metric with a scalar kind at its own dimension count, for example 100 for
// b1x8. The last case also sets connectivity 2. The lambda uses `name` as the test suffix, so
// names must stay valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RoundTrip,
    ::testing::Values(round_trip_case_t{"f32_l2sq", {metric_kind_t::l2sq, scalar_kind_t::f32, 8}},
                      round_trip_case_t{"f64_cos", {metric_kind_t::cos, scalar_kind_t::f64, 5}},
                      round_trip_case_t{"f16_ip", {metric_kind_t::ip, scalar_kind_t::f16, 16}},
                      round_trip_case_t{"bf16_l2sq", {metric_kind_t::l2sq, scalar_kind_t::bf16, 7}},
                      round_trip_case_t{"i8_cos", {metric_kind_t::cos, scalar_kind_t::i8, 12}},
                      round_trip_case_t{"b1x8_hamming", {metric_kind_t::hamming, scalar_kind_t::b1x8, 100}},
                      round_trip_case_t{"f32_pearson_upper_levels", {metric_kind_t::pearson, scalar_kind_t::f32, 6, 2}}),
    [](::testing::TestParamInfo<round_trip_case_t> const& info) { return std::string(info.param.name); });

TEST(RoundTrip, RestoredIndexesDifferOnlyInMutability) {
    scratch_directory_t directory;
    std::string const path = directory.file("index.bin");
    // Default shape: l2sq, f32, 4 dimensions, connectivity 0. Keys 100 to 119 are added, and
    // removing 105, the sixth added, frees the slot the add below expects to reuse.
    index_dense_t original = make_filled_index({}, 20);
    ASSERT_EQ(original.remove(105).completed, 1u);
    ASSERT_EQ(message_of(save_to(original, path)), "");
    // Four values to match the default 4 dimensions.
    std::vector<float> const vector = {0.5f, 0.25f, -1, 2};

    index_dense_t loaded = make_index({}, 1);
    ASSERT_EQ(message_of(load_from(loaded, path)), "");
    EXPECT_EQ(loaded.capacity(), 20u) << "a loaded index has no room until reserved";
    // Reserving raises capacity from 20 to 40 before anything is added.
    ASSERT_TRUE(loaded.try_reserve({40, 2, 2}));
    // A file does not say whether its removed nodes were repaired: they are, before their slots are reused.
    EXPECT_EQ(loaded.pending_repairs(), 1u);
    // The pending repair runs before the add, as the comment above requires.
    ASSERT_FALSE(loaded.repair());
    auto added = loaded.add(500, vector.data());
    ASSERT_FALSE(added.error) << added.error.release();
    EXPECT_EQ(added.slot, 5u) << "the removed entry's slot is reused first";
    // The size is still 20: 19 restored entries plus key 500.
    EXPECT_EQ(loaded.size(), 20u);
    // Querying with its own vector must find key 500 first, so the reused slot has to be linked
    // into the graph.
    EXPECT_EQ(search_keys(loaded, vector, 1), std::vector<std::uint64_t>{500});

    index_dense_t viewed = make_index({}, 1);
    ASSERT_EQ(message_of(view_of(viewed, path)), "");
    // A viewed index refuses both add and remove, and its size stays at the file's 19 entries.
    auto refused = viewed.add(500, vector.data());
    EXPECT_STREQ(refused.error.release(), "Can't add to an immutable index");
    auto not_removed = viewed.remove(101);
    EXPECT_STREQ(not_removed.error.release(), "Can't remove from an immutable index");
    EXPECT_EQ(viewed.size(), 19u);
}

TEST(RoundTrip, LoadWithMappedVectorsKeepsTheFileAsSaved) {
    scratch_directory_t directory;
    std::string const path = directory.file("index.bin");
    // 384 / 8 gives 48 float dimensions.
    index_dense_t original = make_filled_index({metric_kind_t::cos, scalar_kind_t::f32, 384 / 8}, entries_k, 256);
    for (std::uint64_t key : removed_keys_k)
        ASSERT_EQ(original.remove(key).completed, 1u);
    ASSERT_EQ(message_of(save_to(original, path)), "");
    bytes_t const saved = read_file(path);
    index_dense_serialization_config_t mapped;
    // Vectors are taken from a mapping of the file instead of being read in, while the rest of the
    // index stays loaded and mutable.
    mapped.map_vectors = true;

    // Loaded twice into one index: the second load releases the first one's mapping.
    index_dense_t loaded = make_filled_index({}, 10);
    for (int pass = 0; pass != 2; ++pass)
        ASSERT_EQ(message_of(load_from(loaded, path, mapped)), "") << pass;
    expect_same_entries(loaded, original);
    expect_same_searches(loaded, original);
    EXPECT_FALSE(loaded.is_immutable());

    // A reused slot's vector is written over its mapped row; the copy of that page is the index's own.
    ASSERT_TRUE(loaded.try_reserve({entries_k + 10, 2, 2}));
    // Removed nodes are repaired before their slots are reused by the add.
    ASSERT_FALSE(loaded.repair());
    std::vector<float> const vector(loaded.dimensions(), 0.125f);
    auto added = loaded.add(900, vector.data());
    ASSERT_FALSE(added.error) << added.error.release();
    // Slots below 150 belong to original entries, so this slot must be one that a removal freed.
    ASSERT_LT(added.slot, entries_k) << "a removed entry's slot is reused first";
    EXPECT_EQ(stored_vector(loaded, 900), vector);
    EXPECT_EQ(search_keys(loaded, vector, 1), std::vector<std::uint64_t>{900});
    EXPECT_EQ(read_file(path), saved) << "the file is never written through the mapping";

    // Removing the file leaves its pages with the index.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // Every key from 100 to 249 is checked after the file is gone. Removed keys must be empty, and
    // every other key must still equal the original.
    for (std::uint64_t key = 100; key != 100 + entries_k; ++key) {
        bool const removed =
            std::find(std::begin(removed_keys_k), std::end(removed_keys_k), key) != std::end(removed_keys_k);
        ASSERT_EQ(stored_vector(loaded, key).empty(), removed) << "key " << key;
        if (!removed) {
            EXPECT_EQ(stored_vector(loaded, key), stored_vector(original, key)) << "key " << key;
        }
    }
}

TEST(RoundTrip, EmptyIndexIsOrdinaryAfterwards) {
    scratch_directory_t directory;
    std::string const path = directory.file("empty.bin");
    // Capacity 0 means nothing is reserved or added before saving.
    index_dense_t original = make_index({metric_kind_t::l2sq, scalar_kind_t::f32, 128}, 0);
    ASSERT_EQ(message_of(save_to(original, path)), "");
    // An empty 128-dimension f32 index saves to exactly 112 bytes with default options, so any
    // change to the header or empty layout shows up here.
    EXPECT_EQ(read_file(path).size(), 112u);

    std::vector<float> const vector(128, 0.5f);
    // The receiver starts at the default 4 dimensions. Reading 128 afterwards shows the file's
    // value replaced it.
    index_dense_t viewed = make_index({}, 1);
    ASSERT_EQ(message_of(view_of(viewed, path)), "");
    EXPECT_FALSE(viewed.is_immutable()) << "an empty file leaves no mapping behind";
    EXPECT_FALSE(viewed.graph()->mapped_file().is_open());
    EXPECT_EQ(viewed.size(), 0u);
    EXPECT_EQ(viewed.dimensions(), 128u);
    // With no mapping held, the viewed index can reserve and add like an ordinary one.
    ASSERT_TRUE(viewed.try_reserve({4, 1, 1}));
    auto added = viewed.add(1, vector.data());
    EXPECT_FALSE(added.error) << added.error.release();

    index_dense_t loaded = make_index({}, 1);
    ASSERT_EQ(message_of(load_from(loaded, path)), "");
    EXPECT_EQ(loaded.size(), 0u);
    EXPECT_EQ(loaded.dimensions(), 128u);
}

TEST(RoundTrip, BlankIndexTakesEverythingFromTheFile) {
    scratch_directory_t directory;
    std::string const path = directory.file("index.bin");
    // ip metric, f32, 6 dimensions, connectivity 8, 30 entries. The connectivity of 8 must
    // reappear in each blank receiver.
    index_dense_t original = make_filled_index({metric_kind_t::ip, scalar_kind_t::f32, 6, 8}, 30);
    ASSERT_EQ(message_of(save_to(original, path)), "");

    for (bool view : {false, true}) {
        index_dense_t blank = index_dense_t::blank();
        ASSERT_EQ(message_of(view ? view_of(blank, path) : load_from(blank, path)), "") << view;
        EXPECT_EQ(blank.connectivity(), 8u);
        EXPECT_EQ(blank.size(), 30u);
        // Key 110's own stored vector is the query, and three keys are compared in order.
        std::vector<float> const query = stored_vector(original, 110);
        EXPECT_EQ(search_keys(blank, query, 3), search_keys(original, query, 3)) << view;
    }
}

TEST(RoundTrip, OptionsMustMatchBetweenWriterAndReader) {
    scratch_directory_t directory;
    index_dense_t original = make_filled_index({}, 12);

    std::string const wide = directory.file("wide.bin");
    // The first 8 bytes hold the row count, 12, and the next 8 hold the bytes per row, 16 = 4
    // dimensions × 4 bytes of f32.
    index_dense_serialization_config_t wide_dims;
    wide_dims.wide_matrix_dims = true;
    ASSERT_EQ(message_of(save_to(original, wide, wide_dims)), "");
    bytes_t const bytes = read_file(wide);
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(*reinterpret_cast<std::uint64_t const*>(bytes.data()), 12u);
    EXPECT_EQ(*reinterpret_cast<std::uint64_t const*>(bytes.data() + 8), 16u);
    for (bool view : {false, true}) {
        index_dense_t restored = make_index({}, 1);
        // The reader gets the same config as the writer.
        ASSERT_EQ(message_of(view ? view_of(restored, wide, wide_dims) : load_from(restored, wide, wide_dims)), "");
        EXPECT_EQ(stored_vector(restored, 105), stored_vector(original, 105));
    }

    // Without vectors the file starts with the header, and an index with entries cannot come back from it.
    std::string const bare = directory.file("bare.bin");
    index_dense_serialization_config_t skip;
    skip.skip_vectors = true;
    ASSERT_EQ(message_of(save_to(original, bare, skip)), "");
    EXPECT_EQ(std::string(read_file(bare).data(), 7), "korvane");
    index_dense_t restored = make_index({}, 1);
    // The loader and the viewer both reject the file with the same message, and the receiver stays
    // at size 0.
    EXPECT_EQ(message_of(load_from(restored, bare, skip)), "Index size and the number of vectors doesn't match");
    EXPECT_EQ(message_of(view_of(restored, bare, skip)), "Index size and the number of vectors doesn't match");
    EXPECT_EQ(restored.size(), 0u);
}

TEST(RoundTrip, ViewStartsAtTheGivenOffset) {
    scratch_directory_t directory;
    std::string const path = directory.file("embedded.bin");
    std::string const plain = directory.file("index.bin");
    index_dense_t original = make_filled_index({}, 30);
    ASSERT_EQ(message_of(save_to(original, plain)), "");
    // 64 filler bytes go before the index, so the index starts at offset 64 of the combined file.
    bytes_t bytes(64, 'x');
    bytes_t const index_bytes = read_file(plain);
    bytes.insert(bytes.end(), index_bytes.begin(), index_bytes.end());
    write_file(path, bytes);

    index_dense_t viewed = make_index({}, 1);
    ASSERT_EQ(message_of(viewed.view(memory_mapped_file_t(path.c_str()), 64)), "");
    std::vector<float> const query = stored_vector(original, 111);
    EXPECT_EQ(search_keys(viewed, query, 5), search_keys(original, query, 5));
    // An offset of bytes.size() + 100 is past the end, so not even the matrix dimensions can be
    // read.
    EXPECT_EQ(message_of(viewed.view(memory_mapped_file_t(path.c_str()), bytes.size() + 100)),
              "File is corrupted and lacks matrix dimensions");
}

TEST(RoundTrip, LoadsFromAStreamOfUnknownLength) {
    scratch_directory_t directory;
    std::string const pipe = directory.file("pipe");
    // Opening a FIFO blocks until both ends are open. That is why the writer runs on its own
    // thread while load_from opens the read end.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    index_dense_t original = make_filled_index({}, 30);
    std::string const path = directory.file("index.bin");
    ASSERT_EQ(message_of(save_to(original, path)), "");
    bytes_t const bytes = read_file(path);

    // Whole, then cut inside the nodes: without a length to check against, the reads themselves fail.
    for (std::size_t length : {bytes.size(), bytes.size() - 50}) {
        // Captures by reference. This is sound because join runs before `length`, `bytes` or
        // `pipe` go out of scope.
        std::thread writer([&] {
            std::ofstream stream(pipe, std::ios::binary);
            // In the second pass 50 bytes are dropped from the end of the file.
            stream.write(bytes.data(), static_cast<std::streamsize>(length));
        });
        index_dense_t loaded = make_index({}, 1);
        std::string const message = message_of(load_from(loaded, pipe));
        // Joining before the checks ensures the writer has finished and closed its end in both
        // passes.
        writer.join();
        if (length == bytes.size()) {
            ASSERT_EQ(message, "");
            std::vector<float> const query = stored_vector(original, 101);
            EXPECT_EQ(search_keys(loaded, query, 5), search_keys(original, query, 5));
        } else
            EXPECT_EQ(message, "Failed to pull nodes from the stream");
    }
}

} // namespace
} // namespace korvane
} // namespace vemo
