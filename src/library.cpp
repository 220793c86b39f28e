#include "library.hpp"

#include "nfo.hpp"
#include "parallel.hpp"
#include "probe.hpp"
#include "probe_queue.hpp"

#include "matching/normalize.hpp"
#include "signal.hpp"
#include "subs/sidecars.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velta {
namespace {

namespace fs = std::filesystem;

// Rows of the files table handed to a reload worker, with their roots' paths.
constexpr size_t kReloadChunk = 2048;
struct RowChunk {
    size_t first = 0;  // the list position of the first row
    std::vector<FileRow> rows;
    std::vector<SharedPath> roots;
};

// Parses each row's reading into files[first + i] and marks those that parse,
// then frees the chunk's rows: the row texts of the whole table never coexist.
void parse_chunk(RowChunk& chunk, std::vector<MediaFile>& files, std::vector<char>& parsed) {
    for (size_t i = 0; i < chunk.rows.size(); ++i) {
        FileRow& r = chunk.rows[i];
        auto stored = parse_stored_reading(r.reading);
        if (!stored)
            continue;
        MediaFile& f = files[chunk.first + i];
        f.id = std::move(r.id);
        f.root = std::move(chunk.roots[i]);
        f.rel = std::move(r.rel);
        f.size = r.size;
        f.mtime = r.mtime;
        f.reading = std::move(stored->file);
        f.nfo = std::move(stored->nfo);
        f.nfo_id = stored->nfo_id;
        f.nfo_kind = stored->nfo_kind;
        f.nfo_read = stored->nfo_read;
        f.subs = std::move(stored->subs);
        parsed[chunk.first + i] = 1;
    }
    std::vector<FileRow>().swap(chunk.rows);
    std::vector<SharedPath>().swap(chunk.roots);
}

// Worker threads that parse the chunks handed to them, in any order.
class ChunkParsers {
  public:
    ChunkParsers(std::vector<MediaFile>& files, std::vector<char>& parsed)
        : files_(files), parsed_(parsed) {}
    ~ChunkParsers() { finish(); }
    ChunkParsers(const ChunkParsers&) = delete;
    ChunkParsers& operator=(const ChunkParsers&) = delete;

    void start(size_t threads) {
        for (size_t k = 0; k < threads; ++k)
            threads_.emplace_back([this] { work(); });
    }
    bool running() const { return !threads_.empty(); }
    void hand_over(RowChunk& chunk) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&chunk);
        }
        more_.notify_one();
    }
    // Parses what was handed over and stops the threads.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            no_more_ = true;
        }
        more_.notify_all();
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
    }

  private:
    void work() {
        for (;;) {
            RowChunk* chunk = nullptr;
            {
                std::unique_lock lock(mutex_);
                more_.wait(lock, [this] { return !queue_.empty() || no_more_; });
                if (queue_.empty())
                    return;
                chunk = queue_.front();
                queue_.pop_front();
            }
            parse_chunk(*chunk, files_, parsed_);
        }
    }

    std::vector<MediaFile>& files_;
    std::vector<char>& parsed_;
    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<RowChunk*> queue_;
    bool no_more_ = false;
    std::vector<std::thread> threads_;
};

// One run shared by every caller that asks while it runs: its result once
// there, and a signal that wakes everyone waiting for it.
template <class T>
class SharedRun {
  public:
    void finish(Result<T> result) {
        {
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
        }
        done_.bump();
    }

    // The caller keeps the run alive until this returns.
    Task<Result<T>> result() {
        struct Waiting {
            std::atomic<size_t>& count;
            explicit Waiting(std::atomic<size_t>& c) : count(c) { ++count; }
            ~Waiting() { --count; }
        } waiting(waiters_);
        while (true) {
            auto token = done_.token();
            {
                std::lock_guard lock(mutex_);
                if (result_)
                    co_return *result_;
            }
            co_await done_.wait(token, std::chrono::hours(24));
        }
    }

    // Waits at most `limit` for the result; true once it is there.
    Task<bool> wait_for(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto token = done_.token();
            {
                std::lock_guard lock(mutex_);
                if (result_)
                    co_return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= until)
                co_return false;
            co_await done_.wait(token, std::chrono::ceil<std::chrono::milliseconds>(until - now));
        }
    }

    // Callers inside result(), before it has answered them.
    size_t waiters() const { return waiters_.load(); }

  private:
    std::mutex mutex_;
    std::optional<Result<T>> result_;
    ChangeSignal done_;
    std::atomic<size_t> waiters_{0};
};

}  // namespace

// One running scan.
struct Library::Flight : SharedRun<ScanResult> {};

// One running probe of a file.
struct Library::ProbeFlight : SharedRun<ProbeInfo> {};

bool is_gone_err(int e) {
    return e == EPERM || e == ENOENT || e == EACCES || e == ENOTDIR || e == ELOOP;
}

Library::Library(Store store, std::shared_ptr<MediaRoots> roots, fs::path data_dir,
                 std::shared_ptr<WorkPool> work)
    : store_(std::move(store)),
      roots_(std::move(roots)),
      data_dir_(std::move(data_dir)),
      work_(std::move(work)),
      index_(std::make_shared<Index>()) {}

Result<std::shared_ptr<Library>> Library::open(Store store, const std::vector<fs::path>& media,
                                               const fs::path& data_dir,
                                               std::shared_ptr<WorkPool> work) {
    auto roots = MediaRoots::open(store, media);
    if (!roots)
        return fail(roots.error());
    auto library =
        std::make_shared<Library>(std::move(store), std::move(*roots), data_dir, std::move(work));
    if (auto r = library->reload(); !r)
        return fail(r.error());
    return library;
}

Result<void> Library::reload() {
    // Rows are read under the connection lock a chunk at a time; worker threads
    // parse each chunk's readings straight into its place in the list while the
    // next chunk is read. Rows whose reading does not parse are left out (the
    // next scan rewrites them).
    Index index;
    std::vector<char> parsed;
    std::deque<RowChunk> chunks;  // grows at the back only: references stay
    ChunkParsers parsers(index.files, parsed);

    size_t loaded = 0;
    auto load = [&](Db& db) -> Result<void> {
        auto count = db.query_one<int64_t>("SELECT count(*) FROM files");
        if (!count)
            return fail(count.error());
        const auto total = static_cast<size_t>(std::max<int64_t>(0, count->value_or(0)));
        index.files.resize(total);
        parsed.assign(total, 0);
        parsers.start(std::min(work_threads(), total / kReloadChunk));
        // One path object per root, shared by its files.
        std::unordered_map<std::string, SharedPath> roots;
        RowChunk* current = &chunks.emplace_back();
        return for_each_file_row(db, [&](FileRow&& row) {
            if (loaded == total)
                return false;  // the count bounds the list; nothing writes under the lock
            auto root = roots.find(row.root);
            if (root == roots.end())
                root = roots.emplace(row.root, SharedPath(row.root)).first;
            current->roots.push_back(root->second);
            current->rows.push_back(std::move(row));
            ++loaded;
            if (current->rows.size() == kReloadChunk && parsers.running()) {
                parsers.hand_over(*current);
                current = &chunks.emplace_back();
                current->first = loaded;
            }
            return true;
        });
    };
    if (auto r = store_.with_connection(load); !r)
        return fail(r.error());
    if (parsers.running()) {
        parsers.hand_over(chunks.back());
        parsers.finish();
    } else {
        for (auto& chunk : chunks)
            parse_chunk(chunk, index.files, parsed);
    }
    chunks.clear();

    size_t kept = 0;
    for (size_t i = 0; i < loaded; ++i) {
        if (!parsed[i])
            continue;
        if (kept != i)
            index.files[kept] = std::move(index.files[i]);
        ++kept;
    }
    index.files.resize(kept);
    // Keys view the ids inside the finished list, which never changes again.
    index.by_id.reserve(index.files.size());
    for (size_t i = 0; i < index.files.size(); ++i)
        index.by_id.emplace(index.files[i].id, i);
    auto fresh = std::make_shared<const Index>(std::move(index));
    {
        std::unique_lock lock(index_mutex_);
        fresh.swap(index_);
    }
    fresh.reset();  // the old index, freed outside the lock
    // The row texts were large and short-lived: hand their memory back.
    ::malloc_trim(0);
    after_reload();
    return {};
}

void Library::after_reload() {
    {
        std::lock_guard lock(canonical_mutex_);
        canonical_roots_.clear();
    }
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (const auto& l : listeners)
        l();
}

void Library::on_reload(std::function<void()> listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

std::shared_ptr<const Library::Files> Library::files() const {
    std::shared_lock lock(index_mutex_);
    return std::shared_ptr<const Files>(index_, &index_->files);
}

std::optional<MediaFile> Library::by_id(std::string_view id) const {
    std::shared_lock lock(index_mutex_);
    auto it = index_->by_id.find(id);
    if (it == index_->by_id.end())
        return std::nullopt;
    return index_->files[it->second];
}

fs::path Library::abs_path(const MediaFile& file) {
    fs::path p = file.root;
    size_t start = 0;
    while (start <= file.rel.size()) {
        auto slash = file.rel.find('/', start);
        auto part =
            file.rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != "." && part != "..")
            p /= part;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return p;
}

Task<Result<std::optional<OpenedFile>>> Library::open_file(const MediaFile& file) {
    const fs::path path = abs_path(file);
    if (!subs::path_inside(path, file.root))
        co_return std::optional<OpenedFile>();
    const std::string root_key = file.root.get().string();
    std::optional<fs::path> cached;
    {
        std::lock_guard lock(canonical_mutex_);
        if (auto it = canonical_roots_.find(root_key); it != canonical_roots_.end())
            cached = it->second;
    }
    struct Opened {
        int error = 0;  // errno of a failure, 0 on success or refusal
        bool refused = false;
        fs::path canonical_root;
        std::optional<OpenedFile> file;
    };
    auto work = [&path, &file, cached]() -> Opened {
        Opened out;
        std::error_code ec;
        out.canonical_root = cached ? *cached : fs::canonical(file.root.get(), ec);
        if (ec) {
            out.error = ec.value();
            return out;
        }
        auto real = fs::canonical(path, ec);
        if (ec) {
            out.error = ec.value();
            return out;
        }
        if (!subs::path_inside(real, out.canonical_root)) {
            out.refused = true;
            return out;
        }
        // O_NONBLOCK: a FIFO or device put in the file's place must not hold
        // this thread in open(); the type is checked before anything is read.
        int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            out.error = errno;
            return out;
        }
        auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
        struct stat opened {
        }, fresh{};
        if (::fstat(fd, &opened) != 0 || ::stat(real.c_str(), &fresh) != 0) {
            out.error = errno;
            return out;
        }
        // The opened file must be the regular file the path names now.
        if (!S_ISREG(opened.st_mode) || opened.st_dev != fresh.st_dev ||
            opened.st_ino != fresh.st_ino) {
            out.refused = true;
            return out;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            out.error = errno;
            return out;
        }
        out.file = OpenedFile{std::move(owned), static_cast<uint64_t>(opened.st_size),
                              mtime_ms(opened.st_mtim)};
        return out;
    };
    Opened opened = co_await run_blocking(std::move(work));
    if (opened.file) {
        std::lock_guard lock(canonical_mutex_);
        canonical_roots_[root_key] = opened.canonical_root;
        co_return std::move(opened.file);
    }
    if (opened.refused)
        co_return std::optional<OpenedFile>();
    if (is_gone_err(opened.error)) {
        std::lock_guard lock(canonical_mutex_);
        canonical_roots_.erase(root_key);
        co_return std::optional<OpenedFile>();
    }
    co_return fail("open " + root_text(path) + ": " +
                   std::generic_category().message(opened.error));
}

Task<Result<std::vector<FolderSummary>>> Library::folders() const {
    auto snapshot = files();
    auto roots = roots_->effective();
    auto work = [snapshot, roots]() {
        std::vector<FolderFile> list;
        list.reserve(snapshot->size());
        for (const auto& f : *snapshot)
            list.push_back({f.root.get(), f.rel, f.reading.looks_tv});
        return group_folders(list, roots, [](const fs::path& p) { return is_readable_dir(p); });
    };
    co_return co_await run_blocking(std::move(work));
}

Task<Result<ScanResult>> Library::rescan() {
    std::shared_ptr<Flight> flight;
    bool start = false;
    {
        std::lock_guard lock(scan_mutex_);
        if (stop_scans_.stop_requested())
            co_return fail(std::string(kScansRefused));
        if (!running_) {
            running_ = std::make_shared<Flight>();
            start = true;
            progress_.begin();
        }
        flight = running_;
    }
    if (start) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, run_scan(flight), asio::detached);
    }
    co_return co_await flight->result();
}

void Library::stop_scans() {
    std::lock_guard lock(scan_mutex_);
    stop_scans_.request_stop();
}

// A scan that root changes queued is in the slot before the one it follows
// publishes its result, so these waits take it in as well.
Task<void> Library::settle() {
    using namespace std::chrono_literals;
    while (!co_await settle(24h)) {
    }
}

Task<bool> Library::settle(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::shared_ptr<Flight> flight;
        {
            std::lock_guard lock(scan_mutex_);
            flight = running_;
        }
        if (!flight)
            co_return true;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!co_await flight->wait_for(std::max(left, std::chrono::milliseconds(0))))
            co_return false;
    }
}

Task<void> Library::run_scan(std::shared_ptr<Flight> flight) {
    auto self = shared_from_this();
    Result<ScanResult> result = fail(std::string("scan aborted"));
    // Read before the roots: a change after this point is either in the list
    // taken below or makes one more scan follow this one.
    const uint64_t root_changes = roots_->changes();
    try {
        auto roots = roots_->effective();
        auto counter = [this](uint64_t n) { progress_.count(n); };
        result = co_await scan(store_, *work_, std::move(roots), std::move(counter),
                               stop_scans_.get_token());
        if (result && stop_scans_.stop_requested()) {
            // The table is up to date; the index stays as it was.
            result = fail(std::string(kScanStopped));
        } else if (result && result->written == 0 && result->gone == 0) {
            // Nothing in the table changed: the index already holds it.
            after_reload();
        } else if (result) {
            auto reload_now = [this] { return reload(); };
            if (auto r = co_await run_blocking(std::move(reload_now)); !r)
                result = fail(r.error());
        }
        if (!stop_scans_.stop_requested() &&
            (!result || (result->written == 0 && result->gone == 0))) {
            // The scan's rows and readings are freed by now; a reload trims
            // for itself. Freed heap otherwise stays with the process.
            auto trim = [] { ::malloc_trim(0); };
            co_await run_blocking(std::move(trim));
        }
    } catch (const std::exception& e) {
        result = fail(std::string("scan aborted: ") + e.what());
    }
    progress_.end(result.has_value(), result ? result->total : 0);
    // Roots added or removed meanwhile were not in this scan's list: one more
    // scan follows, however many changes came, with the callers that join it.
    std::shared_ptr<Flight> next;
    {
        std::lock_guard lock(scan_mutex_);
        running_.reset();
        if (!stop_scans_.stop_requested() && roots_->changes() != root_changes) {
            running_ = next = std::make_shared<Flight>();
            progress_.begin();
        }
    }
    flight->finish(std::move(result));
    if (next) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, follow_up_scan(std::move(next)), asio::detached);
    }
}

Task<void> Library::follow_up_scan(std::shared_ptr<Flight> flight) {
    auto self = shared_from_this();
    co_await run_scan(flight);
    log_scan_outcome("roots changed", co_await flight->result());
}

Task<Result<std::optional<ProbeInfo>>> Library::cached(const MediaFile& file) const {
    auto row = co_await probed(store_, file);
    if (!row)
        co_return fail(row.error());
    if (!*row)
        co_return std::optional<ProbeInfo>();
    co_return read_stored_probe(**row);
}

Task<Result<ProbeInfo>> Library::info(const MediaFile& file, const fs::path& ffprobe) {
    auto stored = co_await cached(file);
    if (!stored)
        co_return fail(stored.error());
    if (*stored)
        co_return std::move(**stored);

    std::shared_ptr<ProbeFlight> flight;
    bool start = false;
    {
        std::lock_guard lock(probes_mutex_);
        auto& slot = probing_[file.id];
        if (!slot) {
            slot = std::make_shared<ProbeFlight>();
            start = true;
        }
        flight = slot;
    }
    if (start) {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, run_probe(flight, file, ffprobe), asio::detached);
    }
    co_return co_await flight->result();
}

size_t Library::probe_waiters(std::string_view id) const {
    std::lock_guard lock(probes_mutex_);
    auto it = probing_.find(std::string(id));
    return it == probing_.end() ? 0 : it->second->waiters();
}

Task<void> Library::run_probe(std::shared_ptr<ProbeFlight> flight, MediaFile file,
                              fs::path ffprobe) {
    auto self = shared_from_this();
    Result<ProbeInfo> result = fail(std::string("probe aborted"));
    try {
        result = co_await probe_and_keep(store_, ffprobe, file, abs_path(file));
    } catch (const std::exception& e) {
        result = fail(std::string("probe aborted: ") + e.what());
    }
    {
        std::lock_guard lock(probes_mutex_);
        probing_.erase(file.id);
    }
    flight->finish(std::move(result));
}

}  // namespace velta
