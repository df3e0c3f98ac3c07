// Native methods of quarn.vemo.korvane.Index for searches with options (an expansion of their own, a key set
// kept natively, a predicate in Java) that return keys with distances, and for the key sets themselves.

#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dense/index_dense.h"
#include "dense/key_filter.h"
#include "jni/index_handle.h"
#include "jni/jni_support.h"
#include "jni/query_access.h"
#include "jni/search_results.h"
#include "quarn_vemo_korvane_Index.h"

using namespace vemo::korvane;
using namespace vemo::korvane::jni;

namespace {

using search_options_t = index_dense_t::search_options_t;

inline key_filter_t const* filter_of(jlong handle) noexcept { return reinterpret_cast<key_filter_t const*>(handle); }

/// LongPredicate.test, which every predicate implements.
java_method_cache_t predicate_test("java/util/function/LongPredicate", "test", "(J)Z");

/// A Java predicate called for each key a search reaches. Once it has thrown, it rejects every key without
/// calling Java again (no JNI call but a few is allowed while an exception is pending); the search then ends
/// with the exception.
struct java_predicate_t {
    JNIEnv* env;
    jobject predicate;
    jmethodID test;
    bool thrown = false;

    static bool accepts(void* state, index_dense_t::key_t key) {
        auto& self = *static_cast<java_predicate_t*>(state);
        if (self.thrown)
            return false;
        jboolean const accepted = self.env->CallBooleanMethod(self.predicate, self.test, static_cast<jlong>(key));
        if (self.env->ExceptionCheck()) {
            self.thrown = true;
            return false;
        }
        return accepted == JNI_TRUE;
    }
};

/// A search with options; what it found packed in one new long[] that SearchResult.unpacked reads: the number of
/// the path the search took (SearchResult.Path declares its constants in the order of search_path_t's numbers),
/// the keys found, nearest first, and their distances' float bits, one to an element. One array made here costs
/// less than the two arrays and the SearchResult made through JNI that it replaces (~200 ns a search). Null with
/// an exception pending on failure.
template <typename scalar_at>
jlongArray search(JNIEnv* env, index_dense_t& index, scalar_at const* query, jlong wanted, jlong expansion, jlong rerank,
                  jlong filter, jobject predicate) {
    search_options_t options;
    options.expansion = static_cast<std::size_t>(expansion);
    options.rerank = static_cast<std::size_t>(rerank);
    options.allowed = filter_of(filter);
    java_predicate_t java{env, predicate, nullptr};
    if (predicate) {
        java_method_t const* test = predicate_test.get(env);
        if (!test)
            return nullptr;
        java.test = test->method;
        options.accepts = &java_predicate_t::accepts;
        options.accepts_state = &java;
    }

    auto found = index.search(query, wanted_count(index, wanted), options);
    if (java.thrown) {
        found.error.release(); // the predicate's exception is the failure Java sees
        return nullptr;
    }
    if (!results_usable(env, found))
        return nullptr;
    if (found.count > static_cast<std::size_t>(INT_MAX - 1) / 2)
        return raise<jlongArray>(env, illegal_argument_k, size_exceeds_k);
    scratch_gt<jlong, 512> packed(1 + 2 * found.count);
    scratch_gt<jfloat, 256> distances(found.count);
    std::size_t const count = copy_results(found, packed.data() + 1, distances.data());
    packed.data()[0] = static_cast<jlong>(found.path);
    for (std::size_t i = 0; i != count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &distances.data()[i], sizeof(bits));
        packed.data()[1 + count + i] = static_cast<jlong>(bits);
    }
    return new_array(env, packed.data(), static_cast<jsize>(1 + 2 * count));
}

template <typename array_at>
jlongArray search_array(JNIEnv* env, jlong handle, array_at query, jlong wanted, jlong expansion, jlong rerank, jlong filter,
                     jobject predicate) {
    index_dense_t& index = index_of(handle);
    return search_array_query(env, index, query, [&](auto const* vector) {
        return search(env, index, vector, wanted, expansion, rerank, filter, predicate);
    });
}

template <typename scalar_at>
jlongArray search_buffer(JNIEnv* env, jlong handle, jobject query, jlong wanted, jlong expansion, jlong rerank, jlong filter,
                      jobject predicate) {
    index_dense_t& index = index_of(handle);
    scalar_at const* vector = query_address<scalar_at>(env, index, query, "Buffer must be direct ByteBuffer");
    if (!vector)
        return nullptr;
    return search(env, index, vector, wanted, expansion, rerank, filter, predicate);
}

} // namespace

extern "C" {

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1options_1f32(JNIEnv* env, jclass, jlong handle,
                                                                               jfloatArray query, jlong wanted,
                                                                               jlong expansion, jlong rerank, jlong filter,
                                                                               jobject predicate) {
    return guarded(env, [&] { return search_array(env, handle, query, wanted, expansion, rerank, filter, predicate); });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1options_1f64(JNIEnv* env, jclass, jlong handle,
                                                                               jdoubleArray query, jlong wanted,
                                                                               jlong expansion, jlong rerank, jlong filter,
                                                                               jobject predicate) {
    return guarded(env, [&] { return search_array(env, handle, query, wanted, expansion, rerank, filter, predicate); });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1options_1i8(JNIEnv* env, jclass, jlong handle,
                                                                              jbyteArray query, jlong wanted,
                                                                              jlong expansion, jlong rerank, jlong filter,
                                                                              jobject predicate) {
    return guarded(env, [&] { return search_array(env, handle, query, wanted, expansion, rerank, filter, predicate); });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1options_1f32_1buffer(
    JNIEnv* env, jclass, jlong handle, jobject query, jlong wanted, jlong expansion, jlong rerank, jlong filter, jobject predicate) {
    return guarded(env, [&] {
        return search_buffer<jfloat>(env, handle, query, wanted, expansion, rerank, filter, predicate);
    });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1options_1f64_1buffer(
    JNIEnv* env, jclass, jlong handle, jobject query, jlong wanted, jlong expansion, jlong rerank, jlong filter, jobject predicate) {
    return guarded(env, [&] {
        return search_buffer<jdouble>(env, handle, query, wanted, expansion, rerank, filter, predicate);
    });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1options_1i8_1buffer(
    JNIEnv* env, jclass, jlong handle, jobject query, jlong wanted, jlong expansion, jlong rerank, jlong filter, jobject predicate) {
    return guarded(env, [&] {
        return search_buffer<jbyte>(env, handle, query, wanted, expansion, rerank, filter, predicate);
    });
}

JNIEXPORT jlong JNICALL Java_quarn_vemo_korvane_Index_c_1filter_1create(JNIEnv* env, jclass, jlongArray keys) {
    return guarded(env, [&]() -> jlong {
        if (!keys)
            return raise<jlong>(env, illegal_argument_k, "keys must not be null");
        jsize const count = env->GetArrayLength(keys);
        std::unique_ptr<jlong[]> copied(new jlong[count ? count : 1]);
        env->GetLongArrayRegion(keys, 0, count, copied.get());
        static_assert(sizeof(jlong) == sizeof(key_filter_t::key_t), "keys cross as their bits");
        auto filter = key_filter_t::make(reinterpret_cast<key_filter_t::key_t const*>(copied.get()),
                                         static_cast<std::size_t>(count));
        if (!filter)
            return raise<jlong>(env, error_k, "Out of memory!");
        return reinterpret_cast<jlong>(filter.release());
    });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1filter_1destroy(JNIEnv*, jclass, jlong filter) {
    delete reinterpret_cast<key_filter_t*>(filter);
}

JNIEXPORT jlong JNICALL Java_quarn_vemo_korvane_Index_c_1filter_1size(JNIEnv*, jclass, jlong filter) {
    return static_cast<jlong>(filter_of(filter)->size());
}

} // extern "C"
