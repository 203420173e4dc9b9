// The system and device inventory, the loopback device provisioning and the helper's start, on
// the simulated hardware.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "AudioUtils.h"
#include "OsInfoUtils.h"
#include "capture_test_support.h"
#include "init_module.h"

namespace {

using namespace soundtap_test;
using zent::pal::SampleRateRange;

// Rate ranges per device (the simulated hardware reports one fixed rate).
class RangedHal : public SimHal {
public:
    // Keyed by device id. A device without an entry keeps the answer of SimHal, so a test has to
    // fill in only the device it asks about.
    std::map<AudioObjectID, std::vector<SampleRateRange>> ranges;
    zent::pal::OSStatus getAvailableSampleRates(AudioObjectID device, zent::pal::AudioScope scope,
                                                std::vector<SampleRateRange>& out) override {
        // The scope plays no part in the look-up: a device with an entry reports the same ranges
        // for input and output.
        auto it = ranges.find(device);
        if (it == ranges.end()) return SimHal::getAvailableSampleRates(device, scope, out);
        out = it->second;
        return 0;
    }
};

class InventoryTest : public SimAudioTest {
protected:
    void SetUp() override {
        // Must exist before the base SetUp, because addDevices copies this pointer into hal.
        ranged = std::make_shared<RangedHal>();
        SimAudioTest::SetUp();
        // Installed after the base SetUp, so that this object is the hardware in effect when the
        // test body begins.
        zent::pal::installAudioHardware(ranged);
    }
    void addDevices() override {
        // The swap comes before the base call so that the usual devices are added to the ranged
        // hardware. Ids such as headphones and calls through hal then refer to the same object as
        // ranged.
        hal = ranged;
        SimAudioTest::addDevices();
    }
    // Runs f at once and returns what it printed. Captures cannot be nested, so f must not start
    // one itself.
    std::string stdoutOf(const std::function<void()>& f) {
        testing::internal::CaptureStdout();
        f();
        // The text may still sit in the C library's buffer. Without the flush it could be missing
        // here and turn up in a later capture.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::shared_ptr<RangedHal> ranged;
};

// One device's reported ranges and what the inventory should make of them. The expected rates are
// in ascending order, whatever the order of the ranges; a single fixed rate is a range with equal
// ends.
struct RateCase {
    const char* name;
    std::vector<SampleRateRange> ranges;
    std::vector<uint32_t> rates;
    uint32_t preferred;
};

class InventoryRates : public InventoryTest, public testing::WithParamInterface<RateCase> {};

TEST_P(InventoryRates, StandardRatesWithinTheRangesAndThePreferredRate) {
    const RateCase& c = GetParam();
    // Set before the query, since getDeviceInfo reads the ranges while it probes.
    ranged->ranges[headphones] = c.ranges;
    DeviceInfo info = OsInfoUtils::getDeviceInfo(headphones);
    EXPECT_TRUE(info.probed);
    EXPECT_EQ(info.sampleRates, c.rates);
    EXPECT_EQ(info.preferredSampleRate, c.preferred);
}

// Ranges with different ends are intersected: 8000-48000 and 16000-96000 leave 16000-48000, so
// 8000 to 11025 and everything above 48000 drop out. Single rates are added instead: 22050 joins
// the rates of 8000-16000 although it lies outside that range. The preferred rate follows the
// reported order: after 48000, neither 44100 (lower) nor 96000 (above the limit) replaces it.
INSTANTIATE_TEST_SUITE_P(
    Devices, InventoryRates,
    testing::Values(RateCase{"ContinuousRange",
                             {{8000, 96000}},
                             {8000, 9600, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000},
                             48000},
                    RateCase{"OneRate", {{44100, 44100}}, {44100}, 44100},
                    RateCase{"SeveralRatesPreferTheHighestUpTo48000",
                             {{48000, 48000}, {44100, 44100}, {96000, 96000}},
                             {44100, 48000, 96000},
                             48000},
                    // The first rate is preferred while none better (at most 48000, higher) follows.
                    RateCase{"AHighFirstRateStays", {{96000, 96000}, {44100, 44100}}, {44100, 96000}, 96000},
                    RateCase{"RangesIntersect",
                             {{8000, 48000}, {16000, 96000}},
                             {16000, 22050, 32000, 44100, 48000},
                             48000},
                    RateCase{"SingleRatesAndARange",
                             {{22050, 22050}, {8000, 16000}},
                             {8000, 9600, 11025, 16000, 22050},
                             22050},
                    RateCase{"FractionalEndsAreCut", {{7999.9, 16000.7}}, {8000, 9600, 11025, 16000}, 16000}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST_F(InventoryTest, LogsTheSystemAndEveryDeviceInIdTextOrder) {
    // A manufacturer and a rate of its own make this entry easy to tell from those of the standard
    // devices.
    SimDeviceSpec acme = outputSpec("Headset");
    acme.manufacturer = "Acme";
    acme.sampleRate = 44100;
    AudioObjectID headset = hal->addDevice(acme);
    startLogCapture();
    std::string out = stdoutOf([] { OsInfoUtils::printOsInfo(); });
    std::string log = stopLogCapture();
    // Four standard devices plus the headset. The count covers outputs as well, in spite of the
    // word input.
    EXPECT_NE(out.find("find input size:5\n"), std::string::npos) << out;
    EXPECT_NE(log.find("I [OsInfoUtils] System Info:\nModel: "), std::string::npos) << log;
    EXPECT_NE(log.find("\nKernReleaseVer: "), std::string::npos);
    // The headset is not the first device in the log, yet its text starts with the AudioDevices
    // heading: each device is a log entry of its own, not a row under one shared heading.
    std::string entry =
        "I [OsInfoUtils] AudioDevices:\nAudioDeviceId: " + std::to_string(headset) +
        "\nDeviceName: Acme: Headset\nIsDefaultOutput: 0\nIsDefaultInput: 0\nOutputChannels: 2\n"
        "InputChannels: 2\nSampleRate: 44100\nBitsPerChannel: 16\n";
    EXPECT_NE(log.find(entry), std::string::npos) << log;
    // With an empty manufacturer the separator stays, so the name begins with a colon.
    std::string output = "AudioDeviceId: " + std::to_string(builtinOutput) +
                         "\nDeviceName: : Built-in Output\nIsDefaultOutput: 1\nIsDefaultInput: 0\n";
    EXPECT_NE(log.find(output), std::string::npos) << log;
    EXPECT_NE(
        log.find(
            "\nDeviceName: : Built-in Microphone\nIsDefaultOutput: 0\nIsDefaultInput: 1\nOutputChannels: 0\n"
            "InputChannels: 1\nSampleRate: 44100\n"),
        std::string::npos);
    // Map order: the ids' decimal texts.
    EXPECT_LT(log.find("AudioDeviceId: " + std::to_string(builtinOutput)),
              log.find("AudioDeviceId: " + std::to_string(headset)));
}

TEST_F(InventoryTest, AMachineWithOneDeviceHasNoDefaults) {
    // Leaves only the built-in output.
    for (AudioObjectID id : {loopback, mic, headphones}) hal->removeDevice(id);
    // The answer is 0 although an output device is still present, so 0 here does not mean that the
    // machine has no devices.
    EXPECT_EQ(OsInfoUtils::getDefaultOutputDevice(), 0u);
    EXPECT_EQ(OsInfoUtils::getDefaultInputDevice(), 0u);
    // Probing by id does not depend on a default: the device is still read in full and just not
    // marked as default.
    DeviceInfo info = OsInfoUtils::getDeviceInfo(builtinOutput);
    EXPECT_TRUE(info.probed);
    EXPECT_FALSE(info.isDefaultOutput);
}

TEST_F(InventoryTest, DefaultOutputQueryReportsItsFailures) {
    // The failure is used up by the next matching call, so the queries further down meet working
    // hardware again.
    hal->failNext(SimOp::GetDefaultDevice, zent::pal::kAudioHardwareNotRunningError);
    // The inner check runs during the capture. If it fails, its report may land in the captured
    // text and make the outer comparison fail too.
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(OsInfoUtils::getDefaultOutputDevice(), 0u); }),
              "RtApiCore::getDefaultOutputDevice: OS-X system error getting device.\n");
    // No device has this id: the query itself succeeds, but its answer is not found in the device
    // list, which gives a different message from a failed query.
    hal->setDefaultQuietly(AudioDirection::Output, 0x0ABCDEF0);
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(OsInfoUtils::getDefaultOutputDevice(), 0u); }),
              "RtApiCore::getDefaultOutputDevice: No default device found!\n");
    // The same situation on the input side also answers 0 but prints nothing.
    hal->setDefaultQuietly(AudioDirection::Input, 0x0ABCDEF0);
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(OsInfoUtils::getDefaultInputDevice(), 0u); }), "");
    // A failed listing counts as 0 devices. The message is compared exactly, spelling included.
    hal->failNext(SimOp::GetDevices, zent::pal::kAudioHardwareNotRunningError);
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(OsInfoUtils::getDeviceCount(), 0u); }), "getDecviceCount error\n");
}

// One hardware call that fails during a probe, the status it returns and the line that should be
// printed for it.
struct ProbeFailure {
    const char* name;
    SimOp op;
    zent::pal::OSStatus status;
    std::string message;  // %ID% stands for the device id
};

class InventoryProbeFailure : public InventoryTest, public testing::WithParamInterface<ProbeFailure> {};

TEST_P(InventoryProbeFailure, LeavesTheDeviceUnprobedWithItsMessage) {
    const ProbeFailure& c = GetParam();
    hal->failNext(c.op, c.status);
    DeviceInfo info;
    std::string out = stdoutOf([&] { info = OsInfoUtils::getDeviceInfo(headphones); });
    std::string message = c.message;
    // The id is known only once SetUp has added the devices, while the parameters are built when
    // the tests are registered. Messages without the mark are left unchanged.
    if (auto at = message.find("%ID%"); at != std::string::npos)
        message.replace(at, 4, std::to_string(headphones));
    // Compared in full, so a second message from another step would fail the test: a probe reports
    // one error and no more.
    EXPECT_EQ(out, message + "\n");
    EXPECT_FALSE(info.probed);
}

// The status appears in the message by name. 12345 has no name, so that case also covers the
// general text. The prefix differs as well: manufacturer and name errors carry probeDeviceInfo,
// the other two getDeviceInfo.
INSTANTIATE_TEST_SUITE_P(
    Steps, InventoryProbeFailure,
    testing::Values(
        ProbeFailure{"Manufacturer", SimOp::GetManufacturer, zent::pal::kAudioHardwareBadObjectError,
                     "RtApiCore::probeDeviceInfo: system error (kAudioHardwareBadObjectError) getting device "
                     "manufacturer."},
        ProbeFailure{
            "Name", SimOp::GetDeviceName, zent::pal::kAudioHardwareUnknownPropertyError,
            "RtApiCore::probeDeviceInfo: system error (kAudioHardwareUnknownPropertyError) getting device "
            "name."},
        ProbeFailure{
            "OutputChannels", SimOp::GetChannelCount, zent::pal::kAudioHardwareBadStreamError,
            "RtApiCore::getDeviceInfo: system error (kAudioHardwareBadStreamError) getting output stream "
            "configuration info for device (%ID%)."},
        ProbeFailure{
            "SampleRates", SimOp::GetAvailableSampleRates, 12345,
            "RtApiCore::getDeviceInfo: system error (CoreAudio unknown error) getting sample rate info."}),
    [](const testing::TestParamInfo<ProbeFailure>& info) { return std::string(info.param.name); });

TEST(InventoryErrorNames, NamesTheElevenStatuses) {
    using namespace zent::pal;
    // The last two rows are outside the eleven: 0 gets no name for success, it falls into the
    // unknown text like any other unlisted value.
    const std::pair<OSStatus, const char*> names[] = {
        {kAudioHardwareNotRunningError, "kAudioHardwareNotRunningError"},
        {kAudioHardwareUnspecifiedError, "kAudioHardwareUnspecifiedError"},
        {kAudioHardwareUnknownPropertyError, "kAudioHardwareUnknownPropertyError"},
        {kAudioHardwareBadPropertySizeError, "kAudioHardwareBadPropertySizeError"},
        {kAudioHardwareIllegalOperationError, "kAudioHardwareIllegalOperationError"},
        {kAudioHardwareBadObjectError, "kAudioHardwareBadObjectError"},
        {kAudioHardwareBadDeviceError, "kAudioHardwareBadDeviceError"},
        {kAudioHardwareBadStreamError, "kAudioHardwareBadStreamError"},
        {kAudioHardwareUnsupportedOperationError, "kAudioHardwareUnsupportedOperationError"},
        {kAudioDeviceUnsupportedFormatError, "kAudioDeviceUnsupportedFormatError"},
        {kAudioDevicePermissionsError, "kAudioDevicePermissionsError"},
        {0, "CoreAudio unknown error"},
        {-50, "CoreAudio unknown error"}};
    // STREQ compares the characters; EXPECT_EQ would compare the pointers.
    for (const auto& [status, name] : names) EXPECT_STREQ(OsInfoUtils::getErrorCode(status), name);
}

using InitTest = SimAudioTest;

TEST_F(InitTest, AnInstalledLoopbackDeviceIsLeftAlone) {
    driver->setInstalled(true);
    startLogCapture();
    // The result is 0 here and also after a fresh installation, so a caller cannot tell the two
    // apart by it. The install count below can.
    EXPECT_EQ(InstallDriver("../../PlugIns/BlackHole.driver"), 0);
    std::string log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[soundtap]", "zENTROK Audio Device exist"));
    EXPECT_EQ(driver->installCount(), 0);
}

TEST_F(InitTest, AMissingLoopbackDeviceIsInstalled) {
    // Only the device is taken away, which is enough to make InstallDriver call the driver.
    hal->removeDevice(loopback);
    startLogCapture();
    EXPECT_EQ(InstallDriver("../../PlugIns/BlackHole.driver"), 0);
    std::string log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[soundtap]", "zENTROK Audio Device not exist"));
    EXPECT_TRUE(hasLine(log, "[soundtap]", "load module-null-sink zENTROK Audio Device result: 0"));
    EXPECT_EQ(driver->installCount(), 1);
    // 0xFFFFFFFF is the look-up's answer for an unknown name, so this shows that the new device
    // can be found under the expected name.
    EXPECT_NE(com::zentrok::audio::AudioUtils::getAudioDeviceId("zENTROK Audio Device"), 0xFFFFFFFFu);
}

// No temporary folder here: the child of the death test ends without cleaning up after itself.
TEST(InitExit, AFailedInstallationEndsTheProcessAtOnceWithStatusZero) {
    // In this style the child starts the test program afresh and runs this test from its
    // beginning, so the set-up below happens in the child too and does not rely on threads
    // surviving a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto hal = std::make_shared<SimHal>();
    // The driver gets a plain pointer that does not keep the hardware alive; hal is declared first
    // and therefore released last.
    auto driver = std::make_shared<zent::pal::testing::SimLoopbackDriver>(hal.get());
    // No device was added, so an installation is attempted, and it fails. The pattern below ends
    // in $, so anything printed after the log line, such as the handler's text, breaks the match.
    driver->setInstallResult(zent::pal::kAudioHardwareNotRunningError);
    zent::pal::installAudioHardware(hal);
    zent::pal::installLoopbackDriver(driver);
    // Exit handlers and static destructors do not run: the process ends right after the log line.
    EXPECT_EXIT(
        {
            std::atexit([] { fputs("exit handlers ran\n", stderr); });
            init_module();
        },
        testing::ExitedWithCode(0), "install BlackHole.driver error, quit app\n$");
    // Only the parent gets here. Both installations are process-wide and would otherwise leave the
    // failing driver to later tests.
    zent::pal::installAudioHardware(nullptr);
    zent::pal::installLoopbackDriver(nullptr);
}

TEST_F(InitTest, TheHelperIsStartedOnceAndAChildThatCannotExecIsCollected) {
    // No helper program beside the test program: the child's exec fails.
    driver->setInstalled(true);
    // A process-wide mark: if an earlier test had left it set, the start would be skipped.
    subprocess_created = 0;
    startLogCapture();
    int pid = fork_subprocess();
    std::string log = stopLogCapture();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(subprocess_created, 1) << "the start is marked even when the exec fails";
    EXPECT_TRUE(hasLine(
        log, "[soundtap]",
        "fork /Applications/Lumeret.app/Contents/PlugIns/outswitcher, subpid: " + std::to_string(pid)));
    // Cleared so that ECHILD below can only come from this waitpid.
    errno = 0;
    // WNOHANG keeps the test from blocking. A child still running would give 0 and an uncollected
    // one its pid; -1 with ECHILD means there is nothing left to wait for.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "already collected, no zombie left";
    EXPECT_EQ(errno, ECHILD);
    startLogCapture();
    testing::internal::CaptureStdout();
    // The loopback device is installed, so this call passes the driver step and reaches the helper
    // step, where the mark from the first start holds it back.
    init_module();
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[soundtap]", "subprocess already created"));
    // No second fork line, so no second child was started.
    EXPECT_EQ(log.find("subpid"), std::string::npos);
    // Later tests must find the helper not yet started.
    subprocess_created = 0;
}

}  // namespace
