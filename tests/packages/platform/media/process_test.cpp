/*
 * Runs real child processes through run_process, which collects all output, and through Child,
 * which hands out standard output piece by piece. The fixture writes small shell scripts as the
 * programs and drives each coroutine on an io_context with four threads, so completions may land
 * on different threads. The tests cover exit status, output caps, input, time limits, cancellation
 * and dropped handles. Where a child must die, its pid is recorded first and then looked up in the
 * system, so the proof does not rest on the library's own report.
 */
#include "platform_media/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace platform_media {

// Lets GoogleTest print a readable status in failure messages. It is found by argument-dependent
// lookup, so it has to stay in the namespace of ExitStatus.
void PrintTo(const ExitStatus& s, std::ostream* os) {
    *os << (s.kind == ExitStatus::Kind::exited ? "exited " : "signal ") << s.code;
}

}  // namespace platform_media

namespace platform_media::process_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir : public test_fs::TempDir {
  public:
    TempDir() : test_fs::TempDir("velta-proc") {}
};

// Fake tools: small shell scripts written into a temporary folder.
class ProcessTest : public ::testing::Test {
  protected:
    // Returns the path of an executable script with the given body. Reusing a name in one test
    // overwrites the earlier script.
    std::string tool(const std::string& name, const std::string& body) {
        fs::path p = dir_.path() / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anything can execute the file.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    // Drives `task` to completion on an io_context run by four threads.
    template <class T>
    T run(Task<T> task) {
        asio::io_context ctx;
        // Spawned before the threads start: run() returns at once when the context has no work,
        // and the threads would then end with the task never run.
        auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] { ctx.run(); });
        // The threads end only when the context has no work left, so whatever the task left in
        // flight is finished too before the result is taken.
        for (auto& t : threads)
            t.join();
        // Rethrows an exception that escaped the task, which makes the test fail with its text.
        return fut.get();
    }

    // For tests that expect the child to start and finish. A nonzero exit or a death by signal is
    // still a result here; only a ProcessError becomes an exception.
    RunOutput run_ok(std::string program, std::vector<std::string> args = {},
                     RunOptions options = {}) {
        auto r = run(run_process(std::move(program), std::move(args), std::move(options)));
        if (!r)
            throw std::runtime_error("run failed: " + r.error().message);
        return std::move(*r);
    }

    TempDir dir_;
};

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so true
// means that the process has been reaped as well, while a refusal for lack of rights (EPERM) does
// not count as gone.
bool process_gone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// True once `pid` has died (gone, or a zombie left to whoever adopted it),
// polled for at most five seconds: the kill is delivered asynchronously.
bool dies_soon(int pid) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        // The line reads "123 (sleep) Z ...", with the state two characters after the closing
        // parenthesis. The last one is searched because the program name may itself contain
        // parentheses or spaces.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// 137 is what a shell reports for a child killed by signal 9 (128 + 9), so "exit 137" proves that
// a plain exit with that code is not mistaken for a signal. In the other scripts `$$` makes the
// shell kill itself.
TEST_F(ProcessTest, ExitCodeIsToldApartFromDeathBySignal) {
    struct Case {
        const char* body;
        ExitStatus expected;
    };
    const Case cases[] = {
        {"exit 0", {ExitStatus::Kind::exited, 0}},
        {"exit 3", {ExitStatus::Kind::exited, 3}},
        {"exit 137", {ExitStatus::Kind::exited, 137}},
        {"kill -TERM $$", {ExitStatus::Kind::signaled, SIGTERM}},
        {"kill -KILL $$", {ExitStatus::Kind::signaled, SIGKILL}},
        {"kill -PIPE $$", {ExitStatus::Kind::signaled, SIGPIPE}},
    };
    // The server may ignore SIGPIPE or block signals on its threads (which the
    // I/O threads below inherit); the child must start with neither.
    struct sigaction ignore {
    }, old_pipe{};
    // An ignored signal stays ignored across exec, and a blocked one stays blocked. If the child
    // inherited either, `kill -PIPE $$` or `kill -TERM $$` would not end the shell and the case
    // would show a normal exit.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    // The old mask and the old SIGPIPE action are put back after the loop, since both would
    // otherwise carry over into later tests in this process.
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
    for (const auto& c : cases) {
        auto out = run_ok(tool("t", c.body));
        EXPECT_EQ(out.status, c.expected) << c.body;
        EXPECT_EQ(out.status.success(), c.expected == (ExitStatus{ExitStatus::Kind::exited, 0}));
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

// The arguments go to the program without a shell in between: `$HOME` is not expanded, the
// semicolon starts no command, and the empty string remains an argument of its own, seen as "[]".
TEST_F(ProcessTest, ArgumentsArePassedVerbatimAndBothStreamsCaptured) {
    auto t = tool("t", R"(for a in "$@"; do printf '[%s]' "$a"; done; echo oops >&2; exit 1)");
    auto out = run_ok(t, {"a b", "$HOME", "; rm -rf /", "", "-v"});
    EXPECT_EQ(out.out, "[a b][$HOME][; rm -rf /][][-v]");
    EXPECT_EQ(out.err, "oops\n");
    EXPECT_EQ(out.status, (ExitStatus{ExitStatus::Kind::exited, 1}));
    EXPECT_FALSE(out.out_truncated);
    EXPECT_FALSE(out.err_truncated);
}

TEST_F(ProcessTest, OutputPastTheCapIsDiscardedWithoutBlockingTheChild) {
    // 10 MiB is far more than a pipe holds. If reading stopped at the cap, `head` would block on
    // its write and the script would never reach its end.
    auto t = tool("t", "head -c 10485760 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2");
    RunOptions opt;
    opt.stdout_cap = 64 * 1024;
    opt.stderr_cap = 1000;
    auto out = run_ok(t, {}, opt);
    EXPECT_TRUE(out.status.success());
    // Exactly the cap is kept, on each stream by its own limit, and the flag tells that more was
    // written.
    EXPECT_EQ(out.out.size(), 64u * 1024);
    EXPECT_EQ(out.err.size(), 1000u);
    EXPECT_TRUE(out.out_truncated);
    EXPECT_TRUE(out.err_truncated);
}

TEST_F(ProcessTest, TimeLimitKillsTheChildAndWhatItForked) {
    // The shell forks `sleep`, which holds the pipes open: the kill must reach it too.
    auto t = tool("t", "sleep 30 & echo $! > \"$1\"; wait");
    std::string pid_file = (dir_.path() / "pid").string();
    RunOptions opt;
    opt.time_limit = 200ms;
    auto r = run(run_process(t, {pid_file}, opt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProcessError::Kind::timed_out);
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    // Without this check a missing pid file would leave 0, and dies_soon would find no /proc/0 and
    // report success.
    ASSERT_GT(pid, 0);
    // `sleep` is a grandchild, so another process has to reap it. It may linger as a zombie, which
    // is why process_gone would be too strict.
    EXPECT_TRUE(dies_soon(pid));
}

TEST_F(ProcessTest, StandardInputIsWrittenOrTheNullDevice) {
    // About 1.3 MB. `cat` writes while it reads, so input and output must be served at the same
    // time, or both sides would wait on full pipes.
    std::string big;
    for (int i = 0; i < 200'000; ++i)
        big += std::to_string(i) + '\n';  // well past a pipe buffer, both ways
    RunOptions opt;
    opt.input = big;
    // Raised to the full size so that the comparison below is not cut short by the cap.
    opt.stdout_cap = big.size();
    EXPECT_EQ(run_ok("cat", {}, opt).out, big);

    // A child that never reads its input: no SIGPIPE reaches this process.
    auto quitter = tool("q", "exit 5");
    EXPECT_EQ(run_ok(quitter, {}, opt).status, (ExitStatus{ExitStatus::Kind::exited, 5}));

    // Without an input `cat` meets the end of file at once, so it neither hangs nor reads what the
    // test runner has on its own standard input.
    auto out = run_ok("cat");
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.out, "");
}

TEST_F(ProcessTest, MissingProgramIsASpawnFailureWithTheOsText) {
    // The first name holds a slash and is used as a path, the second is searched for in PATH. Both
    // have to end in the same error text.
    for (const std::string program : {"/nonexistent/tool", "velta-no-such-tool"}) {
        auto r = run(run_process(program, {}));
        ASSERT_FALSE(r) << program;
        EXPECT_EQ(r.error().kind, ProcessError::Kind::spawn_failed);
        EXPECT_EQ(r.error().message, "No such file or directory");
    }
    // A folder exists but cannot be executed, so the system answers EACCES instead of ENOENT.
    auto r = run(run_process((dir_.path()).string(), {}));  // a folder
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProcessError::Kind::spawn_failed);
    EXPECT_EQ(r.error().message, "Permission denied");
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorAboveTwo) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(leaked, 0);
    // `ls` itself opens the folder as the lowest free descriptor, 3.
    auto out = run_ok(tool("t", "exec ls /proc/self/fd"));
    ::close(leaked);
    // Had the descriptor opened above been inherited, its number would stand in this list as well.
    EXPECT_EQ(out.out, "0\n1\n2\n3\n");
}

TEST_F(ProcessTest, ManyChildrenInParallel) {
    auto t = tool("t", R"(printf 'out %s' "$1"; printf 'err %s' "$1" >&2)");
    constexpr int kChildren = 32;
    // An empty optional marks a child whose completion never ran, which is told apart from one
    // that completed with an error.
    std::vector<std::optional<ProcessResult<RunOutput>>> results(kChildren);
    asio::io_context ctx;
    for (int i = 0; i < kChildren; ++i) {
        std::vector<std::string> args{std::to_string(i)};
        // Each handler writes only its own slot and the vector is never resized, so the four
        // threads need no lock. The joins below make the writes visible to this thread.
        asio::co_spawn(ctx, run_process(t, std::move(args)),
                       [&results, i](std::exception_ptr, ProcessResult<RunOutput> r) {
                           results[static_cast<size_t>(i)] = std::move(r);
                       });
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { ctx.run(); });
    for (auto& th : threads)
        th.join();
    for (int i = 0; i < kChildren; ++i) {
        const auto& r = results[static_cast<size_t>(i)];
        // The first test is for a completion, the second for success. Both are needed before the
        // double dereference below.
        ASSERT_TRUE(r && *r) << i;
        EXPECT_EQ((*r)->out, "out " + std::to_string(i));
        EXPECT_EQ((*r)->err, "err " + std::to_string(i));
        EXPECT_TRUE((*r)->status.success());
    }
}

TEST_F(ProcessTest, CancellingTheAwaitingCoroutineKillsTheChild) {
    using namespace asio::experimental::awaitable_operators;
    std::string pid_file = (dir_.path() / "pid").string();
    // `exec` replaces the shell but keeps its pid, so the number written from `$$` is that of the
    // running `sleep`.
    auto t = tool("t", "echo $$ > \"$1\"; exec sleep 30");
    auto race = [&]() -> Task<bool> {
        asio::steady_timer give_up(co_await asio::this_coro::executor, 300ms);
        std::vector<std::string> args{pid_file};
        // The operator completes with the side that finishes first, cancels the other and waits
        // for it to end. Index 1 is the timer, so a true result means that run_process was
        // cancelled midway.
        auto r =
            co_await (run_process(t, std::move(args)) || give_up.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    };
    EXPECT_TRUE(run(race()));
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    // Checked once, without polling: the kill and the reaping must be over by the time run()
    // returns. The stat line shows the state of a process that is still there.
    EXPECT_TRUE(process_gone(pid)) << line;
}

TEST_F(ProcessTest, StreamingChildIsReadPieceByPieceAndKilled) {
    auto t = tool("t", "echo first; echo complaint >&2; exec sleep 30");
    // The lambda is kept in a named variable because its captures live in the closure object, not
    // in the coroutine, which reads them after each suspension.
    auto flow = [&]() -> Task<void> {
        auto child = Child::start(co_await asio::this_coro::executor, t, {});
        // The ASSERT macros contain a plain `return`, which a coroutine may not have, hence an
        // EXPECT followed by an explicit `co_return`.
        EXPECT_TRUE(child);
        if (!child)
            co_return;
        std::string got;
        // A pipe may deliver the line in several pieces, so reading goes on until the line break
        // has arrived.
        while (got.find('\n') == std::string::npos) {
            auto piece = co_await child->read_some();
            EXPECT_TRUE(piece);
            if (!piece)
                co_return;
            got += *piece;
        }
        EXPECT_EQ(got, "first\n");
        child->kill();
        // nullopt stands for the end of the stream, which comes once the killed child no longer
        // holds the pipe open.
        EXPECT_EQ(co_await child->read_some(), std::nullopt);
        EXPECT_EQ(co_await child->wait(), (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
        // Waiting again gives the same status, although the system lets a child be reaped only
        // once.
        EXPECT_EQ(co_await child->wait(), (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
        EXPECT_EQ(child->stderr_text(), "complaint\n");
    };
    run(flow());
}

TEST_F(ProcessTest, StreamingChildToItsEndWithCappedStderr) {
    // 100,000 bytes exceed a default pipe buffer, and standard output stays open until the script
    // exits. The read loop can therefore end only if standard error is drained alongside it.
    auto t = tool("t", "head -c 3000000 /dev/zero; head -c 100000 /dev/zero >&2; exit 4");
    auto flow = [&]() -> Task<std::size_t> {
        StartOptions opt;
        opt.stderr_cap = 5000;
        auto child = Child::start(co_await asio::this_coro::executor, t, {}, opt).value();
        std::size_t total = 0;
        while (auto piece = co_await child.read_some(4096)) {
            EXPECT_LE(piece->size(), 4096u);
            total += piece->size();
        }
        EXPECT_EQ(co_await child.wait(), (ExitStatus{ExitStatus::Kind::exited, 4}));
        EXPECT_EQ(child.stderr_text().size(), 5000u);
        co_return total;
    };
    // The stream is not capped: all 3,000,000 bytes arrive, in pieces of at most 4096.
    EXPECT_EQ(run(flow()), 3'000'000u);
}

TEST_F(ProcessTest, StreamingChildCanKeepTheTailOfItsStderr) {
    auto t = tool("t", "head -c 5000 /dev/zero | tr '\\0' a >&2; echo ' the end' >&2; exit 1");
    auto flow = [&]() -> Task<std::string> {
        StartOptions opt;
        opt.stderr_cap = 100;
        opt.keep_stderr_tail = true;
        auto child = Child::start(co_await asio::this_coro::executor, t, {}, opt).value();
        EXPECT_EQ(co_await child.read_some(), std::nullopt);
        EXPECT_EQ(co_await child.wait(), (ExitStatus{ExitStatus::Kind::exited, 1}));
        co_return child.stderr_text();
    };
    // The closing text is 9 bytes long with its line break, so a cap of 100 leaves room for the
    // last 91 of the 5,000 letters.
    EXPECT_EQ(run(flow()), std::string(91, 'a') + " the end\n");
}

TEST_F(ProcessTest, DroppingAStreamingChildKillsAndReapsIt) {
    auto t = tool("t", "exec sleep 30");
    int pid = 0;
    {
        asio::io_context ctx;
        auto start = [&]() -> Task<void> {
            auto child = Child::start(co_await asio::this_coro::executor, t, {}).value();
            // Saved before the handle is destroyed, as the pid is the only means left to look for
            // the process.
            pid = child.pid();
            co_return;  // the handle goes away unread and unawaited
        };
        asio::co_spawn(ctx, start(), asio::detached);
        ctx.run();  // ends once nothing of the child is left in flight
    }
    ASSERT_GT(pid, 0);
    // True only if the child was reaped as well as killed, so the context must have had work
    // pending until then.
    EXPECT_TRUE(process_gone(pid));

    // A failed start is reported directly, with no context running.
    auto bad = Child::start(asio::io_context().get_executor(), "/nonexistent/tool", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ProcessError::Kind::spawn_failed);
}

}  // namespace
}  // namespace platform_media::process_test
