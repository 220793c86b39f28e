/*
 * Finds the end of a request head in bytes that arrive piecemeal, then parses the complete head
 * into a RequestHead or the HeadError to answer with. The scanner keeps its position between calls
 * and looks at line ends and size only. The parser reads the request line and the fields, noting
 * in SeenFields those that matter later, and then settles Host, target, body framing and
 * connection options from them. The first refusal ends the parse, so the later steps can rely on
 * what the earlier ones checked.
 */
#include "http_head.hpp"

#include "text.hpp"

#include <limits>
#include <optional>

namespace velta::http {
namespace {

// Empty text is no token, which is what refuses a request line starting with a space or a field
// line starting with a colon.
bool is_token(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!is_tchar(c))
            return false;
    return true;
}

// field-vchar (VCHAR / obs-text), SP and HTAB: what a field value may hold.
bool is_field_value(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

// Request targets hold no white space or controls. Bytes above 0x7f pass:
// no route matches them.
bool is_target_text(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return !s.empty();
}

// Returns a part of the same buffer without copying; text made up of blanks comes back empty.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return hex_digit_value(c) >= 0;
}

// reg-name and IPv4address characters, RFC 3986 §3.2.2 (unreserved, sub-delims, "%").
bool is_reg_name_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c))
        return true;
    // '%' is not accepted here: is_host_value checks it together with its two hex digits, and
    // inside brackets it is refused.
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// uri-host [ ":" port ] (RFC 9110 §7.2). Empty is allowed: a target without
// an authority goes with an empty Host.
bool is_host_value(std::string_view s) {
    std::string_view host = s;
    std::string_view port;
    // For "[::1]:8080" close is 4, the host is "::1" and the port "8080". The brackets keep the
    // colons of the address apart from the one before the port. Just the characters of the address
    // are checked, not its grammar.
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos)
            return false;
        host = s.substr(1, close - 1);
        if (host.empty())
            return false;
        for (char c : host)
            if (!(is_hex(c) || c == ':' || c == '.' || is_reg_name_char(c)))
                return false;
        std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            port = rest.substr(1);
        }
    } else {
        // The split is at the first colon, so a second one lands in the port and fails the digit
        // check below.
        auto colon = s.find(':');
        if (colon != std::string_view::npos) {
            host = s.substr(0, colon);
            port = s.substr(colon + 1);
        }
        for (size_t i = 0; i < host.size(); ++i) {
            char c = host[i];
            if (c == '%') {
                // Two characters must follow the '%': in "a%4" i is 1 and i + 2 reaches the size
                // 3, so it is refused, while "%41" passes.
                if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2]))
                    return false;
                i += 2;
            } else if (!is_reg_name_char(c)) {
                return false;
            }
        }
        // An empty value passes, but ":80" has a port without a host and does not.
        if (host.empty() && colon != std::string_view::npos)
            return false;
    }
    // An empty port, as in "host:", passes, and the number is not range-checked.
    for (char c : port)
        if (!is_digit(c))
            return false;
    return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Calls `f` with each element of a comma-separated list, trimmed; empty
// elements are skipped (RFC 9110 §5.6.1).
template <class F>
void for_each_element(std::string_view list, F f) {
    while (true) {
        // Without a comma the npos makes substr take the whole rest, which is then the last
        // element. "a, ,b" calls f with "a" and "b".
        auto comma = list.find(',');
        auto item = trim_ows(list.substr(0, comma));
        if (!item.empty())
            f(item);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
}

HeadError refuse(unsigned status, std::string_view reason) {
    return HeadError{status, reason};
}

// The fields the checks below look at, counted while the head is read, so
// that a head without them is not searched again.
struct SeenFields {
    size_t hosts = 0;
    size_t lengths = 0;  // Content-Length fields
    bool transfer_encoding = false;
    bool connection = false;
    bool expect = false;
};

// Switching on the length first means that a name is compared with at most one known name. Host
// and Content-Length are counted because duplicates are refused; for the others it is enough to
// know that they occurred.
void note_field(std::string_view name, SeenFields& seen) {
    switch (name.size()) {
        case 4:
            seen.hosts += iequals(name, "host") ? 1 : 0;
            break;
        case 6:
            seen.expect = seen.expect || iequals(name, "expect");
            break;
        case 10:
            seen.connection = seen.connection || iequals(name, "connection");
            break;
        case 14:
            seen.lengths += iequals(name, "content-length") ? 1 : 0;
            break;
        case 17:
            seen.transfer_encoding = seen.transfer_encoding || iequals(name, "transfer-encoding");
            break;
        default:
            break;
    }
}

// Fills path, query and (for absolute form) the authority from the target.
std::optional<HeadError> read_target(RequestHead& head, std::string_view& authority,
                                     bool& absolute) {
    // front() needs a target that is not empty, which read_request_line has made sure of.
    // `authority` becomes a view into head.target, so that string must stay unchanged while the
    // view is in use.
    std::string_view target = head.target;
    absolute = false;
    // Anything that starts with neither a slash nor one of the two schemes is refused, including
    // "*" and a bare "host:443".
    if (target.front() != '/') {
        std::string_view rest;
        if (starts_with_nocase(target, "http://"))
            rest = target.substr(7);
        else if (starts_with_nocase(target, "https://"))
            rest = target.substr(8);
        else
            return refuse(400, "request target not in origin or absolute form");
        auto end = rest.find_first_of("/?");
        authority = rest.substr(0, end);
        // The test for empty is needed because is_host_value accepts an empty value.
        if (authority.empty() || authority.find('@') != std::string_view::npos ||
            !is_host_value(authority))
            return refuse(400, "bad authority in the request target");
        target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        absolute = true;
    }
    // The first '?' divides the target and later ones stay in the query. "/a" and "/a?" both give
    // an empty query; head.target still tells them apart.
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    head.path = path.empty() ? std::string("/") : std::string(path);
    head.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    return std::nullopt;
}

std::optional<HeadError> read_request_line(std::string_view line, RequestHead& head) {
    // The line must hold exactly two spaces, so doubled or trailing ones are refused rather than
    // skipped.
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos)
        return refuse(400, "bad request line");
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return refuse(400, "bad request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method))
        return refuse(400, "bad method");
    if (!is_target_text(target))
        return refuse(400, "bad request target");
    // The length is tested first, which keeps the indexes below in range. "HTTP" must be in upper
    // case.
    if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) ||
        version[6] != '.' || !is_digit(version[7]))
        return refuse(400, "bad version");
    if (version[5] != '1')
        return refuse(505, "unsupported version");
    head.method = std::string(method);
    head.target = std::string(target);
    // A minor version above 1 is treated as 1.1.
    head.version = version[7] == '0' ? 10 : 11;
    return std::nullopt;
}

// Content-Length and Transfer-Encoding (RFC 9112 §6). Anything that a peer
// could read differently from us is refused, and the connection then closes.
std::optional<HeadError> read_framing(RequestHead& head, const SeenFields& seen) {
    const Headers& h = head.headers;
    const size_t lengths = seen.lengths;
    if (seen.transfer_encoding) {
        if (lengths > 0)
            return refuse(400, "both Transfer-Encoding and Content-Length");
        if (head.version == 10)
            return refuse(400, "Transfer-Encoding on HTTP/1.0");
        size_t codings = 0;
        bool chunked_last = false;
        bool chunked_before = false;
        // Several Transfer-Encoding fields are read in order as one list. A coding that comes
        // after chunked sets chunked_before, so "chunked, chunked" gets 400, and so does "chunked,
        // gzip", whose last coding is another. "gzip, chunked" is well formed but has two codings
        // and gets 501. A single chunked passes.
        for (const auto& f : h) {
            if (!iequals(f.name, "transfer-encoding"))
                continue;
            for_each_element(f.value, [&](std::string_view coding) {
                if (chunked_last)
                    chunked_before = true;
                chunked_last = iequals(coding, "chunked");
                ++codings;
            });
        }
        if (!chunked_last || chunked_before)
            return refuse(400, "Transfer-Encoding does not end in one chunked");
        if (codings > 1)
            return refuse(501, "unsupported transfer coding");
        head.framing = Framing::chunked;
        return std::nullopt;
    }
    // Repeated fields are refused even when their values agree.
    if (lengths > 1)
        return refuse(400, "several Content-Length fields");
    if (lengths == 1) {
        // The count of 1 shows that the field was added, so the result is used without a test.
        std::string_view text = *h.get("content-length");
        if (text.empty())
            return refuse(400, "bad Content-Length");
        uint64_t n = 0;
        for (char c : text) {
            if (!is_digit(c))
                return refuse(400, "bad Content-Length");
            auto d = static_cast<uint64_t>(c - '0');
            // A length too large for 64 bits stops at the maximum instead of wrapping round to a
            // small number. For 18446744073709551616 the last digit finds n above (max - 6) / 10,
            // and n then stays at the maximum whatever digits follow. Signs, blanks and commas
            // have been refused as non-digits.
            if (n > (std::numeric_limits<uint64_t>::max() - d) / 10)
                n = std::numeric_limits<uint64_t>::max();
            else if (n != std::numeric_limits<uint64_t>::max())
                n = n * 10 + d;
        }
        head.framing = Framing::length;
        head.content_length = n;
    }
    // With neither field present, framing and content_length keep their initial values.
    return std::nullopt;
}

void read_connection_options(RequestHead& head, const SeenFields& seen) {
    if (!seen.connection && !seen.expect) {
        // Without either field the version decides: 1.1 stays open and 1.0 closes.
        head.keep_alive = head.version == 11;
        return;
    }
    bool close = false;
    bool keep = false;
    bool expect = false;
    // Options add up over repeated Connection fields, and close wins over keep-alive wherever it
    // stands. HTTP/1.0 stays open just when it asks to. An expectation counts on 1.1 alone, and
    // its value is compared as a whole, not as a list.
    for (const auto& f : head.headers) {
        if (iequals(f.name, "connection")) {
            for_each_element(f.value, [&](std::string_view option) {
                close = close || iequals(option, "close");
                keep = keep || iequals(option, "keep-alive");
            });
        } else if (iequals(f.name, "expect")) {
            expect = expect || iequals(f.value, "100-continue");
        }
    }
    head.keep_alive = !close && (head.version == 11 || keep);
    head.expect_continue = expect && head.version == 11;
}

}  // namespace

// Continues at pos_, so every call must pass the bytes of the earlier calls again, unchanged, with
// new ones appended. The limit counts from the start of `data`, including empty lines ahead of the
// request line.
HeadScanner::State HeadScanner::scan(std::string_view data, size_t limit) {
    while (pos_ < data.size()) {
        const char c = data[pos_];
        if (c == '\n') {
            error_ = refuse(400, "bare LF in the head");
            return State::refused;
        }
        if (c != '\r') {
            ++pos_;
        } else if (pos_ + 1 == data.size()) {
            // pos_ stays on the CR, so the next call sees it again together with the byte that
            // follows.
            break;  // the LF may come with the next read
        } else if (data[pos_ + 1] != '\n') {
            error_ = refuse(400, "bare CR in the head");
            return State::refused;
        } else {
            // A line is empty when its CR stands where the line began. In "GET / HTTP/1.1"
            // followed by two CRLFs, the first CR is at 14 and line_start_ moves to 16; the second
            // CR is at 16, so the head ends at 18.
            const bool empty_line = pos_ == line_start_;
            pos_ += 2;
            line_start_ = pos_;
            if (!empty_line) {
                in_head_ = true;
            } else if (in_head_) {
                end_ = pos_;
                // Leaves the loop with pos_ past the limit, so the check after it answers 431.
                if (end_ > limit)
                    break;
                return State::complete;
            } else {
                begin_ = pos_;  // an empty line before the request line
            }
        }
        // Testing at every step refuses an oversized head before its end has arrived. Bytes after
        // a complete head do not count, since the scan has returned by then.
        if (pos_ > limit)
            break;
    }
    if (pos_ > limit) {
        error_ = refuse(431, "head too large");
        return State::refused;
    }
    return State::need_more;
}

// The text must start at the request line and include the empty line that ends the head; anything
// after that line is ignored.
std::variant<RequestHead, HeadError> parse_request_head(std::string_view text) {
    RequestHead head;
    auto line_end = text.find("\r\n");
    if (line_end == std::string_view::npos)
        return refuse(400, "bad request line");
    if (auto error = read_request_line(text.substr(0, line_end), head))
        return *error;
    text.remove_prefix(line_end + 2);

    SeenFields seen;
    while (true) {
        line_end = text.find("\r\n");
        if (line_end == std::string_view::npos)
            return refuse(400, "unterminated head");
        std::string_view line = text.substr(0, line_end);
        text.remove_prefix(line_end + 2);
        if (line.empty())
            break;
        if (line.front() == ' ' || line.front() == '\t')
            return refuse(400, "folded field line");
        // The name ends at the first colon, so a value such as "host:80" keeps its own. A blank
        // before the colon becomes part of the name and fails the token check.
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return refuse(400, "field line without a colon");
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (!is_token(name))
            return refuse(400, "bad field name");
        if (!is_field_value(value))
            return refuse(400, "bad field value");
        // A changed count tells that this field was Host, without comparing the name again.
        const size_t hosts = seen.hosts;
        note_field(name, seen);
        if (seen.hosts != hosts && !is_host_value(value))
            return refuse(400, "bad Host");
        head.headers.add(name, value);
    }
    const size_t hosts = seen.hosts;
    if (hosts > 1)
        return refuse(400, "several Host fields");
    // An empty Host field counts as present, and HTTP/1.0 may leave the field out.
    if (hosts == 0 && head.version == 11)
        return refuse(400, "no Host");

    std::string_view authority;
    bool absolute = false;
    if (auto error = read_target(head, authority, absolute))
        return *error;
    // After this an absolute target and the Host field agree, so readers of Host need not know
    // which form was sent. The branch that adds the field is reached by HTTP/1.0, as 1.1 without
    // Host was refused above.
    if (absolute && hosts == 1) {
        // RFC 9112 §3.2.2: the target's authority wins over the Host field.
        std::string value(authority);
        head.headers.set("Host", value);
    } else if (absolute) {
        head.headers.add("Host", authority);
    }
    if (auto error = read_framing(head, seen))
        return *error;
    read_connection_options(head, seen);
    return head;
}

}  // namespace velta::http
