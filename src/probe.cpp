/*
 * Probes one media file and records the outcome in the database. probe_and_keep leads: it resolves
 * the path against the file's root, passes the resolved path to run_ffprobe, and sorts the result
 * into one of two ends. A transient failure goes back to the caller as an error, after being
 * counted in probe_failures if the file itself is to blame. A description, or the unreadable
 * placeholder for a lasting failure, goes into probes and clears that count. The coroutines take
 * their arguments by reference, so a caller must keep them alive until the await ends.
 */
#include "probe.hpp"

#include <platform_media/process.hpp>

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "media_file.hpp"
#include "runtime.hpp"
#include "subs/sidecars.hpp"

namespace velta {

namespace {

// Being marked transient, such a failure makes probe_and_keep return an error and leave the probes
// table as it was.
ProbeFailure transient(std::string_view message) {
    return ProbeFailure{std::string(message), true};
}

// `abs_path` with every link resolved, checked against the resolved root: the
// tool reads exactly the file that passed the check, never a link target
// outside the root (a link swapped in after the scan).
struct Resolved {
    // Exactly one of the two members is set; probe_and_keep relies on this when it dereferences
    // failure without a test.
    std::optional<std::filesystem::path> real;
    std::optional<ProbeFailure> failure;
};

Resolved resolve_inside(const std::filesystem::path& root, const std::filesystem::path& abs_path) {
    std::error_code ec;
    // A root that cannot be resolved says nothing about the file, so this failure is transient and
    // is not put down to the file.
    const auto canonical_root = std::filesystem::canonical(root, ec);
    if (ec)
        return {std::nullopt, transient("resolve " + root.string() + ": " + ec.message())};
    auto real = std::filesystem::canonical(abs_path, ec);
    if (ec) {
        // Permission denied on a folder of the path is the file's own fault.
        const bool file_fault = ec == std::errc::permission_denied;
        return {std::nullopt, ProbeFailure{"resolve " + abs_path.string() + ": " + ec.message(),
                                           true, file_fault}};
    }
    // Both paths are canonical by now, so a link that stays within the root passes. The refusal is
    // not transient: probe_and_keep stores the placeholder instead of returning an error.
    if (!subs::path_inside(real, canonical_root))
        return {std::nullopt, ProbeFailure{abs_path.string() + " leads outside its root", false}};
    return {std::move(real), std::nullopt};
}

// Consecutive transient failures of one unchanged file; a change of size or
// mtime starts the count again.
constexpr std::string_view kCountFailure =
    "INSERT INTO probe_failures (id, size, mtime, count) VALUES (?1, ?2, ?3, 1) "
    "ON CONFLICT (id) DO UPDATE SET "
    "count = CASE WHEN size = excluded.size AND mtime = excluded.mtime "
    "THEN count + 1 ELSE 1 END, size = excluded.size, mtime = excluded.mtime";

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
    // Without a finished run there is no report to judge, so each kind of process error ends as a
    // transient failure.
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
    // Stays empty when the process did not exit by itself; ffprobe_outcome then treats the run as
    // transient whatever was written to stderr.
    std::optional<int> exit_code;
    if (run->status.kind == platform_media::ExitStatus::Kind::exited)
        exit_code = run->status.code;
    co_return ffprobe_outcome(exit_code, run->out, run->err, file_path);
}

Task<Result<ProbeInfo>> probe_and_keep(const Store& store, const std::filesystem::path& ffprobe,
                                       const MediaFile& file,
                                       const std::filesystem::path& abs_path) {
    const std::filesystem::path root = file.root.get();
    auto resolve = [&root, &abs_path] { return resolve_inside(root, abs_path); };
    // Resolving links touches the disk and can block, so it runs through run_blocking. The lambda
    // refers to root in this coroutine's frame, which stays alive during the await.
    Resolved resolved = co_await run_blocking(resolve);
    // Not a co_await inside ?: (g++ 12 destroys the result twice).
    ProbeResult probed{boost::system::in_place_error, ProbeFailure{}};
    if (resolved.real)
        probed = co_await run_ffprobe(ffprobe, *resolved.real);
    else
        probed = ProbeResult(boost::system::in_place_error, std::move(*resolved.failure));
    const auto size = static_cast<std::int64_t>(file.size);
    // Only transient failures leave here. A lasting one falls through to be stored as the
    // placeholder.
    if (!probed && probed.error().transient) {
        if (probed.error().file_fault) {
            auto count = [&](Db& db) -> Result<void> {
                auto r = db.run(kCountFailure, file.id, size, file.mtime);
                if (!r)
                    return fail(r.error());
                return {};
            };
            // If the count cannot be written, the store's error is returned with the probe's
            // message as context, so neither is lost.
            if (auto counted = co_await store.run_blocking(count); !counted)
                co_return fail(counted.error().context(probed.error().message));
        }
        co_return fail(probed.error().message);
    }
    // A lasting failure turns into a normal result here: its message is dropped and the caller
    // receives the placeholder as a success.
    ProbeInfo info = probed ? std::move(*probed) : unreadable_probe();
    std::string json = probe_info_json(info);
    auto keep = [&](Db& db) -> Result<void> {
        // One transaction covers both statements, so that the new probe row and the removal of the
        // failure count take effect together.
        return with_transaction(db, [&](Db& d) -> Result<void> {
            auto r = d.run(
                "INSERT OR REPLACE INTO probes (id, size, mtime, info, version) "
                "VALUES (?1, ?2, ?3, ?4, ?5)",
                file.id, size, file.mtime, json, kProbeVersion);
            if (!r)
                return fail(r.error());
            if (auto cleared = d.run("DELETE FROM probe_failures WHERE id = ?1", file.id); !cleared)
                return fail(cleared.error());
            return {};
        });
    };
    if (auto stored = co_await store.run_blocking(keep); !stored)
        co_return fail(stored.error());
    co_return info;
}

}  // namespace velta
