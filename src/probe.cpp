#include "probe.hpp"

#include <platform_media/process.hpp>

#include <string>
#include <utility>
#include <vector>

#include "library.hpp"

namespace velta {

namespace {

ProbeFailure transient(std::string_view message) {
    return ProbeFailure{std::string(message), true};
}

}  // namespace

Task<ProbeResult> run_ffprobe(const std::filesystem::path& ffprobe,
                              const std::filesystem::path& file) {
    co_return co_await run_ffprobe(ffprobe, file, std::chrono::milliseconds(kFfprobeTimeout));
}

Task<ProbeResult> run_ffprobe(const std::filesystem::path& ffprobe,
                              const std::filesystem::path& file,
                              std::chrono::milliseconds time_limit) {
    const std::string file_path = file.string();
    platform_media::RunOptions options;
    options.stdout_cap = kFfprobeStdoutCap;
    options.stderr_cap = kFfprobeStderrCap;
    options.time_limit = time_limit;
    auto run = co_await platform_media::run_process(ffprobe.string(), ffprobe_arguments(file_path),
                                                    options);
    if (!run) {
        switch (run.error().kind) {
            case platform_media::ProcessError::Kind::spawn_failed:
                co_return ffprobe_spawn_failure(run.error().message);
            case platform_media::ProcessError::Kind::timed_out:
                co_return transient(kFfprobeTimedOut);
            case platform_media::ProcessError::Kind::failed:
                // The pipes could not be set up: no output to read.
                co_return transient(kFfprobeStdoutMissing);
        }
        co_return transient(kFfprobeStdoutMissing);
    }
    std::optional<int> exit_code;
    if (run->status.kind == platform_media::ExitStatus::Kind::exited)
        exit_code = run->status.code;
    co_return ffprobe_outcome(exit_code, run->out, run->err, file_path);
}

Task<Result<ProbeInfo>> probe_and_keep(const Store& store, const std::filesystem::path& ffprobe,
                                       const MediaFile& file,
                                       const std::filesystem::path& abs_path) {
    auto probed = co_await run_ffprobe(ffprobe, abs_path);
    if (!probed && probed.error().transient)
        co_return fail(probed.error().message);
    ProbeInfo info = probed ? std::move(*probed) : unreadable_probe();
    std::string json = probe_info_json(info);
    auto keep = [&](Db& db) -> Result<void> {
        auto r = db.run(
            "INSERT OR REPLACE INTO probes (id, size, mtime, info, version) "
            "VALUES (?1, ?2, ?3, ?4, ?5)",
            file.id, static_cast<std::int64_t>(file.size), file.mtime, json, kProbeVersion);
        if (!r)
            return fail(r.error());
        return {};
    };
    if (auto stored = co_await store.run_blocking(keep); !stored)
        co_return fail(stored.error());
    co_return info;
}

}  // namespace velta
