// outswitcher as a real process against a private sound server: a stub parent starts it as the
// capture library does, the test ends the parent and checks the default output and the session
// log. The test process makes itself the subreaper, so that the orphaned helper is handed to it
// and can be waited for (nothing is left running).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Eventually.h"
#include "PulseServerFixture.h"
#include "TempDir.h"
#include "TestPaths.h"
#include "zent/pal/preferences.h"
#include "zent/pal/pulse_audio_hardware.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zent::test::eventually;

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The saved id as the helper logs it: a 32-bit device id read as a signed int.
std::string asSigned(uint32_t id) { return std::to_string(static_cast<int32_t>(id)); }

class OutSwitcherTest : public zent::test::PulseServerTest {
protected:
    void SetUp() override {
        PulseServerTest::SetUp();
        if (HasFatalFailure()) return;
        tmp_ = std::make_unique<zent::test::TempDir>("outswitcher-home");
        home_ = tmp_->path();
        ASSERT_EQ(mkdir((home_ + "/Desktop").c_str(), 0755), 0);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        subreaper_ = true;
        builtin_ = zent::pal::pulseDeviceId(true, "builtin_output");
        loopback_ = zent::pal::pulseDeviceId(true, "zentrok_audio_device");
        ASSERT_EQ(pactl({"set-default-sink", "zentrok_audio_device"}).status, 0);
        ASSERT_EQ(defaultSink(), "zentrok_audio_device");
    }

    void TearDown() override {
        stub_.closeStdin();
        stub_.wait(10s);
        if (helper_ > 0 && !helperReaped_) {
            // Only the helper this test started, by its pid.
            if (waitExit(helper_, 100ms) == kStillRunning) {
                kill(helper_, SIGKILL);
                waitExit(helper_, 10s);
            }
        }
        if (subreaper_) prctl(PR_SET_CHILD_SUBREAPER, 0);
        tmp_.reset();
        PulseServerTest::TearDown();
    }

    std::string logPath() const { return home_ + "/Desktop/out_switcher_debug.log"; }
    std::string prefsPath() const { return home_ + "/.config/zentrok/preferences"; }

    std::vector<std::string> logLines() const {
        std::ifstream in(logPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int countLines(const std::string& text) const {
        int n = 0;
        for (const auto& l : logLines()) n += l == text;
        return n;
    }
    std::string defaultSink() const { return trim(pactl({"get-default-sink"}).out); }

    // The environment of the host: this one's, with the test's home folder and sound server.
    std::vector<std::string> hostEnvironment(bool withHome) const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
                v.rfind("PULSE_SERVER=", 0) == 0)
                continue;
            env.push_back(v);
        }
        if (withHome) env.push_back("HOME=" + home_);
        env.push_back("PULSE_SERVER=" + server().server());
        return env;
    }

    // Starts the stub parent (through argv prefix, if any) and reads the helper's pid.
    void startHost(const std::vector<std::string>& env, const std::vector<std::string>& prefix = {},
                   const std::string& uid = "",
                   const std::string& program = zent::test::outDir() + "/outswitcher") {
        std::vector<std::string> argv = prefix;
        argv.push_back(zent::test::testBinDir() + "/outswitcher_stub_parent");
        argv.push_back(program);
        if (!uid.empty()) argv.push_back(uid);

        zent::test::ChildOptions options;
        options.wholeEnv = env;
        options.pipeStdin = options.pipeStdout = true;
        started_ = Clock::now();
        ASSERT_TRUE(stub_.start(argv, options)) << "cannot start " << argv[0];
        const std::string line = stub_.readLine(20s).value_or("");
        stub_.closeStdout();
        helper_ = std::atoi(line.c_str());
        ASSERT_GT(helper_, 0) << "the stub parent did not start the helper";
    }

    // The host ends: its input closes and the stub exits (it stays unreaped until reapHost).
    void endHost() { stub_.closeStdin(); }
    void reapHost() { ASSERT_EQ(stub_.wait(10s), std::optional<int>(0)); }

    static constexpr int kStillRunning = -1000;
    // Exit status of a child, -2 when it did not exit normally, kStillRunning at the deadline.
    // The helper becomes a child of this process only when its parent is gone.
    int waitExit(pid_t pid, std::chrono::milliseconds limit) {
        int result = kStillRunning;
        eventually(
            [&] {
                int status = 0;
                pid_t r = waitpid(pid, &status, WNOHANG);
                if (r == pid) {
                    result = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
                    return true;
                }
                return false;
            },
            limit);
        return result;
    }
    int waitHelperExit(std::chrono::milliseconds limit) {
        int status = waitExit(helper_, limit);
        if (status != kStillRunning) helperReaped_ = true;
        return status;
    }

    // Checks a whole session: the opening lines, the parent lines, then `tail` exactly.
    void expectSession(const std::vector<std::string>& lines, size_t from, int minParentLines,
                       const std::vector<std::string>& tail) {
        ASSERT_GE(lines.size(), from + 2);
        EXPECT_EQ(lines[from], "==================== NEW SESSION ====================");
        EXPECT_EQ(lines[from + 1], "ppid: " + std::to_string(hostPid_));
        size_t i = from + 2;
        int parentLines = 0;
        while (i < lines.size() && lines[i] == "parent is running") ++i, ++parentLines;
        EXPECT_GE(parentLines, minParentLines);
        std::vector<std::string> rest(lines.begin() + static_cast<long>(i), lines.end());
        EXPECT_EQ(rest, tail);
    }

    std::vector<std::string> switchLines(const std::string& last,
                                         const std::vector<std::string>& restore) const {
        std::vector<std::string> lines{
            "get_last_selected_audio_device_id()",
            "read from preferences: " + last,
            "[MAIN] About to switch devices - current: " + std::to_string(loopback_) + ", last: " + last,
        };
        lines.insert(lines.end(), restore.begin(), restore.end());
        lines.insert(lines.end(), {
                                      "[recoverPlayVol] Volume recovery is completely disabled.",
                                      "[MAIN] Session ended",
                                      "==================== END SESSION ====================",
                                  });
        return lines;
    }
    std::vector<std::string> setLines(const std::string& id, const std::string& status) const {
        return {"set " + id + " as default audio device, pid: " + std::to_string(helper_),
                "status: " + status};
    }

    std::unique_ptr<zent::test::TempDir> tmp_;
    std::string home_;
    bool subreaper_ = false;
    uint32_t builtin_ = 0, loopback_ = 0;
    zent::test::ChildProcess stub_;
    pid_t helper_ = -1, hostPid_ = -1;
    bool helperReaped_ = false;
    Clock::time_point started_;
};

TEST_F(OutSwitcherTest, RestoresTheSavedOutputOnceTheParentHasEnded) {
    ASSERT_TRUE(zent::pal::writeIntPreference(zent::pal::kSelectedAudioDeviceKey, builtin_, prefsPath()));
    startHost(hostEnvironment(true));
    hostPid_ = stub_.pid();

    // While the parent lives: one line a second and no switch.
    ASSERT_TRUE(eventually([&] { return countLines("parent is running") >= 3; }, 20s)) << logLines().size();
    EXPECT_GE(Clock::now() - started_, 2500ms) << "checks came faster than once a second";
    EXPECT_EQ(countLines("get_last_selected_audio_device_id()"), 0);
    EXPECT_EQ(defaultSink(), "zentrok_audio_device");

    // The parent ends but stays unreaped (it still answers kill): the helper notices anyway.
    const auto ended = Clock::now();
    endHost();
    ASSERT_TRUE(eventually([&] { return defaultSink() == "builtin_output"; }, 15s));
    const auto restoredAfter = Clock::now() - ended;
    RecordProperty(
        "restored_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(restoredAfter).count()));
    EXPECT_LT(restoredAfter, 3s)
        << "restored after " << std::chrono::duration_cast<std::chrono::milliseconds>(restoredAfter).count()
        << " ms";
    EXPECT_EQ(waitHelperExit(15s), 0);
    reapHost();

    expectSession(logLines(), 0, 3, switchLines(asSigned(builtin_), setLines(asSigned(builtin_), "0")));
}

TEST_F(OutSwitcherTest, WithoutASavedDeviceRestoresNothingAndAppendsToTheLog) {
    {
        std::ofstream earlier(logPath());
        earlier << "an earlier session\n";
    }
    startHost(hostEnvironment(true));
    hostPid_ = stub_.pid();
    // The parent ends before the first check (once the helper has taken its id), and is reaped
    // at once.
    ASSERT_TRUE(eventually([&] { return countLines("ppid: " + std::to_string(hostPid_)) == 1; }, 20s));
    endHost();
    reapHost();
    EXPECT_EQ(waitHelperExit(15s), 0);

    auto lines = logLines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "an earlier session");
    // No device has the id 0: it is never asked for.
    expectSession(lines, 1, 0, switchLines("0", {"no saved output device: nothing to restore"}));
    EXPECT_EQ(defaultSink(), "zentrok_audio_device");
}

TEST_F(OutSwitcherTest, ASavedDeviceThatIsGoneGivesWayToAnExistingRealOutput) {
    // The headphones saved during the session were unplugged before the host ended: the loopback
    // device must not stay the default output.
    const uint32_t headphones = zent::pal::pulseDeviceId(true, "headphones");
    ASSERT_TRUE(zent::pal::writeIntPreference(zent::pal::kSelectedAudioDeviceKey, headphones, prefsPath()));
    startHost(hostEnvironment(true));
    hostPid_ = stub_.pid();
    ASSERT_TRUE(eventually([&] { return countLines("ppid: " + std::to_string(hostPid_)) == 1; }, 20s));
    endHost();
    ASSERT_TRUE(eventually([&] { return defaultSink() == "builtin_output"; }, 15s)) << defaultSink();
    EXPECT_EQ(waitHelperExit(15s), 0);
    reapHost();
    std::vector<std::string> restore{"saved device " + asSigned(headphones) +
                                     " is gone: the default output goes to " + asSigned(builtin_)};
    const auto set = setLines(asSigned(builtin_), "0");
    restore.insert(restore.end(), set.begin(), set.end());
    expectSession(logLines(), 0, 0, switchLines(asSigned(headphones), restore));
}

TEST_F(OutSwitcherTest, AParentItMayNotSignalStillCountsAsRunning) {
    // The helper runs as another user than its parent: kill answers "not permitted", which says
    // the parent is there.
    ASSERT_EQ(geteuid(), 0u) << "the test drops privileges for the helper and needs root";
    ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
    ASSERT_EQ(chmod((home_ + "/Desktop").c_str(), 0777), 0);
    // A copy the other user can reach, wherever the build folder lies.
    const std::string program = home_ + "/outswitcher";
    std::filesystem::copy_file(zent::test::outDir() + "/outswitcher", program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    startHost(hostEnvironment(true), {}, "65534", program);
    hostPid_ = stub_.pid();
    ASSERT_TRUE(eventually([&] { return countLines("parent is running") >= 2; }, 20s));
    EXPECT_EQ(countLines("get_last_selected_audio_device_id()"), 0);

    endHost();
    // It cannot reach this server as another user; it still ends its session and exits with 0.
    EXPECT_EQ(waitHelperExit(30s), 0);
    reapHost();
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "==================== END SESSION ====================");
    EXPECT_EQ(countLines("[MAIN] Session ended"), 1);
}

TEST_F(OutSwitcherTest, WithoutHomeTheLogGoesToTheHomeOfThePasswordDatabase) {
    // In a mount namespace of its own, the user's home folder of the password database is this
    // test's folder, so nothing outside it is written.
    ASSERT_EQ(geteuid(), 0u) << "the test mounts in a namespace of its own and needs root";
    passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string passwdHome = pw->pw_dir;
    ASSERT_TRUE(zent::pal::writeIntPreference(zent::pal::kSelectedAudioDeviceKey, builtin_, prefsPath()));
    startHost(hostEnvironment(false),
              {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
               "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", home_, passwdHome});
    hostPid_ = stub_.pid();
    ASSERT_TRUE(eventually([&] { return countLines("parent is running") >= 1; }, 20s))
        << "no session log in the password database's home";
    endHost();
    ASSERT_TRUE(eventually([&] { return defaultSink() == "builtin_output"; }, 15s));
    EXPECT_EQ(waitHelperExit(15s), 0);
    reapHost();
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "==================== END SESSION ====================");
    EXPECT_EQ(countLines("status: 0"), 1);
}

}  // namespace
