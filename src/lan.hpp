// The server's address on the home network, for televisions to reach it: the
// first IPv4 home-network address of an interface that is not a container or
// virtual-machine bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velta {

// One IPv4 address of one network interface.
struct InterfaceAddress {
    std::string name;     // interface name, e.g. "eth0"
    std::string address;  // dotted IPv4 text
};

// "http://" + address + ":" + port for the first address that is home-network
// space (is_lan_v4), outside 172.17.0.0/16, on an interface whose name does
// not start with "docker", "br-", "veth", "virbr", "cni" or "flannel".
// Nothing when none is left, or when `in_container` holds and every interface
// left is "eth0": a container's own address is not reachable from the home
// network.
std::optional<std::string> lan_address(const std::vector<InterfaceAddress>& interfaces,
                                       bool in_container, uint16_t port);

// The machine's IPv4 interface addresses in the operating system's order
// (getifaddrs); empty when they cannot be listed.
std::vector<InterfaceAddress> interface_addresses();

// lan_address over interface_addresses(), in a container when "/.dockerenv"
// exists. Blocking (system calls and file metadata).
std::optional<std::string> lan_address(uint16_t port);

}  // namespace velta
