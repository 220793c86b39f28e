// The walk of the media roots: breadth first, folders reached through links
// last, each folder once, nothing outside its root.
#include "nfo.hpp"
#include "roots.hpp"
#include "scan.hpp"
#include "scan_types.hpp"
#include "stored_reading.hpp"
#include "text.hpp"
#include "work_pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>

namespace velta {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDepth = 40;

struct Folder {
    fs::path real;
    std::string rel;
    int depth = 0;
};

// Errors that mean the entry went away while we looked at it.
bool is_vanished(const std::error_code& ec) {
    int e = ec.value();
    return ec == std::errc::no_such_file_or_directory || e == ENOENT || e == ENOTDIR || e == ELOOP;
}

bool is_subtitle_name(std::string_view name) {
    return subs::sidecar_kind_of(fs::path(std::string(name))).has_value();
}

bool ignored_name(std::string_view name) {
    return name.empty() || name.front() == '.' || !is_valid_utf8(name) || is_skipped_dir(name);
}

// The subtitle files of a "subs" folder as "Subs/name.srt", and those of its
// sub-folders (one per episode) as "Subs/<episode>/name.srt".
void add_subs_folder(const fs::path& real, const std::string& rel, std::vector<std::string>& out,
                     int depth = 0) {
    std::error_code ec;
    fs::directory_iterator it(real, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (ignored_name(name))
            continue;
        std::error_code type_ec;
        if (is_subtitle_name(name))
            out.push_back(rel + "/" + name);
        else if (depth == 0 && it->is_directory(type_ec))
            add_subs_folder(it->path(), rel + "/" + name, out, depth + 1);
    }
}

std::string child_rel(const std::string& parent, std::string_view name) {
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    if (!parent.empty()) {
        out.append(parent);
        out.push_back('/');
    }
    out.append(name);
    return out;
}

// The id's 16 hex digits as a number, for cheap duplicate checks.
uint64_t id_bits(std::string_view id) {
    uint64_t v = 0;
    for (char c : id)
        v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return v;
}

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Readings this process has written or confirmed, each as the first 128 bits
// of SHA-256 over rel, a zero byte and the stored reading text. read_path
// depends on rel alone, so a stored text found here is what this build reads
// from that rel; only its .nfo outcome and sidecars, which depend on the disk,
// need looking at again. Replaced by each walk with what that walk saw.
using Fingerprint = std::array<uint64_t, 2>;

Fingerprint fingerprint(std::string_view rel, std::string_view reading) {
    const Sha256 digest = sha256_joined(rel, reading);
    Fingerprint out{};
    std::memcpy(out.data(), digest.data(), sizeof out);
    return out;
}

class ReadingMemo {
  public:
    using Set = std::vector<Fingerprint>;  // sorted

    static std::shared_ptr<const Set> current() {
        std::lock_guard lock(mutex());
        return set();
    }
    static void replace(Set fingerprints) {
        std::sort(fingerprints.begin(), fingerprints.end());
        auto next = std::make_shared<const Set>(std::move(fingerprints));
        std::lock_guard lock(mutex());
        set() = std::move(next);
    }
    static bool holds(const Set& s, const Fingerprint& f) {
        return std::binary_search(s.begin(), s.end(), f);
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::shared_ptr<const Set>& set() {
        static std::shared_ptr<const Set> s = std::make_shared<const Set>();
        return s;
    }
};

// Lists the roots breadth first and hands their videos to `publish` in walk
// order, as soon as every folder before them in that order is listed.
class Walker {
  public:
    // A video found, waiting to be read.
    struct Pending {
        std::shared_ptr<const DirInfo> dir;
        SeenFile seen;  // its rel ends with the file's name
        Fingerprint fingerprint{};
    };
    using Publish = std::function<void(std::vector<Pending>&&)>;

    Walker(WorkPool& work, Publish publish, const std::atomic<bool>& stopping)
        : work_(work), publish_(std::move(publish)), stopping_(stopping) {}

    std::vector<Unreadable> take_unreadable() { return std::move(unreadable_); }
    std::vector<std::string> take_empty_roots() { return std::move(empty_roots_); }

    void walk(const fs::path& root) {
        root_ = root;
        root_text_ = root_text(root);
        std::error_code ec;
        canonical_root_ = fs::canonical(root, ec);
        if (ec) {
            unreadable_.push_back({root_text_, ""});
            return;
        }
        std::deque<Folder> main_queue{{canonical_root_, "", 0}}, link_queue;
        std::unordered_set<std::string> visited{canonical_root_.string()};
        while ((!main_queue.empty() || !link_queue.empty()) && !stopping_) {
            // Every folder queued now is listed at once, in parallel, and the
            // results are taken in queue order: the same order as one folder at
            // a time. A folder reached through a link goes alone, because the
            // folders it queues come before the next linked one.
            std::vector<Folder> batch;
            if (!main_queue.empty()) {
                batch.assign(std::make_move_iterator(main_queue.begin()),
                             std::make_move_iterator(main_queue.end()));
                main_queue.clear();
            } else {
                batch.push_back(std::move(link_queue.front()));
                link_queue.pop_front();
            }
            list_all(batch, [&](size_t i, Listed& listed) {
                merge(batch[i], listed, main_queue, link_queue, visited);
            });
        }
    }

  private:
    struct Entry {
        std::string name;
        unsigned char type;  // d_type
    };

    // What listing one folder found, before the walk's shared state is touched.
    struct Child {
        enum Kind { folder, unreadable } kind;
        std::string rel;
        fs::path target;  // folders only
        bool via_link = false;
    };
    struct Listed {
        bool readable = true;
        bool empty = false;  // no entries at all, not even ignored ones
        std::vector<Child> children;
        std::vector<Pending> videos;
    };

    void unreadable(const std::string& rel) { unreadable_.push_back({root_text_, rel}); }

    // Lists the folders of `batch` and calls take(i, listed) for each in batch
    // order, for the first ones while later ones are still being listed.
    template <class Take>
    void list_all(const std::vector<Folder>& batch, Take&& take) {
        const size_t listers = std::min(batch.size(), work_.threads());
        if (listers <= 1 || batch.size() < 4) {
            for (size_t i = 0; i < batch.size() && !stopping_; ++i) {
                Listed listed = list_folder(batch[i]);
                take(i, listed);
                flush();
            }
            return;
        }
        std::vector<std::optional<Listed>> out(batch.size());
        size_t taken = 0;
        std::mutex mutex;  // guards `out`, `taken` and the calls of take
        std::atomic<size_t> next{0};
        // One range per lister, each claiming folders one at a time, so that
        // a large folder holds up no others and the early ones come first.
        work_.parallel_for(listers, 1, [&](size_t, size_t) {
            for (size_t i = next++; i < batch.size() && !stopping_; i = next++) {
                Listed listed = list_folder(batch[i]);
                std::lock_guard lock(mutex);
                out[i] = std::move(listed);
                for (; taken < out.size() && out[taken]; ++taken) {
                    take(taken, *out[taken]);
                    out[taken].reset();
                }
                flush();
            }
        });
    }

    void flush() {
        if (!pending_.empty())
            publish_(std::move(pending_));
        pending_.clear();
    }

    // Lists through the folder's descriptor: the types come from the listing,
    // and metadata is read relative to the folder instead of from the root down.
    Listed list_folder(const Folder& folder) const {
        Listed listed;
        std::unique_ptr<DIR, DirClose> handle(::opendir(folder.real.c_str()));
        if (!handle) {
            listed.readable = false;
            return listed;
        }
        const int fd = ::dirfd(handle.get());
        std::vector<Entry> entries;
        for (;;) {
            if (stopping_)
                return listed;  // the walk is over: nothing of it is used
            errno = 0;
            const dirent* e = ::readdir(handle.get());
            if (e == nullptr) {
                if (errno != 0) {
                    listed.readable = false;
                    return listed;
                }
                break;
            }
            const std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            entries.push_back({std::string(name), e->d_type});
        }
        listed.empty = entries.empty();

        auto shared_dir = std::make_shared<DirInfo>();
        DirInfo& dir = *shared_dir;
        dir.root = root_;
        dir.canonical_root = canonical_root_;
        dir.real = folder.real;
        dir.rel = folder.rel;
        for (const auto& e : entries) {
            if (ignored_name(e.name))
                continue;
            auto lower = to_lower(e.name);
            if (lower.ends_with(".nfo"))
                dir.names.emplace(lower, e.name);
            if (is_subtitle_name(e.name))
                dir.subtitle_names.push_back(e.name);
            if (is_video_name(e.name))
                dir.video_names.push_back(e.name);
            std::error_code ec;
            if ((lower == "subs" || lower == "subtitles") &&
                fs::is_directory(folder.real / e.name, ec))
                add_subs_folder(folder.real / e.name, e.name, dir.subtitle_names);
        }

        for (const auto& e : entries) {
            if (ignored_name(e.name))
                continue;
            Child child;
            child.rel = child_rel(folder.rel, e.name);
            auto refuse = [&](int error_number) {
                if (!is_vanished(std::error_code(error_number, std::generic_category()))) {
                    child.kind = Child::unreadable;
                    listed.children.push_back(std::move(child));
                }
            };
            unsigned char type = e.type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    refuse(errno);
                    continue;
                }
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_FIFO;  // any other kind is passed over
            }
            fs::path linked;  // canonical target of a link
            if (type == DT_LNK) {
                std::error_code lec;
                linked = fs::canonical(folder.real / e.name, lec);
                if (lec) {
                    refuse(lec.value());
                    continue;
                }
                if (!subs::path_inside(linked, canonical_root_))
                    continue;
                auto st = fs::status(linked, lec);
                // A link to a file inside the root is passed over: the walk
                // reaches that file under its own path, and records it once.
                if (lec || st.type() != fs::file_type::directory)
                    continue;
                type = DT_DIR;
                child.via_link = true;
            }
            if (type == DT_DIR) {
                child.kind = Child::folder;
                child.target = child.via_link ? std::move(linked) : folder.real / e.name;
            } else if (type == DT_REG && is_video_name(e.name)) {
                struct stat st {};
                const int rc = ::fstatat(fd, e.name.c_str(), &st, 0);
                if (rc != 0) {
                    child.kind = Child::unreadable;
                } else {
                    Pending& p = listed.videos.emplace_back();
                    p.dir = shared_dir;
                    p.seen.id = file_id(root_text_, child.rel);
                    p.seen.root = root_text_;
                    p.seen.rel = std::move(child.rel);
                    p.seen.size = static_cast<uint64_t>(st.st_size);
                    p.seen.mtime = mtime_ms(st.st_mtim);
                    continue;
                }
            } else {
                continue;
            }
            listed.children.push_back(std::move(child));
        }
        return listed;
    }

    // Takes one listed folder into the walk: queues its folders, records its videos.
    void merge(const Folder& folder, Listed& listed, std::deque<Folder>& main_queue,
               std::deque<Folder>& link_queue, std::unordered_set<std::string>& visited) {
        if (!listed.readable) {
            unreadable(folder.rel);
            return;
        }
        if (folder.depth == 0 && listed.empty)
            empty_roots_.push_back(root_text_);
        for (auto& child : listed.children) {
            switch (child.kind) {
                case Child::unreadable:
                    unreadable(child.rel);
                    break;
                case Child::folder:
                    if (folder.depth < kMaxDepth && visited.insert(child.target.string()).second)
                        (child.via_link ? link_queue : main_queue)
                            .push_back(
                                {std::move(child.target), std::move(child.rel), folder.depth + 1});
                    break;
            }
        }
        for (auto& video : listed.videos) {
            if (ids_.insert(id_bits(video.seen.id)).second)  // else the same file reached twice
                pending_.push_back(std::move(video));
        }
    }

    WorkPool& work_;
    Publish publish_;
    const std::atomic<bool>& stopping_;
    std::vector<Pending> pending_;  // found since the last publish
    std::vector<Unreadable> unreadable_;
    std::vector<std::string> empty_roots_;
    std::unordered_set<uint64_t> ids_;
    fs::path root_;
    std::string root_text_;
    fs::path canonical_root_;
};

using Pending = Walker::Pending;

// Sidecars of one video, with their sizes and times; those that cannot be read
// or lead outside the root are dropped.
std::vector<subs::Sidecar> sidecars_for(const DirInfo& dir, std::string_view name,
                                        const std::string& rel) {
    if (dir.subtitle_names.empty())
        return {};
    std::vector<subs::SidecarCandidate> candidates;
    for (const auto& s : dir.subtitle_names)
        candidates.push_back({child_rel(dir.rel, s), 0, 0});
    std::vector<fs::path> others;
    for (const auto& v : dir.video_names)
        if (v != name)
            others.push_back(child_rel(dir.rel, v));
    auto chosen = subs::sidecars_of(rel, std::move(candidates), others);

    std::vector<subs::Sidecar> kept;
    for (auto& s : chosen) {
        std::string in_folder = dir.rel.empty() ? s.rel : s.rel.substr(dir.rel.size() + 1);
        std::error_code ec;
        auto real = fs::canonical(dir.real / in_folder, ec);
        struct stat st {};
        if (ec || !subs::path_inside(real, dir.canonical_root) || ::stat(real.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        s.size = static_cast<uint64_t>(st.st_size);
        s.mtime = mtime_ms(st.st_mtim);
        s.n = static_cast<int64_t>(kept.size());
        kept.push_back(std::move(s));
    }
    return kept;
}

// Whether a stored reading that this build read from `rel` stays as it is with
// the .nfo outcome and the sidecars found now. Its "file" member then stays
// too: beyond the path reading it holds only the .nfo id and kind, which the
// members compared here repeat.
bool still_holds(const FileRow& row, const DirInfo& dir, const std::string& rel,
                 const std::optional<std::string>& subs, NfoCache& nfo) {
    const std::string_view text = row.reading;
    const auto tail = stored_tail_of(text);
    if (!tail)
        return false;
    StoredReading now;
    now.subs = subs;
    if (stored_nfo_asked(text)) {
        // The path named no id, so the .nfo files were asked.
        const auto looks_tv = stored_looks_tv(text);
        if (!looks_tv)
            return false;
        FileReading reading;
        reading.looks_tv = *looks_tv;
        auto previous = [&row]() { return parse_stored_nfo(row.reading); };
        auto found = nfo.resolve(dir, rel, reading, previous);
        now.nfo = found.signature.value_or("");
        now.nfo_read = kNfoReadVersion;
        if (found.found) {
            now.nfo_id = found.id;
            now.nfo_kind = found.kind;
        }
    }
    return stored_reading_tail(now) == *tail;
}

// Fills one video's sidecars and reading; gives the reading's fingerprint.
Fingerprint read_one(Pending& p, NfoCache& nfo, const KnownRows& known,
                     const ReadingMemo::Set& memo) {
    const DirInfo& dir = *p.dir;
    SeenFile& seen = p.seen;
    const std::string_view name = std::string_view(seen.rel).substr(seen.rel.rfind('/') + 1);
    seen.sidecars = sidecars_for(dir, name, seen.rel);
    std::optional<std::string> subs;
    if (!seen.sidecars.empty()) {
        std::string joined;
        for (const auto& s : seen.sidecars) {
            if (!joined.empty())
                joined += '|';
            joined += s.rel;
        }
        subs = std::move(joined);
    }
    const FileRow* row = known.find(seen.id);
    if (row) {
        const Fingerprint f = fingerprint(seen.rel, row->reading);
        if (ReadingMemo::holds(memo, f) && still_holds(*row, dir, seen.rel, subs, nfo)) {
            seen.kept_reading = row->reading;
            return f;
        }
    }

    StoredReading stored;
    stored.file = read_path(seen.rel);
    if (!stored.file.tmdb_id) {
        auto previous = [row]() { return row ? parse_stored_nfo(row->reading) : std::nullopt; };
        auto found = nfo.resolve(dir, seen.rel, stored.file, previous);
        stored.nfo = found.signature.value_or("");
        stored.nfo_read = kNfoReadVersion;
        if (found.found) {
            stored.nfo_id = found.id;
            stored.nfo_kind = found.kind;
            stored.file.tmdb_id = found.id;
            if (found.kind)
                stored.file.tmdb_kind = found.kind;
        }
    }
    stored.subs = std::move(subs);
    seen.reading = stored_reading_json(stored);
    return fingerprint(seen.rel, seen.reading);
}

// Files are handed to the reading jobs in blocks of this many, in order;
// neighbours share their folders, whose .nfo reads each job's cache keeps.
constexpr size_t kReadBlock = 64;
// Blocks one reading job reads at most before it makes way.
constexpr size_t kBlocksPerJob = 8;

}  // namespace

// The walk is one job on the work pool, which also lists the folders of each
// level on the pool. The reading jobs never wait: each reads a few ready
// blocks and ends, and more are posted as blocks become ready. So no job waits for one still
// queued behind it, however few pool threads there are.
struct WalkReader::State {
    explicit State(WorkPool& pool) : work(pool), jobs(pool) { caches.reserve(pool.threads() + 1); }

    WorkPool& work;
    std::atomic<bool> stopping{false};
    std::function<void(uint64_t)> on_count;
    std::shared_ptr<const ReadingMemo::Set> memo = ReadingMemo::current();
    const KnownRows* known = nullptr;  // set before any reader starts

    // Guards the counts told to on_count, which is called without `mutex`: it
    // may stop the walk. Never taken while `mutex` is held.
    std::mutex count_mutex;
    uint64_t counted = 0;  // the last count told to on_count

    std::mutex mutex;                   // guards the fields below
    std::condition_variable read_more;  // the scan waits here
    std::deque<Pending> pending;        // grows at the back only: references stay
    bool walk_done = false;
    bool reading = false;  // `known` is there
    std::vector<Unreadable> unreadable;
    std::vector<std::string> empty_roots;
    std::optional<std::string> failure;
    size_t next_block = 0;
    std::vector<char> block_done;
    size_t read = 0;  // files read from the first on
    bool all_read = false;
    size_t readers = 0;  // reading jobs posted and not ended, at most the pool's threads
    // The .nfo caches of readers that ended, for the next ones; never more than
    // the readers at once (the jobs and the scan's thread), its reserved capacity.
    std::vector<std::unique_ptr<NfoCache>> caches;

    // The walk and the reading jobs: waited for before the fields above go.
    JobGroup jobs;
    // Last, so that it goes first: a stop request arriving meanwhile is waited for.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;

    // Blocks that may be taken now: full ones, and the last one once the walk has ended.
    size_t ready_blocks() const {
        return walk_done ? (pending.size() + kReadBlock - 1) / kReadBlock
                         : pending.size() / kReadBlock;
    }

    // Called with the mutex held whenever files are listed or read, or reading
    // may start: posts reading jobs for the blocks ready and not taken, and
    // ends the reading.
    void progress() {
        if (!reading || stopping)
            return;
        const size_t wanted = std::min(work.threads(), ready_blocks() - next_block);
        while (readers < wanted) {
            if (!jobs.post([this] { read_blocks(kBlocksPerJob, true); })) {
                // Fewer readers do the same work; with none the scan fails.
                if (readers == 0 && !failure) {
                    failure = std::string("reading: the work pool is stopping");
                    read_more.notify_all();
                }
                break;
            }
            ++readers;
        }
        if (walk_done && read == pending.size() && !all_read) {
            all_read = true;
            std::vector<Fingerprint> seen;
            seen.reserve(pending.size());
            for (const auto& p : pending)
                seen.push_back(p.fingerprint);
            ReadingMemo::replace(std::move(seen));
            read_more.notify_all();
        }
    }

    // Tells on_count how far the reading has got, in order: each multiple of 50
    // up to `now`, and `now` itself once everything is read. Called without
    // `mutex`, before the scan may take the files counted.
    void report(size_t now, bool all) {
        std::lock_guard counting(count_mutex);
        for (uint64_t n = (counted / 50 + 1) * 50; n <= now; n += 50) {
            on_count(n);
            counted = n;
        }
        if (all && counted != now && now > 0) {
            on_count(now);
            counted = now;
        }
    }

    void publish(std::vector<Pending>&& found) {
        std::lock_guard lock(mutex);
        for (auto& p : found)
            pending.push_back(std::move(p));
        progress();
    }

    void walk(const std::vector<fs::path>& roots) {
        Walker lister(
            work, [this](std::vector<Pending>&& found) { publish(std::move(found)); }, stopping);
        std::optional<std::string> error;
        try {
            for (const auto& root : roots)
                lister.walk(root);
        } catch (const std::exception& e) {
            error = std::string("walk: ") + e.what();
        }
        {
            std::lock_guard lock(mutex);
            unreadable = lister.take_unreadable();
            empty_roots = lister.take_empty_roots();
            if (error)
                failure = std::move(error);
            walk_done = true;
            read_more.notify_all();
            progress();
        }
        report_read();
    }

    // Reads up to `most` ready blocks, one after the other: as a reading job
    // (`job`), after which progress() posts the next job, or on the scan's
    // thread in wait_read. A job reads a few blocks, not all that come, so
    // that the walk's listing and the log copies queued behind it wait for
    // those only.
    void read_blocks(size_t most, bool job) {
        std::unique_ptr<NfoCache> nfo;
        {
            std::lock_guard lock(mutex);
            if (!caches.empty()) {
                nfo = std::move(caches.back());
                caches.pop_back();
            }
        }
        for (size_t blocks = 1;; ++blocks) {
            std::optional<size_t> now_read;
            try {
                if (!nfo)
                    nfo = std::make_unique<NfoCache>();
                now_read = read_block(*nfo);
                // Counted before the scan sees them: a stop asked for on
                // hearing a count keeps the scan from taking files past it.
                if (now_read)
                    report(*now_read, false);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = std::string("read: ") + e.what();
                read_more.notify_all();
            }
            bool all = false, more = false;
            {
                std::lock_guard lock(mutex);
                if (now_read && *now_read > read) {
                    read = *now_read;
                    read_more.notify_all();
                }
                more = now_read && blocks < most && next_block < ready_blocks();
                if (!more) {
                    // A job ends and a next one is posted under one lock, so
                    // that a block that became ready meanwhile gets a job.
                    if (nfo)
                        caches.push_back(std::move(nfo));  // within the reserved capacity
                    if (job)
                        --readers;
                }
                progress();
                all = all_read;
            }
            if (all)
                report_read();
            if (!more)
                return;
        }
    }

    // Reads the next ready block; how many files are then read from the first
    // on, or nothing when no block was ready or the walk stopped.
    std::optional<size_t> read_block(NfoCache& nfo) {
        size_t b = 0;
        std::vector<Pending*> block;
        {
            std::lock_guard lock(mutex);
            if (stopping || failure || next_block >= ready_blocks())
                return std::nullopt;
            b = next_block++;
            block_done.push_back(0);
            const size_t end = std::min(pending.size(), (b + 1) * kReadBlock);
            for (size_t i = b * kReadBlock; i < end; ++i)
                block.push_back(&pending[i]);
        }
        for (Pending* p : block) {
            if (stopping)
                return std::nullopt;
            p->fingerprint = read_one(*p, nfo, *known, *memo);
        }
        std::lock_guard lock(mutex);
        block_done[b] = 1;
        size_t first = read / kReadBlock;
        while (first < block_done.size() && block_done[first])
            ++first;
        return std::min(pending.size(), first * kReadBlock);
    }

    // report() of the reading so far, from a thread that does not hold `mutex`.
    void report_read() {
        size_t now = 0;
        bool all = false;
        {
            std::lock_guard lock(mutex);
            now = read;
            all = all_read;
        }
        report(now, all);
    }

    // Tells the jobs and the waiting scan to stop; does not wait.
    void request_stop() {
        std::lock_guard lock(mutex);
        stopping = true;
        read_more.notify_all();
    }

    // Jobs are posted only under the mutex and never once `stopping` is set,
    // so none is posted after the wait.
    void stop() {
        request_stop();
        jobs.wait();
    }
};

WalkReader::WalkReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

WalkReader::~WalkReader() {
    stop();
}

Result<std::unique_ptr<WalkReader>> WalkReader::start(
    WorkPool& work, const std::vector<fs::path>& roots,
    const std::function<const KnownRows*()>& known, std::function<void(uint64_t)> on_count,
    std::stop_token stop) {
    auto state = std::make_unique<State>(work);
    State& st = *state;
    st.on_count = std::move(on_count);
    auto reader = std::unique_ptr<WalkReader>(new WalkReader(std::move(state)));
    st.on_stop.emplace(std::move(stop), [&st] { st.request_stop(); });
    if (!st.jobs.post([&st, roots] { st.walk(roots); }))
        return fail(std::string("walk: the work pool is stopping"));
    const KnownRows* rows = known();
    if (rows == nullptr) {
        st.stop();
        return reader;
    }
    {
        std::lock_guard lock(st.mutex);
        st.known = rows;
        st.reading = true;
        st.progress();
    }
    st.report_read();
    return reader;
}

WalkReader::Read WalkReader::wait_read(size_t n) {
    State& st = *state_;
    std::unique_lock lock(st.mutex);
    auto over = [&] { return st.all_read || st.stopping || st.failure.has_value(); };
    // The waiting thread reads a ready block itself rather than idle.
    while (st.read < n && !over()) {
        if (st.reading && st.next_block < st.ready_blocks()) {
            lock.unlock();
            st.read_blocks(1, false);
            lock.lock();
        } else {
            st.read_more.wait(lock);
        }
    }
    return {st.read, over()};
}

const SeenFile& WalkReader::file(size_t i) const {
    std::lock_guard lock(state_->mutex);
    return state_->pending[i].seen;
}

const std::vector<Unreadable>& WalkReader::unreadable() const {
    return state_->unreadable;
}

const std::vector<std::string>& WalkReader::empty_roots() const {
    return state_->empty_roots;
}

const std::optional<std::string>& WalkReader::failure() const {
    return state_->failure;
}

void WalkReader::stop() {
    if (state_)
        state_->stop();
}

}  // namespace velta
