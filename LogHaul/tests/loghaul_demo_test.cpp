// libloghaul.so loaded as a client would: its demonstration main is reachable only under its
// version, and counts, uploads and prints what it did.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "FakeLogServer.h"
#include "TestPaths.h"
#include "loghaul_support.h"

using zent::test::EnvGuard;
using zent::test::FakeLogServer;
using zent::test::FakeLogServerOptions;
using zent::test::sampleBytes;
using zent::test::TempDir;
using zent::test::writeBytes;

// Runs the demonstration against a temporary home and a local fake server, then checks its exit
// status, its printed text and the bytes that reached the server.
TEST(LoghaulDemo, UploadsTheUsersLogsWithAFixedPhoneNumber) {
    TempDir home, store;
    EnvGuard env;
    env.set("HOME", home.path());
    // With this variable cleared and the config path naming a file that is never created, settings
    // of the machine running the test cannot leak in.
    env.unset("XDG_CONFIG_HOME");
    env.set("LOGHAUL_CONFIG", home.path() + "/none.conf");
    FakeLogServerOptions options;
    FakeLogServer server(store.path(), options);
    env.set("LOGHAUL_SERVER", server.baseUrl());
    env.set("LOGHAUL_ACCESS_KEY_SECRET", options.secret);
    env.set("LOGHAUL_SCRAMBLE_KEY", options.key);
    const std::string logs = home.folder("Documents/Zentrok/Quorvane/Log");
    const std::string bytes = sampleBytes(10'000);
    writeBytes(logs + "app.log.INFO.demo", bytes);

    // Never unloaded: the library's HTTP worker runs until the process ends.
    void* library = dlopen((zent::test::outDir() + "/libloghaul.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_EQ(dlsym(library, "main"), nullptr) << "an unversioned main would capture programs";
    // The lookup has to name the version, as the plain dlsym above is expected to find nothing.
    auto demo = reinterpret_cast<int (*)()>(dlvsym(library, "main", "LOGHAUL_DEMO"));
    ASSERT_NE(demo, nullptr);

    std::stringstream out;
    auto* saved = std::cout.rdbuf(out.rdbuf());
    int status = demo();
    // The old buffer goes back before out is destroyed; otherwise std::cout would keep a dangling
    // pointer.
    std::cout.rdbuf(saved);
    EXPECT_EQ(status, 0);
    // One app log and no crash log exist, hence a single start line and a count of 1/1.
    EXPECT_EQ(out.str(),
              "app log 文件数目1\n"
              "crash log 文件数目0\n"
              "start func:" +
                  logs +
                  "app.log.INFO.demo\n"
                  "progress func:1/1\n"
                  "finish func:1/1\n");
    // The upload is filed under the fixed number 123456, and what is stored equals the plain log.
    EXPECT_EQ(server.stored("pc_console_log", "123456", "app.log.INFO.demo"), bytes);
}
