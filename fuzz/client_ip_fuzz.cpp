// Fuzzes the address helpers. Input: the peer address, a newline, the
// X-Forwarded-For value, and optionally a newline and a trusted-proxy list.
// Checks that a forwarded address is only believed from a loopback peer or
// one in the trusted list, that every answer is a stable, plain address, and
// that a parsed trusted list holds every peer it names.
#include "source_protocol/net.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace source_protocol;

void check(bool condition) {
    if (!condition)
        std::abort();
}

std::string_view detail_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                          s.front() == '\n' || s.front() == '\f' || s.front() == '\v'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                          s.back() == '\n' || s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view peer = input.substr(0, newline);
    std::string_view forwarded =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    std::string_view list_text;
    if (const auto second = forwarded.find('\n'); second != std::string_view::npos) {
        list_text = forwarded.substr(second + 1);
        forwarded = forwarded.substr(0, second);
    }
    const auto parsed_list = parse_ip_ranges(list_text);
    const std::vector<IpRange> trusted = parsed_list.value_or(std::vector<IpRange>());
    if (parsed_list) {
        for (const IpRange& range : trusted)
            check(range.prefix <= (range.v6 ? 128u : 32u));
        // A bare address in the list is trusted.
        if (list_text.find_first_of("/,%") == std::string_view::npos && !trusted.empty())
            check(is_trusted_proxy(detail_trim(list_text), trusted));
    }
    check(!is_trusted_proxy(peer, {}) || is_private_ip(peer));

    const std::string plain_peer = plain_ip(peer);
    check(plain_ip(plain_peer) == plain_peer);
    check(is_private_ip(plain_peer) == is_private_ip(peer));
    check(network_of(plain_peer) == network_of(peer));
    if (is_lan_v4(peer))
        check(is_private_ip(peer) && network_of(peer) == plain_peer);

    const std::string answer = client_ip(peer, forwarded);
    check(client_ip(peer, "") == plain_peer);
    if (answer != plain_peer) {
        // Believed only from a loopback peer, and then always a real address
        // in its plain, canonical form.
        check(is_trusted_proxy(plain_peer, {}) && is_private_ip(plain_peer));
        check(!network_of(answer).empty());
        check(plain_ip(answer) == answer);
        check(client_ip(answer, "") == answer);
        check(answer.find_first_of("%, \t") == std::string::npos);
    }
    const std::string with_list = client_ip(peer, forwarded, trusted);
    check(with_list == plain_peer || is_trusted_proxy(plain_peer, trusted));
    check(trusted.empty() || answer == plain_peer || with_list == answer);
    return 0;
}
