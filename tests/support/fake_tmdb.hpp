// A stand-in for the TMDB web API in tests: an HTTP/1.1 server on
// 127.0.0.1 (port 0) with its own threads, answering GETs from rules the test
// sets, and recording every request it saw.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_tmdb {

struct Seen {
    std::string method, path, query;
    std::map<std::string, std::string> headers;  // names lower case
};

// One thread accepts connections and starts a thread for each. A connection thread reads a request
// head, has `pick` record it and choose the answer, sends that, and goes on with the next request
// until the connection ends. The test's thread changes rules and reads the record under the same
// mutex, so both may happen while requests are running.
class FakeTmdb {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    FakeTmdb() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0)
            throw std::runtime_error("fake tmdb: socket failed");
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port 0 lets the kernel choose a free port, which getsockname reads back below; tests
        // running side by side do not collide.
        addr.sin_port = 0;
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        // The socket is listening before the constructor returns, so a client can connect at once,
        // even if the acceptor thread has not run yet.
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 64) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("fake tmdb: bind/listen failed");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The acceptor waits in poll without a timeout; a byte in this pipe is what gets it out.
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("fake tmdb: pipe failed");
        }
        // Started last, when the descriptors it polls exist. The members declared after it were
        // already initialized before the constructor body began.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The order matters: raise the flag, wake whatever is blocked, join the acceptor so that no
    // new worker can appear, join the workers, and close the shared descriptors once no thread
    // uses them.
    ~FakeTmdb() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Shutting a socket down makes a blocked recv or send return but leaves the descriptor
            // open; its own thread closes it in `finish`.
            for (int fd : open_fds_)
                ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        char byte = 0;
        // The value of the byte is irrelevant, as the acceptor looks only at whether the pipe is
        // ready.
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_fds_)
                ::shutdown(fd, SHUT_RDWR);
            // The threads are moved out so they can be joined without the lock, since each one
            // needs `mutex_` in `finish` before it can end.
            workers.swap(workers_);
        }
        for (auto& t : workers)
            t.join();
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    FakeTmdb(const FakeTmdb&) = delete;
    FakeTmdb& operator=(const FakeTmdb&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

    // Answers GET `path` (query ignored unless `query_has` is non-empty: then
    // only requests whose raw query contains that text) with `status` and
    // `body` (JSON), plus extra headers. Later rules for the same path win.
    // Unmatched paths: 404 {"status_code":34}.
    void answer(std::string path, int status, std::string body, Headers headers = {},
                std::string query_has = "") {
        std::lock_guard lock(mutex_);
        rules_.push_back(Rule{std::move(path), std::move(query_has),
                              Answer{status, std::move(body), std::move(headers)}});
    }

    // The next `n` requests to `path` get this answer first (e.g. 429s), then
    // the rules above.
    void answer_times(std::string path, int n, int status, std::string body, Headers headers = {}) {
        std::lock_guard lock(mutex_);
        // Calls for the same path add up: two 429s and then one 503 are served in that order.
        // These answers ignore the query.
        auto& queue = once_[path];
        for (int i = 0; i < n; ++i)
            queue.push_back(Answer{status, body, headers});
    }

    // Delays every answer to `path` by `delay` (zero removes the delay).
    void stall(std::string path, std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        // Applies to queued answers, rules and the 404 alike. A request already waiting keeps the
        // delay it was given.
        stalls_[std::move(path)] = delay;
    }

    // Every request so far, in order of arrival.
    std::vector<Seen> seen() const {
        // Returns a copy, so the test can walk it while more requests arrive.
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::size_t count(std::string_view path) const {
        // Compares the path alone, whatever the method or query. A stalled request is already
        // counted while its answer is held back.
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            seen_.begin(), seen_.end(), [&](const Seen& s) { return s.path == path; }));
    }

  private:
    struct Answer {
        int status = 404;
        std::string body;
        Headers headers;
    };
    struct Rule {
        std::string path, query_has;
        Answer answer;
    };

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // An interrupted poll is simply tried again.
            if (::poll(fds, 2, -1) < 0)
                continue;
            // Checked before the listening socket, so stopping wins over a connection that is
            // waiting.
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Registering the socket and starting its thread under one lock means the destructor
            // finds both or neither.
            std::lock_guard lock(mutex_);
            // The destructor has already gone through the open sockets, so this late one is closed
            // here and gets no thread.
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_fds_.insert(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static std::string lower(std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    static std::string trim(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.remove_suffix(1);
        return std::string(text);
    }

    // A status not listed still gets a valid status line: 418 becomes "HTTP/1.1 418 Status".
    static const char* reason(int status) {
        switch (status) {
            case 200:
                return "OK";
            case 400:
                return "Bad Request";
            case 401:
                return "Unauthorized";
            case 404:
                return "Not Found";
            case 422:
                return "Unprocessable Entity";
            case 429:
                return "Too Many Requests";
            case 500:
                return "Internal Server Error";
            case 503:
                return "Service Unavailable";
            default:
                return "Status";
        }
    }

    // Parses one request head; false when it is not HTTP.
    static bool parse_head(std::string_view head, Seen& out) {
        auto line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto sp1 = line.find(' ');
        auto sp2 = line.rfind(' ');
        // Two separate spaces are required. "GET" has none and "GET /a" only one, found by both
        // searches, so both are refused.
        if (sp1 == std::string_view::npos || sp2 == sp1)
            return false;
        out.method = std::string(line.substr(0, sp1));
        std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // "/a?x=1&y=2" splits into path "/a" and query "x=1&y=2", kept raw without
        // percent-decoding. Without a question mark the whole target is the path.
        auto q = target.find('?');
        out.path = std::string(target.substr(0, q));
        out.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
        std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
        while (!rest.empty()) {
            auto end = rest.find("\r\n");
            std::string_view h = rest.substr(0, end);
            rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
            auto colon = h.find(':');
            if (colon == std::string_view::npos)
                continue;
            // A repeated header keeps its last value.
            out.headers[lower(std::string(h.substr(0, colon)))] = trim(h.substr(colon + 1));
        }
        return true;
    }

    // Recording and choosing share one lock, so the order in `seen_` is also the order in which
    // queued answers are handed out. A queued answer goes first, then the newest matching rule,
    // then the 404. The method plays no part in the choice.
    Answer pick(const Seen& request, std::chrono::milliseconds& delay) {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
        if (auto s = stalls_.find(request.path); s != stalls_.end())
            delay = s->second;
        // A used-up queue stays in the map, so finding the path is not enough.
        if (auto o = once_.find(request.path); o != once_.end() && !o->second.empty()) {
            Answer a = std::move(o->second.front());
            o->second.pop_front();
            return a;
        }
        // Walked from the back, so a later rule hides an earlier one for the same path and query.
        for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
            if (it->path != request.path)
                continue;
            if (!it->query_has.empty() && request.query.find(it->query_has) == std::string::npos)
                continue;
            return it->answer;
        }
        return Answer{404, R"({"status_code":34})", {}};
    }

    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            // A send may take only part of the data. MSG_NOSIGNAL turns a vanished client into an
            // error return instead of a SIGPIPE that would end the test program.
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void serve(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            // One recv may have brought more than one request, so the buffer is searched before
            // reading again.
            auto end = buffer.find("\r\n\r\n");
            while (end == std::string::npos) {
                // A head that passes 64 KiB without a blank line ends the connection unanswered.
                if (buffer.size() > 64 * 1024)
                    return finish(fd);
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return finish(fd);
                buffer.append(chunk, static_cast<std::size_t>(n));
                end = buffer.find("\r\n\r\n");
            }
            Seen request;
            if (!parse_head(std::string_view(buffer).substr(0, end), request))
                return finish(fd);
            // Drops the head and its four-byte blank-line mark; what follows stays as the start of
            // the next request.
            buffer.erase(0, end + 4);
            std::chrono::milliseconds delay{0};
            Answer a = pick(request, delay);
            if (delay.count() > 0) {
                std::unique_lock lock(mutex_);
                // Waiting on the condition releases the mutex, so other connections go on, and
                // lets the destructor cut a long stall short.
                changed_.wait_for(lock, delay, [this] { return stopping_; });
                if (stopping_) {
                    // `finish` takes the same non-recursive mutex and would deadlock if it were
                    // still held here.
                    lock.unlock();
                    return finish(fd);
                }
            }
            bool close_after =
                lower(request.headers.count("connection") ? request.headers["connection"] : "") ==
                "close";
            std::string out =
                "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
            out += "Content-Type: application/json;charset=utf-8\r\n";
            // On a connection that stays open, the length is how the client finds the end of the
            // body.
            out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
            for (const auto& [name, value] : a.headers)
                out += name + ": " + value + "\r\n";
            if (close_after)
                out += "Connection: close\r\n";
            out += "\r\n";
            out += a.body;
            if (!send_all(fd, out) || close_after)
                return finish(fd);
        }
    }

    void finish(int fd) {
        std::lock_guard lock(mutex_);
        // Erased and closed under one lock: otherwise the kernel could reuse the number and the
        // destructor would shut down an unrelated descriptor.
        open_fds_.erase(fd);
        ::close(fd);
    }

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    // Guards the members below it. Mutable so that the const readers `seen` and `count` can lock
    // it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
    std::vector<Rule> rules_;
    std::map<std::string, std::deque<Answer>> once_;
    std::map<std::string, std::chrono::milliseconds> stalls_;
    std::vector<Seen> seen_;
};

}  // namespace test_tmdb
