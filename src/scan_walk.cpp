// The walk of the media roots: breadth first, folders reached through links
// last, each folder once, nothing outside its root.
#include "nfo.hpp"
#include "parallel.hpp"
#include "roots.hpp"
#include "scan.hpp"
#include "scan_types.hpp"
#include "text.hpp"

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
#include <memory>
#include <mutex>
#include <thread>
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

// Lists the roots breadth first and collects their videos in walk order.
class Walker {
  public:
    // A video found, waiting to be read.
    struct Pending {
        std::shared_ptr<const DirInfo> dir;
        std::string name;
        SeenFile seen;
    };

    std::vector<Pending> take_pending() { return std::move(pending_); }
    std::vector<Unreadable> take_unreadable() { return std::move(unreadable_); }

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
        while (!main_queue.empty() || !link_queue.empty()) {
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
            auto listed = list_all(batch);
            for (size_t i = 0; i < batch.size(); ++i)
                merge(batch[i], listed[i], main_queue, link_queue, visited);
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
        std::vector<Child> children;
        std::vector<Pending> videos;
    };

    void unreadable(const std::string& rel) { unreadable_.push_back({root_text_, rel}); }

    std::vector<Listed> list_all(const std::vector<Folder>& batch) const {
        std::vector<Listed> out(batch.size());
        const size_t workers = std::min(batch.size(), work_threads());
        if (workers <= 1 || batch.size() < 4) {
            for (size_t i = 0; i < batch.size(); ++i)
                out[i] = list_folder(batch[i]);
            return out;
        }
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i = next++; i < batch.size(); i = next++)
                out[i] = list_folder(batch[i]);
        };
        std::vector<std::thread> threads;
        for (size_t k = 1; k < workers; ++k)
            threads.emplace_back(work);
        work();
        for (auto& t : threads)
            t.join();
        return out;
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
                fs::is_directory(folder.real / e.name, ec)) {
                fs::directory_iterator sub(folder.real / e.name, ec);
                for (; !ec && sub != fs::directory_iterator(); sub.increment(ec)) {
                    auto name = sub->path().filename().string();
                    if (!ignored_name(name) && is_subtitle_name(name))
                        dir.subtitle_names.push_back(e.name + "/" + name);
                }
            }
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
                if (lec)
                    continue;
                type = st.type() == fs::file_type::directory ? DT_DIR
                       : st.type() == fs::file_type::regular ? DT_REG
                                                             : DT_FIFO;
                child.via_link = true;
            }
            if (type == DT_DIR) {
                child.kind = Child::folder;
                child.target = child.via_link ? std::move(linked) : folder.real / e.name;
            } else if (type == DT_REG && is_video_name(e.name)) {
                struct stat st {};
                const int rc = child.via_link ? ::stat(linked.c_str(), &st)
                                              : ::fstatat(fd, e.name.c_str(), &st, 0);
                if (rc != 0) {
                    child.kind = Child::unreadable;
                } else {
                    Pending& p = listed.videos.emplace_back();
                    p.dir = shared_dir;
                    p.name = e.name;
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

    std::vector<Pending> pending_;
    std::vector<Unreadable> unreadable_;
    std::unordered_set<uint64_t> ids_;
    fs::path root_;
    std::string root_text_;
    fs::path canonical_root_;
};

using Pending = Walker::Pending;

// Sidecars of one video, with their sizes and times; those that cannot be read
// or lead outside the root are dropped.
std::vector<subs::Sidecar> sidecars_for(const DirInfo& dir, const std::string& name,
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
    // Key texts with their quotes cannot occur inside a string: its quotes are escaped.
    const auto at = text.find(",\"nfo\":");
    if (at == std::string_view::npos)
        return false;
    const std::string_view tail = text.substr(at);
    StoredReading now;
    now.subs = subs;
    if (tail.find("\"nfoRead\":") != std::string_view::npos) {
        // The path named no id, so the .nfo files were asked.
        const auto tv = text.find("\"looksTv\":");
        if (tv == std::string_view::npos)
            return false;
        FileReading reading;
        reading.looks_tv = text.substr(tv + 10, 4) == "true";
        auto previous = [&row]() { return parse_stored_nfo(row.reading); };
        auto found = nfo.resolve(dir, rel, reading, previous);
        now.nfo = found.signature.value_or("");
        now.nfo_read = kNfoReadVersion;
        if (found.found) {
            now.nfo_id = found.id;
            now.nfo_kind = found.kind;
        }
    }
    return stored_reading_tail(now) == tail;
}

// Fills one video's sidecars and reading; gives the reading's fingerprint.
Fingerprint read_one(Pending& p, NfoCache& nfo, const KnownRows& known,
                     const ReadingMemo::Set& memo) {
    const DirInfo& dir = *p.dir;
    SeenFile& seen = p.seen;
    seen.sidecars = sidecars_for(dir, p.name, seen.rel);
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
            seen.reading = row->reading;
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

// Files are handed to the reading threads in blocks of this many, in order;
// neighbours share their folders, whose .nfo reads each thread caches.
constexpr size_t kReadBlock = 64;

}  // namespace

struct WalkReader::State {
    std::vector<Pending> pending;
    std::vector<Unreadable> unreadable;
    const KnownRows* known = nullptr;
    std::shared_ptr<const ReadingMemo::Set> memo = ReadingMemo::current();
    std::function<void(uint64_t)> on_count;
    std::vector<Fingerprint> fingerprints;

    std::atomic<size_t> next_block{0};
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> done{0};
    std::mutex mutex;  // guards the fields below and the progress calls
    std::condition_variable changed;
    std::vector<char> block_done;
    size_t read = 0;  // files read from the start on
    std::vector<std::thread> threads;

    size_t blocks() const { return (pending.size() + kReadBlock - 1) / kReadBlock; }

    void work() {
        NfoCache nfo;
        const size_t total = pending.size();
        for (size_t b = next_block++; b < blocks() && !stopping; b = next_block++) {
            const size_t end = std::min(total, (b + 1) * kReadBlock);
            for (size_t i = b * kReadBlock; i < end; ++i) {
                fingerprints[i] = read_one(pending[i], nfo, *known, *memo);
                const uint64_t n = ++done;
                if (n % 50 == 0 || n == total) {
                    std::lock_guard lock(mutex);
                    on_count(n);
                }
            }
            std::lock_guard lock(mutex);
            block_done[b] = 1;
            size_t first = read / kReadBlock;
            while (first < blocks() && block_done[first])
                ++first;
            const size_t now_read = std::min(total, first * kReadBlock);
            if (now_read != read) {
                read = now_read;
                if (read == total)
                    ReadingMemo::replace(std::move(fingerprints));
                changed.notify_all();
            }
        }
    }

    void join() {
        for (auto& t : threads)
            if (t.joinable())
                t.join();
    }
};

WalkReader::WalkReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

WalkReader::~WalkReader() {
    stop();
}

std::unique_ptr<WalkReader> WalkReader::start(const std::vector<fs::path>& roots,
                                              const std::function<const KnownRows*()>& known,
                                              std::function<void(uint64_t)> on_count) {
    Walker walker;
    for (const auto& root : roots)
        walker.walk(root);
    auto state = std::make_unique<State>();
    state->unreadable = walker.take_unreadable();
    state->on_count = std::move(on_count);
    state->known = known();
    if (state->known != nullptr)
        state->pending = walker.take_pending();
    state->fingerprints.resize(state->pending.size());
    state->block_done.resize(state->blocks());
    State& st = *state;
    const size_t workers = std::min(work_threads(), st.blocks());
    try {
        for (size_t k = 0; k < workers; ++k)
            st.threads.emplace_back([&st] { st.work(); });
    } catch (...) {
        st.stopping = true;
        st.join();
        throw;
    }
    return std::unique_ptr<WalkReader>(new WalkReader(std::move(state)));
}

size_t WalkReader::total() const {
    return state_->pending.size();
}

size_t WalkReader::wait_read(size_t n) {
    State& st = *state_;
    n = std::min(n, st.pending.size());
    std::unique_lock lock(st.mutex);
    st.changed.wait(lock, [&] { return st.read >= n; });
    return st.read;
}

const SeenFile& WalkReader::file(size_t i) const {
    return state_->pending[i].seen;
}

const std::vector<Unreadable>& WalkReader::unreadable() const {
    return state_->unreadable;
}

void WalkReader::stop() {
    if (!state_)
        return;
    state_->stopping = true;
    state_->join();
}

}  // namespace velta
