// Outside tools run as child processes from coroutines: an explicit argument
// list (never a shell), standard output and error on pipes, the child killed
// and reaped whenever its owner gives up on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform_media {

template <class T>
using Task = boost::asio::awaitable<T>;

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
    enum class Kind { exited, signaled };
    Kind kind = Kind::exited;
    int code = 0;  // the exit code, or the signal number when `signaled`

    bool success() const { return kind == Kind::exited && code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Why a run produced no exit status.
struct ProcessError {
    enum class Kind {
        spawn_failed,  // the program could not be started; `message` is the OS error text
        timed_out,     // the time limit passed; the child was killed and reaped
        failed,        // anything else (pipe or descriptor set-up); `message` says what
    };
    Kind kind = Kind::failed;
    std::string message;
};

// Lets `ProcessResult::value()` throw on an error.
struct ProcessException : std::runtime_error {
    ProcessError error;
    explicit ProcessException(ProcessError e)
        : std::runtime_error(e.message), error(std::move(e)) {}
};
[[noreturn]] inline void throw_exception_from_error(const ProcessError& e,
                                                    const boost::source_location&) {
    throw ProcessException(e);
}

template <class T>
using ProcessResult = boost::system::result<T, ProcessError>;

struct RunOptions {
    // Written to standard input, which is then closed; without it standard
    // input is the null device.
    std::optional<std::string> input;
    std::size_t stdout_cap = 4 * 1024 * 1024;
    std::size_t stderr_cap = 64 * 1024;
    // The whole run, from the moment the child exists until it is reaped.
    std::chrono::milliseconds time_limit{15'000};
    // Nice value for the child (0 leaves it as inherited).
    int priority = 0;
};

struct RunOutput {
    ExitStatus status;
    std::string out;  // at most `stdout_cap` bytes
    std::string err;  // at most `stderr_cap` bytes
    bool out_truncated = false;
    bool err_truncated = false;
};

// Runs `program` (searched on PATH when it has no "/") with `args` after it,
// reading standard output and error concurrently; bytes past a cap are read
// and thrown away so the child never blocks on a full pipe. Cancelling or
// destroying the awaiting coroutine kills and reaps the child.
Task<ProcessResult<RunOutput>> run_process(std::string program, std::vector<std::string> args,
                                           RunOptions options = {});

struct StartOptions {
    std::size_t stderr_cap = 64 * 1024;
    int priority = 0;
    // Keep the last `stderr_cap` bytes of standard error instead of the first
    // (where a failing tool says why it stopped).
    bool keep_stderr_tail = false;
};

namespace detail {
struct ChildState;
}

// A long-running child whose standard output is read piece by piece while its
// standard error is collected in the background. Destroying the handle kills
// the child; it is reaped once nothing of it is in flight any more.
class Child {
  public:
    // Starts `program` with standard input on the null device; its I/O runs on
    // `executor` (serialised on a strand of it).
    static ProcessResult<Child> start(boost::asio::any_io_executor executor, std::string program,
                                      std::vector<std::string> args, StartOptions options = {});

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The next bytes of standard output (at most `max_bytes`); nothing at end
    // of stream. One read at a time.
    Task<std::optional<std::string>> read_some(std::size_t max_bytes = 64 * 1024);

    // Sends SIGKILL (to the child's whole process group); safe to repeat.
    void kill();
    // SIGSTOP / SIGCONT to the child's process group.
    void pause();
    void resume();

    // Awaits the child's end and reaps it, then waits briefly for the rest of
    // its standard error. Repeatable: later calls return the same status.
    Task<ExitStatus> wait();

    // Standard error collected so far (at most `stderr_cap` bytes: the first
    // ones, or the last with `keep_stderr_tail`).
    std::string stderr_text() const;

    int pid() const;

  private:
    explicit Child(std::shared_ptr<detail::ChildState> state);
    std::shared_ptr<detail::ChildState> state_;
};

}  // namespace platform_media
