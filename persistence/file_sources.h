#pragma once
// The two byte sources of the index file reader. Loading reads a stream and copies every byte out of it in
// file order; viewing maps the file and points into the mapping. The reader (index_dense_persistence.h) is
// one walk over the file for both: what differs is said here, as properties of the source: whether bytes
// are copied or used in place, how many bytes are known to remain, who owns the mapping once the graph
// points into it, and the message each step of the walk reports.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/error.h"
#include "core/memory_mapped_file.h"
#include "persistence/file_streams.h"

namespace vemo {
namespace korvane {

/// What the reader reports when a section of the file cannot be had from a source.
struct reading_messages_t {
    char const* narrow_dimensions;
    char const* wide_dimensions;
    /// The matrix claims more bytes than remain, or one of its rows cannot be read.
    char const* matrix;
    char const* dense_header;
    char const* graph_header;
    char const* levels;
    char const* nodes;
};

/// A file loaded through a stream: the reader copies every section out, in file order, into storage of
/// its own (the vector arena, the node arena, a buffer for the levels).
class stream_source_t {
  public:
    static constexpr bool copies_k = true;
    static constexpr reading_messages_t messages_k = {
        "Failed to read 32-bit dimensions of the matrix",
        "Failed to read 64-bit dimensions of the matrix",
        "Failed to read vectors",
        "Failed to read the index ",
        "Failed to pull the header from the stream",
        "Failed to pull nodes levels from the stream",
        "Failed to pull nodes from the stream",
    };

    /// Takes a stream that is open already: `load` opens it before emptying the index, so that a file
    /// that cannot be opened leaves the index as it was.
    explicit stream_source_t(input_file_t& file) noexcept : file_(file), left_(file.remaining()) {}

    char const* open() noexcept { return nullptr; }

    /// Bytes known to remain; SIZE_MAX, which bounds nothing, for a stream of unknown length.
    std::uint64_t remaining() const noexcept { return left_; }

    /// Copies the next `length` bytes into `destination`; false when the stream ends first or fails.
    bool read(void* destination, std::size_t length) noexcept {
        if (!file_.read(destination, length))
            return false;
        // Unsigned on purpose: a stream that yields more than its size promised (a file that grew since it
        // was opened) wraps the count to near 2^64, which bounds nothing, as for a stream of unknown length.
        if (left_ != SIZE_MAX)
            left_ -= length;
        return true;
    }

    /// Maps the file from its start to `length` bytes past the position into `mapping`, private and writable,
    /// and moves past those bytes: where they lie in the mapping, or null when the stream is no regular file
    /// of known length holding them or the system refuses (nothing is then read or moved).
    char* map_next(std::size_t length, private_file_mapping_t& mapping) noexcept {
        std::int64_t const position = file_.position();
        if (left_ == SIZE_MAX || length > left_ || position < 0 ||
            !mapping.map(file_.descriptor(), static_cast<std::size_t>(position) + length))
            return nullptr;
        if (!file_.skip(length)) {
            mapping.reset();
            return nullptr;
        }
        left_ -= length;
        return mapping.data() + position;
    }

    /// A stream has nothing the graph could keep.
    template <typename graph_at> void hand_over_to(graph_at&) noexcept {}

  private:
    input_file_t& file_;
    std::uint64_t left_;
};

/// A file viewed through a read-only mapping, from `offset` on: the reader points the node table and the
/// vector pointers into the mapping. The source owns the mapping until a graph that points into it takes
/// it over, which makes that graph immutable; a mapping not taken over is closed with the source. The source
/// still reads from the mapping after handing it over (the sections after the nodes), which the graph keeps
/// in place until the reader is done.
class mapped_source_t {
  public:
    static constexpr bool copies_k = false;
    static constexpr reading_messages_t messages_k = {
        "File is corrupted and lacks matrix dimensions",
        "File is corrupted and lacks matrix dimensions",
        "File is corrupted and lacks a header",
        "File is corrupted and lacks a header",
        "File is corrupted and lacks a header",
        "File is corrupted and can't fit all the nodes",
        "File is corrupted and can't fit all the nodes",
    };

    mapped_source_t(memory_mapped_file_t file, std::size_t offset) noexcept
        : file_(std::move(file)), position_(offset) {}

    /// Maps the file unless it is mapped already; the system's error text when it cannot.
    char const* open() noexcept {
        if (char const* message = file_.open_if_not().release())
            return message;
        data_ = file_.data();
        length_ = file_.size();
        return nullptr;
    }

    /// Bytes between the position and the end of the file; 0 when the offset lies beyond the end.
    std::uint64_t remaining() const noexcept { return position_ < length_ ? length_ - position_ : 0; }

    /// The next `length` bytes where they lie in the mapping; null when fewer remain.
    char const* in_place(std::size_t length) noexcept {
        if (length > remaining() || position_ > length_)
            return nullptr;
        char const* bytes = data_ + position_;
        position_ += length;
        return bytes;
    }

    /// Copies the next `length` bytes into `destination`; false when fewer remain.
    bool read(void* destination, std::size_t length) noexcept {
        char const* bytes = in_place(length);
        if (!bytes)
            return false;
        if (length)
            std::memcpy(destination, bytes, length);
        return true;
    }

    /// The graph whose node table points into the mapping keeps it until the graph is reset.
    template <typename graph_at> void hand_over_to(graph_at& graph) noexcept {
        graph.adopt_mapped_file(std::move(file_));
    }

  private:
    memory_mapped_file_t file_;
    /// The mapping's bytes, kept when the mapping is handed over (a move keeps it where it is).
    char const* data_ = nullptr;
    std::uint64_t length_ = 0;
    /// Offset in the file of the next byte the reader takes.
    std::uint64_t position_;
};

} // namespace korvane
} // namespace vemo
