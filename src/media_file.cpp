#include "media_file.hpp"

#include <cerrno>

namespace velta {

std::filesystem::path abs_path(const MediaFile& file) {
    std::filesystem::path p = file.root;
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

bool is_gone_err(int e) {
    return e == EPERM || e == ENOENT || e == EACCES || e == ENOTDIR || e == ELOOP;
}

}  // namespace velta
