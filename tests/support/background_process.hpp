// A child process that runs while the test talks to it: its standard output
// and error are read line by line, it can be signalled and awaited.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_process {

// The child's output collects in two pipes and is read only when a method asks for it, into one
// buffer per stream. `status_` stays empty until the child has been reaped, which decides whether
// the destructor still has a process to kill.
class Background {
  public:
    Background(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int out[2], err[2];
        // Close-on-exec keeps all four pipe ends out of the new program. The copies made below on
        // descriptors 1 and 2 do not inherit the flag, so those are what the child writes to.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // A child that reads its input gets end of file at once instead of sharing the test's
        // terminal.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        // These arrays borrow the characters of `argv` and `env`, which outlive the spawn call;
        // each must end in a null pointer.
        std::vector<char*> args, envp;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        // `args[0]` must be a path, as posix_spawn does not search PATH. The child sees `env`
        // alone, nothing inherited from the test, and failure comes back as the return value.
        int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (rc != 0)
            throw std::runtime_error("spawn failed");
    }
    ~Background() {
        // A reaped pid may already belong to another process, so a child with a recorded status is
        // not signalled.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        ::close(out_fd_);
        ::close(err_fd_);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // The next whole line of standard output, waiting at most `timeout`.
    std::optional<std::string> out_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return line(out_fd_, out_buf_, timeout);
    }
    // Takes what is in the pipe now, without waiting. The buffer is not emptied, so each call
    // returns the text so far.
    std::string all_err() {
        drain(err_fd_, err_buf_, std::chrono::milliseconds(0));
        return err_buf_;
    }
    // Lines already handed out by `out_line` have left the buffer and do not appear here.
    std::string all_out() {
        drain(out_fd_, out_buf_, std::chrono::milliseconds(0));
        return out_buf_;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Exit status (128 + signal for a death by signal), or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        // The child is checked before the deadline, so a zero timeout still makes one attempt.
        // Once stored, the status is returned again without another waitpid.
        while (!status_) {
            int st;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

  private:
    // False covers a time-out, end of stream and an error alike; callers cannot tell them apart.
    static bool read_some(int fd, std::string& buf, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char tmp[4096];
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0)
            return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }
    static void drain(int fd, std::string& buf, std::chrono::milliseconds) {
        while (read_some(fd, buf, 0)) {
        }
    }
    std::optional<std::string> line(int fd, std::string& buf, std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Buffered text is searched first, as one read may bring several lines. With "ab\ncd"
            // this returns "ab" and keeps "cd" until its newline arrives.
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // poll treats a negative timeout as endless, so a passed deadline must be caught
            // before the call.
            if (left.count() <= 0 || !read_some(fd, buf, static_cast<int>(left.count())))
                return std::nullopt;
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buf_;
    std::string err_buf_;
    std::optional<int> status_;
};

}  // namespace test_process
