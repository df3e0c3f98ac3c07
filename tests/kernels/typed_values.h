#pragma once
// Test data for the kernels called directly by name: guarded copies of vectors, and elements of the real datatypes
// made from doubles and read back as doubles.

#include <cstdint>
#include <cstring>
#include <vector>

#include "guarded_buffer.h"
#include "kernels/half.h"
#include "kernels/math_mode.h"

namespace vemo {
namespace korvane {

/// The two builds of the serial kernels, as short template arguments.
inline constexpr math_mode_t approx_k = math_mode_t::approximate;
inline constexpr math_mode_t exact_k = math_mode_t::math_library;

/// A guarded buffer holding a copy of `values`: a kernel that reads one element too many faults.
struct guarded_t : guarded_buffer_t {
    template <typename scalar_at>
    explicit guarded_t(std::vector<scalar_at> const& values) : guarded_buffer_t(values.size() * sizeof(scalar_at)) {
        if (!values.empty())
            std::memcpy(data(), values.data(), size());
    }
};

enum class datatype_t { f64, f32, f16, bf16, i8, u8 };

inline char const* name_of(datatype_t type) {
    switch (type) {
    case datatype_t::f64: return "f64";
    case datatype_t::f32: return "f32";
    case datatype_t::f16: return "f16";
    case datatype_t::bf16: return "bf16";
    case datatype_t::i8: return "i8";
    case datatype_t::u8: return "u8";
    }
    return "?";
}

inline std::size_t size_of(datatype_t type) {
    switch (type) {
    case datatype_t::f64: return 8;
    case datatype_t::f32: return 4;
    case datatype_t::f16:
    case datatype_t::bf16: return 2;
    default: return 1;
    }
}

/// Raw elements of `type` made from doubles (halves and bfloat16 through the library's rounding).
inline std::vector<std::uint8_t> encode(datatype_t type, std::vector<double> const& values) {
    std::vector<std::uint8_t> bytes;
    auto append = [&](auto element) {
        std::uint8_t raw[sizeof(element)];
        std::memcpy(raw, &element, sizeof(element));
        bytes.insert(bytes.end(), raw, raw + sizeof(element));
    };
    for (double value : values)
        switch (type) {
        case datatype_t::f64: append(value); break;
        case datatype_t::f32: append(static_cast<float>(value)); break;
        case datatype_t::f16: append(f32_to_f16(static_cast<float>(value))); break;
        case datatype_t::bf16: append(f32_to_bf16(static_cast<float>(value))); break;
        case datatype_t::i8: append(static_cast<std::int8_t>(value)); break;
        case datatype_t::u8: append(static_cast<std::uint8_t>(value)); break;
        }
    return bytes;
}

inline std::vector<double> decode(datatype_t type, void const* data, std::size_t count) {
    std::vector<double> values(count);
    auto const* bytes = static_cast<std::uint8_t const*>(data);
    for (std::size_t i = 0; i != count; ++i) {
        std::uint8_t const* element = bytes + i * size_of(type);
        float f32;
        std::uint16_t bits16;
        switch (type) {
        case datatype_t::f64: std::memcpy(&values[i], element, 8); break;
        case datatype_t::f32: std::memcpy(&f32, element, 4), values[i] = f32; break;
        case datatype_t::f16: std::memcpy(&bits16, element, 2), values[i] = f16_to_f32(bits16); break;
        case datatype_t::bf16: std::memcpy(&bits16, element, 2), values[i] = bf16_to_f32(bits16); break;
        case datatype_t::i8: values[i] = static_cast<std::int8_t>(*element); break;
        case datatype_t::u8: values[i] = *element; break;
        }
    }
    return values;
}

} // namespace korvane
} // namespace vemo
