// Loads libsysprobe.so as the session library does and checks that every query leaves its
// outputs exactly as passed and that only the seven queries are exported.
#include "sysprobe/sysprobe.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include "ProgramRun.h"
#include "TestPaths.h"

namespace api = zent::privateapi;

using Text = std::string;
using Devices = std::map<std::string, std::string>;
// The exact signatures the session library is built against.
static_assert(std::is_same_v<decltype(&api::audio::getCaptureDefaultDevice), bool (*)(Text&, Text&)>);
// Pointer types are compared while compiling, return type included, which the mangled name of a
// plain function does not carry. A second overload in the header would also stop the build, since
// taking the address would be ambiguous.
static_assert(std::is_same_v<decltype(&api::audio::getRenderDefaultDevice), bool (*)(Text&, Text&)>);
static_assert(std::is_same_v<decltype(&api::audio::getCaptureDevices), bool (*)(Devices&)>);
static_assert(std::is_same_v<decltype(&api::audio::getRenderDevices), bool (*)(Devices&)>);
static_assert(std::is_same_v<decltype(&api::process::getProcessInfo), void (*)(Text&, Text&, Text&)>);
static_assert(std::is_same_v<decltype(&api::memory::getMemoryInfo), void (*)(Text&, Text&)>);
static_assert(std::is_same_v<decltype(&api::manufacture::getManufacture), void (*)(Text&, Text&)>);

// Each query must return true and leave its arguments alone, whether they come in blank or filled.
// The strings are shared by both calls, so a change made by the first cannot be hidden by the
// second.
TEST(SysProbe, AudioQueriesSucceedAndLeaveOutputsAlone) {
    for (const std::string seed : {"", "Built-in Microphone"}) {
        SCOPED_TRACE("seed '" + seed + "'");
        std::string first = seed + "#1", second = seed;
        EXPECT_TRUE(api::audio::getCaptureDefaultDevice(first, second));
        EXPECT_EQ(first, seed + "#1");
        EXPECT_EQ(second, seed);
        EXPECT_TRUE(api::audio::getRenderDefaultDevice(first, second));
        EXPECT_EQ(first, seed + "#1");
        EXPECT_EQ(second, seed);
    }
    const std::map<std::string, std::string> seeded = {{"1", "Built-in Output"},
                                                       {"2", "zENTROK Audio Device"}};
    // Starting from nothing catches insertions; starting from two devices catches a clear, a
    // removal or a changed name.
    for (const auto& start : {std::map<std::string, std::string>{}, seeded}) {
        std::map<std::string, std::string> devices = start;
        EXPECT_TRUE(api::audio::getCaptureDevices(devices));
        EXPECT_EQ(devices, start);
        EXPECT_TRUE(api::audio::getRenderDevices(devices));
        EXPECT_EQ(devices, start);
    }
}

// These queries return nothing, so untouched outputs are all there is to check. The suffixes keep
// the three strings apart even for the empty seed, which makes a swap visible.
TEST(SysProbe, VoidQueriesLeaveOutputsAlone) {
    for (const std::string seed : {"", "x86_64 16"}) {
        SCOPED_TRACE("seed '" + seed + "'");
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
    // Loading proves that the library's dependencies and functions resolve. The handle can be
    // closed at once, because the export check below reads the file and not the loaded image.
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    dlclose(handle);

    // -C turns the mangled names back into C++ ones, so the list of wanted names below stays
    // readable.
    const zent::test::ProgramRun nm = zent::test::runProgram({"nm", "-D", "--defined-only", "-C", lib});
    // Without this stop a failed nm would look like a library that exports nothing.
    ASSERT_TRUE(nm.exitedWith(0)) << nm.describe();
    std::set<std::string> ours;
    std::istringstream lines(nm.out);
    for (std::string s; std::getline(lines, s);) {
        const size_t at = s.find("zent::");
        // Keeps the text from "zent::" up to the parameter list: "... T
        // zent::privateapi::memory::getMemoryInfo(std::..." gives
        // "zent::privateapi::memory::getMemoryInfo". A symbol without a parenthesis, such as a
        // variable, is kept to the line's end, as substr limits the length. Overloads fall
        // together into one entry here; the assertions at the top pin the signatures.
        if (at != std::string::npos) ours.insert(s.substr(at, s.find('(', at) - at));
    }
    const std::set<std::string> want = {
        "zent::privateapi::audio::getCaptureDefaultDevice", "zent::privateapi::audio::getRenderDefaultDevice",
        "zent::privateapi::audio::getCaptureDevices",       "zent::privateapi::audio::getRenderDevices",
        "zent::privateapi::process::getProcessInfo",        "zent::privateapi::memory::getMemoryInfo",
        "zent::privateapi::manufacture::getManufacture",
    };
    // Comparing sets fails on a missing query as well as on an extra symbol, and the failure
    // message shows both lists.
    EXPECT_EQ(ours, want);
}
