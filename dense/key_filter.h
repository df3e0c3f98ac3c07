#pragma once
// key_filter_t: a set of keys a filtered search may return, built once and then only read, so any number of
// searches on any number of indexes may share it without a lock. Membership is an open-addressing probe;
// the keys are also kept densely, for the exact scan a search falls back to when few keys are allowed.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "dense/key_table.h"

namespace vemo {
namespace korvane {

class key_filter_t {
  public:
    using key_t = std::uint64_t;

    /// An empty filter: it accepts nothing.
    key_filter_t() noexcept = default;
    key_filter_t(key_filter_t const&) = delete;
    key_filter_t& operator=(key_filter_t const&) = delete;
    key_filter_t(key_filter_t&&) noexcept = default;
    key_filter_t& operator=(key_filter_t&&) noexcept = default;

    /// The set of `count` keys; duplicates count once, and the vacant key (every bit set), which no entry
    /// carries, is left out. Null when memory runs out.
    static std::unique_ptr<key_filter_t> make(key_t const* keys, std::size_t count) noexcept {
        std::unique_ptr<key_filter_t> filter(new (std::nothrow) key_filter_t());
        if (!filter)
            return nullptr;
        // At most half full, so that a probe for an absent key ends after a couple of slots.
        std::size_t capacity = 16;
        while (capacity / 2 < count)
            capacity *= 2;
        filter->table_.reset(new (std::nothrow) key_t[capacity]);
        filter->keys_.reset(new (std::nothrow) key_t[count ? count : 1]);
        if (!filter->table_ || !filter->keys_)
            return nullptr;
        for (std::size_t i = 0; i != capacity; ++i)
            filter->table_[i] = empty_k;
        filter->mask_ = capacity - 1;
        for (std::size_t i = 0; i != count; ++i)
            if (keys[i] != empty_k && filter->insert_(keys[i]))
                filter->keys_[filter->size_++] = keys[i];
        return filter;
    }

    bool contains(key_t key) const noexcept {
        if (key == empty_k || !table_)
            return false;
        for (std::size_t at = mix_(key) & mask_;; at = (at + 1) & mask_) {
            if (table_[at] == key)
                return true;
            if (table_[at] == empty_k)
                return false;
        }
    }

    /// The number of distinct keys.
    std::size_t size() const noexcept { return size_; }
    /// The distinct keys, in the order they were first given.
    key_t const* begin() const noexcept { return keys_.get(); }
    key_t const* end() const noexcept { return keys_.get() + size_; }
    /// Bytes held.
    std::size_t memory_usage() const noexcept { return (mask_ + 1 + size_) * sizeof(key_t); }

  private:
    /// Marks a free table slot; it is also the vacant key, so no real entry is lost by the choice.
    static constexpr key_t empty_k = std::numeric_limits<key_t>::max();

    /// Spreads consecutive keys over the table, as the key table does.
    static std::size_t mix_(key_t key) noexcept { return lookup_key_hash_t::mix(key); }

    /// True when the key was not in the table before.
    bool insert_(key_t key) noexcept {
        for (std::size_t at = mix_(key) & mask_;; at = (at + 1) & mask_) {
            if (table_[at] == key)
                return false;
            if (table_[at] == empty_k) {
                table_[at] = key;
                return true;
            }
        }
    }

    std::unique_ptr<key_t[]> table_;
    std::unique_ptr<key_t[]> keys_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

} // namespace korvane
} // namespace vemo
