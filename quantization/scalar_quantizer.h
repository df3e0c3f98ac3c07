#pragma once
// scalar_quantizer_t: 8-bit or 4-bit codes of vectors for walking a graph cheaply. Each dimension d gets its own
// range [low_d, low_d + top step_d] (top = 255 or 15), learned from sample vectors (quantization/
// quantizer_learner.h); a value is coded as round((x_d - low_d) / step_d), clamped to 0..top (values outside the
// range are clamped in the code only, the stored vector keeps them), and stands for low_d + step_d code_d.
//
// Distances from a query keep the query in full precision ("asymmetric"): for l2sq
//   |q - x|^2 = |q - low|^2 - 2 sum (q_d - low_d) step_d code_d + sum (step_d code_d)^2,
// where the first term is computed once per query, the last once per row (stored in its tail), and the
// middle one is an integer dot product of the codes with the query's terms rounded to integer weights (16 bits
// against 8-bit codes, 8 bits against 4-bit codes, whose own error is 16 times larger). For ip
// and cos the query's terms are q_d step_d, and the dot product q.x' with the vector x' the row stands for is
// multiplied by the row's norm_scale: 1 / |x'| for cos (whose query is scaled to unit length), |x| / |x'| for ip.
// So a cos walk costs what an l2sq walk costs, and ranks as l2sq does on unit vectors: with x' = x + e,
// l2sq ranks by -2 q.x + 2 (x - q).e + |e|^2, whose error shrinks with the distance |x - q| of the candidates
// that matter; q.x' / |x'| has the same first-order error, (q - (q.x) x).e. Dividing by the exact |x| instead
// left q.e whole, which misranked near neighbours (4-bit codes on clustered unit vectors: recall@10 0.77
// against l2sq's 0.997).
//
// Distances between two rows (while linking a new node) use each dimension's step rounded to 7 bits of the
// largest step, exact for the dimensions whose ranges are widest.
//
// Rows take whole cache lines, and a walk reads a row per distance: learning may leave the least varying
// dimensions out of the codes (see the learner). Such a dimension stands for its mean (its low end with a zero
// step), as a constant dimension stands for its value, so every distance is still that of the vectors the rows
// stand for.
//
// A row is `padded()` codes (those of the coded dimensions in ascending order, zero beyond them; 4-bit ones
// packed as kernels/code_kernels.h says, in code_bytes() bytes) followed by its tail, code_row_tail_t.
//
// A quantizer is immutable: the learner or the factory `make` forms it, and nothing changes it afterwards
// (it can only be replaced as a whole). Thread safety: every member may run concurrently.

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

/// The two floats after a row's codes: the row's own terms of its distances, whose meaning depends on the
/// family. Rows are packed bytes, so the tail is read and written by copy.
struct code_row_tail_t {
    /// l2sq: sum (step_d code_d)^2, the square of the coded part. ip, cos: sum low_d step_d code_d, the dot
    /// product of the ranges' low ends with the coded part.
    float own_term = 0;
    /// ip, cos: what a dot product with the vector the row stands for, x', is multiplied by: |x| / |x'| for ip,
    /// 1 / |x'| for cos (0 when either norm is 0); l2sq: unused. See the file comment.
    float norm_scale = 0;

    static constexpr std::size_t bytes_k = 2 * sizeof(float);

    static code_row_tail_t read(std::uint8_t const* bytes) noexcept {
        float values[2];
        std::memcpy(values, bytes, bytes_k);
        return {values[0], values[1]};
    }
    void write(std::uint8_t* bytes) const noexcept {
        float const values[2] = {own_term, norm_scale};
        std::memcpy(bytes, values, bytes_k);
    }
};

class scalar_quantizer_t {
  public:
    /// Bytes after the codes of a row.
    static constexpr std::size_t row_tail_bytes_k = code_row_tail_t::bytes_k;

    /// No dimensions; replaced as a whole by one that `make` or the learner forms.
    scalar_quantizer_t() = default;

    /// The quantizer of the given ranges: `lows` and `steps` of every dimension (a zero step for a dimension
    /// without a code, which stands for its low end), and the `coded_count` dimensions that have a code, in
    /// ascending order. Null on success; a message naming the fault when the parameters are not those of a
    /// quantizer (bits other than 8 or 4, a range that is not finite, a negative step, coded dimensions out of
    /// order or range), or when memory runs out. `out` changes only on success.
    static char const* make(std::size_t dimensions, code_family_t family, unsigned bits, float const* lows,
                            float const* steps, std::uint32_t const* coded, std::size_t coded_count,
                            scalar_quantizer_t& out) noexcept {
        if (bits != 8 && bits != 4)
            return "Codes have 8 or 4 bits per dimension";
        if (family != code_family_t::l2sq && family != code_family_t::ip && family != code_family_t::cos)
            return "Codes need the l2sq, ip or cos metric";
        if (coded_count > dimensions)
            return "More coded dimensions than dimensions";
        for (std::size_t d = 0; d != dimensions; ++d)
            if (!std::isfinite(lows[d]) || !std::isfinite(steps[d]) || !(steps[d] >= 0))
                return "A code range is not finite";
        for (std::size_t p = 0; p != coded_count; ++p)
            if (coded[p] >= dimensions || (p && coded[p] <= coded[p - 1]))
                return "Coded dimensions out of order or range";
        std::size_t const block = code_block(bits);
        scalar_quantizer_t made;
        try {
            made.lows_.assign(lows, lows + dimensions);
            made.steps_.assign(steps, steps + dimensions);
            made.coded_.assign(coded, coded + coded_count);
            made.stepped_.assign((coded_count + block - 1) / block * block, 0);
        } catch (std::bad_alloc const&) {
            return "Out of memory!";
        }
        made.dimensions_ = dimensions;
        made.full_padded_ = (dimensions + block - 1) / block * block;
        made.padded_ = made.stepped_.size();
        made.family_ = family;
        made.bits_ = bits;
        made.top_ = bits == 4 ? 15.f : 255.f;
        made.kernels_ = best_code_kernels(bits);
        float widest = 0;
        for (std::size_t p = 0; p != coded_count; ++p)
            widest = std::max(widest, steps[coded[p]]);
        made.unit_ = widest / 127.f;
        for (std::size_t p = 0; p != coded_count; ++p)
            made.stepped_[p] =
                made.unit_ > 0 ? static_cast<std::int16_t>(std::lround(steps[coded[p]] / made.unit_)) : 0;
        double lows_squared = 0;
        for (std::size_t d = 0; d != dimensions; ++d)
            lows_squared += double(lows[d]) * double(lows[d]);
        made.lows_squared_ = static_cast<float>(lows_squared);
        out = std::move(made);
        return nullptr;
    }

    /// The quantizer before any learning: every dimension coded, every range [0, 0].
    static char const* make_unlearned(std::size_t dimensions, code_family_t family, unsigned bits,
                                      scalar_quantizer_t& out) noexcept {
        std::vector<float> zeros;
        std::vector<std::uint32_t> all;
        try {
            zeros.assign(dimensions, 0.f);
            all.resize(dimensions);
        } catch (std::bad_alloc const&) {
            return "Out of memory!";
        }
        for (std::size_t d = 0; d != dimensions; ++d)
            all[d] = static_cast<std::uint32_t>(d);
        return make(dimensions, family, bits, zeros.data(), zeros.data(), all.data(), dimensions, out);
    }

    std::size_t dimensions() const noexcept { return dimensions_; }
    /// Codes per row: the coded dimensions rounded up to a whole block.
    std::size_t padded() const noexcept { return padded_; }
    /// Dimensions that have a code.
    std::size_t coded() const noexcept { return coded_.size(); }
    /// Bytes of a prepared query (code_query_t), whatever learning leaves out.
    std::size_t query_bytes() const noexcept { return code_query_t::bytes(full_padded_); }
    /// Bytes of a row with every dimension coded: the most a row of these dimensions and bits takes.
    std::size_t largest_row_bytes() const noexcept {
        return (bits_ == 8 ? full_padded_ : full_padded_ / 2) + row_tail_bytes_k;
    }
    std::size_t code_bytes() const noexcept { return bits_ == 8 ? padded_ : padded_ / 2; }
    std::size_t row_bytes() const noexcept { return code_bytes() + row_tail_bytes_k; }
    unsigned bits() const noexcept { return bits_; }
    code_family_t family() const noexcept { return family_; }
    /// The parameters `make` takes.
    float const* lows() const noexcept { return lows_.data(); }
    float const* steps() const noexcept { return steps_.data(); }
    std::uint32_t const* coded_dimensions() const noexcept { return coded_.data(); }

    /// Writes the row of `vector`: its codes, zero padding and its tail.
    void encode(float const* vector, std::uint8_t* row) const noexcept {
        double own = 0, norm = 0, coded_norm = 0;
        std::memset(row, 0, code_bytes());
        for (std::size_t d = 0; d != dimensions_; ++d) {
            norm += double(vector[d]) * double(vector[d]);
            coded_norm += double(lows_[d]) * double(lows_[d]);
        }
        for (std::size_t p = 0; p != coded_.size(); ++p) {
            std::size_t const d = coded_[p];
            float const value = vector[d];
            float const scaled = steps_[d] > 0 ? (value - lows_[d]) / steps_[d] : 0.f;
            // NaN compares false and becomes 0.
            float const code = scaled >= 0 ? (scaled <= top_ ? std::nearbyint(scaled) : top_) : 0.f;
            put_code(bits_, row, p, static_cast<std::uint8_t>(code));
            double const part = double(steps_[d]) * code;
            if (family_ == code_family_t::l2sq)
                own += part * part;
            else
                own += double(lows_[d]) * part;
            // |x'|^2 less the low ends' share counted above: (low + part)^2 - low^2.
            coded_norm += part * (2 * double(lows_[d]) + part);
        }
        code_row_tail_t tail;
        tail.own_term = static_cast<float>(own);
        bool const measurable = norm > 0 && std::isfinite(norm) && coded_norm > 0 && std::isfinite(coded_norm);
        if (measurable)
            tail.norm_scale = static_cast<float>(family_ == code_family_t::ip ? std::sqrt(norm / coded_norm)
                                                                               : 1 / std::sqrt(coded_norm));
        tail.write(row + code_bytes());
    }

    /// The vector a row stands for: low_d + step_d code_d (low_d for a dimension without a code).
    void decode(std::uint8_t const* row, float* vector) const noexcept {
        for (std::size_t d = 0; d != dimensions_; ++d)
            vector[d] = lows_[d];
        for (std::size_t p = 0; p != coded_.size(); ++p) {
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

    /// What query_to_row reads of the quantizer, copied once: a walk measures a thousand rows with it, and
    /// through the quantizer each distance reloaded the kernel, the sizes and the family from memory.
    struct row_scorer_t {
        std::int32_t (*weighted_sum)(std::uint8_t const*, void const*, std::size_t) = nullptr;
        std::size_t padded = 0;
        /// Offset of a row's tail.
        std::size_t tail_offset = 0;
        bool l2sq = false;

        float operator()(code_query_t const& query, std::uint8_t const* row) const noexcept {
            float const dot = static_cast<float>(weighted_sum(row, query.weights(), padded)) * query.scale;
            code_row_tail_t const tail = code_row_tail_t::read(row + tail_offset);
            return l2sq ? query.constant - 2 * dot + tail.own_term : 1 - (query.constant + dot) * tail.norm_scale;
        }
    };
    row_scorer_t row_scorer() const noexcept {
        return {kernels_.weighted_sum, padded_, code_bytes(), family_ == code_family_t::l2sq};
    }

    /// Approximate distance from a prepared query to the vector a row stands for.
    float query_to_row(code_query_t const& query, std::uint8_t const* row) const noexcept {
        return row_scorer()(query, row);
    }

    /// Approximate distance between the vectors two rows stand for.
    float row_to_row(std::uint8_t const* a, std::uint8_t const* b) const noexcept {
        float const unit_squared = unit_ * unit_;
        if (family_ == code_family_t::l2sq)
            return unit_squared * kernels_.stepped_l2sq(a, b, stepped_.data(), padded_);
        code_row_tail_t const tail_a = code_row_tail_t::read(a + code_bytes());
        code_row_tail_t const tail_b = code_row_tail_t::read(b + code_bytes());
        float const dot = lows_squared_ + tail_a.own_term + tail_b.own_term +
                          unit_squared * kernels_.stepped_dot(a, b, stepped_.data(), padded_);
        return 1 - dot * tail_a.norm_scale * tail_b.norm_scale;
    }

  private:
    /// Sums and maxima of a preparation kept in this many lanes, lane l taking dimensions l, l + 8, ... (and,
    /// past the last whole block, the rest one each from lane 0): eight independent chains of additions, which
    /// the processor overlaps where one sum would make each addition wait for the one before. The lanes are a
    /// vector of the compiler's (its generic vectors, so that every target gets its own instructions), as left
    /// to itself it kept the loop scalar and spilled the lanes to memory: the preparation of 128 dimensions
    /// took 160 ns. Each lane adds the same values in the same order as a scalar loop would: the weights are
    /// the same bit for bit. The query's own term is common to all its distances, and the sum of the terms'
    /// sizes only bounds the weights (with room to spare), so float lanes suffice for both.
    static constexpr std::size_t lanes_k = 8;
    typedef float lanes_t __attribute__((vector_size(lanes_k * sizeof(float))));
    typedef std::int32_t lane_bits_t __attribute__((vector_size(lanes_k * sizeof(float))));

    static lanes_t load_lanes_(float const* values) noexcept {
        lanes_t lanes;
        std::memcpy(&lanes, values, sizeof(lanes));
        return lanes;
    }
    static void store_lanes_(lanes_t lanes, float* values) noexcept { std::memcpy(values, &lanes, sizeof(lanes)); }
    static float magnitude_(float value) noexcept { return std::fabs(value); }
    static lanes_t magnitude_(lanes_t values) noexcept {
        return reinterpret_cast<lanes_t>(reinterpret_cast<lane_bits_t>(values) & 0x7fffffff);
    }
    /// `largest < size ? size : largest`, lane by lane: NaN keeps what was there.
    static float larger_(float largest, float size) noexcept { return largest < size ? size : largest; }
    static lanes_t larger_(lanes_t largest, lanes_t size) noexcept { return largest < size ? size : largest; }

    template <code_family_t family_ak> void prepare_(float const* __restrict query, code_query_t* out) const noexcept {
        float inverse_norm = 1;
        if constexpr (family_ak == code_family_t::cos) {
            float squares[lanes_k] = {};
            for_lanes_(squares, squares, squares, [&](std::size_t d, auto& square, auto&, auto&) {
                auto const value = take_(query, d, square);
                square += value * value;
            });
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
        // One step for a block of lanes (lanes_t) and for a single dimension (float) alike.
        auto step = [&](std::size_t d, auto& constant_at, auto& largest_at, auto& total_at) {
            auto const raw = take_(query, d, constant_at);
            auto const value = family_ak == code_family_t::cos ? raw * inverse_norm : raw;
            auto term = value;
            if constexpr (family_ak == code_family_t::l2sq) {
                auto const centred = value - take_(lows, d, constant_at);
                constant_at += centred * centred;
                term = centred * take_(steps, d, constant_at);
            } else {
                constant_at += value * take_(lows, d, constant_at);
                term = value * take_(steps, d, constant_at);
            }
            put_(terms, d, term);
            auto const size = magnitude_(term);
            largest_at = larger_(largest_at, size);
            total_at += size;
        };
        for_lanes_(constant, largest, total, step);
        double const all = sum_lanes_(total);
        double const top = *std::max_element(largest, largest + lanes_k);
        // Each weight fits 15 bits (7 against 4-bit codes), and every partial sum of weights times codes stays
        // below 2e9 < 2^31: a weight is at most scale |term| + 1/2 after rounding, so top x (scale x total +
        // padded / 2) must stay below 2e9.
        double const room = 2.0e9 / top_ - 0.5 * double(padded_);
        bool const finite = std::isfinite(all) && room > 0;
        double scale = 1;
        // Terms near the smallest floats ask for a scale beyond the largest float, where a zero term would round
        // from NaN: capped there, their weights stay in bounds, and the tiniest round to zero, which is all their
        // few bits could carry.
        if (top > 0 && finite)
            scale = std::min({(bits_ == 4 ? 127.0 : 16383.0) / top, room / all,
                              double(std::numeric_limits<float>::max())});
        // Terms that are not all finite (a query or ranges of vast values) get zero weights: rounding them would
        // convert infinities and NaNs to integers, which is undefined.
        if (bits_ == 4)
            round_weights_(terms, finite ? float(scale) : 0.f, finite, out->weights<std::int8_t>());
        else
            round_weights_(terms, finite ? float(scale) : 0.f, finite, out->weights<std::int16_t>());
        out->constant = sum_lanes_(constant);
        out->scale = finite ? static_cast<float>(1 / scale) : 0.f;
    }

    /// Calls `step(d, a, b, c)` with three accumulators: on whole blocks of dimensions with blocks of lanes
    /// (lanes_t) loaded from the arrays `a`, `b` and `c`, then, once they are stored back, on each dimension
    /// left with one lane (a float) of each, from the first. The arrays may be the same when fewer are needed.
    template <typename step_at> void for_lanes_(float* a, float* b, float* c, step_at&& step) const noexcept {
        std::size_t const dimensions = dimensions_;
        lanes_t block_a = load_lanes_(a), block_b = load_lanes_(b), block_c = load_lanes_(c);
        std::size_t d = 0;
        for (; d + lanes_k <= dimensions; d += lanes_k)
            step(d, block_a, block_b, block_c);
        store_lanes_(block_c, c);
        store_lanes_(block_b, b);
        store_lanes_(block_a, a);
        for (std::size_t lane = 0; d != dimensions; ++d, ++lane)
            step(d, a[lane], b[lane], c[lane]);
    }
    /// The value at `d`, or the block of lanes from it: the kind of the accumulator it goes to says which.
    static float take_(float const* values, std::size_t d, float const&) noexcept { return values[d]; }
    static lanes_t take_(float const* values, std::size_t d, lanes_t const&) noexcept { return load_lanes_(values + d); }
    static void put_(float* values, std::size_t d, float value) noexcept { values[d] = value; }
    static void put_(float* values, std::size_t d, lanes_t block) noexcept { store_lanes_(block, values + d); }
    static float sum_lanes_(float const* lanes) noexcept {
        float sum = 0;
        for (std::size_t lane = 0; lane != lanes_k; ++lane)
            sum += lanes[lane];
        return sum;
    }

    /// The weight of code p is the term of dimension coded_[p], rounded to nearest even, as the processor's
    /// conversion does.
    template <typename weight_at>
    void round_weights_(float const* __restrict terms, float scale, bool finite,
                        weight_at* __restrict weights) const noexcept {
        std::size_t const coded = finite ? coded_.size() : 0;
        auto weigh = [&](std::size_t p, std::size_t d) {
            weights[p] = static_cast<weight_at>(static_cast<std::int32_t>(std::nearbyint(terms[d] * scale)));
        };
        // With every dimension coded (the codes ascend, so code p is dimension p) the loop reads the terms in
        // order, which the compiler turns into vector instructions; a gather through coded_ keeps it scalar.
        if (coded == dimensions_)
            for (std::size_t p = 0; p != coded; ++p)
                weigh(p, p);
        else
            for (std::size_t p = 0; p != coded; ++p)
                weigh(p, coded_[p]);
        std::fill(weights + coded, weights + padded_, weight_at(0));
    }

    std::size_t dimensions_ = 0;
    /// Codes per row (the coded dimensions rounded up to a block), and the codes every dimension would take.
    std::size_t padded_ = 0, full_padded_ = 0;
    code_family_t family_ = code_family_t::l2sq;
    unsigned bits_ = 8;
    /// The largest code: 255 or 15.
    float top_ = 255;
    code_kernels_t kernels_ = serial_code_kernels(8);
    /// low_d and step_d of every dimension.
    std::vector<float> lows_, steps_;
    /// The dimension of each code, ascending.
    std::vector<std::uint32_t> coded_;
    /// step_d / unit_ of each code (zero beyond the coded ones), rounded; at most 127.
    std::vector<std::int16_t> stepped_;
    /// The largest step / 127.
    float unit_ = 0;
    /// sum low_d^2.
    float lows_squared_ = 0;
};

} // namespace korvane
} // namespace vemo
