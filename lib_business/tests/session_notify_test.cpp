// Host notifications: the link and peer states that link events turn into (only changes are sent),
// the capture error resent on every peer-ready, the source hint and the low-volume warning, checked
// byte for byte and in the order host and device receive them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DeviceVolumeReceiver.h"
#include "session_test_support.h"
#include "zent/pal/audio_hardware.h"
#include "zent/pal/testing/sim_hal.h"

using namespace sessiontest;

namespace {

// Each entry is one recorded host call: the receiver, the message type and then the exact text,
// with the state as a bare JSON boolean.
const std::string kPipeTrue = "host 2 {\"tag\":\"hid_pipe_isWorking\",\"data\":true}";
const std::string kPipeFalse = "host 2 {\"tag\":\"hid_pipe_isWorking\",\"data\":false}";
const std::string kPeerTrue = "host 2 {\"tag\":\"hid_opposite_isWorking\",\"data\":true}";
const std::string kPeerFalse = "host 2 {\"tag\":\"hid_opposite_isWorking\",\"data\":false}";

// The capture error as the device and then the host hear it again when the peer becomes ready.
std::vector<std::string> resend(const std::string& description) {
    // The device entry comes first because the recorded order is compared too. The uneven spaces
    // around the colons are part of the expected bytes, and the description is spliced in
    // unescaped.
    return {
        "device str {\"tag\": \"pc_active_notify\",\"type\": \"pc_audio_capture_error\" ,\"value\": "
        "{\"streamId\": 1,\"errDescrip\": \"" +
            description + "\"}}",
        "host 2 {\"tag\": \"pc_audio_capture_error\",\"data\":\"" + description + "\"}"};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One run of link events from a fresh state. The expected list holds every host and device call in
// order, so an extra or repeated notification fails the case as well.
struct EventCase {
    const char* name;
    std::vector<int> events;
    std::vector<std::string> expected;
    bool peerReadyAfter;
};

TEST_F(SessionTest, LinkEventsBecomeStateChangesForTheHost) {
    // After a reset neither state is known, so even a first false counts as a change: event 5
    // alone sends one. Event 2 takes down both link and peer, while 7 and 8 report the link as up
    // and the peer as down. In the first row the second 1 changes nothing and sends nothing.
    const std::vector<EventCase> table = {
        {"connect twice, then gone", {1, 1, 2}, {kPipeTrue, kPipeFalse, kPeerFalse}, false},
        {"first peer miss sends false", {5}, {kPeerFalse}, false},
        {"closed with the device present, then connected", {7, 1}, {kPipeTrue, kPeerFalse}, false},
        {"open failed with the device present", {8}, {kPipeTrue, kPeerFalse}, false},
        {"open failed, device absent (every 500 ms)", {2, 3, 2, 3}, {kPipeFalse, kPeerFalse}, false},
        {"peer ready twice", {1, 6, 6}, concat({{kPipeTrue, kPeerTrue}, resend("default")}), true},
        {"ready, miss, ready",
         {6, 5, 6},
         concat({{kPeerTrue}, resend("default"), {kPeerFalse, kPeerTrue}, resend("default")}),
         true},
        {"ids outside the table only log", {4, 0, -1, 9, 101}, {}, false},
        {"ready, then the device is unplugged",
         {1, 6, 2},
         concat({{kPipeTrue, kPeerTrue}, resend("default"), {kPipeFalse, kPeerFalse}}),
         false},
    };
    for (const EventCase& c : table) {
        SCOPED_TRACE(c.name);
        zent::session::resetSessionStateForTest();
        // Registered again after each reset, because the host entries expected below arrive only
        // through this callback.
        js_callback.store(hostCallback);
        rec().clear();
        for (int id : c.events) busnHidPipeOnEventNotify(id);
        EXPECT_EQ(rec().takeCalls(), c.expected);
        // The flag follows the last peer state: 6 sets it, and 5 or an unplug (2) clears it again.
        EXPECT_EQ(mIsOppositeWorking.load(), c.peerReadyAfter);
        // Link and peer states, and the capture error, reach the host only through its callback.
        std::string polled;
        EXPECT_FALSE(msgCircularQueue.pop(polled)) << polled;
    }
}

TEST_F(SessionTest, PeerFlagIsSetOnlyAfterTheHostHeardOfIt) {
    // The host, told that the peer is ready, finds the uplink still closed; it opens right after.
    static bool openWhileTold = true;
    // The variable is static so that the lambda can write it without a capture. It starts as true
    // so that the test also fails if the host is not told at all.
    js_callback.store([](std::string message, int) {
        if (message.find("hid_opposite_isWorking") != std::string::npos)
            openWhileTold = mIsOppositeWorking.load();
    });
    busnHidPipeOnEventNotify(6);
    EXPECT_FALSE(openWhileTold);
    EXPECT_TRUE(mIsOppositeWorking.load());
}

TEST_F(SessionTest, PeerReadyResendsTheLastCaptureError) {
    // The second and third arguments form the description, giving "102|-1". The first one does not
    // show in the resent texts: the stream id there is 1 for both errors in this test.
    onCaptureError(0, 102, -1);
    // Discards whatever the error itself sent, leaving only the resend to compare.
    rec().takeCalls();
    busnHidPipeOnEventNotify(6);
    EXPECT_EQ(rec().takeCalls(), concat({{kPeerTrue}, resend("102|-1")}));
    onCaptureError(1, 200, 7);
    // The peer has to go down first. A second ready in a row is no change, so it would resend
    // nothing.
    busnHidPipeOnEventNotify(5);
    rec().takeCalls();
    busnHidPipeOnEventNotify(6);
    EXPECT_EQ(rec().takeCalls(), concat({{kPeerTrue}, resend("200|7")}));
}

TEST_F(SessionTest, WithoutCallbackStatesStillAdvance) {
    js_callback.store(nullptr);
    busnHidPipeOnEventNotify(1);
    busnHidPipeOnEventNotify(6);
    // The states are recorded as 1 although nobody was told, which is why the late callback below
    // does not receive them.
    EXPECT_EQ(lastNotifyJsHidPipeWorkingStatus, 1);
    EXPECT_EQ(lastNotifyJsHidOppositeWorkingStatus, 1);
    // The device still hears the capture state.
    EXPECT_EQ(rec().takeCalls(), std::vector<std::string>{resend("default")[0]});
    // A callback registered late gets the next change only.
    js_callback.store(hostCallback);
    // The link is already recorded as up, so this sends nothing. Event 7 then changes only the
    // peer, from ready to not ready.
    busnHidPipeOnEventNotify(1);
    busnHidPipeOnEventNotify(7);
    EXPECT_EQ(rec().takeCalls(), std::vector<std::string>{kPeerFalse});
}

struct HintCase {
    const char* name;
    std::string hint;
    std::string text;
};

TEST_F(SessionTest, SourceHintIsAFormattedTreeTextQueuedAndSent) {
    // These texts are the formatted print, with line breaks and tabs, unlike the compact state
    // messages. Quotes and backslashes in the hint are escaped.
    const std::vector<HintCase> table = {
        {"microphone", "当前声源为：你对电脑说话的声音",
         "{\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"当前声源为：你对电脑说话的声音\"\n}"},
        {"sound output", "当前声源为：电脑播放的声音",
         "{\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"当前声源为：电脑播放的声音\"\n}"},
        {"empty", "", "{\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"\"\n}"},
        {"quote and backslash", "a\"b\\c",
         "{\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"a\\\"b\\\\c\"\n}"},
    };
    for (const HintCase& c : table) {
        SCOPED_TRACE(c.name);
        busnNotifyJsAppHint(c.hint);
        EXPECT_EQ(rec().takeCalls(), std::vector<std::string>{"host 2 " + c.text});
        std::string polled;
        ASSERT_TRUE(msgCircularQueue.pop(polled));
        EXPECT_EQ(polled, c.text);
        // The second pop must fail: a hint is queued exactly once, next to the direct host call.
        EXPECT_FALSE(msgCircularQueue.pop(polled));
    }
    // Queued also when no host listens.
    js_callback.store(nullptr);
    busnNotifyJsAppHint("x");
    std::string polled;
    EXPECT_TRUE(msgCircularQueue.pop(polled));
}

std::string volumeText(const std::string& data) {
    // The volume is sent as a quoted text with six decimals, so 0.25 becomes "0.250000".
    return "host 2 {\n\t\"tag\":\t\"pc_volume_notify\",\n\t\"data\":\t\"" + data + "\"\n}";
}

struct VolumeCase {
    const char* name;
    float volume;
    const char* sent;  // null: no warning
};

TEST_F(SessionTest, VolumeChangesBelowFortyPercentWarn) {
    // The limit behaves as the double 0.4: the float 0.4 is about 0.400000006 and so not below it.
    // -1 is below it but means that no volume is known, so it is left out, and NaN compares false
    // with everything.
    const std::vector<VolumeCase> table = {
        {"silence", 0.0f, "0.000000"},
        {"a quarter", 0.25f, "0.250000"},
        {"0.3", 0.3f, "0.300000"},
        {"just below", 0.39f, "0.390000"},
        {"0.4 (as a float, above the double 0.4)", 0.4f, nullptr},
        {"0.75", 0.75f, nullptr},
        {"not watched", -1.0f, nullptr},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), nullptr},
        {"above full scale", 1.5f, nullptr},
    };
    int64_t now = 1000;
    for (const VolumeCase& c : table) {
        SCOPED_TRACE(c.name);
        now += 10;  // clear of the three-second rule
        setClockSec(now);
        onZentAudioVolumeChanged(c.volume, "whatever the watcher says");
        std::vector<std::string> expected;
        // For a null text the list stays empty, so the case checks that the host received nothing
        // at all.
        if (c.sent != nullptr) expected.push_back(volumeText(c.sent));
        EXPECT_EQ(rec().takeCalls(), expected);
    }
    // Never queued for polling.
    std::string polled;
    EXPECT_FALSE(msgCircularQueue.pop(polled));
}

TEST_F(SessionTest, AtMostOneVolumeWarningInThreeSeconds) {
    struct Step {
        int64_t sec;
        bool sent;
    };
    // The window runs from the last warning sent: after 1000 and a refused 1002, 1003 is sent
    // because 1003 - 1000 = 3. A clock set back to 990 gives -10, which is under 3 and refused. A
    // warning sent at second 0 leaves no window behind.
    const std::vector<std::pair<const char*, std::vector<Step>>> table = {
        {"2 s apart", {{1000, true}, {1002, false}}},
        {"3 s apart", {{1000, true}, {1003, true}}},
        {"a refused warning does not restart the window", {{1000, true}, {1002, false}, {1003, true}}},
        {"clock set back", {{1000, true}, {990, false}, {1003, true}}},
        {"clock at the epoch never blocks the next", {{0, true}, {0, true}}},
    };
    for (const auto& [name, steps] : table) {
        SCOPED_TRACE(name);
        // Forgets the last warning time. Otherwise the next row, which starts at 1000 again, would
        // be refused because of the row before it.
        zent::session::resetSessionStateForTest();
        js_callback.store(hostCallback);
        for (const Step& s : steps) {
            setClockSec(s.sec);
            rec().takeCalls();
            // 0.1 is well below the volume limit, so the time alone decides whether a warning goes
            // out.
            notifyPcVolumeIsLow(0.1f);
            EXPECT_EQ(rec().takeCalls().size(), s.sent ? 1u : 0u) << "at " << s.sec;
        }
    }
}

TEST_F(SessionTest, JudgeVolumeReadsTheWatchedLoopback) {
    auto sim = std::make_shared<zent::pal::testing::SimHal>();
    // Installed before the receiver is created, so that the receiver works on the simulated
    // loopback and its volume of 0.2.
    zent::pal::installAudioHardware(sim);
    zent::pal::testing::SimDeviceSpec spec;
    spec.name = zent::pal::kLoopbackDeviceName;
    spec.volume = 0.2f;
    sim->addDevice(spec);
    setClockSec(5000);
    judgeVolumeLevelIsLow();  // no watcher yet
    auto receiver = std::make_unique<DeviceVolumeReceiver>();
    // Only a raw pointer is published; the unique_ptr keeps ownership, so the receiver must
    // outlive the time the pointer is set.
    volumeReceiverPtr.store(receiver.get());
    judgeVolumeLevelIsLow();  // the loopback is known but not watched: -1
    receiver->addVolumeChangedListener(zent::pal::kLoopbackDeviceName);
    judgeVolumeLevelIsLow();
    // Of the three calls only the last one warns. The clock stands still throughout, which is no
    // obstacle because no earlier warning has opened a window.
    EXPECT_EQ(rec().takeCalls(), std::vector<std::string>{volumeText("0.200000")});
    // Teardown runs in reverse: first the shared pointer is cleared so that nothing reaches a
    // destroyed receiver, then the receiver goes, and last the hardware it was watching.
    volumeReceiverPtr.store(nullptr);
    receiver.reset();
    zent::pal::installAudioHardware(nullptr);
}

}  // namespace
