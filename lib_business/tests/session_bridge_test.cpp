// The host bridge: every local command's result and effect, pass-through of texts and commands,
// the poll of the host queue, the callback registration and the once-only start-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioSaveManager.h"
#include "DeviceVolumeReceiver.h"
#include "EnvGuard.h"
#include "OutputCapture.h"
#include "RecordSave.h"
#include "TempDir.h"
#include "ThreadStartFailure.h"
#include "session_test_support.h"
#include "zent/pal/audio_hardware.h"
#include "zent/pal/process.h"
#include "zent/pal/testing/sim_hal.h"

using namespace sessiontest;

namespace {

using Calls = std::vector<std::string>;
using zent::test::ScopedEnv;
namespace fs = std::filesystem;

// A home folder of the test's own, removed at the end.
class TempHome {
public:
    explicit TempHome(const std::string& leaf = "home") : root_(dir_.path()), home_(root_ + "/" + leaf) {
        fs::create_directories(home_);
    }
    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }

private:
    zent::test::TempDir dir_{"session-bridge"};
    std::string root_, home_;
};

class BridgeTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        zent::session::resetStartUpForTest();
        home_ = std::make_unique<TempHome>();
        homeEnv_ = std::make_unique<ScopedEnv>("HOME", home_->home());
        configEnv_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home_->home() + "/.config");
        sim_ = std::make_shared<zent::pal::testing::SimHal>();
        zent::pal::installAudioHardware(sim_);
        zent::pal::testing::SimDeviceSpec spec;
        spec.name = "Built-in Output";
        sim_->addDevice(spec);
        spec.name = zent::pal::kLoopbackDeviceName;
        loopback_ = sim_->addDevice(spec);
        zent::pal::setProcessLauncherHookForTest([](const std::vector<std::string>& argv) {
            std::string line = "spawn";
            for (const auto& a : argv) line += " [" + a + "]";
            logCall(line);
            return 0;
        });
        zent::pal::setScriptRunnerHookForTest([](const std::string& path) {
            logCall("script " + path);
            return false;
        });
    }
    void TearDown() override {
        zent::pal::setProcessLauncherHookForTest({});
        zent::pal::setScriptRunnerHookForTest({});
        // The start-up's watcher is the process's; drop it so the next test starts clean.
        if (DeviceVolumeReceiver* receiver = volumeReceiverPtr.exchange(nullptr)) delete receiver;
        zent::pal::installAudioHardware(nullptr);
        zent::session::resetStartUpForTest();
        configEnv_.reset();
        homeEnv_.reset();
        home_.reset();
        SessionTest::TearDown();
    }

    std::unique_ptr<TempHome> home_;
    std::unique_ptr<ScopedEnv> homeEnv_, configEnv_;
    std::shared_ptr<zent::pal::testing::SimHal> sim_;
    zent::pal::AudioObjectID loopback_ = 0;
};

struct CommandCase {
    const char* name;
    std::string message;
    int type;
    bool linkWorking;
    bool peerWorking;
    int result;
    Calls calls;
};

TEST_F(BridgeTest, LocalCommandsAndPassThrough) {
    const std::string history = home_->home() + "/Documents/Zentrok/Quorvane/History/";
    const std::vector<CommandCase> table = {
        {"test command", "TestObtainHidMsg", 0, true, true, 0, {}},
        {"give up the link", "hid_pipe_giveup", 0, true, true, 0, {"link.giveup"}},
        {"link working", "hid_pipe_isWorking", 0, true, false, 1, {}},
        {"link down", "hid_pipe_isWorking", 0, false, false, 0, {}},
        {"peer working", "hid_opposite_isWorking", 0, true, true, 1, {}},
        {"peer silent", "hid_opposite_isWorking", 0, true, false, 0, {}},
        {"microphone settings page", "go_to_win_microphone_setting_page", 0, true, true, 0, {}},
        {"history folder", "history", 0, true, true, 0, {"spawn [xdg-open] [" + history + "]"}},
        {"jump to program", "jump_to_exe", 0, true, true, 0, {}},
        {"agreement", "pc_agree_agreementPolicy", 0, true, true, 0, {}},
        {"unknown command", "hid_pipe_restart", 0, true, true, 0, {}},
        {"a trailing blank matches nothing", "hid_pipe_isWorking ", 0, true, true, 0, {}},
        {"capitals match nothing", "HID_PIPE_ISWORKING", 0, true, true, 0, {}},
        {"compared up to the first NUL", std::string("hid_pipe_isWorking\0tail", 23), 0, true, true, 1, {}},
        {"setup in capitals", "HID_PIPE_SETUP", 0, true, true, 0, {}},
        {"text to the device", "{\"tag\":\"pc_x\"}", 2, true, true, 0, {"device str {\"tag\":\"pc_x\"}"}},
        {"command to the device", "start", 3, true, true, 0, {"device cmd start"}},
        {"type 2 even when it names a command",
         "hid_pipe_isWorking",
         2,
         true,
         true,
         0,
         {"device str hid_pipe_isWorking"}},
        {"type 1 is ignored", "hid_pipe_isWorking", 1, true, true, 0, {}},
        {"type 4 is ignored", "hid_pipe_giveup", 4, true, true, 0, {}},
        {"type 6 is ignored", "hid_pipe_giveup", 6, true, true, 0, {}},
        {"a negative type is ignored", "hid_pipe_giveup", -3, true, true, 0, {}},
        {"type 5 is ignored", "hid_pipe_giveup", 5, true, true, 0, {}},
    };
    for (const CommandCase& c : table) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(rec().mutex);
            rec().linkWorking = c.linkWorking;
            rec().oppositeWorking = c.peerWorking;
        }
        EXPECT_EQ(bridge_invoke_int(c.message, c.type), c.result);
        EXPECT_EQ(rec().takeCalls(), c.calls);
    }
}

TEST_F(BridgeTest, QuietTypeLogsNothingOtherTypesOneLine) {
    struct LogCase {
        int type;
        size_t lines;
    };
    for (const LogCase& c : {LogCase{5, 0}, LogCase{1, 1}, LogCase{4, 1}, LogCase{-1, 1}, LogCase{0, 1}}) {
        SCOPED_TRACE(c.type);
        ::testing::internal::CaptureStderr();
        bridge_invoke_int("TestObtainHidMsg", c.type);
        const std::string log = ::testing::internal::GetCapturedStderr();
        size_t lines = 0;
        for (size_t at = log.find("bridge_invoke_int() msgType: "); at != std::string::npos;
             at = log.find("bridge_invoke_int() msgType: ", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, c.lines) << log;
    }
}

TEST_F(BridgeTest, CollapseToCollectRunsTheScriptBesideTheLibrariesAndAlwaysGivesZero) {
    // The session core is linked into this program here: its folder is the libraries' folder.
    const std::string folder = fs::canonical("/proc/self/exe").parent_path().string();
    // The working directory has no say in where the script is looked for.
    const fs::path workingDirectory = fs::current_path();
    fs::current_path(home_->root());
    EXPECT_EQ(bridge_invoke_int("collapse_to_collect", 0), 0);
    fs::current_path(workingDirectory);
    EXPECT_EQ(rec().takeCalls(), Calls{"script " + folder + "/../Resources/osascript.scpt"});
}

TEST_F(BridgeTest, PollReturnsQueuedTextsOldestFirst) {
    EXPECT_EQ(bridge_invoke_str("GetHidMsg()", 0), "");
    onHidDataMessageReceived("{\"tag\":\"a\"}");
    onHidCmdMessageReceived("b");
    EXPECT_EQ(bridge_invoke_str("GetHidMsg", 0), "");  // the name without its parentheses
    EXPECT_EQ(bridge_invoke_str("GetHidMsg() ", 0), "");
    EXPECT_EQ(bridge_invoke_str("GetHidMsg()", 7), "{\"tag\":\"a\"}");  // the type is only logged
    EXPECT_EQ(bridge_invoke_str("GetHidMsg()", 0), "b");
    EXPECT_EQ(bridge_invoke_str("GetHidMsg()", 0), "");
}

TEST_F(BridgeTest, PollKeepsTheNewestFifty) {
    for (int i = 1; i <= 51; ++i) onHidCmdMessageReceived(std::to_string(i).c_str());
    for (int i = 2; i <= 51; ++i) EXPECT_EQ(bridge_invoke_str("GetHidMsg()", 0), std::to_string(i));
    EXPECT_EQ(bridge_invoke_str("GetHidMsg()", 0), "");
}

TEST_F(BridgeTest, CallbackRegistration) {
    js_callback.store(nullptr);
    onHidCmdMessageReceived("before");
    EXPECT_EQ(bridge_set_callback_func(hostCallback), 0);
    onHidCmdMessageReceived("after");
    EXPECT_EQ(bridge_set_callback_func(nullptr), 0);
    onHidCmdMessageReceived("silenced");
    busnHidPipeOnEventNotify(1);
    EXPECT_EQ(rec().takeCalls(), Calls{"host 3 after"});
    // Everything was queued all the same.
    EXPECT_EQ(bridge_invoke_str("GetHidMsg()", 0), "before");
    EXPECT_EQ(bridge_invoke_str("GetHidMsg()", 0), "after");
    EXPECT_EQ(bridge_invoke_str("GetHidMsg()", 0), "silenced");
}

TEST_F(BridgeTest, TheHostMayCallTheBridgeFromItsCallback) {
    // The message is queued before the host hears of it, and no lock is held while it does.
    static std::string polledInside;
    bridge_set_callback_func([](std::string, int) { polledInside = bridge_invoke_str("GetHidMsg()", 0); });
    onHidDataMessageReceived("{\"tag\":\"x\"}");
    EXPECT_EQ(polledInside, "{\"tag\":\"x\"}");
    busnNotifyJsAppHint("h");
    EXPECT_EQ(polledInside, "{\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"h\"\n}");
}

TEST_F(BridgeTest, StartUpRunsOnceInOrder) {
    EXPECT_EQ(bridge_invoke_int("hid_pipe_setup", 0), 0);
    const Calls expected = {
        "logger.init com.zentrok.marlivox.macos.lumeret.desk " + home_->home() +
            "/Documents/Zentrok/Quorvane/Log/",
        "link.setCallbackReadStr onHidDataMessageReceived",
        "link.setCallbackReadCmd onHidCmdMessageReceived",
        "link.setCallbackEventNotify busnHidPipeOnEventNotify",
        "link.setCallbackReadBin onHidBinMessageReceived",
        "link.setup",
        "capture.init",
        "obtainCapturer 0",
        "setAudioDataCaptureCb 0 speaker",
        "setCaptureErrorCb 0 onCaptureError",
        "startCapture 0",
        "saver.init",
    };
    EXPECT_EQ(rec().takeCalls(), expected);
    EXPECT_NE(pOutputEncoderHandle, nullptr);
    EXPECT_NE(pMicEncoderHandle, nullptr);
    ASSERT_NE(volumeReceiverPtr.load(), nullptr);

    // A second start-up does nothing.
    DeviceVolumeReceiver* watcher = volumeReceiverPtr.load();
    EXPECT_EQ(bridge_invoke_int("hid_pipe_setup", 0), 0);
    EXPECT_TRUE(rec().takeCalls().empty());
    EXPECT_EQ(volumeReceiverPtr.load(), watcher);

    // The watcher reports to the host: once the device selects the sound output, a low loopback
    // volume reaches the host through the listener.
    onHidDataMessageReceived(R"({"tag":"app_currVoiceStreamType","data":{"streamType":2}})");
    rec().takeCalls();
    setClockSec(100);
    sim_->userChangesVolume(loopback_, zent::pal::kAudioObjectPropertyScopeOutput, 0.25f);
    sim_->drainNotifications();
    EXPECT_EQ(rec().takeCalls(),
              Calls{"host 2 {\n\t\"tag\":\t\"pc_volume_notify\",\n\t\"data\":\t\"0.250000\"\n}"});
}

TEST_F(BridgeTest, GiveUpStopsOnlyTheLink) {
    bridge_invoke_int("hid_pipe_setup", 0);
    rec().takeCalls();
    bridge_invoke_int("hid_pipe_giveup", 0);
    EXPECT_EQ(bridge_invoke_int("hid_pipe_setup", 0), 0);  // the link is not started again
    EXPECT_EQ(rec().takeCalls(), Calls{"link.giveup"});
}

// With no thread to be had, a history writer says so in one line and stays off; nothing escapes
// to the host or to the link's receive thread (an exception there ends the process), and the
// session goes on: the start-up completes, device texts reach the host, the uplink sends the
// captured sound. The MP3 saver's worker starts at the start-up, the transcript writer with the
// first app_info; each case runs that writer for real, the rest of the session on fakes.
struct NoThreadCase {
    const char* name;
    bool realSaver;
    bool realTranscript;
    const char* line;
};

// The child's verdict: its exit status.
int runSessionWithoutThreads(const NoThreadCase& c) {
    zent::session::SessionPorts ports = fakePorts();
    const zent::session::SessionPorts real = zent::session::realSessionPorts();
    if (c.realSaver) ports.saver = real.saver;
    if (c.realTranscript) ports.record = real.record;
    zent::session::sessionPorts() = ports;
    auto err = std::make_unique<zent::test::OutputCapture>();  // its reader starts while threads still can
    if (!zent::test::failThreadStarts()) return 3;

    const int setUp = bridge_invoke_int("hid_pipe_setup", 0);
    const bool watcher = volumeReceiverPtr.load() != nullptr;
    mIsOppositeWorking.store(true);
    const std::string appInfo = R"({"tag":"app_info","data":"{\"appId\":\"ZWKYSPE7\",\"sn\":\"SN-1\"}"})";
    const std::string otherApp = R"({"tag":"app_info","data":"{\"appId\":\"J2TWAV7Z\",\"sn\":\"SN-1\"}"})";
    const std::string sentence =
        R"({"tag":"onTransSentence","data":{"sid":"1","recText":"你好。","transText":"Hello.",)"
        R"("langSrc":"zh","langDst":"en","micIndex":"0"}})";
    const std::string ended = R"({"tag":"app_transServiceState","data":"0"})";
    for (const std::string& text : {appInfo, std::string(R"({"tag":"app_transServiceState","data":"2"})"),
                                    sentence, otherApp, sentence}) {
        onHidDataMessageReceived(text.c_str());
    }
    const std::string pcm = tonePcm(6400, 440.0);
    onSpeakerAudioDataCapture(pcm.data(), static_cast<int>(pcm.size()));
    // Nothing waits for a writer that is not there.
    const bool nothingQueued =
        c.realSaver ? AudioSaveManager::getInstance()->waitUntilIdle(std::chrono::milliseconds(0))
                    : RecordSave::waitWriterIdleForTest(std::chrono::milliseconds(0));
    onHidDataMessageReceived(ended.c_str());
    const std::string log = err->text();
    err.reset();

    size_t lines = 0;
    for (size_t at = log.find(c.line); at != std::string::npos; at = log.find(c.line, at + 1)) ++lines;
    const auto calls = rec().takeCalls();
    const bool forwarded = std::find(calls.begin(), calls.end(), "host 2 " + ended) != calls.end();
    const size_t blocks = rec().blockBytes().size();
    std::fprintf(stderr,
                 "set-up %d, watcher %d, failure lines %zu, nothing queued %d, last text forwarded %d, "
                 "uplink blocks %zu\n",
                 setUp, watcher, lines, nothingQueued, forwarded, blocks);
    std::fprintf(stderr, "log:\n%s\n", log.c_str());
    std::fflush(stderr);
    return setUp == 0 && watcher && lines == 1 && nothingQueued && forwarded && blocks > 0 ? 0 : 1;
}

TEST_F(BridgeTest, HistoryWriterWithoutAThreadStaysOffAndTheSessionGoesOn) {
    const NoThreadCase cases[] = {
        {"MP3 saver's worker", true, false,
         "I [AUDIO_SAVE] cannot start the worker thread: Resource temporarily unavailable\n"},
        {"transcript writer", false, true,
         "I [RECORD_SAVE] cannot start the writer thread: Resource temporarily unavailable\n"},
    };
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh, without threads
    for (const NoThreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                const int status = runSessionWithoutThreads(c);
                home_.reset();  // the child's own home folder
                std::_Exit(status);
            },
            ::testing::ExitedWithCode(0), "");
    }
    GTEST_FLAG_SET(death_test_style, savedStyle);
}

// The history folder goes to the file browser as one argument: the Documents path may hold
// blanks, quotes and shell syntax, none of which may run anything.
TEST(BridgeHistory, HostileDocumentsPathReachesTheBrowserWholeAndRunsNothing) {
    TempHome home("it's a \"home\" $(touch pwned) ; touch pwned2 `touch pwned3`");
    ASSERT_FALSE(home.root().empty());
    const std::string bin = home.root() + "/bin";
    fs::create_directories(bin);
    const std::string argvFile = home.root() + "/argv";
    {
        // A stand-in file browser that writes each argument on a line of its own.
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << argvFile
               << ".part\"\nmv \"" << argvFile << ".part\" \"" << argvFile << "\"\n";
    }
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    {
        ScopedEnv homeEnv("HOME", home.home());
        ScopedEnv configEnv("XDG_CONFIG_HOME", home.home() + "/.config");
        ScopedEnv pathEnv("PATH", bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
        EXPECT_EQ(bridge_invoke_int("history", 0), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(argvFile) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(argvFile)) << "the file browser was not started";
    std::ifstream in(argvFile);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    EXPECT_EQ(args, std::vector<std::string>{home.home() + "/Documents/Zentrok/Quorvane/History/"});
    for (const char* f : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(home.root() + "/" + f)) << f;
        EXPECT_FALSE(fs::exists(f)) << f;
    }
}

}  // namespace
