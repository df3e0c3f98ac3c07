#pragma once
// scalar_quantizer_t: 8-bit or 4-bit codes of vectors for walking a graph cheaply. Each dimension d gets its own
// range [low_d, low_d + top step_d] (top = 255 or 15), learned from sample vectors; a value is coded as
// round((x_d - low_d) / step_d), clamped to 0..top (values outside the range are clamped in the code only, the
// stored vector keeps them), and stands for low_d + step_d code_d.
//
// Distances from a query keep the query in full precision ("asymmetric"): for l2sq
//   |q - x|^2 = |q - low|^2 - 2 sum (q_d - low_d) step_d code_d + sum (step_d code_d)^2,
// where the first term is computed once per query, the last once per row (stored after its codes), and the
// middle one is an integer dot product of the codes with the query's terms rounded to integer weights (16 bits
// against 8-bit codes, 8 bits against 4-bit codes, whose own error is 16 times larger). For ip
// and cos the query's terms are q_d step_d, and cos divides by the norms: the query is scaled to unit length
// and each row keeps 1 / |x| of its exact vector. So a cos walk costs what an l2sq walk costs.
//
// Distances between two rows (while linking a new node) use each dimension's step rounded to 7 bits of the
// largest step, exact for the dimensions whose ranges are widest.
//
// Rows take whole cache lines, and a walk reads a row per distance: where leaving the least varying dimensions
// out of the codes makes every row a line shorter, and the variance they carry is at most the codes' own rounding
// noise (the sum of step_d^2 / 12 over the dimensions kept), learning leaves them out. Such a dimension stands for
// its mean (its low end with a zero step), as a constant dimension stands for its value, so every distance is
// still that of the vectors the rows stand for. Fashion-MNIST's 784 dimensions with 4-bit codes: 704 coded, the
// 80 left out carry 0.26% of the variance, and rows of 7 lines take 6.
//
// A row is `padded()` codes (those of the coded dimensions in ascending order, zero beyond them; 4-bit ones
// packed as kernels/code_kernels.h says, in code_bytes() bytes) followed by two floats: l2sq keeps
// sum (step_d code_d)^2 and nothing; ip and cos keep sum low_d step_d code_d and 1 / |x| (0 for a zero vector).
//
// Thread safety: const members may run concurrently; learning must not overlap anything.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "kernels/code_kernels.h"
#include "kernels/serial_codes.h"

namespace vemo {
namespace korvane {

/// The metrics codes can stand in for.
enum class code_family_t : std::uint8_t { l2sq, ip, cos };

/// A query prepared for asymmetric distances: two constants, then `padded` weights (code_weight_t, at most 16
/// bits) at `weights_offset_k`, then room for as many float terms, the scratch of the preparation.
struct code_query_t {
    static constexpr std::size_t weights_offset_k = 64;
    /// The query's own term of the distance (see the file comment).
    float constant;
    /// Turns the integer sum of weights and codes back into the query's units.
    float scale;

    template <typename weight_at> weight_at* weights() noexcept {
        return reinterpret_cast<weight_at*>(reinterpret_cast<char*>(this) + weights_offset_k);
    }
    void const* weights() const noexcept { return reinterpret_cast<char const*>(this) + weights_offset_k; }
    float* terms(std::size_t padded) noexcept {
        return reinterpret_cast<float*>(reinterpret_cast<char*>(this) + terms_offset_(padded));
    }
    /// Bytes of a prepared query of `padded` weights, a multiple of 64.
    static std::size_t bytes(std::size_t padded) noexcept {
        return terms_offset_(padded) + (padded * sizeof(float) + 63) / 64 * 64;
    }

  private:
    static std::size_t terms_offset_(std::size_t padded) noexcept {
        return weights_offset_k + (padded * sizeof(std::int16_t) + 63) / 64 * 64;
    }
};

class scalar_quantizer_t {
  public:
    /// Bytes after the codes of a row: two floats.
    static constexpr std::size_t row_tail_bytes_k = 2 * sizeof(float);

    /// Sets the dimensions, the family and the bits per code (8 or 4) and forgets any learned ranges; false when
    /// memory runs out.
    bool reset(std::size_t dimensions, code_family_t family, unsigned bits) noexcept {
        std::size_t const block = code_block(bits == 4 ? 4 : 8);
        std::size_t const padded = (dimensions + block - 1) / block * block;
        try {
            lows_.assign(dimensions, 0.f);
            steps_.assign(dimensions, 0.f);
            stepped_.assign(padded, 0);
            coded_.resize(dimensions);
            learned_lows_.resize(dimensions);
            learned_highs_.resize(dimensions);
            learned_sums_.resize(dimensions);
            learned_shifts_.resize(dimensions);
            learned_squares_.resize(dimensions);
            learned_counts_.resize(dimensions);
        } catch (std::bad_alloc const&) {
            return false;
        }
        for (std::size_t d = 0; d != dimensions; ++d)
            coded_[d] = static_cast<std::uint32_t>(d);
        forget_samples_();
        dimensions_ = dimensions;
        coded_count_ = dimensions;
        padded_ = full_padded_ = padded;
        family_ = family;
        bits_ = bits == 4 ? 4 : 8;
        top_ = bits_ == 4 ? 15.f : 255.f;
        kernels_ = best_code_kernels(bits_);
        return true;
    }

    std::size_t dimensions() const noexcept { return dimensions_; }
    /// Codes per row: the coded dimensions rounded up to a whole block.
    std::size_t padded() const noexcept { return padded_; }
    /// Dimensions that have a code (all of them until learning leaves some out).
    std::size_t coded() const noexcept { return coded_count_; }
    /// Bytes of a prepared query (code_query_t), whatever learning leaves out.
    std::size_t query_bytes() const noexcept { return code_query_t::bytes(full_padded_); }
    /// Bytes of a row with every dimension coded: the most a row takes.
    std::size_t largest_row_bytes() const noexcept {
        return (bits_ == 8 ? full_padded_ : full_padded_ / 2) + row_tail_bytes_k;
    }
    std::size_t code_bytes() const noexcept { return bits_ == 8 ? padded_ : padded_ / 2; }
    std::size_t row_bytes() const noexcept { return code_bytes() + row_tail_bytes_k; }
    unsigned bits() const noexcept { return bits_; }
    code_family_t family() const noexcept { return family_; }
    /// Uses other kernels (the tests compare the twins).
    void use_kernels(code_kernels_t kernels) noexcept { kernels_ = kernels; }

    // Learning: widen the ranges by every sample, then fix the steps. Values that are not finite are skipped.

    void learn(float const* vector) noexcept {
        for (std::size_t d = 0; d != dimensions_; ++d) {
            float const value = vector[d];
            if (!std::isfinite(value))
                continue;
            learned_lows_[d] = std::min(learned_lows_[d], value);
            learned_highs_[d] = std::max(learned_highs_[d], value);
            // Sums of the values less the first one, so that a large common offset costs no precision.
            if (!learned_counts_[d])
                learned_shifts_[d] = value;
            double const shifted = double(value) - learned_shifts_[d];
            learned_sums_[d] += shifted;
            learned_squares_[d] += shifted * shifted;
            ++learned_counts_[d];
        }
    }

    /// Turns the ranges learned so far into steps, and leaves dimensions out of the codes where the file
    /// comment says; what was learned is then forgotten.
    void finish_learning() noexcept {
        double noise = 0;
        for (std::size_t d = 0; d != dimensions_; ++d) {
            float low = learned_lows_[d], high = learned_highs_[d];
            if (!(low <= high))
                low = high = 0; // no finite sample
            float step = (high - low) / top_;
            if (!std::isfinite(step) || step <= 0)
                step = 0;
            lows_[d] = low;
            steps_[d] = step;
            noise += double(step) * step / 12;
        }
        choose_coded_(noise);
        float widest = 0;
        for (std::size_t p = 0; p != coded_count_; ++p)
            widest = std::max(widest, steps_[coded_[p]]);
        unit_ = widest / 127.f;
        std::fill(stepped_.begin(), stepped_.end(), std::int16_t(0));
        for (std::size_t p = 0; p != coded_count_; ++p)
            stepped_[p] = unit_ > 0 ? static_cast<std::int16_t>(std::lround(steps_[coded_[p]] / unit_)) : 0;
        double lows_squared = 0;
        for (std::size_t d = 0; d != dimensions_; ++d)
            lows_squared += double(lows_[d]) * double(lows_[d]);
        lows_squared_ = static_cast<float>(lows_squared);
        forget_samples_();
    }

    /// Writes the row of `vector`: its codes, zero padding and the two floats of the tail.
    void encode(float const* vector, std::uint8_t* row) const noexcept {
        double tail = 0, norm = 0;
        std::memset(row, 0, code_bytes());
        for (std::size_t p = 0; p != coded_count_; ++p) {
            std::size_t const d = coded_[p];
            float const value = vector[d];
            float const scaled = steps_[d] > 0 ? (value - lows_[d]) / steps_[d] : 0.f;
            // NaN compares false and becomes 0.
            float const code = scaled >= 0 ? (scaled <= top_ ? std::nearbyint(scaled) : top_) : 0.f;
            put_code(bits_, row, p, static_cast<std::uint8_t>(code));
            double const part = double(steps_[d]) * code;
            if (family_ == code_family_t::l2sq)
                tail += part * part;
            else
                tail += double(lows_[d]) * part;
        }
        for (std::size_t d = 0; d != dimensions_; ++d)
            norm += double(vector[d]) * double(vector[d]);
        float const tail_values[2] = {static_cast<float>(tail),
                                      norm > 0 && std::isfinite(norm) ? static_cast<float>(1 / std::sqrt(norm)) : 0.f};
        std::memcpy(row + code_bytes(), tail_values, sizeof(tail_values));
    }

    /// The vector a row stands for: low_d + step_d code_d (low_d for a dimension without a code).
    void decode(std::uint8_t const* row, float* vector) const noexcept {
        for (std::size_t d = 0; d != dimensions_; ++d)
            vector[d] = lows_[d];
        for (std::size_t p = 0; p != coded_count_; ++p) {
            std::size_t const d = coded_[p];
            vector[d] = lows_[d] + steps_[d] * static_cast<float>(code_at(bits_, row, p));
        }
    }

    /// Prepares `query` for asymmetric distances into `out`, which has query_bytes() bytes.
    void prepare(float const* query, code_query_t* out) const noexcept {
        switch (family_) {
        case code_family_t::l2sq: return prepare_<code_family_t::l2sq>(query, out);
        case code_family_t::ip: return prepare_<code_family_t::ip>(query, out);
        default: return prepare_<code_family_t::cos>(query, out);
        }
    }

    /// Approximate distance from a prepared query to a row.
    float distance(code_query_t const& query, std::uint8_t const* row) const noexcept {
        float const dot = static_cast<float>(kernels_.weighted_sum(row, query.weights(), padded_)) * query.scale;
        float tail[2];
        std::memcpy(tail, row + code_bytes(), sizeof(tail));
        switch (family_) {
        case code_family_t::l2sq: return query.constant - 2 * dot + tail[0];
        case code_family_t::ip: return 1 - (query.constant + dot);
        default: return 1 - (query.constant + dot) * tail[1];
        }
    }

    /// Approximate distance between the vectors two rows stand for.
    float distance(std::uint8_t const* a, std::uint8_t const* b) const noexcept {
        float const unit_squared = unit_ * unit_;
        if (family_ == code_family_t::l2sq)
            return unit_squared * kernels_.stepped_l2sq(a, b, stepped_.data(), padded_);
        float tail_a[2], tail_b[2];
        std::memcpy(tail_a, a + code_bytes(), sizeof(tail_a));
        std::memcpy(tail_b, b + code_bytes(), sizeof(tail_b));
        float const dot =
            lows_squared_ + tail_a[0] + tail_b[0] + unit_squared * kernels_.stepped_dot(a, b, stepped_.data(), padded_);
        return family_ == code_family_t::ip ? 1 - dot : 1 - dot * tail_a[1] * tail_b[1];
    }

  private:
    /// Sums and maxima of a preparation kept in this many lanes: eight independent chains of additions, which
    /// the processor overlaps where one sum would make each addition wait for the one before (the compiler
    /// leaves the loop scalar, judging vector instructions unprofitable for it). The query's own term is common
    /// to all its distances, and the sum of the terms' sizes only bounds the weights (with room to spare), so
    /// float lanes suffice for both.
    static constexpr std::size_t lanes_k = 8;

    template <code_family_t family_ak> void prepare_(float const* __restrict query, code_query_t* out) const noexcept {
        float inverse_norm = 1;
        if constexpr (family_ak == code_family_t::cos) {
            float squares[lanes_k] = {};
            for_lanes_([&](std::size_t d, std::size_t lane) { squares[lane] += query[d] * query[d]; });
            float const norm = sum_lanes_(squares);
            inverse_norm = norm > 0 ? 1 / std::sqrt(norm) : 0;
        }
        // The weights' scale depends on every term, so the terms are kept as floats first.
        float constant[lanes_k] = {}, largest[lanes_k] = {}, total[lanes_k] = {};
        // Local restricted pointers: stores to the terms could otherwise change the vectors' own pointers as far
        // as the compiler knows, and make it read them again on every dimension.
        float* __restrict terms = out->terms(full_padded_);
        float const* __restrict lows = lows_.data();
        float const* __restrict steps = steps_.data();
        for_lanes_([&](std::size_t d, std::size_t lane) {
            float const value = family_ak == code_family_t::cos ? query[d] * inverse_norm : query[d];
            float term;
            if constexpr (family_ak == code_family_t::l2sq) {
                float const centred = value - lows[d];
                constant[lane] += centred * centred;
                term = centred * steps[d];
            } else {
                constant[lane] += value * lows[d];
                term = value * steps[d];
            }
            terms[d] = term;
            float const size = std::fabs(term);
            largest[lane] = largest[lane] < size ? size : largest[lane];
            total[lane] += size;
        });
        double const all = sum_lanes_(total);
        double const top = *std::max_element(largest, largest + lanes_k);
        // Each weight fits 15 bits (7 against 4-bit codes), and every partial sum of weights times codes stays
        // below 2e9 < 2^31: a weight is at most scale |term| + 1/2 after rounding, so top x (scale x total +
        // padded / 2) must stay below 2e9.
        double const room = 2.0e9 / top_ - 0.5 * double(padded_);
        bool const finite = std::isfinite(all) && room > 0;
        double scale = 1;
        if (top > 0 && finite)
            scale = std::min((bits_ == 4 ? 127.0 : 16383.0) / top, room / all);
        if (bits_ == 4)
            round_weights_(terms, finite ? float(scale) : 0.f, out->weights<std::int8_t>());
        else
            round_weights_(terms, finite ? float(scale) : 0.f, out->weights<std::int16_t>());
        out->constant = sum_lanes_(constant);
        out->scale = finite ? static_cast<float>(1 / scale) : 0.f;
    }

    /// Calls `step(d, lane)` for every dimension, lanes_k dimensions at a time.
    template <typename step_at> void for_lanes_(step_at&& step) const noexcept {
        std::size_t const dimensions = dimensions_;
        std::size_t d = 0;
        for (; d + lanes_k <= dimensions; d += lanes_k)
            for (std::size_t lane = 0; lane != lanes_k; ++lane)
                step(d + lane, lane);
        for (std::size_t lane = 0; d != dimensions; ++d, ++lane)
            step(d, lane);
    }
    static float sum_lanes_(float const* lanes) noexcept {
        float sum = 0;
        for (std::size_t lane = 0; lane != lanes_k; ++lane)
            sum += lanes[lane];
        return sum;
    }

    /// The weight of code p is the term of dimension coded_[p], rounded to nearest even, as the processor's
    /// conversion does.
    template <typename weight_at>
    void round_weights_(float const* __restrict terms, float scale, weight_at* __restrict weights) const noexcept {
        std::size_t const coded = coded_count_;
        std::uint32_t const* __restrict dimensions = coded_.data();
        for (std::size_t p = 0; p != coded; ++p) {
            float const scaled = terms[dimensions[p]] * scale;
            weights[p] = static_cast<weight_at>(static_cast<std::int32_t>(std::nearbyint(scaled)));
        }
        std::fill(weights + coded, weights + padded_, weight_at(0));
    }

    /// Picks the coded dimensions: all of them, unless leaving out the least varying ones makes a row a line
    /// shorter while they carry at most the rounding noise of the codes kept (`noise` is that of all the
    /// codes; see the file comment). Those left out stand for their mean.
    void choose_coded_(double noise) noexcept {
        std::size_t const block = code_block(bits_);
        std::size_t keep = dimensions_;
        // The most dimensions a row one line shorter holds, a whole number of blocks (none for a row of one line).
        std::size_t const lines = (largest_row_bytes() + 63) / 64;
        std::size_t const shorter =
            lines > 1 ? ((lines - 1) * 64 - row_tail_bytes_k) * (8 / bits_) / block * block : 0;
        std::vector<std::uint32_t> order;
        std::vector<double> variance;
        if (shorter > 0 && shorter < dimensions_) {
            try {
                order.resize(dimensions_);
                variance.resize(dimensions_);
            } catch (std::bad_alloc const&) {
                order.clear();
            }
        }
        if (!order.empty()) {
            for (std::size_t d = 0; d != dimensions_; ++d) {
                order[d] = static_cast<std::uint32_t>(d);
                double const count = double(learned_counts_[d]);
                double const shifted_mean = count > 0 ? learned_sums_[d] / count : 0;
                variance[d] = count > 0 ? std::max(0.0, learned_squares_[d] / count - shifted_mean * shifted_mean) : 0;
            }
            // Least varying first; ties by dimension, so that learning is deterministic.
            std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                return variance[a] != variance[b] ? variance[a] < variance[b] : a < b;
            });
            std::size_t const leave = dimensions_ - shorter;
            // What the dimensions left out carry, against the noise of those kept.
            double carried = 0, kept_noise = noise;
            for (std::size_t i = 0; i != leave; ++i) {
                carried += variance[order[i]];
                kept_noise -= double(steps_[order[i]]) * steps_[order[i]] / 12;
            }
            if (carried <= kept_noise && std::isfinite(carried)) {
                keep = shorter;
                for (std::size_t i = 0; i != leave; ++i) {
                    std::size_t const d = order[i];
                    double const count = double(learned_counts_[d]);
                    lows_[d] = count > 0 ? static_cast<float>(learned_shifts_[d] + learned_sums_[d] / count) : 0.f;
                    steps_[d] = 0;
                }
                std::sort(order.begin() + std::ptrdiff_t(leave), order.end());
                std::copy(order.begin() + std::ptrdiff_t(leave), order.end(), coded_.begin());
            }
        }
        if (keep == dimensions_)
            for (std::size_t d = 0; d != dimensions_; ++d)
                coded_[d] = static_cast<std::uint32_t>(d);
        coded_count_ = keep;
        padded_ = (keep + block - 1) / block * block;
    }

    void forget_samples_() noexcept {
        std::fill(learned_lows_.begin(), learned_lows_.end(), std::numeric_limits<float>::infinity());
        std::fill(learned_highs_.begin(), learned_highs_.end(), -std::numeric_limits<float>::infinity());
        std::fill(learned_sums_.begin(), learned_sums_.end(), 0.0);
        std::fill(learned_squares_.begin(), learned_squares_.end(), 0.0);
        std::fill(learned_counts_.begin(), learned_counts_.end(), std::uint64_t(0));
    }

    std::size_t dimensions_ = 0;
    /// Coded dimensions, codes per row (coded_count_ rounded up to a block), and the codes every dimension
    /// would take.
    std::size_t coded_count_ = 0, padded_ = 0, full_padded_ = 0;
    code_family_t family_ = code_family_t::l2sq;
    unsigned bits_ = 8;
    /// The largest code: 255 or 15.
    float top_ = 255;
    code_kernels_t kernels_ = serial_code_kernels(8);
    /// low_d and step_d of every dimension.
    std::vector<float> lows_, steps_;
    /// The dimension of each code, ascending; the first coded_count_ count.
    std::vector<std::uint32_t> coded_;
    /// step_d / unit_ of each code (zero beyond the coded ones), rounded; at most 127.
    std::vector<std::int16_t> stepped_;
    /// The largest step / 127.
    float unit_ = 0;
    /// sum low_d^2.
    float lows_squared_ = 0;
    /// Ranges, sums and sums of squares (of the values less the first), first values and counts of the finite
    /// values seen since the last finish_learning.
    std::vector<float> learned_lows_, learned_highs_;
    std::vector<double> learned_sums_, learned_squares_, learned_shifts_;
    std::vector<std::uint64_t> learned_counts_;
};

} // namespace korvane
} // namespace vemo
