#include "probe_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "log.hpp"
#include "media_file.hpp"
#include "probe.hpp"
#include "signal.hpp"

namespace velta {

namespace {

struct Stamp {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
};

using Stamps = std::unordered_map<std::string, Stamp>;

Result<Stamps> current_stamps(Db& db) {
    using Row = std::tuple<std::string, std::int64_t, std::int64_t>;
    auto rows =
        db.query_all<Row>("SELECT id, size, mtime FROM probes WHERE version >= ?1", kProbeVersion);
    if (!rows)
        return fail(rows.error());
    Stamps out;
    out.reserve(rows->size());
    for (auto& [id, size, mtime] : *rows)
        out.emplace(std::move(id), Stamp{size, mtime});
    return out;
}

bool is_current(const Stamps& stamps, const MediaFile& file) {
    auto it = stamps.find(file.id);
    return it != stamps.end() && it->second.size == static_cast<std::int64_t>(file.size) &&
           it->second.mtime == file.mtime;
}

constexpr std::size_t kLoggedFailures = 5;

// A wait that only a bump of the signal ends.
constexpr std::chrono::hours kUntilBumped{24 * 365};

}  // namespace

Task<std::vector<const MediaFile*>> unprobed(const Store& store,
                                             const std::vector<MediaFile>& files,
                                             const SkipSet& skip) {
    auto read_stamps = [](Db& db) { return current_stamps(db); };
    auto stamps = co_await store.run_blocking(read_stamps);
    // A failed query leaves no file current: each probe then replaces its row.
    const Stamps none;
    const Stamps& known = stamps ? *stamps : none;
    auto job = [&]() {
        std::vector<const MediaFile*> out;
        for (const MediaFile& f : files)
            if (!skip.contains(f.id) && !is_current(known, f))
                out.push_back(&f);
        std::stable_sort(out.begin(), out.end(), [](const MediaFile* a, const MediaFile* b) {
            return a->mtime > b->mtime;
        });
        return out;
    };
    co_return co_await run_blocking(job);
}

Task<Result<std::optional<std::string>>> probed(const Store& store, const MediaFile& file) {
    auto read = [&](Db& db) {
        return db.query_one<std::string>(
            "SELECT info FROM probes WHERE id = ?1 AND size = ?2 AND mtime = ?3", file.id,
            static_cast<std::int64_t>(file.size), file.mtime);
    };
    co_return co_await store.run_blocking(read);
}

std::shared_ptr<ProbeQueue> ProbeQueue::start(asio::any_io_executor ex, Store store,
                                              FilesSnapshot files, std::filesystem::path ffprobe,
                                              std::function<void()> after_idle) {
    auto queue = std::make_shared<ProbeQueue>(std::move(store), std::move(files),
                                              std::move(ffprobe), std::move(after_idle));
    // The round's operations hold the queue until the round ends.
    RoundPass pass = [queue](const RoundHandle& round) { return queue->pass(round); };
    RoundIdle idle = [queue] { queue->idle(); };
    queue->round_.emplace(start_rounds(std::move(ex), std::move(pass), std::move(idle)));
    return queue;
}

ProbeQueue::ProbeQueue(Store store, FilesSnapshot files, std::filesystem::path ffprobe,
                       std::function<void()> after_idle)
    : store_(std::move(store)),
      files_(std::move(files)),
      ffprobe_(std::move(ffprobe)),
      after_idle_(std::move(after_idle)),
      stopping_(std::make_shared<ChangeSignal>()) {}

void ProbeQueue::kick() const {
    round_->kick();
}

Task<void> ProbeQueue::stop() {
    stopping_->bump_closing();
    co_await round_->stop();
}

SkipSet ProbeQueue::skipped() const {
    const std::lock_guard lock(skip_mutex_);
    return skip_;
}

Task<void> ProbeQueue::pass(const RoundHandle& round) {
    using namespace asio::experimental::awaitable_operators;

    // The snapshot stays alive for the pass; a reload meanwhile kicks the
    // round, so the pass ends soon after.
    const auto files = files_();
    const SkipSet skip = skipped();
    const auto todo = co_await unprobed(store_, *files, skip);

    // A missing ffprobe fails every file: the log gets the first few failures
    // of a pass and then one count.
    std::size_t failures = 0;
    for (const MediaFile* file : todo) {
        if (round.interrupted() || stopping_->closing())
            break;
        const std::filesystem::path path = abs_path(*file);
        const std::string token = stopping_->token();
        // A stop drops the probe in flight; its ffprobe is killed with it.
        auto outcome = co_await (probe_and_keep(store_, ffprobe_, *file, path) ||
                                 stopping_->wait(token, kUntilBumped));
        auto* kept = std::get_if<0>(&outcome);
        if (kept == nullptr)
            break;
        if (!*kept) {
            if (++failures <= kLoggedFailures)
                log_error("probe " + path.string() + ": " + kept->error().message);
            const std::lock_guard lock(skip_mutex_);
            skip_.insert(file->id);
        }
    }
    if (failures > kLoggedFailures)
        log_error("probe: " + std::to_string(failures - kLoggedFailures) +
                  " more files failed for now; they are tried again later");
}

void ProbeQueue::idle() {
    // A stop ends the pass before the round sees its own stop flag: what
    // follows idleness (the extraction kick) has no business then.
    if (stopping_->closing())
        return;
    {
        const std::lock_guard lock(skip_mutex_);
        skip_.clear();
    }
    if (after_idle_)
        after_idle_();
}

}  // namespace velta
