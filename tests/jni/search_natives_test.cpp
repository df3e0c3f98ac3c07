// The searches with options of quarn.vemo.korvane.Index called as the JVM calls them, through the fake JNIEnv of
// fake_jni.h: the Java members they look up once (LongPredicate.test), also when a lookup fails, and the packed
// results they make (the path, the keys, the distances' float bits).

#include <gtest/gtest.h>

#include <jni.h>

#include <cstdint>
#include <cstring>

#include <set>
#include <string>
#include <vector>

#include "dense/index_dense.h"
#include "fake_jni.h"
#include "jni/index_handle.h"
#include "quarn_vemo_korvane_Index.h"

using namespace vemo::korvane;
using namespace vemo::korvane::fake_jni;

namespace {

constexpr std::size_t dimensions_k = 4;

/// An index whose entry of key i holds (i, 0, 0, 0): a query at the origin finds the keys in order, key i at
/// distance i * i.
index_dense_t make_line(std::size_t count) {
    index_dense_t index = make_index(dimensions_k, scalar_kind_t::f32, count);
    for (std::size_t i = 0; i != count; ++i) {
        float const vector[dimensions_k] = {static_cast<float>(i), 0, 0, 0};
        if (auto added = index.add(i, vector); !added)
            throw std::runtime_error(added.error.release());
    }
    return index;
}

/// Searches the origin for `wanted` entries, with `predicate` if not null; the packed result, or null.
fake_object_t* search(fake_env_t& env, index_dense_t& index, jlong wanted, fake_object_t* predicate) {
    fake_object_t query = array(std::vector<float>(dimensions_k, 0.0f));
    jlongArray found = Java_quarn_vemo_korvane_Index_c_1search_1options_1f32(
        &env, nullptr, jni::handle_of(&index), reinterpret_cast<jfloatArray>(object_of(query)), wanted, 0, 0, 0,
        predicate ? object_of(*predicate) : nullptr);
    return found ? &object_at(found) : nullptr;
}

/// The keys of a packed result: after the path, its first half.
std::vector<jlong> keys_of(fake_object_t const& result) {
    jlong const* packed = result.elements<jlong>();
    std::size_t const count = static_cast<std::size_t>(result.length - 1) / 2;
    return {packed + 1, packed + 1 + count};
}

/// The distances of a packed result: its second half, a float's bits to an element.
std::vector<jfloat> distances_of(fake_object_t const& result) {
    jlong const* packed = result.elements<jlong>();
    std::size_t const count = static_cast<std::size_t>(result.length - 1) / 2;
    std::vector<jfloat> distances(count);
    for (std::size_t i = 0; i != count; ++i) {
        std::uint32_t const bits = static_cast<std::uint32_t>(packed[1 + count + i]);
        std::memcpy(&distances[i], &bits, sizeof(bits));
    }
    return distances;
}

} // namespace

/// A class or member that cannot be found fails the search with the JVM's exception, and the next search looks it
/// up again: a failure is never kept, so no search returns null without an exception. Once found, the search
/// returns the path it took and the nearest keys the predicate accepts, nearest first, each with its own distance.
/// The cases run in order in one process, since a lookup that succeeded is kept for good.
TEST(jni_search_options, a_failed_lookup_raises_and_is_looked_up_again) {
    fake_object_t accept_all = predicate([](jlong) { return true; });
    fake_object_t even = predicate([](jlong key) { return key % 2 == 0; });
    struct lookup_case_t {
        std::set<std::string> missing;
        fake_object_t* predicate;
        char const* thrown;
        std::vector<jlong> keys;
    };
    lookup_case_t const cases[] = {
        {{"java/util/function/LongPredicate"}, &accept_all, "java/lang/NoClassDefFoundError", {}},
        {{"LongPredicate.test"}, &accept_all, "java/lang/NoSuchMethodError", {}},
        {{}, &even, "", {0, 2, 4}},
        {{}, nullptr, "", {0, 1, 2}},
        // Found once, kept: a class that would no longer resolve is not asked for again.
        {{"java/util/function/LongPredicate", "LongPredicate.test"}, &accept_all, "", {0, 1, 2}},
    };
    index_dense_t index = make_line(8);
    for (lookup_case_t const& tried : cases) {
        SCOPED_TRACE("missing " + (tried.missing.empty() ? std::string("nothing") : *tried.missing.begin()) +
                     (tried.predicate ? ", with a predicate" : ""));
        fake_env_t env;
        env.missing = tried.missing;
        fake_object_t* found = search(env, index, 3, tried.predicate);
        EXPECT_EQ(tried.thrown, env.thrown_class) << env.message;
        if (*tried.thrown) {
            EXPECT_EQ(nullptr, found);
            continue;
        }
        ASSERT_NE(nullptr, found);
        ASSERT_EQ(1 + 2 * static_cast<jsize>(tried.keys.size()), found->length);
        EXPECT_EQ(static_cast<jlong>(search_path_t::walked), found->elements<jlong>()[0]);
        EXPECT_EQ(tried.keys, keys_of(*found));
        std::vector<jfloat> distances;
        for (jlong key : tried.keys)
            distances.push_back(static_cast<jfloat>(key * key));
        EXPECT_EQ(distances, distances_of(*found));
    }
}
