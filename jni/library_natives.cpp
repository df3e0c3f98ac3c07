// Native methods of quarn.vemo.korvane.Index that tell what the library and the processor offer: the kernel
// family an index uses, the capability names, the version and the dispatch flag.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dense/index_dense.h"
#include "jni/index_handle.h"
#include "jni/jni_support.h"
#include "kernels/vexlane.h"
#include "persistence/index_file_format.h"
#include "quarn_vemo_korvane_Index.h"

using namespace vemo::korvane;
using namespace vemo::korvane::jni;

namespace {

/// A new String[] of the names of the rows of `table` whose value passes `keep`, in row order.
template <typename keep_at>
jobjectArray names_where(JNIEnv* env, vexlane_named_value_t const* table, std::size_t rows, keep_at&& keep) {
    // A first pass counts the kept rows so that the array has exactly their length. `keep` is
    // asked again in the second pass and must give the same answer for each row.
    jsize count = 0;
    for (std::size_t row = 0; row != rows; ++row)
        count += keep(table[row].value) ? 1 : 0;
    jclass string_class = env->FindClass("java/lang/String");
    // Null means the lookup failed with its exception pending, which is what Java sees.
    if (!string_class)
        return nullptr;
    jobjectArray names = env->NewObjectArray(count, string_class, nullptr);
    if (!names)
        return nullptr;
    jsize next = 0;
    for (std::size_t row = 0; row != rows; ++row) {
        if (!keep(table[row].value))
            continue;
        jstring name = env->NewStringUTF(table[row].name);
        // A name the JVM cannot make leaves an OutOfMemoryError pending and drops the partly
        // filled array.
        if (!name)
            return nullptr;
        env->SetObjectArrayElement(names, next++, name);
        // Each name's local reference is dropped once it is stored, so a long table does not pile
        // up local references in one native frame.
        env->DeleteLocalRef(name);
    }
    return names;
}

} // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_quarn_vemo_korvane_Index_c_1hardware_1acceleration(JNIEnv* env, jclass,
                                                                                 jlong handle) {
    return guarded(env, [&] {
        metric_punned_t const& metric = index_of(handle).metric();
        // The name is that of the kernel family the index's metric chose; a metric without a
        // function reports "uninitialized".
        char const* name = metric.has_function() ? vexlane_capability_name(metric.capability()) : "uninitialized";
        return env->NewStringUTF(name);
    });
}

JNIEXPORT jobjectArray JNICALL Java_quarn_vemo_korvane_Index_c_1hardware_1acceleration_1available(JNIEnv* env,
                                                                                                 jclass) {
    return guarded(env, [&] {
        // The serial bit is added to what the processor reports, so the serial kernels are always
        // listed as available.
        vexlane_capability_t const available = vexlane_capabilities() | vexlane_cap_serial;
        std::size_t rows = 0;
        vexlane_named_value_t const* table = vexlane_capability_names(&rows);
        return names_where(env, table, rows, [=](std::uint64_t bit) { return (available & bit) != 0; });
    });
}

JNIEXPORT jobjectArray JNICALL Java_quarn_vemo_korvane_Index_c_1hardware_1acceleration_1compiled(JNIEnv* env,
                                                                                                jclass) {
    return guarded(env, [&] {
        std::size_t rows = 0;
        vexlane_named_value_t const* table = vexlane_compiled_capabilities(&rows);
        // The compiled table's value is nonzero for each family built into the library.
        return names_where(env, table, rows, [](std::uint64_t built) { return built != 0; });
    });
}

JNIEXPORT jstring JNICALL Java_quarn_vemo_korvane_Index_c_1library_1version(JNIEnv* env, jclass) {
    return guarded(env, [&] {
        char text[32];
        // The version printed is the index file format's major, minor and patch numbers; three
        // ints fit in the 32 bytes.
        std::snprintf(text, sizeof(text), "%d.%d.%d", int{index_file_version_major_k}, int{index_file_version_minor_k},
                      int{index_file_version_patch_k});
        return env->NewStringUTF(text);
    });
}

JNIEXPORT jboolean JNICALL Java_quarn_vemo_korvane_Index_c_1uses_1dynamic_1dispatch(JNIEnv*, jclass) {
    // Always false, whatever the processor offers.
    return JNI_FALSE;
}

} // extern "C"
