/*
 * Runs ffmpeg as a child process that turns one subtitle text into WebVTT, with text going in and
 * out through pipes and no temporary files. convert_to_vtt builds the command, awaits the process
 * and accepts the output only after checking exit status, size and header in that order. Each
 * failure becomes one short message fit for a log line.
 */
#include "subs/convert.hpp"

#include "text.hpp"

#include <platform_media/process.hpp>

namespace velta::subs {
namespace {

// The first line of ffmpeg's error output, for the log.
std::string first_line(std::string_view err) {
    // Trimming comes first, so leading blank lines do not make the result empty.
    err = trim_ascii(err);
    const auto nl = err.find('\n');
    return lenient_utf8(err.substr(0, nl == std::string_view::npos ? err.size() : nl));
}

}  // namespace

std::string ffmpeg_exit_text(const platform_media::ExitStatus& status, std::string_view err) {
    const std::string how = status.kind == platform_media::ExitStatus::Kind::exited
                                ? "exited with " + std::to_string(status.code)
                                : "killed by signal " + std::to_string(status.code);
    const std::string why = first_line(err);
    return "ffmpeg " + how + (why.empty() ? "" : ": " + why);
}

std::string_view ffmpeg_format(SidecarKind kind) {
    switch (kind) {
        case SidecarKind::Srt:
            return "srt";
        case SidecarKind::Ass:
            return "ass";
        case SidecarKind::Vtt:
            return "webvtt";
    }
    // Reached only for a value outside the enum. The switch has no default, which lets compilers
    // warn when a new kind is not handled.
    return "srt";
}

std::vector<std::string> convert_arguments(SidecarKind kind) {
    // ffmpeg applies options to the next input or output named, so the order matters: the charset
    // and first -f describe pipe:0, the second -f describes pipe:1. "-v error" limits the log to
    // errors, which makes its first line worth quoting, and "0:s:0" picks the first subtitle
    // stream.
    return {"-nostdin",
            "-v",
            "error",
            "-sub_charenc",
            "UTF-8",
            "-f",
            std::string(ffmpeg_format(kind)),
            "-i",
            "pipe:0",
            "-map",
            "0:s:0",
            "-c:s",
            "webvtt",
            "-f",
            "webvtt",
            "pipe:1"};
}

// The coroutine keeps only a reference to `ffmpeg`, so the caller's path must live until the
// process has been started.
Task<Result<std::string>> convert_to_vtt(const std::filesystem::path& ffmpeg, std::string utf8_text,
                                         SidecarKind kind, std::chrono::milliseconds time_limit) {
    platform_media::RunOptions options;
    options.input = std::move(utf8_text);
    options.stdout_cap = kMaxVttBytes;
    options.time_limit = time_limit;
    auto run = co_await platform_media::run_process(ffmpeg.string(), convert_arguments(kind),
                                                    std::move(options));
    if (!run) {
        // The limit is rounded up to whole seconds for the message: 1500 ms reads as "2 s".
        if (run.error().kind == platform_media::ProcessError::Kind::timed_out)
            co_return fail(
                "ffmpeg ran past " +
                std::to_string(std::chrono::ceil<std::chrono::seconds>(time_limit).count()) + " s");
        co_return fail("ffmpeg: " + run.error().message);
    }
    if (!run->status.success())
        co_return fail(ffmpeg_exit_text(run->status, run->err));
    // A process can exit with success and still have had its output cut at the cap, so a partial
    // text is refused here.
    if (run->out_truncated)
        co_return fail("output is larger than " + std::to_string(kMaxVttBytes) + " bytes");
    if (!run->out.starts_with("WEBVTT"))
        co_return fail(std::string("output is not WebVTT"));
    co_return Result<std::string>(boost::system::in_place_value, std::move(run->out));
}

}  // namespace velta::subs
