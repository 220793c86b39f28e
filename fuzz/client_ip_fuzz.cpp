// Fuzzes the address helpers. Input: the peer address, a newline, then the
// X-Forwarded-For value. Checks that a forwarded address is only believed from
// a private peer and that every answer is a stable, plain address.
#include "source_protocol/net.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace source_protocol;

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view peer = input.substr(0, newline);
    const std::string_view forwarded =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    const std::string plain_peer = plain_ip(peer);
    check(plain_ip(plain_peer) == plain_peer);
    check(is_private_ip(plain_peer) == is_private_ip(peer));
    check(network_of(plain_peer) == network_of(peer));
    if (is_lan_v4(peer))
        check(is_private_ip(peer) && network_of(peer) == plain_peer);

    const std::string answer = client_ip(peer, forwarded);
    check(client_ip(peer, "") == plain_peer);
    if (answer != plain_peer) {
        // Believed only from a private peer, and then always a real address
        // in its plain, canonical form.
        check(is_private_ip(plain_peer));
        check(!network_of(answer).empty());
        check(plain_ip(answer) == answer);
        check(client_ip(answer, "") == answer);
        check(answer.find_first_of("%, \t") == std::string::npos);
    }
    return 0;
}
