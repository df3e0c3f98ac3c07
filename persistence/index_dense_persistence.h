#pragma once
// Saving, loading and viewing the dense index: the operations `save`, `load` and `view` that
// index_dense_gt declares, and the checks the reader runs on a file before trusting it. `load` and `view`
// are one reader over two byte sources (persistence/file_sources.h): a stream it copies from, a mapping it
// points into.
//
// A file is untrusted input. Before a size read from it is used, the reader checks that it cannot
// overflow and that the bytes it claims are still in the file, so that a damaged or hostile file ends in
// an error, never in a read or an allocation beyond what its length implies. After the nodes are in place
// and before anything can search them, the graph is validated as a whole (graph/graph_validation.h): every
// level, every neighbour count and slot, and the entry point. A reader that fails leaves the index empty
// (keeping the metric and configuration it reached), so that it can be reserved and filled again.
//
// An index whose codes are learned saves them after the nodes (index_file_format.h): a reader with codes of
// the same width takes the quantizer and the rows from there (a view borrows the rows from the mapping)
// instead of learning them again; every other reader stops after the nodes, as readers before the section did.
// Such an index is saved with its slots in breadth-first order, which the section says, so that a reader with
// codes need not renumber them (save_order_t).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/aligned_allocator.h"
#include "core/memory_mapped_file.h"
#include "dense/index_dense.h"
#include "graph/graph_config.h"
#include "graph/graph_order.h"
#include "graph/graph_validation.h"
#include "metrics/casts.h"
#include "metrics/metric_punned.h"
#include "metrics/scalar_kind.h"
#include "persistence/file_sources.h"
#include "persistence/file_streams.h"
#include "persistence/index_file_format.h"

namespace vemo {
namespace korvane {
namespace persistence {

/// Messages of the checks the readers add to those of the format's definition.
constexpr char const* metric_unusable_k = "Metric in the file can't be initialized";
constexpr char const* row_size_mismatch_k = "File is corrupted and its rows don't match the vector size";
constexpr char const* rows_beyond_file_k = "File is corrupted and claims more vectors than it holds";
constexpr char const* too_many_nodes_k = "File is corrupted and has more nodes than slots can number";
constexpr char const* connectivity_too_large_k = "File is corrupted and its connectivity is too large";
constexpr char const* invalid_levels_k = "File is corrupted and has invalid node levels";
constexpr char const* invalid_links_k = "File is corrupted and has invalid neighbour lists";
constexpr char const* invalid_entry_point_k = "File is corrupted and its entry point is out of range";
constexpr char const* vectors_out_of_memory_k = "Failed to allocate memory for vectors";
constexpr char const* nodes_out_of_memory_k = "Failed to allocate memory for nodes";

/// Checks the dense header's magic, version and kinds in the order the format defines, translating the
/// scalar codes of legacy files in place. Null when the header is acceptable.
inline char const* check_dense_header(dense_file_header_t& header) noexcept {
    if (std::memcmp(header.magic, index_file_magic_k, index_file_magic_length_k) != 0)
        return "Magic header mismatch - the file isn't an index";
    if (header.version_major != index_file_version_major_k)
        return "File format may be different, please rebuild";
    if (header.version_minor <= index_file_last_legacy_minor_k) {
        header.scalar_kind = static_cast<std::uint8_t>(scalar_kind_from_legacy_code(header.scalar_kind));
        header.key_kind = static_cast<std::uint8_t>(scalar_kind_from_legacy_code(header.key_kind));
        header.slot_kind = static_cast<std::uint8_t>(scalar_kind_from_legacy_code(header.slot_kind));
        header.version_minor = 10;
        header.version_patch = 0;
    }
    if (header.key_kind != static_cast<std::uint8_t>(scalar_kind_t::u64))
        return "Key type doesn't match, consider rebuilding";
    if (header.slot_kind != static_cast<std::uint8_t>(scalar_kind_t::u32))
        return "Slot type doesn't match, consider rebuilding";
    return nullptr;
}

/// Forms the metric the header describes and checks it against the matrix. A metric that the validity
/// test refuses, or one without a function for an index that holds vectors, could never be searched.
inline char const* form_metric(dense_file_header_t const& header, std::uint64_t rows, std::uint64_t row_bytes,
                               index_dense_serialization_config_t config, metric_punned_t& metric) noexcept {
    metric = metric_punned_t::builtin(static_cast<std::size_t>(header.dimensions),
                                      static_cast<metric_kind_t>(header.metric_kind),
                                      static_cast<scalar_kind_t>(header.scalar_kind));
    bool const holds_entries = rows || header.count_present || header.count_deleted;
    if (!metric.usable() || (holds_entries && !metric.has_function()))
        return metric_unusable_k;
    std::size_t const vector_bytes = metric.bytes_per_vector();
    if (vector_bytes == SIZE_MAX)
        return row_size_mismatch_k;
    if (!config.skip_vectors && row_bytes != vector_bytes)
        return row_size_mismatch_k;
    return nullptr;
}

/// The graph configuration of the header, with the defaults and checks of a new graph, and limits that
/// keep every list and node size representable (a list's count is a 32-bit number).
inline char const* graph_config_from_header(graph_file_header_t const& header, index_config_t& config) noexcept {
    config = normalized_config(index_config_t{static_cast<std::size_t>(header.connectivity),
                                              static_cast<std::size_t>(header.base_connectivity)});
    if (char const* message = config_error(config))
        return message;
    if (config.connectivity > UINT32_MAX || config.base_connectivity > UINT32_MAX)
        return connectivity_too_large_k;
    return nullptr;
}

/// The top level as the graph holds it; false when the header's value is not a sign-extended 16-bit level.
inline bool top_level_from_header(graph_file_header_t const& header, std::int16_t& level) noexcept {
    level = static_cast<std::int16_t>(header.top_level & 0xFFFF);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(level)) == header.top_level;
}

constexpr char const* codes_mismatch_k = "File is corrupted and its codes don't match its index";
constexpr char const* codes_beyond_file_k = "File is corrupted and its codes claim more bytes than it holds";
constexpr char const* codes_unreadable_k = "Failed to read the codes";

/// Bytes of the quantizer's parameters in the codes section; false when they overflow.
inline bool codes_parameters_bytes(std::uint64_t dimensions, std::uint64_t coded, std::uint64_t& bytes) noexcept {
    std::uint64_t ranges, dimensions_bytes;
    return checked_multiply(dimensions, 2 * sizeof(float), ranges) &&
           checked_multiply(coded, sizeof(std::uint32_t), dimensions_bytes) &&
           checked_add(ranges, dimensions_bytes, bytes);
}

/// Writes from a zeroed block, for slots whose vector is missing; keeps the rows of the file aligned.
inline bool write_zeros(output_file_t& file, std::size_t length) noexcept {
    static char const zeros[4096] = {};
    for (std::size_t chunk; length; length -= chunk) {
        chunk = std::min(length, sizeof(zeros));
        if (!file.write(zeros, chunk))
            return false;
    }
    return true;
}

/// Writes the codes section of `rows` rows of `stride` bytes (`row(slot)` gives each) for a section that
/// starts `before` bytes into the index, saying whether the nodes are in breadth-first order; false when a
/// write fails.
template <typename row_at>
bool write_codes_section(output_file_t& file, scalar_quantizer_t const& quantizer, bool breadth_first,
                         std::uint64_t before, std::uint64_t rows, std::uint64_t stride, row_at&& row) noexcept {
    codes_file_header_t header;
    std::memcpy(header.magic, codes_section_magic_k, codes_section_magic_length_k);
    header.family = static_cast<std::uint8_t>(quantizer.family());
    header.bits = static_cast<std::uint8_t>(quantizer.bits());
    header.flags = breadth_first ? codes_flag_breadth_first_k : 0;
    header.dimensions = quantizer.dimensions();
    header.coded = quantizer.coded();
    header.rows = rows;
    header.stride = stride;
    std::uint64_t parameters = 0;
    codes_parameters_bytes(header.dimensions, header.coded, parameters);
    std::uint64_t const unpadded = codes_header_bytes_k + parameters;
    header.rows_offset = unpadded + (64 - (before + unpadded) % 64) % 64;
    header.section_bytes = header.rows_offset + rows * stride;
    char bytes[codes_header_bytes_k];
    encode_codes_file_header(header, bytes);
    std::size_t const dimensions = quantizer.dimensions();
    if (!file.write(bytes, sizeof(bytes)) || !file.write(quantizer.lows(), dimensions * sizeof(float)) ||
        !file.write(quantizer.steps(), dimensions * sizeof(float)) ||
        !file.write(quantizer.coded_dimensions(), quantizer.coded() * sizeof(std::uint32_t)) ||
        !write_zeros(file, static_cast<std::size_t>(header.rows_offset - unpadded)))
        return false;
    for (std::uint64_t slot = 0; slot != rows; ++slot)
        if (!file.write(row(slot), static_cast<std::size_t>(stride)))
            return false;
    return true;
}

/// The order a save writes the slots in. An index with codes writes them breadth-first (graph/graph_order.h),
/// the order its reader would renumber them into, and says so in the codes section: the reader then keeps the
/// file's numbering instead of renumbering every node, which cost more than the rest of the load. Written
/// breadth-first, position i of the file holds the graph's slot `slot(i)`, and a neighbour list's slot s is
/// written as `renumbered(s)`; otherwise every slot keeps its number.
class save_order_t {
  public:
    /// Finds the graph's breadth-first order, and when `renumber` takes it unless the graph is in it already.
    /// False when the memory for it can't be had: the slots then keep their numbers, which is still a valid file.
    template <typename graph_at> bool plan(graph_at const& graph, bool renumber) noexcept {
        std::size_t const size = graph.size();
        if (!size || !order_.allocate(size))
            return false;
        breadth_first_order(graph, order_);
        bool identity = true;
        for (std::size_t slot = 0; identity && slot != size; ++slot)
            identity = order_[slot] == slot;
        if (identity) {
            breadth_first_ = true;
            return true;
        }
        if (!renumber || !renumbering_.allocate(size))
            return false;
        std::memcpy(renumbering_.data(), order_.data(), size * sizeof(std::uint32_t));
        renumbering_.invert();
        breadth_first_ = renumbers_ = true;
        return true;
    }

    /// Whether the file's slots are in breadth-first order (renumbered, or so already).
    bool breadth_first() const noexcept { return breadth_first_; }
    /// Whether the slots are written in another order than their own.
    bool renumbers() const noexcept { return renumbers_; }
    /// The graph's slot written at `position`.
    std::size_t slot(std::size_t position) const noexcept { return renumbers_ ? order_[position] : position; }
    /// The number under which the file knows the graph's slot `slot`.
    std::uint32_t renumbered(std::uint32_t slot) const noexcept { return renumbers_ ? renumbering_[slot] : slot; }
    /// Renumbered, consecutive positions are slots anywhere in memory, each a cache miss of its own: asks for the
    /// bytes of the slot a few positions ahead (`address(slot)` says where they lie), so that several misses are
    /// in flight at once rather than one after another.
    template <typename address_at> void prefetch_ahead(std::size_t position, address_at&& address) const noexcept {
        if (renumbers_ && position + ahead_k < order_.size())
            __builtin_prefetch(address(order_[position + ahead_k]));
    }

  private:
    static constexpr std::size_t ahead_k = 8;
    slot_permutation_t order_;
    slot_permutation_t renumbering_;
    bool breadth_first_ = false;
    bool renumbers_ = false;
};

} // namespace persistence

template <typename key_at, typename slot_at>
template <typename file_at>
auto index_dense_gt<key_at, slot_at>::save(file_at& file) const {
    return save(file, index_dense_serialization_config_t{});
}

template <typename key_at, typename slot_at>
template <typename file_at, typename config_at>
auto index_dense_gt<key_at, slot_at>::save(file_at& file, config_at config) const {
    static_assert(std::is_same<file_at, output_file_t>::value && std::is_same<config_at, index_dense_serialization_config_t>::value,
                  "an index is saved to an output_file_t with an index_dense_serialization_config_t");
    serialization_result_t result;
    bool const opened_here = !file.is_open();
    if (opened_here) {
        result = file.open_if_not();
        if (!result)
            return result;
    }

    // Whatever the outcome of the writes, a file this call opened is closed here: the close commits it,
    // and its failure is the save's failure. A failed write makes the close discard the file instead.
    auto finish = [&](serialization_result_t written) {
        if (opened_here) {
            serialization_result_t closed = file.close();
            if (written && !closed)
                return closed;
            // The write's own message is the one reported; the close only confirms the discard.
            closed.error.release();
        }
        return written;
    };
    auto fail = [&](char const* message) {
        serialization_result_t failed;
        failed.error = message;
        return finish(std::move(failed));
    };

    std::uint64_t const rows = graph_ ? graph_->size() : 0;
    std::uint64_t const row_bytes = bytes_per_vector();
    // Only a file with codes can say its nodes are in breadth-first order, so only such a file is written in it.
    persistence::save_order_t order;
    if (codes_.learned() && rows)
        order.plan(*graph_, !config.keep_slot_order);

    if (!config.skip_vectors) {
        if (config.wide_matrix_dims) {
            std::uint64_t dims[2] = {rows, row_bytes};
            if (!file.write(dims, sizeof(dims)))
                return fail(failed_to_serialize_k);
        } else {
            if (row_bytes > UINT32_MAX)
                return fail(failed_to_serialize_k);
            std::uint32_t dims[2] = {static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(row_bytes)};
            if (!file.write(dims, sizeof(dims)))
                return fail(failed_to_serialize_k);
        }
        for (std::uint64_t position = 0; position != rows; ++position) {
            std::size_t const slot = order.slot(static_cast<std::size_t>(position));
            order.prefetch_ahead(static_cast<std::size_t>(position), [&](std::size_t ahead) {
                return ahead < vector_pointers_length_ ? vector_at_(ahead) : nullptr;
            });
            byte_t const* vector = slot < vector_pointers_length_ ? vector_at_(slot) : nullptr;
            if (!(vector ? file.write(vector, row_bytes) : persistence::write_zeros(file, row_bytes)))
                return fail(failed_to_serialize_k);
        }
    }

    {
        std::uint64_t const deleted = free_list_.size() + pending_.size();
        dense_file_header_t const header =
            make_dense_file_header(metric_.metric_kind(), metric_.scalar_kind(), rows - deleted, deleted,
                                   metric_.dimensions(), config_.multi_keys);
        char bytes[dense_header_bytes_k];
        encode_dense_file_header(header, bytes);
        if (!file.write(bytes, sizeof(bytes)))
            return fail(failed_to_serialize_k);
    }

    {
        graph_file_header_t header;
        index_config_t const graph_config =
            graph_ ? graph_->config() : normalized_config({config_.connectivity, config_.base_connectivity});
        header.size = rows;
        header.connectivity = graph_config.connectivity;
        header.base_connectivity = graph_config.base_connectivity;
        std::int64_t const top_level = graph_ ? graph_->top_level() : -1;
        header.top_level = static_cast<std::uint64_t>(top_level);
        header.entry_point = graph_ ? order.renumbered(static_cast<std::uint32_t>(graph_->entry_point())) : 0;
        char bytes[graph_header_bytes_k];
        encode_graph_file_header(header, bytes);
        if (!file.write(bytes, sizeof(bytes)))
            return fail("Failed to serialize the header into stream");
    }
    if (!rows)
        return finish(std::move(result));

    auto const tape_of = [&](std::size_t slot) { return graph_->node_at(slot).tape(); };
    std::int16_t highest_level = 0;
    for (std::uint64_t position = 0; position != rows; ++position) {
        order.prefetch_ahead(static_cast<std::size_t>(position), tape_of);
        auto const node = graph_->node_at(order.slot(static_cast<std::size_t>(position)));
        if (!node)
            return fail(failed_to_serialize_k);
        std::int16_t const level = node.level();
        if (!file.write(&level, sizeof(level)))
            return fail(failed_to_serialize_k);
        highest_level = std::max(highest_level, level);
    }
    // A renumbered node is written from a copy whose lists name the file's numbers: room for the largest.
    std::vector<char> renumbered_node;
    if (order.renumbers()) {
        try {
            renumbered_node.resize(graph_->node_bytes(highest_level));
        } catch (std::bad_alloc const&) {
            return fail("Out of memory!");
        }
    }
    std::uint64_t nodes_bytes = 0;
    for (std::uint64_t position = 0; position != rows; ++position) {
        order.prefetch_ahead(static_cast<std::size_t>(position), tape_of);
        auto const node = graph_->node_at(order.slot(static_cast<std::size_t>(position)));
        std::size_t const bytes = graph_->node_bytes(node);
        char const* tape = node.tape();
        if (order.renumbers()) {
            std::memcpy(renumbered_node.data(), tape, bytes);
            typename graph_t::node_t const copy(renumbered_node.data());
            for (typename graph_t::level_t level = 0; level <= copy.level(); ++level) {
                auto list = graph_->list_at(copy, level);
                for (std::size_t i = 0, count = list.size(); i != count; ++i)
                    list.set(i, order.renumbered(list[i]));
            }
            tape = renumbered_node.data();
        }
        if (!file.write(tape, bytes))
            return fail(failed_to_serialize_k);
        nodes_bytes += bytes;
    }

    // The codes, when every row is written: a reader with the same codes takes them instead of learning them
    // again. The rows start at a multiple of 64 bytes from the start of the index.
    if (codes_.learned()) {
        std::uint64_t const before = (config.skip_vectors ? 0
                                      : (config.wide_matrix_dims ? wide_matrix_dims_bytes_k : matrix_dims_bytes_k) +
                                            rows * row_bytes) +
                                     dense_header_bytes_k + graph_header_bytes_k + rows * node_level_bytes_k +
                                     nodes_bytes;
        if (!persistence::write_codes_section(
                file, codes_.quantizer(), order.breadth_first(), before, rows, codes_.stride(),
                [&](std::uint64_t position) {
                    order.prefetch_ahead(static_cast<std::size_t>(position),
                                         [&](std::size_t slot) { return codes_.row(slot); });
                    return codes_.row(order.slot(static_cast<std::size_t>(position)));
                }))
            return fail(failed_to_serialize_k);
    }
    return finish(std::move(result));
}

template <typename key_at, typename slot_at>
std::size_t index_dense_gt<key_at, slot_at>::begin_reading_(std::size_t& insertion_threads,
                                                            std::size_t& search_threads) {
    // The thread counts outlive the emptying, so that a reloaded index serves as many threads as before.
    if (graph_) {
        insertion_threads = graph_->limits().insertion_threads;
        search_threads = graph_->limits().search_threads;
    } else
        insertion_threads = search_threads = std::thread::hardware_concurrency();
    empty_for_reading_();
    return std::max(insertion_threads, search_threads);
}

template <typename key_at, typename slot_at>
void index_dense_gt<key_at, slot_at>::empty_for_reading_() {
    std::unique_lock<std::shared_mutex> key_lock(key_table_mutex_);      // guards key_table_
    std::lock_guard<std::mutex> free_lock(free_list_mutex_);            // guards free_list_
    std::lock_guard<std::mutex> threads_lock(available_threads_mutex_); // guards available_threads_
    if (graph_)
        graph_->reset();
    key_table_.clear();
    free_vector_pointers_();
    free_list_.clear();
    pending_.clear();
    vector_arena_.reset();
    mapped_vectors_.reset();
    // Rows borrowed from a viewed file go with the graph's mapping.
    codes_.forget_borrowed();
    codes_.set_learned(false);
    available_threads_.reset();
    threads_count_ = 0;
}

/// Checks the dense header, then takes the metric it describes, a conversion buffer for `contexts`
/// threads and an empty graph.
template <typename key_at, typename slot_at>
template <typename header_at, typename config_at>
char const* index_dense_gt<key_at, slot_at>::adopt_dense_header_(header_at& header, std::uint64_t rows,
                                                                 std::uint64_t row_bytes, config_at config,
                                                                 std::size_t contexts) {
    if (char const* message = persistence::check_dense_header(header))
        return message;
    config_.multi_keys = header.multi_keys;
    metric_punned_t metric;
    if (char const* message = persistence::form_metric(header, rows, row_bytes, config, metric))
        return message;
    metric_ = metric;

    {
        std::size_t const vector_bytes = metric_.bytes_per_vector();
        std::size_t buffer_length = 0;
        byte_t* buffer = nullptr;
        if (!vector_bytes || contexts <= SIZE_MAX / vector_bytes) {
            buffer_length = contexts * vector_bytes;
            buffer = aligned_allocator_gt<byte_t, 64>{}.allocate(buffer_length);
        }
        if (!buffer)
            return "Failed to allocate memory for the casts";
        free_conversion_buffer_();
        conversion_buffer_ = buffer;
        conversion_buffer_length_ = buffer_length;
        casts_ = casts_punned_t::make(metric_.scalar_kind());
    }

    if (graph_)
        graph_->reset();
    else {
        char* storage = aligned_allocator_gt<char, 64>{}.allocate(sizeof(graph_t));
        if (!storage)
            return "Failed to allocate memory for the index";
        index_config_t graph_config = normalized_config({config_.connectivity, config_.base_connectivity});
        if (config_error(graph_config))
            graph_config = normalized_config({});
        graph_ = new (storage) graph_t(graph_config);
    }
    return nullptr;
}

/// Hands out `contexts` thread ids and rebuilds the key table and the free list.
template <typename key_at, typename slot_at>
char const* index_dense_gt<key_at, slot_at>::finish_reading_(std::size_t contexts, scalar_quantizer_t* stored) {
    {
        threads_ring_t ring;
        if (!ring.reserve(contexts))
            return "Failed to allocate memory for the available threads!";
        for (std::size_t id = 0; id != contexts; ++id)
            ring.push(id);
        std::lock_guard<std::mutex> lock(available_threads_mutex_); // guards available_threads_
        available_threads_ = std::move(ring);
        threads_count_ = contexts;
    }
    // Rebuilding the key table and the free list can run out of memory; the error still escapes as an
    // exception, but from an empty index rather than one whose entries no lookup finds.
    try {
        reindex_keys_();
    } catch (...) {
        empty_for_reading_();
        throw;
    }
    // An index that walks on codes takes the file's quantizer when the file has one of its width, and
    // otherwise learns one again from the vectors read.
    if (config_.code_bits) {
        if (char const* message = enable_codes_(config_.code_bits))
            return message;
        if (stored) {
            if (!codes_.fits(*stored))
                return persistence::codes_mismatch_k;
            if (!codes_.adopt(std::move(*stored)))
                return "Out of memory!";
        } else if (error_t error = learn_codes())
            return error.release();
    }
    // Nor are kept norms: they are computed again from the vectors read.
    if (config_.kept_norms)
        if (char const* message = enable_norms_())
            return message;
    return nullptr;
}

/// Allocates the table of `rows` vector pointers, for the reader to fill; false when it cannot be had.
template <typename key_at, typename slot_at>
bool index_dense_gt<key_at, slot_at>::address_vectors_(std::uint64_t rows) {
    vector_pointers_ = aligned_allocator_gt<byte_t*, 64>{}.allocate(static_cast<std::size_t>(rows));
    if (!vector_pointers_)
        return false;
    vector_pointers_length_ = static_cast<std::size_t>(rows);
    return true;
}

/// The one reader of an index file, over a stream or a mapping (persistence/file_sources.h). It walks the
/// file's sections in order and checks every count the file claims against the bytes that remain before it
/// allocates or reads anything by that count. A copying source gets storage from the index for each
/// section; a mapping source lends its bytes in place, and its vector pointers are set at the end, once the
/// graph has shown how many rows the index holds.
template <typename key_at, typename slot_at>
template <typename source_at, typename config_at>
auto index_dense_gt<key_at, slot_at>::read_(source_at& source, config_at config) {
    serialization_result_t result;
    std::size_t insertion_threads, search_threads;
    std::size_t const contexts = begin_reading_(insertion_threads, search_threads);

    // Every failure from here on leaves the index empty: a graph whose nodes outnumber its vectors, or
    // whose links were never checked, must not be searched or grown. Emptying the graph also releases a
    // mapping it took over.
    auto fail = [&](char const* message) {
        empty_for_reading_();
        result.error = message;
        return std::move(result);
    };
    reading_messages_t const& messages = source_at::messages_k;
    if (char const* message = source.open())
        return fail(message);

    std::uint64_t rows = 0, row_bytes = 0;
    if (!config.skip_vectors) {
        if (config.wide_matrix_dims) {
            char dimensions[wide_matrix_dims_bytes_k];
            if (!source.read(dimensions, sizeof(dimensions)))
                return fail(messages.wide_dimensions);
            rows = file_format::get<std::uint64_t>(dimensions, 0);
            row_bytes = file_format::get<std::uint64_t>(dimensions, 8);
        } else {
            char dimensions[matrix_dims_bytes_k];
            if (!source.read(dimensions, sizeof(dimensions)))
                return fail(messages.narrow_dimensions);
            rows = file_format::get<std::uint32_t>(dimensions, 0);
            row_bytes = file_format::get<std::uint32_t>(dimensions, 4);
        }
    }

    std::uint64_t matrix_bytes;
    if (!checked_multiply(rows, row_bytes, matrix_bytes) || matrix_bytes > source.remaining())
        return fail(messages.matrix);
    char const* matrix = nullptr;
    if constexpr (source_at::copies_k) {
        // Rows of no bytes cost a pointer each all the same: the pointers too must be paid for by the file.
        std::uint64_t pointers_bytes;
        if (!checked_multiply(rows, sizeof(byte_t*), pointers_bytes) || pointers_bytes > source.remaining())
            return fail(persistence::rows_beyond_file_k);
        if (!address_vectors_(rows))
            return fail("Failed to allocate memory to address vectors");
        // Mapped, the rows stay in the file's cached pages: a copy would touch as much new memory as the file's
        // matrix, which cost most of a large load (fresh pages are slow to fault in on some virtual machines).
        char* const mapped = config.map_vectors && rows && row_bytes
                                 ? source.map_next(static_cast<std::size_t>(matrix_bytes), mapped_vectors_)
                                 : nullptr;
        for (std::uint64_t slot = 0; mapped && slot != rows; ++slot)
            vector_pointers_[slot] = reinterpret_cast<byte_t*>(mapped + slot * row_bytes);
        for (std::uint64_t slot = 0; !mapped && slot != rows; ++slot) {
            byte_t* vector = vector_arena_.allocate(static_cast<std::size_t>(row_bytes));
            if (!vector && row_bytes)
                return fail(persistence::vectors_out_of_memory_k);
            vector_pointers_[slot] = vector;
            if (!source.read(vector, static_cast<std::size_t>(row_bytes)))
                return fail(messages.matrix);
        }
    } else
        matrix = source.in_place(static_cast<std::size_t>(matrix_bytes));

    char header_bytes[dense_header_bytes_k];
    if (!source.read(header_bytes, sizeof(header_bytes)))
        return fail(messages.dense_header);
    dense_file_header_t header = decode_dense_file_header(header_bytes);
    if (char const* message = adopt_dense_header_(header, rows, row_bytes, config, contexts))
        return fail(message);

    char graph_header_bytes[graph_header_bytes_k];
    if (!source.read(graph_header_bytes, sizeof(graph_header_bytes)))
        return fail(messages.graph_header);
    graph_file_header_t const graph_header = decode_graph_file_header(graph_header_bytes);
    // A file of no nodes leaves the graph as adopt_dense_header_ left it: empty, and never immutable.
    if (graph_header.size)
        if (char const* message = read_graph_(source, graph_header))
            return fail(message);

    if (graph_->size() != rows)
        return fail("Index size and the number of vectors doesn't match");
    if (!graph_->try_reserve({static_cast<std::size_t>(rows), insertion_threads, search_threads}))
        return fail("Failed to reserve memory for the index");
    if constexpr (!source_at::copies_k) {
        if (!address_vectors_(rows))
            return fail("Failed to allocate memory to address vectors");
        for (std::uint64_t slot = 0; slot != rows; ++slot)
            vector_pointers_[slot] = const_cast<byte_t*>(matrix + slot * row_bytes);
    }

    // Walks on codes read a node's neighbours' rows one after another; numbered in the order walks meet
    // them, the rows and tapes of neighbours sit together. Before finish_reading_, which indexes the keys
    // and writes the code rows by slot. A mapping's nodes can't be moved, and an index without codes keeps
    // the file's order (its vectors would stay where the file put them anyway).
    // The codes section's quantizer first: it may say the nodes are in that order already.
    scalar_quantizer_t stored;
    bool found = false, ordered = false;
    if (config_.code_bits && rows && !config.ignore_stored_codes)
        if (char const* message = read_codes_parameters_(source, rows, stored, found, ordered))
            return fail(message);
    slot_permutation_t renumbering;
    bool renumbered = false;
    if constexpr (source_at::copies_k)
        if (config_.code_bits && rows && !ordered) {
            if (char const* message = renumber_breadth_first(*graph_, renumbering))
                return fail(message);
            renumbering.renumber(vector_pointers_);
            renumbered = true;
        }

    if (char const* message = finish_reading_(contexts, found ? &stored : nullptr))
        return fail(message);
    if (found)
        if (char const* message = read_code_rows_(source, rows, renumbered ? &renumbering : nullptr))
            return fail(message);
    return result;
}

template <typename key_at, typename slot_at>
template <typename source_at>
char const* index_dense_gt<key_at, slot_at>::read_codes_parameters_(source_at& source, std::uint64_t rows,
                                                                    scalar_quantizer_t& stored, bool& found,
                                                                    bool& ordered) {
    found = ordered = false;
    code_family_t family;
    if (!code_family_of(metric_.metric_kind(), family))
        return nullptr; // finish_reading_ refuses codes for this metric
    char bytes[codes_header_bytes_k];
    if (source.remaining() < codes_header_bytes_k || !source.read(bytes, sizeof(bytes)))
        return nullptr;
    codes_file_header_t const header = decode_codes_file_header(bytes);
    if (!is_codes_section(header) || header.bits != config_.code_bits)
        return nullptr;

    // Every size against the index and the others before any is used, then the whole section against what
    // remains of the file, so that a hostile header costs neither a read nor an allocation.
    std::uint64_t parameters, unpadded, rows_bytes, section_bytes;
    if (header.family != static_cast<std::uint8_t>(family) || header.dimensions != dimensions() ||
        header.rows != rows || header.coded > header.dimensions || header.stride % 64 != 0 || !header.stride)
        return persistence::codes_mismatch_k;
    if (!persistence::codes_parameters_bytes(header.dimensions, header.coded, parameters) ||
        !checked_add(codes_header_bytes_k, parameters, unpadded) || header.rows_offset < unpadded ||
        header.rows_offset - unpadded >= 64 || !checked_multiply(header.rows, header.stride, rows_bytes) ||
        !checked_add(header.rows_offset, rows_bytes, section_bytes) || section_bytes != header.section_bytes)
        return persistence::codes_mismatch_k;
    if (section_bytes - codes_header_bytes_k > source.remaining())
        return persistence::codes_beyond_file_k;

    std::vector<float> lows, steps;
    std::vector<std::uint32_t> coded;
    try {
        lows.resize(static_cast<std::size_t>(header.dimensions));
        steps.resize(static_cast<std::size_t>(header.dimensions));
        coded.resize(static_cast<std::size_t>(header.coded));
    } catch (std::bad_alloc const&) {
        return "Out of memory!";
    }
    char padding[64];
    if (!source.read(lows.data(), lows.size() * sizeof(float)) ||
        !source.read(steps.data(), steps.size() * sizeof(float)) ||
        !source.read(coded.data(), coded.size() * sizeof(std::uint32_t)) ||
        !source.read(padding, static_cast<std::size_t>(header.rows_offset - unpadded)))
        return persistence::codes_unreadable_k;
    if (scalar_quantizer_t::make(lows.size(), family, header.bits, lows.data(), steps.data(), coded.data(),
                                 coded.size(), stored))
        return persistence::codes_mismatch_k;
    if ((stored.row_bytes() + 63) / 64 * 64 != header.stride)
        return persistence::codes_mismatch_k;
    found = true;
    ordered = header.flags & codes_flag_breadth_first_k;
    return nullptr;
}

template <typename key_at, typename slot_at>
template <typename source_at, typename permutation_at>
char const* index_dense_gt<key_at, slot_at>::read_code_rows_(source_at& source, std::uint64_t rows,
                                                             permutation_at* renumbering) {
    std::size_t const stride = codes_.stride();
    if constexpr (source_at::copies_k) {
        // The rows lie in the store as in the file: one read. Renumbered, each then moves to its new slot along
        // the permutation's cycles: moved while read, every row would fault in a page of the store at random.
        if (!source.read(codes_.row(0), static_cast<std::size_t>(rows * stride)))
            return persistence::codes_unreadable_k;
        if (renumbering) {
            std::vector<std::uint8_t> carried, displaced;
            try {
                carried.resize(stride);
                displaced.resize(stride);
            } catch (std::bad_alloc const&) {
                return "Out of memory!";
            }
            renumbering->renumber(
                [&](std::size_t slot) {
                    // Each read is written before the next read: two buffers in turns hold them.
                    std::swap(carried, displaced);
                    std::memcpy(carried.data(), codes_.row(slot), stride);
                    return carried.data();
                },
                [&](std::size_t slot, std::uint8_t* row) { std::memcpy(codes_.row(slot), row, stride); });
        }
    } else {
        char const* in_place = source.in_place(static_cast<std::size_t>(rows * stride));
        if (!in_place)
            return persistence::codes_beyond_file_k;
        codes_.borrow(reinterpret_cast<std::uint8_t const*>(in_place), static_cast<std::size_t>(rows));
    }
    codes_.set_learned(true);
    return nullptr;
}

/// Reads the levels and the nodes of a graph header of at least one node into the empty graph, and checks
/// the graph as a whole before anything can search it.
template <typename key_at, typename slot_at>
template <typename source_at, typename header_at>
char const* index_dense_gt<key_at, slot_at>::read_graph_(source_at& source, header_at const& header) {
    reading_messages_t const& messages = source_at::messages_k;
    std::uint64_t const nodes_count = header.size;
    if (nodes_count >= graph_t::slot_limit_k)
        return persistence::too_many_nodes_k;

    // A stream holds the levels on its way to the nodes and reads them before it looks at the configuration;
    // a mapping checks them in place after it, with the nodes. Each reader keeps its own message for a file
    // that is both cut short in the levels and wrongly configured.
    std::size_t const levels_bytes = static_cast<std::size_t>(nodes_count * node_level_bytes_k);
    struct levels_copy_t {
        char* storage = nullptr;
        ~levels_copy_t() { aligned_allocator_gt<char, 64>{}.deallocate(storage); }
    } levels_copy;
    char const* levels = nullptr;
    auto take_levels = [&]() -> char const* {
        if (levels_bytes > source.remaining())
            return messages.levels;
        if constexpr (source_at::copies_k) {
            levels_copy.storage = aligned_allocator_gt<char, 64>{}.allocate(levels_bytes);
            if (!levels_copy.storage)
                return "Out of memory";
            if (source.read(levels_copy.storage, levels_bytes))
                levels = levels_copy.storage;
        } else
            levels = source.in_place(levels_bytes);
        return levels ? nullptr : messages.levels;
    };
    if constexpr (source_at::copies_k)
        if (char const* message = take_levels())
            return message;
    index_config_t graph_config;
    if (char const* message = persistence::graph_config_from_header(header, graph_config))
        return message;
    if (error_t error = graph_->reconfigure(graph_config))
        return error.release();
    if constexpr (!source_at::copies_k)
        if (char const* message = take_levels())
            return message;

    // Every node holds at least a base-level list, and the thread contexts the reservation creates are
    // sized by the connectivity: the smallest possible nodes must fit in what is left of the file before
    // the reservation, so that a header claiming a vast connectivity costs no memory.
    std::uint64_t smallest_nodes;
    if (!checked_multiply(nodes_count, graph_->node_bytes(0), smallest_nodes) || smallest_nodes > source.remaining())
        return messages.nodes;
    if (!graph_->try_reserve({static_cast<std::size_t>(nodes_count), 1, 1}))
        return "Out of memory";
    std::int16_t top_level;
    persistence::top_level_from_header(header, top_level);
    graph_->set_size(static_cast<std::size_t>(nodes_count));
    graph_->set_top_level(top_level);
    graph_->set_entry_point(static_cast<std::uint32_t>(header.entry_point));

    for (std::size_t slot = 0; slot != nodes_count; ++slot) {
        std::int16_t const level = file_format::get<std::int16_t>(levels, slot * node_level_bytes_k);
        if (level < 0)
            return persistence::invalid_levels_k;
        std::size_t const bytes = graph_->node_bytes(level);
        if (bytes > source.remaining())
            return messages.nodes;
        char const* tape = nullptr;
        if constexpr (source_at::copies_k) {
            auto node = graph_->node_allocate(level);
            if (!node)
                return persistence::nodes_out_of_memory_k;
            if (source.read(node.tape(), bytes))
                tape = node.tape();
        } else
            tape = source.in_place(bytes);
        if (!tape)
            return messages.nodes;
        graph_->set_node_at(slot, tape);
        // The level table and the node must agree: the sizes above came from the table, searches use the node.
        if (graph_->node_at(slot).level() != level)
            return persistence::invalid_levels_k;
    }

    if (!graph_links_are_sound(*graph_))
        return persistence::invalid_links_k;
    if (!persistence::top_level_from_header(header, top_level) || header.entry_point >= nodes_count ||
        !graph_entry_point_is_sound(*graph_))
        return persistence::invalid_entry_point_k;
    source.hand_over_to(*graph_);
    return nullptr;
}

template <typename key_at, typename slot_at>
template <typename file_at>
auto index_dense_gt<key_at, slot_at>::load(file_at& file) {
    return load(file, index_dense_serialization_config_t{});
}

template <typename key_at, typename slot_at>
template <typename file_at, typename config_at>
auto index_dense_gt<key_at, slot_at>::load(file_at& file, config_at config) {
    static_assert(std::is_same<file_at, input_file_t>::value && std::is_same<config_at, index_dense_serialization_config_t>::value,
                  "an index is loaded from an input_file_t with an index_dense_serialization_config_t");
    serialization_result_t opened = file.open_if_not();
    if (!opened)
        return opened;
    stream_source_t source(file);
    return read_(source, config);
}

template <typename key_at, typename slot_at>
template <typename mapping_at>
auto index_dense_gt<key_at, slot_at>::view(mapping_at file) {
    return view(std::move(file), 0, index_dense_serialization_config_t{});
}

template <typename key_at, typename slot_at>
template <typename mapping_at>
auto index_dense_gt<key_at, slot_at>::view(mapping_at file, std::size_t offset) {
    return view(std::move(file), offset, index_dense_serialization_config_t{});
}

template <typename key_at, typename slot_at>
template <typename mapping_at, typename config_at>
auto index_dense_gt<key_at, slot_at>::view(mapping_at file, std::size_t offset, config_at config) {
    static_assert(std::is_same<mapping_at, memory_mapped_file_t>::value &&
                      std::is_same<config_at, index_dense_serialization_config_t>::value,
                  "an index views a memory_mapped_file_t with an index_dense_serialization_config_t");
    mapped_source_t source(std::move(file), offset);
    return read_(source, config);
}

} // namespace korvane
} // namespace vemo
