// Native methods of quarn.vemo.korvane.Index for kept norms, under which cos is measured as a dot product
// through each vector's inverse norm: turning them on or off and asking whether they are on.

#include "dense/index_dense.h"
#include "jni/index_handle.h"
#include "jni/jni_support.h"
#include "quarn_vemo_korvane_Index.h"

using namespace vemo::korvane;
using namespace vemo::korvane::jni;

extern "C" {

JNIEXPORT void JNICALL Java_quarn_vemo_korvane_Index_c_1set_1kept_1norms(JNIEnv* env, jclass, jlong handle,
                                                                        jboolean on) {
    guarded(env, [&] {
        vemo::korvane::error_t error = index_of(handle).set_kept_norms(on == JNI_TRUE);
        if (error)
            raise(env, error_k, error.release());
    });
}

JNIEXPORT jboolean JNICALL Java_quarn_vemo_korvane_Index_c_1kept_1norms(JNIEnv*, jclass, jlong handle) {
    return index_of(handle).has_kept_norms() ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
