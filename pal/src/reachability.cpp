/*
 * Decides whether the network counts as reachable from local state alone, without sending
 * anything. getReachabilityFlags folds the interface addresses into one record per name, then
 * looks for a default route in the kernel's IPv4 and, if that has none, IPv6 table.
 * reachabilityFlagsFor combines both results: a usable interface is enough, and the route matters
 * when there is none. The parsers take text and do no file access themselves.
 */
#include "zent/pal/reachability.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <fstream>
#include <map>
#include <sstream>

namespace zent::pal {
namespace {

// A file that can't be opened gives an empty string, which both parsers read as no default route.
std::string readWhole(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// One interface must meet all four conditions itself: an address on one that is down doesn't
// combine with another that is running.
uint32_t reachabilityFlagsFor(const std::vector<InterfaceState>& interfaces, bool hasDefaultRoute) {
    for (const auto& itf : interfaces) {
        if (itf.up && itf.running && !itf.loopback && itf.hasAddress) return kReachabilityFlagsReachable;
    }
    return hasDefaultRoute ? kReachabilityFlagsReachable : 0;
}

bool ipv4RouteTableHasDefault(const std::string& text) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; numbers in hex.
    std::istringstream in(text);
    std::string line;
    // The first line is dropped unread, so text passed without a header would lose its first
    // route.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        if (iface == "lo") continue;
        unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
        if (dest == "00000000" && mask == "00000000" && (fl & RTF_UP)) return true;
    }
    return false;
}

bool ipv6RouteTableHasDefault(const std::string& text) {
    // Columns: dest destlen src srclen nexthop metric refcnt use flags iface.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string dest, destLen, src, srcLen, nextHop, metric, refcnt, use, flags, iface;
        if (!(f >> dest >> destLen >> src >> srcLen >> nextHop >> metric >> refcnt >> use >> flags >> iface))
            continue;
        if (iface == "lo") continue;
        unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
        // The kernel lists unreachable placeholders as default entries too: skip RTF_REJECT.
        if (dest == std::string(32, '0') && destLen == "00" && (fl & RTF_UP) && !(fl & RTF_REJECT))
            return true;
    }
    return false;
}

bool getReachabilityFlags(uint32_t& flags) {
    flags = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::map<std::string, InterfaceState> byName;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        // getifaddrs gives an entry per address, so an interface may appear several times; its
        // flags are ORed and one IPv4 or IPv6 entry sets hasAddress.
        auto& s = byName[a->ifa_name];
        s.name = a->ifa_name;
        s.up = s.up || (a->ifa_flags & IFF_UP);
        s.running = s.running || (a->ifa_flags & IFF_RUNNING);
        s.loopback = s.loopback || (a->ifa_flags & IFF_LOOPBACK);
        if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6))
            s.hasAddress = true;
    }
    freeifaddrs(list);
    std::vector<InterfaceState> interfaces;
    for (auto& [name, s] : byName) interfaces.push_back(s);
    bool route = ipv4RouteTableHasDefault(readWhole("/proc/net/route")) ||
                 ipv6RouteTableHasDefault(readWhole("/proc/net/ipv6_route"));
    flags = reachabilityFlagsFor(interfaces, route);
    return true;
}

}  // namespace zent::pal
