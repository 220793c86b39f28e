#include "routes/request_rules.hpp"

#include "text.hpp"

#include <arpa/inet.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

namespace velta::routes {
namespace {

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
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return percent_decode(plus);
}

// The host of a URL and ":port" when it names a port other than its scheme's
// default (as a browser writes an origin); nothing when the text is not a URL
// with a host.
std::optional<std::string> authority_of(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    if (!url || !url->has_authority() || url->encoded_host().empty())
        return std::nullopt;
    std::string out(url->encoded_host());
    std::string_view port = url->port();
    if (!url->has_port() || port.empty())
        return out;
    // Boost.URL wraps ports past 65535: read the text.
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number > 65535)
        return std::nullopt;
    std::string scheme = to_lower_ascii(url->scheme());
    bool is_default = (number == 80 && (scheme == "http" || scheme == "ws")) ||
                      (number == 443 && (scheme == "https" || scheme == "wss"));
    if (!is_default)
        out += ":" + std::to_string(number);
    return out;
}

}  // namespace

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

bool is_own_page_values(std::optional<std::string_view> host_value,
                        std::optional<std::string_view> origin, std::string_view public_url) {
    const std::string_view host_header = host_value.value_or("");
    const std::string host = strip_port(host_header);
    if (host.empty())
        return false;
    // A dotted name that is no IP literal is a DNS name: only home-network
    // names and the public URL's own host may reach the owner API.
    if (!host.starts_with('[') && host.find('.') != std::string::npos && !is_ipv4_literal(host)) {
        bool home_name = host.ends_with(".local") || host.ends_with(".lan") ||
                         host.ends_with(".home.arpa") || host.ends_with(".internal");
        if (!home_name) {
            auto public_authority = public_url.empty() ? std::nullopt : authority_of(public_url);
            if (!public_authority || !iequals_ascii(*public_authority, host_header))
                return false;
        }
    }
    if (!origin)
        return true;
    auto origin_authority = authority_of(*origin);
    return origin_authority && iequals_ascii(*origin_authority, host_header);
}

bool is_owners_own(std::string_view path) {
    path = path.substr(0, path.find('?'));
    const std::string decoded = percent_decode(path);
    if (!is_valid_utf8(decoded))
        return true;
    std::string_view p = decoded;
    return p.starts_with("/api/local") || p == "/" || p == "/ui" || p.starts_with("/ui/");
}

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

source_protocol::SignStatus signed_query_status(std::string_view secret, std::string_view resource,
                                                std::string_view query, int64_t now_ms) {
    auto signed_query = parse_signed_query(query);
    if (!signed_query)
        return source_protocol::SignStatus::Invalid;
    return source_protocol::verify_url_status(secret, resource, signed_query->sig,
                                              signed_query->exp, now_ms);
}

}  // namespace velta::routes
