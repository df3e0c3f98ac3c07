#pragma once
// Direct java.nio buffers given to the native methods. JNI counts a direct buffer's capacity in the buffer's own
// elements (bytes for a ByteBuffer, floats for a FloatBuffer, ...), so a length in bytes needs the element size,
// which only the buffer's class tells: the classes are looked up once and each buffer is matched against them.

#include <jni.h>

#include <cstddef>

#include "jni/jni_support.h"

namespace vemo {
namespace korvane {
namespace jni {

/// The java.nio buffer classes of primitive elements, with the bytes of one element; the likeliest first.
struct buffer_class_t {
    char const* name;
    std::size_t element_bytes;
};
constexpr buffer_class_t buffer_classes_k[] = {
    {"java/nio/FloatBuffer", 4}, {"java/nio/DoubleBuffer", 8}, {"java/nio/ByteBuffer", 1},
    {"java/nio/IntBuffer", 4},   {"java/nio/LongBuffer", 8},   {"java/nio/ShortBuffer", 2},
    {"java/nio/CharBuffer", 2},
};
constexpr std::size_t buffer_classes_count_k = sizeof(buffer_classes_k) / sizeof(buffer_classes_k[0]);

/// Global references to the buffer classes, looked up once (see java_members_gt). The classes are the bootstrap
/// loader's, the same for every caller.
struct buffer_types_t {
    jclass types[buffer_classes_count_k] = {};
};

inline bool look_up_buffer_types(JNIEnv* env, buffer_types_t& found) {
    for (std::size_t i = 0; i != buffer_classes_count_k; ++i) {
        jclass local = env->FindClass(buffer_classes_k[i].name);
        if (local) {
            found.types[i] = static_cast<jclass>(env->NewGlobalRef(local));
            env->DeleteLocalRef(local);
        }
        if (!found.types[i]) {
            for (std::size_t made = 0; made != i; ++made)
                env->DeleteGlobalRef(found.types[made]);
            return false;
        }
    }
    return true;
}

inline buffer_types_t const* buffer_types(JNIEnv* env) {
    static java_members_gt<buffer_types_t> cached;
    return cached.get(env, look_up_buffer_types);
}

/// The bytes of one element of a buffer, from its class; 0, with an exception raised, for an object that is
/// none of java.nio's buffers of primitive elements.
inline std::size_t buffer_element_bytes(JNIEnv* env, jobject buffer) {
    buffer_types_t const* known = buffer_types(env);
    if (!known)
        return 0;
    for (std::size_t i = 0; i != buffer_classes_count_k; ++i)
        if (env->IsInstanceOf(buffer, known->types[i]))
            return buffer_classes_k[i].element_bytes;
    return raise<std::size_t>(env, illegal_argument_k, "Buffer must be a java.nio buffer of primitive elements");
}

} // namespace jni
} // namespace korvane
} // namespace vemo
