// The buffer additions of quarn.vemo.korvane.Index called as the JVM calls them, through the fake JNIEnv of
// fake_jni.h. Java cannot hand them a ByteBuffer for a float vector (its methods take FloatBuffer), so what they
// accept is checked here.

#include <gtest/gtest.h>

#include <jni.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense/index_dense.h"
#include "fake_jni.h"
#include "jni/index_handle.h"
#include "quarn_vemo_korvane_Index.h"

using namespace vemo::korvane;
using namespace vemo::korvane::fake_jni;

namespace {

constexpr std::size_t dimensions_k = 128;

enum class form_t { f32, f64, i8 };

/// A buffer given to one of the additions, and the message it is refused with, or null if it is taken.
struct buffer_case_t {
    form_t form;
    fake_class_t const* type;
    jlong capacity;
    char const* refusal;
};

void call(form_t form, JNIEnv* env, jlong handle, jlong key, jobject buffer) {
    switch (form) {
    case form_t::f32: Java_quarn_vemo_korvane_Index_c_1add_1f32_1buffer(env, nullptr, handle, key, buffer); break;
    case form_t::f64: Java_quarn_vemo_korvane_Index_c_1add_1f64_1buffer(env, nullptr, handle, key, buffer); break;
    case form_t::i8: Java_quarn_vemo_korvane_Index_c_1add_1i8_1buffer(env, nullptr, handle, key, buffer); break;
    }
}

} // namespace

/// The f32 and f64 forms take any direct buffer that holds at least one vector, its capacity counted in bytes
/// through the element size of its class; the i8 form takes a ByteBuffer of exactly the dimensions.
TEST(jni_buffer_additions, take_any_direct_buffer_holding_a_vector_measured_in_bytes) {
    buffer_case_t const cases[] = {
        {form_t::f32, &byte_buffer, 512, nullptr},
        {form_t::f32, &byte_buffer, 600, nullptr},
        {form_t::f32, &byte_buffer, 511, "Vector buffer holds 511 bytes, fewer than one vector's 512"},
        {form_t::f32, &float_buffer, 128, nullptr},
        {form_t::f32, &float_buffer, 200, nullptr},
        {form_t::f32, &float_buffer, 127, "Vector buffer holds 508 bytes, fewer than one vector's 512"},
        {form_t::f32, &int_buffer, 128, nullptr},
        {form_t::f32, &long_buffer, 64, nullptr},
        {form_t::f32, &char_buffer, 256, nullptr},
        {form_t::f32, &short_buffer, 255, "Vector buffer holds 510 bytes, fewer than one vector's 512"},
        {form_t::f32, &double_buffer, 63, "Vector buffer holds 504 bytes, fewer than one vector's 512"},
        {form_t::f64, &double_buffer, 128, nullptr},
        {form_t::f64, &byte_buffer, 1024, nullptr},
        {form_t::f64, &float_buffer, 256, nullptr},
        {form_t::f64, &byte_buffer, 1023, "Vector buffer holds 1023 bytes, fewer than one vector's 1024"},
        {form_t::i8, &byte_buffer, 128, nullptr},
        {form_t::i8, &byte_buffer, 129, "Vector dimensions mismatch"},
        {form_t::i8, &byte_buffer, 127, "Vector dimensions mismatch"},
    };
    // Room for the largest buffer of any case, holding vector values every form reads back exactly.
    alignas(64) static unsigned char bytes[2048];
    // Signed bytes go into an index of them, which gives them back unscaled.
    index_dense_t floats = make_index(dimensions_k, scalar_kind_t::f32);
    index_dense_t bytes_index = make_index(dimensions_k, scalar_kind_t::i8);
    jlong key = 0;
    for (buffer_case_t const& tried : cases) {
        ++key;
        SCOPED_TRACE(std::string(tried.type->name) + " of " + std::to_string(tried.capacity) + " elements, form " +
                     std::to_string(static_cast<int>(tried.form)));
        std::vector<float> expected(dimensions_k);
        for (std::size_t i = 0; i != dimensions_k; ++i) {
            float const value = static_cast<float>(key) + static_cast<float>(i % 7);
            expected[i] = value;
            if (tried.form == form_t::f32)
                std::memcpy(bytes + i * sizeof(float), &value, sizeof(float));
            else if (tried.form == form_t::f64) {
                double const wide = value;
                std::memcpy(bytes + i * sizeof(double), &wide, sizeof(double));
            } else
                bytes[i] = static_cast<unsigned char>(static_cast<signed char>(value));
        }
        index_dense_t& index = tried.form == form_t::i8 ? bytes_index : floats;
        jlong const handle = jni::handle_of(&index);
        fake_object_t buffer = direct_buffer(*tried.type, bytes, tried.capacity);
        fake_env_t env;
        std::size_t const size = index.size();
        call(tried.form, &env, handle, key, object_of(buffer));
        if (tried.refusal) {
            EXPECT_EQ("java/lang/IllegalArgumentException", env.thrown_class);
            EXPECT_EQ(tried.refusal, env.message);
            EXPECT_EQ(size, index.size());
            continue;
        }
        EXPECT_EQ("", env.thrown_class) << env.message;
        if (!env.thrown_class.empty())
            continue;
        auto const stored_key = static_cast<index_dense_t::key_t>(key);
        if (tried.form == form_t::i8) {
            std::vector<signed char> stored(dimensions_k);
            ASSERT_TRUE(index.get(stored_key, stored.data()));
            EXPECT_EQ(std::vector<signed char>(expected.begin(), expected.end()), stored);
        } else {
            std::vector<float> stored(dimensions_k);
            ASSERT_TRUE(index.get(stored_key, stored.data()));
            EXPECT_EQ(expected, stored);
        }
    }
}

/// The additions that stop at a full index check their buffer alike, and say where they stopped.
TEST(jni_buffer_additions, until_full_forms_share_the_checks) {
    alignas(64) static float floats[dimensions_k];
    for (std::size_t i = 0; i != dimensions_k; ++i)
        floats[i] = static_cast<float>(i);
    index_dense_t index = make_index(dimensions_k, scalar_kind_t::f32, 1);
    jlong const handle = jni::handle_of(&index);
    fake_object_t exact = direct_buffer(byte_buffer, floats, sizeof floats);
    fake_object_t short_one = direct_buffer(byte_buffer, floats, sizeof floats - 1);
    fake_object_t heap = direct_buffer(float_buffer, nullptr, dimensions_k);

    jlong key = 0;
    while (index.size() < index.capacity()) {
        fake_env_t env;
        ASSERT_EQ(-1, Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1f32_1buffer(&env, nullptr, handle, ++key,
                                                                                    object_of(exact)))
            << env.message;
    }
    fake_env_t full;
    EXPECT_EQ(0, Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1f32_1buffer(&full, nullptr, handle, ++key,
                                                                               object_of(exact)));
    EXPECT_EQ("", full.thrown_class);

    fake_env_t refused;
    Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1f64_1buffer(&refused, nullptr, handle, ++key,
                                                                  object_of(short_one));
    EXPECT_EQ("Vector buffer holds 511 bytes, fewer than one vector's 1024", refused.message);
    fake_env_t not_direct;
    Java_quarn_vemo_korvane_Index_c_1add_1until_1full_1f32_1buffer(&not_direct, nullptr, handle, ++key,
                                                                  object_of(heap));
    EXPECT_EQ("Buffer must be direct ByteBuffer", not_direct.message);
}
