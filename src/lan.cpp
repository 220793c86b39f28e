/*
 * Picks the address under which other devices on the home network can reach this server and
 * formats it as a URL. The overload that takes only a port gathers the system's interfaces and a
 * container check, then hands both to the other overload, which makes no system calls beyond text
 * conversion and so can be run on made-up lists.
 */
#include "lan.hpp"

#include <source_protocol/net.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace velta {
namespace {

// Bridges and virtual links of containers and virtual machines.
constexpr std::array<std::string_view, 6> kVirtualPrefixes = {"docker", "br-", "veth",
                                                              "virbr",  "cni", "flannel"};

// Matches by prefix, so "docker0" and "br-1a2b" are both virtual, while "br0" is not.
bool is_virtual_interface(std::string_view name) {
    return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Docker's default bridge network, 172.17.0.0/16.
bool in_docker_default(const std::string& address) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1)
        return false;
    return (ntohl(a.s_addr) & 0xFFFF0000u) == 0xAC110000u;
}

}  // namespace

std::optional<std::string> lan_address(const std::vector<InterfaceAddress>& interfaces,
                                       bool in_container, uint16_t port) {
    std::vector<const InterfaceAddress*> kept;
    for (const auto& i : interfaces) {
        if (source_protocol::is_lan_v4(i.address) && !is_virtual_interface(i.name) &&
            !in_docker_default(i.address))
            kept.push_back(&i);
    }
    if (kept.empty())
        return std::nullopt;
    // A single kept interface with another name is enough to go on, and the first kept address is
    // then used, even if that one is eth0.
    if (in_container &&
        std::all_of(kept.begin(), kept.end(), [](const auto* i) { return i->name == "eth0"; }))
        return std::nullopt;
    return "http://" + kept.front()->address + ":" + std::to_string(port);
}

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return out;
    // The list is released on every way out; the strings pushed below are copies and outlive it.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before its
        // family is read.
        if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text))
            continue;
        out.push_back({i->ifa_name, text});
    }
    return out;
}

std::optional<std::string> lan_address(uint16_t port) {
    // With an error code, a failed check does not throw and counts as not being in a container.
    std::error_code ec;
    const bool in_container = std::filesystem::exists("/.dockerenv", ec);
    return lan_address(interface_addresses(), in_container, port);
}

}  // namespace velta
