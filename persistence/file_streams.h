#pragma once
// The files an index is saved to and loaded from: a writer that never leaves a half-written file in place
// of a good one nor, when it crashes, a temporary file behind it; a reader that knows how many bytes are
// left; and the options and result record the dense index's save, load and view share.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/error.h"

namespace vemo {
namespace korvane {

/// Options of saving, loading and viewing. The reader must be given the options the writer used.
struct index_dense_serialization_config_t {
    /// The matrix block is left out; the file starts with the dense header.
    bool skip_vectors = false;
    /// The matrix block starts with rows and bytes per row as 64-bit numbers instead of 32-bit ones.
    bool wide_matrix_dims = false;
    /// Reading only: an index with codes learns them again from the vectors instead of taking the codes
    /// section of the file, as a reader that does not know the section does.
    bool ignore_stored_codes = false;
    /// Saving only: an index with codes writes its slots in its own numbering instead of breadth-first
    /// order, as writers before that order did (for measuring and testing their readers).
    bool keep_slot_order = false;
    /// Loading only: the vectors stay in the file's pages, mapped private (a write copies the page it touches),
    /// instead of being copied into the index's memory: such a load touches no new memory for them, and the
    /// file must then not be truncated or written in place while the index holds it (replacing it by a rename,
    /// or removing it, is safe). A file that cannot be mapped is read as usual.
    bool map_vectors = false;
};

/// Outcome of a save, load or view, and of every file operation they are built from.
struct serialization_result_t {
    error_t error;

    explicit operator bool() const noexcept { return !error; }
    serialization_result_t failed(char const* message) noexcept {
        error = message;
        return std::move(*this);
    }
};

/// Message of every write, flush or close that did not reach the file.
constexpr char const* failed_to_serialize_k = "Failed to serialize into stream";

/// The file an index is written to.
///
/// A regular file, or a path that does not exist yet, is replaced: the bytes go to a new file in the same
/// directory that takes the target's name by a rename only in `close`, after every write, the flush, the
/// sync and the close succeeded. Until then the old file stays as it was, and a file that is being viewed
/// keeps its mapping. Any other target (a device, a pipe) is written in place.
///
/// The new file has no name while it is written (an unnamed file of the directory), so a writer that dies
/// leaves nothing behind. Only at the commit is it linked under a temporary name `<target>.tmp-<pid>-
/// <start>-<n>` (the writer's process id, that process's start time in clock ticks since boot, 0 when
/// unknown, and a count) and at once renamed over the target. Where the file system has no unnamed files,
/// the file is written under that temporary name from the start. Either way the writer holds an exclusive
/// `flock` on it until the rename is done, and every save first removes the temporaries of its target whose
/// writers are gone: those it can lock and whose named process is not running.
///
/// The caller opens, writes and closes; `close` is the commit and reports its own failures (the flush,
/// the sync, the close, the link or the rename). A file whose write failed was already reported by that
/// write: closing it only discards it. A file destroyed while open is discarded too.
class output_file_t {
  public:
    explicit output_file_t(char const* path) noexcept : path_(path) {}
    output_file_t(output_file_t const&) = delete;
    output_file_t& operator=(output_file_t const&) = delete;
    ~output_file_t() noexcept { discard_(); }

    /// Opens for writing unless already open; failure carries the system's error text. Only the path
    /// strings allocate (std::bad_alloc).
    serialization_result_t open_if_not();
    /// One write of `length` bytes; false when it did not go through, with the system's error text kept
    /// as `last_error`. A plain bool: the save reports its own message for a failed write.
    bool write(void const* begin, std::size_t length) noexcept;
    /// Flushes, syncs and closes, then puts the new file in place of the target. Closing a file that is
    /// not open succeeds and does nothing; closing one whose write failed discards it and adds no error.
    serialization_result_t close() noexcept;

    bool is_open() const noexcept { return stream_ != nullptr; }
    char const* path() const noexcept { return path_; }
    /// System's error text of the last failed write, or null.
    char const* last_error() const noexcept { return last_error_; }

  private:
    serialization_result_t open_replacement_(bool existing, unsigned existing_mode);
    std::string next_temporary_path_() const;
    /// Gives the unnamed file its temporary name; false with errno set when it cannot.
    bool link_unnamed_() noexcept;
    void discard_() noexcept;

    char const* path_ = nullptr;
    std::FILE* stream_ = nullptr;
    /// Second descriptor of the replacement file, open from its creation until the rename is done or the
    /// file discarded. It holds the file's exclusive `flock`, which tells the cleanup of other saves that
    /// this writer is alive, and outlives the stream so that the lock spans the rename. -1 when writing in
    /// place.
    int lock_descriptor_ = -1;
    /// The replacement has no name yet; it gets `temporary_path_` only at the commit.
    bool unnamed_ = false;
    /// Name of the replacement file: the one it is written under, or, while `unnamed_`, the one it is to get
    /// at the commit. Empty when writing in place.
    std::string temporary_path_;
    /// Path the replacement is renamed to: the target, with symbolic links resolved.
    std::string final_path_;
    /// Process start time put into the temporary names of this file (see above).
    unsigned long long start_time_ = 0;
    /// Set by the first failed write; a failed file is never committed.
    bool failed_ = false;
    char const* last_error_ = nullptr;
};

/// Test hooks of the writer; nothing but the tests sets them.
namespace file_streams_testing {
/// Makes every replacement a named temporary file from the start, as on a file system without unnamed
/// files, so that the tests reach that path on any file system.
inline std::atomic<bool> named_temporaries_only{false};
} // namespace file_streams_testing

/// The file an index is loaded from.
class input_file_t {
  public:
    explicit input_file_t(char const* path) noexcept : path_(path) {}
    input_file_t(input_file_t const&) = delete;
    input_file_t& operator=(input_file_t const&) = delete;
    ~input_file_t() noexcept { close(); }

    /// Opens for reading unless already open; failure carries the system's error text.
    serialization_result_t open_if_not() noexcept;
    /// One read of `length` bytes; false when it did not complete, with "End of file reached!" at the end
    /// of the stream and the system's error text otherwise kept as `last_error`. The readers report their
    /// own message for each step.
    bool read(void* begin, std::size_t length) noexcept;
    void close() noexcept;

    /// Bytes left between the stream's position and the end of the file, when the stream is a regular file
    /// whose size is known; otherwise SIZE_MAX, which bounds nothing.
    std::size_t remaining() const noexcept;

    /// Moves the position `length` bytes on without reading them; false when that fails.
    bool skip(std::size_t length) noexcept;
    /// The stream's position, or -1 when it is unknown.
    std::int64_t position() const noexcept;
    /// The open file's descriptor, or -1.
    int descriptor() const noexcept;

    bool is_open() const noexcept { return stream_ != nullptr; }
    char const* path() const noexcept { return path_; }
    char const* last_error() const noexcept { return last_error_; }

  private:
    char const* path_ = nullptr;
    std::FILE* stream_ = nullptr;
    char const* last_error_ = nullptr;
};

} // namespace korvane
} // namespace vemo
