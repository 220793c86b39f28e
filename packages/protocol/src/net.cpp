#include "source_protocol/net.hpp"

#include <velta_base/ascii.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace source_protocol {
namespace {

// An IPv4 address leaves the last twelve bytes zero, so whole arrays can be compared or masked
// without regard to the family.
struct Ip {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};  // IPv4 in the first four
};

// The longest IPv6 text, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
constexpr std::size_t kMaxAddressText = 45;

// Dotted IPv4 or IPv6 text; IPv6 may carry a non-empty "%zone", which is ignored.
std::optional<Ip> parse_ip(std::string_view text) {
    bool zoned = false;
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        // A percent sign with no zone name after it makes the whole text invalid.
        if (percent + 1 == text.size())
            return std::nullopt;
        text = text.substr(0, percent);
        zoned = true;
    }
    // inet_pton reads up to a zero byte: a text with one inside is not an address.
    if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string copy(text);
    Ip ip;
    if (!zoned && inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1)
        return ip;
    if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

// The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes.
bool is_mapped(const Ip& ip) {
    if (!ip.v6)
        return false;
    for (std::size_t i = 0; i < 10; ++i) {
        if (ip.bytes[i] != 0)
            return false;
    }
    return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

// Copies bytes 12 to 15 to the front, giving the same value as parsing the dotted text directly;
// other addresses pass through unchanged.
Ip unmapped(const Ip& ip) {
    if (!is_mapped(ip))
        return ip;
    Ip v4;
    for (std::size_t i = 0; i < 4; ++i)
        v4.bytes[i] = ip.bytes[12 + i];
    return v4;
}

std::string text_of(const Ip& ip) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf) == nullptr)
        return {};
    return buf;
}

// The masks test partial octets: 172.31 passes because 31 & 0xf0 is 16, while 172.32 gives 32. In
// the same way 100.64 to 100.127 keep 64 under 0xc0.
bool private_v4(const Ip& ip) {
    const auto a = ip.bytes[0];
    const auto b = ip.bytes[1];
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) ||
           (a == 192 && b == 168) || (a == 100 && (b & 0xc0) == 64);
}

bool private_v6(const Ip& ip) {
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
    // The second byte may run from 0x80 to 0xbf for fe80::/10, and clearing the lowest bit of the
    // first byte lets both 0xfc and 0xfd match fc00::/7.
    return ip.bytes == kLoopback || (ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80) ||
           (ip.bytes[0] & 0xfe) == 0xfc;
}

}  // namespace

// Only mapped addresses are rewritten; other IPv6 text keeps its zone and its spelling.
std::string plain_ip(std::string_view ip) {
    if (const auto parsed = parse_ip(ip); parsed && is_mapped(*parsed))
        return text_of(unmapped(*parsed));
    return std::string(ip);
}

bool is_private_ip(std::string_view ip) {
    const auto parsed = parse_ip(ip);
    if (!parsed)
        return false;
    const Ip plain = unmapped(*parsed);
    return plain.v6 ? private_v6(plain) : private_v4(plain);
}

bool is_lan_v4(std::string_view ip) {
    const auto parsed = parse_ip(ip);
    if (!parsed || parsed->v6)
        return false;
    const auto a = parsed->bytes[0];
    const auto b = parsed->bytes[1];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
}

// Takes one comma-separated piece per round. One bad piece rejects the whole list, while an empty
// list gives an empty vector, so callers can tell the two apart.
std::optional<std::vector<IpRange>> parse_ip_ranges(std::string_view list) {
    std::vector<IpRange> out;
    while (true) {
        const auto comma = list.find(',');
        const std::string_view piece = velta::trim_ascii(list.substr(0, comma));
        if (!piece.empty()) {
            const auto slash = piece.find('/');
            const std::string_view address = piece.substr(0, slash);
            if (address.find('%') != std::string_view::npos)
                return std::nullopt;
            const auto parsed = parse_ip(address);
            if (!parsed)
                return std::nullopt;
            const Ip ip = unmapped(*parsed);
            const unsigned bits = ip.v6 ? 128 : 32;
            unsigned prefix = bits;
            if (slash != std::string_view::npos) {
                const std::string_view digits = piece.substr(slash + 1);
                // At most three digits keeps the sum below 1000, so it cannot overflow; signs and
                // blanks are refused as well.
                if (digits.empty() || digits.size() > 3 ||
                    !std::all_of(digits.begin(), digits.end(),
                                 [](char c) { return c >= '0' && c <= '9'; }))
                    return std::nullopt;
                prefix = 0;
                for (char c : digits)
                    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
                // A mapped range counts in IPv4 bits.
                if (parsed->v6 && !ip.v6) {
                    if (prefix < 96)
                        return std::nullopt;
                    prefix -= 96;
                }
                if (prefix > bits)
                    return std::nullopt;
            }
            IpRange range{ip.v6, ip.bytes, prefix};
            for (unsigned bit = prefix; bit < 128; ++bit)
                range.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
            out.push_back(range);
        }
        if (comma == std::string_view::npos)
            return out;
        list.remove_prefix(comma + 1);
    }
}

bool is_trusted_proxy(std::string_view peer, std::span<const IpRange> trusted) {
    const auto parsed = parse_ip(peer);
    if (!parsed)
        return false;
    const Ip ip = unmapped(*parsed);
    static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
    if (ip.v6 ? ip.bytes == kLoopback6 : ip.bytes[0] == 127)
        return true;
    return std::any_of(trusted.begin(), trusted.end(), [&ip](const IpRange& range) {
        // Families never match each other, so even ::/0 does not cover an IPv4 peer.
        if (range.v6 != ip.v6)
            return false;
        // Compares only the first `prefix` bits; a prefix of 0 runs no round and matches every
        // address of that family.
        for (unsigned bit = 0; bit < range.prefix; ++bit) {
            const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
            if ((ip.bytes[bit / 8] & mask) != (range.bytes[bit / 8] & mask))
                return false;
        }
        return true;
    });
}

std::string client_ip(std::string_view peer, std::string_view forwarded,
                      std::span<const IpRange> trusted) {
    std::string plain_peer = plain_ip(peer);
    const std::string_view header = velta::trim_ascii(forwarded);
    // The header is ignored unless the peer itself is trusted, since a direct client can write
    // anything into it.
    if (header.empty() || !is_trusted_proxy(plain_peer, trusted))
        return plain_peer;
    // The last element is the one the nearest proxy wrote.
    std::string_view last = header;
    if (const auto comma = header.rfind(','); comma != std::string_view::npos)
        last = header.substr(comma + 1);
    last = velta::trim_ascii(last);
    // Cuts the zone before parsing, so it never reaches the returned address.
    last = last.substr(0, last.find('%'));
    if (const auto parsed = parse_ip(last))
        return text_of(unmapped(*parsed));
    return plain_peer;
}

// Counting by /64 keeps a client from gaining a fresh limit with each address it picks inside its
// own network.
std::string network_of(std::string_view ip) {
    const auto parsed = parse_ip(ip);
    if (!parsed)
        return {};
    const Ip plain = unmapped(*parsed);
    if (!plain.v6)
        return text_of(plain);
    std::string out;
    for (std::size_t group = 0; group < 4; ++group) {
        // Joins two bytes, high one first: 0x0d and 0xb8 give 0xdb8, printed as "db8:" without
        // leading zeros.
        const unsigned value =
            static_cast<unsigned>(plain.bytes[2 * group] << 8) | plain.bytes[2 * group + 1];
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x:", value);
        out += buf;
    }
    // The last group already ended in a colon, so this one completes the "::" that stands for the
    // cleared half.
    out += ":/64";
    return out;
}

}  // namespace source_protocol
