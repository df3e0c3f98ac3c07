#pragma once
// quantizer_learner_t: learns the ranges of scalar_quantizer_t from sample vectors and forms the quantizer.
// Each dimension's range is that of its finite samples, cut into 255 or 15 steps.
//
// Rows take whole cache lines, and a walk reads a row per distance: where leaving the least varying dimensions
// out of the codes makes every row a line shorter, and the variance they carry is at most the codes' own rounding
// noise (the sum of step_d^2 / 12 over the dimensions kept), the learner leaves them out. Such a dimension stands
// for its mean (its low end with a zero step). Fashion-MNIST's 784 dimensions with 4-bit codes: 704 coded, the
// 80 left out carry 0.26% of the variance, and rows of 7 lines take 6.
//
// Thread safety: none; one thread learns, and the quantizer it forms is then shared freely.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "quantization/scalar_quantizer.h"

namespace vemo {
namespace korvane {

class quantizer_learner_t {
  public:
    /// Starts learning for vectors of `dimensions` under `family` with codes of `bits` (8 or 4, anything else
    /// taken as 8), forgetting earlier samples; false when memory runs out.
    bool reset(std::size_t dimensions, code_family_t family, unsigned bits) noexcept {
        try {
            lows_.resize(dimensions);
            highs_.resize(dimensions);
            sums_.resize(dimensions);
            shifts_.resize(dimensions);
            squares_.resize(dimensions);
            counts_.resize(dimensions);
        } catch (std::bad_alloc const&) {
            return false;
        }
        dimensions_ = dimensions;
        family_ = family;
        bits_ = bits == 4 ? 4 : 8;
        forget();
        return true;
    }

    /// Widens the ranges by one sample. Values that are not finite are skipped.
    void learn(float const* vector) noexcept {
        for (std::size_t d = 0; d != dimensions_; ++d) {
            float const value = vector[d];
            if (!std::isfinite(value))
                continue;
            lows_[d] = std::min(lows_[d], value);
            highs_[d] = std::max(highs_[d], value);
            // Sums of the values less the first one, so that a large common offset costs no precision.
            if (!counts_[d])
                shifts_[d] = value;
            double const shifted = double(value) - shifts_[d];
            sums_[d] += shifted;
            squares_[d] += shifted * shifted;
            ++counts_[d];
        }
    }

    /// Forms the quantizer of the samples learned so far, leaving dimensions out of the codes where the file
    /// comment says; the samples stay. Null on success, else the message of the failure (memory).
    char const* finish(scalar_quantizer_t& out) const noexcept {
        float const top = bits_ == 4 ? 15.f : 255.f;
        std::vector<float> lows, steps;
        std::vector<std::uint32_t> coded;
        try {
            lows.resize(dimensions_);
            steps.resize(dimensions_);
            coded.resize(dimensions_);
        } catch (std::bad_alloc const&) {
            return "Out of memory!";
        }
        double noise = 0;
        for (std::size_t d = 0; d != dimensions_; ++d) {
            float low = lows_[d], high = highs_[d];
            if (!(low <= high))
                low = high = 0; // no finite sample
            float step = (high - low) / top;
            if (!std::isfinite(step) || step <= 0)
                step = 0;
            lows[d] = low;
            steps[d] = step;
            noise += double(step) * step / 12;
        }
        std::size_t const kept = choose_coded_(noise, lows, steps, coded);
        return scalar_quantizer_t::make(dimensions_, family_, bits_, lows.data(), steps.data(), coded.data(), kept,
                                        out);
    }

    /// Forgets every sample.
    void forget() noexcept {
        std::fill(lows_.begin(), lows_.end(), std::numeric_limits<float>::infinity());
        std::fill(highs_.begin(), highs_.end(), -std::numeric_limits<float>::infinity());
        std::fill(sums_.begin(), sums_.end(), 0.0);
        std::fill(squares_.begin(), squares_.end(), 0.0);
        std::fill(counts_.begin(), counts_.end(), std::uint64_t(0));
    }

  private:
    /// Picks the coded dimensions into `coded` and returns their count: all of them, unless leaving out the
    /// least varying ones makes a row a line shorter while they carry at most the rounding noise of the codes
    /// kept (`noise` is that of all the codes; see the file comment). Those left out get their mean as low end
    /// and a zero step.
    std::size_t choose_coded_(double noise, std::vector<float>& lows, std::vector<float>& steps,
                              std::vector<std::uint32_t>& coded) const noexcept {
        std::size_t const block = code_block(bits_);
        std::size_t keep = dimensions_;
        // The most dimensions a row one line shorter holds, a whole number of blocks (none for a row of one line).
        std::size_t const full_padded = (dimensions_ + block - 1) / block * block;
        std::size_t const largest_row_bytes =
            (bits_ == 8 ? full_padded : full_padded / 2) + scalar_quantizer_t::row_tail_bytes_k;
        std::size_t const lines = (largest_row_bytes + 63) / 64;
        std::size_t const shorter =
            lines > 1 ? ((lines - 1) * 64 - scalar_quantizer_t::row_tail_bytes_k) * (8 / bits_) / block * block : 0;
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
                double const count = double(counts_[d]);
                double const shifted_mean = count > 0 ? sums_[d] / count : 0;
                variance[d] = count > 0 ? std::max(0.0, squares_[d] / count - shifted_mean * shifted_mean) : 0;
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
                kept_noise -= double(steps[order[i]]) * steps[order[i]] / 12;
            }
            if (carried <= kept_noise && std::isfinite(carried)) {
                keep = shorter;
                for (std::size_t i = 0; i != leave; ++i) {
                    std::size_t const d = order[i];
                    double const count = double(counts_[d]);
                    float const mean = count > 0 ? static_cast<float>(shifts_[d] + sums_[d] / count) : 0.f;
                    lows[d] = std::isfinite(mean) ? mean : 0.f;
                    steps[d] = 0;
                }
                std::sort(order.begin() + std::ptrdiff_t(leave), order.end());
                std::copy(order.begin() + std::ptrdiff_t(leave), order.end(), coded.begin());
            }
        }
        if (keep == dimensions_)
            for (std::size_t d = 0; d != dimensions_; ++d)
                coded[d] = static_cast<std::uint32_t>(d);
        return keep;
    }

    std::size_t dimensions_ = 0;
    code_family_t family_ = code_family_t::l2sq;
    unsigned bits_ = 8;
    /// Ranges, sums and sums of squares (of the values less the first), first values and counts of the finite
    /// values seen since the last forget.
    std::vector<float> lows_, highs_;
    std::vector<double> sums_, squares_, shifts_;
    std::vector<std::uint64_t> counts_;
};

} // namespace korvane
} // namespace vemo
