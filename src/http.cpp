/*
 * Builds ready-made answers and looks up route parameters; each Response factory fills a fresh
 * object and leaves the rest at its defaults.
 */
#include "http.hpp"

#include <unistd.h>

namespace velta::http {

std::string_view Request::param(std::string_view name) const {
    auto it = params.find(name);
    // The view points into `params` and lasts only as long as that entry; a missing name looks the
    // same as an empty value.
    return it == params.end() ? std::string_view() : std::string_view(it->second);
}

FileBody FileBody::adopt(int fd, uint64_t offset, uint64_t length) {
    FileBody b;
    b.fd = share_fd(fd);
    b.offset = offset;
    b.length = length;
    return b;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::json(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

}  // namespace velta::http
