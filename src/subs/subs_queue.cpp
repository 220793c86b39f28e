/*
 * Finds files whose text subtitle streams still need extracting, puts them in order and hands them
 * to Subtitles one at a time from a background round. Open client streams set a hold that pauses
 * the current task and keeps the next from starting; resume_later lifts it after a quiet spell.
 * mutex_ guards the front list, the stream count, the flags and the current control, and it is let
 * go before released_ is woken, because the wait conditions lock it too. Objects must come from
 * start(), since kick(), front() and stop() use round_, which the constructor leaves empty.
 */
#include "subs/subs_queue.hpp"

#include "log.hpp"
#include "probe_parse.hpp"
#include "subs/cache_tidy.hpp"
#include "subs/listing.hpp"
#include "subs/subtitles.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velta::subs {
namespace {

namespace fs = std::filesystem;

// The LIKE only narrows the rows by their raw text; text_streams parses what is left and decides.
constexpr std::string_view kTaskSource =
    "SELECT id, size, mtime, info FROM probes WHERE version >= ?1 AND info LIKE "
    "'%\"text\":true%'";

// The largest value there is, so files outside the front list rank after the listed ones.
constexpr std::size_t kNotInFront = static_cast<std::size_t>(-1);

// A stored probe that cannot be read gives an empty list, which pending_passes takes as nothing to
// extract.
std::vector<uint32_t> text_streams(std::string_view stored) {
    std::vector<uint32_t> out;
    if (auto info = read_stored_probe(stored))
        for (const SubtitleStream& s : info->subtitles)
            if (s.text)
                out.push_back(s.index);
    return out;
}

}  // namespace

// The tasks point into `files`, so that vector must outlive them; pass() keeps its snapshot for
// this.
Task<std::vector<PassTask>> pending_passes(const Store& store, const std::vector<MediaFile>& files,
                                           const fs::path& emb_dir) {
    using Row = std::tuple<std::string, int64_t, int64_t, std::string>;
    auto read = [](Db& db) { return db.query_all<Row>(kTaskSource, kProbeVersion); };
    auto rows = co_await store.run_blocking(read);
    if (!rows) {
        log_error("subtitles: pending extractions not read: " + rows.error().message);
        co_return std::vector<PassTask>();
    }
    auto collect = [&] {
        std::unordered_map<std::string_view, const MediaFile*> by_id;
        by_id.reserve(files.size());
        for (const MediaFile& f : files)
            by_id.emplace(f.id, &f);
        const auto entries = folder_entries(emb_dir);
        const std::unordered_set<std::string> present(entries.begin(), entries.end());
        std::vector<PassTask> out;
        for (const auto& [id, size, mtime, info] : *rows) {
            const auto it = by_id.find(id);
            // A file that changed since it was probed is skipped: the stored stream indexes belong
            // to its earlier state.
            if (it == by_id.end() || static_cast<int64_t>(it->second->size) != size ||
                it->second->mtime != mtime)
                continue;
            const std::string name = pass_name(*it->second);
            // Either name settles the file: for a pass name of X, both X and X.failed keep it off
            // the list.
            if (present.contains(name) || present.contains(name + ".failed"))
                continue;
            std::vector<uint32_t> streams = text_streams(info);
            if (!streams.empty())
                out.push_back(PassTask{it->second, std::move(streams)});
        }
        return out;
    };
    co_return co_await run_blocking(collect);
}

std::vector<PassTask> order_tasks(std::vector<PassTask> tasks,
                                  const std::vector<std::string>& front) {
    std::unordered_map<std::string_view, std::size_t> place;
    // emplace keeps the first position when an id is listed twice.
    for (std::size_t i = 0; i < front.size(); ++i)
        place.emplace(front[i], i);
    auto rank = [&place](const PassTask& t) {
        const auto it = place.find(t.file->id);
        return it == place.end() ? kNotInFront : it->second;
    };
    // With front b, a and tasks a, b, c (mtime 5), d (mtime 9), the ranks are 1, 0 and twice
    // kNotInFront, giving b, a, d, c. Tasks that tie keep the order they came in.
    std::stable_sort(tasks.begin(), tasks.end(), [&](const PassTask& a, const PassTask& b) {
        const std::size_t ra = rank(a), rb = rank(b);
        if (ra != rb)
            return ra < rb;
        return ra == kNotInFront && a.file->mtime > b.file->mtime;
    });
    return tasks;
}

// round_ can only be filled once the queue exists, because the round's pass captures it. pass()
// takes the handle as an argument and does not read round_, so it does not depend on the emplace
// being done.
std::shared_ptr<SubsQueue> SubsQueue::start(asio::any_io_executor ex,
                                            std::shared_ptr<Subtitles> subtitles, Store store,
                                            FilesSnapshot files, SubsQueueOptions options) {
    auto queue = std::make_shared<SubsQueue>(ex, std::move(subtitles), std::move(store),
                                             std::move(files), options);
    // The round's pass holds the queue until the round ends.
    RoundPass pass = [queue](const RoundHandle& round) { return queue->pass(round); };
    RoundIdle idle = [] {};
    queue->round_.emplace(start_rounds(std::move(ex), std::move(pass), std::move(idle)));
    return queue;
}

SubsQueue::SubsQueue(asio::any_io_executor ex, std::shared_ptr<Subtitles> subtitles, Store store,
                     FilesSnapshot files, SubsQueueOptions options)
    : ex_(std::move(ex)),
      subtitles_(std::move(subtitles)),
      store_(std::move(store)),
      files_(std::move(files)),
      options_(options) {}

void SubsQueue::kick() const {
    round_->kick();
}

void SubsQueue::front(const std::vector<std::string>& file_ids) {
    {
        const std::lock_guard lock(mutex_);
        // Inserted back to front, so the first id given ends up first.
        for (auto id = file_ids.rbegin(); id != file_ids.rend(); ++id) {
            // An id already listed is moved, not doubled: [x, y] given y, z becomes [z, x, y],
            // then [y, z, x].
            std::erase(front_, *id);
            front_.push_front(*id);
        }
        // Trimming drops from the back, where earlier requests have been pushed.
        if (front_.size() > options_.front_cap)
            front_.resize(options_.front_cap);
    }
    round_->kick();
}

std::vector<std::string> SubsQueue::front_list() const {
    const std::lock_guard lock(mutex_);
    return {front_.begin(), front_.end()};
}

int SubsQueue::running_pid() const {
    const std::lock_guard lock(mutex_);
    return current_ ? current_->pid() : 0;
}

std::size_t SubsQueue::open_streams() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

bool SubsQueue::closing() const {
    const std::lock_guard lock(mutex_);
    return stop_;
}

// After close() the count is still kept, so later closes match, but no hold is set.
void SubsQueue::stream_opened() {
    std::shared_ptr<PassControl> running;
    {
        const std::lock_guard lock(mutex_);
        ++open_;
        // Outdates a resume_later that was started with the earlier number.
        ++generation_;
        idle_ = false;
        if (stop_)
            return;
        held_ = true;
        // The copy keeps the control alive for pause() below even if pass() drops current_ in
        // between.
        running = current_;
    }
    if (running)
        running->pause();
    // A resumption waiting for its delay is stale now: let it end at once
    // rather than sit out its delay.
    released_.wake_all();
}

void SubsQueue::stream_closed() {
    uint64_t generation = 0;
    {
        const std::lock_guard lock(mutex_);
        if (open_ == 0)
            return;  // more closes than opens: nothing to count down
        if (--open_ != 0)
            return;
        idle_ = true;
        // Stored and handed over as one number: going from 4 to 5 starts resume_later with 5, and
        // a stream that opens next makes it 6, which ends that wait.
        generation = ++generation_;
        if (stop_)
            return;
    }
    released_.wake_all();  // ends a stale resumption, so at most one waits
    asio::co_spawn(ex_, resume_later(shared_from_this(), generation), asio::detached);
}

namespace {

// Counts one open stream for as long as it lives.
class StreamHold {
  public:
    explicit StreamHold(std::shared_ptr<SubsQueue> queue) : queue_(std::move(queue)) {
        queue_->stream_opened();
    }
    // A copy would call stream_closed twice for one stream_opened.
    StreamHold(const StreamHold&) = delete;
    StreamHold& operator=(const StreamHold&) = delete;
    ~StreamHold() { queue_->stream_closed(); }

  private:
    std::shared_ptr<SubsQueue> queue_;
};

}  // namespace

std::shared_ptr<void> SubsQueue::stream_guard() {
    return std::make_shared<StreamHold>(shared_from_this());
}

Task<void> SubsQueue::resume_later(std::shared_ptr<SubsQueue> self, uint64_t generation) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + self->options_.resume_delay;
    // Any change of the stream count or the closing state makes this wait stale.
    auto stale = [&self, generation] {
        const std::lock_guard lock(self->mutex_);
        return self->stop_ || self->generation_ != generation;
    };
    std::function<bool()> ready = stale;
    for (;;) {
        if (stale())
            co_return;
        // Rounded up: with 0.4 ms left this waits 1 ms, where rounding down would give zero and
        // end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero())
            break;
        co_await self->released_.wait(ready, left);
    }
    std::shared_ptr<PassControl> running;
    {
        // Checked again under the lock that clears held_, since a stream may have opened after the
        // last stale() call.
        const std::lock_guard lock(self->mutex_);
        if (self->stop_ || self->open_ > 0 || !self->idle_ || self->generation_ != generation)
            co_return;
        self->held_ = false;
        running = self->current_;
    }
    if (running)
        running->resume();
    self->released_.wake_all();
}

Task<void> SubsQueue::until_released() {
    std::function<bool()> free = [this] {
        const std::lock_guard lock(mutex_);
        return !held_ || stop_;
    };
    // Asked again after each wake-up, as a new stream may have set the hold before this coroutine
    // ran.
    while (!free())
        co_await released_.wait(free);
}

void SubsQueue::close() {
    std::shared_ptr<PassControl> running;
    {
        const std::lock_guard lock(mutex_);
        if (stop_)
            return;
        stop_ = true;
        held_ = false;
        running = current_;
    }
    if (running) {
        running->resume();
        running->kill();
    }
    released_.wake_all();
}

Task<void> SubsQueue::stop() {
    // Must come first: a held or running pass could otherwise keep the round from ending.
    close();
    co_await round_->stop();
}

Task<void> SubsQueue::pass(const RoundHandle& round) {
    co_await until_released();
    if (round.interrupted() || closing())
        co_return;
    // The snapshot stays alive for the pass; a reload or a new front list
    // meanwhile kicks the round, so the pass ends after its current file and
    // the next one starts from fresh data.
    const auto files = files_();
    const auto tasks =
        order_tasks(co_await pending_passes(store_, *files, subtitles_->emb_dir()), front_list());
    for (const PassTask& task : tasks) {
        co_await until_released();
        if (round.interrupted() || closing())
            break;
        auto control = std::make_shared<PassControl>();
        {
            // Publishing the control and reading held_ under one lock leaves no gap: a stream
            // opened earlier is seen in held_, one opened later finds current_ and pauses it.
            const std::lock_guard lock(mutex_);
            if (stop_)
                break;
            current_ = control;
            if (held_)
                control->pause();
        }
        const PassResult result =
            co_await subtitles_->start_task(task, *control, options_.pass_limit);
        {
            const std::lock_guard lock(mutex_);
            current_.reset();
        }
        const std::string path = abs_path(*task.file).string();
        // Done and failed go on to the next file; killed and not_run end this pass, and the files
        // left over are found again by the next one's query.
        switch (result.outcome) {
            case PassOutcome::done:
                log_info("subtitles: extracted " + std::to_string(task.streams.size()) +
                         (task.streams.size() == 1 ? " stream" : " streams") + " of " + path +
                         " in " + std::to_string(result.took.count()) + " ms");
                break;
            case PassOutcome::failed:
                log_error("subtitles: " + path + " not extracted: " + result.detail);
                break;
            case PassOutcome::killed:
                co_return;
            case PassOutcome::not_run:
                log_error("subtitles: extraction paused until the next scan: " + result.detail);
                co_return;
        }
    }
}

}  // namespace velta::subs
