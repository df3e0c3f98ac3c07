// Loading a file into an index that walks on codes numbers its slots in breadth-first graph order; such an
// index saves its slots in that order already, and says so, so that its reader keeps them. Slots are internal:
// keys, vectors, searches and files must not show the change.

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

#include "core/fault_injection.h"
#include "graph/graph_order.h"
#include "graph/graph_validation.h"
#include "index_fixtures.h"
#include "test_files.h"

namespace vemo {
namespace korvane {
namespace {

using namespace testing;

constexpr std::size_t dimensions_k = 16;
constexpr std::size_t entries_k = 3000;
constexpr std::uint64_t first_key_k = 1000;
constexpr std::size_t queries_k = 200;
constexpr std::size_t wanted_k = 10;

index_dense_t make_coded_index(std::size_t code_bits, std::size_t capacity) {
    dense_config_t config;
    config.code_bits = code_bits;
    auto state = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric_kind_t::l2sq, scalar_kind_t::f32),
                                     config);
    if (state.error)
        throw std::runtime_error(state.error.release());
    index_dense_t index(std::move(state.index));
    if (capacity && !index.try_reserve({capacity, 2, 2}))
        throw std::runtime_error("reservation failed");
    return index;
}

struct answer_t {
    std::vector<std::uint64_t> keys;
    std::vector<float> distances;
    bool operator==(answer_t const& other) const { return keys == other.keys && distances == other.distances; }
};

/// A narrow beam for the approximate searches, so that their recall has room to fall.
answer_t search(index_dense_t& index, std::vector<float> const& query, bool exact) {
    index_dense_t::search_options_t options;
    options.exact = exact;
    options.expansion = 32;
    auto found = index.search(query.data(), wanted_k, options);
    if (found.error)
        throw std::runtime_error(found.error.release());
    answer_t answer;
    for (std::size_t i = 0; i != found.count; ++i) {
        answer.keys.push_back(found.key(i));
        answer.distances.push_back(found.distance(i));
    }
    return answer;
}

double recall(index_dense_t& index, std::vector<std::vector<float>> const& queries,
              std::vector<answer_t> const& exact) {
    std::size_t hits = 0, total = 0;
    for (std::size_t q = 0; q != queries.size(); ++q) {
        answer_t const approximate = search(index, queries[q], false);
        std::set<std::uint64_t> const found(approximate.keys.begin(), approximate.keys.end());
        for (std::uint64_t key : exact[q].keys)
            hits += found.count(key);
        total += exact[q].keys.size();
    }
    return double(hits) / double(total);
}

/// Every slot's key, in slot order.
std::vector<std::uint64_t> keys_by_slot(index_dense_t const& index) {
    std::vector<std::uint64_t> keys;
    for (std::size_t slot = 0; slot != index.graph()->size(); ++slot)
        keys.push_back(index.graph()->node_at(slot).key());
    return keys;
}

/// One saved index of random vectors with a few entries removed, built with codes and searched on them.
class GraphOrderLoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        directory_ = std::make_unique<scratch_directory_t>();
        original_ = std::make_unique<index_dense_t>(make_coded_index(8, entries_k));
        fill(*original_, entries_k, first_key_k, 11);
        for (std::uint64_t key = first_key_k; key < first_key_k + entries_k; key += 97)
            ASSERT_EQ(original_->remove(key).completed, 1u);
        ASSERT_FALSE(original_->learn_codes());
        // path(): a file in the builder's numbering, as writers saved before breadth-first saving.
        index_dense_serialization_config_t as_built;
        as_built.keep_slot_order = true;
        ASSERT_EQ(message_of(save_to(*original_, path(), as_built)), "");
        ASSERT_EQ(message_of(save_to(*original_, ordered_path())), "");

        std::mt19937 generator(23);
        for (std::size_t q = 0; q != queries_k; ++q)
            queries_.push_back(random_vector(dimensions_k, generator));
        for (auto const& query : queries_)
            exact_.push_back(search(*original_, query, true));
    }
    static void TearDownTestSuite() {
        original_.reset();
        directory_.reset();
    }

    static std::string path() { return directory_->file("index.bin"); }
    static std::string ordered_path() { return directory_->file("ordered.bin"); }
    static bool removed(std::uint64_t key) { return (key - first_key_k) % 97 == 0; }

    static index_dense_t loaded(std::string const& from, std::size_t code_bits = 8) {
        index_dense_t index = make_coded_index(code_bits, 1);
        EXPECT_EQ(message_of(load_from(index, from)), "");
        return index;
    }

    static std::unique_ptr<scratch_directory_t> directory_;
    static std::unique_ptr<index_dense_t> original_;
    static std::vector<std::vector<float>> queries_;
    static std::vector<answer_t> exact_;
};

std::unique_ptr<scratch_directory_t> GraphOrderLoad::directory_;
std::unique_ptr<index_dense_t> GraphOrderLoad::original_;
std::vector<std::vector<float>> GraphOrderLoad::queries_;
std::vector<answer_t> GraphOrderLoad::exact_;

TEST_F(GraphOrderLoad, NumbersSlotsBreadthFirstFromTheEntryPoint) {
    index_dense_t index = loaded(path());
    auto const& graph = *index.graph();
    ASSERT_EQ(graph.size(), entries_k);
    EXPECT_TRUE(graph_links_are_sound(graph));
    EXPECT_TRUE(graph_entry_point_is_sound(graph));
    EXPECT_EQ(graph.entry_point(), 0u);
    EXPECT_EQ(graph.node_at(0).level(), graph.top_level());

    // In breadth-first order already, the graph's own breadth-first order is the identity.
    slot_permutation_t order;
    ASSERT_TRUE(order.allocate(graph.size()));
    breadth_first_order(graph, order);
    for (std::size_t slot = 0; slot != graph.size(); ++slot)
        ASSERT_EQ(order[slot], slot);
    for (std::size_t slot = 1; slot != graph.size(); ++slot)
        ASSERT_LT(graph.node_at(slot - 1).tape(), graph.node_at(slot).tape()) << "slot " << slot;

    // A view keeps the file's numbering, and so does a load without codes; the loaded slots are its
    // breadth-first order. Each slot's code row belongs to the vector that moved there with the key.
    index_dense_t viewed = make_coded_index(8, 1);
    ASSERT_EQ(message_of(view_of(viewed, path())), "");
    EXPECT_EQ(keys_by_slot(loaded(path(), 0)), keys_by_slot(viewed));
    ASSERT_TRUE(order.allocate(graph.size()));
    breadth_first_order(*viewed.graph(), order);
    std::size_t moved = 0;
    for (std::size_t slot = 0; slot != graph.size(); ++slot)
        moved += order[slot] != slot;
    EXPECT_GT(moved, graph.size() / 2) << "the file's numbering is nearly breadth-first already";
    std::vector<std::uint64_t> const file_keys = keys_by_slot(viewed);
    std::vector<std::uint64_t> const loaded_keys = keys_by_slot(index);
    std::size_t const row_bytes = index.codes().stride();
    for (std::size_t slot = 0; slot != graph.size(); ++slot) {
        ASSERT_EQ(loaded_keys[slot], file_keys[order[slot]]) << "slot " << slot;
        ASSERT_EQ(std::memcmp(index.codes().row(slot), viewed.codes().row(order[slot]), row_bytes), 0)
            << "slot " << slot;
    }
}

/// The flags byte of a file's codes section.
int codes_flags(std::string const& path) {
    bytes_t const bytes = read_file(path);
    auto const section = std::search(bytes.begin(), bytes.end(), codes_section_magic_k,
                                     codes_section_magic_k + codes_section_magic_length_k);
    return section == bytes.end() ? -1 : static_cast<std::uint8_t>(section[18]);
}

TEST_F(GraphOrderLoad, SavesSlotsBreadthFirstAsItsReaderWouldNumberThem) {
    // The builder's numbering is far from breadth-first (checked above); the saved file is in that order and
    // says so, and its readers keep its numbering, which is what loading the as-built file gives.
    EXPECT_EQ(codes_flags(path()), 0);
    EXPECT_EQ(codes_flags(ordered_path()), codes_flag_breadth_first_k);
    index_dense_t viewed = make_coded_index(8, 1);
    ASSERT_EQ(message_of(view_of(viewed, ordered_path())), "");
    auto const& graph = *viewed.graph();
    EXPECT_TRUE(graph_links_are_sound(graph));
    EXPECT_EQ(graph.entry_point(), 0u);
    slot_permutation_t order;
    ASSERT_TRUE(order.allocate(graph.size()));
    breadth_first_order(graph, order);
    for (std::size_t slot = 0; slot != graph.size(); ++slot)
        ASSERT_EQ(order[slot], slot);

    index_dense_t const renumbered_on_load = loaded(path());
    std::vector<std::uint64_t> const expected = keys_by_slot(renumbered_on_load);
    EXPECT_EQ(keys_by_slot(viewed), expected);
    EXPECT_EQ(keys_by_slot(loaded(ordered_path(), 0)), expected);
    index_dense_t const index = loaded(ordered_path());
    ASSERT_EQ(keys_by_slot(index), expected);
    std::size_t const row_bytes = index.codes().stride();
    for (std::size_t slot = 0; slot != graph.size(); ++slot) {
        ASSERT_EQ(std::memcmp(index.codes().row(slot), renumbered_on_load.codes().row(slot), row_bytes), 0)
            << "slot " << slot;
        ASSERT_EQ(std::memcmp(viewed.codes().row(slot), renumbered_on_load.codes().row(slot), row_bytes), 0)
            << "slot " << slot;
    }
    // Saved again, in that order already, the index writes the same bytes whether or not it may renumber.
    std::string const again = directory_->file("ordered-again.bin"), kept = directory_->file("ordered-kept.bin");
    index_dense_serialization_config_t keep;
    keep.keep_slot_order = true;
    ASSERT_EQ(message_of(save_to(index, again)), "");
    ASSERT_EQ(message_of(save_to(index, kept, keep)), "");
    EXPECT_EQ(read_file(again), read_file(ordered_path()));
    EXPECT_EQ(read_file(kept), read_file(ordered_path()));
}

TEST_F(GraphOrderLoad, AnswersAsTheIndexItCameFrom) {
    for (std::string const& from : {path(), ordered_path()}) {
        SCOPED_TRACE(from);
        index_dense_t index = loaded(from);
        ASSERT_TRUE(index.codes_learned());
        EXPECT_EQ(index.size(), original_->size());
        for (std::uint64_t key = first_key_k; key != first_key_k + entries_k; ++key) {
            std::vector<float> const vector = stored_vector(index, key);
            ASSERT_EQ(vector, removed(key) ? std::vector<float>{} : stored_vector(*original_, key)) << "key " << key;
        }
        for (std::size_t q = 0; q != queries_k; ++q)
            ASSERT_EQ(search(index, queries_[q], true), exact_[q]) << "query " << q;

        double const before = recall(*original_, queries_, exact_);
        double const after = recall(index, queries_, exact_);
        EXPECT_GE(after, 0.95);
        EXPECT_GE(after, before - 0.01) << "recall " << before << " before the renumbering";
    }
}

TEST_F(GraphOrderLoad, SavesAndGrowsAfterwards) {
    index_dense_t index = loaded(path());
    std::string const again = directory_->file("again.bin");
    ASSERT_EQ(message_of(save_to(index, again)), "");
    {
        // Already in graph order, the second load keeps every slot, so it answers exactly alike and saves
        // the same bytes.
        index_dense_t reloaded = loaded(again);
        EXPECT_EQ(keys_by_slot(reloaded), keys_by_slot(index));
        for (std::size_t q = 0; q != queries_k; ++q) {
            ASSERT_EQ(search(reloaded, queries_[q], false), search(index, queries_[q], false)) << "query " << q;
            ASSERT_EQ(search(reloaded, queries_[q], true), exact_[q]) << "query " << q;
        }
        std::string const third = directory_->file("third.bin");
        ASSERT_EQ(message_of(save_to(reloaded, third)), "");
        EXPECT_EQ(read_file(third), read_file(again));
    }

    // Removals free renumbered slots, additions reuse them and take fresh ones.
    ASSERT_TRUE(index.try_reserve({entries_k + 100, 2, 2}));
    std::mt19937 generator(41);
    std::vector<std::pair<std::uint64_t, std::vector<float>>> added;
    for (std::uint64_t key = first_key_k + 1; key < first_key_k + entries_k; key += 50)
        ASSERT_EQ(index.remove(key).completed, 1u) << "key " << key;
    for (std::uint64_t key = 9000; key != 9150; ++key) {
        added.emplace_back(key, random_vector(dimensions_k, generator));
        ASSERT_FALSE(index.add(key, added.back().second.data()).error);
    }
    EXPECT_TRUE(graph_links_are_sound(*index.graph()));
    for (auto const& [key, vector] : added) {
        ASSERT_EQ(stored_vector(index, key), vector);
        EXPECT_EQ(search(index, vector, true).keys.front(), key);
        EXPECT_EQ(search(index, vector, false).keys.front(), key);
    }

    std::string const grown = directory_->file("grown.bin");
    ASSERT_EQ(message_of(save_to(index, grown)), "");
    index_dense_t reloaded = loaded(grown);
    EXPECT_EQ(reloaded.size(), index.size());
    EXPECT_TRUE(graph_entry_point_is_sound(*reloaded.graph()));
    for (auto const& [key, vector] : added)
        ASSERT_EQ(stored_vector(reloaded, key), vector);
    for (std::uint64_t key = first_key_k + 1; key < first_key_k + entries_k; key += 50)
        EXPECT_TRUE(stored_vector(reloaded, key).empty()) << "key " << key;
    for (std::size_t q = 0; q != queries_k; ++q)
        ASSERT_EQ(search(reloaded, queries_[q], true), search(index, queries_[q], true)) << "query " << q;
}

TEST_F(GraphOrderLoad, FailingAllocationLeavesAnEmptyIndex) {
    // Counted from the start of the load, the allocations run through the renumbering's into the codes'.
    std::vector<std::uint64_t> const expected = keys_by_slot(loaded(path()));
    for (std::int64_t nth = 1;; ++nth) {
        SCOPED_TRACE("allocation #" + std::to_string(nth) + " fails");
        index_dense_t index = make_coded_index(8, 0);
        std::string message;
        fault_injection::arm(nth);
        try {
            message = message_of(load_from(index, path()));
        } catch (std::runtime_error const& error) {
            message = error.what(); // the key table's rebuild raises its failure
        }
        fault_injection::disarm();
        if (!fault_injection::fired()) {
            ASSERT_EQ(message, "");
            break;
        }
        ASSERT_LT(nth, 1000);
        if (message.empty())
            continue; // an allocation the load can do without
        EXPECT_EQ(index.size(), 0u);
        ASSERT_EQ(message_of(load_from(index, path())), "");
        ASSERT_EQ(keys_by_slot(index), expected);
    }
}

} // namespace
} // namespace korvane
} // namespace vemo
