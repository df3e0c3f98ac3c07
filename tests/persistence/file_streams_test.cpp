// The output file commits by rename only when every byte reached the disk, whether its replacement file has
// no name until then or is named from the start; the input file reports the end of the data and how much is
// left.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_limit.h"
#include "persistence/file_streams.h"
#include "test_files.h"

namespace vemo {
namespace korvane {
namespace {

using testing::bytes_t;
using testing::child_process_t;
using testing::killed;
using testing::parent_link_t;
using testing::succeeded;
using testing::leftovers;
using testing::read_file;
using testing::scratch_directory_t;
using testing::temporaries_name;
using testing::temporaries_t;
using testing::temporaries_way_t;
using testing::unnamed_files_supported;
using testing::write_file;

// Takes the message out of the result with release(), so the result no longer holds it afterwards;
// the pointer is null when the result carries no error, which EXPECT_STREQ accepts.
char const* message_of(serialization_result_t& result) { return result.error.release(); }
// Copies the released message into a string and turns "no message" into "", so a success can be
// checked by comparing with "" and several results can be joined.
std::string message_of(serialization_result_t&& result) {
    char const* message = result.error.release();
    return message ? message : "";
}

/// The replacing writer's behaviours, with both kinds of temporary file.
class OutputFile : public ::testing::TestWithParam<temporaries_t> {
  protected:
    // Set from the test parameter when the fixture is built and held for the whole test, so every
    // output file the test makes uses that kind of temporary.
    temporaries_way_t way_{GetParam()};
};

TEST_P(OutputFile, ReplacesTargetOnlyOnClose) {
    scratch_directory_t directory;
    std::string const target = directory.file("index.bin");
    write_file(target, bytes_t{'o', 'l', 'd'});
    ::chmod(target.c_str(), 0640);

    output_file_t file(target.c_str());
    ASSERT_TRUE(file.open_if_not());
    ASSERT_TRUE(file.write("fresh", 5));
    // Before close the bytes live only in the replacement file, so the target still reads "old".
    EXPECT_EQ(read_file(target), (bytes_t{'o', 'l', 'd'})) << "the target changes only at the commit";
    std::vector<std::string> const meanwhile = leftovers(directory.path(), "index.bin");
    // Named temporaries appear when the parameter asks for them and also when the directory cannot
    // hold unnamed files, so the named expectation covers both cases.
    if (GetParam() == temporaries_t::named || !unnamed_files_supported(directory.path())) {
        ASSERT_EQ(meanwhile.size(), 1u);
        // A named temporary is called "<target>.tmp-<pid>-…" with this process's id; only that
        // prefix is checked, not the rest of the name.
        std::string const prefix = "index.bin.tmp-" + std::to_string(::getpid()) + "-";
        EXPECT_EQ(meanwhile[0].compare(0, prefix.size(), prefix), 0) << meanwhile[0];
    } else
        EXPECT_TRUE(meanwhile.empty()) << "the file being written has no name";
    ASSERT_TRUE(file.close());

    EXPECT_EQ(read_file(target), (bytes_t{'f', 'r', 'e', 's', 'h'}));
    // After the commit only the target is left; the temporary was renamed onto it and left nothing
    // behind.
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"index.bin"});
    struct stat status;
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "the replacement keeps the old file's permissions";
    // A second close on a file that is already committed still reports success.
    EXPECT_TRUE(file.close()) << "closing twice is harmless";

    // A new file gets the permissions the umask leaves.
    std::string const fresh = directory.file("fresh.bin");
    // With umask 027 a new file loses group write and every bit for others, which leaves the 0640
    // checked below.
    mode_t const previous_mask = ::umask(027);
    output_file_t created(fresh.c_str());
    // Both results are turned into strings before the umask is restored, so no ASSERT can return
    // early and leave the process with the changed mask.
    std::string opened = message_of(created.open_if_not());
    bool const written = created.write("x", 1);
    std::string closed = message_of(created.close());
    ::umask(previous_mask);
    // The joined text is empty only when both open and close succeeded; a failure shows its own
    // message.
    ASSERT_EQ(opened + closed, "");
    ASSERT_TRUE(written);
    ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_P(OutputFile, AbandonedOrFailedFileLeavesTargetAlone) {
    scratch_directory_t directory;
    std::string const target = directory.file("index.bin");
    write_file(target, bytes_t{'o', 'l', 'd'});
    {
        // This file leaves scope without close, so its partial bytes are thrown away and never
        // renamed onto the target.
        output_file_t abandoned(target.c_str());
        ASSERT_TRUE(abandoned.open_if_not());
        ASSERT_TRUE(abandoned.write("partial", 7));
    }
    EXPECT_EQ(read_file(target), (bytes_t{'o', 'l', 'd'}));
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"index.bin"});

    // A write that fails part-way: the file-size limit turns the flush of a large buffer into EFBIG.
    bytes_t const large(1 << 20, 'x');
    output_file_t failing(target.c_str());
    ASSERT_TRUE(failing.open_if_not());
    bool written;
    serialization_result_t closed;
    {
        // The limit is scoped to this block, so it is lifted before the assertions run and before
        // later tests start.
        testing::file_size_limit_t limit(4096);
        written = failing.write(large.data(), large.size());
        closed = failing.close();
    }
    EXPECT_FALSE(written);
    // The writer keeps the system's text for the failed write; close does not overwrite it.
    EXPECT_STREQ(failing.last_error(), std::strerror(EFBIG));
    EXPECT_TRUE(closed) << "the failed write was the failure; the close only discards";
    // The failed write plus close leaves the file shut, with no half-written target.
    EXPECT_FALSE(failing.is_open());
    EXPECT_EQ(read_file(target), (bytes_t{'o', 'l', 'd'}));
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"index.bin"});
}

TEST(InPlaceOutputFile, FailedFlushIsAFailedClose) {
    // Buffered writes to the full device succeed; the bytes are refused at the flush.
    output_file_t file("/dev/full");
    ASSERT_TRUE(file.open_if_not());
    // The ten bytes only fill a buffer, so the write itself reports success.
    ASSERT_TRUE(file.write("0123456789", 10));
    serialization_result_t closed = file.close();
    EXPECT_FALSE(closed);
    // close reports a general serialization message, while the system's reason, ENOSPC from the
    // full device, is kept in last_error.
    EXPECT_STREQ(message_of(closed), "Failed to serialize into stream");
    EXPECT_STREQ(file.last_error(), std::strerror(ENOSPC));
    struct stat status;
    ASSERT_EQ(::stat("/dev/full", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode)) << "a device is written in place, never replaced";
}

TEST_P(OutputFile, OpenFailuresCarryTheSystemText) {
    scratch_directory_t directory;
    // The parent directory does not exist, so the open fails with ENOENT.
    std::string const missing = directory.file("no-such-directory/index.bin");
    output_file_t in_missing_directory(missing.c_str());
    serialization_result_t opened = in_missing_directory.open_if_not();
    EXPECT_STREQ(message_of(opened), std::strerror(ENOENT));

    // When the target is the scratch directory itself, the open fails with EISDIR, and the check
    // below shows no temporary was left inside it.
    output_file_t onto_directory(directory.path().c_str());
    opened = onto_directory.open_if_not();
    EXPECT_STREQ(message_of(opened), std::strerror(EISDIR));
    EXPECT_TRUE(directory.entries().empty());

    // A target whose temporary's name would be too long fails before anything is written.
    std::string const long_name = directory.path() + "/" + std::string(240, 'n');
    output_file_t with_long_name(long_name.c_str());
    opened = with_long_name.open_if_not();
    EXPECT_STREQ(message_of(opened), std::strerror(ENAMETOOLONG));
    EXPECT_TRUE(directory.entries().empty());

    // A directory that cannot be written refuses the new file even where the target itself is writable.
    // The superuser writes anywhere, so only other users see this.
    if (::geteuid() != 0) {
        std::string const target = directory.file("index.bin");
        write_file(target, bytes_t{'o', 'l', 'd'});
        // Mode 0500 lets the owner list and enter the directory but not add entries, so the
        // temporary cannot be created even though the target stays writable.
        ASSERT_EQ(::chmod(directory.path().c_str(), 0500), 0);
        output_file_t in_locked_directory(target.c_str());
        // The open runs while the directory is locked; its mode is restored before the checks so
        // the scratch directory can still be cleaned up.
        opened = in_locked_directory.open_if_not();
        ::chmod(directory.path().c_str(), 0700);
        EXPECT_STREQ(message_of(opened), std::strerror(EACCES));
        EXPECT_EQ(read_file(target), (bytes_t{'o', 'l', 'd'}));
    }
}

TEST_P(OutputFile, SymbolicLinkKeepsPointingAtTheReplacedFile) {
    scratch_directory_t directory;
    std::string const target = directory.file("real.bin");
    std::string const link = directory.file("link.bin");
    write_file(target, bytes_t{'o', 'l', 'd'});
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    // The writer is given the link's path, not the real file's.
    output_file_t file(link.c_str());
    ASSERT_TRUE(file.open_if_not());
    ASSERT_TRUE(file.write("new", 3));
    ASSERT_TRUE(file.close());

    struct stat status;
    // lstat looks at the link itself: it must still be a symbolic link, not a regular file renamed
    // over it.
    ASSERT_EQ(::lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(read_file(target), (bytes_t{'n', 'e', 'w'}));
    // Apart from real.bin only the link is left, so no temporary survived the commit through the
    // link.
    EXPECT_EQ(leftovers(directory.path(), "real.bin"), std::vector<std::string>{"link.bin"});
}

// Each OutputFile test runs once per kind of temporary, named after it by temporaries_name.
INSTANTIATE_TEST_SUITE_P(Temporaries, OutputFile, ::testing::Values(temporaries_t::unnamed, temporaries_t::named),
                         [](auto const& info) { return temporaries_name(info.param); });

/// A writer in a child process: opens the target, writes `content`, tells the parent, and commits when the
/// parent says so. Exit status 0 when every step succeeded.
auto waiting_writer(std::string const& target, std::string const& content) {
    // target and content are captured by reference, so the caller's strings must stay alive while
    // the child uses them; the test keeps them for its whole run.
    return [&target, &content](parent_link_t const& parent) {
        output_file_t file(target.c_str());
        // Exit code 1 means the open or write failed, 2 that the handshake with the parent broke,
        // 3 that the commit failed.
        if (!message_of(file.open_if_not()).empty() || !file.write(content.data(), content.size()))
            return 1;
        if (!parent.tell() || !parent.wait())
            return 2;
        return message_of(file.close()).empty() ? 0 : 3;
    };
}

TEST(LeftoverTemporaries, NextSaveRemovesDeadWritersFilesNotLiveOnes) {
    scratch_directory_t directory;
    std::string const target = directory.file("index.bin");
    write_file(target, bytes_t{'o', 'l', 'd'});
    std::string const dead_content = "dead", live_content = "live";

    // Two writers of named temporaries, as on a file system without unnamed files; one dies mid-write.
    std::unique_ptr<child_process_t> dead, live;
    {
        // The named way holds only while the two children start; the parent's later save runs
        // outside it.
        temporaries_way_t named(temporaries_t::named);
        dead = std::make_unique<child_process_t>(waiting_writer(target, dead_content));
        live = std::make_unique<child_process_t>(waiting_writer(target, live_content));
    }
    // Waiting for both children means each has written its temporary and is blocked waiting for
    // the signal to commit.
    ASSERT_TRUE(dead->wait());
    ASSERT_TRUE(live->wait());
    // The dead writer is killed before it commits, so its named temporary stays behind as a
    // leftover.
    dead->kill();
    ASSERT_TRUE(killed(dead->reap()));
    std::vector<std::string> const both = leftovers(directory.path(), "index.bin");
    ASSERT_EQ(both.size(), 2u);
    // The two leftovers are told apart by the pid in the name; whichever one lacks the live
    // writer's pid belongs to the dead writer.
    std::string const live_prefix = "index.bin.tmp-" + std::to_string(live->pid()) + "-";
    std::string const live_file = both[0].compare(0, live_prefix.size(), live_prefix) == 0 ? both[0] : both[1];

    // This save must remove the dead writer's temporary but leave the live writer's alone.
    output_file_t next(target.c_str());
    ASSERT_EQ(message_of(next.open_if_not()), "");
    ASSERT_TRUE(next.write("next", 4));
    ASSERT_EQ(message_of(next.close()), "");
    EXPECT_EQ(read_file(target), (bytes_t{'n', 'e', 'x', 't'}));
    EXPECT_EQ(leftovers(directory.path(), "index.bin"), std::vector<std::string>{live_file});

    // The live writer's file survived, so its commit goes through.
    ASSERT_TRUE(live->tell());
    EXPECT_TRUE(succeeded(live->reap()));
    EXPECT_EQ(read_file(target), (bytes_t{'l', 'i', 'v', 'e'}));
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"index.bin"});
}

TEST(LeftoverTemporaries, OnlyFilesOfGoneWritersOfTheTargetAreRemoved) {
    // Process ids of a child that is gone and of one that exited but is not reaped yet (a zombie).
    child_process_t gone([](parent_link_t const&) { return 0; });
    child_process_t zombie([](parent_link_t const&) { return 0; });
    ASSERT_TRUE(gone.started() && zombie.started());
    std::string const dead = std::to_string(gone.pid());
    ASSERT_TRUE(succeeded(gone.reap()));
    siginfo_t exited{};
    // WNOWAIT reads the exit without reaping, so the child stays a zombie and its pid is still
    // taken during the save.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie.pid()), &exited, WEXITED | WNOWAIT), 0);
    std::string const self = std::to_string(::getpid());

    enum class kind_t { file, locked_file, directory, link };
    struct leftover_case_t {
        std::string name;
        kind_t kind;
        // Whether the save is expected to delete this entry; why is printed when the expectation
        // fails.
        bool removed;
        char const* why;
    };
    std::vector<leftover_case_t> const cases = {
        {"index.bin.tmp-" + dead + "-4711-1", kind_t::file, true, "writer gone"},
        {"index.bin.tmp-" + dead + "-2", kind_t::file, true, "an earlier saver's name, writer gone"},
        {"index.bin.tmp-" + std::to_string(zombie.pid()) + "-0-3", kind_t::file, true, "writer exited, not reaped"},
        {"index.bin.tmp-" + self + "-1-4", kind_t::file, true, "the process id was reused: other start time"},
        {"index.bin.tmp-" + dead + "-4711-5", kind_t::locked_file, false,
         "locked: a writer whose process id means nothing here"},
        {"index.bin.tmp-" + self + "-0-6", kind_t::file, false, "unlocked, but its process runs"},
        {"other.bin.tmp-" + dead + "-0-7", kind_t::file, false, "another target's"},
        {"index.bin.tmp-" + dead + "-1-2-8", kind_t::file, false, "not a temporary's name"},
        {"index.bin.tmp-" + dead, kind_t::file, false, "not a temporary's name"},
        {"index.bin.tmp-" + dead + "-x", kind_t::file, false, "not a temporary's name"},
        {"index.bin.tmp--" + dead + "-9", kind_t::file, false, "not a temporary's name"},
        {"index.bin.tmp-" + dead + "-0-10", kind_t::directory, false, "not a file"},
        {"index.bin.tmp-" + dead + "-0-11", kind_t::link, false, "a link, never followed"},
    };

    // Cleanup of leftovers is checked with both kinds of temporary, each in a fresh directory.
    for (temporaries_t way : {temporaries_t::unnamed, temporaries_t::named}) {
        SCOPED_TRACE(temporaries_name(way));
        scratch_directory_t directory;
        std::string const target = directory.file("index.bin");
        std::string const linked = directory.file("linked.bin");
        // Target of the link case; it must still read 'k' afterwards, showing the saver did not
        // follow the link.
        write_file(linked, bytes_t{'k'});
        std::vector<int> locks;
        for (leftover_case_t const& leftover : cases) {
            std::string const path = directory.path() + "/" + leftover.name;
            if (leftover.kind == kind_t::directory)
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            else if (leftover.kind == kind_t::link)
                ASSERT_EQ(::symlink(linked.c_str(), path.c_str()), 0);
            else
                write_file(path, bytes_t{'x'});
            if (leftover.kind == kind_t::locked_file) {
                // The lock is held through this test's own descriptor until after the save, so the
                // saver finds the file locked.
                locks.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
            }
        }

        temporaries_way_t saving(way);
        output_file_t file(target.c_str());
        ASSERT_EQ(message_of(file.open_if_not()), "");
        ASSERT_TRUE(file.write("new", 3));
        ASSERT_EQ(message_of(file.close()), "");

        for (leftover_case_t const& leftover : cases) {
            struct stat status;
            // lstat is used so that the link case is judged by the link itself and directories
            // count as present.
            bool const present = ::lstat(directory.file(leftover.name.c_str()).c_str(), &status) == 0;
            EXPECT_EQ(present, !leftover.removed) << leftover.name << ": " << leftover.why;
        }
        EXPECT_EQ(read_file(linked), bytes_t{'k'});
        // Locks are released only after the checks, once the save is over.
        for (int lock : locks)
            ::close(lock);
        ::rmdir(directory.file(cases[11].name.c_str()).c_str());
    }
    // The zombie is reaped only at the end, so its pid stays taken for both passes.
    EXPECT_TRUE(succeeded(zombie.reap()));
}

TEST(InputFile, ReadsUntilTheEnd) {
    scratch_directory_t directory;
    std::string const path = directory.file("data.bin");
    write_file(path, bytes_t{1, 2, 3, 4, 5});

    std::string const absent = directory.file("absent.bin");
    input_file_t missing(absent.c_str());
    serialization_result_t opened = missing.open_if_not();
    EXPECT_STREQ(message_of(opened), std::strerror(ENOENT));

    input_file_t file(path.c_str());
    ASSERT_TRUE(file.open_if_not());
    // remaining starts at the file size: five bytes.
    EXPECT_EQ(file.remaining(), 5u);
    char bytes[8] = {};
    // Reading 2 bytes takes values 1 and 2, which leaves 3.
    ASSERT_TRUE(file.read(bytes, 2));
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(file.remaining(), 3u);
    // A zero-length read succeeds and consumes nothing.
    EXPECT_TRUE(file.read(bytes, 0));
    // Asking for 4 bytes when only 3 are left fails with the end-of-file text, and the remaining
    // bytes are used up, so remaining becomes 0.
    EXPECT_FALSE(file.read(bytes, 4));
    EXPECT_STREQ(file.last_error(), "End of file reached!");
    EXPECT_EQ(file.remaining(), 0u);
}

TEST(InputFile, StreamsOfUnknownLengthBoundNothing) {
    input_file_t file("/dev/zero");
    ASSERT_TRUE(file.open_if_not());
    // A device with no size reports SIZE_MAX as remaining, so it sets no bound on reads.
    EXPECT_EQ(file.remaining(), SIZE_MAX);
}

} // namespace
} // namespace korvane
} // namespace vemo
