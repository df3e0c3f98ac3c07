/*
 * Turns the index's scalar codes and kept inverse norms on and off, and learns the codes' value
 * ranges. set_codes and set_kept_norms check that a graph exists, clear their state when asked to
 * turn off, and otherwise call enable_codes_ or enable_norms_, which return null on success or an
 * error message. For codes, set_codes then calls learn_codes, which fits a quantizer from a sample
 * or from the stored vectors and re-encodes every live slot. All of these work on the shared
 * codes_, norms_, config_ and graph_, and learn_codes fails unless codes are already enabled.
 */
#pragma once
// Codes and kept norms: turned on and off, and the codes' ranges learned. Members of index_dense_gt defined
// apart from the class, which declares them.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

#include "dense/index_dense.h"
#include "quantization/quantizer_learner.h"

namespace vemo {
namespace korvane {

/// The family of codes that stands in for `metric`; false for a metric codes cannot serve.
inline bool code_family_of(metric_kind_t metric, code_family_t& family) noexcept {
    // Any other metric returns false and leaves family as it was.
    switch (metric) {
    case metric_kind_t::l2sq: family = code_family_t::l2sq; return true;
    case metric_kind_t::ip: family = code_family_t::ip; return true;
    case metric_kind_t::cos: family = code_family_t::cos; return true;
    default: return false;
    }
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::set_codes(std::size_t bits) -> error_t {
    if (!graph_)
        return error_t("Metric won't be initialized!");
    // Zero bits turns codes off: the codes are dropped and the config records zero.
    if (!bits) {
        codes_.reset();
        config_.code_bits = 0;
        return {};
    }
    if (char const* message = enable_codes_(bits))
        return error_t(message);
    return learn_codes();
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::set_kept_norms(bool on) -> error_t {
    if (!graph_)
        return error_t("Metric won't be initialized!");
    if (!on) {
        norms_.reset();
        config_.kept_norms = false;
        return {};
    }
    if (char const* message = enable_norms_())
        return error_t(message);
    return {};
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::learn_codes(float const* sample, std::size_t count) -> error_t {
    if (!codes_.enabled())
        return error_t("The index has no codes");
    // Only slots below the graph's size are scanned, both for learning and for encoding.
    std::size_t const stored = graph_->size();
    // Rows are reserved for the full capacity, so codes_.row(slot) exists for every stored slot.
    if (!codes_.reserve(graph_->capacity(), graph_->contexts_count()))
        return error_t("Out of memory!");
    std::vector<float> floats;
    try {
        floats.resize(dimensions());
    } catch (std::bad_alloc const&) {
        return error_t("Out of memory!");
    }
    quantizer_learner_t learner;
    if (!learner.reset(dimensions(), codes_.quantizer().family(), codes_.quantizer().bits()))
        return error_t("Out of memory!");
    std::size_t learned = 0;
    if (sample) {
        // Samples pass through the stored kind first, so that the ranges are those of the vectors as stored
        // (an i8 index under cos, for one, stores each vector scaled to unit length).
        std::vector<byte_t> converted;
        try {
            converted.resize(bytes_per_vector());
        } catch (std::bad_alloc const&) {
            return error_t("Out of memory!");
        }
        // The sample holds count vectors back to back, each dimensions() floats long; with 128
        // dimensions, vector 2 starts at float 256.
        for (std::size_t i = 0; i != count; ++i) {
            float const* vector = sample + i * dimensions();
            // If there is no import cast, or it fails, the raw sample floats are learned
            // unchanged.
            if (casts_.import_f32 && casts_.import_f32(reinterpret_cast<std::byte const*>(vector), dimensions(),
                                                       reinterpret_cast<std::byte*>(converted.data())))
                vector = as_floats_(converted.data(), floats.data());
            learner.learn(vector);
        }
        learned = count;
    } else {
        // Empty slots and slots without a vector are skipped, so learned counts only live vectors.
        for (std::size_t slot = 0; slot != stored; ++slot)
            if (graph_->node_at(slot) && vector_at_(slot)) {
                learner.learn(as_floats_(vector_at_(slot), floats.data()));
                ++learned;
            }
    }
    // With nothing learned, this returns success and leaves the current quantizer and learned flag
    // unchanged.
    if (!learned)
        return {};
    scalar_quantizer_t quantizer;
    if (char const* message = learner.finish(quantizer))
        return error_t(message);
    if (!codes_.adopt(std::move(quantizer)))
        return error_t("Out of memory!");
    scalar_quantizer_t const& adopted = codes_.quantizer();
    // Every live vector is encoded again with the new ranges, so stored codes match the adopted
    // quantizer.
    for (std::size_t slot = 0; slot != stored; ++slot)
        if (graph_->node_at(slot) && vector_at_(slot))
            adopted.encode(as_floats_(vector_at_(slot), floats.data()), codes_.row(slot));
    codes_.set_learned(true);
    return {};
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::enable_norms_() noexcept -> char const* {
    // Resetting first means any failure below leaves norms turned off.
    norms_.reset();
    if (metric_.metric_kind() != metric_kind_t::cos)
        return "Kept norms serve the cos metric only";
    scalar_kind_t const kind = metric_.scalar_kind();
    if (kind != scalar_kind_t::f32 && kind != scalar_kind_t::f16 && kind != scalar_kind_t::bf16 &&
        kind != scalar_kind_t::i8)
        return "Kept norms need vectors of f32, f16, bf16 or i8";
    // An inner-product kernel for the same dimensions and scalar kind is built, and its kernel is
    // kept in dot_kernel_.
    metric_punned_t const dot = metric_punned_t::builtin(dimensions(), metric_kind_t::ip, kind);
    if (!dot.has_function())
        return "Metric won't be initialized!";
    dot_kernel_ = reinterpret_cast<vexlane_metric_dense_punned_t>(dot.kernel());
    if (!norms_.reserve(graph_ ? graph_->capacity() : 0))
        return "Out of memory!";
    norms_.enable();
    metric_proxy_t const proxy(*this);
    // The scan is bounded by both size and capacity, and is empty when there is no graph.
    std::size_t const stored = graph_ ? std::min(graph_->size(), graph_->capacity()) : 0;
    for (std::size_t slot = 0; slot != stored; ++slot)
        if (graph_->node_at(slot) && vector_at_(slot))
            norms_.set(slot, proxy.inverse_norm(vector_at_(slot)));
    config_.kept_norms = true;
    return nullptr;
}

template <typename key_at, typename slot_at>
auto index_dense_gt<key_at, slot_at>::enable_codes_(std::size_t bits) noexcept -> char const* {
    // Only 8 or 4 bits per dimension are accepted.
    if (bits != 8 && bits != 4)
        return "Codes have 8 or 4 bits per dimension";
    code_family_t family;
    if (!code_family_of(metric_.metric_kind(), family))
        return "Codes need the l2sq, ip or cos metric";
    scalar_kind_t const kind = metric_.scalar_kind();
    // Vectors of any kind but f32 must have an export cast to floats, or the codes cannot read
    // them.
    if (kind != scalar_kind_t::f32 && !casts_.export_f32)
        return "Codes need vectors of f64, f32, f16, bf16 or i8";
    // If enabling or reserving fails, the codes are reset so they are never left half set up, and
    // config_.code_bits changes only on success.
    if (!codes_.enable(dimensions(), family, static_cast<unsigned>(bits)) ||
        !codes_.reserve(graph_ ? graph_->capacity() : 0, graph_ ? graph_->contexts_count() : 0)) {
        codes_.reset();
        return "Out of memory!";
    }
    config_.code_bits = bits;
    return nullptr;
}

} // namespace korvane
} // namespace vemo
