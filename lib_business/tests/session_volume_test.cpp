// The output-volume watcher on a simulated audio system, the script runner and the PC information.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppleScriptUtils.h"
#include "DeviceVolumeReceiver.h"
#include "PCInfo.h"
#include "zent/pal/audio_hardware.h"
#include "zent/pal/process.h"
#include "zent/pal/testing/sim_hal.h"

namespace {

using zent::pal::testing::SimDeviceSpec;
using zent::pal::testing::SimHal;
using zent::pal::testing::SimOp;

// The change reports checked below carry this name even when another device changed, so it is the
// expected text as well as a device name.
constexpr const char* kLoopback = "zENTROK Audio Device";

// Each test gets its own simulated audio system and an empty change record. Tests build their
// receiver themselves, after adding devices, because a receiver knows only the devices that
// existed when it was constructed.
class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_shared<SimHal>();
        zent::pal::installAudioHardware(sim_);
    }
    // A receiver local to the test body is already destroyed here, so its listeners are removed
    // while the simulator is still installed.
    void TearDown() override { zent::pal::installAudioHardware(nullptr); }

    // Returns the new device's id. The order of calls matters: it sets which of two equal names is
    // found and which devices fit in the receiver's table.
    zent::pal::AudioObjectID add(const std::string& name, float volume = 1.0f) {
        SimDeviceSpec spec;
        spec.name = name;
        spec.volume = volume;
        return sim_->addDevice(spec);
    }
    // The receiver's callback, recorded.
    void record(DeviceVolumeReceiver& receiver) {
        // The lambda writes into the fixture, which outlives any receiver declared in a test body.
        receiver.setVolumeChangedCb([this](float v, std::string name) { changes_.emplace_back(v, name); });
    }

    // Shared with the installed audio hardware; the fixture keeps its own reference to script
    // failures and count listeners.
    std::shared_ptr<SimHal> sim_;
    std::vector<std::pair<float, std::string>> changes_;
};

// Two devices share one name with volumes 0.5 and 0.9, so reading 0.5 proves that the first was
// taken. The repeated add returns the same id while the listener count stays at 1.
TEST_F(VolumeTest, WatchesTheLowestIdOfANameOnce) {
    add("Built-in Output");
    const auto first = add(kLoopback, 0.5f);
    add(kLoopback, 0.9f);
    DeviceVolumeReceiver receiver;
    EXPECT_EQ(receiver.getDeviceIdWithName(kLoopback), first);
    EXPECT_EQ(receiver.addVolumeChangedListener(kLoopback), first);
    EXPECT_EQ(receiver.addVolumeChangedListener(kLoopback), first);
    EXPECT_EQ(sim_->listenerCount(), 1u);
    EXPECT_TRUE(receiver.isDeviceRegisted(first));
    EXPECT_FLOAT_EQ(receiver.getAudioDeviceVolume(kLoopback), 0.5f);
}

TEST_F(VolumeTest, NamesThatCannotBeWatched) {
    add("Built-in Output");
    DeviceVolumeReceiver receiver;
    // An id of 0 means that nothing was registered, for an empty name as for an unknown one.
    EXPECT_EQ(receiver.addVolumeChangedListener(""), 0u);
    EXPECT_EQ(receiver.addVolumeChangedListener("No Such Device"), 0u);
    // A device that appears after the receiver was built is unknown to it.
    add(kLoopback);
    EXPECT_EQ(receiver.addVolumeChangedListener(kLoopback), 0u);
    EXPECT_FLOAT_EQ(receiver.getAudioDeviceVolume(kLoopback), -1.0f);
    EXPECT_EQ(sim_->listenerCount(), 0u);
    // Removing what is not watched changes nothing.
    receiver.removeVolumeChangedListener(kLoopback);
    receiver.removeVolumeChangedListener("");
    EXPECT_EQ(sim_->listenerCount(), 0u);
}

// Knowing a device is not enough to read it by name: the result is -1 before the listener is added
// and again after it is removed, and 0.25 only in between.
TEST_F(VolumeTest, VolumeIsReadOnlyForAWatchedDevice) {
    const auto id = add(kLoopback, 0.25f);
    DeviceVolumeReceiver receiver;
    EXPECT_FLOAT_EQ(receiver.getAudioDeviceVolume(""), -1.0f);
    EXPECT_FLOAT_EQ(receiver.getAudioDeviceVolume(kLoopback), -1.0f);  // known, not watched
    receiver.addVolumeChangedListener(kLoopback);
    EXPECT_FLOAT_EQ(receiver.getAudioDeviceVolume(kLoopback), 0.25f);
    EXPECT_FLOAT_EQ(receiver.getVolumeOfDevice(id), 0.25f);
    receiver.removeVolumeChangedListener(kLoopback);
    EXPECT_FLOAT_EQ(receiver.getAudioDeviceVolume(kLoopback), -1.0f);
}

TEST_F(VolumeTest, FailedReadIsNoVolumeNotSilence) {
    const auto id = add(kLoopback, 0.8f);
    DeviceVolumeReceiver receiver;
    record(receiver);
    receiver.addVolumeChangedListener(kLoopback);
    // An injected failure is used up by one call of that operation, so each failing read has to be
    // armed separately.
    sim_->failNext(SimOp::GetVolume, zent::pal::kAudioHardwareBadDeviceError);
    EXPECT_FLOAT_EQ(receiver.getAudioDeviceVolume(kLoopback), -1.0f);
    // A change whose new value cannot be read is reported as -1, which no one takes for a low 0.
    sim_->userChangesVolume(id, zent::pal::kAudioObjectPropertyScopeOutput, 0.1f);
    // Armed after the change but before the drain, so the failure hits the read the receiver makes
    // while handling the notification.
    sim_->failNext(SimOp::GetVolume, zent::pal::kAudioHardwareBadDeviceError);
    // Notifications wait in the simulator until drained; without this call no change would be
    // recorded.
    sim_->drainNotifications();
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_FLOAT_EQ(changes_[0].first, -1.0f);
}

TEST_F(VolumeTest, EveryChangeIsReportedUnderTheLoopbackName) {
    const auto other = add("Other Output", 0.9f);
    DeviceVolumeReceiver receiver;
    record(receiver);
    EXPECT_EQ(receiver.addVolumeChangedListener("Other Output"), other);
    sim_->userChangesVolume(other, zent::pal::kAudioObjectPropertyScopeOutput, 0.3f);
    sim_->drainNotifications();
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_NEAR(changes_[0].first, 0.3f, 1e-6);
    EXPECT_EQ(changes_[0].second, kLoopback);
    // No longer watched: no more reports.
    receiver.removeVolumeChangedListener("Other Output");
    // This change to 0.6 is drained like the first, yet the record must still hold one entry.
    sim_->userChangesVolume(other, zent::pal::kAudioObjectPropertyScopeOutput, 0.6f);
    sim_->drainNotifications();
    EXPECT_EQ(changes_.size(), 1u);
}

TEST_F(VolumeTest, ListenerFailures) {
    const auto id = add(kLoopback);
    DeviceVolumeReceiver receiver;
    // An add the audio system refuses registers nothing; the next one works.
    sim_->failNext(SimOp::AddVolumeListener, zent::pal::kAudioHardwareUnspecifiedError);
    // The refused add must leave no trace in the registration; otherwise the retry would find the
    // device already registered and no listener would exist.
    EXPECT_EQ(receiver.addVolumeChangedListener(kLoopback), 0u);
    EXPECT_FALSE(receiver.isDeviceRegisted(id));
    EXPECT_EQ(receiver.addVolumeChangedListener(kLoopback), id);
    // A refused removal keeps the device registered, so a later add adds no second listener.
    sim_->failNext(SimOp::RemoveVolumeListener, zent::pal::kAudioHardwareUnspecifiedError);
    receiver.removeVolumeChangedListener(kLoopback);
    EXPECT_TRUE(receiver.isDeviceRegisted(id));
    EXPECT_EQ(receiver.addVolumeChangedListener(kLoopback), id);
    EXPECT_EQ(sim_->listenerCount(), 1u);
}

// The list holds 130 devices: the unreadable one at position 1, then Device 0 to Device 128 at
// positions 2 to 130. A device whose name cannot be read still uses up one of the 128 places.
TEST_F(VolumeTest, DeviceTableTakesReadableNamesOfTheFirst128Devices) {
    const auto unreadable = add("Unreadable");
    std::vector<zent::pal::AudioObjectID> ids;
    for (int i = 0; i < 129; ++i) ids.push_back(add("Device " + std::to_string(i)));
    // Has to be armed before the receiver is built, since the constructor reads the names.
    sim_->failNext(SimOp::GetDeviceName, zent::pal::kAudioHardwareBadObjectError);  // the first device's name
    DeviceVolumeReceiver receiver;
    EXPECT_EQ(receiver.getDeviceIdWithName("Unreadable"), 0u);
    EXPECT_NE(unreadable, 0u);
    // Device 126 stands at position 128, the last one taken.
    EXPECT_EQ(receiver.getDeviceIdWithName("Device 126"), ids[126]);
    EXPECT_EQ(receiver.getDeviceIdWithName("Device 127"), 0u);  // the 129th device of the list
}

// The inner block ends the receiver's life early, so that the listener count can be checked while
// the simulator is still there.
TEST_F(VolumeTest, NamedConstructorWatchesAndDestructionStopsWatching) {
    const auto id = add(kLoopback);
    {
        DeviceVolumeReceiver receiver(kLoopback);
        EXPECT_TRUE(receiver.isDeviceRegisted(id));
        EXPECT_EQ(sim_->listenerCount(), 1u);
    }
    EXPECT_EQ(sim_->listenerCount(), 0u);
}

TEST_F(VolumeTest, DefaultOutputDevice) {
    add("Built-in Output");
    const auto second = add(kLoopback);
    // The default is the second device, so returning simply the first of the list would fail the
    // check.
    sim_->setDefaultQuietly(zent::pal::AudioDirection::Output, second);
    DeviceVolumeReceiver receiver;
    EXPECT_EQ(receiver.getDefaultDeviceId(), second);
    // A failed query gives 0, not the id returned by the earlier successful call.
    sim_->failNext(SimOp::GetDefaultDevice, zent::pal::kAudioHardwareUnspecifiedError);
    EXPECT_EQ(receiver.getDefaultDeviceId(), 0u);
}

TEST(AppleScriptUtils, RunsThroughThePlatformScriptRunner) {
    std::string path = "/Applications/Lumeret.app/Contents/Resources/osascript.scpt";
    // No script host on this platform: a failure, reported as false only.
    EXPECT_FALSE(AppleScriptUtils::executeScript(path));
    std::vector<std::string> seen;
    // The hook stands in for the platform's runner, and its result becomes the result of
    // executeScript.
    zent::pal::setScriptRunnerHookForTest([&](const std::string& p) {
        seen.push_back(p);
        return true;
    });
    EXPECT_TRUE(AppleScriptUtils::executeScript(path));
    // The hook refers to the local vector, so it is cleared before that vector goes out of scope.
    zent::pal::setScriptRunnerHookForTest({});
    EXPECT_EQ(seen, std::vector<std::string>{path});
}

TEST(PCInfo, PrintsItsNineMembersInOrder) {
    PCInfo info;
    // The probe leaves its outputs untouched, so only the memory text has content.
    info.queryPCInfo();
    EXPECT_EQ(info.memory, " GB (GB avalible)");
    // The quotes inside the value check escaping: they must come out as \" in the printed text.
    info.manufacture = "Maker \"A\"";
    info.captures = "Mic 1|Mic 2|";
    // The comparison is byte for byte, so tabs, line breaks, member order and members with empty
    // values all count.
    EXPECT_EQ(info.parseToJson(),
              "{\n\t\"manufacture\":\t\"Maker \\\"A\\\"\",\n\t\"model\":\t\"\",\n\t\"process\":\t\"\",\n"
              "\t\"memory\":\t\" GB (GB avalible)\",\n\t\"disk\":\t\"\",\n\t\"defaultCapture\":\t\"\",\n"
              "\t\"defaultRender\":\t\"\",\n\t\"captures\":\t\"Mic 1|Mic 2|\",\n\t\"renders\":\t\"\"\n}");
    // One character of three UTF-8 bytes must come back unchanged, not encoded a second time.
    EXPECT_EQ(string_To_UTF8("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

}  // namespace
