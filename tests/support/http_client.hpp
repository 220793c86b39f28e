// A tiny blocking HTTP/1.1 client over POSIX sockets for tests: raw bytes in,
// raw bytes out, plus a parser for one response.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_http {

struct Reply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    // `name` must be lower case, as the stored names are. For a repeated header this gives one of
    // its values; read `headers` for all of them.
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end())
            return std::nullopt;
        return it->second;
    }
};

// `buf_` carries bytes received beyond one reply over to the next `read_reply`, so several replies
// can be read from one connection. The other reading methods take from the socket without filling
// it.
class Connection {
  public:
    // `source`, when given, is the local address to connect from (another
    // 127.x address stands for another client).
    explicit Connection(uint16_t port, const char* host = "127.0.0.1",
                        const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            // The zeroed port leaves the choice of local port to the kernel; only the address is
            // fixed.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                throw std::runtime_error("bind failed");
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &addr.sin_addr);
        // The destructor does not run when a constructor throws, so the socket is closed by hand
        // first.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        // Small writes go out at once instead of being held back to be merged, which matters when
        // a test sends a request in pieces.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Returns once the kernel has taken all the bytes, which does not mean the peer has read them.
    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Reads what arrives within `timeout`; stops early at end of stream.
    // Returns nullopt-free text; `closed()` tells whether the peer closed.
    std::string read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + timeout;
        // Running out of time is not an error: the text so far is returned. Bytes left in `buf_`
        // by an earlier reply are not included.
        while (!closed_) {
            if (!read_some(out, until))
                break;
        }
        return out;
    }

    // Reads one whole response (Content-Length or chunked, or until close).
    Reply read_reply(bool head_request = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        // One deadline covers the head and the body together.
        auto until = std::chrono::steady_clock::now() + timeout;
        size_t header_end;
        while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!read_some(buf_, until))
                throw std::runtime_error("no response header");
        }
        Reply r;
        std::string head = buf_.substr(0, header_end);
        buf_.erase(0, header_end + 4);
        size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
        r.status = std::stoi(status_line.substr(9, 3));
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos)
                e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            r.headers.emplace(name, value);
            // After the last line this lies past the end of `head`, which ends the loop.
            pos = e + 2;
        }
        // These replies have no body even if a Content-Length is present, so waiting for one would
        // run into the deadline. After a 1xx, call again for the final reply.
        if (head_request || r.status == 204 || r.status == 304 || r.status < 200)
            return r;
        if (auto len = r.header("content-length")) {
            size_t n = std::stoull(*len);
            while (buf_.size() < n)
                if (!read_some(buf_, until))
                    throw std::runtime_error("short body");
            r.body = buf_.substr(0, n);
            // Only this body is removed; the start of a following reply stays buffered.
            buf_.erase(0, n);
        } else if (auto te = r.header("transfer-encoding"); te && *te == "chunked") {
            while (true) {
                size_t e;
                while ((e = buf_.find("\r\n")) == std::string::npos)
                    if (!read_some(buf_, until))
                        throw std::runtime_error("short chunk");
                // Chunk sizes are hexadecimal: "1a" is 26 bytes. Parsing stops at the first other
                // character, so an extension after a semicolon is ignored.
                size_t n = std::stoull(buf_.substr(0, e), nullptr, 16);
                buf_.erase(0, e + 2);
                // The two extra bytes are the line break after the chunk's data. For the final
                // chunk of size 0 they are the blank line that ends the reply.
                while (buf_.size() < n + 2)
                    if (!read_some(buf_, until))
                        throw std::runtime_error("short chunk");
                r.body += buf_.substr(0, n);
                buf_.erase(0, n + 2);
                if (n == 0)
                    break;
            }
        } else {
            // With neither header, the body runs until the peer closes. If the deadline comes
            // first, what has arrived is returned without an exception.
            r.body = buf_ + read_until_closed(std::chrono::duration_cast<std::chrono::milliseconds>(
                                until - std::chrono::steady_clock::now()));
            buf_.clear();
        }
        return r;
    }

    bool closed() const { return closed_; }

    // True when the peer closes the connection within `timeout`.
    bool wait_closed(std::chrono::milliseconds timeout) {
        // Bytes that arrive while waiting are thrown away, so read any expected reply before
        // calling this.
        std::string sink;
        auto until = std::chrono::steady_clock::now() + timeout;
        while (!closed_)
            if (!read_some(sink, until))
                return closed_;
        return true;
    }

  private:
    // Appends what one recv brings. False means the deadline passed or the stream ended; only the
    // second sets `closed_`, which also covers a receive error.
    bool read_some(std::string& out, std::chrono::steady_clock::time_point until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0 and counts as expired. A negative value
        // must not reach poll, which would wait forever.
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        out.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string buf_;
};

// One request on a fresh connection.
inline Reply request(uint16_t port, std::string_view method, std::string_view target,
                     std::string_view extra_headers = "", std::string_view body = "") {
    Connection c(port);
    // Each line in `extra_headers` must bring its own "\r\n", as the text is inserted unchanged.
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n" + std::string(extra_headers);
    // An empty POST or PUT still states "Content-Length: 0", so the server knows that no body
    // follows.
    if (!body.empty() || method == "POST" || method == "PUT")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    c.send(req);
    // A reply to HEAD may announce a length without sending the bytes, so the reader must be told
    // not to wait for them.
    return c.read_reply(method == "HEAD");
}

}  // namespace test_http
