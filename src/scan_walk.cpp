// The walk of the media roots: breadth first, folders reached through links
// last, each folder once, nothing outside its root.
#include "nfo.hpp"
#include "parallel.hpp"
#include "roots.hpp"
#include "scan.hpp"
#include "scan_types.hpp"
#include "text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

bool ignored_name(const std::string& name) {
    return name.empty() || name.front() == '.' || !is_valid_utf8(name) || is_skipped_dir(name);
}

std::string child_rel(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

class Walker {
  public:
    Walker(const std::unordered_map<std::string, KnownRow>& known,
           const std::function<void(uint64_t)>& on_count)
        : known_(known), on_count_(on_count) {}

    void walk(const fs::path& root) {
        root_ = root;
        root_text_ = root_text(root);
        std::error_code ec;
        canonical_root_ = fs::canonical(root, ec);
        if (ec) {
            result_.unreadable.push_back({root_text_, ""});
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

    WalkResult take() { return std::move(result_); }

  private:
    struct Entry {
        std::string name;
        fs::path path;
        fs::file_status link_status;
    };

    // What listing one folder found, before the walk's shared state is touched.
    struct Child {
        enum Kind { folder, video, unreadable } kind;
        std::string rel;
        fs::path target;
        bool via_link = false;
        std::string name;
        std::string id;
        uint64_t size = 0;
        int64_t mtime = 0;
    };
    struct Listed {
        bool readable = true;
        std::shared_ptr<const DirInfo> dir;
        std::vector<Child> children;
    };

    void unreadable(const std::string& rel) { result_.unreadable.push_back({root_text_, rel}); }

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

    Listed list_folder(const Folder& folder) const {
        Listed listed;
        std::error_code ec;
        std::vector<Entry> entries;
        fs::directory_iterator it(folder.real, ec);
        if (ec) {
            listed.readable = false;
            return listed;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code sec;
            entries.push_back(
                {it->path().filename().string(), it->path(), it->symlink_status(sec)});
        }
        if (ec) {
            listed.readable = false;
            return listed;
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
            dir.names.emplace(lower, e.name);
            if (is_subtitle_name(e.name))
                dir.subtitle_names.push_back(e.name);
            if (is_video_name(e.name))
                dir.video_names.push_back(e.name);
            if ((lower == "subs" || lower == "subtitles") && fs::is_directory(e.path, ec)) {
                fs::directory_iterator sub(e.path, ec);
                for (; !ec && sub != fs::directory_iterator(); sub.increment(ec)) {
                    auto name = sub->path().filename().string();
                    if (!ignored_name(name) && is_subtitle_name(name))
                        dir.subtitle_names.push_back(e.name + "/" + name);
                }
            }
        }
        listed.dir = shared_dir;

        for (const auto& e : entries) {
            if (ignored_name(e.name))
                continue;
            Child child;
            child.rel = child_rel(folder.rel, e.name);
            child.target = e.path;
            fs::file_type type = e.link_status.type();
            auto refuse = [&](const std::error_code& err) {
                if (!is_vanished(err)) {
                    child.kind = Child::unreadable;
                    listed.children.push_back(std::move(child));
                }
            };
            if (type == fs::file_type::none || type == fs::file_type::unknown) {
                std::error_code sec;
                auto st = fs::symlink_status(e.path, sec);
                if (sec) {
                    refuse(sec);
                    continue;
                }
                type = st.type();
            }
            if (type == fs::file_type::symlink) {
                std::error_code lec;
                child.target = fs::canonical(e.path, lec);
                if (lec) {
                    refuse(lec);
                    continue;
                }
                if (!subs::path_inside(child.target, canonical_root_))
                    continue;
                auto st = fs::status(child.target, lec);
                if (lec)
                    continue;
                type = st.type();
                child.via_link = true;
            }
            if (type == fs::file_type::directory) {
                child.kind = Child::folder;
            } else if (type == fs::file_type::regular && is_video_name(e.name)) {
                struct stat st {};
                if (::stat(child.target.c_str(), &st) != 0) {
                    child.kind = Child::unreadable;
                } else {
                    child.kind = Child::video;
                    child.name = e.name;
                    child.id = file_id(root_text_, child.rel);
                    child.size = static_cast<uint64_t>(st.st_size);
                    child.mtime = mtime_ms(st.st_mtim);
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
                case Child::video: {
                    if (!ids_.insert(child.id).second)
                        break;  // the same file reached twice
                    Pending p;
                    p.dir = listed.dir;
                    p.name = std::move(child.name);
                    p.seen.id = std::move(child.id);
                    p.seen.root = root_text_;
                    p.seen.rel = std::move(child.rel);
                    p.seen.size = child.size;
                    p.seen.mtime = child.mtime;
                    pending_.push_back(std::move(p));
                    break;
                }
            }
        }
    }

  public:
    // Reading phase: path readings, .nfo ids and sidecars of every recorded file,
    // spread over a few threads; the files keep the order they were found in.
    void read_all() {
        const size_t total = pending_.size();
        std::atomic<uint64_t> done{0};
        std::mutex count_mutex;
        auto work = [&](size_t begin, size_t end) {
            NfoCache nfo;  // one per worker: neighbouring files share their folders' .nfo reads
            for (size_t i = begin; i < end; ++i) {
                read_one(pending_[i], nfo);
                const uint64_t n = ++done;
                if (n % 50 == 0 || n == total) {
                    std::lock_guard lock(count_mutex);
                    on_count_(n);
                }
            }
        };
        parallel_ranges(total, 64, work);
        result_.seen.reserve(total);
        for (auto& p : pending_)
            result_.seen.push_back(std::move(p.seen));
        pending_.clear();
    }

  private:
    struct Pending {
        std::shared_ptr<const DirInfo> dir;
        std::string name;
        SeenFile seen;
    };

    void read_one(Pending& p, NfoCache& nfo) const {
        const DirInfo& dir = *p.dir;
        SeenFile& seen = p.seen;
        StoredReading stored;
        stored.file = read_path(seen.rel);
        if (!stored.file.tmdb_id) {
            auto known = known_.find(seen.id);
            const KnownRow* row = known == known_.end() ? nullptr : &known->second;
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
        seen.sidecars = sidecars_for(dir, p.name, seen.rel);
        if (!seen.sidecars.empty()) {
            std::string joined;
            for (const auto& s : seen.sidecars) {
                if (!joined.empty())
                    joined += '|';
                joined += s.rel;
            }
            stored.subs = std::move(joined);
        }
        seen.reading = stored_reading_json(stored);
    }

    std::vector<subs::Sidecar> sidecars_for(const DirInfo& dir, const std::string& name,
                                            const std::string& rel) const {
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
            if (ec || !subs::path_inside(real, canonical_root_) || ::stat(real.c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            s.size = static_cast<uint64_t>(st.st_size);
            s.mtime = mtime_ms(st.st_mtim);
            s.n = static_cast<int64_t>(kept.size());
            kept.push_back(std::move(s));
        }
        return kept;
    }

    const std::unordered_map<std::string, KnownRow>& known_;
    const std::function<void(uint64_t)>& on_count_;
    std::vector<Pending> pending_;
    WalkResult result_;
    std::unordered_set<std::string> ids_;
    fs::path root_;
    std::string root_text_;
    fs::path canonical_root_;
};

}  // namespace

WalkResult walk_roots(const std::vector<fs::path>& roots,
                      const std::unordered_map<std::string, KnownRow>& known,
                      const std::function<void(uint64_t)>& on_count) {
    Walker walker(known, on_count);
    for (const auto& root : roots)
        walker.walk(root);
    walker.read_all();
    return walker.take();
}

}  // namespace velta
