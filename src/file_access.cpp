/*
 * Opens an indexed file for serving once its path proves to lie inside its root, first as built
 * from the index, then with links resolved in a blocking job. Resolved roots sit in a
 * mutex-guarded cache that a successful open fills and an index reload empties. The caller gets an
 * open descriptor with size and mtime, an empty optional for a refused or vanished file, or an
 * error with the system's text.
 */
#include "file_access.hpp"

#include "file_index.hpp"
#include "nfo.hpp"
#include "roots.hpp"
#include "runtime.hpp"
#include "subs/sidecars.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

namespace velta {

namespace fs = std::filesystem;

// Root path text -> the root with its links resolved.
struct FileAccess::RootCache {
    std::mutex mutex;
    std::unordered_map<std::string, fs::path> canonical;

    void clear() {
        std::lock_guard lock(mutex);
        canonical.clear();
    }
};

// The index keeps its listeners for good, so this one holds only a weak pointer: after this object
// is gone, lock() yields null and the call does nothing.
FileAccess::FileAccess(FileIndex& index) : roots_(std::make_shared<RootCache>()) {
    // A reload may follow a change of roots or links: resolve them afresh.
    index.on_reload([weak = std::weak_ptr<RootCache>(roots_)] {
        if (auto roots = weak.lock())
            roots->clear();
    });
}

Task<Result<std::optional<OpenedFile>>> FileAccess::open_file(const MediaFile& file) {
    const fs::path path = abs_path(file);
    if (!subs::path_inside(path, file.root))
        co_return std::optional<OpenedFile>();
    const std::string root_key = file.root.get().string();
    // Copied out so that the mutex is held for the lookup only, not while the job waits on the
    // disk.
    std::optional<fs::path> cached;
    {
        std::lock_guard lock(roots_->mutex);
        if (auto it = roots_->canonical.find(root_key); it != roots_->canonical.end())
            cached = it->second;
    }
    // Exactly one outcome holds: `file` is set, `refused` is true, or `error` is nonzero.
    struct Opened {
        int error = 0;  // errno of a failure, 0 on success or refusal
        bool refused = false;
        fs::path canonical_root;
        std::optional<OpenedFile> file;
    };
    // `path` and `file` are captured by reference and must outlive the job; the cached root
    // travels as a copy.
    auto work = [&path, &file, cached]() -> Opened {
        Opened out;
        std::error_code ec;
        // With a cached root `ec` stays clear, so the check below fires only when the root had to
        // be resolved here.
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
        SharedFd owned = share_fd(fd);
        struct stat opened {
        }, fresh{};
        // fstat describes what was opened, stat what the path names now; a file swapped in between
        // shows as a different device or inode.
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
        // Only the open needed O_NONBLOCK; the other status flags are read first and written back
        // unchanged.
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
        std::lock_guard lock(roots_->mutex);
        roots_->canonical[root_key] = opened.canonical_root;
        co_return std::move(opened.file);
    }
    if (opened.refused)
        co_return std::optional<OpenedFile>();
    // The root itself may have moved, so its entry is dropped and the next open resolves it again.
    if (is_gone_err(opened.error)) {
        std::lock_guard lock(roots_->mutex);
        roots_->canonical.erase(root_key);
        co_return std::optional<OpenedFile>();
    }
    co_return fail("open " + root_text(path) + ": " +
                   std::generic_category().message(opened.error));
}

}  // namespace velta
