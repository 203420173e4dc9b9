// The device message dispatcher: every text and command is queued and forwarded as it came, then
// acted on by its tag; binary messages go to the player or the recording; the audio-source switch
// restarts capture and watches the loopback volume.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceVolumeReceiver.h"
#include "session_test_support.h"
#include "zent/pal/audio_hardware.h"
#include "zent/pal/testing/sim_hal.h"

using namespace sessiontest;

namespace {

using Calls = std::vector<std::string>;

// What the host and the other libraries see of one device text: the forward comes first.
Calls forwarded(const std::string& text, const Calls& then, int type = 2) {
    // Puts the forward, written as "host <type> <text>", ahead of the calls in then. The type is 2
    // for texts from the data callback and 3 for commands, so forwarded("x", {"player.stop"})
    // gives {"host 2 x", "player.stop"}. Callers compare whole lists, so this also fixes the
    // order: forward first, action second.
    Calls out{"host " + std::to_string(type) + " " + text};
    out.insert(out.end(), then.begin(), then.end());
    return out;
}

// Pops until the queue reports nothing left, so the result is oldest first and the queue is empty
// afterwards. Table tests rely on that: what one row queued would otherwise show up in the next
// row's comparison.
std::vector<std::string> drainQueue() {
    std::vector<std::string> out;
    std::string text;
    while (msgCircularQueue.pop(text)) out.push_back(text);
    return out;
}

// The recorder and the queue are checked separately because a message takes both routes. A null
// payload is treated as an empty text, not skipped: it gives the forward "host 2 " with nothing
// after the blank, and an empty entry in the queue.
TEST_F(SessionTest, TextsAndCommandsAreQueuedAndForwardedAsTheyCame) {
    const std::string text = "{\"tag\":\"someone_elses\",\"data\":{\"x\":1}}";
    onHidDataMessageReceived(text.c_str());
    onHidCmdMessageReceived("stop_capture");
    onHidDataMessageReceived(nullptr);  // an empty payload
    EXPECT_EQ(rec().takeCalls(), (Calls{"host 2 " + text, "host 3 stop_capture", "host 2 "}));
    EXPECT_EQ(drainQueue(), (std::vector<std::string>{text, "stop_capture", ""}));
}

// The first timestamp takes a path of its own: the host gets the bare data value under type 0 and
// nothing is queued. isGotDripTime records that this has happened, so the same text sent again is
// forwarded whole under type 2 and queued like any other.
TEST_F(SessionTest, OnlyTheFirstDripTimestampGoesToTheHostAsItsData) {
    const std::string drip = "{\"tag\":\"drip_timestamp\",\"data\":\"1700000000123\"}";
    onHidDataMessageReceived(drip.c_str());
    EXPECT_EQ(rec().takeCalls(), Calls{"host 0 1700000000123"});
    EXPECT_TRUE(drainQueue().empty());
    EXPECT_TRUE(isGotDripTime);
    onHidDataMessageReceived(drip.c_str());
    EXPECT_EQ(rec().takeCalls(), Calls{"host 2 " + drip});
    EXPECT_EQ(drainQueue(), std::vector<std::string>{drip});

    // Data that is not a string: the host gets an empty text, and the first one is used up.
    zent::session::resetSessionStateForTest();
    // Registered again after the reset, so that the host call expected below can reach the
    // recorder.
    js_callback.store(hostCallback);
    // Sent through the command callback on purpose: the host still sees type 0, not 3, so the
    // first-timestamp path applies whichever callback delivered the message.
    onHidCmdMessageReceived("{\"tag\":\"drip_timestamp\",\"data\":17}");
    EXPECT_EQ(rec().takeCalls(), Calls{"host 0 "});
    EXPECT_TRUE(isGotDripTime);
}

// One device text and the calls its tag causes. An empty then means that the text is forwarded and
// queued but nothing acts on it.
struct TagCase {
    const char* name;
    std::string text;
    Calls then;  // after the forward
};

// Runs one text per row through the data callback and checks both the calls and the queue. In the
// storageResult lines the fields are recognised text, translation, iat or its, final or partial,
// the two languages and a number taken from micIndex: index 0 gives 1 and index 1 gives 2. Without
// micIndex a translation gives 0 but a sentence gives 2.
TEST_F(SessionTest, TagsActOnTheSaversThePlayerAndCapture) {
    const std::string pair = "\"src\":\"zh\",\"dst\":\"en\",\"srcName\":\"中文\",\"dstName\":\"英文\"";
    // Values are not read alike for all tags. The service state starts the saver for the text "2",
    // while the number 2 ends it just as a missing state does; the tts state accepts both "1" and
    // 1. A final recognition needs the boolean true or exactly "true".
    const std::vector<TagCase> table = {
        {"session begins", R"({"tag":"app_transSessionBegin"})", {"saver.reset", "record.reset"}},
        {"language pair inquiry",
         "{\"tag\":\"app_currTransLangPair\",\"data\":{" + pair + "}}",
         {"record.inquireLangPair zh|en|中文|英文"}},
        {"language pair change",
         "{\"tag\":\"app_changeTransLangPair\",\"data\":{" + pair + "}}",
         {"record.updateLangPair zh|en|中文|英文"}},
        {"inquiry without a target name",
         R"({"tag":"app_currTransLangPair","data":{"src":"zh","dst":"en","srcName":"中文","dstName":""}})",
         {}},
        {"change without a target name",
         R"({"tag":"app_changeTransLangPair","data":{"src":"zh","dst":"en","srcName":"中文"}})",
         {}},
        {"service runs",
         R"({"tag":"app_transServiceState","data":"2"})",
         {"record.creatNewFile", "saver.prepared", "saver.start"}},
        {"service stops", R"({"tag":"app_transServiceState","data":"1"})", {"saver.end"}},
        {"service state as a number", R"({"tag":"app_transServiceState","data":2})", {"saver.end"}},
        {"service state missing", R"({"tag":"app_transServiceState"})", {"saver.end"}},
        {"recognition, final by boolean",
         R"({"tag":"onTransText","data":{"pr":"你好","pgs":true}})",
         {"record.storageResult 你好||iat|final|||0"}},
        {"recognition, final by text",
         R"({"tag":"onTransText","data":{"pr":"a","pgs":"true"}})",
         {"record.storageResult a||iat|final|||0"}},
        {"recognition, \"True\" is not final",
         R"({"tag":"onTransText","data":{"pr":"a","pgs":"True"}})",
         {"record.storageResult a||iat|partial|||0"}},
        {"recognition without text",
         R"({"tag":"onTransText","data":{}})",
         {"record.storageResult ||iat|partial|||0"}},
        {"translation, microphone absent",
         R"({"tag":"onTransTranslate","data":{"pr":"hello","itsReqText":"你好","langSrc":"zh","langDst":"en","pgs":true}})",
         {"record.storageResult 你好|hello|its|final|zh|en|0"}},
        {"translation, microphone 0",
         R"({"tag":"onTransTranslate","data":{"pr":"h","itsReqText":"n","micIndex":"0"}})",
         {"record.storageResult n|h|its|partial|||1"}},
        {"translation, microphone 1 as a number",
         R"({"tag":"onTransTranslate","data":{"pr":"h","itsReqText":"n","micIndex":1}})",
         {"record.storageResult n|h|its|partial|||2"}},
        {"sentence, microphone absent",
         R"({"tag":"onTransSentence","data":{"recText":"你好","transText":"hello","langSrc":"zh","langDst":"en"}})",
         {"record.storageResult 你好|hello|its|final|zh|en|2"}},
        {"sentence, microphone 0",
         R"({"tag":"onTransSentence","data":{"recText":"a","transText":"b","micIndex":0}})",
         {"record.storageResult a|b|its|final|||1"}},
        {"error completes the record", R"({"tag":"onTransError","data":{"code":1}})", {"record.flushSave"}},
        {"speech starts",
         R"({"tag":"tts","data":{"state":"1"}})",
         {"stopCapture 0", "stopCapture 1", "player.init 16000 1"}},
        {"speech starts, state a number",
         R"({"tag":"tts","data":{"state":1}})",
         {"stopCapture 0", "stopCapture 1", "player.init 16000 1"}},
        {"speech ends", R"({"tag":"tts","data":{"state":"0"}})", {"player.stop"}},
        {"speech, other state", R"({"tag":"tts","data":{"state":"2"}})", {}},
        {"microphone disconnected", R"({"tag":"mic_connection","data":{"state":"0"}})", {"player.stop"}},
        {"microphone connected", R"({"tag":"mic_connection","data":{"state":"1"}})", {}},
        {"microphone, other state", R"({"tag":"mic_connection","data":{"state":"2"}})", {}},
        {"tags are compared exactly", R"({"tag":"TTS","data":{"state":"1"}})", {}},
        {"a tag of the device's own", R"({"tag":"app_somethingElse","data":{"state":"1"}})", {}},
        {"no tag", R"({"data":{"state":"1"}})", {}},
        {"not JSON", "tts state 1", {}},
    };
    // takeCalls and drainQueue both empty what they read, so a row sees its own effects. The
    // session state itself is not reset between rows.
    for (const TagCase& c : table) {
        SCOPED_TRACE(c.name);
        onHidDataMessageReceived(c.text.c_str());
        EXPECT_EQ(rec().takeCalls(), forwarded(c.text, c.then));
        EXPECT_EQ(drainQueue(), std::vector<std::string>{c.text});
    }
}

// The callback decides the forwarded type alone: the tag is still read and the result stored, with
// 3 in place of 2 in the forward.
TEST_F(SessionTest, ACommandIsForwardedAsACommandAndHandledAlike) {
    const std::string text = R"({"tag":"onTransText","data":{"pr":"x","pgs":"true"}})";
    onHidCmdMessageReceived(text.c_str());
    EXPECT_EQ(rec().takeCalls(), forwarded(text, {"record.storageResult x||iat|final|||0"}, 3));
}

// Checks which measurements a new translation run clears, then that the delay of its first
// recognition result is counted from that start.
TEST_F(SessionTest, TransStartResetsTheRecognitionMeasurement) {
    // Values other than zero and empty, so that a reset can be told from a field that was never
    // touched.
    mLastIatResultTimestamp = 5;
    mLastIatResultEndTime = "900";
    mLastItsResultTimestamp = 7;
    setClock(1700000000000);
    onHidDataMessageReceived(R"({"tag":"onTransStart"})");
    EXPECT_EQ(mTransStartTimestamp, 1700000000000);
    EXPECT_EQ(mLastIatResultTimestamp, 0);
    EXPECT_TRUE(mLastIatResultEndTime.empty());
    EXPECT_EQ(mLastItsResultTimestamp, 7);  // the translation measurement goes on
    // A slow first result is reported to the device, after the forward and before the store.
    setClock(1700000002500);
    // The clock now stands 2500 ms after the start, which becomes the delay "2500" in the event.
    // The start and end times "0" and "800" become "[0, 800]". With no pgs member the result is
    // stored as partial.
    const std::string text =
        R"({"tag":"onTransText","data":{"pr":"a","sid":"s1","startAudioRelativeTime":"0","endAudioRelativeTime":"800"}})";
    onHidDataMessageReceived(text.c_str());
    const Calls calls = rec().takeCalls();
    // The calls were not taken after onTransStart, so its forward is still at index 0. The size is
    // asserted first because the lines below index up to 3.
    ASSERT_EQ(calls.size(), 4u);  // the onTransStart forward, this forward, the event, the store
    EXPECT_EQ(calls[1], "host 2 " + text);
    EXPECT_EQ(
        calls[2],
        "device str "
        R"({"tag":"pc_active_notify","type":"pc_event_log","value":{"eventType":"quorlog","eventName":"QX914008","data":{"sid":"s1","audioRelativeTimes":"[0, 800]","delay":"2500"}}})");
    EXPECT_EQ(calls[3], "record.storageResult a||iat|partial|||0");
}

// Partial audio in every uplink buffer, to see which switches drop it.
void fillUplinkBuffers() {
    // The four uplink buffers are filled under uplinkMutex, the same lock the check below takes.
    // The differing letters and sizes keep the streams apart: 100 and 200 bytes of PCM, 42 bytes
    // in each Opus buffer.
    std::lock_guard<std::mutex> lock(uplinkMutex);
    byteBufPcmOutput.append(std::string(100, 'o').data(), 100);
    byteBufPcmMic.append(std::string(200, 'm').data(), 200);
    byteBufOpusOutput.append(std::string(42, 'O').data(), 42);
    byteBufOpusMic.append(std::string(42, 'M').data(), 42);
}
// A dropped PCM buffer has size 0, but a dropped Opus buffer has size 1. Comparing the Opus sizes
// with 0 would make this false after a full drop.
bool uplinkBuffersEmpty() {
    std::lock_guard<std::mutex> lock(uplinkMutex);
    return byteBufPcmOutput.getCurrSize() == 0 && byteBufPcmMic.getCurrSize() == 0 &&
           byteBufOpusOutput.getCurrSize() == 1 && byteBufOpusMic.getCurrSize() == 1;
}

// The hints are compared byte for byte, so the line breaks and tabs of the JSON built for the host
// are part of the expectation, unlike the compact texts that come from the device.
const std::string kSpeakerHintText =
    "host 2 {\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"当前声源为：电脑播放的声音\"\n}";
const std::string kMicHintText =
    "host 2 {\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"当前声源为：你对电脑说话的声音\"\n}";
const std::string kEmptyHintText = "host 2 {\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"\"\n}";
// Both capturers are stopped before the chosen one is obtained, and its two callbacks are set
// before it starts. The lists are compared in order, so moving a step in the switch breaks the
// tests. Capturer 0 is the sound output, capturer 1 the microphone.
const Calls kStartSpeaker = {"stopCapture 0",
                             "stopCapture 1",
                             "obtainCapturer 0",
                             "setAudioDataCaptureCb 0 speaker",
                             "setCaptureErrorCb 0 onCaptureError",
                             "startCapture 0"};
const Calls kStartMic = {"stopCapture 0",
                         "stopCapture 1",
                         "obtainCapturer 1",
                         "setAudioDataCaptureCb 1 mic",
                         "setCaptureErrorCb 1 onCaptureError",
                         "startCapture 1"};

// One source switch: the device text, the calls after its forward, and whether the partial audio
// waiting for the uplink is thrown away.
struct SwitchCase {
    const char* name;
    std::string text;
    Calls then;
    bool buffersDropped;
};

// Takes the first list by value, so the shared kStartSpeaker and kStartMic stay unchanged when a
// row appends to them.
Calls join(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Stream type 2 starts capturer 0 and type 1 starts capturer 1; both drop the buffered audio.
// Types 0 and 3, and unusable values read as -1, leave capture and buffers alone but are still
// passed to the saver and the record. A change calls updateAudioSource and sends a hint, even an
// empty one; an inquiry calls inquireAudioSource and sends none.
TEST_F(SessionTest, AudioSourceSwitch) {
    const std::vector<SwitchCase> table = {
        {"change to the sound output", R"({"tag":"app_changeVoiceStreamType","data":{"streamType":2}})",
         join(kStartSpeaker, {"saver.audioType 2", "record.updateAudioSource 2", kSpeakerHintText}), true},
        {"change to the microphone", R"({"tag":"app_changeVoiceStreamType","data":{"streamType":1}})",
         join(kStartMic, {"saver.audioType 1", "record.updateAudioSource 1", kMicHintText}), true},
        {"inquiry: the same switch, no hint", R"({"tag":"app_currVoiceStreamType","data":{"streamType":2}})",
         join(kStartSpeaker, {"saver.audioType 2", "record.inquireAudioSource 2"}), true},
        {"2.7 reads as 2", R"({"tag":"app_currVoiceStreamType","data":{"streamType":2.7}})",
         join(kStartSpeaker, {"saver.audioType 2", "record.inquireAudioSource 2"}), true},
        {"the text \"2\" reads as -1",
         R"({"tag":"app_changeVoiceStreamType","data":{"streamType":"2"}})",
         {"saver.audioType -1", "record.updateAudioSource -1", kEmptyHintText},
         false},
        {"lapel microphones change no capture",
         R"({"tag":"app_changeVoiceStreamType","data":{"streamType":0}})",
         {"saver.audioType 0", "record.updateAudioSource 0", kEmptyHintText},
         false},
        {"mix changes no capture",
         R"({"tag":"app_currVoiceStreamType","data":{"streamType":3}})",
         {"saver.audioType 3", "record.inquireAudioSource 3"},
         false},
        {"no data",
         R"({"tag":"app_changeVoiceStreamType"})",
         {"saver.audioType -1", "record.updateAudioSource -1", kEmptyHintText},
         false},
        {"data a string",
         R"({"tag":"app_changeVoiceStreamType","data":"2"})",
         {"saver.audioType -1", "record.updateAudioSource -1", kEmptyHintText},
         false},
    };
    for (const SwitchCase& c : table) {
        SCOPED_TRACE(c.name);
        // Filled again for each row, so that empty buffers afterwards can come from this row's
        // switch.
        fillUplinkBuffers();
        onHidDataMessageReceived(c.text.c_str());
        EXPECT_EQ(rec().takeCalls(), forwarded(c.text, c.then));
        EXPECT_EQ(uplinkBuffersEmpty(), c.buffersDropped);
        // The hint is queued behind the message itself.
        const std::vector<std::string> queued = drainQueue();
        // Asserted before the first element is read, since indexing an empty vector is undefined.
        ASSERT_FALSE(queued.empty());
        EXPECT_EQ(queued[0], c.text);
        // The tag tells the two kinds apart: app_changeVoiceStreamType contains "change" and
        // queues the message plus its hint, while app_currVoiceStreamType queues the message
        // alone.
        EXPECT_EQ(queued.size(), c.text.find("change") != std::string::npos ? 2u : 1u);
        // Rows that change no capture leave their partial audio behind; it is cleaned up here so
        // that it does not add to the next row's fill.
        cleanupAudioBuffer();
    }
}

// Adds a simulated audio system with a loopback device and a real volume watcher to the session,
// so that a source switch can read the volume and start or stop listening.
class SwitchVolumeTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        sim_ = std::make_shared<zent::pal::testing::SimHal>();
        zent::pal::installAudioHardware(sim_);
        zent::pal::testing::SimDeviceSpec spec;
        spec.name = "Built-in Output";
        sim_->addDevice(spec);
        spec.name = zent::pal::kLoopbackDeviceName;
        loopback_ = sim_->addDevice(spec);
        // Built after the loopback device was added: a watcher created without one reads -1 and
        // would never see the low volumes these tests set.
        receiver_ = std::make_unique<DeviceVolumeReceiver>();
        receiver_->setVolumeChangedCb(
            [](float v, std::string name) { onZentAudioVolumeChanged(v, std::move(name)); });
        // The session gets a plain pointer while receiver_ keeps the ownership, so the pointer has
        // to be cleared before the watcher is destroyed.
        volumeReceiverPtr.store(receiver_.get());
        setClockSec(1000);
    }
    void TearDown() override {
        // Taken down in reverse: first the session's pointer, then the watcher, then the simulated
        // hardware the watcher was built on.
        volumeReceiverPtr.store(nullptr);
        receiver_.reset();
        zent::pal::installAudioHardware(nullptr);
        SessionTest::TearDown();
    }
    // The host texts of one switch, past the forward.
    Calls hostTextsOf(const std::string& text) {
        onHidDataMessageReceived(text.c_str());
        Calls out;
        for (const std::string& c : rec().takeCalls()) {
            // rfind with position 0 tests for a prefix. Capture, saver and record calls are left
            // out along with the forward, so what remains is volume warnings and hints in the
            // order the host got them.
            if (c.rfind("host ", 0) == 0 && c != "host 2 " + text) out.push_back(c);
        }
        return out;
    }
    void setLoopbackVolume(float v) {
        sim_->userChangesVolume(loopback_, zent::pal::kAudioObjectPropertyScopeOutput, v);
        // Drained before returning, so that a warning raised by the listener is already recorded
        // when the test looks.
        sim_->drainNotifications();
    }

    std::shared_ptr<zent::pal::testing::SimHal> sim_;
    zent::pal::AudioObjectID loopback_ = 0;
    std::unique_ptr<DeviceVolumeReceiver> receiver_;
};

const std::string kToSpeaker = R"({"tag":"app_changeVoiceStreamType","data":{"streamType":2}})";
const std::string kToMic = R"({"tag":"app_changeVoiceStreamType","data":{"streamType":1}})";
// The volume travels as text with six decimals: 0.25f becomes "0.250000".
const std::string kLowQuarter = "host 2 {\n\t\"tag\":\t\"pc_volume_notify\",\n\t\"data\":\t\"0.250000\"\n}";

// The switch at second 1000 reads 0.25 and warns before the hint goes out. At second 1002 only two
// seconds have passed, so a drop to 0.1 stays silent; at 1003 the gap is exactly three seconds and
// the warning is let through.
TEST_F(SwitchVolumeTest, SwitchToSoundOutputWarnsOfALowLoopbackVolume) {
    setLoopbackVolume(0.25f);
    EXPECT_EQ(hostTextsOf(kToSpeaker), (Calls{kLowQuarter, kSpeakerHintText}));
    EXPECT_EQ(sim_->listenerCount(), 1u);
    // Watched now: a change through the listener warns, once the three seconds are over.
    setClockSec(1002);
    setLoopbackVolume(0.1f);
    EXPECT_TRUE(rec().takeCalls().empty());
    setClockSec(1003);
    setLoopbackVolume(0.25f);
    EXPECT_EQ(rec().takeCalls(), Calls{kLowQuarter});
    // The microphone stops the watching.
    EXPECT_EQ(hostTextsOf(kToMic), Calls{kMicHintText});
    EXPECT_EQ(sim_->listenerCount(), 0u);
    // Moved far past the three seconds, so the silence that follows comes from the removed
    // listener and not from the spacing of warnings.
    setClockSec(2000);
    setLoopbackVolume(0.1f);
    EXPECT_TRUE(rec().takeCalls().empty());
}

// 0.4 itself does not count as low, so the switch gives the hint alone.
TEST_F(SwitchVolumeTest, NoWarningAtFortyPercentOrWhenTheLoopbackIsUnknown) {
    setLoopbackVolume(0.4f);
    EXPECT_EQ(hostTextsOf(kToSpeaker), Calls{kSpeakerHintText});
    // A second switch adds no second listener.
    EXPECT_EQ(hostTextsOf(kToSpeaker), Calls{kSpeakerHintText});
    EXPECT_EQ(sim_->listenerCount(), 1u);

    // A watcher built before the loopback device existed reads -1: no warning.
    sim_->removeDevice(loopback_);
    // Cleared first because the next line destroys the old watcher, and the session would
    // otherwise hold a pointer to it.
    volumeReceiverPtr.store(nullptr);
    receiver_ = std::make_unique<DeviceVolumeReceiver>();
    volumeReceiverPtr.store(receiver_.get());
    zent::pal::testing::SimDeviceSpec spec;
    spec.name = zent::pal::kLoopbackDeviceName;
    // 0.1 is far below the 0.4 that passes without a warning, so the level alone does not explain
    // the silence expected here.
    spec.volume = 0.1f;
    sim_->addDevice(spec);
    EXPECT_EQ(hostTextsOf(kToSpeaker), Calls{kSpeakerHintText});
}

// One app_info text, the calls it causes and the value mCurrentAppId must have afterwards.
struct AppInfoCase {
    const char* name;
    std::string text;
    Calls then;
    std::string appIdAfter;
};

// The data member is a string that holds JSON of its own and is parsed a second time; an object in
// its place is ignored. Inside it the member names match in capitals too, unlike tags. The id and
// the serial number are handled separately, so one may be missing without stopping the other, and
// values that are not strings are skipped.
TEST_F(SessionTest, AppInfoSetsTheAppIdAndSerialNumber) {
    const std::vector<AppInfoCase> table = {
        {"both",
         R"({"tag":"app_info","data":"{\"appId\":\"XSW4CA6R\",\"sn\":\"SN-1\"}"})",
         {"record.appId XSW4CA6R", "saver.appId XSW4CA6R", "logger.saveSN SN-1"},
         "XSW4CA6R"},
        {"member names in capitals",
         R"({"tag":"app_info","data":"{\"APPID\":\"ZWKYSPE7\",\"SN\":\"s\"}"})",
         {"record.appId ZWKYSPE7", "saver.appId ZWKYSPE7", "logger.saveSN s"},
         "ZWKYSPE7"},
        {"serial number only",
         R"({"tag":"app_info","data":"{\"sn\":\"SN-2\"}"})",
         {"logger.saveSN SN-2"},
         ""},
        {"data an object, not a string",
         R"({"tag":"app_info","data":{"appId":"XSW4CA6R","sn":"x"}})",
         {},
         ""},
        {"data not JSON", R"({"tag":"app_info","data":"appId=XSW4CA6R"})", {}, ""},
        {"inner value an array", R"({"tag":"app_info","data":"[\"XSW4CA6R\"]"})", {}, ""},
        {"members of the wrong type", R"({"tag":"app_info","data":"{\"appId\":7,\"sn\":{}}"})", {}, ""},
        {"no data", R"({"tag":"app_info"})", {}, ""},
    };
    for (const AppInfoCase& c : table) {
        SCOPED_TRACE(c.name);
        // Cleared so that an empty appIdAfter means this text set no id. The serial-only row
        // follows one that leaves ZWKYSPE7, which would otherwise still be there.
        mCurrentAppId.clear();
        onHidDataMessageReceived(c.text.c_str());
        EXPECT_EQ(rec().takeCalls(), forwarded(c.text, c.then));
        EXPECT_EQ(mCurrentAppId, c.appIdAfter);
        drainQueue();
    }
}

// One binary message and the app id in force when it arrives. Empty calls mean that the message is
// dropped.
struct BinaryCase {
    const char* name;
    std::string appId;
    unsigned char type;
    int length;
    Calls calls;
};

// Type 1 reaches the saver only while the app id equals XSW4CA6R in full, and the saver is given
// the id before the audio. Type 4 goes to the player whatever the id is. Types 2 and 101 are
// dropped here.
TEST_F(SessionTest, BinaryMessagesGoToThePlayerOrTheRecording) {
    const std::vector<BinaryCase> table = {
        {"raw audio of the speech-recording app",
         "XSW4CA6R",
         1,
         320,
         {"saver.appId XSW4CA6R", "saver.saveAudio 320 0"}},
        {"raw audio, id one character off", "XSW4CA6Q", 1, 320, {}},
        {"raw audio, id one character short", "XSW4CA6", 1, 320, {}},
        {"raw audio, no app yet", "", 1, 320, {}},
        {"speech frame", "", 4, 60, {"player.feed 60"}},
        {"speech frame while recording", "XSW4CA6R", 4, 60, {"player.feed 60"}},
        {"short speech frame (the player judges)", "", 4, 7, {"player.feed 7"}},
        {"text type on the binary callback", "XSW4CA6R", 2, 10, {}},
        {"heartbeat type", "", 101, 10, {}},
    };
    for (const BinaryCase& c : table) {
        SCOPED_TRACE(c.name);
        // Set directly, not through an app_info text, so that no forward or logger call mixes with
        // the row's own.
        mCurrentAppId = c.appId;
        std::string bytes(static_cast<size_t>(c.length), '\0');
        // Multiples of 7 cut to a byte repeat only after 256 positions, so a shifted or shortened
        // payload would not compare equal. Index 37, for example, gives 259, stored as 3.
        for (int i = 0; i < c.length; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i * 7);
        // Emptied by hand so that element 0 further down is this row's payload and not one from an
        // earlier row.
        rec().playerFrames.clear();
        rec().saved.clear();
        onHidBinMessageReceived(bytes.data(), c.length, c.type);
        EXPECT_EQ(rec().takeCalls(), c.calls);
        // Looks at the content only where something was delivered; a missing delivery already
        // fails the comparison of calls above.
        if (!rec().playerFrames.empty()) {
            EXPECT_EQ(std::string(rec().playerFrames[0].begin(), rec().playerFrames[0].end()), bytes);
        }
        if (!rec().saved.empty()) {
            EXPECT_EQ(rec().saved[0].data, bytes);
        }
    }
    // An empty speech payload arrives as null with length 0: the player gets an empty frame.
    onHidBinMessageReceived(nullptr, 0, 4);
    EXPECT_EQ(rec().takeCalls(), Calls{"player.feed 0"});
}

// The start of speech stops both capturers, and its end stops the player without starting either
// again. Capture comes back when the device next selects a source.
TEST_F(SessionTest, SpeechStopsCaptureUntilTheNextSourceSelection) {
    onHidDataMessageReceived(R"({"tag":"tts","data":{"state":"1"}})");
    // The temporary string lives until the end of the whole call, so its data stays valid while
    // the handler runs.
    for (int i = 0; i < 3; ++i) onHidBinMessageReceived(std::string(60, 'x').data(), 60, 4);
    onHidDataMessageReceived(R"({"tag":"tts","data":{"state":"0"}})");
    Calls captures;
    for (const std::string& c : rec().takeCalls()) {
        // Leaves out the two forwards of the tts texts, so that the order of capture and player
        // calls can be compared as one list with no startCapture in it.
        if (c.rfind("host", 0) != 0) captures.push_back(c);
    }
    EXPECT_EQ(captures, (Calls{"stopCapture 0", "stopCapture 1", "player.init 16000 1", "player.feed 60",
                               "player.feed 60", "player.feed 60", "player.stop"}));
    onHidDataMessageReceived(kToMic.c_str());
    Calls after = rec().takeCalls();
    // Searches the list because the selection also causes a forward, two stops, the callback
    // settings and a hint, which are checked in the switch test.
    EXPECT_NE(std::find(after.begin(), after.end(), "startCapture 1"), after.end());
}

}  // namespace
