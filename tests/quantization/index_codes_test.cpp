// An index that walks its graph on codes: the keys and distances it returns are the stored vectors' own, for
// every metric and scalar kind codes serve; it walks the vectors until codes are learned; reused slots, filters,
// files (whose codes section a reader with codes of the same width takes instead of learning again, and any
// other reader leaves alone) and concurrent use.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "dense/index_dense.h"
#include "persistence/index_dense_persistence.h"

using namespace vemo::korvane;

namespace {

constexpr std::size_t dimensions_k = 48;

/// `count` vectors around 30 centres, non-negative so that i8 storage keeps them apart under every metric.
std::vector<float> clustered(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(0.f, 1.f);
    std::normal_distribution<float> noise(0.f, 0.08f);
    std::mt19937 centre_random(99);
    std::vector<float> centres(30 * dimensions_k);
    for (float& value : centres)
        value = uniform(centre_random);
    std::vector<float> rows(count * dimensions_k);
    for (std::size_t row = 0; row != count; ++row)
        for (std::size_t d = 0; d != dimensions_k; ++d)
            rows[row * dimensions_k + d] = std::clamp(centres[(row % 30) * dimensions_k + d] + noise(random), 0.f, 1.f);
    return rows;
}

index_dense_t make(metric_kind_t metric, scalar_kind_t scalar, std::size_t bits, std::size_t capacity = 3000,
                   std::size_t threads = 1) {
    dense_config_t config;
    config.code_bits = bits;
    auto made = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric, scalar), config);
    EXPECT_FALSE(made.error) << made.error.release();
    EXPECT_TRUE(made.index.try_reserve({capacity, threads, threads}));
    return std::move(made.index);
}

void add_all(index_dense_t& index, std::vector<float> const& rows, std::uint64_t first_key = 0) {
    for (std::size_t i = 0; i != rows.size() / dimensions_k; ++i)
        ASSERT_FALSE(index.add(first_key + i, &rows[i * dimensions_k]).error);
}

/// Every entry's distance to `query` by an exact search of the whole index.
std::map<std::uint64_t, float> exact_distances(index_dense_t& index, float const* query) {
    auto found = index.search(query, index.size(), true);
    std::map<std::uint64_t, float> distances;
    for (std::size_t i = 0; i != found.count; ++i)
        distances[found.key(i)] = found.distance(i);
    return distances;
}

/// Checks that each result is an entry at exactly its exact distance, in order, and returns the share of the
/// exact top `wanted` found.
double check_results(index_dense_t& index, float const* query, std::size_t wanted,
                     index_dense_t::search_options_t const& options = {}) {
    std::map<std::uint64_t, float> const exact = exact_distances(index, query);
    auto found = index.search(query, wanted, options);
    EXPECT_FALSE(found.error);
    std::vector<std::pair<float, std::uint64_t>> ranked;
    for (auto const& [key, distance] : exact)
        ranked.push_back({distance, key});
    std::sort(ranked.begin(), ranked.end());
    std::set<std::uint64_t> best;
    for (std::size_t i = 0; i != wanted && i != ranked.size(); ++i)
        best.insert(ranked[i].second);
    std::size_t hits = 0;
    for (std::size_t i = 0; i != found.count; ++i) {
        auto entry = exact.find(found.key(i));
        EXPECT_NE(entry, exact.end());
        if (entry != exact.end()) {
            EXPECT_EQ(found.distance(i), entry->second) << "key " << found.key(i);
        }
        if (i) {
            EXPECT_LE(found.distance(i - 1), found.distance(i));
        }
        hits += best.count(found.key(i));
    }
    return double(hits) / double(std::min(wanted, ranked.size()));
}

double mean_recall(index_dense_t& index, std::vector<float> const& queries, index_dense_t::search_options_t const& options = {}) {
    double total = 0;
    std::size_t const count = queries.size() / dimensions_k;
    for (std::size_t q = 0; q != count; ++q)
        total += check_results(index, &queries[q * dimensions_k], 10, options);
    return total / double(count);
}

TEST(IndexCodes, ResultsAreTheVectorsOwnForEveryMetricAndScalarKind) {
    std::vector<float> const base = clustered(2000, 1), queries = clustered(30, 2);
    for (metric_kind_t metric : {metric_kind_t::l2sq, metric_kind_t::ip, metric_kind_t::cos})
        for (scalar_kind_t scalar : {scalar_kind_t::f32, scalar_kind_t::f64, scalar_kind_t::f16, scalar_kind_t::bf16,
                                     scalar_kind_t::i8}) {
            index_dense_t plain = make(metric, scalar, 0);
            add_all(plain, base);
            double const walked_on_vectors = mean_recall(plain, queries);
            for (std::size_t bits : {8u, 4u}) {
                SCOPED_TRACE(testing::Message() << "metric " << char(metric) << ", scalar " << int(scalar) << ", "
                                                << bits << " bits");
                index_dense_t index = make(metric, scalar, bits);
                ASSERT_FALSE(index.learn_codes(base.data(), 500));
                ASSERT_TRUE(index.codes_learned());
                add_all(index, base);
                // 4-bit steps are as wide as these clusters' spread: most of the beam is measured again, and the
                // walk still loses a few of the nearest (8-bit codes lose none on Fashion-MNIST, 4-bit ones none
                // once twice the wanted count is measured again; i8 vectors, themselves coarse, lose the most).
                index_dense_t::search_options_t options;
                options.rerank = bits == 4 ? 6 : 0;
                EXPECT_GE(mean_recall(index, queries, options), walked_on_vectors - (bits == 4 ? 0.08 : 0.03));
            }
        }
}

/// `count` unit vectors around 30 centres that share a common direction: the mean of the set is far from zero,
/// as with sentence embeddings, whose random pairs have a cosine of about 0.5.
std::vector<float> unit_with_common_direction(std::size_t count, unsigned seed, float spread) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.f, 1.f);
    std::mt19937 centre_random(77);
    std::vector<float> common(dimensions_k), centres(30 * dimensions_k);
    for (float& value : common)
        value = normal(centre_random);
    for (std::size_t c = 0; c != 30; ++c)
        for (std::size_t d = 0; d != dimensions_k; ++d)
            centres[c * dimensions_k + d] = common[d] + normal(centre_random);
    std::vector<float> rows(count * dimensions_k);
    for (std::size_t row = 0; row != count; ++row) {
        float* vector = &rows[row * dimensions_k];
        double norm = 0;
        for (std::size_t d = 0; d != dimensions_k; ++d) {
            vector[d] = centres[(row % 30) * dimensions_k + d] + spread * normal(random);
            norm += double(vector[d]) * vector[d];
        }
        for (std::size_t d = 0; d != dimensions_k; ++d)
            vector[d] = float(vector[d] / std::sqrt(norm));
    }
    return rows;
}

TEST(IndexCodes, CosAndIpOnUnitVectorsRankAsL2sqDoes) {
    // On unit vectors the three metrics rank alike, so walks on their 4-bit codes should find the same share of
    // the nearest, common direction or not. While cos divided the codes' dot product by the exact vector's norm
    // (and ip took it as it came), the row's own error |x'|^2 - |x|^2 went uncancelled: cos found 0.765 of the
    // nearest where l2sq found 0.997 (spread 0.3), and 0.447 against 0.909 in tight clusters (spread 0.1).
    for (float spread : {0.3f, 0.1f}) {
        std::vector<float> const base = unit_with_common_direction(3000, 11, spread),
                                 queries = unit_with_common_direction(100, 12, spread);
        double recalls[3];
        metric_kind_t const metrics[3] = {metric_kind_t::l2sq, metric_kind_t::cos, metric_kind_t::ip};
        for (std::size_t m = 0; m != 3; ++m) {
            index_dense_t index = make(metrics[m], scalar_kind_t::f32, 4);
            ASSERT_FALSE(index.learn_codes(base.data(), 3000));
            add_all(index, base);
            recalls[m] = mean_recall(index, queries);
        }
        SCOPED_TRACE(testing::Message() << "spread " << spread << ": l2sq " << recalls[0]);
        EXPECT_GE(recalls[1], recalls[0] - 0.005) << "cos";
        EXPECT_GE(recalls[2], recalls[0] - 0.005) << "ip";
    }
}

TEST(IndexCodes, ABeamNarrowerThanTheRerankedCountStillHandsOverThatMany) {
    std::vector<float> const base = clustered(2000, 1), queries = clustered(20, 2);
    index_dense_t index = make(metric_kind_t::l2sq, scalar_kind_t::f32, 4);
    ASSERT_FALSE(index.learn_codes(base.data(), 500));
    add_all(index, base);
    index_dense_t::search_options_t narrow, reranked;
    narrow.expansion = reranked.expansion = 10;
    narrow.rerank = 1;
    reranked.rerank = 4;
    double narrow_recall = 0, reranked_recall = 0;
    for (std::size_t q = 0; q != 20; ++q) {
        float const* query = &queries[q * dimensions_k];
        // The same walk either way: the difference is the further candidates measured on the vectors, at least
        // the 10 up to twice the wanted count, at most all 30 (re-ranking stops where the codes cannot reach
        // the results). (A result holds the index's one thread context until it goes, hence one at a time.)
        std::size_t const narrow_count = index.search(query, 10, narrow).distance_count;
        std::size_t const reranked_count = index.search(query, 10, reranked).distance_count;
        EXPECT_GE(reranked_count, narrow_count + 10);
        EXPECT_LE(reranked_count, narrow_count + 30);
        narrow_recall += check_results(index, query, 10, narrow);
        reranked_recall += check_results(index, query, 10, reranked);
    }
    EXPECT_GE(reranked_recall, narrow_recall);
}

TEST(IndexCodes, ReRankingStopsWhereTheCodesCannotReachTheResults) {
    // Keeping 8 x wanted candidates measures at least the first 2 x wanted by code distance (all that keeping
    // 2 x wanted measures, from the same walk), so every result is at least as near; with 8-bit codes, far
    // more accurate than these clusters' spread, the rest are mostly left unmeasured.
    std::vector<float> const base = clustered(2000, 5), queries = clustered(20, 6);
    index_dense_t index = make(metric_kind_t::l2sq, scalar_kind_t::f32, 8);
    ASSERT_FALSE(index.learn_codes(base.data(), 500));
    add_all(index, base);
    std::size_t const wanted = 20;
    std::size_t measured_by_eight = 0;
    for (std::size_t q = 0; q != queries.size() / dimensions_k; ++q) {
        float const* query = &queries[q * dimensions_k];
        index_dense_t::search_options_t two, eight;
        two.rerank = 2;
        eight.rerank = 8;
        std::vector<float> nearest_by_two;
        std::size_t walked = 0;
        {
            // Each result holds the index's one thread context until it goes.
            auto const by_two = index.search(query, wanted, two);
            ASSERT_EQ(by_two.count, wanted);
            for (std::size_t i = 0; i != by_two.count; ++i)
                nearest_by_two.push_back(by_two.distance(i));
            walked = by_two.distance_count - 2 * wanted;
        }
        auto const by_eight = index.search(query, wanted, eight);
        ASSERT_EQ(by_eight.count, wanted);
        for (std::size_t i = 0; i != wanted; ++i)
            EXPECT_LE(by_eight.distance(i), nearest_by_two[i]) << "query " << q << ", result " << i;
        ASSERT_GE(by_eight.distance_count, walked + 2 * wanted);
        measured_by_eight += by_eight.distance_count - walked;
    }
    EXPECT_LT(measured_by_eight, 8 * wanted * (queries.size() / dimensions_k) / 2);
}

TEST(IndexCodes, WalksTheVectorsUntilCodesAreLearned) {
    std::vector<float> const base = clustered(1500, 3), queries = clustered(20, 4);
    index_dense_t index = make(metric_kind_t::l2sq, scalar_kind_t::f32, 8);
    EXPECT_TRUE(index.has_codes());
    std::vector<float> const first(base.begin(), base.begin() + 500 * dimensions_k);
    add_all(index, first);
    EXPECT_FALSE(index.codes_learned());
    EXPECT_GE(mean_recall(index, queries), 0.95);
    EXPECT_EQ(index.search(queries.data(), 10).path, search_path_t::walked);
    // Learned from the stored entries, then further additions link through codes.
    ASSERT_FALSE(index.learn_codes());
    EXPECT_TRUE(index.codes_learned());
    add_all(index, std::vector<float>(base.begin() + 500 * dimensions_k, base.end()), 500);
    EXPECT_GE(mean_recall(index, queries), 0.95);
    EXPECT_EQ(index.search(queries.data(), 10).path, search_path_t::walked_codes);
    EXPECT_EQ(index.search(queries.data(), 10, true).path, search_path_t::scanned);
    // A re-ranking multiple of 1 still returns exact distances; per-call values override the index's.
    index_dense_t::search_options_t options;
    options.rerank = 1;
    EXPECT_GE(mean_recall(index, queries, options), 0.9);
    // Codes off again: the walk measures the vectors.
    ASSERT_FALSE(index.set_codes(0));
    EXPECT_FALSE(index.has_codes());
    EXPECT_GE(mean_recall(index, queries), 0.95);
    EXPECT_EQ(index.search(queries.data(), 10).path, search_path_t::walked);
}

TEST(IndexCodes, RowsFollowTheDimensionsEachLearningCodes) {
    // 48 dimensions take rows of 2 lines with 8-bit codes; where the last 16 barely vary, learning leaves them
    // out and rows take 1. Learning again from vectors where they vary brings them back, and rewrites every row.
    std::vector<float> quiet = clustered(1500, 7), queries = clustered(20, 8);
    for (std::size_t i = 0; i != quiet.size(); ++i)
        if (i % dimensions_k >= 32)
            quiet[i] = 0.5f + 1e-6f * float(i % 7);
    std::vector<float> const loud = clustered(1500, 9);
    index_dense_t index = make(metric_kind_t::l2sq, scalar_kind_t::f32, 8);
    add_all(index, quiet);
    ASSERT_FALSE(index.learn_codes());
    EXPECT_EQ(index.codes().stride(), 64u);
    std::vector<float> quiet_queries = queries;
    for (std::size_t i = 0; i != quiet_queries.size(); ++i)
        if (i % dimensions_k >= 32)
            quiet_queries[i] = 0.5f;
    EXPECT_GE(mean_recall(index, quiet_queries), 0.95);
    ASSERT_FALSE(index.learn_codes(loud.data(), 500));
    EXPECT_EQ(index.codes().stride(), 128u);
    EXPECT_GE(mean_recall(index, quiet_queries), 0.95);
    add_all(index, loud, 1500);
    EXPECT_GE(mean_recall(index, queries), 0.95);
    EXPECT_GE(mean_recall(index, quiet_queries), 0.95);
}

TEST(IndexCodes, ReusedSlotsAndFiltersUseFreshCodes) {
    std::vector<float> const base = clustered(1500, 5), replacement = clustered(300, 6);
    index_dense_t index = make(metric_kind_t::cos, scalar_kind_t::f32, 4);
    ASSERT_FALSE(index.learn_codes(base.data(), 1500));
    add_all(index, base);
    for (std::uint64_t key = 0; key != 300; ++key)
        ASSERT_EQ(index.remove(key).completed, 1u);
    add_all(index, replacement, 10000); // takes the freed slots
    EXPECT_EQ(index.free_slots(), 0u);
    std::size_t self_found = 0;
    for (std::size_t i = 0; i != 300; ++i) {
        auto found = index.search(&replacement[i * dimensions_k], 1);
        self_found += found.count && found.key(0) == 10000 + i;
    }
    EXPECT_GE(self_found, 280u);

    std::vector<std::uint64_t> allowed;
    for (std::uint64_t key = 300; key != 1500; key += 3)
        allowed.push_back(key);
    auto filter = key_filter_t::make(allowed.data(), allowed.size());
    index_dense_t::search_options_t options;
    options.allowed = filter.get();
    options.accepts = [](void*, std::uint64_t key) { return key % 2 == 0; };
    std::vector<float> const queries = clustered(10, 7);
    for (std::size_t q = 0; q != 10; ++q) {
        // Results hold their thread context: the exact distances are taken first.
        std::map<std::uint64_t, float> const exact = exact_distances(index, &queries[q * dimensions_k]);
        auto found = index.search(&queries[q * dimensions_k], 10, options);
        ASSERT_FALSE(found.error);
        for (std::size_t i = 0; i != found.count; ++i) {
            EXPECT_TRUE(found.key(i) % 3 == 0 && found.key(i) % 2 == 0) << found.key(i);
            EXPECT_EQ(found.distance(i), exact.at(found.key(i)));
        }
    }
}

/// A temporary file's path, removed with it.
struct temporary_path_t {
    char path[32] = "/tmp/korvane_codes_XXXXXX";
    temporary_path_t() {
        int const descriptor = mkstemp(path);
        EXPECT_GE(descriptor, 0);
        close(descriptor);
    }
    ~temporary_path_t() { std::remove(path); }
};

std::string slurp(char const* path) {
    std::string bytes;
    std::FILE* file = std::fopen(path, "rb");
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof(buffer), file)) != 0;)
        bytes.append(buffer, read);
    std::fclose(file);
    return bytes;
}

void spill(char const* path, std::string const& bytes) {
    std::FILE* file = std::fopen(path, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

/// Reads `path` into `reader` by loading or viewing; the reader's error, if any.
std::string read_into(index_dense_t& reader, char const* path, bool view,
                      index_dense_serialization_config_t config = {}) {
    serialization_result_t result;
    if (view)
        result = reader.view(memory_mapped_file_t(path), 0, config);
    else {
        input_file_t file(path);
        result = reader.load(file, config);
    }
    return result.error ? result.error.release() : "";
}

/// Every row of an index's codes, sorted: the same multiset whatever slots a reader gives them.
std::vector<std::string> sorted_rows(index_dense_t const& index) {
    std::vector<std::string> rows;
    code_store_t const& codes = index.codes();
    for (std::size_t slot = 0; slot != index.size(); ++slot)
        rows.emplace_back(reinterpret_cast<char const*>(codes.row(slot)), codes.quantizer().row_bytes());
    std::sort(rows.begin(), rows.end());
    return rows;
}

bool same_quantizer(scalar_quantizer_t const& a, scalar_quantizer_t const& b) {
    std::size_t const dimensions = a.dimensions();
    return dimensions == b.dimensions() && a.coded() == b.coded() && a.bits() == b.bits() &&
           std::equal(a.lows(), a.lows() + dimensions, b.lows()) &&
           std::equal(a.steps(), a.steps() + dimensions, b.steps()) &&
           std::equal(a.coded_dimensions(), a.coded_dimensions() + a.coded(), b.coded_dimensions());
}

TEST(IndexCodes, FilesKeepTheCodesAfterWhatAFileWithoutThemHolds) {
    std::vector<float> const base = clustered(1200, 8), queries = clustered(20, 9);
    for (metric_kind_t metric : {metric_kind_t::l2sq, metric_kind_t::cos}) {
        SCOPED_TRACE(testing::Message() << "metric " << char(metric));
        index_dense_t index = make(metric, scalar_kind_t::f16, 8);
        // Learned from a sample, so that learning again from the entries gives other ranges.
        ASSERT_FALSE(index.learn_codes(base.data(), 300));
        add_all(index, base);
        temporary_path_t with_codes, without_codes;
        {
            output_file_t file(with_codes.path);
            ASSERT_FALSE(index.save(file).error);
        }
        index_dense_t plain = make(metric, scalar_kind_t::f16, 0);
        ASSERT_EQ(read_into(plain, with_codes.path, false), "");
        {
            output_file_t file(without_codes.path);
            ASSERT_FALSE(plain.save(file).error);
        }
        // The section comes after everything a file without codes holds, its rows on cache lines.
        std::string const bytes = slurp(with_codes.path), prefix = slurp(without_codes.path);
        ASSERT_GT(bytes.size(), prefix.size());
        EXPECT_EQ(bytes.compare(0, prefix.size(), prefix), 0);
        EXPECT_EQ(bytes.compare(prefix.size(), 8, std::string("kvcodes\0", 8)), 0);
        EXPECT_EQ((bytes.size() - 1200 * index.codes().stride()) % 64, 0u);

        struct case_t {
            std::size_t bits;
            char const* path;
            bool ignore, stored;
        };
        for (case_t const& c : {case_t{8, with_codes.path, false, true}, case_t{8, with_codes.path, true, false},
                                case_t{4, with_codes.path, false, false}, case_t{8, without_codes.path, false, false},
                                case_t{0, with_codes.path, false, false}})
            for (bool view : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.bits << " bits, " << (c.path == with_codes.path ? "with" : "without")
                                                << " codes, " << (c.ignore ? "ignored, " : "") << (view ? "viewed" : "loaded"));
                index_dense_t reader = make(metric, scalar_kind_t::f16, c.bits, 0);
                index_dense_serialization_config_t config;
                config.ignore_stored_codes = c.ignore;
                ASSERT_EQ(read_into(reader, c.path, view, config), "");
                EXPECT_EQ(reader.size(), 1200u);
                EXPECT_EQ(reader.codes_learned(), c.bits != 0);
                if (c.bits == 8) {
                    // Stored codes are the saver's own, every row; learned again they are those of all entries.
                    EXPECT_EQ(same_quantizer(reader.codes().quantizer(), index.codes().quantizer()), c.stored);
                    EXPECT_EQ(sorted_rows(reader) == sorted_rows(index), c.stored);
                }
                EXPECT_GE(mean_recall(reader, queries), 0.95);
                // A viewed index's borrowed rows give way to rows of its own when it learns again.
                if (view && c.stored) {
                    ASSERT_FALSE(reader.learn_codes());
                    EXPECT_FALSE(same_quantizer(reader.codes().quantizer(), index.codes().quantizer()));
                    EXPECT_GE(mean_recall(reader, queries), 0.95);
                }
            }

        // A loaded index is numbered breadth-first; saved again, its file says so, and the next reader keeps
        // its numbering: every slot's node and row as the saver had them.
        index_dense_t loaded = make(metric, scalar_kind_t::f16, 8, 0);
        ASSERT_EQ(read_into(loaded, with_codes.path, false), "");
        {
            output_file_t file(with_codes.path);
            ASSERT_FALSE(loaded.save(file).error);
        }
        index_dense_t again = make(metric, scalar_kind_t::f16, 8, 0);
        ASSERT_EQ(read_into(again, with_codes.path, false), "");
        std::size_t const row_bytes = loaded.codes().quantizer().row_bytes();
        for (std::size_t slot = 0; slot != 1200; ++slot)
            ASSERT_EQ(std::memcmp(again.codes().row(slot), loaded.codes().row(slot), row_bytes), 0) << slot;
        EXPECT_GE(mean_recall(again, queries), 0.95);
    }
}

TEST(IndexCodes, ADamagedCodesSectionFailsTheRead) {
    std::vector<float> const base = clustered(300, 8);
    index_dense_t index = make(metric_kind_t::cos, scalar_kind_t::f32, 4);
    ASSERT_FALSE(index.learn_codes(base.data(), 300));
    add_all(index, base);
    temporary_path_t path, damaged;
    index_dense_t plain = make(metric_kind_t::cos, scalar_kind_t::f32, 0);
    {
        output_file_t file(path.path);
        ASSERT_FALSE(index.save(file).error);
    }
    std::string const bytes = slurp(path.path);
    // The section starts after what a reader without codes reads.
    ASSERT_EQ(read_into(plain, path.path, false), "");
    {
        output_file_t file(damaged.path);
        ASSERT_FALSE(plain.save(file).error);
    }
    std::size_t const section = slurp(damaged.path).size();
    auto with_field = [&](std::size_t offset, auto value) {
        std::string changed = bytes;
        std::memcpy(&changed[section + offset], &value, sizeof(value));
        return changed;
    };
    constexpr char const* mismatch = "File is corrupted and its codes don't match its index";
    constexpr char const* beyond = "File is corrupted and its codes claim more bytes than it holds";
    std::uint64_t const section_bytes = bytes.size() - section;
    struct case_t {
        char const* what;
        std::string file;
        char const* message;
    };
    float const not_finite = std::numeric_limits<float>::quiet_NaN();
    std::vector<case_t> const cases = {
        {"section size", with_field(8, section_bytes + 64), mismatch},
        {"family", with_field(16, std::uint8_t(0)), mismatch},
        {"dimensions", with_field(24, std::uint64_t(dimensions_k + 1)), mismatch},
        {"coded beyond dimensions", with_field(32, std::uint64_t(dimensions_k + 1)), mismatch},
        {"rows", with_field(40, std::uint64_t(301)), mismatch},
        {"stride", with_field(48, std::uint64_t(128)), mismatch},
        {"vast stride", with_field(48, std::uint64_t(1) << 58), mismatch},
        {"rows offset", with_field(56, std::uint64_t(8)), mismatch},
        {"a range that is not finite", with_field(64, not_finite), mismatch},
        {"coded dimensions out of order", with_field(64 + 8 * dimensions_k, std::uint32_t(5)), mismatch},
        {"rows cut short", bytes.substr(0, bytes.size() - 1), beyond},
        {"header cut short", bytes.substr(0, section + 70), beyond},
    };
    for (case_t const& c : cases)
        for (bool view : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (view ? ", viewed" : ", loaded"));
            spill(damaged.path, c.file);
            index_dense_t reader = make(metric_kind_t::cos, scalar_kind_t::f32, 4, 0);
            EXPECT_EQ(read_into(reader, damaged.path, view), c.message);
            EXPECT_EQ(reader.size(), 0u);
        }
    // Bytes after the nodes that are not a codes section are not this reader's: they are left alone.
    std::string foreign = bytes;
    foreign[section] = 'X';
    spill(damaged.path, foreign);
    for (bool view : {false, true}) {
        index_dense_t reader = make(metric_kind_t::cos, scalar_kind_t::f32, 4, 0);
        EXPECT_EQ(read_into(reader, damaged.path, view), "");
        EXPECT_TRUE(reader.codes_learned());
    }
}

TEST(IndexCodes, AMetricCodesCannotServeFailsTheRead) {
    // A file of a metric codes cannot serve fails to load into an index that asks for codes, with the reason.
    auto hamming = index_dense_t::make(metric_punned_t::builtin(64, metric_kind_t::hamming, scalar_kind_t::b1x8));
    ASSERT_FALSE(hamming.error);
    // An i8 vector is one value per dimension, each turned into a bit.
    std::vector<signed char> const bits_row(64, 1);
    ASSERT_TRUE(hamming.index.try_reserve({4, 1, 1}));
    ASSERT_FALSE(hamming.index.add(1, bits_row.data()).error);
    temporary_path_t hamming_path;
    {
        output_file_t file(hamming_path.path);
        ASSERT_FALSE(hamming.index.save(file).error);
    }
    index_dense_t reader = make(metric_kind_t::l2sq, scalar_kind_t::f32, 8, 0);
    EXPECT_EQ(read_into(reader, hamming_path.path, false), "Codes need the l2sq, ip or cos metric");
}

TEST(IndexCodes, RefusesWhatCodesCannotServe) {
    struct case_t {
        metric_kind_t metric;
        scalar_kind_t scalar;
        std::size_t bits;
        char const* message;
    } const cases[] = {
        {metric_kind_t::l2sq, scalar_kind_t::f32, 5, "Codes have 8 or 4 bits per dimension"},
        {metric_kind_t::hamming, scalar_kind_t::b1x8, 8, "Codes need the l2sq, ip or cos metric"},
        {metric_kind_t::pearson, scalar_kind_t::f32, 8, "Codes need the l2sq, ip or cos metric"},
    };
    for (case_t const& c : cases) {
        dense_config_t config;
        config.code_bits = c.bits;
        auto made = index_dense_t::make(metric_punned_t::builtin(64, c.metric, c.scalar), config);
        ASSERT_TRUE(made.error);
        EXPECT_STREQ(made.error.release(), c.message);
    }
    index_dense_t plain = make(metric_kind_t::l2sq, scalar_kind_t::f32, 0);
    auto learned = plain.learn_codes();
    ASSERT_TRUE(learned);
    EXPECT_STREQ(learned.release(), "The index has no codes");
}

TEST(IndexCodes, ConcurrentAdditionsAndSearches) {
    std::vector<float> const base = clustered(2400, 10);
    index_dense_t index = make(metric_kind_t::l2sq, scalar_kind_t::f32, 8, 2400, 4);
    ASSERT_FALSE(index.learn_codes(base.data(), 2400));
    std::atomic<std::size_t> next{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t != 4; ++t)
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < 2400; i = next++) {
                failures += bool(index.add(i, &base[i * dimensions_k]).error);
                auto found = index.search(&base[i * dimensions_k], 5);
                failures += bool(found.error) || !found.count;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(index.size(), 2400u);
    EXPECT_GE(mean_recall(index, clustered(20, 11)), 0.95);
}

} // namespace
