/*
 * Builds dense indexes for the persistence tests and turns each failed build, reservation, add or
 * search into a std::runtime_error. The save, load and view wrappers are the exception: they
 * return their serialization_result_t for the test to check. make_filled_index calls make_index
 * and then fill. fill seeds its own mt19937 on each call, so the same shape, count, first key and
 * seed give the same keys and vectors on every run. search_keys and stored_vector turn index
 * results into plain std::vectors that the tests compare with ==.
 */
#pragma once
// Small dense indexes filled with reproducible random vectors, and the comparisons the round trips use.

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "persistence/index_dense_persistence.h"

namespace vemo {
namespace korvane {
namespace testing {

struct index_shape_t {
    metric_kind_t metric = metric_kind_t::l2sq;
    scalar_kind_t scalar = scalar_kind_t::f32;
    std::size_t dimensions = 4;
    std::size_t connectivity = 0;
};

// Callers get either a reserved index or an exception. shape.connectivity, including 0, is
// forwarded unchanged into dense_config_t, and the capacity goes into the first field of the
// try_reserve argument.
inline index_dense_t make_index(index_shape_t shape, std::size_t capacity = 64) {
    dense_config_t config;
    config.connectivity = shape.connectivity;
    auto state = index_dense_t::make(metric_punned_t::builtin(shape.dimensions, shape.metric, shape.scalar), config);
    if (state.error)
        throw std::runtime_error(state.error.release());
    index_dense_t index(std::move(state.index));
    if (!index.try_reserve({capacity, 2, 2}))
        throw std::runtime_error("reservation failed");
    return index;
}

// Each call takes `dimensions` draws in [-1, 1) from the caller's generator. Consecutive calls on
// one generator therefore differ, and the result depends on how many draws came before.
inline std::vector<float> random_vector(std::size_t dimensions, std::mt19937& generator) {
    std::uniform_real_distribution<float> distribution(-1, 1);
    std::vector<float> vector(dimensions);
    for (float& value : vector)
        value = distribution(generator);
    return vector;
}

/// Adds `count` random vectors under the keys first_key, first_key + 1, ...
inline void fill(index_dense_t& index, std::size_t count, std::uint64_t first_key = 100, unsigned seed = 7) {
    // The generator is seeded here instead of being passed in, so two indexes filled with equal
    // dimensions, count and seed hold identical vectors. For example, count 3 with the defaults
    // adds keys 100, 101 and 102 from seed 7.
    std::mt19937 generator(seed);
    for (std::size_t i = 0; i != count; ++i) {
        std::vector<float> vector = random_vector(index.dimensions(), generator);
        // The data is always float, whatever scalar kind the index was built with.
        auto added = index.add(first_key + i, vector.data());
        if (added.error)
            throw std::runtime_error(added.error.release());
    }
}

inline index_dense_t make_filled_index(index_shape_t shape, std::size_t count, std::size_t capacity = 64) {
    index_dense_t index = make_index(shape, capacity);
    // Uses fill's defaults: keys start at 100 and the seed is 7.
    fill(index, count);
    return index;
}

inline std::vector<std::uint64_t> search_keys(index_dense_t& index, std::vector<float> const& query,
                                              std::size_t wanted) {
    // The loop below reads found.count keys, not `wanted`, and keeps the order the search
    // returned, which the tests compare exactly.
    auto found = index.search(query.data(), wanted);
    if (found.error)
        throw std::runtime_error(found.error.release());
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i != found.count; ++i)
        keys.push_back(found.key(i));
    return keys;
}

/// The vector stored under `key`, exported as floats; empty when the key is absent.
inline std::vector<float> stored_vector(index_dense_t const& index, std::uint64_t key) {
    // The vector is sized before get writes into it. On a miss it is cleared, so an absent key
    // never equals a present key's vector when there is at least one dimension.
    std::vector<float> vector(index.dimensions());
    if (!index.get(key, vector.data()))
        vector.clear();
    return vector;
}

/// Message of a failed result (handled), or "" on success.
inline std::string message_of(serialization_result_t result) {
    // A null message means success and becomes "", so tests can write ASSERT_EQ(message_of(...),
    // "").
    char const* message = result.error.release();
    return message ? message : "";
}

inline serialization_result_t save_to(index_dense_t const& index, std::string const& path,
                                      index_dense_serialization_config_t config = {}) {
    output_file_t file(path.c_str());
    return index.save(file, config);
}

inline serialization_result_t load_from(index_dense_t& index, std::string const& path,
                                        index_dense_serialization_config_t config = {}) {
    input_file_t file(path.c_str());
    return index.load(file, config);
}

inline serialization_result_t view_of(index_dense_t& index, std::string const& path,
                                      index_dense_serialization_config_t config = {}) {
    // The mapped file is a temporary handed to view with offset 0. The tests keep searching the
    // index after this returns, so view must keep the mapping itself.
    return index.view(memory_mapped_file_t(path.c_str()), 0, config);
}

} // namespace testing
} // namespace korvane
} // namespace vemo
