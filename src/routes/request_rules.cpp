/*
 * Holds the checks that decide from a request's headers and URL alone: cookies, host and port,
 * own-page origin, owner paths and signed queries. Authority parsing is the base of the origin
 * checks: Host, Origin and the public URL all go through it, and the latter two are reduced to
 * comparable text. Input that does not parse is refused, not repaired.
 */
#include "routes/request_rules.hpp"

#include "text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velta::routes {
namespace {

// Twelve digits reach at most 999999999999, far inside int64_t, so the conversion cannot overflow.
constexpr size_t kMaxExpDigits = 12;

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ipv4_literal(std::string_view host) {
    // inet_pton reads a C string: a zero byte would cut "1.2.3.4\0.evil.com"
    // down to an address.
    if (host.find('\0') != std::string_view::npos)
        return false;
    in_addr addr{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), &addr) == 1;
}

// application/x-www-form-urlencoded: "+" is a space, then percent escapes.
std::string form_decode(std::string_view text) {
    std::string plus(text);
    // Before the percent escapes, or an escaped plus would turn into a space.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return percent_decode(plus);
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool is_ipv6_literal(std::string_view text) {
    // Hex digits, ":" and "." only: no zone, no zero byte for inet_pton to stop at.
    if (text.empty() || text.size() > 45 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        }))
        return false;
    in6_addr addr{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

// Returns the first match, trimmed: for "a=1; b=x=y" and the name b it gives "x=y", as only the
// first "=" splits. Parts without "=" are passed over.
std::optional<std::string> cookie_in(std::string_view header, std::string_view name) {
    while (true) {
        const size_t semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        const size_t eq = part.find('=');
        if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name)
            return std::string(trim(part.substr(eq + 1)));
        if (semi == std::string_view::npos)
            return std::nullopt;
        header.remove_prefix(semi + 1);
    }
}

}  // namespace

// A request may carry several Cookie fields; they are searched in order, and one that is not plain
// text is skipped whole.
std::optional<std::string> read_cookie(const http::Headers& headers, std::string_view name) {
    for (const auto& field : headers) {
        if (!http::iequals(field.name, "cookie") || !is_plain_text(field.value))
            continue;
        if (auto value = cookie_in(field.value, name))
            return value;
    }
    return std::nullopt;
}

// Accepts a host with an optional port and nothing else: "[::1]:8080" gives host "[::1]" and port
// 8080. IPv6 needs its brackets: in "fe80::1" the first colon leaves ":1" as the port, which is
// refused.
std::optional<Authority> parse_authority(std::string_view text) {
    Authority out;
    std::string_view rest;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || !is_ipv6_literal(text.substr(1, close - 1)))
            return std::nullopt;
        out.host = std::string(text.substr(0, close + 1));
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        const std::string_view host = text.substr(0, colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), is_name_char))
            return std::nullopt;
        out.host = std::string(host);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (rest.empty())
        return out;
    const std::string_view port = rest.substr(1);
    // A lone colon and leading zeros are refused, so a port has one spelling and authorities can
    // be compared as text.
    if (rest[0] != ':' || port.empty() || port.size() > 5 || !is_digits(port) ||
        (port.size() > 1 && port[0] == '0'))
        return std::nullopt;
    unsigned number = 0;
    std::from_chars(port.data(), port.data() + port.size(), number);  // five digits fit
    if (number > 65535)
        return std::nullopt;
    out.port = static_cast<uint16_t>(number);
    return out;
}

std::string authority_text(const Authority& authority) {
    if (!authority.port)
        return authority.host;
    return authority.host + ":" + std::to_string(*authority.port);
}

std::optional<std::string> origin_authority(std::string_view url, bool allow_path) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    const std::string scheme = to_lower_ascii(url.substr(0, sep));
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    std::string_view authority = url.substr(sep + 3);
    if (allow_path)
        authority = authority.substr(0, authority.find_first_of("/?#"));
    auto parsed = parse_authority(authority);
    if (!parsed)
        return std::nullopt;
    // Browsers leave the default port out of Host and Origin, so it is dropped here to let the
    // texts match.
    if (parsed->port == (scheme == "http" ? 80 : 443))
        parsed->port.reset();
    return authority_text(*parsed);
}

// "nas:8080" gives "nas" and "[::1]:80" gives "[::1]"; text after the last colon that is not all
// digits stays.
std::string strip_port(std::string_view host) {
    if (host.starts_with('[')) {
        auto close = host.find(']');
        return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
    }
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && is_digits(host.substr(colon + 1)))
        return std::string(host.substr(0, colon));
    return std::string(host);
}

// A missing or malformed Host is refused. IP literals and names without a dot pass the name check;
// the Origin must still match.
bool is_own_page_values(std::optional<std::string_view> host_value,
                        std::optional<std::string_view> origin, std::string_view public_url) {
    const std::string_view host_header = host_value.value_or("");
    const auto host_authority = parse_authority(host_header);
    if (!host_authority)
        return false;
    const std::string& host = host_authority->host;
    // A dotted name that is no IP literal is a DNS name: only home-network
    // names and the public URL's own host may reach the owner API.
    if (!host.starts_with('[') && host.find('.') != std::string::npos && !is_ipv4_literal(host)) {
        bool home_name = host.ends_with(".local") || host.ends_with(".lan") ||
                         host.ends_with(".home.arpa") || host.ends_with(".internal");
        if (!home_name) {
            auto public_authority =
                public_url.empty() ? std::nullopt : origin_authority(public_url, true);
            if (!public_authority || !iequals_ascii(*public_authority, host_header))
                return false;
        }
    }
    // Without an Origin header the Host check alone decides.
    if (!origin)
        return true;
    auto origin_host = origin_authority(*origin, false);
    return origin_host && iequals_ascii(*origin_host, host_header);
}

bool is_owners_own(std::string_view path) {
    // Cut before decoding, so an escaped "?" stays part of the path.
    path = path.substr(0, path.find('?'));
    const std::string decoded = percent_decode(path);
    // A path that does not decode to valid UTF-8 counts as the owner's.
    if (!is_valid_utf8(decoded))
        return true;
    std::string_view p = decoded;
    return p.starts_with("/api/local") || p == "/" || p == "/ui" || p.starts_with("/ui/");
}

// The first "exp" and the first "sig" win, and parsing stops once both are found; other keys are
// ignored. Nothing is returned if either is missing, the signature is empty, or the expiry is zero
// or not plain digits.
std::optional<SignedQuery> parse_signed_query(std::string_view query) {
    std::optional<std::string> exp_text;
    std::optional<std::string> sig;
    while (!query.empty() && !(exp_text && sig)) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        auto eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (name == "exp" && !exp_text)
            exp_text = std::move(value);
        else if (name == "sig" && !sig)
            sig = std::move(value);
    }
    if (!exp_text || exp_text->size() > kMaxExpDigits || !is_digits(*exp_text) || !sig ||
        sig->empty())
        return std::nullopt;
    int64_t exp = 0;
    std::from_chars(exp_text->data(), exp_text->data() + exp_text->size(), exp);  // 12 digits fit
    if (exp < 1)
        return std::nullopt;
    return SignedQuery{exp, std::move(*sig)};
}

// A query that does not parse gives Invalid, the same status as a bad signature; signature and
// expiry are left to verify_url_status.
source_protocol::SignStatus signed_query_status(std::string_view secret, std::string_view resource,
                                                std::string_view query, int64_t now_ms) {
    auto signed_query = parse_signed_query(query);
    if (!signed_query)
        return source_protocol::SignStatus::Invalid;
    return source_protocol::verify_url_status(secret, resource, signed_query->sig,
                                              signed_query->exp, now_ms);
}

}  // namespace velta::routes
