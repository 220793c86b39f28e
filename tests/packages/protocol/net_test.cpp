/*
 * Checks the address helpers: reducing mapped IPv6 to IPv4, sorting addresses into private and
 * home ranges, parsing range lists, choosing a client's address and naming its network. The pieces
 * build on each other in the last steps: parsed ranges decide which peers are trusted, and that
 * decides whether a forwarded address replaces the peer's own. Text that is not an address is an
 * expected input here, and each table fixes what comes back for it.
 */
#include "source_protocol/net.hpp"

#include <gtest/gtest.h>

#include <string>

namespace source_protocol::net_test {
namespace {

TEST(PlainIp, UnmapsIpv4MappedAddressesOnly) {
    // Only the ::ffff: form is rewritten, also when its IPv4 part is in hex: c0a8:114 is
    // c0.a8.01.14, so 192.168.1.20. Anything else comes back exactly as written, which is why
    // 2001:DB8::1 keeps its capitals. A zone index goes away only together with the mapping.
    const std::pair<std::string, std::string> rows[] = {
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"::FFFF:10.0.0.1", "10.0.0.1"},
        {"::ffff:c0a8:114", "192.168.1.20"},
        {"0:0:0:0:0:ffff:203.0.113.5", "203.0.113.5"},
        {"::ffff:10.0.0.1%eth0", "10.0.0.1"},
        {"192.168.1.20", "192.168.1.20"},
        {"2001:DB8::1", "2001:DB8::1"},
        {"::1", "::1"},
        {"::10.0.0.1", "::10.0.0.1"},
        {"::fffe:10.0.0.1", "::fffe:10.0.0.1"},
        {"garbage", "garbage"},
        {"", ""},
    };
    for (const auto& [input, expected] : rows)
        EXPECT_EQ(plain_ip(input), expected) << input;
}

TEST(IsPrivateIp, Table) {
    const std::pair<const char*, bool> rows[] = {
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"9.255.255.255", false},
        {"127.0.0.1", true},
        {"127.255.0.1", true},
        {"128.0.0.1", false},
        {"169.254.0.1", true},
        {"169.253.255.255", false},
        {"169.255.0.1", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.168.0.1", true},
        {"192.169.0.1", false},
        {"192.167.255.255", false},
        {"100.63.255.255", false},
        {"100.64.0.0", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"::1", true},
        {"::", false},
        {"::2", false},
        {"fe80::1", true},
        {"febf:ffff::1", true},
        {"fec0::1", false},
        {"fe7f::1", false},
        {"fc00::1", true},
        {"fdff:ffff::1", true},
        {"fbff::1", false},
        {"fe00::1", false},
        {"2001:db8::1", false},
        {"fe80::1%eth0", true},
        {"fe80::1%", false},
        {"::ffff:192.168.1.1", true},
        {"::ffff:8.8.8.8", false},
        {"::ffff:127.0.0.1", true},
        {"", false},
        {"localhost", false},
        {"10.0.0.1%eth0", false},
        {"010.0.0.1", false},
        {"10.0.0.1 ", false},
        {"[::1]", false},
        {"10.0.0.1:80", false},
    };
    for (const auto& [ip, expected] : rows)
        EXPECT_EQ(is_private_ip(ip), expected) << ip;
}

TEST(IsLanV4, HomeRangesOnly) {
    const std::pair<const char*, bool> rows[] = {
        {"10.1.2.3", true},       {"172.16.0.1", true},
        {"172.31.255.254", true}, {"192.168.1.1", true},
        {"172.32.0.1", false},    {"127.0.0.1", false},
        {"169.254.1.1", false},   {"100.64.0.1", false},
        {"8.8.8.8", false},       {"::ffff:192.168.1.1", false},
        {"fe80::1", false},       {"", false},
    };
    for (const auto& [ip, expected] : rows)
        EXPECT_EQ(is_lan_v4(ip), expected) << ip;
}

TEST(ClientIp, ForwardedHeaderIsBelievedOnlyFromLoopbackPeersByDefault) {
    // std::string fields let a row carry a zero byte inside the forwarded value; a char pointer
    // would end the text there and leave a valid 10.0.0.1.
    struct Row {
        std::string peer;
        std::string forwarded;
        std::string expected;
    };
    const Row rows[] = {
        {"203.0.113.5", "10.0.0.1", "203.0.113.5"},
        {"203.0.113.5", "", "203.0.113.5"},
        {"127.0.0.1", "198.51.100.7, 10.0.0.1", "10.0.0.1"},
        {"127.0.0.1", "198.51.100.7", "198.51.100.7"},
        {"127.0.0.1", "not an address", "127.0.0.1"},
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", " \t ", "127.0.0.1"},
        {"127.0.0.1", "198.51.100.7,", "127.0.0.1"},
        {"127.0.0.1", "10.0.0.1:8080", "127.0.0.1"},
        {"127.0.0.1", "[2001:db8::1]", "127.0.0.1"},
        {"127.0.0.1", " 198.51.100.7 ,  10.0.0.9\t", "10.0.0.9"},
        {"127.0.0.1", std::string("10.0.0.1\0x", 10), "127.0.0.1"},
        // Mapped peers and answers are made plain; IPv6 answers are canonical.
        {"::ffff:203.0.113.5", "10.0.0.1", "203.0.113.5"},
        {"::ffff:192.168.1.2", "198.51.100.7", "192.168.1.2"},
        {"::ffff:192.168.1.2", "", "192.168.1.2"},
        {"127.0.0.1", "::ffff:198.51.100.7", "198.51.100.7"},
        {"::1", "2001:DB8:0:0::1", "2001:db8::1"},
        // A zone index is cut off the forwarded element.
        {"127.0.0.1", "fe80::1%eth0", "fe80::1"},
        {"127.0.0.1", "198.51.100.7%2", "198.51.100.7"},
        {"127.0.0.1", "%eth0", "127.0.0.1"},
        // Private peers that are not loopback are not believed.
        {"fe80::2%eth0", "198.51.100.7", "fe80::2%eth0"},
        {"100.64.0.1", "198.51.100.7", "100.64.0.1"},
        {"192.168.1.50", "127.0.0.1", "192.168.1.50"},
        {"10.0.0.1", "198.51.100.7", "10.0.0.1"},
        {"127.255.255.254", "198.51.100.7", "198.51.100.7"},
        // A peer that is not an address is kept as it stands.
        {"garbage", "198.51.100.7", "garbage"},
        {"", "198.51.100.7", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(client_ip(row.peer, row.forwarded), row.expected)
            << "peer '" << row.peer << "', forwarded '" << row.forwarded << "'";
    }
}

TEST(IpRanges, ParsesAddressesAndCidrRanges) {
    // A list with nothing in it is valid and gives no ranges. That differs from a malformed list,
    // which gives no value at all.
    EXPECT_EQ(parse_ip_ranges("").value().size(), 0u);
    EXPECT_EQ(parse_ip_ranges(" , ,\t").value().size(), 0u);
    const auto ranges = parse_ip_ranges(
                            " 10.0.0.2 ,,192.168.0.0/16, fd00::/8 ,::ffff:172.16.0.0/108,"
                            "10.1.2.3/8")
                            .value();
    // Blank elements are skipped, so five ranges remain. A bare IPv4 address gets prefix 32. The
    // mapped range loses the 96 bits in front of its IPv4 part, and 108 - 96 leaves 12.
    ASSERT_EQ(ranges.size(), 5u);
    EXPECT_EQ(ranges[0].prefix, 32u);
    EXPECT_FALSE(ranges[0].v6);
    EXPECT_EQ(ranges[1].prefix, 16u);
    EXPECT_TRUE(ranges[2].v6);
    EXPECT_EQ(ranges[2].prefix, 8u);
    EXPECT_FALSE(ranges[3].v6) << "a mapped range is an IPv4 range";
    EXPECT_EQ(ranges[3].prefix, 12u);
    EXPECT_EQ(ranges[4], parse_ip_ranges("10.0.0.0/8").value()[0]) << "host bits are cleared";

    for (const char* bad :
         {"10.0.0.256", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "/8", "10.0.0.0/8/8",
          "10.0.0.0/+8", "10.0.0.0/ 8", "fe80::1%eth0", "10.0.0.1, nope", "10.0.0.0/0008",
          "example.com", "::ffff:1.2.3.4/95", "10.0.0.1:80"})
        EXPECT_FALSE(parse_ip_ranges(bad)) << bad;
}

TEST(IpRanges, TrustedProxiesAreLoopbackAndTheListedRanges) {
    const auto trusted =
        parse_ip_ranges("10.0.0.2, 192.168.0.0/16, fd00::/8, 2001:db8::/32, 0.0.0.0/0").value();
    const auto v6_only = parse_ip_ranges("::/0").value();
    // The span does not own its ranges, so `trusted` and `v6_only` have to stay alive and unmoved
    // while the rows are used. An empty list leaves only loopback trusted.
    struct Row {
        const char* peer;
        std::span<const IpRange> list;
        bool trusted;
    };
    const Row rows[] = {
        {"127.0.0.1", {}, true},
        {"127.1.2.3", {}, true},
        {"::1", {}, true},
        {"::ffff:127.0.0.1", {}, true},
        {"10.0.0.2", {}, false},
        {"192.168.1.2", {}, false},
        {"fe80::1", {}, false},
        {"garbage", {}, false},
        {"", {}, false},
        {"10.0.0.2", std::span<const IpRange>(trusted).first(1), true},
        {"10.0.0.3", std::span<const IpRange>(trusted).first(1), false},
        {"::ffff:10.0.0.2", std::span<const IpRange>(trusted).first(1), true},
        {"192.168.255.255", std::span<const IpRange>(trusted).first(2), true},
        {"192.169.0.1", std::span<const IpRange>(trusted).first(2), false},
        {"fdff:1::1", std::span<const IpRange>(trusted).first(3), true},
        {"fe00::1", std::span<const IpRange>(trusted).first(3), false},
        {"2001:db8:ffff::1", std::span<const IpRange>(trusted).first(4), true},
        {"2001:db9::1", std::span<const IpRange>(trusted).first(4), false},
        {"203.0.113.5", trusted, true},  // 0.0.0.0/0
        {"2001:db9::1", trusted, false},
        {"203.0.113.5", v6_only, false},  // an IPv6 range never holds an IPv4 peer
        {"2001:db9::1", v6_only, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(is_trusted_proxy(row.peer, row.list), row.trusted)
            << row.peer << " against " << row.list.size() << " ranges";

    // With a trusted list, a listed peer's forwarded address wins.
    EXPECT_EQ(client_ip("192.168.1.2", "198.51.100.7", trusted), "198.51.100.7");
    EXPECT_EQ(client_ip("192.168.1.2", "198.51.100.7"), "192.168.1.2");
    EXPECT_EQ(client_ip("10.0.0.3", "198.51.100.7", std::span<const IpRange>(trusted).first(1)),
              "10.0.0.3");
}

TEST(NetworkOf, Ipv4ItselfAndIpv6Slash64) {
    // An IPv6 address is reduced to its first four groups, in lower case, without leading zeros
    // and with zero groups written out: ::1 becomes 0:0:0:0::/64. Addresses that differ only in
    // the lower 64 bits therefore give the same text. Input that does not parse, including one
    // that already carries /64, gives an empty string.
    const std::pair<const char*, const char*> rows[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"2001:db8:0:1:2:3:4:5", "2001:db8:0:1::/64"},
        {"2001:DB8:0000:0001::", "2001:db8:0:1::/64"},
        {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789::/64"},
        {"::1", "0:0:0:0::/64"},
        {"fe80::1%eth0", "fe80:0:0:0::/64"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"", ""},
        {"garbage", ""},
        {"2001:db8::1/64", ""},
    };
    for (const auto& [ip, expected] : rows)
        EXPECT_EQ(network_of(ip), expected) << ip;
}

}  // namespace
}  // namespace source_protocol::net_test
