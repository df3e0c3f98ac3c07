#pragma once
// A JNIEnv whose function table the tests fill themselves, so that the native methods of quarn.vemo.korvane.Index
// run as the JVM calls them with no JVM in the process. It holds only what those methods use: classes and their
// members are names (a class or member named in `missing` fails to resolve, with the JVM's exception), direct
// buffers are records of their class, address and capacity (counted in their own elements, as JNI counts them),
// arrays and objects live in the environment until it dies, and the exception raised is recorded for the test to
// read.

#include <jni.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dense/index_dense.h"

namespace vemo {
namespace korvane {
namespace fake_jni {

/// A Java class: a jclass of the fake environment points at one.
struct fake_class_t {
    char const* name;
};

inline fake_class_t const byte_buffer{"java/nio/ByteBuffer"};
inline fake_class_t const short_buffer{"java/nio/ShortBuffer"};
inline fake_class_t const char_buffer{"java/nio/CharBuffer"};
inline fake_class_t const int_buffer{"java/nio/IntBuffer"};
inline fake_class_t const long_buffer{"java/nio/LongBuffer"};
inline fake_class_t const float_buffer{"java/nio/FloatBuffer"};
inline fake_class_t const double_buffer{"java/nio/DoubleBuffer"};
inline fake_class_t const illegal_argument{"java/lang/IllegalArgumentException"};
inline fake_class_t const error{"java/lang/Error"};
inline fake_class_t const long_predicate{"java/util/function/LongPredicate"};
inline fake_class_t const* const known_classes[] = {
    &byte_buffer,   &short_buffer,     &char_buffer, &int_buffer,    &long_buffer,
    &float_buffer,  &double_buffer,    &illegal_argument, &error,   &long_predicate};

/// A method: a jmethodID of the fake environment points at one, which the environment owns.
struct fake_method_t {
    std::string name;
};

/// A Java object: a jobject of the fake environment points at one. A direct buffer has an address (a heap
/// buffer a null one) and a capacity; an array its elements as bytes; a search result the arrays it was made of;
/// a predicate its test.
struct fake_object_t {
    fake_class_t const* type = nullptr;
    void* address = nullptr;
    jlong capacity = 0;
    std::vector<unsigned char> bytes;
    jsize length = 0;
    std::function<bool(jlong)> test;

    template <typename element_at> element_at const* elements() const {
        return reinterpret_cast<element_at const*>(bytes.data());
    }
};

inline jobject object_of(fake_object_t& object) { return reinterpret_cast<jobject>(&object); }
inline fake_object_t& object_at(jobject object) { return *reinterpret_cast<fake_object_t*>(object); }

/// A direct buffer of a class, or a heap one where `address` is null.
inline fake_object_t direct_buffer(fake_class_t const& type, void* address, jlong capacity) {
    fake_object_t made;
    made.type = &type;
    made.address = address;
    made.capacity = capacity;
    return made;
}

/// An array of the given elements.
template <typename element_at> fake_object_t array(std::vector<element_at> const& elements) {
    fake_object_t made;
    made.length = static_cast<jsize>(elements.size());
    made.bytes.resize(elements.size() * sizeof(element_at));
    if (!elements.empty())
        std::memcpy(made.bytes.data(), elements.data(), made.bytes.size());
    return made;
}

/// A LongPredicate whose test is `test`.
inline fake_object_t predicate(std::function<bool(jlong)> test) {
    fake_object_t made;
    made.type = &long_predicate;
    made.test = std::move(test);
    return made;
}

/// The environment: the table of the functions the native methods call, what they created, and the exception
/// raised, if any.
struct fake_env_t : JNIEnv {
    JNINativeInterface_ table{};
    std::string thrown_class;
    std::string message;
    /// Classes ("java/util/function/LongPredicate") and members ("LongPredicate.test") that do not resolve.
    std::set<std::string> missing;
    std::vector<std::unique_ptr<fake_object_t>> created;
    std::vector<std::unique_ptr<fake_method_t>> methods;

    static fake_env_t& self(JNIEnv* env) { return *static_cast<fake_env_t*>(env); }

    fake_object_t& create() { return *created.emplace_back(std::make_unique<fake_object_t>()); }

    void throw_new(char const* type, char const* text) {
        thrown_class = type;
        message = text;
    }

    template <typename element_at> static fake_object_t* new_array(JNIEnv* env, jsize length) {
        fake_object_t& made = self(env).create();
        made.length = length;
        made.bytes.resize(static_cast<std::size_t>(length) * sizeof(element_at));
        return &made;
    }

    template <typename element_at>
    static void get_region(JNIEnv*, jarray array, jsize start, jsize length, element_at* into) {
        std::memcpy(into, object_at(array).elements<element_at>() + start, length * sizeof(element_at));
    }

    template <typename element_at>
    static void set_region(JNIEnv*, jarray array, jsize start, jsize length, element_at const* from) {
        std::memcpy(object_at(array).bytes.data() + start * sizeof(element_at), from, length * sizeof(element_at));
    }

    fake_env_t() {
        functions = &table;
        table.FindClass = [](JNIEnv* env, char const* name) -> jclass {
            fake_env_t& fake = self(env);
            if (!fake.missing.count(name))
                for (fake_class_t const* known : known_classes)
                    if (std::strcmp(known->name, name) == 0)
                        return reinterpret_cast<jclass>(const_cast<fake_class_t*>(known));
            fake.throw_new("java/lang/NoClassDefFoundError", name);
            return nullptr;
        };
        table.GetMethodID = [](JNIEnv* env, jclass type, char const* name, char const*) -> jmethodID {
            fake_env_t& fake = self(env);
            std::string const class_name = reinterpret_cast<fake_class_t const*>(type)->name;
            std::string const member = class_name.substr(class_name.rfind('/') + 1) + "." + name;
            if (fake.missing.count(member)) {
                fake.throw_new("java/lang/NoSuchMethodError", name);
                return nullptr;
            }
            return reinterpret_cast<jmethodID>(fake.methods.emplace_back(new fake_method_t{member}).get());
        };
        table.GetObjectClass = [](JNIEnv*, jobject object) -> jclass {
            return reinterpret_cast<jclass>(const_cast<fake_class_t*>(object_at(object).type));
        };
        table.ThrowNew = [](JNIEnv* env, jclass type, char const* message) -> jint {
            self(env).throw_new(reinterpret_cast<fake_class_t const*>(type)->name, message);
            return 0;
        };
        table.ExceptionCheck = [](JNIEnv* env) -> jboolean {
            return self(env).thrown_class.empty() ? JNI_FALSE : JNI_TRUE;
        };
        table.NewGlobalRef = [](JNIEnv*, jobject object) { return object; };
        table.DeleteLocalRef = [](JNIEnv*, jobject) {};
        table.DeleteGlobalRef = [](JNIEnv*, jobject) {};
        table.IsInstanceOf = [](JNIEnv*, jobject object, jclass type) -> jboolean {
            return object_at(object).type == reinterpret_cast<fake_class_t const*>(type);
        };
        table.GetDirectBufferAddress = [](JNIEnv*, jobject buffer) { return object_at(buffer).address; };
        table.GetDirectBufferCapacity = [](JNIEnv*, jobject buffer) { return object_at(buffer).capacity; };
        table.GetArrayLength = [](JNIEnv*, jarray array) { return object_at(array).length; };
        table.GetFloatArrayRegion = [](JNIEnv* env, jfloatArray array, jsize start, jsize length, jfloat* into) {
            get_region(env, array, start, length, into);
        };
        table.NewLongArray = [](JNIEnv* env, jsize length) {
            return reinterpret_cast<jlongArray>(new_array<jlong>(env, length));
        };
        table.NewFloatArray = [](JNIEnv* env, jsize length) {
            return reinterpret_cast<jfloatArray>(new_array<jfloat>(env, length));
        };
        table.SetLongArrayRegion = [](JNIEnv* env, jlongArray array, jsize start, jsize length, jlong const* from) {
            set_region(env, array, start, length, from);
        };
        table.SetFloatArrayRegion = [](JNIEnv* env, jfloatArray array, jsize start, jsize length,
                                       jfloat const* from) { set_region(env, array, start, length, from); };
        table.CallBooleanMethodV = [](JNIEnv*, jobject object, jmethodID, va_list arguments) -> jboolean {
            return object_at(object).test(va_arg(arguments, jlong)) ? JNI_TRUE : JNI_FALSE;
        };
    }
};

/// A new index of `capacity` entries with one thread context for additions and one for searches.
inline index_dense_t make_index(std::size_t dimensions, scalar_kind_t scalar, std::size_t capacity = 64) {
    index_dense_t::dense_config_t config;
    config.key_lookups = true;
    auto state = index_dense_t::make(metric_punned_t::builtin(dimensions, metric_kind_t::l2sq, scalar), config);
    if (state.error)
        throw std::runtime_error(state.error.release());
    index_dense_t index(std::move(state.index));
    index_limits_t limits;
    limits.capacity = capacity;
    limits.insertion_threads = 1;
    limits.search_threads = 1;
    if (!index.try_reserve(limits))
        throw std::runtime_error("reservation failed");
    return index;
}

} // namespace fake_jni
} // namespace korvane
} // namespace vemo
