#include "persistence/file_streams.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vemo {
namespace korvane {
namespace {

char const* system_error_text(int error_number) noexcept { return std::strerror(error_number ? error_number : EIO); }

/// Distinguishes the temporary files of concurrent saves within one process; the process id and start time
/// separate processes.
std::atomic<unsigned long> temporary_counter{0};

constexpr char const* temporary_marker_k = ".tmp-";

std::string directory_of(std::string const& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string name_of(std::string const& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// A rename is durable only once the directory entry is; a failure here cannot undo the rename, so it
/// is not reported. Running out of memory for the directory's name is such a failure too: it must not
/// escape from the commit, which is noexcept.
void sync_directory(std::string const& path) noexcept {
    int descriptor = -1;
    try {
        descriptor = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (std::bad_alloc const&) {
    }
    if (descriptor < 0)
        return;
    ::fsync(descriptor);
    ::close(descriptor);
}

bool is_regular_stream(std::FILE* stream) noexcept {
    struct stat status;
    return ::fstat(::fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}

bool same_file(struct stat const& a, struct stat const& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// What /proc tells of a process.
enum class process_state_t { running, gone, unknown };

/// Whether process `pid` runs, and its start time in clock ticks since boot (field 22 of its stat file).
/// `unknown` when /proc cannot tell (not mounted, not readable).
process_state_t process_status(long pid, unsigned long long& start_time) noexcept {
    char path[48];
    std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno != ENOENT)
            return process_state_t::unknown;
        // No such entry: the process is gone, unless /proc itself is missing.
        return ::access("/proc/self/stat", F_OK) == 0 ? process_state_t::gone : process_state_t::unknown;
    }
    char text[1024];
    ssize_t length = ::read(descriptor, text, sizeof(text) - 1);
    ::close(descriptor);
    if (length <= 0)
        return process_state_t::unknown;
    text[length] = 0;
    // The command name (field 2) is in parentheses and may itself hold blanks and parentheses: the fields
    // after it start after the last ')'. Field 3 is the state, field 22 the start time.
    char const* cursor = std::strrchr(text, ')');
    if (!cursor)
        return process_state_t::unknown;
    char state = 0;
    for (int field = 2; field != 22 && cursor; ++field) {
        cursor = std::strchr(cursor, ' ');
        if (cursor) {
            ++cursor;
            if (field == 2)
                state = *cursor;
        }
    }
    if (!cursor)
        return process_state_t::unknown;
    start_time = std::strtoull(cursor, nullptr, 10);
    // A zombie has closed its files, and with them its locks: its temporary is a leftover.
    return state == 'Z' || state == 'X' ? process_state_t::gone : process_state_t::running;
}

unsigned long long own_start_time() noexcept {
    unsigned long long start_time = 0;
    if (process_status(static_cast<long>(::getpid()), start_time) != process_state_t::running)
        start_time = 0;
    return start_time;
}

/// Whether the writer a temporary name names may still be writing it. A start time of 0 (unknown, or a
/// name of an earlier saver that did not record it) leaves the process id alone to decide.
bool writer_may_run(long pid, unsigned long long start_time) noexcept {
    unsigned long long running_since = 0;
    switch (process_status(pid, running_since)) {
    case process_state_t::gone: return false;
    case process_state_t::running: return start_time == 0 || running_since == start_time;
    case process_state_t::unknown: break;
    }
    return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

/// Reads the numbers of a temporary name's tail, `<pid>-<start>-<n>` (or `<pid>-<n>`, as an earlier saver
/// named its files); false for anything else.
bool parse_temporary_tail(char const* tail, long& pid, unsigned long long& start_time) noexcept {
    unsigned long long numbers[3];
    std::size_t count = 0;
    for (;;) {
        if (count == 3 || *tail < '0' || *tail > '9')
            return false;
        errno = 0;
        char* end = nullptr;
        numbers[count++] = std::strtoull(tail, &end, 10);
        if (errno)
            return false;
        tail = end;
        if (*tail == 0)
            break;
        if (*tail++ != '-')
            return false;
    }
    if (count < 2 || numbers[0] == 0 || numbers[0] > INT_MAX)
        return false;
    pid = static_cast<long>(numbers[0]);
    start_time = count == 3 ? numbers[1] : 0;
    return true;
}

/// Opens a temporary found in the cleanup for locking: read-only if it may, else write-only, as a
/// replacement carries the permissions of the file it replaces. Never follows a link, never blocks on a
/// pipe that borrowed the name.
int open_for_lock(int directory, char const* name) noexcept {
    int const flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int descriptor = ::openat(directory, name, O_RDONLY | flags);
    if (descriptor < 0 && errno == EACCES)
        descriptor = ::openat(directory, name, O_WRONLY | flags);
    return descriptor;
}

/// Removes the temporaries of the target `name` in `directory` whose writers are gone: a writer holds its
/// file's lock until its rename is done, so a file whose lock can be taken has no live writer. The process
/// named in the file's name must be gone too: that spares the files of savers that did not lock (earlier
/// versions) and a named temporary in the moment between its creation and its lock. The lock is what
/// protects writers of other process-id namespaces or hosts sharing the directory, whose names mean nothing
/// here.
///
/// Only temporaries of the same target are touched: another file's temporaries are its own saves' to
/// remove, and the directory may hold anything else. Best effort: what cannot be examined stays.
void remove_leftovers(std::string const& directory_path, std::string const& name) noexcept {
    try {
        std::string const prefix = name + temporary_marker_k;
        DIR* directory = ::opendir(directory_path.c_str());
        if (!directory)
            return;
        int const directory_descriptor = ::dirfd(directory);
        while (dirent* entry = ::readdir(directory)) {
            char const* entry_name = entry->d_name;
            long pid = 0;
            unsigned long long start_time = 0;
            if (std::strncmp(entry_name, prefix.c_str(), prefix.size()) != 0 ||
                !parse_temporary_tail(entry_name + prefix.size(), pid, start_time) ||
                writer_may_run(pid, start_time))
                continue;
            int descriptor = open_for_lock(directory_descriptor, entry_name);
            if (descriptor < 0)
                continue;
            struct stat opened, named;
            if (::fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) &&
                ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
                // The removal goes by name: it must still be the file that was locked.
                ::fstatat(directory_descriptor, entry_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                same_file(opened, named))
                ::unlinkat(directory_descriptor, entry_name, 0);
            ::close(descriptor);
        }
        ::closedir(directory);
    } catch (std::bad_alloc const&) {
    }
}

/// Takes the exclusive lock on a named temporary just created, which guards it against the cleanup of other
/// saves until its rename, and checks that the name still holds it: a cleanup may have taken the file for a
/// leftover before the lock was taken, and removed it.
bool lock_named(int descriptor, std::string const& path) noexcept {
    while (::flock(descriptor, LOCK_EX) != 0)
        if (errno != EINTR)
            return true; // a file system without locks: the process id in the name is then all that protects
    struct stat opened, named;
    return ::fstat(descriptor, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && same_file(opened, named);
}

/// The link by which an open file of this process can be given a name. Written into a buffer of the caller:
/// the commit must not allocate.
struct descriptor_link_t {
    char path[32];
    explicit descriptor_link_t(int descriptor) noexcept {
        std::snprintf(path, sizeof(path), "/proc/self/fd/%d", descriptor);
    }
};

} // namespace

serialization_result_t output_file_t::open_if_not() {
    serialization_result_t result;
    if (stream_)
        return result;
    failed_ = false;
    last_error_ = nullptr;
    unnamed_ = false;
    temporary_path_.clear();
    final_path_ = path_;

    // Decide between replacing the target through a rename and writing into it in place.
    bool replace = false;
    bool existing = false;
    mode_t existing_mode = 0;
    struct stat status;
    if (::lstat(path_, &status) == 0) {
        existing = true;
        existing_mode = status.st_mode;
        if (S_ISLNK(status.st_mode)) {
            // Replace the file the link names, not the link. A dangling link is written through in place.
            char* resolved = ::realpath(path_, nullptr);
            if (resolved) {
                final_path_ = resolved;
                std::free(resolved);
                replace = ::stat(final_path_.c_str(), &status) == 0 && S_ISREG(status.st_mode);
                existing_mode = status.st_mode;
            }
        } else
            replace = S_ISREG(status.st_mode);
    } else if (errno == ENOENT)
        replace = true;
    else
        return result.failed(system_error_text(errno));

    if (!replace) {
        errno = 0;
        stream_ = std::fopen(path_, "wb");
        if (!stream_)
            return result.failed(system_error_text(errno));
        return result;
    }
    return open_replacement_(existing, existing_mode);
}

serialization_result_t output_file_t::open_replacement_(bool existing, unsigned existing_mode) {
    serialization_result_t result;
    std::string const directory = directory_of(final_path_);
    // Before the new file takes its room: the leftovers of crashed saves may be what the disk lacks.
    remove_leftovers(directory, name_of(final_path_));
    start_time_ = own_start_time();
    // The name the unnamed file gets at the commit is chosen now: a name too long for the directory must
    // fail the save before any byte is written, and the commit should not allocate.
    temporary_path_ = next_temporary_path_();
    if (name_of(temporary_path_).size() > NAME_MAX) {
        temporary_path_.clear();
        return result.failed(system_error_text(ENAMETOOLONG));
    }

    int descriptor = -1;
    if (!file_streams_testing::named_temporaries_only.load(std::memory_order_relaxed)) {
        descriptor = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            // File systems and kernels without unnamed files refuse in one of these ways; anything else
            // (a missing or read-only directory, a denied permission) is the save's failure.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return result.failed(system_error_text(errno));
        } else if (struct stat linked; ::stat(descriptor_link_t(descriptor).path, &linked) != 0) {
            // Without /proc the file could be named only with a privilege a saver should not need.
            ::close(descriptor);
            descriptor = -1;
        } else {
            // The lock guards the file against the cleanup of other saves in the moment it has a name, at the
            // commit. Nobody else can reach the file before that, so it is free.
            ::flock(descriptor, LOCK_EX);
            unnamed_ = true;
        }
    }
    for (int attempt = 0; attempt != 64 && descriptor < 0; ++attempt) {
        if (attempt != 0)
            temporary_path_ = next_temporary_path_();
        descriptor = ::open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            if (errno == EEXIST)
                continue;
            int const error_number = errno;
            temporary_path_.clear();
            return result.failed(system_error_text(error_number));
        }
        if (!lock_named(descriptor, temporary_path_)) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    if (descriptor < 0) {
        temporary_path_.clear();
        return result.failed(system_error_text(EEXIST));
    }

    // The replacement keeps the permissions of the file it replaces; a new file gets the umask's. Set now,
    // not at the commit, so that the bytes are never readable by more than the old file allowed.
    if (existing)
        ::fchmod(descriptor, existing_mode & 07777);
    lock_descriptor_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (lock_descriptor_ >= 0)
        stream_ = ::fdopen(descriptor, "wb");
    if (!stream_) {
        int const error_number = errno;
        ::close(descriptor);
        if (!unnamed_)
            ::unlink(temporary_path_.c_str());
        if (lock_descriptor_ >= 0)
            ::close(lock_descriptor_);
        lock_descriptor_ = -1;
        unnamed_ = false;
        temporary_path_.clear();
        return result.failed(system_error_text(error_number));
    }
    return result;
}

std::string output_file_t::next_temporary_path_() const {
    return final_path_ + temporary_marker_k + std::to_string(::getpid()) + "-" + std::to_string(start_time_) +
           "-" + std::to_string(temporary_counter.fetch_add(1));
}

bool output_file_t::link_unnamed_() noexcept {
    descriptor_link_t const link(lock_descriptor_);
    for (int attempt = 0; attempt != 64; ++attempt) {
        if (::linkat(AT_FDCWD, link.path, AT_FDCWD, temporary_path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            unnamed_ = false;
            return true;
        }
        // Taken only by a leftover of a writer of the same process id and start time, from before a reboot.
        if (errno != EEXIST)
            return false;
        try {
            temporary_path_ = next_temporary_path_();
        } catch (std::bad_alloc const&) {
            errno = ENOMEM;
            return false;
        }
    }
    return false;
}

bool output_file_t::write(void const* begin, std::size_t length) noexcept {
    if (!length)
        return true;
    errno = 0;
    if (!stream_ || std::fwrite(begin, length, 1, stream_) != 1) {
        failed_ = true;
        last_error_ = system_error_text(stream_ ? errno : EBADF);
        return false;
    }
    return true;
}

serialization_result_t output_file_t::close() noexcept {
    serialization_result_t result;
    if (!stream_)
        return result;

    // Buffered bytes reach the file only at the flush, and the disk only at the sync: either failing means
    // the save did not happen.
    bool const failed_before = failed_;
    bool complete = !failed_;
    if (complete && std::fflush(stream_) != 0) {
        complete = false;
        last_error_ = system_error_text(errno);
    }
    if (complete && is_regular_stream(stream_) && ::fsync(::fileno(stream_)) != 0) {
        complete = false;
        last_error_ = system_error_text(errno);
    }
    if (std::fclose(stream_) != 0 && complete) {
        complete = false;
        last_error_ = system_error_text(errno);
    }
    stream_ = nullptr;

    char const* message = failed_to_serialize_k;
    if (lock_descriptor_ >= 0) {
        // The lock descriptor keeps the file, and its lock, until the rename is done.
        if (complete && unnamed_ && !link_unnamed_()) {
            complete = false;
            message = system_error_text(errno);
        }
        if (complete && std::rename(temporary_path_.c_str(), final_path_.c_str()) != 0) {
            complete = false;
            message = system_error_text(errno);
        }
        if (complete)
            sync_directory(final_path_);
        else if (!unnamed_)
            ::unlink(temporary_path_.c_str());
        ::close(lock_descriptor_);
        lock_descriptor_ = -1;
        unnamed_ = false;
        temporary_path_.clear();
    }
    failed_ = failed_ || !complete;
    if (!complete && !failed_before)
        return result.failed(message);
    return result;
}

void output_file_t::discard_() noexcept {
    if (!stream_)
        return;
    std::fclose(stream_);
    stream_ = nullptr;
    if (lock_descriptor_ >= 0) {
        // An unnamed file vanishes with its last descriptor; a named one is removed while still locked.
        if (!unnamed_)
            ::unlink(temporary_path_.c_str());
        ::close(lock_descriptor_);
        lock_descriptor_ = -1;
        unnamed_ = false;
        temporary_path_.clear();
    }
}

serialization_result_t input_file_t::open_if_not() noexcept {
    serialization_result_t result;
    if (stream_)
        return result;
    errno = 0;
    stream_ = std::fopen(path_, "rb");
    if (!stream_)
        return result.failed(system_error_text(errno));
    return result;
}

bool input_file_t::read(void* begin, std::size_t length) noexcept {
    if (!length)
        return true;
    errno = 0;
    if (!stream_ || std::fread(begin, length, 1, stream_) != 1) {
        last_error_ = !stream_                ? system_error_text(EBADF)
                      : std::feof(stream_) ? "End of file reached!"
                                           : system_error_text(errno);
        return false;
    }
    return true;
}

bool input_file_t::skip(std::size_t length) noexcept {
    if (!stream_ || length > static_cast<std::size_t>(INT64_MAX))
        return false;
    return ::fseeko(stream_, static_cast<off_t>(length), SEEK_CUR) == 0;
}

std::int64_t input_file_t::position() const noexcept {
    return stream_ ? static_cast<std::int64_t>(::ftello(stream_)) : -1;
}

int input_file_t::descriptor() const noexcept { return stream_ ? ::fileno(stream_) : -1; }

void input_file_t::close() noexcept {
    if (stream_)
        std::fclose(stream_);
    stream_ = nullptr;
}

std::size_t input_file_t::remaining() const noexcept {
    if (!stream_)
        return 0;
    struct stat status;
    if (::fstat(::fileno(stream_), &status) != 0 || !S_ISREG(status.st_mode))
        return SIZE_MAX;
    off_t position = ::ftello(stream_);
    if (position < 0)
        return SIZE_MAX;
    std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    std::uint64_t offset = static_cast<std::uint64_t>(position);
    return size > offset ? static_cast<std::size_t>(size - offset) : 0;
}

} // namespace korvane
} // namespace vemo
