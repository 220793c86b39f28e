/*
 * Keeps the list of media folders: static ones from the configuration and saved ones that users
 * add and remove. Typed paths are normalised to one absolute spelling, and that spelling is what
 * the lists and the database compare. A change goes to the database first and then to the list in
 * memory, where a shared mutex guards the saved roots and a counter records the change. Rescanner
 * compares counter values around a scan to decide whether another must follow. Checks that touch
 * the disk run as blocking work, away from the coroutine's thread.
 */
#include "roots.hpp"

#include "clock.hpp"
#include "runtime.hpp"
#include "subs/sidecars.hpp"
#include "text.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace velta {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSelectSaved =
    "SELECT path FROM media_roots ORDER BY added_at ASC, path ASC";
// An ignored insert changes no row, and add reads that zero as already_exists.
constexpr std::string_view kInsertSaved =
    "INSERT OR IGNORE INTO media_roots (path, added_at) VALUES (?1, ?2)";
constexpr std::string_view kDeleteSaved = "DELETE FROM media_roots WHERE path = ?1";

struct CloseDir {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Compares spellings without asking the file system, so both sides must have gone through
// rebuild_absolute to match reliably.
bool contains(const std::vector<fs::path>& paths, const fs::path& p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
}

template <class T>
RootResult<T> root_fail(RootErrorKind kind) {
    return {boost::system::in_place_error, RootError(kind)};
}

// The path with links resolved as far as it exists, the rest lexically
// normalised: one spelling for every way of naming the same folder.
fs::path resolved(const fs::path& path) {
    // If /media/link points to /mnt/disk, then /media/link/new becomes /mnt/disk/new even when new
    // does not exist. When the lookup fails, the purely lexical form has to do.
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

// Whether the folder is, lies inside, or holds one of `roots`: the walk of
// either would then list the same files again under another root.
bool overlaps_any(const fs::path& path, const std::vector<fs::path>& roots) {
    // Tested in both directions: with /media/films as a root, both /media and /media/films/old are
    // refused.
    const fs::path mine = resolved(path);
    for (const auto& root : roots) {
        const fs::path theirs = resolved(root);
        if (subs::path_inside(mine, theirs) || subs::path_inside(theirs, mine))
            return true;
    }
    return false;
}

}  // namespace

RootError::RootError(RootErrorKind k) : kind(k) {
    switch (k) {
        case RootErrorKind::invalid_path:
            message = "invalid path";
            break;
        case RootErrorKind::not_found:
            message = "not found";
            break;
        case RootErrorKind::not_directory:
            message = "not a directory";
            break;
        case RootErrorKind::not_readable:
            message = "not readable";
            break;
        case RootErrorKind::already_exists:
            message = "already exists";
            break;
        case RootErrorKind::static_root:
            message = "static root";
            break;
        case RootErrorKind::database:
            message = "database error";
            break;
    }
}

// Codes for clients to compare, separate from the readable message. A database failure leaves the
// switch and becomes internal_error.
std::string_view RootError::code() const {
    switch (kind) {
        case RootErrorKind::invalid_path:
            return "invalid_path";
        case RootErrorKind::not_found:
            return "not_found";
        case RootErrorKind::not_directory:
            return "not_directory";
        case RootErrorKind::not_readable:
            return "not_readable";
        case RootErrorKind::already_exists:
            return "already_exists";
        case RootErrorKind::static_root:
            return "static_root";
        case RootErrorKind::database:
            break;
    }
    return "internal_error";
}

// Kinds without a status of their own are faults in the request and share 400.
int RootError::status() const {
    switch (kind) {
        case RootErrorKind::not_found:
            return 404;
        case RootErrorKind::already_exists:
            return 409;
        case RootErrorKind::database:
            return 500;
        case RootErrorKind::invalid_path:
        case RootErrorKind::not_directory:
        case RootErrorKind::not_readable:
        case RootErrorKind::static_root:
            break;
    }
    return 400;
}

// Boost.System finds this by argument lookup when value() is called on a result that holds a
// RootError, and it must not return.
void throw_exception_from_error(const RootError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

nlohmann::ordered_json to_json(const ConfiguredRoot& root) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = root_text(root.path);
    j["managed"] = root.managed;
    j["readable"] = root.readable;
    return j;
}

// File names are raw bytes and need not be UTF-8, while the JSON library by default throws on
// invalid UTF-8 when it writes text out.
std::string root_text(const fs::path& path) {
    return lenient_utf8(path.native());
}

// Rebuilds the path part by part: "/media/./films/" becomes "/media/films". Parts named ".." are
// kept, since removing them by text alone could name another folder when the part before is a
// link. If the working directory cannot be read, a relative path stays relative.
fs::path rebuild_absolute(const fs::path& path) {
    fs::path abs = path;
    if (!abs.is_absolute()) {
        std::error_code ec;
        auto joined = fs::absolute(path, ec);
        if (!ec)
            abs = std::move(joined);
    }
    fs::path out;
    for (const auto& part : abs) {
        if (part.empty() || part == ".")
            continue;
        // However many slashes began the path, the root is one "/".
        if (part.native().find_first_not_of('/') == std::string::npos)
            out /= "/";
        else
            out /= part;
    }
    return out;
}

// Accepts an absolute path or one under the home folder. "~name" is not expanded, so it fails the
// leading slash test and is an invalid path.
RootResult<fs::path> normalize_user_root(std::string_view typed) {
    const std::string_view text = trim(typed);
    if (text.empty())
        return root_fail<fs::path>(RootErrorKind::invalid_path);
    fs::path path;
    if (text == "~" || text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        // An unset or blank HOME is refused here, since "~/films" would otherwise turn into a
        // relative path.
        if (home == nullptr || trim(home).empty())
            return root_fail<fs::path>(RootErrorKind::invalid_path);
        path = home;
        // Skips "~/" as a whole: with its slash kept, "/films" would be absolute and appending it
        // would replace the home folder.
        if (text.size() > 1)
            path /= text.substr(2);
    } else {
        path = text;
    }
    // Checked before rebuilding, because rebuild_absolute would quietly complete a relative path
    // from the server's working directory.
    if (!path.native().starts_with('/'))
        return root_fail<fs::path>(RootErrorKind::invalid_path);
    return rebuild_absolute(path);
}

RootResult<void> validate_readable_dir(const fs::path& path) {
    // A NUL byte would make the system calls look at a shorter path.
    if (path.native().find('\0') != std::string::npos)
        return root_fail<void>(RootErrorKind::not_found);
    struct stat st {};
    // stat follows links, so a dangling link is not_found. EACCES means a folder on the way may
    // not be searched; other failures count as not_found too.
    if (::stat(path.c_str(), &st) != 0)
        return root_fail<void>(errno == EACCES ? RootErrorKind::not_readable
                                               : RootErrorKind::not_found);
    if (!S_ISDIR(st.st_mode))
        return root_fail<void>(RootErrorKind::not_directory);
    // Opening the folder tests the process's real access, which the mode bits alone do not settle.
    // The pointer closes it on return.
    std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
    if (!dir)
        return root_fail<void>(RootErrorKind::not_readable);
    return {};
}

bool is_readable_dir(const fs::path& path) {
    return validate_readable_dir(path).has_value();
}

Result<std::vector<fs::path>> load_saved_roots(Db& db) {
    auto rows = db.query_all<std::string>(kSelectSaved);
    if (!rows)
        return fail(rows.error());
    std::vector<fs::path> out;
    out.reserve(rows->size());
    for (auto& text : *rows)
        out.emplace_back(std::move(text));
    return out;
}

MediaRoots::MediaRoots(Store store, std::vector<fs::path> static_roots,
                       std::vector<fs::path> saved_roots)
    : store_(std::move(store)), static_(std::move(static_roots)), saved_(std::move(saved_roots)) {}

Result<std::shared_ptr<MediaRoots>> MediaRoots::open(Store store,
                                                     const std::vector<fs::path>& configured) {
    // Duplicates are dropped after rebuilding, so "/media" and "/media/" in the configuration give
    // one root, at the place of the first.
    std::vector<fs::path> statics;
    for (const auto& dir : configured) {
        auto rebuilt = rebuild_absolute(dir);
        if (!contains(statics, rebuilt))
            statics.push_back(std::move(rebuilt));
    }
    // Loaded before the object exists: a failed read gives an error and not a root list that lacks
    // the saved folders.
    auto saved = store.with_connection([](Db& db) { return load_saved_roots(db); });
    if (!saved)
        return fail(saved.error().context("load media roots"));
    return std::make_shared<MediaRoots>(std::move(store), std::move(statics), std::move(*saved));
}

std::vector<fs::path> MediaRoots::effective() const {
    std::vector<fs::path> saved_copy;
    {
        // The lock covers just the copy. static_ is read without it, as add and remove change only
        // the saved list.
        std::shared_lock lock(saved_mutex_);
        saved_copy = saved_;
    }
    const std::vector<fs::path>& saved = saved_copy;
    std::vector<fs::path> out;
    out.reserve(static_.size() + saved.size());
    for (const auto* list : {&static_, &saved}) {
        for (const auto& p : *list) {
            // Static roots come first, and a path in both lists keeps its static place.
            if (!contains(out, p))
                out.push_back(p);
        }
    }
    return out;
}

Task<std::vector<ConfiguredRoot>> MediaRoots::list() const {
    std::vector<ConfiguredRoot> roots;
    {
        std::vector<fs::path> saved;
        {
            std::shared_lock lock(saved_mutex_);
            saved = saved_;
        }
        // The first entry for a path wins. Static roots are added first, so a path in both lists
        // shows as not managed, in line with remove, which refuses it. readable is a placeholder
        // until the check below.
        const auto add_unique = [&roots](const fs::path& p, bool managed) {
            const bool seen = std::any_of(roots.begin(), roots.end(),
                                          [&](const ConfiguredRoot& r) { return r.path == p; });
            if (!seen)
                roots.push_back(ConfiguredRoot{p, managed, false});
        };
        for (const auto& p : static_)
            add_unique(p, false);
        for (const auto& p : saved)
            add_unique(p, true);
    }
    // stat and opendir can stall on a slow or absent mount, so they run as blocking work and
    // outside the lock. The job owns the list and moves it back out.
    auto check = [roots = std::move(roots)]() mutable {
        for (auto& r : roots)
            r.readable = is_readable_dir(r.path);
        return std::move(roots);
    };
    co_return co_await velta::run_blocking(std::move(check));
}

Task<RootResult<ConfiguredRoot>> MediaRoots::add(std::string typed) {
    auto normalized = normalize_user_root(typed);
    if (!normalized)
        co_return root_fail<ConfiguredRoot>(RootErrorKind::invalid_path);
    const fs::path path = std::move(*normalized);
    // A cheap test on the exact spelling, which answers before the disk is touched; other names
    // for the same folder are caught by the overlap test.
    if (contains(effective(), path))
        co_return root_fail<ConfiguredRoot>(RootErrorKind::already_exists);

    // The reference to path holds because the coroutine is suspended, with its frame alive, until
    // the check ends. Readability comes first, so a missing folder is reported as such and not as
    // an overlap.
    auto check = [&path, others = effective()]() -> RootResult<void> {
        if (auto valid = validate_readable_dir(path); !valid)
            return valid;
        if (overlaps_any(path, others))
            return root_fail<void>(RootErrorKind::already_exists);
        return {};
    };
    auto valid = co_await velta::run_blocking(std::move(check));
    if (!valid)
        co_return RootResult<ConfiguredRoot>(boost::system::in_place_error, valid.error());

    const std::string text = path.native();
    const std::int64_t added_at = now_ms();
    // text is bound by reference and lives in the coroutine frame while the insert runs.
    auto insert = [&text, added_at](Db& db) { return db.run(kInsertSaved, text, added_at); };
    auto inserted = co_await store_.run_blocking(insert);
    if (!inserted)
        co_return RootResult<ConfiguredRoot>(
            boost::system::in_place_error,
            RootError(RootErrorKind::database, inserted.error().message));
    // The row was there already, for instance from another add that got past the checks at the
    // same time.
    if (*inserted == 0)
        co_return root_fail<ConfiguredRoot>(RootErrorKind::already_exists);

    bool listed = false;
    {
        // Taken after the last co_await, so the lock is not held across a suspension. The list and
        // the counter change together under it, and a failed insert has left both untouched.
        std::unique_lock lock(saved_mutex_);
        // A concurrent add of the same path may have listed it meanwhile.
        if (!contains(static_, path) && !contains(saved_, path)) {
            saved_.push_back(path);
            listed = true;
            ++changes_;
        }
    }
    if (!listed)
        co_return root_fail<ConfiguredRoot>(RootErrorKind::already_exists);
    co_return ConfiguredRoot{path, true, true};
}

// Does not look at the folder itself, so a saved root whose disk is gone can still be removed.
Task<RootResult<bool>> MediaRoots::remove(std::string typed) {
    auto normalized = normalize_user_root(typed);
    if (!normalized)
        co_return root_fail<bool>(RootErrorKind::invalid_path);
    const fs::path path = std::move(*normalized);
    // Static roots belong to the configuration and have no saved row to delete, so they are
    // refused before the database is asked.
    if (contains(static_, path))
        co_return root_fail<bool>(RootErrorKind::static_root);

    const std::string text = path.native();
    auto erase = [&text](Db& db) { return db.run(kDeleteSaved, text); };
    auto deleted = co_await store_.run_blocking(erase);
    if (!deleted)
        co_return RootResult<bool>(boost::system::in_place_error,
                                   RootError(RootErrorKind::database, deleted.error().message));
    // No saved root has this path. That is false and not an error, and the counter stays put, so
    // no further scan is caused.
    if (*deleted == 0)
        co_return false;
    {
        // The row is deleted by now; had that failed, the list would still match the database. The
        // counter tells a running scan that its list of roots is out of date.
        std::unique_lock lock(saved_mutex_);
        std::erase(saved_, path);
        ++changes_;
    }
    co_return true;
}

}  // namespace velta
