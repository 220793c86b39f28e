/*
 * Builds the disk path of an indexed file, opens paths as regular files and sorts errno values
 * into gone or not.
 */
#include "media_file.hpp"

#include "nfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace velta {

std::filesystem::path abs_path(const MediaFile& file) {
    std::filesystem::path p = file.root;
    size_t start = 0;
    while (start <= file.rel.size()) {
        auto slash = file.rel.find('/', start);
        auto part =
            file.rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // "a//../b.mkv" becomes root/a/b.mkv: ".." is dropped, not resolved.
        if (!part.empty() && part != "." && part != "..")
            p /= part;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return p;
}

bool is_gone_err(int e) {
    return e == EPERM || e == ENOENT || e == EACCES || e == ENOTDIR || e == ELOOP;
}

std::optional<OpenedFile> open_regular(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    // Owned from here on, so the early returns below close the descriptor.
    SharedFd owned = share_fd(fd);
    struct stat st {};
    // Asking the descriptor, not the path, ties type, size and time to the file actually opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // O_NONBLOCK was needed only for the open.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::nullopt;
    return OpenedFile{std::move(owned), static_cast<uint64_t>(st.st_size), mtime_ms(st.st_mtim)};
}

}  // namespace velta
