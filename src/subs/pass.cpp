/*
 * Extracts a file's subtitle streams with one ffmpeg run that other threads can pause, resume or
 * kill. run_pass clears a work folder, starts the child, attaches it to the control and waits for
 * the child's exit or the time limit, whichever comes first; then it renames the folder, writes a
 * failure marker or drops everything. In PassControl the mutex guards the child pointer and keeps
 * signals in step with the flags, while the atomics let the flags be read without it.
 */
#include "subs/pass.hpp"

#include "runtime.hpp"
#include "subs/convert.hpp"
#include "subs/listing.hpp"

#include <platform_media/process.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <system_error>
#include <utility>

namespace velta::subs {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLowestPriority = 19;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Whole seconds print as seconds: 90000 ms gives "90 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

std::vector<std::string> build_pass_args(const std::string& input,
                                         const std::vector<uint32_t>& streams,
                                         const fs::path& out_dir) {
    std::vector<std::string> args{"-nostdin", "-v", "error", "-i", input};
    for (const uint32_t n : streams) {
        const std::string index = std::to_string(n);
        // ffmpeg applies options to the next output named, so the codec and muxer are repeated for
        // each stream. Stream 2 gives "-map 0:2" and ends with the path of "2.vtt".
        const std::initializer_list<std::string> stream_args{"-map",
                                                             "0:" + index,
                                                             "-c:s",
                                                             "webvtt",
                                                             "-f",
                                                             "webvtt",
                                                             (out_dir / (index + ".vtt")).string()};
        args.insert(args.end(), stream_args);
    }
    return args;
}

// Flags change and signals go out under one lock, so a pause and a resume
// racing from two threads leave the child as the flag says.
void PassControl::pause() {
    {
        const std::lock_guard lock(child_mutex_);
        // exchange returns the old value, so a repeated pause leaves here without a signal or a
        // wake-up.
        if (paused_.exchange(true))
            return;
        if (child_ != nullptr && !killed_.load())
            child_->pause();
    }
    // Wakes run_out, which then stops counting time.
    changed_.wake_all();
}

void PassControl::resume() {
    {
        const std::lock_guard lock(child_mutex_);
        if (!paused_.exchange(false))
            return;
        if (child_ != nullptr)
            child_->resume();
    }
    changed_.wake_all();
}

void PassControl::kill() {
    {
        const std::lock_guard lock(child_mutex_);
        if (killed_.exchange(true))
            return;
        if (child_ != nullptr) {
            // A stopped process acts on signals other than SIGKILL only once it is continued, so
            // the resume goes first.
            child_->resume();
            child_->kill();
        }
    }
    changed_.wake_all();
}

void PassControl::attach(platform_media::Child& child) {
    // Taking the lock that pause and kill use means a request either came earlier, and its flag is
    // seen below, or comes later and finds the pointer. A kill outranks a pause.
    const std::lock_guard lock(child_mutex_);
    child_ = &child;
    pid_.store(child.pid());
    if (killed_.load()) {
        child.resume();
        child.kill();
    } else if (paused_.load()) {
        child.pause();
    }
}

void PassControl::detach() {
    // Waits for a signal being sent from another thread, so the child is not destroyed while in
    // use.
    const std::lock_guard lock(child_mutex_);
    child_ = nullptr;
    pid_.store(0);
}

// `left` shrinks only by stretches spent running. With a limit of 60 s, 20 s of running and then a
// five-minute pause, 40 s remain after the resume. A zero or negative limit returns at once.
Task<void> PassControl::run_out(std::chrono::milliseconds limit) {
    auto left = limit;
    std::function<bool()> running = [this] { return !paused_.load(); };
    std::function<bool()> stopped = [this] { return paused_.load(); };
    while (left > std::chrono::milliseconds::zero()) {
        if (paused_.load()) {
            co_await changed_.wait(running);
            continue;
        }
        const auto start = Clock::now();
        co_await changed_.wait(stopped, left);
        left -= since(start);
    }
}

Task<PassResult> run_pass(fs::path ffmpeg, fs::path emb_dir, const PassTask& task,
                          PassControl& control, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    // `task` and `control` are held by reference across every suspension, so the caller must keep
    // them alive until the pass ends; `task.file` must not be null.
    const auto started = Clock::now();
    const std::string name = pass_name(*task.file);
    const fs::path part = emb_dir / ("." + name + ".part");
    const fs::path done = emb_dir / name;
    const fs::path failed = emb_dir / (name + ".failed");
    auto result = [&](PassOutcome outcome, std::string detail) {
        return PassResult{outcome, std::move(detail), since(started)};
    };
    auto drop_part = [&part] {
        std::error_code ec;
        fs::remove_all(part, ec);
    };

    auto prepare = [&part]() -> std::string {
        std::error_code ec;
        fs::remove_all(part, ec);
        // create_directory returns false without an error when the folder exists, which is refused
        // too, so ffmpeg never writes among leftovers. It makes one level only: `emb_dir` must
        // already exist.
        if (!fs::create_directory(part, ec) || ec)
            return "create " + part.string() + ": " + (ec ? ec.message() : "already there");
        return {};
    };
    if (std::string error = co_await run_blocking(prepare); !error.empty())
        co_return result(PassOutcome::not_run, std::move(error));

    platform_media::StartOptions options;
    options.priority = kLowestPriority;
    auto executor = co_await boost::asio::this_coro::executor;
    auto child = platform_media::Child::start(
        executor, ffmpeg.string(),
        build_pass_args(abs_path(*task.file).string(), task.streams, part), options);
    if (!child) {
        co_await run_blocking(drop_part);
        co_return result(PassOutcome::not_run, "ffmpeg: " + child.error().message);
    }
    control.attach(*child);
    // However this ends, the control never keeps a pointer to a child that is gone.
    struct Detach {
        PassControl& control;
        ~Detach() { control.detach(); }
    } detach_at_end{control};
    // The first to finish cancels the other; index 0 is the child's exit, 1 the time limit.
    const auto ended = co_await (child->wait() || control.run_out(limit));
    const bool ran_out = ended.index() == 1;
    // Killing the child directly leaves the control's killed flag unset, so a timeout is reported
    // as failed, not killed.
    if (ran_out) {
        child->resume();
        child->kill();
    }
    // Waits for the exit after a timeout as well, so the folder is not removed or renamed while
    // ffmpeg may still be writing to it.
    const platform_media::ExitStatus status = co_await child->wait();

    // Tested before the exit status, because a killed ffmpeg also ends without success and would
    // otherwise leave a failure marker on a file that did nothing wrong.
    if (control.killed()) {
        co_await run_blocking(drop_part);
        co_return result(PassOutcome::killed, "stopped");
    }
    if (ran_out || !status.success()) {
        std::string why = ran_out ? "ffmpeg ran past " + duration_text(limit)
                                  : ffmpeg_exit_text(status, child->stderr_text());
        // The marker is an empty file: its name alone carries the meaning, and the stream's state
        // tells whether it could be opened.
        auto mark = [&]() -> bool {
            drop_part();
            std::ofstream out(failed, std::ios::binary | std::ios::trunc);
            return static_cast<bool>(out);
        };
        if (!co_await run_blocking(mark))
            why += " (and the failure marker could not be written)";
        co_return result(PassOutcome::failed, std::move(why));
    }
    auto keep = [&]() -> std::string {
        std::error_code ec;
        // On POSIX a rename onto a non-empty folder fails, so an earlier result of the same name
        // is not replaced. drop_part uses its own error code, which leaves `ec` intact for the
        // message.
        fs::rename(part, done, ec);
        if (!ec)
            return {};
        drop_part();
        return "rename " + part.string() + ": " + ec.message();
    };
    if (std::string error = co_await run_blocking(keep); !error.empty())
        co_return result(PassOutcome::not_run, std::move(error));
    co_return result(PassOutcome::done, {});
}

}  // namespace velta::subs
