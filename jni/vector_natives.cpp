// Native methods of quarn.vemo.korvane.Index: adding, upserting, searching, retrieving, removing, renaming and
// repairing.

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "dense/index_dense.h"
#include "jni/direct_buffers.h"
#include "jni/finite_values.h"
#include "jni/index_handle.h"
#include "jni/jni_support.h"
#include "jni/query_access.h"
#include "jni/search_results.h"
#include "quarn_vemo_korvane_Index.h"

using namespace vemo::korvane;
using namespace vemo::korvane::jni;

namespace {

constexpr char const* key_not_found_k = "key not found";

/// Adds the vectors `vectors[from ...]` laid end to end under the keys first key + i, until the index is full.
/// Returns the position of the first vector left out because every slot is taken (the caller grows the index
/// and goes on from there), or -1 when all were added; other failures raise, after writing the position of the
/// vector that failed into `failed[0]` when there are several vectors and `failed` is not null (the caller
/// names that vector's key in its message).
template <typename scalar_at>
jint add_until_full(JNIEnv* env, index_dense_t& index, unsigned long first, scalar_at const* vectors,
                    std::size_t count, std::size_t from, jintArray failed = nullptr) {
    std::size_t const dimensions = index.dimensions();
    for (std::size_t i = from; i < count; ++i) {
        auto added = index.add(first + i, vectors + i * dimensions);
        if (!added.error)
            continue;
        if (std::strcmp(added.error.what(), capacity_exhausted_k) == 0) {
            added.error.release();
            return static_cast<jint>(i);
        }
        if (failed && count > 1 && env->GetArrayLength(failed) > 0) {
            jint const position = static_cast<jint>(i);
            env->SetIntArrayRegion(failed, 0, 1, &position);
        }
        return raise<jint>(env, error_k, added.error.release());
    }
    return -1;
}

template <typename array_at>
jint add_array_until_full(JNIEnv* env, jlong handle, jlong first_key, array_at vectors, jint from,
                          jintArray failed = nullptr) {
    index_dense_t& index = index_of(handle);
    array_elements_gt<array_at> elements(env, vectors);
    if (!elements)
        return raise<jint>(env, illegal_argument_k, "vectors must not be null");
    std::size_t const dimensions = index.dimensions();
    std::size_t const length = elements.length();
    if (dimensions == 0 ? length != 0 : length % dimensions != 0)
        return raise<jint>(env, illegal_argument_k, "Vector length must be a multiple of dimensions");
    std::size_t const count = dimensions == 0 ? 0 : length / dimensions;
    unsigned long const first = static_cast<unsigned long>(first_key);
    if (keys_include_vacant(first, count))
        return raise<jint>(env, illegal_argument_k, vacant_key_message_k);
    if (from < 0 || static_cast<std::size_t>(from) > count)
        return raise<jint>(env, illegal_argument_k, "from is outside the vectors");
    // Every vector is checked before the first is stored; a call going on after growth (from > 0) continues an
    // input that was checked whole.
    if (from == 0 && !vectors_finite(env, elements.data(), count, dimensions))
        return 0;
    return add_until_full(env, index, first, elements.data(), count, static_cast<std::size_t>(from), failed);
}

/// The one vector of a direct buffer, to be stored under `key`: null, with an IllegalArgumentException raised,
/// when the buffer, the key or a value does not do. A float or double vector may come in any direct buffer that
/// holds at least one vector, measured in bytes (a ByteBuffer of 512 bytes holds a vector of 128 floats); a
/// signed byte vector comes in a buffer of exactly the dimensions.
template <typename scalar_at>
scalar_at const* buffer_vector(JNIEnv* env, index_dense_t const& index, jlong key, jobject vector) {
    void* address = vector ? env->GetDirectBufferAddress(vector) : nullptr;
    if (!address)
        return raise<scalar_at const*>(env, illegal_argument_k, "Buffer must be direct ByteBuffer");
    jlong const capacity = env->GetDirectBufferCapacity(vector);
    std::size_t const dimensions = index.dimensions();
    if constexpr (std::is_same_v<scalar_at, jbyte>) {
        if (capacity < 0 || static_cast<std::size_t>(capacity) != dimensions)
            return raise<scalar_at const*>(env, illegal_argument_k, "Vector dimensions mismatch");
    } else {
        std::size_t const element_bytes = buffer_element_bytes(env, vector);
        if (!element_bytes)
            return nullptr;
        // A capacity is below 2^31 elements of at most 8 bytes, so neither product overflows.
        std::size_t const held = capacity < 0 ? 0 : static_cast<std::size_t>(capacity) * element_bytes;
        std::size_t const needed = dimensions * sizeof(scalar_at);
        if (held < needed) {
            char message[128];
            std::snprintf(message, sizeof message, "Vector buffer holds %zu bytes, fewer than one vector's %zu", held,
                          needed);
            return raise<scalar_at const*>(env, illegal_argument_k, message);
        }
    }
    if (static_cast<unsigned long>(key) == vacant_key_k)
        return raise<scalar_at const*>(env, illegal_argument_k, vacant_key_message_k);
    auto const* values = static_cast<scalar_at const*>(address);
    if (!vectors_finite(env, values, 1, dimensions))
        return nullptr;
    return values;
}

/// Adds the one vector of a direct buffer (see buffer_vector); -1 when added, 0 when the index is full.
template <typename scalar_at>
jint add_buffer_until_full(JNIEnv* env, jlong handle, jlong key, jobject vector) {
    index_dense_t& index = index_of(handle);
    scalar_at const* values = buffer_vector<scalar_at>(env, index, key, vector);
    if (!values)
        return 0;
    return add_until_full(env, index, static_cast<unsigned long>(key), values, 1, 0);
}

/// Stores `vector` under `key`, replacing the vector of an entry there or adding one; -1 when stored, 0 when
/// the index is full (the caller grows it and calls again); other failures raise. Replacing takes a slot too:
/// the new vector is linked in a slot of its own before the key moves to it.
template <typename scalar_at>
jint upsert_until_full(JNIEnv* env, index_dense_t& index, jlong key, scalar_at const* vector) {
    auto upserted = index.upsert(static_cast<unsigned long>(key), vector);
    if (!upserted.error)
        return -1;
    if (std::strcmp(upserted.error.what(), capacity_exhausted_k) == 0) {
        upserted.error.release();
        return 0;
    }
    return raise<jint>(env, error_k, upserted.error.release());
}

/// Upserts the one vector of a Java array of exactly the dimensions. The vector is copied rather than pinned,
/// as a query is: the JVM would copy the whole array into fresh memory and free it again anyway.
template <typename array_at>
jint upsert_array_until_full(JNIEnv* env, jlong handle, jlong key, array_at vector) {
    index_dense_t& index = index_of(handle);
    if (!vector)
        return raise<jint>(env, illegal_argument_k, "vector must not be null");
    std::size_t const dimensions = index.dimensions();
    jsize const length = env->GetArrayLength(vector);
    if (static_cast<std::size_t>(length) != dimensions) {
        char message[128];
        std::snprintf(message, sizeof message, "vector has %d elements for an index of %zu dimensions",
                      static_cast<int>(length), dimensions);
        return raise<jint>(env, illegal_argument_k, message);
    }
    if (static_cast<unsigned long>(key) == vacant_key_k)
        return raise<jint>(env, illegal_argument_k, vacant_key_message_k);
    array_prefix_gt<array_at> elements(env, vector, dimensions);
    if (!vectors_finite(env, elements.data(), 1, dimensions))
        return 0;
    return upsert_until_full(env, index, key, elements.data());
}

template <typename scalar_at>
jint upsert_buffer_until_full(JNIEnv* env, jlong handle, jlong key, jobject vector) {
    index_dense_t& index = index_of(handle);
    scalar_at const* values = buffer_vector<scalar_at>(env, index, key, vector);
    if (!values)
        return 0;
    return upsert_until_full(env, index, key, values);
}

/// The contract of the plain additions: a full index is a failure like any other, raised with its message;
/// the vectors before it stay.
void raise_if_full(JNIEnv* env, jint stopped) {
    if (stopped >= 0)
        raise(env, error_k, capacity_exhausted_k);
}

/// A new Java array of the keys a search found, nearest first; null with an exception when it failed.
jlongArray keys_of(JNIEnv* env, index_dense_t::search_result_t found) {
    if (!results_usable(env, found))
        return nullptr;
    scratch_gt<jlong, 256> keys(found.count);
    return new_array(env, keys.data(), static_cast<jsize>(copy_results(found, keys.data(), nullptr)));
}

template <typename array_at>
jlongArray search_array(JNIEnv* env, jlong handle, array_at query, jlong wanted) {
    index_dense_t& index = index_of(handle);
    return search_array_query(env, index, query, [&](auto const* vector) {
        return keys_of(env, index.search(vector, wanted_count(index, wanted)));
    });
}

template <typename scalar_at>
jlongArray search_buffer(JNIEnv* env, jlong handle, jobject query, jlong wanted) {
    index_dense_t& index = index_of(handle);
    scalar_at const* vector = query_address<scalar_at>(env, index, query, "Buffer must be direct ByteBuffer");
    if (!vector)
        return nullptr;
    return keys_of(env, index.search(vector, wanted_count(index, wanted)));
}

/// Buffer.position() and Buffer.position(int), which every buffer implements.
java_method_cache_t buffer_position("java/nio/Buffer", "position", "()I");
java_method_cache_t buffer_set_position("java/nio/Buffer", "position", "(I)Ljava/nio/Buffer;");

/// Writes the found keys into a direct buffer of 64-bit elements from its position on and advances the
/// position past them, as relative puts would.
template <typename scalar_at>
jint search_into_buffer(JNIEnv* env, jlong handle, jobject query, jobject results, jlong wanted) {
    index_dense_t& index = index_of(handle);
    scalar_at const* vector = query_address<scalar_at>(env, index, query, "Query buffer must be direct ByteBuffer");
    if (!vector)
        return 0;
    auto* keys = static_cast<char*>(results ? env->GetDirectBufferAddress(results) : nullptr);
    if (!keys)
        return raise<jint>(env, illegal_argument_k, "Results buffer must be direct ByteBuffer");

    java_method_t const* get_position = buffer_position.get(env);
    java_method_t const* set_position = get_position ? buffer_set_position.get(env) : nullptr;
    if (!set_position)
        return 0;
    jint const position = env->CallIntMethod(results, get_position->method);
    if (env->ExceptionCheck())
        return 0;
    jlong const capacity = env->GetDirectBufferCapacity(results);

    std::size_t count = 0;
    {
        // The search holds a thread context of the index until `found` dies, which is before Java is called.
        auto found = index.search(vector, wanted_count(index, wanted));
        if (!results_usable(env, found))
            return 0;
        if (position < 0 || capacity < position || static_cast<std::size_t>(capacity - position) < found.count)
            return raise<jint>(env, illegal_argument_k, "Results buffer is too small");
        // A view of a byte buffer may start at any byte, so the keys are copied rather than stored as jlongs.
        scratch_gt<jlong, 256> copied(found.count);
        count = copy_results(found, copied.data(), nullptr);
        std::memcpy(keys + static_cast<std::size_t>(position) * sizeof(jlong), copied.data(), count * sizeof(jlong));
    }
    jobject same = env->CallObjectMethod(results, set_position->method, static_cast<jint>(position + count));
    if (same)
        env->DeleteLocalRef(same);
    return static_cast<jint>(count);
}

/// Copies the vector of a key, converted to the array's element type, into a Java array of at least the
/// index's dimensions; the array is left unchanged when the key is absent.
template <typename array_at>
void get_into(JNIEnv* env, jlong handle, jlong key, array_at output) {
    index_dense_t& index = index_of(handle);
    array_elements_gt<array_at> elements(env, output);
    if (!elements)
        return raise(env, illegal_argument_k, "output must not be null");
    if (elements.length() < index.dimensions())
        return raise(env, illegal_argument_k, "Output is shorter than the dimensions");
    if (!index.get(static_cast<unsigned long>(key), elements.data()))
        return raise(env, illegal_argument_k, key_not_found_k);
    elements.commit();
}

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1add_1f32(JNIEnv* env, jclass, jlong handle, jlong key,
                                                                jfloatArray vectors) {
    guarded(env, [&] { raise_if_full(env, add_array_until_full(env, handle, key, vectors, 0)); });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1add_1f64(JNIEnv* env, jclass, jlong handle, jlong key,
                                                                jdoubleArray vectors) {
    guarded(env, [&] { raise_if_full(env, add_array_until_full(env, handle, key, vectors, 0)); });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1add_1i8(JNIEnv* env, jclass, jlong handle, jlong key,
                                                               jbyteArray vectors) {
    guarded(env, [&] { raise_if_full(env, add_array_until_full(env, handle, key, vectors, 0)); });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1add_1f32_1buffer(JNIEnv* env, jclass, jlong handle,
                                                                        jlong key, jobject vector) {
    guarded(env, [&] { raise_if_full(env, add_buffer_until_full<jfloat>(env, handle, key, vector)); });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1add_1f64_1buffer(JNIEnv* env, jclass, jlong handle,
                                                                        jlong key, jobject vector) {
    guarded(env, [&] { raise_if_full(env, add_buffer_until_full<jdouble>(env, handle, key, vector)); });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1add_1i8_1buffer(JNIEnv* env, jclass, jlong handle,
                                                                       jlong key, jobject vector) {
    guarded(env, [&] { raise_if_full(env, add_buffer_until_full<jbyte>(env, handle, key, vector)); });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1f32(JNIEnv* env, jclass, jlong handle,
                                                                         jfloatArray query, jlong wanted) {
    return guarded(env, [&] { return search_array(env, handle, query, wanted); });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1f64(JNIEnv* env, jclass, jlong handle,
                                                                         jdoubleArray query, jlong wanted) {
    return guarded(env, [&] { return search_array(env, handle, query, wanted); });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1i8(JNIEnv* env, jclass, jlong handle,
                                                                        jbyteArray query, jlong wanted) {
    return guarded(env, [&] { return search_array(env, handle, query, wanted); });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1f32_1buffer(JNIEnv* env, jclass,
                                                                                 jlong handle, jobject query,
                                                                                 jlong wanted) {
    return guarded(env, [&] { return search_buffer<jfloat>(env, handle, query, wanted); });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1f64_1buffer(JNIEnv* env, jclass,
                                                                                 jlong handle, jobject query,
                                                                                 jlong wanted) {
    return guarded(env, [&] { return search_buffer<jdouble>(env, handle, query, wanted); });
}

JNIEXPORT jlongArray JNICALL Java_quarn_vemo_korvane_Index_c_1search_1i8_1buffer(JNIEnv* env, jclass, jlong handle,
                                                                                jobject query, jlong wanted) {
    return guarded(env, [&] { return search_buffer<jbyte>(env, handle, query, wanted); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1search_1into_1f32_1buffer(JNIEnv* env, jclass,
                                                                                 jlong handle, jobject query,
                                                                                 jobject results, jlong wanted) {
    return guarded(env, [&] { return search_into_buffer<jfloat>(env, handle, query, results, wanted); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1search_1into_1f64_1buffer(JNIEnv* env, jclass,
                                                                                 jlong handle, jobject query,
                                                                                 jobject results, jlong wanted) {
    return guarded(env, [&] { return search_into_buffer<jdouble>(env, handle, query, results, wanted); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1search_1into_1i8_1buffer(JNIEnv* env, jclass,
                                                                                jlong handle, jobject query,
                                                                                jobject results, jlong wanted) {
    return guarded(env, [&] { return search_into_buffer<jbyte>(env, handle, query, results, wanted); });
}

JNIEXPORT jfloatArray JNICALL Java_quarn_vemo_korvane_Index_c_1get(JNIEnv* env, jclass, jlong handle, jlong key) {
    return guarded(env, [&]() -> jfloatArray {
        index_dense_t& index = index_of(handle);
        std::size_t const dimensions = index.dimensions();
        if (dimensions > static_cast<std::size_t>(INT_MAX))
            return raise<jfloatArray>(env, illegal_argument_k, size_exceeds_k);
        std::unique_ptr<float[]> scratch(new float[dimensions ? dimensions : 1]);
        if (!index.get(static_cast<unsigned long>(key), scratch.get()))
            return raise<jfloatArray>(env, illegal_argument_k, key_not_found_k);
        return new_array(env, scratch.get(), static_cast<jsize>(dimensions));
    });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1get_1into_1f32(JNIEnv* env, jclass, jlong handle, jlong key,
                                                                      jfloatArray output) {
    guarded(env, [&] { get_into(env, handle, key, output); });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1get_1into_1f64(JNIEnv* env, jclass, jlong handle, jlong key,
                                                                      jdoubleArray output) {
    guarded(env, [&] { get_into(env, handle, key, output); });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1get_1into_1i8(JNIEnv* env, jclass, jlong handle, jlong key,
                                                                     jbyteArray output) {
    guarded(env, [&] { get_into(env, handle, key, output); });
}

JNIEXPORT jboolean JNICALL Java_quarn_vemo_korvane_Index_c_1remove(JNIEnv* env, jclass, jlong handle, jlong key) {
    return guarded(env, [&]() -> jboolean {
        auto removed = index_of(handle).remove(static_cast<unsigned long>(key));
        if (removed.error)
            return raise<jboolean>(env, error_k, removed.error.release());
        return removed.completed != 0;
    });
}

JNIEXPORT jboolean JNICALL Java_quarn_vemo_korvane_Index_c_1rename(JNIEnv* env, jclass, jlong handle, jlong from,
                                                                  jlong to) {
    return guarded(env, [&]() -> jboolean {
        if (static_cast<unsigned long>(to) == vacant_key_k)
            return raise<jboolean>(env, illegal_argument_k, vacant_key_message_k);
        auto renamed = index_of(handle).rename(static_cast<unsigned long>(from), static_cast<unsigned long>(to));
        if (renamed.error)
            return raise<jboolean>(env, error_k, renamed.error.release());
        return renamed.completed != 0;
    });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1f32(JNIEnv* env, jclass, jlong handle,
                                                                             jlong key, jfloatArray vectors,
                                                                             jint from, jintArray failed) {
    return guarded(env, [&] { return add_array_until_full(env, handle, key, vectors, from, failed); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1f64(JNIEnv* env, jclass, jlong handle,
                                                                             jlong key, jdoubleArray vectors,
                                                                             jint from, jintArray failed) {
    return guarded(env, [&] { return add_array_until_full(env, handle, key, vectors, from, failed); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1i8(JNIEnv* env, jclass, jlong handle,
                                                                            jlong key, jbyteArray vectors, jint from,
                                                                            jintArray failed) {
    return guarded(env, [&] { return add_array_until_full(env, handle, key, vectors, from, failed); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1f32_1buffer(JNIEnv* env, jclass,
                                                                                     jlong handle, jlong key,
                                                                                     jobject vector) {
    return guarded(env, [&] { return add_buffer_until_full<jfloat>(env, handle, key, vector); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1f64_1buffer(JNIEnv* env, jclass,
                                                                                     jlong handle, jlong key,
                                                                                     jobject vector) {
    return guarded(env, [&] { return add_buffer_until_full<jdouble>(env, handle, key, vector); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1i8_1buffer(JNIEnv* env, jclass,
                                                                                    jlong handle, jlong key,
                                                                                    jobject vector) {
    return guarded(env, [&] { return add_buffer_until_full<jbyte>(env, handle, key, vector); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1upsert_1f32(JNIEnv* env, jclass, jlong handle, jlong key,
                                                                   jfloatArray vector) {
    return guarded(env, [&] { return upsert_array_until_full(env, handle, key, vector); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1upsert_1f64(JNIEnv* env, jclass, jlong handle, jlong key,
                                                                   jdoubleArray vector) {
    return guarded(env, [&] { return upsert_array_until_full(env, handle, key, vector); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1upsert_1i8(JNIEnv* env, jclass, jlong handle, jlong key,
                                                                  jbyteArray vector) {
    return guarded(env, [&] { return upsert_array_until_full(env, handle, key, vector); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1upsert_1f32_1buffer(JNIEnv* env, jclass, jlong handle,
                                                                           jlong key, jobject vector) {
    return guarded(env, [&] { return upsert_buffer_until_full<jfloat>(env, handle, key, vector); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1upsert_1f64_1buffer(JNIEnv* env, jclass, jlong handle,
                                                                           jlong key, jobject vector) {
    return guarded(env, [&] { return upsert_buffer_until_full<jdouble>(env, handle, key, vector); });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1upsert_1i8_1buffer(JNIEnv* env, jclass, jlong handle,
                                                                          jlong key, jobject vector) {
    return guarded(env, [&] { return upsert_buffer_until_full<jbyte>(env, handle, key, vector); });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1repair(JNIEnv* env, jclass, jlong handle) {
    guarded(env, [&] {
        auto repaired = index_of(handle).repair();
        if (repaired)
            raise(env, error_k, repaired.release());
    });
}

} // extern "C"
