// outswitcher's functions on a simulated audio hardware: the ones the program calls with their
// log lines, and the device and volume helpers it offers without calling them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EnvGuard.h"
#include "TempDir.h"
#include "outswitcher.h"
#include "zent/pal/preferences.h"
#include "zent/pal/testing/sim_hal.h"

namespace {

using zent::pal::AudioObjectID;
using zent::pal::testing::SimDeviceSpec;
using zent::pal::testing::SimHal;
using zent::pal::testing::SimOp;

// Every test gets a simulated hardware of its own with two devices and a log file in its own
// temporary folder. The functions under test write to the global glogstream_subprocess, so the
// fixture points that stream at the file and logLines reads the file back.
class OutSwitcherHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests set these themselves.
        env_.keep("HOME");
        env_.keep("XDG_CONFIG_HOME");
        dir_ = tmp_.path();
        hal_ = std::make_shared<SimHal>();
        zent::pal::installAudioHardware(hal_);
        SimDeviceSpec out;
        out.name = "Built-in Output";
        builtin_ = hal_->addDevice(out);
        SimDeviceSpec loop;
        loop.name = "zENTROK Audio Device";
        loopback_ = hal_->addDevice(loop);
        // The loopback device starts as the default output, so a test that sets builtin_ sees a
        // real change.
        hal_->setDefaultQuietly(zent::pal::AudioDirection::Output, loopback_);
        glogstream_subprocess.open(dir_ + "/log", std::ios::out | std::ios::app);
    }
    // The stream is global and outlives the fixture: it is closed while its folder still exists,
    // and clear drops error flags that would otherwise stay on it for later use.
    void TearDown() override {
        glogstream_subprocess.close();
        glogstream_subprocess.clear();
        zent::pal::installAudioHardware(nullptr);
    }
    // Reads the file from its start each time, so the result holds every line since the file was
    // created, not just the new ones. Tests compare the whole list, which also catches extra
    // lines.
    std::vector<std::string> logLines() {
        glogstream_subprocess.flush();
        std::ifstream in(dir_ + "/log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    std::string dir_;
    std::shared_ptr<SimHal> hal_;
    AudioObjectID builtin_ = 0, loopback_ = 0;
    zent::test::EnvGuard env_;
    // Members are destroyed in reverse order, so this one goes first, after TearDown has closed
    // the log.
    zent::test::TempDir tmp_{"outswitcher-unit"};
};

// Both calls run in one process with a different HOME, so the path has to be worked out at each
// call and not kept from the first.
TEST_F(OutSwitcherHelpers, SessionLogLiesOnTheDesktopOfTheHomeFolder) {
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(sessionLogPath(), "/home/someone/Desktop/out_switcher_debug.log");
    unsetenv("HOME");
    passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(sessionLogPath(), std::string(pw->pw_dir) + "/Desktop/out_switcher_debug.log");
}

TEST_F(OutSwitcherHelpers, SavedDeviceIsReadAsASignedIntAndSetBackAsTheSameId) {
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    const std::string prefs = dir_ + "/zentrok/preferences";
    // For 3000000000 the signed reading is 3000000000 - 4294967296 = -1294967296; converting that
    // to unsigned gives 3000000000 again, so the id survives the trip through int.
    const struct {
        const char* stored;  // nullptr: no preference file at all
        int read;
    } cases[] = {
        {nullptr, 0},
        {"16777217", 16777217},
        {"3000000000", -1294967296},  // an id above 2^31 comes back as the same 32 bits
        {"-1294967296", -1294967296},
        {"not a number", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        // Removes the file of the case before; when there is none, remove just returns false.
        std::filesystem::remove(prefs);
        if (c.stored) {
            ASSERT_TRUE(zent::pal::writePreference(zent::pal::kSelectedAudioDeviceKey, c.stored, prefs));
        }
        // An open stream would keep writing to the removed file, so the log is closed and opened
        // again to create a new one. Each case then sees only its own two lines.
        std::filesystem::remove(dir_ + "/log");
        glogstream_subprocess.close();
        glogstream_subprocess.open(dir_ + "/log", std::ios::out | std::ios::app);
        EXPECT_EQ(get_last_selected_audio_device_id(), c.read);
        EXPECT_EQ(logLines(), (std::vector<std::string>{"get_last_selected_audio_device_id()",
                                                        "read from preferences: " + std::to_string(c.read)}));
    }
}

TEST_F(OutSwitcherHelpers, SetDefaultLogsTheCallAndItsStatus) {
    set_device_as_default(static_cast<int>(builtin_));
    // Id 0 names no device: the call logs the bad object status, and the default stays at builtin_
    // from the call before.
    set_device_as_default(0);
    AudioObjectID now = 0;
    hal_->getDefaultDevice(zent::pal::AudioDirection::Output, now);
    EXPECT_EQ(now, builtin_);
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "set " + std::to_string(static_cast<int>(builtin_)) +
                                  " as default audio device, pid: " + pid,
                              "status: 0",
                              "set 0 as default audio device, pid: " + pid,
                              "status: " + std::to_string(zent::pal::kAudioHardwareBadObjectError),
                          }));
    EXPECT_EQ(get_selected_audio_device_id(), builtin_);
    // A failed query gives 0, the id that stands for no device.
    hal_->failNext(SimOp::GetDefaultDevice, zent::pal::kAudioHardwareNotRunningError);
    EXPECT_EQ(get_selected_audio_device_id(), 0u);
}

// An unknown name gives -1. The exact log comparison at the end also shows that the lookups and
// getDeviceName write no lines.
TEST_F(OutSwitcherHelpers, DeviceNamesAndLookup) {
    EXPECT_EQ(get_audio_device_id("zENTROK Audio Device"), static_cast<int>(loopback_));
    EXPECT_EQ(get_audio_device_id("Built-in Output"), static_cast<int>(builtin_));
    EXPECT_EQ(get_audio_device_id("Headphones"), -1);

    SimDeviceSpec longName;
    longName.name = std::string(300, 'n');
    AudioObjectID id = hal_->addDevice(longName);
    char name[256];
    // Filled with non-zero bytes, so the terminating zero has to come from getDeviceName. It takes
    // no size: the 300-character name is cut to 255 plus the zero, so a caller needs 256 bytes.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(getDeviceName(id, name), 0);
    EXPECT_EQ(std::string(name), std::string(255, 'n'));

    showCurrentlySelectedDevice();
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"current selected device id: " + std::to_string(loopback_),
                                        "current selected device name: zENTROK Audio Device"}));
}

TEST_F(OutSwitcherHelpers, VolumeReadFromTheMainElementElseTheChannelAverage) {
    SimDeviceSpec perChannel;
    perChannel.name = "per channel";
    perChannel.mainVolume = false;
    perChannel.outputChannels = 2;
    AudioObjectID pc = hal_->addDevice(perChannel);
    ASSERT_EQ(hal_->setVolume(pc, zent::pal::kAudioObjectPropertyScopeOutput, 1,
                              zent::pal::VolumeKind::Scalar, 0.2f),
              0);
    ASSERT_EQ(hal_->setVolume(pc, zent::pal::kAudioObjectPropertyScopeOutput, 2,
                              zent::pal::VolumeKind::Scalar, 0.6f),
              0);
    SimDeviceSpec none;
    none.name = "no volume";
    none.mainVolume = false;
    none.channelVolumes = false;
    AudioObjectID nv = hal_->addDevice(none);
    ASSERT_EQ(hal_->setVolume(builtin_, zent::pal::kAudioObjectPropertyScopeOutput, 0,
                              zent::pal::VolumeKind::Scalar, 0.5f),
              0);

    float v = -1;
    EXPECT_TRUE(getDevVol(static_cast<int>(builtin_), 2, v));
    EXPECT_FLOAT_EQ(v, 0.5f);
    EXPECT_TRUE(getDevVol(static_cast<int>(pc), 2, v));
    EXPECT_FLOAT_EQ(v, 0.4f);
    EXPECT_TRUE(getDevVol(static_cast<int>(pc), 1, v));
    EXPECT_FLOAT_EQ(v, 0.2f);
    // With no main volume and a channel count of 0 there is nothing to average, so the read fails.
    EXPECT_FALSE(getDevVol(static_cast<int>(pc), 0, v));
    EXPECT_FALSE(getDevVol(static_cast<int>(nv), 2, v));
    // One failing read fails the whole call; no partial average is returned. The failure is used
    // up by it, as the later reads succeed.
    hal_->failNext(SimOp::GetVolume, zent::pal::kAudioHardwareUnspecifiedError);
    EXPECT_FALSE(getDevVol(static_cast<int>(pc), 2, v));

    // Both channels must be written: changing only the first would average (0.8 + 0.6) / 2 = 0.7,
    // only the second 0.5.
    EXPECT_TRUE(setDevVol(static_cast<int>(pc), 2, 0.8f));
    EXPECT_TRUE(getDevVol(static_cast<int>(pc), 2, v));
    EXPECT_FLOAT_EQ(v, 0.8f);
    EXPECT_TRUE(setDevVol(static_cast<int>(builtin_), 2, 0.3f));
    EXPECT_TRUE(getDevVol(static_cast<int>(builtin_), 2, v));
    EXPECT_FLOAT_EQ(v, 0.3f);
    EXPECT_FALSE(setDevVol(static_cast<int>(nv), 2, 0.3f));
    hal_->failNext(SimOp::SetVolume, zent::pal::kAudioHardwareUnspecifiedError);
    EXPECT_FALSE(setDevVol(static_cast<int>(pc), 2, 0.1f));
}

// A failed format query gives 0 channels, a count with which getDevVol fails on a device that has
// no main volume.
TEST_F(OutSwitcherHelpers, ChannelsOfTheOutputStream) {
    EXPECT_EQ(get_dev_channel(static_cast<int>(builtin_)), 2);
    hal_->failNext(SimOp::GetStreamFormat, zent::pal::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(get_dev_channel(static_cast<int>(builtin_)), 0);
}

// Returns true although it writes nothing. The volumes are compared exactly, since an untouched
// value needs no tolerance.
TEST_F(OutSwitcherHelpers, RecoverPlayVolChangesNothing) {
    float before = -1, after = -1;
    ASSERT_TRUE(getDevVol(static_cast<int>(builtin_), 2, before));
    EXPECT_TRUE(recoverPlayVol(static_cast<int>(loopback_), static_cast<int>(builtin_)));
    ASSERT_TRUE(getDevVol(static_cast<int>(builtin_), 2, after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"[recoverPlayVol] Volume recovery is completely disabled."});
}

TEST(OutSwitcherParent, GoneOnlyWhenNoSuchProcess) {
    EXPECT_FALSE(is_process_running(getpid()));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stream buffers copied from the test process.
    if (child == 0) _exit(0);
    // A child that ended but is not reaped still exists.
    int status = 0;
    siginfo_t info{};
    // WNOWAIT waits for the child's end but leaves it unreaped, so its pid still exists for the
    // next check; only the waitpid after that releases it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(is_process_running(child));
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(is_process_running(child));
}

}  // namespace
