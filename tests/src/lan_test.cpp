/*
 * Checks how a home-network URL is picked from a list of interfaces, and that the list read from
 * the machine itself has usable entries. The choice is tested as a function of the interfaces, a
 * container flag and a port, so its table needs no real network. The second test does read the
 * host's own interfaces.
 */
#include "lan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velta::lan_test {
namespace {

struct Case {
    const char* what;
    std::vector<InterfaceAddress> interfaces;
    bool in_container;
    std::optional<std::string> address;
};

TEST(LanAddress, KeepsTheFirstHomeAddressOfARealInterface) {
    const std::vector<Case> cases = {
        {"plain LAN",
         {{"lo", "127.0.0.1"}, {"eth0", "192.168.1.20"}},
         false,
         "http://192.168.1.20:8420"},
        {"first remaining wins",
         {{"docker0", "172.17.0.1"}, {"wlan0", "10.0.0.7"}, {"eth1", "192.168.0.2"}},
         false,
         "http://10.0.0.7:8420"},
        {"172.16/12 outside Docker's default",
         {{"enp3s0", "172.20.1.4"}},
         false,
         "http://172.20.1.4:8420"},
        {"only a Docker bridge",
         {{"lo", "127.0.0.1"}, {"docker0", "172.17.0.1"}},
         false,
         std::nullopt},
        {"bridges and virtual links",
         {{"br-3f2a", "172.18.0.1"},
          {"veth12ab", "10.1.0.1"},
          {"virbr0", "192.168.122.1"},
          {"cni0", "10.88.0.1"},
          {"flannel.1", "10.244.0.0"}},
         false,
         std::nullopt},
        {"Docker's default network on any name", {{"wlan0", "172.17.5.5"}}, false, std::nullopt},
        {"not home-network space",
         {{"eth0", "8.8.8.8"},
          {"tailscale0", "100.64.1.1"},
          {"eth1", "169.254.3.3"},
          {"lo", "127.0.0.1"}},
         false,
         std::nullopt},
        {"no interfaces", {}, false, std::nullopt},
        {"container with eth0 only",
         {{"lo", "127.0.0.1"}, {"eth0", "172.18.0.5"}},
         true,
         std::nullopt},
        {"container on a home address, still eth0 only",
         {{"eth0", "192.168.1.9"}},
         true,
         std::nullopt},
        {"container with a second interface",
         {{"eth0", "172.18.0.5"}, {"wlan0", "192.168.1.3"}},
         true,
         "http://172.18.0.5:8420"},
        {"eth0 outside a container", {{"eth0", "172.18.0.5"}}, false, "http://172.18.0.5:8420"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lan_address(c.interfaces, c.in_container, 8420), c.address) << c.what;
}

TEST(LanAddress, InterfaceListHoldsIpv4Addresses) {
    // Every machine has a loopback interface with 127.0.0.1.
    bool loopback = false;
    // Loopback has to stay in this list; dropping it is the job of lan_address.
    for (const auto& i : interface_addresses()) {
        EXPECT_FALSE(i.name.empty());
        EXPECT_NE(i.address.find('.'), std::string::npos) << i.address;
        loopback = loopback || i.address == "127.0.0.1";
    }
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace velta::lan_test
