#pragma once
// code_store_t: the code rows of an index, one per slot, in one 64-byte-aligned array beside the stored vectors
// (a row starts on a cache line and takes whole lines), with the quantizer that writes them and a scratch per
// thread context for preparing queries. code_distances_t is the graph's metric over those rows. The rows of an
// index viewed from a file may instead be borrowed from the file's mapping, read-only, which the graph keeps.
//
// Thread safety: rows of different slots may be written concurrently, and read while other rows are written;
// reserve, reset and learning must not overlap anything.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include "core/aligned_allocator.h"
#include "quantization/scalar_quantizer.h"

namespace vemo {
namespace korvane {

class code_store_t {
  public:
    code_store_t() = default;
    code_store_t(code_store_t const&) = delete;
    code_store_t& operator=(code_store_t const&) = delete;
    code_store_t(code_store_t&& other) noexcept { swap(other); }
    code_store_t& operator=(code_store_t&& other) noexcept {
        swap(other);
        return *this;
    }
    ~code_store_t() noexcept { reset(); }

    void swap(code_store_t& other) noexcept {
        std::swap(quantizer_, other.quantizer_);
        std::swap(enabled_, other.enabled_);
        std::swap(learned_, other.learned_);
        std::swap(borrowed_, other.borrowed_);
        std::swap(rows_, other.rows_);
        std::swap(capacity_, other.capacity_);
        std::swap(stride_, other.stride_);
        std::swap(largest_stride_, other.largest_stride_);
        std::swap(scratch_, other.scratch_);
        std::swap(threads_, other.threads_);
        std::swap(scratch_stride_, other.scratch_stride_);
    }

    /// Turns codes of `bits` (8 or 4) on for vectors of `dimensions` under `family`; false when memory runs out.
    bool enable(std::size_t dimensions, code_family_t family, unsigned bits) noexcept {
        reset();
        if (scalar_quantizer_t::make_unlearned(dimensions, family, bits, quantizer_))
            return false;
        enabled_ = true;
        stride_ = largest_stride_ = (quantizer_.largest_row_bytes() + 63) / 64 * 64;
        scratch_stride_ = quantizer_.query_bytes() + (dimensions * sizeof(float) + 63) / 64 * 64;
        return true;
    }

    /// Takes the quantizer of the same dimensions, family and bits that learning formed. Rows take the lines
    /// its rows need (learning may leave dimensions out); when that changes, every row is dropped (zero), to be
    /// written again. Walks stay off until set_learned.
    /// Borrowed rows are given up for zeroed rows of the store's own (false when memory runs out, with the
    /// quantizer taken all the same and no rows), since every row is about to be written.
    bool adopt(scalar_quantizer_t&& quantizer) noexcept {
        quantizer_ = std::move(quantizer);
        learned_ = false;
        if (borrowed_) {
            std::size_t const capacity = capacity_;
            forget_borrowed();
            stride_ = (quantizer_.row_bytes() + 63) / 64 * 64;
            return reserve(capacity, threads_);
        }
        fit_rows_();
        return true;
    }

    /// Takes `count` rows of the current stride that lie at `rows` in a file's mapping, which must outlive
    /// their use: forget_borrowed gives them up before the mapping goes. They are never written; reserving
    /// more rows, or adopting a quantizer, copies or replaces them.
    void borrow(std::uint8_t const* rows, std::size_t count) noexcept {
        if (!borrowed_)
            unmap_rows_(rows_, capacity_ * largest_stride_);
        rows_ = const_cast<std::uint8_t*>(rows);
        capacity_ = count;
        borrowed_ = true;
    }

    /// Drops borrowed rows (codes then off until rows are written again); nothing for rows of its own.
    void forget_borrowed() noexcept {
        if (!borrowed_)
            return;
        rows_ = nullptr;
        capacity_ = 0;
        borrowed_ = false;
        learned_ = false;
    }

    /// Whether `quantizer` has the dimensions, family and bits the rows were enabled for.
    bool fits(scalar_quantizer_t const& quantizer) const noexcept {
        return enabled_ && quantizer.dimensions() == quantizer_.dimensions() &&
               quantizer.family() == quantizer_.family() && quantizer.bits() == quantizer_.bits();
    }

  private:
    void fit_rows_() noexcept {
        std::size_t const stride = (quantizer_.row_bytes() + 63) / 64 * 64;
        if (stride == stride_)
            return;
        if (rows_)
            ::madvise(rows_, capacity_ * largest_stride_, MADV_DONTNEED);
        stride_ = stride;
    }

  public:
    bool enabled() const noexcept { return enabled_; }
    /// Whether the quantizer has ranges and every stored row is written: only then may walks use the codes.
    bool learned() const noexcept { return learned_; }
    void set_learned(bool learned) noexcept { learned_ = learned; }

    scalar_quantizer_t const& quantizer() const noexcept { return quantizer_; }
    std::size_t stride() const noexcept { return stride_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::uint8_t* row(std::size_t slot) const noexcept { return rows_ + slot * stride_; }

    /// The prepared-query scratch of a thread context, and its room for one vector as floats.
    code_query_t* query(std::size_t thread) const noexcept {
        return reinterpret_cast<code_query_t*>(scratch_ + thread * scratch_stride_);
    }
    float* floats(std::size_t thread) const noexcept {
        return reinterpret_cast<float*>(scratch_ + thread * scratch_stride_ + quantizer_.query_bytes());
    }

    /// Rows for `capacity` slots (the rows written so far are kept) and scratch for `threads` contexts. Never
    /// shrinks; false when memory runs out, with nothing changed.
    bool reserve(std::size_t capacity, std::size_t threads) noexcept {
        if (!enabled_)
            return true;
        if (capacity > capacity_) {
            if (capacity > SIZE_MAX / largest_stride_)
                return false;
            std::uint8_t* rows = map_rows_(capacity * largest_stride_);
            if (!rows)
                return false;
            if (capacity_ && rows_)
                std::memcpy(rows, rows_, capacity_ * stride_);
            if (!borrowed_)
                unmap_rows_(rows_, capacity_ * largest_stride_);
            rows_ = rows;
            borrowed_ = false;
            capacity_ = capacity;
        }
        if (threads > threads_) {
            if (threads > SIZE_MAX / scratch_stride_)
                return false;
            char* scratch = allocator_t{}.allocate(threads * scratch_stride_);
            if (!scratch)
                return false;
            allocator_t{}.deallocate(scratch_);
            scratch_ = scratch;
            threads_ = threads;
        }
        return true;
    }

    /// Bytes of the first `rows` rows and of the scratch: rows beyond those in use were never written, and an
    /// anonymous mapping's untouched pages take no memory.
    /// Borrowed rows are the file's pages, counted as none.
    std::size_t memory_usage(std::size_t rows) const noexcept {
        return (borrowed_ ? 0 : (rows < capacity_ ? rows : capacity_) * stride_) + threads_ * scratch_stride_;
    }

    /// Back to codes off, releasing everything.
    void reset() noexcept {
        if (!borrowed_)
            unmap_rows_(rows_, capacity_ * largest_stride_);
        allocator_t{}.deallocate(scratch_);
        rows_ = nullptr;
        scratch_ = nullptr;
        capacity_ = threads_ = 0;
        stride_ = largest_stride_ = 0;
        enabled_ = learned_ = borrowed_ = false;
    }

  private:
    using allocator_t = aligned_allocator_gt<char, 64>;

    /// Zeroed, page-aligned rows. A walk jumps between rows all over the array, so that each row would
    /// otherwise cost a TLB miss too; transparent huge pages cut those (only advice: where the system refuses
    /// it, the rows keep ordinary pages).
    static std::uint8_t* map_rows_(std::size_t bytes) noexcept {
        void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            return nullptr;
        ::madvise(mapping, bytes, MADV_HUGEPAGE);
        return static_cast<std::uint8_t*>(mapping);
    }
    static void unmap_rows_(std::uint8_t* rows, std::size_t bytes) noexcept {
        if (rows)
            ::munmap(rows, bytes);
    }

    scalar_quantizer_t quantizer_;
    bool enabled_ = false;
    bool learned_ = false;
    /// rows_ lie in a file's mapping: read-only, and not this store's to unmap.
    bool borrowed_ = false;
    std::uint8_t* rows_ = nullptr;
    /// Rows allocated, bytes from one row to the next (whole cache lines), and the most a row may take (with
    /// every dimension coded), for which the rows are mapped.
    std::size_t capacity_ = 0, stride_ = 0, largest_stride_ = 0;
    /// One prepared query and one float vector per thread context, scratch_stride_ bytes each.
    char* scratch_ = nullptr;
    std::size_t threads_ = 0, scratch_stride_ = 0;
};

/// The graph's metric over code rows: a query is a prepared code_query_t passed as bytes.
class code_distances_t {
  public:
    using byte_t = char;
    explicit code_distances_t(code_store_t const& store) noexcept
        : quantizer_(store.quantizer()), scorer_(store.quantizer().row_scorer()), rows_(store.row(0)),
          stride_(store.stride()) {}

    template <typename slot_at> float operator()(byte_t const* query, slot_at slot) const noexcept {
        return scorer_(*reinterpret_cast<code_query_t const*>(query), row_(slot));
    }
    template <typename slot_at> float operator()(slot_at a, slot_at b) const noexcept {
        return quantizer_.row_to_row(row_(a), row_(b));
    }
    /// A row's first lines, for every neighbour a walk is about to measure; prefetch_body asks for the rest of
    /// the next row to measure. Three lines each measured best on Fashion-MNIST (784 dimensions, rows of 7 and 13
    /// lines): one leaves the processor idle, whole rows fill its queue of misses before the first row arrives.
    void prefetch(unsigned slot) const noexcept {
        std::uint8_t const* row = row_(slot);
        for (std::size_t offset = 0; offset < head_bytes_k && offset < stride_; offset += 64)
            __builtin_prefetch(row + offset);
    }
    void prefetch_body(unsigned slot) const noexcept {
        std::uint8_t const* row = row_(slot);
        for (std::size_t offset = head_bytes_k; offset < stride_; offset += 64)
            __builtin_prefetch(row + offset);
    }

  private:
    std::uint8_t const* row_(std::size_t slot) const noexcept { return rows_ + slot * stride_; }

    scalar_quantizer_t const& quantizer_;
    scalar_quantizer_t::row_scorer_t scorer_;
    std::uint8_t const* rows_;
    std::size_t stride_;
    static constexpr std::size_t head_bytes_k = 3 * 64;
};

} // namespace korvane
} // namespace vemo
