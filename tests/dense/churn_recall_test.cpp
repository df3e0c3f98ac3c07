// Recall under churn: rounds that remove a random share of the entries and add as many new ones (their slots
// reused) must leave a graph as good as one built afresh from the entries that remain, and every entry must
// still find itself. Removed nodes that kept their in-links, and reused slots that inherited them, made
// recall decay round after round.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <random>
#include <vector>

#include "dense/index_dense.h"

using namespace vemo::korvane;

namespace {

struct churn_case_t {
    char const* name;
    std::size_t dimensions;
    std::size_t clusters; ///< 0: uniform
    std::size_t rounds;
    double share;
};

constexpr std::size_t entries_k = 4000;
constexpr std::size_t queries_k = 200;
constexpr std::size_t wanted_k = 10;

class vectors_t {
  public:
    vectors_t(std::size_t dimensions, std::size_t clusters, unsigned seed)
        : dimensions_(dimensions), generator_(seed) {
        std::uniform_real_distribution<float> uniform(0, 1);
        for (std::size_t c = 0; c != clusters; ++c)
            for (std::size_t i = 0; i != dimensions; ++i)
                centres_.push_back(uniform(generator_));
    }
    std::vector<float> next() {
        std::vector<float> vector(dimensions_);
        std::uniform_real_distribution<float> uniform(0, 1);
        std::normal_distribution<float> normal(0, 0.05f);
        std::size_t const clusters = centres_.size() / std::max<std::size_t>(dimensions_, 1);
        std::size_t const cluster = clusters ? generator_() % clusters : 0;
        for (std::size_t i = 0; i != dimensions_; ++i)
            vector[i] = clusters ? centres_[cluster * dimensions_ + i] + normal(generator_) : uniform(generator_);
        return vector;
    }

  private:
    std::size_t dimensions_;
    std::mt19937 generator_;
    std::vector<float> centres_;
};

index_dense_t make_index(std::size_t dimensions) {
    dense_config_t config;
    config.connectivity = 16;
    config.add_expansion = 64;
    config.search_expansion = 64;
    auto state =
        index_dense_t::make(metric_punned_t::builtin(dimensions, metric_kind_t::l2sq, scalar_kind_t::f32), config);
    index_dense_t index(std::move(state.index));
    index.try_reserve({entries_k, 2, 2});
    return index;
}

struct quality_t {
    double recall = 0;
    double self_found = 0;
};

quality_t measure(index_dense_t& index, std::vector<std::uint64_t> const& live,
                  std::vector<std::vector<float>> const& stored, std::vector<std::vector<float>> const& queries) {
    quality_t quality;
    std::size_t hits = 0;
    for (auto const& query : queries) {
        auto exact = index.search(query.data(), wanted_k, true);
        std::vector<std::uint64_t> truth;
        for (std::size_t i = 0; i != exact.count; ++i)
            truth.push_back(exact.key(i));
        auto found = index.search(query.data(), wanted_k);
        for (std::size_t i = 0; i != found.count; ++i)
            hits += std::find(truth.begin(), truth.end(), found.key(i)) != truth.end();
    }
    quality.recall = double(hits) / double(queries.size() * wanted_k);
    std::size_t found_self = 0;
    for (std::uint64_t key : live) {
        auto found = index.search(stored[key].data(), wanted_k);
        for (std::size_t i = 0; i != found.count; ++i)
            if (found.key(i) == key) {
                ++found_self;
                break;
            }
    }
    quality.self_found = double(found_self) / double(live.size());
    return quality;
}

/// The share of base-level links between live entries that the target returns. Insertion offers a new node to
/// every node it links to, so that most links run both ways; a repair that gave nodes new links without offering
/// them back left the entries that only removed nodes had linked to with fewer and fewer ways in.
double returned_share(index_dense_t const& index) {
    auto const& graph = *index.graph();
    std::size_t const slots = std::min(graph.size(), graph.capacity());
    auto live = [&](std::size_t slot) {
        auto node = graph.node_at(slot);
        return slot < slots && node && node.key() != index_dense_t::vacant_key_k;
    };
    std::size_t links = 0, returned = 0;
    for (std::size_t slot = 0; slot != slots; ++slot) {
        if (!live(slot))
            continue;
        auto const list = graph.list_at(graph.node_at(slot), 0);
        for (std::size_t i = 0; i != list.size(); ++i) {
            if (!live(list[i]))
                continue;
            ++links;
            auto const back = graph.list_at(graph.node_at(list[i]), 0);
            for (std::size_t j = 0; j != back.size(); ++j)
                if (back[j] == slot) {
                    ++returned;
                    break;
                }
        }
    }
    return links ? double(returned) / double(links) : 0;
}

class ChurnRecall : public ::testing::TestWithParam<churn_case_t> {};

} // namespace

TEST_P(ChurnRecall, MatchesAFreshBuildOfTheLiveEntries) {
    churn_case_t const& c = GetParam();
    vectors_t source(c.dimensions, c.clusters, 42);
    std::vector<std::vector<float>> stored; // by key
    std::vector<std::uint64_t> live;
    index_dense_t index = make_index(c.dimensions);
    for (std::uint64_t key = 0; key != entries_k; ++key) {
        stored.push_back(source.next());
        ASSERT_FALSE(index.add(key, stored.back().data()).error);
        live.push_back(key);
    }
    std::size_t const capacity = index.capacity();
    std::vector<std::vector<float>> queries;
    for (std::size_t i = 0; i != queries_k; ++i)
        queries.push_back(source.next());

    std::mt19937 generator(7);
    std::size_t const churned = std::size_t(double(entries_k) * c.share);
    for (std::size_t round = 0; round != c.rounds; ++round) {
        std::shuffle(live.begin(), live.end(), generator);
        for (std::size_t i = 0; i != churned; ++i)
            ASSERT_EQ(index.remove(live[live.size() - 1 - i]).completed, 1u);
        live.resize(live.size() - churned);
        for (std::size_t i = 0; i != churned; ++i) {
            std::uint64_t const key = stored.size();
            stored.push_back(source.next());
            ASSERT_FALSE(index.add(key, stored.back().data()).error);
            live.push_back(key);
        }
    }
    // Memory stays bounded by the live entries: freed slots are reused.
    EXPECT_EQ(index.size(), entries_k);
    EXPECT_EQ(index.capacity(), capacity);

    std::sort(live.begin(), live.end());
    index_dense_t fresh = make_index(c.dimensions);
    for (std::uint64_t key : live)
        ASSERT_FALSE(fresh.add(key, stored[key].data()).error);

    quality_t const churned_quality = measure(index, live, stored, queries);
    quality_t const fresh_quality = measure(fresh, live, stored, queries);
    std::printf("%s: recall@10 %.4f after churn, %.4f fresh; found themselves %.4f after churn, %.4f fresh\n", c.name,
                churned_quality.recall, fresh_quality.recall, churned_quality.self_found, fresh_quality.self_found);
    EXPECT_GE(churned_quality.recall, fresh_quality.recall - 0.01)
        << "fresh " << fresh_quality.recall << ", self " << churned_quality.self_found;
    EXPECT_GE(churned_quality.self_found, 0.999) << "fresh " << fresh_quality.self_found;
    // Offered back, a repaired graph keeps its links nearly as mutual as a fresh one (0.88 to 0.91 of the fresh
    // build's share on these cases); without the offers the share fell to 0.77 to 0.80 of it.
    double const churned_returned = returned_share(index), fresh_returned = returned_share(fresh);
    std::printf("%s: links returned %.4f after churn, %.4f fresh\n", c.name, churned_returned, fresh_returned);
    EXPECT_GE(churned_returned, 0.84 * fresh_returned) << "fresh " << fresh_returned;
}

INSTANTIATE_TEST_SUITE_P(Churn, ChurnRecall,
                         ::testing::Values(churn_case_t{"uniform32", 32, 0, 20, 0.10},
                                           churn_case_t{"clustered64", 64, 40, 20, 0.10},
                                           churn_case_t{"uniform32slow", 32, 0, 100, 0.02}),
                         [](auto const& info) { return std::string(info.param.name); });
