// Native methods of quarn.vemo.korvane.Index: saving, loading, viewing and creating from a file.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "dense/index_dense.h"
#include "jni/index_handle.h"
#include "jni/jni_support.h"
#include "persistence/index_dense_persistence.h"
#include "quarn_vemo_korvane_Index.h"

using namespace vemo::korvane;
using namespace vemo::korvane::jni;

namespace {

constexpr char const* null_path_k = "path must not be null";

/// Raises the message of a failed file operation as java/lang/Error; true when there was one.
template <typename result_at>
bool raise_failure(JNIEnv* env, result_at& result) {
    if (!result.error)
        return false;
    raise(env, error_k, result.error.release());
    return true;
}

/// A reader keeps the thread counts the index had before it; an index emptied by an earlier failed read
/// had none, and without thread contexts every insertion and search would fail. Such an index gets one
/// context per hardware thread, as a new one does.
void provide_thread_contexts(JNIEnv* env, index_dense_t& index) {
    if (index.threads_count() == 0 && !reserve_room(index, 0, default_thread_count()))
        raise(env, error_k, "Failed to reserve memory for the index");
}

/// Loads a file through a stream into `index`, leaving the vectors in the file's pages when `map_vectors`.
void load_into(JNIEnv* env, index_dense_t& index, char const* path, bool map_vectors) {
    input_file_t file(path);
    auto opened = file.open_if_not();
    if (raise_failure(env, opened))
        return;
    index_dense_serialization_config_t config;
    config.map_vectors = map_vectors;
    auto loaded = index.load(file, config);
    file.close();
    if (!raise_failure(env, loaded))
        provide_thread_contexts(env, index);
}

/// Views a file in place through `index`; a mapping the index did not take over is closed by its holder.
void view_into(JNIEnv* env, index_dense_t& index, char const* path) {
    memory_mapped_file_t file(path);
    auto viewed = index.view(std::move(file));
    if (!raise_failure(env, viewed))
        provide_thread_contexts(env, index);
}

/// Replaces the content of `index` by the file at `path`, viewed in place or loaded through a stream (its vectors
/// mapped when `map_vectors`).
void read_into(JNIEnv* env, index_dense_t& index, jstring path, bool view, bool map_vectors = false) {
    utf_chars_t file_path(env, path);
    if (!file_path)
        return raise(env, illegal_argument_k, null_path_k);
    if (view)
        view_into(env, index, file_path.c_str());
    else
        load_into(env, index, file_path.c_str(), map_vectors);
}

/// A new index holding the file at `path`, viewed in place or loaded through a stream, with codes of `code_bits`
/// bits (0: none), a load's vectors mapped when `map_vectors`; its handle, or 0 with an exception raised.
jlong created_from_file(JNIEnv* env, jstring path, bool view, jint code_bits, bool map_vectors = false) {
    auto index = std::make_unique<index_dense_t>(index_dense_t::blank(static_cast<std::size_t>(code_bits)));
    read_into(env, *index, path, view, map_vectors);
    if (env->ExceptionCheck())
        return 0;
    return handle_of(index.release());
}

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1save(JNIEnv* env, jclass, jlong handle, jstring path) {
    guarded(env, [&] {
        utf_chars_t file_path(env, path);
        if (!file_path)
            return raise(env, illegal_argument_k, null_path_k);
        output_file_t file(file_path.c_str());
        auto opened = file.open_if_not();
        if (raise_failure(env, opened))
            return;
        auto saved = index_of(handle).save(file);
        // Closing commits the file; after a failed save it discards what was written instead.
        auto closed = file.close();
        if (!raise_failure(env, saved))
            raise_failure(env, closed);
    });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1load(JNIEnv* env, jclass, jlong handle, jstring path) {
    guarded(env, [&] { read_into(env, index_of(handle), path, false); });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1view(JNIEnv* env, jclass, jlong handle, jstring path) {
    guarded(env, [&] { read_into(env, index_of(handle), path, true); });
}

JNIEXPORT jlong JNICALL Java_quarn_vemo_korvane_Index_c_1createFromFile(JNIEnv* env, jclass, jstring path,
                                                                       jboolean view) {
    return guarded(env, [&] { return created_from_file(env, path, view, 0); });
}

JNIEXPORT jlong JNICALL Java_quarn_vemo_korvane_Index_c_1create_1from_1file_1with_1codes(JNIEnv* env, jclass,
                                                                                        jstring path, jboolean view,
                                                                                        jint code_bits,
                                                                                        jboolean map_vectors) {
    return guarded(env, [&] { return created_from_file(env, path, view, code_bits, map_vectors); });
}

} // extern "C"
