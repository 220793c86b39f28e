// Runs a program with an exact environment and captures what it writes, for
// tests that drive built executables. Standard input is /dev/null; the child
// inherits no descriptor above 2 and starts with default signal handling.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velta_test {

struct ProcessResult {
    int status = -1;         // exit code; 128 + signal number when killed by a signal
    std::string out, err;    // everything written to standard output and error
    bool timed_out = false;  // killed with SIGKILL after the time-out
};

namespace detail {

struct Pipe {
    int fds[2] = {-1, -1};
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    void close_end(int i) {
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

inline int decode_status(int wstatus) {
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

}  // namespace detail

// argv[0] is the program (searched on PATH when it has no "/"); env entries are
// "NAME=value" and are the child's whole environment. A failed spawn gives
// status -1 and the reason in `err`.
inline ProcessResult run_process(std::vector<std::string> argv, std::vector<std::string> env,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    using Clock = std::chrono::steady_clock;
    ProcessResult result;
    detail::Pipe out_pipe, err_pipe;
    if (argv.empty() || !out_pipe.open() || !err_pipe.open()) {
        result.err = "run_process: bad arguments or pipe failure";
        return result;
    }

    detail::SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.fds[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.fds[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> c_argv, c_env;
    for (auto& a : argv)
        c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env)
        c_env.push_back(e.data());
    c_env.push_back(nullptr);

    pid_t pid = 0;
    int rc =
        posix_spawnp(&pid, c_argv[0], &setup.actions, &setup.attr, c_argv.data(), c_env.data());
    if (rc != 0) {
        result.err = "run_process: spawn failed: " + std::string(strerror(rc));
        return result;
    }
    out_pipe.close_end(1);
    err_pipe.close_end(1);

    // Poll both pipes and a pidfd for the child's exit, so that a child that
    // closes its streams early, or keeps running, still meets the deadline.
    const auto deadline = Clock::now() + timeout;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd fds[3] = {
        {out_pipe.fds[0], POLLIN, 0}, {err_pipe.fds[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        int n = ::poll(fds, 3, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && fds[2].fd >= 0 && fds[2].revents != 0)
            fds[2].fd = -1;  // exited
        for (int i = 0; i < 2 && n > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;  // end of stream; the Pipe closes it
            }
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            return result;
    }
    result.status = detail::decode_status(wstatus);
    return result;
}

}  // namespace velta_test
