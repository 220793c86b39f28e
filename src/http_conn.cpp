/*
 * Closes a connection once its deadline has passed, and supplies the date text and field check for
 * answers. The watchdog holds the Conn by shared_ptr, which keeps it alive across the waits.
 */
#include "http_conn.hpp"

#include <ctime>

namespace velta::http {

Task<void> watchdog(std::shared_ptr<Conn> c) {
    while (!c->closed) {
        co_await c->timer.async_wait(tuple_awaitable);
        if (c->closed)
            break;
        const auto now = Clock::now();
        if (now >= c->deadline) {
            c->close();
            break;
        }
        // When set_deadline cut the wait short, armed is already in the future and the loop just
        // waits again.
        if (c->armed <= now) {
            // Fired for a deadline that has since moved later.
            c->armed = c->deadline;
            c->timer.expires_at(c->armed);
        }
    }
}

std::string_view http_date() {
    thread_local std::time_t last = 0;
    thread_local char text[64] = {0};
    std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        last = now;
    }
    // The view points into this thread's buffer, which a later call may rewrite.
    return text;
}

bool valid_field(std::string_view name, std::string_view value) {
    if (name.empty())
        return false;
    for (char ch : name)
        if (ch == ':' || static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f)
            return false;
    for (char ch : value)
        if (ch == '\r' || ch == '\n' || ch == '\0')
            return false;
    return true;
}

}  // namespace velta::http
