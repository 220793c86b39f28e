/*
 * Writes each log line with raw write(2) calls to standard output or standard error, serialized
 * across threads by one process-wide mutex.
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace velta {
namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

// One write(2) per line, so lines from several threads never interleave.
void write_line(int fd, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::lock_guard lock(log_mutex());
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the rest is retried under the lock; errors other
    // than EINTR drop it.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void log_info(std::string_view line) {
    write_line(STDOUT_FILENO, line);
}
void log_error(std::string_view line) {
    write_line(STDERR_FILENO, line);
}

}  // namespace velta
