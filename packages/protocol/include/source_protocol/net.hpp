// Client addresses: which address a request is attributed to, whether it is on
// the home network, and the network key that rate limits count under.
// Addresses are texts; a text that is not an IP address is never private.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace source_protocol {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes a.b.c.d; anything else
// is returned as given.
std::string plain_ip(std::string_view ip);

// Loopback, link-local, RFC 1918, shared (100.64.0.0/10) IPv4 space and IPv6
// ::1, fe80::/10, fc00::/7. A mapped address is judged by its IPv4 part; an
// IPv6 zone ("fe80::1%eth0") is allowed and ignored.
bool is_private_ip(std::string_view ip);

// IPv4 home-network space only: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool is_lan_v4(std::string_view ip);

// An IPv4 or IPv6 address range: the address with the bits past `prefix`
// cleared (IPv4 in the first four bytes).
struct IpRange {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 0;
    bool operator==(const IpRange&) const = default;
};

// Comma-separated IP addresses or CIDR ranges ("10.0.0.2, 192.168.0.0/16,
// fd00::/8"). Blanks around pieces are trimmed and empty pieces dropped; a
// bare address is a range of one. Nothing when any piece is not an address
// (zones are refused) or its prefix is not 0..32 (IPv4) or 0..128 (IPv6).
std::optional<std::vector<IpRange>> parse_ip_ranges(std::string_view list);

// Whether forwarding headers from `peer` are believed: it is a loopback
// address or lies in one of `trusted`. A mapped peer is judged by its IPv4 part.
bool is_trusted_proxy(std::string_view peer, std::span<const IpRange> trusted);

// The address a request is attributed to: the plain peer address, unless the
// peer is a trusted proxy (is_trusted_proxy) and `forwarded` (X-Forwarded-For)
// ends with an IP address, which then wins, written in its canonical plain form.
std::string client_ip(std::string_view peer, std::string_view forwarded,
                      std::span<const IpRange> trusted = {});

// Rate-limit key: an IPv4 address itself, an IPv6 address its /64 prefix
// ("2001:db8:0:1::/64"), anything else the empty string.
std::string network_of(std::string_view ip);

}  // namespace source_protocol
