// The capture controller on the simulated hardware: its states, the listeners, permission, the
// preference and the errors that reach the error callback.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "capture_test_support.h"
#include "zent/pal/preferences.h"

namespace {

using namespace soundtap_test;
using zent::pal::OSStatus;

// Shared ground for the tests below. They drive the controller through start_capture(),
// stop_capture() or the device-change callbacks, then compare four traces: the simulated hardware
// behind hal, the log lines, the saved preference and what reached Sink. Device changes made by a
// test reach the controller once the hal's notifications are drained, so most checks on a followed
// device come after drainNotifications().
class ControllerTest : public SimAudioTest {
protected:
    void SetUp() override {
        SimAudioTest::SetUp();
        // Both callbacks end in the one Sink: delivered PCM is read back through bytes(), and
        // failures through errors() as tuples of stream id, error code and platform status.
        setoutputcallback(Sink::onPcm);
        setCaptureErrorCallback(Sink::onError);
    }

    // Empty when no device was ever saved, which is how the microphone test proves that its
    // capture leaves the preference untouched.
    std::optional<int64_t> savedDevice() { return zent::pal::readIntPreference("selected_audio_device"); }

    // What the play-through player plays on a device (first channel) while a 1 kHz tone keeps
    // arriving at the loopback device, until 200 ms of sound came out; the longest stretch of it.
    std::vector<float> playedTone(AudioObjectID device) {
        std::vector<float> out;
        size_t sound = 0;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // 9600 samples of one channel at 48000 per second are the 200 ms. If sound stays away, the
        // loop gives up after 10 s and returns what it has, so callers must check the size before
        // they measure anything.
        while (sound < 9600 && std::chrono::steady_clock::now() < deadline) {
            pushPiece(loopback, 1000, 0.5);
            // 480 frames of two 4-byte floats, 3840 bytes, are 10 ms of stereo at 48 kHz.
            auto piece = hal->pullOutput(device, 480 * 8);
            const float* f = reinterpret_cast<const float*>(piece.data());
            // Steps over left and right pairs. Writing the bound as i + 1 keeps an empty piece
            // from entering the loop, where size() / 4 - 1 would wrap round to a huge unsigned
            // number.
            for (size_t i = 0; i + 1 < piece.size() / 4; i += 2) {
                out.push_back(f[i]);
                // Silence is kept in out but not counted, so the time the player needs before its
                // first sound does not use up the 200 ms.
                sound += f[i] != 0;
            }
            std::this_thread::sleep_for(2ms);
        }
        // Leading silence and gaps between pieces would spoil a frequency measurement, so the
        // caller gets one unbroken stretch.
        return longestSoundRun(out);
    }

    // Used where audio must be flowing. Where a device must have been let go, the tests ask for
    // hal->ioProcCount() to be 0 instead.
    size_t running(AudioObjectID device) { return hal->runningIOProcs(device); }
};

// Sound-output capture reroutes the system: the loopback device becomes the default output so that
// its sound can be recorded, and a player passes the same sound on to the output that was the
// default before. The test follows both paths with a tone and then checks that the stop undoes the
// rerouting.
TEST_F(ControllerTest, SoundOutputCaptureRecordsTheLoopbackDeviceAndPlaysThrough) {
    startLogCapture();
    start_capture(STREAM_SPEAKER, 16000);
    std::string log = stopLogCapture();
    for (const std::string& line :
         {"zENTROK Audio Device id: " + std::to_string(loopback),
          "default input audio device id: " + std::to_string(mic),
          std::string("registerOutputAudioDeviceChangedListener result: success"),
          std::string("registerInputAudioDeviceChangedListener result: success"),
          "current selected output audio device id: " + std::to_string(builtinOutput)})
        EXPECT_TRUE(hasLine(log, "[soundtap]", line)) << line;
    // Searched as a fragment, because the thread id that follows differs from run to run.
    EXPECT_NE(log.find("I [soundtap] start speaker capture, tid: "), std::string::npos);

    EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback);
    // The device saved is the real output from before the switch, not the loopback device that is
    // the default by now.
    EXPECT_EQ(savedDevice(), int64_t(builtinOutput));
    // One listener for the default output and one for the default input; microphone capture
    // registers just the latter.
    EXPECT_EQ(hal->listenerCount(), 2u);
    EXPECT_EQ(running(loopback), 1u);
    EXPECT_EQ(running(builtinOutput), 1u);
    EXPECT_EQ(g_stream_id, STREAM_SPEAKER);
    const auto& f = recordFormat;
    // The flags value 12 is signed integer (4) plus packed (8). The big-endian bit (2) is clear,
    // so the samples are little-endian. One 16-bit channel gives 2 bytes per frame, and linear PCM
    // has one frame per packet.
    EXPECT_EQ(
        std::make_tuple(f.mSampleRate, f.mFormatID, f.mFormatFlags, f.mBytesPerPacket, f.mFramesPerPacket,
                        f.mBytesPerFrame, f.mChannelsPerFrame, f.mBitsPerChannel, f.mReserved),
        std::make_tuple(16000.0, zent::pal::fourCC("lpcm"), 12u, 2u, 1u, 2u, 1u, 16u, 0u));

    auto played = playedTone(builtinOutput);
    // 960 samples at 48 kHz are 20 ms, or 20 periods of the 1 kHz tone. It is an ASSERT because
    // the measurement after it reads through played.data().
    ASSERT_GE(played.size(), 960u) << "the player reaches the real output device";
    EXPECT_NEAR(toneFrequency(played.data(), played.size(), 48000), 1000, 15);
    ASSERT_TRUE(feedTone(loopback, 8000));
    auto pcm = toSamples(Sink::get().bytes());
    // Skips the first 1000 samples, 62.5 ms at 16 kHz, to measure the settled tone. The window
    // ends at sample 4000, which is byte 8000 of the 16-bit PCM.
    EXPECT_NEAR(toneFrequency(pcm.data() + 1000, 3000, 16000), 1000, 10);

    startLogCapture();
    stop_capture(STREAM_SPEAKER);
    log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[soundtap]", "stop recorder"));
    EXPECT_TRUE(hasLine(log, "[soundtap]", "unregisterOutputAudioDeviceChangedListener result: success"));
    EXPECT_EQ(defaultDevice(AudioDirection::Output), builtinOutput);
    EXPECT_EQ(hal->listenerCount(), 0u);
    // Counts created procs, not just running ones, so both the recorder and the player must have
    // removed theirs.
    EXPECT_EQ(hal->ioProcCount(loopback) + hal->ioProcCount(builtinOutput), 0u);
    EXPECT_EQ(savedDevice(), int64_t(builtinOutput)) << "the preference is never removed";
}

// Microphone capture needs no rerouting: the default output stays as it was, no real output is
// saved, and the output listener is not registered.
TEST_F(ControllerTest, MicrophoneCaptureRecordsTheDefaultInputOnly) {
    startLogCapture();
    start_capture(STREAM_MIC, 16000);
    std::string log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[soundtap]", "start mic capture"));
    EXPECT_TRUE(hasLine(log, "[soundtap]",
                        "AudioRecorder setUp success, input audio device id: " + std::to_string(mic)));
    EXPECT_FALSE(hasLine(log, "[soundtap]", "registerOutputAudioDeviceChangedListener result: success"));
    EXPECT_EQ(hal->listenerCount(), 1u);
    EXPECT_EQ(running(mic), 1u);
    EXPECT_EQ(defaultDevice(AudioDirection::Output), builtinOutput);
    EXPECT_FALSE(savedDevice());

    ASSERT_TRUE(feedTone(mic, 12000, 700, 0.4));
    auto pcm = toSamples(Sink::get().bytes());
    // The window covers samples 500 to 5499, so it needs 11000 bytes of PCM to have arrived.
    EXPECT_NEAR(toneFrequency(pcm.data() + 500, 5000, 16000), 700, 5);

    stop_capture(STREAM_MIC);
    EXPECT_EQ(hal->listenerCount(), 0u);
    EXPECT_EQ(hal->ioProcCount(mic), 0u);
    EXPECT_EQ(defaultDevice(AudioDirection::Output), builtinOutput);
}

// A repeated start must return before it touches the hardware. Tearing down and rebuilding the
// same capture would end in the same state, so the test compares the length of the hal's call log,
// which such a rebuild would lengthen.
TEST_F(ControllerTest, ASecondStartOfTheLiveStreamChangesNothing) {
    for (int stream : {STREAM_MIC, STREAM_SPEAKER}) {
        start_capture(stream, 16000);
        auto before = hal->callLog().size();
        startLogCapture();
        start_capture(stream, 16000);
        std::string log = stopLogCapture();
        EXPECT_EQ(hal->callLog().size(), before) << stream;
        EXPECT_TRUE(hasLine(log, "[soundtap]",
                            stream == STREAM_MIC ? "capture STREAM_MIC  started already"
                                                 : "capture STREAM_SPEAKER  started already"));
        // Without this stop the second round would start one stream while the other is live, which
        // is a different situation from the one tested.
        stop_capture(stream);
    }
}

// An owner may stop both streams without knowing which one is live. The speaker has stream id 0
// and the microphone 1, and a stop whose id differs from the current one is refused with a log
// line.
TEST_F(ControllerTest, StoppingBothStreamsStopsOnlyTheLiveOne) {
    struct Case {
        int live;
        std::string otherLine;
    };
    for (const Case& c :
         {Case{STREAM_MIC, "can't stop recorder, cause stream_id(0) is not equals with current stream_id(1)"},
          Case{STREAM_SPEAKER,
               "can't stop recorder, cause stream_id(1) is not equals with current stream_id(0)"}}) {
        start_capture(c.live, 16000);
        startLogCapture();
        // With the microphone live, this first stop is the refused one. With the speaker live it
        // succeeds, and the microphone stop after it is refused against id 0, which shows that the
        // current stream id outlives the stop.
        stop_capture(STREAM_SPEAKER);
        stop_capture(STREAM_MIC);
        std::string log = stopLogCapture();
        EXPECT_TRUE(hasLine(log, "[soundtap]", c.otherLine)) << log;
        EXPECT_EQ(countLines(log, "[soundtap]", "stop recorder"), 1u);
        EXPECT_EQ(hal->listenerCount(), 0u);
        EXPECT_EQ(hal->ioProcCount(mic) + hal->ioProcCount(loopback) + hal->ioProcCount(builtinOutput), 0u);
        EXPECT_EQ(defaultDevice(AudioDirection::Output), builtinOutput);
    }
}

// The stop passes the stream check even though nothing was started, as the logged line shows. No
// real output has been remembered at this point, so restoring one would mean setting the default
// to device 0.
TEST_F(ControllerTest, StopOfSoundOutputBeforeAnyCaptureRestoresNothing) {
    startLogCapture();
    stop_capture(STREAM_SPEAKER);
    std::string log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[soundtap]", "stop recorder"));
    EXPECT_TRUE(hasLine(log, "[soundtap]", "unregisterOutputAudioDeviceChangedListener result: failed"));
    EXPECT_FALSE(contains(hal->callLog(), "setDefaultDevice output 0")) << "no device has the id 0";
    EXPECT_EQ(defaultDevice(AudioDirection::Output), builtinOutput);
}

// A preference write or a default-output change that keeps failing is logged once, not at every
// restart of the capture; once it has worked, a new failure is logged again.
TEST_F(ControllerTest, FailingPreferenceWriteAndDefaultOutputChangeAreLoggedOnce) {
    // Copied into a string before the variable is changed, since the pointer from getenv need not
    // stay valid. The variable must be set here, because a std::string cannot be built from null.
    const std::string configHome = std::getenv("XDG_CONFIG_HOME");
    TempDir other;
    // This path becomes a regular file, so no settings folder can be created or opened under it
    // and the preference write fails.
    const std::string blocked = other.path() + "/not-a-folder";
    { std::ofstream(blocked) << "a file where the settings folder would be"; }
    zent::test::EnvGuard env;
    // Called twice, because clearFailures() and the restored variable put everything in working
    // order in between.
    auto failBoth = [&] {
        env.set("XDG_CONFIG_HOME", blocked);
        // The failure is tied to the loopback device, so changes of the default to a real output
        // still work.
        hal->failAlways(SimOp::SetDefaultDevice, loopback, zent::pal::kAudioHardwareUnspecifiedError);
    };
    const std::string preferenceLine = "cannot save selected_audio_device = ";
    const std::string defaultLine = "cannot make device " + std::to_string(loopback) + " the default output";

    failBoth();
    startLogCapture();
    start_capture(STREAM_SPEAKER, 16000);
    hal->drainNotifications();
    hal->userChangesDefault(AudioDirection::Output, headphones);  // a restart: both fail again
    hal->drainNotifications();
    std::string log = stopLogCapture();
    // The start tries to save the built-in output and logs the failure. The restart tries the
    // headphones, fails again and stays silent, which is why the line with the headphones' id is
    // expected zero times.
    EXPECT_EQ(countLines(log, "[soundtap]", preferenceLine + std::to_string(builtinOutput)), 1u) << log;
    EXPECT_EQ(countLines(log, "[soundtap]", preferenceLine + std::to_string(headphones)), 0u) << log;
    EXPECT_EQ(countLines(log, "[soundtap]", defaultLine), 1u) << log;

    // Working again: nothing logged; failing once more: logged again.
    env.set("XDG_CONFIG_HOME", configHome);
    hal->clearFailures();
    startLogCapture();
    // This change makes both operations succeed once, and that success is what allows the next
    // failure to be logged again.
    hal->userChangesDefault(AudioDirection::Output, builtinOutput);
    hal->drainNotifications();
    EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback);
    EXPECT_EQ(savedDevice(), int64_t(builtinOutput));
    failBoth();
    hal->userChangesDefault(AudioDirection::Output, headphones);
    hal->drainNotifications();
    log = stopLogCapture();
    EXPECT_EQ(countLines(log, "[soundtap]", preferenceLine + std::to_string(headphones)), 1u) << log;
    EXPECT_EQ(countLines(log, "[soundtap]", defaultLine), 1u) << log;
    hal->clearFailures();
}

// One row of the permission table. status is the platform's authorization value: 0 not determined,
// 1 restricted, 2 denied, 3 authorised. answer is what the simulated dialog replies, asks tells
// whether a request is expected, and starts whether the microphone runs afterwards. name becomes
// part of the test's name, so it has to be made of letters and digits.
struct PermissionCase {
    const char* name;
    int status;
    bool answer;
    std::vector<std::string> lines;
    bool asks;
    bool starts;
};

class ControllerPermission : public ControllerTest, public testing::WithParamInterface<PermissionCase> {};

TEST_P(ControllerPermission, StartsOnlyWithTheUsersPermission) {
    const PermissionCase& c = GetParam();
    permission->setStatus(c.status);
    permission->setAnswer(c.answer);
    startLogCapture();
    request_microphone_permission(STREAM_MIC);
    // The answer is delivered on a thread of its own. Waiting for it here makes the log lines and
    // the started capture visible to the checks that follow.
    permission->joinCompletions();
    std::string log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[soundtap]", "request_microphone_permission stream_id: 1"));
    for (const auto& line : c.lines) EXPECT_TRUE(hasLine(log, "[soundtap]", line)) << line;
    EXPECT_EQ(permission->requestCount(), c.asks ? 1 : 0);
    EXPECT_EQ(running(mic), c.starts ? 1u : 0u);
    EXPECT_TRUE(Sink::get().errors().empty()) << "a refusal is only logged";
}

// A restricted or denied status does not settle the matter by itself: the request is still made
// and its answer decides, as DeniedGranted shows with status 2 and a running capture. An unknown
// status such as 7 neither asks nor starts, although the dialog would have said yes.
INSTANTIATE_TEST_SUITE_P(
    States, ControllerPermission,
    testing::Values(
        PermissionCase{"Authorised", 3, false, {"you already have micphone permission"}, false, true},
        PermissionCase{"NotDeterminedGranted",
                       0,
                       true,
                       {"The app hasn't yet asked the user for audio access", "micphone permission granted."},
                       true,
                       true},
        PermissionCase{"RestrictedRefused",
                       1,
                       false,
                       {"The user can't grant access due to restrictions", "micphone permission denied."},
                       true,
                       false},
        PermissionCase{"DeniedGranted",
                       2,
                       true,
                       {"The user has previously denied access", "micphone permission granted."},
                       true,
                       true},
        PermissionCase{"Unknown", 7, true, {}, false, false}),
    [](const testing::TestParamInfo<PermissionCase>& info) { return std::string(info.param.name); });

// A permission dialog that the test answers when it chooses.
class HeldPermission : public zent::pal::MicrophonePermission {
public:
    int authorizationStatus() override { return zent::pal::kMicrophoneNotDetermined; }
    // Keeps the callback instead of calling it, so the request stays open while the test does
    // something else.
    void requestAccess(std::function<void(bool)> done) override { pending_ = std::move(done); }
    // Delivers the reply on another thread and waits for it, so whatever the callback starts has
    // been started when this returns. It needs a requestAccess() before it, one for each answer:
    // calling an empty std::function throws, and on this thread that would end the program.
    void answer(bool granted) {
        std::thread t([d = std::move(pending_), granted] { d(granted); });
        t.join();
    }

private:
    std::function<void(bool)> pending_;
};

// A stop does not withdraw an open permission request. It finds nothing running, and the later
// grant starts the capture as if the stop had not been made.
TEST_F(ControllerTest, AGrantThatArrivesAfterAStopStillStartsTheCapture) {
    auto held = std::make_shared<HeldPermission>();
    zent::pal::installMicrophonePermission(held);
    request_microphone_permission(STREAM_SPEAKER);
    stop_capture(STREAM_SPEAKER);
    EXPECT_EQ(running(loopback), 0u);
    held->answer(true);
    EXPECT_EQ(running(loopback), 1u);
    EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback);
}

// When the user picks another output during sound-output capture, the controller takes it as the
// new real output, moves the player there and makes the loopback device the default again. That
// last step changes the default once more, so the listener hears of its own work and must not
// treat it as a new choice.
TEST_F(ControllerTest, ChosenHeadphonesBecomeTheRealDeviceAndTheLoopbackStaysDefault) {
    start_capture(STREAM_SPEAKER, 16000);
    // Delivers the notifications caused by the start itself, so that they do not show up in the
    // log captured next.
    hal->drainNotifications();
    startLogCapture();
    hal->userChangesDefault(AudioDirection::Output, headphones);
    hal->drainNotifications();
    std::string log = stopLogCapture();
    EXPECT_TRUE(
        hasLine(log, "[soundtap]", "current selected output audio device id: " + std::to_string(headphones)));
    // The listener's own switch back calls it again; that call only logs.
    EXPECT_EQ(countLines(log, "[soundtap]",
                         "current selected output audio device id: " + std::to_string(headphones)),
              1u);
    EXPECT_NE(
        log.find("I [soundtap] output audio device changed to: " + std::to_string(loopback) + ", tid: "),
        std::string::npos);
    EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback);
    EXPECT_EQ(savedDevice(), int64_t(headphones));
    EXPECT_EQ(running(headphones), 1u);
    // The player has to give up the old output, or the sound would come out of two devices.
    EXPECT_EQ(hal->ioProcCount(builtinOutput), 0u);
    EXPECT_EQ(running(loopback), 1u);
    auto played = playedTone(headphones);
    EXPECT_GE(played.size(), 960u);
    stop_capture(STREAM_SPEAKER);
    // The stop restores the user's latest choice, not the output that was the default when the
    // capture began.
    EXPECT_EQ(defaultDevice(AudioDirection::Output), headphones);
}

// The real output is unplugged during sound-output capture and the session stops before (or
// after) the play-through followed: the default output becomes an existing real output, never the
// loopback device, and the preference names it.
TEST_F(ControllerTest, AtStopAGoneRealOutputGivesWayToAnExistingOne) {
    // The headphones must be the default before the start, because the start remembers the current
    // default as the real output.
    hal->setDefaultQuietly(AudioDirection::Output, headphones);
    start_capture(STREAM_SPEAKER, 16000);
    hal->drainNotifications();
    ASSERT_EQ(savedDevice(), int64_t(headphones));
    startLogCapture();
    // No drain between the removal and the stop: the listener may or may not have run by then.
    // Both orders must end on the built-in output, but they log different lines, so either one is
    // accepted below.
    hal->removeDevice(headphones);
    stop_capture(STREAM_SPEAKER);
    std::string log = stopLogCapture();
    EXPECT_EQ(defaultDevice(AudioDirection::Output), builtinOutput) << log;
    EXPECT_EQ(savedDevice(), int64_t(builtinOutput));
    const std::string gone = "real output audio device " + std::to_string(int(headphones)) + " is gone, ";
    EXPECT_TRUE(hasLine(log, "[soundtap]", gone + "default output set to " + std::to_string(builtinOutput)) ||
                hasLine(log, "[soundtap]", gone + "play-through moves to " + std::to_string(builtinOutput)))
        << log;
}

// The play-through's output is missing from the server at the moment its player is set up (as
// PipeWire's server may show a device again a moment later): the failure is reported, and the
// play-through starts by itself once the device is there, or follows to an existing output when it
// stays away, as it does for a device that goes during the capture.
TEST_F(ControllerTest, APlayThroughWhoseOutputWasMissingAtItsStartPlaysOnceThereIsOne) {
    struct Case {
        const char* name;
        bool staysAway;
    };
    // The order of the cases matters: the second removes the headphones for good, so no case that
    // needs them can come after it.
    for (const Case c : {Case{"back at once", false}, Case{"stays away", true}}) {
        SCOPED_TRACE(c.name);
        // Errors add up in the Sink, and without this the second round would also see the error of
        // the first.
        Sink::get().clear();
        hal->setDefaultQuietly(AudioDirection::Output, headphones);
        // Fails just the next format query on the headphones, so a later attempt by the controller
        // can succeed without help from the test.
        hal->failNext(SimOp::GetStreamFormat, headphones, zent::pal::kAudioHardwareBadObjectError);
        start_capture(STREAM_SPEAKER, 16000);
        hal->drainNotifications();
        // Stream 0 is the speaker and 200 is the player's format step. A single entry means that
        // the recorder was not affected.
        EXPECT_EQ(
            Sink::get().errors(),
            (std::vector<std::tuple<int, long, int>>{{0, 200, zent::pal::kAudioHardwareBadObjectError}}));
        if (c.staysAway) hal->removeDevice(headphones);
        const AudioObjectID plays = c.staysAway ? builtinOutput : headphones;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The play-through comes up without a further call from the test, so the test can only
        // poll. The deadline turns a missing restart into a failed check instead of a hang.
        while (running(plays) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(running(plays), 1u) << "no play-through on " << plays;
        EXPECT_GE(playedTone(plays).size(), 960u);
        EXPECT_EQ(savedDevice(), int64_t(plays));
        EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback);
        stop_capture(STREAM_SPEAKER);
        EXPECT_EQ(defaultDevice(AudioDirection::Output), plays);
    }
}

TEST_F(ControllerTest, AGoneRealOutputWithNoOtherOutputLeavesTheDefaultAlone) {
    hal->setDefaultQuietly(AudioDirection::Output, headphones);
    start_capture(STREAM_SPEAKER, 16000);
    hal->drainNotifications();
    // The unused output goes first, so that the later loss of the headphones leaves no real output
    // to fall back on.
    hal->removeDevice(builtinOutput);
    startLogCapture();
    hal->removeDevice(headphones);
    stop_capture(STREAM_SPEAKER);
    std::string log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[soundtap]",
                        "real output audio device " + std::to_string(int(headphones)) +
                            " is gone and no other output device exists"))
        << log;
    // With no real output left there is nothing to restore, so the default stays on the loopback
    // device.
    EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback);
}

// The input listener moves a running microphone capture to the new default input. The stop must
// remove that listener, which the second half proves by changing the default again.
TEST_F(ControllerTest, MicrophoneCaptureFollowsTheDefaultInputUntilStopped) {
    SimDeviceSpec usb;
    usb.name = "USB Microphone";
    usb.inputChannels = 2;
    usb.outputChannels = 0;
    AudioObjectID usbMic = hal->addDevice(usb);
    start_capture(STREAM_MIC, 16000);
    // The input listener prints its line to stdout and not to the log, so it needs its own
    // capture. The fflush before reading matters because stdout may be buffered.
    testing::internal::CaptureStdout();
    hal->userChangesDefault(AudioDirection::Input, usbMic);
    hal->drainNotifications();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("input audio device changed to: " + std::to_string(usbMic) + "\n"), std::string::npos);
    EXPECT_EQ(running(usbMic), 1u);
    EXPECT_EQ(hal->ioProcCount(mic), 0u);
    EXPECT_TRUE(feedTone(usbMic, 6000, 500, 0.4));

    stop_capture(STREAM_MIC);
    hal->userChangesDefault(AudioDirection::Input, mic);
    // Zero delivered notifications means that no listener was left to call.
    EXPECT_EQ(hal->drainNotifications(), 0u);
    EXPECT_EQ(hal->ioProcCount(mic) + hal->ioProcCount(usbMic), 0u);
}

// A change of the default input can move the play-through as well: when the built-in microphone
// becomes the default during sound-output capture, the built-in output is taken as the real
// output, even though the headphones still exist and nobody chose another output.
TEST_F(ControllerTest, BuiltInMicrophoneBackDuringSoundOutputCaptureMovesToBuiltInOutput) {
    SimDeviceSpec usb;
    usb.name = "Headset Microphone";
    usb.inputChannels = 1;
    usb.outputChannels = 0;
    AudioObjectID headsetMic = hal->addDevice(usb);
    hal->setDefaultQuietly(AudioDirection::Input, headsetMic);
    hal->setDefaultQuietly(AudioDirection::Output, headphones);
    start_capture(STREAM_SPEAKER, 16000);
    EXPECT_EQ(savedDevice(), int64_t(headphones));
    hal->drainNotifications();
    hal->userChangesDefault(AudioDirection::Input, mic);  // the headset is unplugged
    hal->drainNotifications();
    EXPECT_EQ(savedDevice(), int64_t(builtinOutput));
    EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback);
    EXPECT_EQ(running(builtinOutput), 1u);
    EXPECT_EQ(hal->ioProcCount(headphones), 0u);
}

// If the loopback device is already the default, the start has no real output to remember. It
// switches the default to the built-in output and returns, and the notification of that switch
// then runs the normal start, with the built-in output as the real one.
TEST_F(ControllerTest, LoopbackLeftAsDefaultHandsTheStartToTheListener) {
    hal->setDefaultQuietly(AudioDirection::Output, loopback);
    start_capture(STREAM_SPEAKER, 16000);
    EXPECT_EQ(defaultDevice(AudioDirection::Output), builtinOutput);
    EXPECT_EQ(hal->ioProcCount(loopback), 0u) << "nothing starts before the listener";
    hal->drainNotifications();
    EXPECT_EQ(savedDevice(), int64_t(builtinOutput));
    EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback);
    // The start made by the listener ends in the same state as a direct one: the recorder on the
    // loopback device, the player on the real output.
    EXPECT_EQ(running(loopback), 1u);
    EXPECT_EQ(running(builtinOutput), 1u);
}

TEST_F(ControllerTest, LoopbackLeftAsDefaultWithoutABuiltInOutputStartsNothing) {
    hal->removeDevice(builtinOutput);
    hal->setDefaultQuietly(AudioDirection::Output, loopback);
    start_capture(STREAM_SPEAKER, 16000);
    // 4294967295 is 0xFFFFFFFF, the id that stands for a device that was not found. Setting it
    // fails, so the default does not change, no notification follows and nothing starts. The
    // headphones are not tried in its place.
    EXPECT_TRUE(contains(hal->callLog(), "setDefaultDevice output 4294967295"));
    hal->drainNotifications();
    EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback);
    EXPECT_EQ(hal->ioProcCount(loopback) + hal->ioProcCount(headphones), 0u);
}

TEST_F(ControllerTest, AListenerCallThatArrivesAfterTheStopRestartsNothing) {
    // A call already on its way when the stop removed the listener reaches the controller after it.
    start_capture(STREAM_SPEAKER, 16000);
    stop_capture(STREAM_SPEAKER);
    // Gives the late callback a default output it has not seen, which during a live capture would
    // make it restart on the headphones.
    hal->setDefaultQuietly(AudioDirection::Output, headphones);
    zent::pal::AudioObjectPropertyAddress address{zent::pal::kAudioHardwarePropertyDefaultOutputDevice,
                                                  zent::pal::kAudioObjectPropertyScopeGlobal, 0};
    // It still reports the change it saw, and only that.
    startLogCapture();
    testing::internal::CaptureStdout();
    // The callbacks are called directly, since the stop has removed the listeners and the hal
    // would no longer deliver to them.
    onOutputAudioDeviceChanged(zent::pal::kAudioObjectSystemObject, 1, &address, nullptr);
    onInputAudioDeviceChanged(zent::pal::kAudioObjectSystemObject, 1, &address, nullptr);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string log = stopLogCapture();
    EXPECT_NE(
        log.find("I [soundtap] output audio device changed to: " + std::to_string(headphones) + ", tid: "),
        std::string::npos)
        << log;
    // Compared as a whole, so any further output on stdout would fail the test. The callback was
    // handed the address of the default output, yet it reports the current default input.
    EXPECT_EQ(out, "input audio device changed to: " + std::to_string(mic) + "\n");
    EXPECT_EQ(log.find("start speaker capture"), std::string::npos) << log;
    EXPECT_EQ(defaultDevice(AudioDirection::Output), headphones);
    EXPECT_EQ(hal->ioProcCount(loopback) + hal->ioProcCount(headphones) + hal->ioProcCount(mic), 0u);

    // The same for a stopped microphone stream: the live stream was of the kind this callback
    // restarts, and it must still do nothing.
    start_capture(STREAM_MIC, 16000);
    stop_capture(STREAM_MIC);
    onInputAudioDeviceChanged(zent::pal::kAudioObjectSystemObject, 1, &address, nullptr);
    EXPECT_EQ(hal->ioProcCount(mic), 0u);
}

// While a server restarts there is briefly no default device, or no answer to the question: the
// listeners hear of a change, yet nothing was chosen. The capture goes on as it was: the saved real
// output stays, nothing restarts on device 0, nothing is reported.
struct NoDefaultCase {
    const char* name;
    int stream;
    std::function<void(SimHal&)> script;  // the default device goes away, listeners are due
};

class ControllerNoDefault : public ControllerTest, public testing::WithParamInterface<NoDefaultCase> {};

TEST_P(ControllerNoDefault, IsNeitherSavedNorActedOnNorReported) {
    const NoDefaultCase& c = GetParam();
    start_capture(c.stream, 16000);
    hal->drainNotifications();
    // Empty for the microphone cases, which save nothing, and the built-in output for the speaker
    // cases.
    const auto savedBefore = savedDevice();
    // The start itself creates IO procs and sets the default output. Without clearing, the loop
    // over the call log would take those for a restart.
    hal->clearCallLog();
    startLogCapture();
    testing::internal::CaptureStdout();
    c.script(*hal);
    hal->drainNotifications();
    // As when the notifier thread's call comes in while the server does not answer.
    zent::pal::AudioObjectPropertyAddress address{zent::pal::kAudioHardwarePropertyDefaultOutputDevice,
                                                  zent::pal::kAudioObjectPropertyScopeGlobal, 0};
    onOutputAudioDeviceChanged(zent::pal::kAudioObjectSystemObject, 1, &address, nullptr);
    onInputAudioDeviceChanged(zent::pal::kAudioObjectSystemObject, 1, &address, nullptr);
    fflush(stdout);
    // What was printed does not matter here; the call ends the capture and drops the text.
    testing::internal::GetCapturedStdout();
    std::string log = stopLogCapture();
    // Has to come before the stop at the end, which needs a hardware layer that answers again.
    hal->clearFailures();

    EXPECT_EQ(Sink::get().errors(), (std::vector<std::tuple<int, long, int>>{})) << log;
    EXPECT_EQ(savedDevice(), savedBefore);
    for (const auto& call : hal->callLog()) {
        EXPECT_EQ(call.find("setDefaultDevice output 0"), std::string::npos) << call;
        EXPECT_EQ(call.find("createIOProcID"), std::string::npos) << "restarted: " << call;
    }
    EXPECT_EQ(log.find("start speaker capture"), std::string::npos) << log;
    EXPECT_EQ(log.find("start mic capture"), std::string::npos) << log;
    if (c.stream == STREAM_SPEAKER) {
        EXPECT_EQ(running(loopback), 1u);
        EXPECT_EQ(running(builtinOutput), 1u);
        EXPECT_EQ(savedDevice(), int64_t(builtinOutput));
        // The remembered real output must survive as well, because the stop goes back to it.
        EXPECT_EQ(realOutputAudioDeviceId, builtinOutput);
    } else {
        EXPECT_EQ(running(mic), 1u);
    }
    stop_capture(c.stream);
}

// Two ways of having no default: the query succeeds but names device 0, or the query itself fails
// with a not-running error. Each is tried with both streams.
INSTANTIATE_TEST_SUITE_P(
    DuringARestart, ControllerNoDefault,
    testing::Values(NoDefaultCase{"NoOutputDuringSoundOutputCapture", STREAM_SPEAKER,
                                  [](SimHal& h) { h.userChangesDefault(AudioDirection::Output, 0); }},
                    NoDefaultCase{"NoInputDuringMicrophoneCapture", STREAM_MIC,
                                  [](SimHal& h) { h.userChangesDefault(AudioDirection::Input, 0); }},
                    NoDefaultCase{"ServerAwayDuringSoundOutputCapture", STREAM_SPEAKER,
                                  [](SimHal& h) {
                                      h.failAlways(SimOp::GetDefaultDevice,
                                                   zent::pal::kAudioHardwareNotRunningError);
                                  }},
                    NoDefaultCase{"ServerAwayDuringMicrophoneCapture", STREAM_MIC,
                                  [](SimHal& h) {
                                      h.failAlways(SimOp::GetDefaultDevice,
                                                   zent::pal::kAudioHardwareNotRunningError);
                                  }}),
    [](const testing::TestParamInfo<NoDefaultCase>& info) { return std::string(info.param.name); });

// A start while the sound server is away fails and reports it; once the server answers, the
// capture starts by itself, with no new call from the owner.
TEST_F(ControllerTest, AStartWhileTheServerIsAwayStartsOnceItAnswers) {
    const OSStatus away = zent::pal::kAudioHardwareNotRunningError;
    // Both the device list and the format query fail until cleared, so no attempt can get through
    // before the test lets the server answer.
    for (SimOp op : {SimOp::GetDevices, SimOp::GetStreamFormat}) hal->failAlways(op, away);
    start_capture(STREAM_MIC, 16000);
    // One error, at the recorder's format step (100), carrying the status that the server gave.
    EXPECT_EQ(Sink::get().errors(), (std::vector<std::tuple<int, long, int>>{{1, 100, away}}));
    EXPECT_EQ(hal->ioProcCount(mic), 0u);

    hal->clearFailures();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running(mic) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running(mic), 1u) << "the capture did not start once the server answered";
    EXPECT_TRUE(feedTone(mic, 6000, 500, 0.4));
    // The attempts after the first one must not report again, so the count is still the one from
    // the failed start.
    EXPECT_EQ(Sink::get().errors().size(), 1u) << "reported once, at the failure";
    stop_capture(STREAM_MIC);
}

// The ids are handed to the scripts as arguments because the table of cases is built before any
// fixture exists, when no simulated device has an id yet.
struct Devices {
    AudioObjectID loopback, output, mic;
};

// One failing step: script prepares the failure, and errors and lines say what must come of it.
// recorderRuns and playerRuns describe the state after the start; playerRuns is checked for the
// speaker stream only, so its value in the microphone rows has no effect.
struct ErrorCase {
    const char* name;
    int stream;
    std::function<void(SimHal&, const Devices&)> script;
    std::vector<std::tuple<int, long, int>> errors;
    std::vector<std::string> lines;
    bool recorderRuns, playerRuns;  // afterwards
};

class ControllerErrors : public ControllerTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ControllerErrors, ReachTheErrorCallbackWithTheStreamAndThePlatformStatus) {
    const ErrorCase& c = GetParam();
    // Runs before the start, so that a failure set with failNext() hits the start's own call.
    c.script(*hal, Devices{loopback, builtinOutput, mic});
    startLogCapture();
    start_capture(c.stream, 16000);
    std::string log = stopLogCapture();
    EXPECT_EQ(Sink::get().errors(), c.errors);
    for (const auto& line : c.lines) EXPECT_TRUE(hasLine(log, "[soundtap]", line)) << line << "\n" << log;
    // The recorder works on the default input for the microphone stream and on the loopback device
    // for the speaker stream.
    AudioObjectID recorded = c.stream == STREAM_MIC ? defaultDevice(AudioDirection::Input) : loopback;
    EXPECT_EQ(running(recorded), c.recorderRuns ? 1u : 0u);
    if (c.stream == STREAM_SPEAKER) {
        EXPECT_EQ(running(builtinOutput), c.playerRuns ? 1u : 0u);
        EXPECT_EQ(defaultDevice(AudioDirection::Output), loopback)
            << "the output stays on the loopback device";
    }
    stop_capture(c.stream);
}

// The log prints the status as a decimal number. 'nope' is the bytes 6E 6F 70 65 read as one
// big-endian value, 1852797029, and that is the number found in the expected lines.
const OSStatus kNope = zent::pal::kAudioHardwareIllegalOperationError;   // 'nope' = 1852797029
const OSStatus kWhat = zent::pal::kAudioHardwareUnspecifiedError;        // 'what' = 2003329396
const OSStatus kFmt = zent::pal::kAudioConverterErr_FormatNotSupported;  // 'fmt?' = 1718449215

// Swaps a device for one of the same name whose stream format is not linear PCM, so that no
// converter can be made for it. id is changed to the new device's id, and the old id no longer
// names a device. Only the side chosen by input gets the odd format.
void replaceWithAacDevice(SimHal& hal, AudioObjectID& id, const std::string& name, bool input) {
    // Removed before the new one is added, so two devices with the same name do not exist side by
    // side.
    hal.removeDevice(id);
    SimDeviceSpec spec;
    spec.name = name;
    spec.inputChannels = 2;
    spec.outputChannels = input ? 0 : 2;
    spec.inputFormat = makeLinearPCMFormat(48000, 2, 32, true);
    spec.outputFormat = makeLinearPCMFormat(48000, 2, 32, true);
    (input ? spec.inputFormat : spec.outputFormat).mFormatID = zent::pal::fourCC("aac ");
    id = hal.addDevice(spec);
    // Removing the old device took its place as the default away, so the replacement is made the
    // default explicitly.
    hal.setDefaultQuietly(input ? AudioDirection::Input : AudioDirection::Output, id);
}

// The last digit of the code names the step that failed: 0 format query, 1 creating the IO proc, 2
// starting it, 3 making the converter. Recorder codes start at 100 and player codes at 200, so 203
// is the player's converter. The platform status is passed on unchanged, even an arbitrary one
// such as 7 or -1.
INSTANTIATE_TEST_SUITE_P(
    Steps, ControllerErrors,
    testing::Values(
        ErrorCase{"RecordFormat",
                  STREAM_MIC,
                  [](SimHal& h, const Devices& d) { h.failNext(SimOp::GetStreamFormat, d.mic, kNope); },
                  {{1, 100, kNope}},
                  {"onRecorderError() streamId: 1, errorCode: 100, platformErrorCode: 1852797029",
                   "AudioRecorder setUp error"},
                  false,
                  false},
        ErrorCase{"RecordIOProc",
                  STREAM_MIC,
                  [](SimHal& h, const Devices& d) { h.failNext(SimOp::CreateIOProcID, d.mic, kNope); },
                  {{1, 101, kNope}},
                  {"onRecorderError() streamId: 1, errorCode: 101, platformErrorCode: 1852797029"},
                  false,
                  false},
        ErrorCase{"RecordStart",
                  STREAM_MIC,
                  [](SimHal& h, const Devices& d) { h.failNext(SimOp::StartIOProc, d.mic, -1); },
                  {{1, 102, -1}},
                  {"onRecorderError() streamId: 1, errorCode: 102, platformErrorCode: -1"},
                  false,
                  false},
        ErrorCase{"RecordConverter",
                  STREAM_MIC,
                  [](SimHal& h, const Devices&) { h.failNext(SimOp::ConverterNew, kWhat); },
                  {{1, 103, kWhat}},
                  {"onRecorderError() streamId: 1, errorCode: 103, platformErrorCode: 2003329396"},
                  false,
                  false},
        // In sound-output capture a failing recorder leaves the player playing, and the other way round.
        ErrorCase{"RecordFormatOfTheLoopback",
                  STREAM_SPEAKER,
                  [](SimHal& h, const Devices& d) { h.failNext(SimOp::GetStreamFormat, d.loopback, kNope); },
                  {{0, 100, kNope}},
                  {"onRecorderError() streamId: 0, errorCode: 100, platformErrorCode: 1852797029"},
                  false,
                  true},
        ErrorCase{"PlayFormat",
                  STREAM_SPEAKER,
                  [](SimHal& h, const Devices& d) { h.failNext(SimOp::GetStreamFormat, d.output, kNope); },
                  {{0, 200, kNope}},
                  {"onPlayerError() streamId: 0, errorCode: 200, platformErrorCode: 1852797029",
                   "AudioPlayer setUp error"},
                  true,
                  false},
        ErrorCase{"PlayIOProc",
                  STREAM_SPEAKER,
                  [](SimHal& h, const Devices& d) { h.failNext(SimOp::CreateIOProcID, d.output, kNope); },
                  {{0, 201, kNope}},
                  {"onPlayerError() streamId: 0, errorCode: 201, platformErrorCode: 1852797029"},
                  true,
                  false},
        ErrorCase{"PlayStart",
                  STREAM_SPEAKER,
                  [](SimHal& h, const Devices& d) { h.failNext(SimOp::StartIOProc, d.output, 7); },
                  {{0, 202, 7}},
                  {"onPlayerError() streamId: 0, errorCode: 202, platformErrorCode: 7"},
                  true,
                  false},
        ErrorCase{"PlayConverter",
                  STREAM_SPEAKER,
                  [](SimHal& h, const Devices& d) {
                      // A local copy, since the devices arrive as const and replaceWithAacDevice()
                      // writes the new id back.
                      AudioObjectID id = d.output;
                      replaceWithAacDevice(h, id, "Built-in Output", false);
                  },
                  {{0, 203, kFmt}},
                  {"onPlayerError() streamId: 0, errorCode: 203, platformErrorCode: 1718449215"},
                  true,
                  false}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The recorder and the player fail independently. Without the loopback device the recorder reports
// its format step, while the player still starts on the real output. The failed switch of the
// default adds no entry of its own to the errors.
TEST_F(ControllerTest, WithoutTheLoopbackDeviceTheRecorderFailsAndThePlayerStillStarts) {
    hal->removeDevice(loopback);
    start_capture(STREAM_SPEAKER, 16000);
    // The same not-found id that the start uses for a missing built-in output.
    EXPECT_EQ(virtualOutputAudioDeviceId, 0xFFFFFFFFu);
    EXPECT_EQ(Sink::get().errors(),
              (std::vector<std::tuple<int, long, int>>{{0, 100, zent::pal::kAudioHardwareBadObjectError}}));
    EXPECT_EQ(defaultDevice(AudioDirection::Output), builtinOutput) << "the switch to a missing device fails";
    EXPECT_EQ(running(builtinOutput), 1u);
}

TEST_F(ControllerTest, AFailedPlayerLeavesTheRecorderDelivering) {
    AudioObjectID id = builtinOutput;
    replaceWithAacDevice(*hal, id, "Built-in Output", false);
    start_capture(STREAM_SPEAKER, 16000);
    EXPECT_EQ(Sink::get().errors(), (std::vector<std::tuple<int, long, int>>{{0, 203, kFmt}}));
    // After a failed setup no player is left in place, and the recorder has to keep delivering
    // without one.
    EXPECT_EQ(aqr.mPlayer.load(), nullptr);
    EXPECT_TRUE(feedTone(loopback, 6000));
}

// The hardware layer is made to offer nothing but big-endian writable formats. The record format
// must still come out little-endian, and the tone proves that the bytes match it: swapped bytes
// would upset both the frequency and the level.
TEST_F(ControllerTest, DeliveredPcmIsLittleEndianWhateverTheSoundFileFormatsSay) {
    std::vector<AudioStreamBasicDescription> bigEndianOnly;
    for (auto f : zent::pal::standardWritableLinearPCMFormats())
        if (f.mFormatFlags & zent::pal::kAudioFormatFlagIsBigEndian) bigEndianOnly.push_back(f);
    hal->setWritableFormats(bigEndianOnly);
    start_capture(STREAM_MIC, 16000);
    EXPECT_EQ(recordFormat.mFormatFlags, 12u);
    ASSERT_TRUE(feedTone(mic, 12000, 700, 0.4));
    auto pcm = toSamples(Sink::get().bytes());
    EXPECT_NEAR(toneFrequency(pcm.data() + 500, 5000, 16000), 700, 5);
    // A sine of amplitude 0.4 has the RMS 0.4 * 32767 / 1.414, about 9268. The tolerance of 400 is
    // a little over 4 percent.
    EXPECT_NEAR(rms(pcm.data() + 500, 5000), 0.4 * 32767 / std::sqrt(2.0), 400);
}

// A requested rate of 0 means that the controller picks the rate from the device, here 44100,
// while a rate such as 16000 is taken as given.
TEST_F(ControllerTest, RateZeroTakesTheDefaultInputsNominalRate) {
    start_capture(STREAM_MIC, 0);
    EXPECT_EQ(recordFormat.mSampleRate, 44100.0);
}

}  // namespace
