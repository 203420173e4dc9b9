/*
 * Checks the online decision at three levels: a pure rule over interface records and a route flag,
 * two parsers fed route table text, and the full query against a live kernel. The first two take
 * their input as values, so they do not depend on the machine's network. The last changes real
 * kernel state, so it works in a forked child and hands its verdict back as an exit code.
 */
#include "zent/pal/reachability.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace zent::pal;

namespace {

TEST(Reachability, DecisionTable) {
    InterfaceState lo{"lo", true, true, true, true};
    InterfaceState eth{"eth0", true, true, false, true};
    InterfaceState ethDown{"eth0", false, false, false, true};
    InterfaceState ethNoCarrier{"eth0", true, false, false, true};
    InterfaceState ethNoAddr{"eth0", true, true, false, false};
    // The last two rows differ only in the route flag: an interface without an address counts for
    // nothing until a default route exists.
    struct Case {
        std::vector<InterfaceState> itfs;
        bool route;
        uint32_t want;
    } cases[] = {
        {{}, false, 0},
        {{lo}, false, 0},
        {{lo, eth}, false, kReachabilityFlagsReachable},
        {{lo, ethDown}, false, 0},
        {{lo, ethNoCarrier}, false, 0},
        {{lo, ethNoAddr}, false, 0},
        {{lo, ethNoAddr}, true, kReachabilityFlagsReachable},
    };
    for (const auto& c : cases) EXPECT_EQ(reachabilityFlagsFor(c.itfs, c.route), c.want);
}

TEST(Reachability, RouteTables) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    EXPECT_TRUE(
        ipv4RouteTableHasDefault(header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"));
    // A subnet route only, a default route that is down, and a header alone.
    EXPECT_FALSE(
        ipv4RouteTableHasDefault(header + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"));
    // Flags are hexadecimal bits, 1 for up and 2 for gateway: 0003 passes, while 0002 has a zero
    // destination but is not up.
    EXPECT_FALSE(
        ipv4RouteTableHasDefault(header + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"));
    EXPECT_FALSE(ipv4RouteTableHasDefault(header));

    const std::string zero(32, '0');
    const std::string v6Default = zero + " 00 " + zero +
                                  " 00 fd000000000000000000000000000001 00000400 00000002 "
                                  "00000000 00000003     eth0\n";
    // The kernel's unreachable placeholder on lo is not a way out.
    const std::string v6Reject =
        zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo\n";
    EXPECT_TRUE(ipv6RouteTableHasDefault(v6Default));
    EXPECT_FALSE(ipv6RouteTableHasDefault(v6Reject));
    EXPECT_FALSE(ipv6RouteTableHasDefault(""));
}

// In a network namespace of its own the child has only a loopback interface; even with it up the
// computer counts as offline.
TEST(Reachability, OnlyLoopbackIsNotReachable) {
    // unshare moves the whole calling process, so a fork keeps the test runner in its own network.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(10);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq req{};
        std::strcpy(req.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &req) != 0) _exit(11);
        req.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &req) != 0) _exit(12);
        close(s);
        // Starts non-zero so that a query which succeeds without writing a result ends in exit
        // code 14.
        uint32_t flags = 0xFFFFFFFF;
        if (!getReachabilityFlags(flags)) _exit(13);
        _exit(flags == 0 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child was not killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: unshare failed (needs root), 11-13: setup, 14: reachable";
}

}  // namespace
