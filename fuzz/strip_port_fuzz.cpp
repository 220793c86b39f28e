// Fuzzes strip_port, parse_authority, origin_authority, is_own_page_values and
// is_owners_own. Input: one selector
// byte (bits 0-2 pick the public URL, bit 3 sends an Origin), then the Host
// value, a newline, the Origin value, a newline and a public URL (used when
// the selector picks "from the input"). The whole input after the selector is
// also the path given to is_owners_own.
//
// Checks: strip_port only ever removes a bracket tail or a ":digits" tail;
// the owner page never accepts a dotted name that is neither an IPv4 address
// nor a home-network name unless the public URL names it; an accepted Origin
// names the Host; dropping the Origin never turns an acceptance into a
// refusal; and the owner's paths are recognised whatever follows "?" and
// however their bytes are percent-encoded. The strict authority reader:
// an accepted authority writes back to exactly its text; an accepted host
// holds only name characters or is a bracketed IPv6 address; an origin's
// authority is what parse_authority gives for the text after "://" (default
// port dropped); and no text that starts "127.0.0.1." yields host 127.0.0.1.
#include "routes/request_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using velta::routes::authority_text;
using velta::routes::is_own_page_values;
using velta::routes::is_owners_own;
using velta::routes::origin_authority;
using velta::routes::parse_authority;
using velta::routes::strip_port;

void check(bool condition) {
    if (!condition)
        std::abort();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Four decimal numbers 0-255 joined by dots, without leading zeros.
bool is_dotted_quad(std::string_view s) {
    int parts = 0;
    while (true) {
        auto dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        if (part.empty() || part.size() > 3 || !all_digits(part) ||
            (part.size() > 1 && part[0] == '0') || std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool is_home_name(std::string_view h) {
    return h.ends_with(".local") || h.ends_with(".lan") || h.ends_with(".home.arpa") ||
           h.ends_with(".internal");
}

std::string encode_every_byte(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

void check_strip_port(std::string_view host) {
    const std::string stripped = strip_port(host);
    check(stripped.size() <= host.size());
    check(host.starts_with(stripped));
    if (stripped != host) {
        const std::string_view tail = host.substr(stripped.size());
        if (host.starts_with('['))
            check(stripped.ends_with(']') && stripped.find(']') == stripped.size() - 1);
        else
            check(tail.size() >= 2 && tail[0] == ':' && all_digits(tail.substr(1)));
    }
    if (!host.starts_with('[') && host.find(':') == std::string_view::npos)
        check(stripped == host);
    if (stripped.starts_with('[') || stripped.find(':') == std::string::npos)
        check(strip_port(stripped) == stripped);
    // A port appended to a value that carries none is what comes off again.
    const std::string with_port = std::string(host) + ":8420";
    if (!host.starts_with('['))
        check(strip_port(with_port) == host);
    else if (host.find(']') != std::string_view::npos)
        check(strip_port(with_port) == stripped);
    else
        check(strip_port(with_port) == with_port);
}

void check_own_page(std::string_view host, std::optional<std::string_view> origin,
                    std::string_view public_url) {
    const bool accepted = is_own_page_values(host, origin, public_url);
    const std::string h = strip_port(host);
    if (h.empty())
        check(!accepted);
    if (!accepted)
        return;
    check(is_own_page_values(host, std::nullopt, public_url));
    if (origin)
        check(contains_ci(*origin, h));
    if (!h.starts_with('[') && h.find('.') != std::string::npos && !is_dotted_quad(h) &&
        !is_home_name(h))
        check(!public_url.empty() && contains_ci(public_url, h));
}

// A name made of the input's bytes mapped onto letters, digits, "-" and ".",
// served at its own public URL, is the server's own page.
void check_public_name(std::string_view seed) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-.";
    std::string name;
    for (char c : seed.substr(0, 40))
        name += kChars[static_cast<unsigned char>(c) % (sizeof(kChars) - 1)];
    if (name.empty())
        return;
    const std::string host = name + ":8443";
    const std::string url = "https://" + host;
    check(is_own_page_values(host, url, url + "/"));
    check(is_own_page_values(name, "https://" + name, "https://" + name + ":443"));
}

void check_owners_own(std::string_view path) {
    const bool own = is_owners_own(path);
    const auto question = path.find('?');
    check(own == is_owners_own(path.substr(0, question)));
    check(is_owners_own("/api/local" + std::string(path)));
    check(is_owners_own("/ui/" + std::string(path)));
    if (question == std::string_view::npos && path.find('%') == std::string_view::npos)
        check(is_owners_own(encode_every_byte(path)) == own);
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void check_host_chars(std::string_view host) {
    check(!host.empty());
    if (host.starts_with('[')) {
        check(host.size() >= 4 && host.ends_with(']'));
        for (char c : host.substr(1, host.size() - 2))
            check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == ':' || c == '.');
        return;
    }
    for (char c : host)
        check(is_name_char(c));
}

void check_authority(std::string_view text) {
    const auto parsed = parse_authority(text);
    if (parsed) {
        check(authority_text(*parsed) == text);
        check_host_chars(parsed->host);
        check(parsed->host != "127.0.0.1" || !text.starts_with("127.0.0.1."));
        const auto again = parse_authority(authority_text(*parsed));
        check(again && again->host == parsed->host && again->port == parsed->port);
    }
    for (std::string_view scheme : {"http://", "https://", "HTTP://"}) {
        const std::string url = std::string(scheme) + std::string(text);
        const auto origin = origin_authority(url, false);
        check(origin.has_value() == parsed.has_value());
        if (origin) {
            const auto back = parse_authority(*origin);
            check(back && back->host == parsed->host);
            const uint16_t default_port = scheme == "https://" ? 443 : 80;
            check(back->port == (parsed->port == default_port ? std::nullopt : parsed->port));
            check(*origin != "127.0.0.1" || !text.starts_with("127.0.0.1."));
            check(origin_authority(url + "/path?q#f", true) == origin);
        }
        // A path is only allowed where asked for.
        if (text.find_first_of("/?#") != std::string_view::npos)
            check(!origin);
    }
    // The found bypass and its neighbours: a name that starts with an address.
    const std::string longer = "127.0.0.1." + std::string(text);
    for (const std::string& origin : {"http://" + longer, "http://" + longer + ":8420"}) {
        const auto host = origin_authority(origin, false);
        check(!host || (*host != "127.0.0.1" && !host->starts_with("127.0.0.1:")));
        check(!is_own_page_values("127.0.0.1", origin, ""));
        check(!is_own_page_values("127.0.0.1:8420", origin, ""));
    }
}

std::string_view public_url_of(std::uint8_t selector, std::string_view from_input) {
    static constexpr std::string_view kUrls[] = {
        "",
        "https://tv.example.com",
        "https://tv.example.com:8443/",
        "http://192.168.1.5:8420",
        "http://[::1]:8420/base",
        "HTTPS://TV.Example.COM:443/x",
        "not a url",
    };
    const unsigned index = selector & 0x07u;
    return index < 7 ? kUrls[index] : from_input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t selector = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto first = rest.find('\n');
    const std::string_view host = rest.substr(0, first);
    std::string_view origin_text;
    std::string_view url_text;
    if (first != std::string_view::npos) {
        const std::string_view after = rest.substr(first + 1);
        const auto second = after.find('\n');
        origin_text = after.substr(0, second);
        if (second != std::string_view::npos)
            url_text = after.substr(second + 1);
    }
    std::optional<std::string_view> origin;
    if (selector & 0x08)
        origin = origin_text;

    check_strip_port(host);
    check_authority(host);
    check_authority(origin_text);
    check_own_page(host, origin, public_url_of(selector, url_text));
    check(!is_own_page_values(std::nullopt, origin, public_url_of(selector, url_text)));
    check_public_name(host);
    check_owners_own(rest);
    return 0;
}
