#include "platform_media/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <velta_base/fd.hpp>
#include <velta_base/sigpipe.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace platform_media {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using Strand = asio::strand<asio::any_io_executor>;
using velta::UniqueFd;

namespace {

constexpr std::size_t kReadChunk = 8 * 1024;
// How long `wait()` lets a dead child's standard error drain; a grandchild
// still holding the pipe must not hold the caller.
constexpr auto kStderrDrain = std::chrono::seconds(2);

std::string os_error(int code) {
    return std::system_category().message(code);
}

ProcessError make_error(ProcessError::Kind kind, std::string message) {
    return ProcessError{kind, std::move(message)};
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct Spawned {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd out;  // read end of standard output
    UniqueFd err;  // read end of standard error
    UniqueFd in;   // write end of standard input, when asked for
};

// The child runs in its own process group (so a kill reaches whatever it
// forked), with default signal handling, an empty signal mask and no
// descriptor above 2.
ProcessResult<Spawned> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                   bool with_input, int priority) {
    auto out = make_pipe();
    auto err = make_pipe();
    std::optional<Pipe> in;
    if (with_input)
        in = make_pipe();
    if (!out || !err || (with_input && !in))
        return {boost::system::in_place_error,
                make_error(ProcessError::Kind::failed, "pipe: " + os_error(errno))};

    FileActions actions;
    if (in)
        posix_spawn_file_actions_adddup2(&actions.value, in->read.get(), 0);
    else
        posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.value, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions.value, err->write.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

    SpawnAttr attr;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr.value, &all);
    posix_spawnattr_setsigmask(&attr.value, &none);
    posix_spawnattr_setpgroup(&attr.value, 0);
    posix_spawnattr_setflags(
        &attr.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Spawned s;
    int rc =
        ::posix_spawnp(&s.pid, program.c_str(), &actions.value, &attr.value, argv.data(), environ);
    if (rc != 0)
        return {boost::system::in_place_error,
                make_error(ProcessError::Kind::spawn_failed, os_error(rc))};

    s.pidfd = UniqueFd(::pidfd_open(s.pid, 0));
    if (s.pidfd.get() < 0) {
        int e = errno;
        ::kill(s.pid, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return {boost::system::in_place_error,
                make_error(ProcessError::Kind::failed, "pidfd_open: " + os_error(e))};
    }
    if (priority != 0)
        ::setpriority(PRIO_PGRP, static_cast<id_t>(s.pid), priority);
    s.out = std::move(out->read);
    s.err = std::move(err->read);
    if (in) {
        s.in = std::move(in->write);
        ::fcntl(s.in.get(), F_SETFL, ::fcntl(s.in.get(), F_GETFL) | O_NONBLOCK);
    }
    return s;
}

// write(2) that reports a closed pipe as EPIPE (or a short count) without
// raising SIGPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    return velta::without_sigpipe([&] { return ::write(fd, data, size); });
}

}  // namespace

namespace detail {

// Everything of one child; its descriptors are used only on `strand`. The
// last owner to let go kills and reaps a child that is still unreaped.
struct ChildState {
    Strand strand;
    pid_t pid;
    int pidfd_raw;
    Descriptor pidfd;
    Descriptor out;
    Descriptor err;
    Descriptor in;

    std::mutex reap_mutex;  // orders signals against reaping: no signal after the pid is free
    bool reaped = false;
    ExitStatus status;

    std::size_t err_cap;
    bool err_keep_tail = false;  // set before the stderr reader starts
    mutable std::mutex err_mutex;
    std::string err_text;
    bool err_truncated = false;

    // Strand only: the background stderr reader's end, and the timer `wait()`
    // sleeps on until then.
    bool err_done = false;
    asio::steady_timer err_done_timer;

    ChildState(const asio::any_io_executor& ex, Spawned s, std::size_t stderr_cap)
        : strand(asio::make_strand(ex)),
          pid(s.pid),
          pidfd_raw(s.pidfd.get()),
          pidfd(strand, s.pidfd.release()),
          out(strand, s.out.release()),
          err(strand, s.err.release()),
          in(strand),
          err_cap(stderr_cap),
          err_done_timer(strand) {
        if (s.in.get() >= 0)
            in.assign(s.in.release());
    }
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;

    ~ChildState() {
        signal(SIGKILL);
        reap_blocking();
    }

    void signal(int sig) {
        std::lock_guard lock(reap_mutex);
        if (reaped)
            return;
        ::pidfd_send_signal(pidfd_raw, sig, nullptr, 0);
        ::kill(-pid, sig);
    }

    // Collects the exit status; blocks unless the child has already exited.
    void reap_blocking() {
        std::lock_guard lock(reap_mutex);
        if (reaped)
            return;
        siginfo_t info{};
        int rc;
        for (;;) {
            rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_raw), &info, WEXITED);
            if (rc == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                break;
            // Asio made the pidfd non-blocking, and a non-blocking pidfd makes
            // waitid answer EAGAIN while the child runs: wait for it to end.
            pollfd p{pidfd_raw, POLLIN, 0};
            ::poll(&p, 1, -1);
        }
        reaped = true;
        if (rc != 0) {
            status = ExitStatus{ExitStatus::Kind::signaled, SIGKILL};
            return;
        }
        if (info.si_code == CLD_EXITED)
            status = ExitStatus{ExitStatus::Kind::exited, info.si_status};
        else
            status = ExitStatus{ExitStatus::Kind::signaled, info.si_status};
    }

    bool is_reaped() {
        std::lock_guard lock(reap_mutex);
        return reaped;
    }

    void append_err(const char* data, std::size_t n) {
        std::lock_guard lock(err_mutex);
        if (err_keep_tail) {
            err_text.append(data, n);
            if (err_text.size() > err_cap) {
                err_truncated = true;
                err_text.erase(0, err_text.size() - err_cap);
            }
            return;
        }
        std::size_t room = err_cap - err_text.size();
        if (n > room)
            err_truncated = true;
        err_text.append(data, std::min(n, room));
    }
};

}  // namespace detail

namespace {

using detail::ChildState;
using StatePtr = std::shared_ptr<ChildState>;

// Awaits the child's exit (the pidfd turns readable), then reaps it. Returns
// without reaping when cancelled.
Task<void> await_exit(ChildState& st) {
    if (st.is_reaped())
        co_return;
    auto [ec] =
        co_await st.pidfd.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return;
    st.reap_blocking();
}

// Reads `d` to its end; keeps the first `cap` bytes in `sink`.
Task<void> read_capped(Descriptor& d, std::string& sink, std::size_t cap, bool& truncated) {
    std::array<char, kReadChunk> buf;
    for (;;) {
        auto [ec, n] =
            co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        std::size_t room = cap - sink.size();
        if (n > room)
            truncated = true;
        sink.append(buf.data(), std::min(n, room));
    }
}

// Writes all of `data` to standard input (until the child stops reading), then
// closes it so the child sees the end.
Task<void> write_input(Descriptor& in, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write_without_sigpipe(in.native_handle(), data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        auto [ec] =
            co_await in.async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec)
            break;
    }
    boost::system::error_code ignored;
    in.close(ignored);
}

Task<ProcessResult<RunOutput>> run_on_strand(StatePtr st, RunOptions options) {
    using namespace asio::experimental::awaitable_operators;
    RunOutput result;
    asio::steady_timer deadline(st->strand, options.time_limit);
    const std::string input = options.input.value_or(std::string());

    // Any way out of here, an exception included, kills and reaps the child
    // first: the caller may look for it as soon as this returns.
    struct KillUnlessReaped {
        ChildState& st;
        ~KillUnlessReaped() {
            st.signal(SIGKILL);
            st.reap_blocking();
        }
    } guard{*st};

    auto outcome =
        co_await ((write_input(st->in, input) &&
                   read_capped(st->out, result.out, options.stdout_cap, result.out_truncated) &&
                   read_capped(st->err, result.err, options.stderr_cap, result.err_truncated) &&
                   await_exit(*st)) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));

    if (outcome.index() == 1 && !std::get<0>(std::get<1>(outcome)))
        co_return ProcessResult<RunOutput>{boost::system::in_place_error,
                                           make_error(ProcessError::Kind::timed_out, "timed out")};
    if (!st->is_reaped())  // cancelled from outside: the owner gave up on the child
        throw boost::system::system_error(asio::error::operation_aborted);
    result.status = st->status;
    co_return result;
}

// The background reader of a long-running child's standard error.
Task<void> collect_stderr(StatePtr st) {
    std::array<char, kReadChunk> buf;
    for (;;) {
        auto [ec, n] = co_await st->err.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec)
            break;
        st->append_err(buf.data(), n);
    }
    st->err_done = true;
    st->err_done_timer.cancel();
}

// One read of a long-running child's standard output; nothing at its end.
Task<std::optional<std::string>> read_stdout(StatePtr st, std::size_t max_bytes) {
    std::string buf(std::max<std::size_t>(max_bytes, 1), '\0');
    auto [ec, n] =
        co_await st->out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted)
        throw boost::system::system_error(ec);
    if (ec)
        co_return std::nullopt;
    buf.resize(n);
    co_return buf;
}

// Awaits the exit and reaps, then gives standard error a short while to drain.
Task<ExitStatus> wait_for_end(StatePtr st) {
    co_await await_exit(*st);
    if (!st->is_reaped())
        throw boost::system::system_error(asio::error::operation_aborted);
    if (!st->err_done) {
        st->err_done_timer.expires_after(kStderrDrain);
        co_await st->err_done_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!st->err_done) {
            boost::system::error_code ignored;
            st->err.close(ignored);
        }
    }
    co_return st->status;
}

}  // namespace

Task<ProcessResult<RunOutput>> run_process(std::string program, std::vector<std::string> args,
                                           RunOptions options) {
    auto spawned = spawn_child(program, args, options.input.has_value(), options.priority);
    if (!spawned)
        co_return ProcessResult<RunOutput>{boost::system::in_place_error, spawned.error()};
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<ChildState>(ex, std::move(*spawned), options.stderr_cap);
    auto strand = st->strand;
    co_return co_await asio::co_spawn(strand, run_on_strand(std::move(st), std::move(options)),
                                      asio::use_awaitable);
}

Child::Child(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Child old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

Child::~Child() {
    if (!state_)
        return;
    state_->signal(SIGKILL);
    // Whatever the child forked may still hold the pipes: close them so the
    // background reader lets the state go.
    asio::post(state_->strand, [st = state_] {
        boost::system::error_code ignored;
        st->out.close(ignored);
        st->err.close(ignored);
    });
}

ProcessResult<Child> Child::start(asio::any_io_executor executor, std::string program,
                                  std::vector<std::string> args, StartOptions options) {
    auto spawned = spawn_child(program, args, false, options.priority);
    if (!spawned)
        return {boost::system::in_place_error, spawned.error()};
    auto st = std::make_shared<ChildState>(executor, std::move(*spawned), options.stderr_cap);
    st->err_keep_tail = options.keep_stderr_tail;
    asio::co_spawn(st->strand, collect_stderr(st), asio::detached);
    return Child(std::move(st));
}

Task<std::optional<std::string>> Child::read_some(std::size_t max_bytes) {
    auto strand = state_->strand;
    co_return co_await asio::co_spawn(strand, read_stdout(state_, max_bytes), asio::use_awaitable);
}

void Child::kill() {
    state_->signal(SIGKILL);
}
void Child::pause() {
    state_->signal(SIGSTOP);
}
void Child::resume() {
    state_->signal(SIGCONT);
}

Task<ExitStatus> Child::wait() {
    auto strand = state_->strand;
    co_return co_await asio::co_spawn(strand, wait_for_end(state_), asio::use_awaitable);
}

std::string Child::stderr_text() const {
    std::lock_guard lock(state_->err_mutex);
    return state_->err_text;
}

int Child::pid() const {
    return state_->pid;
}

}  // namespace platform_media
