// hosttool as a user meets it: an end of the process that hosttool did not ask for is reported with
// its reason and a non-zero status.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "EnvGuard.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "TestPaths.h"

namespace {

using namespace std::chrono_literals;

std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// No sound server: the session library cannot set up the loopback device and ends the process
// during the start-up. hosttool says so, with the reason from the library's log, and fails.
TEST(HosttoolEnd, EndByTheSessionLibraryIsReportedWithItsReason) {
    zent::test::TempDir dir("hosttool-end");
    zent::test::EnvGuard env;
    env.set("HOME", dir.folder("home"));
    env.set("XDG_CONFIG_HOME", dir.folder("home/.config"));
    env.unset("XDG_DOCUMENTS_DIR");
    env.set("XDG_RUNTIME_DIR", dir.folder("run"));
    env.set("PULSE_SERVER", "unix:" + dir.path() + "/no-server");
    env.set("ZENT_HID_VIRTUAL_SOCKET", dir.path() + "/no-device.sock");
    env.set("SDL_AUDIO_DRIVER", "dummy");
    auto run = zent::test::runProgram(
        {zent::test::outDir() + "/hosttool", "--library-output", dir.path() + "/library.txt"}, 60s);
    ASSERT_TRUE(run.started && !run.timedOut) << run.describe();
    EXPECT_TRUE(run.exitedWith(1)) << run.describe();
    EXPECT_EQ(lastLine(run.err),
              "hosttool: the session library ended the process: the loopback device could not be set "
              "up; is a sound server running?")
        << run.describe();
}

}  // namespace
