// Loads libsysprobe.so as the session library does and checks that every query leaves its
// outputs exactly as passed and that only the seven queries are exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "TestPaths.h"
#include "sysprobe/sysprobe.h"

namespace api = zent::privateapi;

// Both default-device queries run on the same two strings, so the second also sees anything the
// first changed. The empty seed would show a query that fills in blank outputs, the other one a
// query that overwrites text already there.
TEST(SysProbe, AudioQueriesSucceedAndLeaveOutputsAlone) {
    for (const std::string seed : {"", "Built-in Microphone"}) {
        SCOPED_TRACE("seed '" + seed + "'");
        // The two strings differ for either seed ("#1" and "" for the empty one), so an exchange
        // of first and second would show as well.
        std::string first = seed + "#1", second = seed;
        EXPECT_TRUE(api::audio::getCaptureDefaultDevice(first, second));
        EXPECT_EQ(first, seed + "#1");
        EXPECT_EQ(second, seed);
        EXPECT_TRUE(api::audio::getRenderDefaultDevice(first, second));
        EXPECT_EQ(first, seed + "#1");
        EXPECT_EQ(second, seed);
    }
    const std::map<std::string, std::string> seeded = {{"1", "Built-in Output"}, {"2", "zENTROK Audio Device"}};
    // The empty map would reveal added entries, the seeded one cleared or altered entries, as
    // whole maps are compared.
    for (const auto& start : {std::map<std::string, std::string>{}, seeded}) {
        std::map<std::string, std::string> devices = start;
        EXPECT_TRUE(api::audio::getCaptureDevices(devices));
        EXPECT_EQ(devices, start);
        EXPECT_TRUE(api::audio::getRenderDevices(devices));
        EXPECT_EQ(devices, start);
    }
}

TEST(SysProbe, VoidQueriesLeaveOutputsAlone) {
    for (const std::string seed : {"", "x86_64 16"}) {
        SCOPED_TRACE("seed '" + seed + "'");
        // Three distinct values per seed, such as "", "b" and "c", so outputs swapped among
        // themselves fail too. The later queries reuse a and b, which the earlier checks have
        // shown to be unchanged.
        std::string a = seed, b = seed + "b", c = seed + "c";
        api::process::getProcessInfo(a, b, c);
        EXPECT_EQ(a, seed);
        EXPECT_EQ(b, seed + "b");
        EXPECT_EQ(c, seed + "c");
        api::memory::getMemoryInfo(a, b);
        EXPECT_EQ(a, seed);
        EXPECT_EQ(b, seed + "b");
        api::manufacture::getManufacture(a, b);
        EXPECT_EQ(a, seed);
        EXPECT_EQ(b, seed + "b");
    }
}

// The library's dynamic symbol table holds the seven queries and nothing else of ours.
TEST(SysProbe, ExportsOnlyTheSevenQueries) {
    const std::string lib = zent::test::outDir() + "/libsysprobe.so";
    // RTLD_NOW resolves the library's undefined functions during the load, so a missing one fails
    // here with dlerror's text and not at a later call.
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // The mangled names spell out the parameter types, so a changed parameter list fails the
    // lookup even when the function keeps its name. The two queries that take a map are not looked
    // up by name; they enter through the count at the end.
    const char* wanted[] = {
        "_ZN4zent10privateapi5audio23getCaptureDefaultDeviceERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_",
        "_ZN4zent10privateapi5audio22getRenderDefaultDeviceERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_",
        "_ZN4zent10privateapi7process14getProcessInfoERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_S7_",
        "_ZN4zent10privateapi6memory13getMemoryInfoERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_",
        "_ZN4zent10privateapi11manufacture14getManufactureERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_",
    };
    for (const char* name : wanted) EXPECT_NE(dlsym(handle, name), nullptr) << name;
    dlclose(handle);

    // -D reads the dynamic symbol table and --defined-only drops what the library merely imports.
    // Should nm fail, its message is discarded, but the set stays empty and the final count does
    // not match.
    const std::string cmd = "nm -D --defined-only '" + lib + "' 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> ours;
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        // The symbol is the last column, so it starts after the last space. The line end stays
        // attached, which does no harm because only the number of distinct entries is compared.
        if (s.find("_ZN4zent") != std::string::npos) ours.insert(s.substr(s.rfind(' ') + 1));
    }
    pclose(pipe);
    EXPECT_EQ(ours.size(), 7u);
}
