// Network reachability of the computer as a whole (the question "is there any network?").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::pal {

// Flag bits, with the values that callers compare against.
inline constexpr uint32_t kReachabilityFlagsReachable = 0x2;
inline constexpr uint32_t kReachabilityFlagsConnectionRequired = 0x4;
inline constexpr uint32_t kReachabilityFlagsIsLocalAddress = 0x10000;

// Flags for the any-address (0.0.0.0): Reachable when some interface is up, running, not loopback
// and has an IPv4 or IPv6 address, or when the routing table has a default route. Never sets
// ConnectionRequired (Linux dials nothing on demand). Returns false, flags 0, when the system
// cannot be asked at all.
bool getReachabilityFlags(uint32_t& flags);

// The decision above as a pure function, so it can be checked without touching the machine.
struct InterfaceState {
    std::string name;
    bool up = false;
    bool running = false;
    bool loopback = false;
    bool hasAddress = false;  // an AF_INET or AF_INET6 address
};
uint32_t reachabilityFlagsFor(const std::vector<InterfaceState>& interfaces, bool hasDefaultRoute);

// Whether /proc/net/route (IPv4) or /proc/net/ipv6_route text holds an active default route.
bool ipv4RouteTableHasDefault(const std::string& procNetRoute);
bool ipv6RouteTableHasDefault(const std::string& procNetIpv6Route);

}  // namespace zent::pal
