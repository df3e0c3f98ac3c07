#pragma once
// norm_store_t: for an index that measures cos through kept norms, each slot's 1 / |x|, so that a cos distance
// costs one dot product: 1 - (a . b) / (|a| |b|). cosine_from_dot() is that final step, with the cos kernels'
// own answers where a norm is zero: two zero vectors are at distance 0, a zero dot product (with a zero vector
// among others) at 1, and a result below 0 (rounding, or NaN from a vector that is not finite) is 0.
//
// Thread safety: values of different slots may be written concurrently, and read while others are written; a
// slot's value is rewritten while it may be read only when the slot is reused (see the index's write_norm_);
// reserve and reset must not overlap anything.

#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "core/aligned_allocator.h"

namespace vemo {
namespace korvane {

/// 1 / |x| from x . x: 0 for a zero vector, NaN for one whose squares do not sum to a finite value.
inline float inverse_norm_from_squares(double squares) noexcept {
    if (squares == 0)
        return 0;
    if (!(squares > 0) || !std::isfinite(squares))
        return std::nanf("");
    return static_cast<float>(1 / std::sqrt(squares));
}

/// The cos distance of two vectors from their dot product and inverse norms (see the file comment).
inline float cosine_from_dot(double dot, float inverse_a, float inverse_b) noexcept {
    if (inverse_a == 0 && inverse_b == 0)
        return 0;
    if (!(dot != 0))
        return 1;
    double const distance = 1 - dot * inverse_a * inverse_b;
    return distance > 0 ? static_cast<float>(distance) : 0.f;
}

class norm_store_t {
  public:
    norm_store_t() = default;
    norm_store_t(norm_store_t const&) = delete;
    norm_store_t& operator=(norm_store_t const&) = delete;
    norm_store_t(norm_store_t&& other) noexcept { swap(other); }
    norm_store_t& operator=(norm_store_t&& other) noexcept {
        swap(other);
        return *this;
    }
    ~norm_store_t() noexcept { reset(); }

    void swap(norm_store_t& other) noexcept {
        std::swap(enabled_, other.enabled_);
        std::swap(values_, other.values_);
        std::swap(capacity_, other.capacity_);
    }

    bool enabled() const noexcept { return enabled_; }
    /// Room for `capacity` slots, keeping the values written so far; false when memory runs out, with nothing
    /// changed. Never shrinks.
    bool reserve(std::size_t capacity) noexcept {
        if (capacity <= capacity_)
            return true;
        float* values = allocator_t{}.allocate(capacity);
        if (!values)
            return false;
        if (capacity_)
            std::memcpy(values, values_, capacity_ * sizeof(float));
        std::memset(values + capacity_, 0, (capacity - capacity_) * sizeof(float));
        allocator_t{}.deallocate(values_);
        values_ = values;
        capacity_ = capacity;
        return true;
    }
    void enable() noexcept { enabled_ = true; }
    /// Back to no norms, releasing them.
    void reset() noexcept {
        allocator_t{}.deallocate(values_);
        values_ = nullptr;
        capacity_ = 0;
        enabled_ = false;
    }

    /// The inverse norms by slot; null without norms.
    float const* values() const noexcept { return enabled_ ? values_ : nullptr; }
    void set(std::size_t slot, float inverse_norm) noexcept { values_[slot] = inverse_norm; }
    std::size_t memory_usage() const noexcept { return capacity_ * sizeof(float); }

  private:
    using allocator_t = aligned_allocator_gt<float, 64>;
    bool enabled_ = false;
    float* values_ = nullptr;
    std::size_t capacity_ = 0;
};

} // namespace korvane
} // namespace vemo
