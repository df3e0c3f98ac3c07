#pragma once
// A forked child process for the tests of saves that die or overlap with others: the child runs a function
// and leaves with its result by _exit (no test-framework teardown in the child); the two sides exchange
// single bytes through a pair of pipes to step each other.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vemo {
namespace korvane {
namespace testing {

/// The child's end of the pipes.
struct parent_link_t {
    int to_parent = -1;
    int from_parent = -1;
    bool tell() const noexcept {
        char byte = 1;
        return ::write(to_parent, &byte, 1) == 1;
    }
    bool wait() const noexcept {
        char byte;
        return ::read(from_parent, &byte, 1) == 1;
    }
};

class child_process_t {
  public:
    /// Starts `body(parent_link_t const&)`, whose int result is the child's exit status.
    template <typename body_t> explicit child_process_t(body_t body) noexcept {
        int up[2], down[2];
        if (::pipe2(up, O_CLOEXEC) != 0)
            return;
        if (::pipe2(down, O_CLOEXEC) != 0) {
            ::close(up[0]);
            ::close(up[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            int status = 3;
            try {
                status = body(parent_link_t{up[1], down[0]});
            } catch (...) {
            }
            ::_exit(status);
        }
        ::close(up[1]);
        ::close(down[0]);
        from_child_ = up[0];
        to_child_ = down[1];
        if (pid_ < 0) {
            close_pipes_();
            pid_ = 0;
        }
    }
    child_process_t(child_process_t const&) = delete;
    child_process_t& operator=(child_process_t const&) = delete;
    ~child_process_t() noexcept {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        close_pipes_();
    }

    bool started() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }
    /// Waits for the child's byte; false when the child left without sending it.
    bool wait() const noexcept {
        char byte;
        return ::read(from_child_, &byte, 1) == 1;
    }
    bool tell() const noexcept {
        char byte = 1;
        return ::write(to_child_, &byte, 1) == 1;
    }
    void kill() const noexcept { ::kill(pid_, SIGKILL); }
    /// Reaps the child; its wait status, or -1 when there is no child.
    int reap() noexcept {
        if (pid_ <= 0)
            return -1;
        int status = -1;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        return status;
    }

  private:
    void close_pipes_() noexcept {
        if (from_child_ >= 0)
            ::close(from_child_);
        if (to_child_ >= 0)
            ::close(to_child_);
        from_child_ = to_child_ = -1;
    }

    pid_t pid_ = 0;
    int from_child_ = -1;
    int to_child_ = -1;
};

/// Whether a wait status is a death by SIGKILL, the end of a child the test killed.
inline bool killed(int status) noexcept { return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
/// Whether a wait status is a normal exit with status 0.
inline bool succeeded(int status) noexcept { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

} // namespace testing
} // namespace korvane
} // namespace vemo
