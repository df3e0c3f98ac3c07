// Native methods of quarn.vemo.korvane.Index for the codes an index may walk its graph on: turning them on or
// off, learning their ranges (from a sample or from the stored entries) and asking for their state.

#include <cstddef>

#include "dense/index_dense.h"
#include "jni/index_handle.h"
#include "jni/jni_support.h"
#include "quarn_vemo_korvane_Index.h"

using namespace vemo::korvane;
using namespace vemo::korvane::jni;

extern "C" {

// Refuses a negative count here, before the cast to size_t would turn it into a huge one; any
// other count goes to set_codes, and its error comes back as java/lang/Error with the error's own
// message.
JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1set_1codes(JNIEnv* env, jclass, jlong handle, jint bits) {
    guarded(env, [&] {
        if (bits < 0)
            return raise(env, illegal_argument_k, "code bits must be 0, 4 or 8");
        vemo::korvane::error_t error = index_of(handle).set_codes(static_cast<std::size_t>(bits));
        if (error)
            raise(env, error_k, error.release());
    });
}

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1learn_1codes(JNIEnv* env, jclass, jlong handle,
                                                                   jfloatArray sample) {
    guarded(env, [&] {
        index_dense_t& index = index_of(handle);
        // A null sample means learning from the entries already stored; otherwise the array is
        // read as vectors laid end to end.
        if (!sample) {
            vemo::korvane::error_t error = index.learn_codes();
            if (error)
                raise(env, error_k, error.release());
            return;
        }
        jsize const length = env->GetArrayLength(sample);
        std::size_t const dimensions = index.dimensions();
        // Zero dimensions are refused before the modulo would divide by zero. With 4 dimensions, a
        // sample of 12 floats is 3 vectors, while one of 10 is refused.
        if (!dimensions || length % dimensions)
            return raise(env, illegal_argument_k, "sample length must be a multiple of the dimensions");
        jfloat* elements = array_elements(env, sample);
        // Null means the JVM could not give the elements and has an OutOfMemoryError pending,
        // which stays.
        if (!elements)
            return;
        vemo::korvane::error_t error = index.learn_codes(elements, static_cast<std::size_t>(length) / dimensions);
        // JNI_ABORT, because the sample is only read and nothing needs copying back into the Java
        // array.
        release_array_elements(env, sample, elements, JNI_ABORT);
        if (error)
            raise(env, error_k, error.release());
    });
}

JNIEXPORT jint JNICALL Java_quarn_vemo_korvane_Index_c_1code_1bits(JNIEnv*, jclass, jlong handle) {
    index_dense_t const& index = index_of(handle);
    // An index without codes reports 0, whatever bits its configuration holds.
    return index.has_codes() ? static_cast<jint>(index.config().code_bits) : 0;
}

JNIEXPORT jboolean JNICALL Java_quarn_vemo_korvane_Index_c_1codes_1learned(JNIEnv*, jclass, jlong handle) {
    return index_of(handle).codes_learned() ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
