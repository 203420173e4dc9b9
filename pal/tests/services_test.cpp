// Process start, folder opening, script runner, system facts and microphone permission.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "EnvGuard.h"
#include "Files.h"
#include "TempDir.h"
#include "zent/pal/microphone.h"
#include "zent/pal/process.h"
#include "zent/pal/system_info.h"
#include "zent/pal/testing/sim_microphone.h"

using namespace zent::pal;
using namespace std::chrono_literals;

namespace {

using zent::test::readFile;

// A fake xdg-open first in PATH records its arguments one per line: a folder name full of shell
// syntax must arrive as one untouched argument.
TEST(OpenFolder, PassesThePathAsOneArgumentWithoutAShell) {
    zent::test::TempDir tmp("zent-svc");
    zent::test::EnvGuard env;
    const std::string dir = tmp.path();
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    std::string record = dir + "/args";
    {
        // The inner scope closes the script before it is run. Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record
               << "'; done\nexit 0\n";
    }
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0700), 0);
    // The fake's folder goes first to win over an installed xdg-open. getenv returns null for an
    // unset variable, which must not reach the string concatenation.
    env.set("PATH", bin + ":" + (getenv("PATH") ? getenv("PATH") : ""));
    // Split by a shell, this name would end the command at the semicolon, run touch on the marker
    // file and substitute the output of id.
    const std::string folder = dir + "/My Docs; touch " + dir + "/pwned $(id)/History/";
    EXPECT_TRUE(openFolder(folder));
    // The script runs in another process, so its record may appear after openFolder returns; hence
    // the poll with a limit. A path split into pieces would fail the comparison even if only its
    // first piece had been written.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readFile(record).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(readFile(record), folder + "\n");
    struct stat st;
    EXPECT_NE(stat((dir + "/pwned").c_str(), &st), 0);
}

TEST(OpenFolder, ReportsAFailingOrMissingProgram) {
    zent::test::EnvGuard env;
    env.set("PATH", "/nonexistent");
    // The absolute path makes this independent of the emptied PATH. An exit code comes back
    // unchanged, here 3, while -1 marks a program that could not be started and so cannot be
    // confused with an exit code.
    EXPECT_EQ(runProcess({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(runProcess({"/nonexistent/program"}), -1);
    EXPECT_FALSE(openFolder("/tmp")) << "no xdg-open in an empty PATH";
    EXPECT_EQ(spawnProcess({}), -1);
}

TEST(OpenFolder, HooksRecordInsteadOfRunning) {
    std::vector<std::string> seen;
    // The hook stands in for the launch, and its 0 is what makes openFolder report success. It
    // writes to a local by reference, so it has to be cleared before the test ends.
    setProcessLauncherHookForTest([&](const std::vector<std::string>& argv) {
        seen = argv;
        return 0;
    });
    EXPECT_TRUE(openFolder("/x y/"));
    setProcessLauncherHookForTest({});
    EXPECT_EQ(seen, (std::vector<std::string>{"xdg-open", "/x y/"}));

    // Without a hook a compiled script is not run and the answer is false; with one, the hook's
    // own result is returned.
    EXPECT_FALSE(runCompiledScript("/some/script.scpt"));
    std::string scriptSeen;
    setScriptRunnerHookForTest([&](const std::string& p) {
        scriptSeen = p;
        return true;
    });
    EXPECT_TRUE(runCompiledScript("/some/script.scpt"));
    setScriptRunnerHookForTest({});
    EXPECT_EQ(scriptSeen, "/some/script.scpt");
}

TEST(SystemInfo, ReadsEachFactFromItsSource) {
    zent::test::TempDir tmp("zent-svc");
    const std::string dir = tmp.path();
    SystemInfoSources src{dir + "/cpuinfo", dir + "/product_name", dir + "/os-release"};
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // they are read. The first model name ends in a space that the wanted value lacks, just as the
    // quotes around VERSION_ID are absent from the wanted 12.
    std::ofstream(src.cpuinfo)
        << "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 2.00GHz \n"
           "processor\t: 1\nmodel name\t: Test CPU @ 2.00GHz\n";
    std::ofstream(src.dmiProductName) << "ThinkPad X1\n";
    std::ofstream(src.osRelease) << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n";
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    struct Case {
        const char* name;
        std::string want;
    } cases[] = {
        {"hw.machine", u.machine},       {"kern.osrelease", u.release},
        {"hw.model", "ThinkPad X1"},     {"machdep.cpu.brand_string", "Test CPU @ 2.00GHz"},
        {"kern.osproductversion", "12"},
    };
    for (const auto& c : cases) {
        // The old text shows that a successful read replaces the value; after the unknown name
        // below, the same start must end up empty.
        std::string v = "stale";
        EXPECT_TRUE(getSystemProperty(c.name, v, src)) << c.name;
        EXPECT_EQ(v, c.want) << c.name;
    }
    std::string v = "stale";
    EXPECT_FALSE(getSystemProperty("hw.unknown", v, src));
    EXPECT_EQ(v, "");
    SystemInfoSources missing{dir + "/none", dir + "/none", dir + "/none"};
    for (const char* name : {"hw.model", "machdep.cpu.brand_string", "kern.osproductversion"}) {
        EXPECT_FALSE(getSystemProperty(name, v, missing)) << name;
        EXPECT_EQ(v, "");
    }
}

TEST(Microphone, LinuxIsAuthorisedAndAnswersOnAnotherThread) {
    EXPECT_EQ(microphonePermission().authorizationStatus(), kMicrophoneAuthorized);
    std::mutex m;
    std::condition_variable cv;
    bool called = false, granted = false;
    std::thread::id where;
    microphonePermission().requestAccess([&](bool g) {
        std::lock_guard lock(m);
        called = true;
        granted = g;
        where = std::this_thread::get_id();
        cv.notify_all();
    });
    // The answer may arrive before this thread waits. The predicate checks the flag under the
    // mutex, so an early notification is not lost.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return called; }));
    EXPECT_TRUE(granted);
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(Microphone, SimulatedPermissionCanBeRefusedAndIsInstallable) {
    auto sim = std::make_shared<zent::pal::testing::SimMicrophonePermission>();
    installMicrophonePermission(sim);
    sim->setStatus(kMicrophoneDenied);
    EXPECT_EQ(microphonePermission().authorizationStatus(), kMicrophoneDenied);
    sim->setAnswer(false);
    std::atomic<int> answers{0};
    std::thread::id where;
    microphonePermission().requestAccess([&](bool g) {
        where = std::this_thread::get_id();
        // A refusal adds 1 and a grant adds 10, so the sum tells which answers came and how often:
        // 1 after the refusal, then 11 after the grant. Two refusals would give 2.
        answers += g ? 10 : 1;
    });
    // Joining comes before the reads: it ensures that the callback has run and makes its plain
    // write to the thread id visible here.
    sim->joinCompletions();
    EXPECT_EQ(answers, 1);
    EXPECT_NE(where, std::this_thread::get_id());
    sim->setAnswer(true);
    microphonePermission().requestAccess([&](bool g) { answers += g ? 10 : 1; });
    sim->joinCompletions();
    EXPECT_EQ(answers, 11);
    // The status was set to denied and not set again; the granted request alone moved it to
    // authorised.
    EXPECT_EQ(microphonePermission().authorizationStatus(), kMicrophoneAuthorized);
    // The installed object is shared by the whole process, so the simulation is taken out again
    // for the tests that follow.
    installMicrophonePermission(nullptr);
}

}  // namespace
