// The play-through player and the device helpers on the simulated hardware.
#include <gtest/gtest.h>

#include "AudioPlayer.h"
#include "AudioUtils.h"
#include "capture_test_support.h"

namespace {

using namespace soundtap_test;
using com::zentrok::audio::AudioUtils;

// 16000 mono samples of 2 bytes a second: 320 bytes are 160 samples, or 10 ms. The sizes in the
// tests below build on this.
const AudioStreamBasicDescription kSource = makeLinearPCMFormat(16000, 1, 16, false);

// The player's callback has no stream argument, while Sink records one with each error. -1 marks
// the errors that came from the player.
void onError(long code, int status) { Sink::onError(-1, code, status); }

// Values run from 1 to 251, so a zero in the output can only be silence. With seed 1 the bytes
// start 14, 21, 28 and repeat every 251. Blocks of 1000 bytes do not line up with that period, so
// a lost or doubled block shows up as a mismatch.
std::vector<char> pattern(size_t bytes, int seed = 1) {
    std::vector<char> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = char((i * 7 + size_t(seed) * 13) % 251 + 1);  // never 0
    return out;
}

class PlayerTest : public SimAudioTest {
protected:
    // An output device that plays the source format itself, so bytes can be compared.
    AudioObjectID addPlainOutput() {
        SimDeviceSpec spec;
        spec.name = "Plain Out";
        spec.outputChannels = 1;
        spec.sampleRate = 16000;
        spec.outputFormat = kSource;
        return hal->addDevice(spec);
    }
    void TearDown() override {
        // Stopped while the simulated hardware is still in place. Some tests have already stopped
        // the player and others never set it up, so stop has to accept both.
        player.stop();
        SimAudioTest::TearDown();
    }
    AudioPlayer player;
};

TEST_F(PlayerTest, ACycleTakesAudioFrom320BytesAndIsSilentBelow) {
    AudioObjectID out = addPlainOutput();
    player.setErrorCallback(onError);
    ASSERT_TRUE(player.setUp(int(out), int(loopback), kSource));
    // Nothing received yet: silence, at once.
    EXPECT_EQ(hal->pullOutput(out, 640), std::vector<uint8_t>(640, 0));

    auto data = pattern(320);
    // One byte short of the threshold: the cycle plays silence, but the bytes are kept.
    player.onRecord(data.data(), 319);
    EXPECT_EQ(hal->pullOutput(out, 640), std::vector<uint8_t>(640, 0)) << "319 bytes wait for the next cycle";
    // The single byte completes 320. All of them then play in order, which shows that the silent
    // cycle consumed nothing.
    player.onRecord(data.data() + 319, 1);
    auto played = hal->pullOutput(out, 640);
    ASSERT_EQ(played.size(), 640u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), played.begin(),
                           [](char a, uint8_t b) { return uint8_t(a) == b; }));
    // 640 bytes were asked for and 320 were there; the rest of the buffer is filled with zeros.
    EXPECT_EQ(std::vector<uint8_t>(played.begin() + 320, played.end()), std::vector<uint8_t>(320, 0));
}

TEST_F(PlayerTest, AStalledOutputPlaysAtMostOneMegabyteOfBacklog) {
    AudioObjectID out = addPlainOutput();
    ASSERT_TRUE(player.setUp(int(out), int(loopback), kSource));
    // 1048576 bytes, the most the player holds while nothing is pulled.
    const size_t mb = 0x100000;
    auto backlog = pattern(mb + 4000);
    // The block starting at 1048000 crosses the limit: its first 576 bytes are kept and the other
    // 424 dropped. The checks below therefore also require that such a block is cut, not refused
    // whole.
    for (size_t at = 0; at < backlog.size(); at += 1000)
        player.onRecord(backlog.data() + at, unsigned(std::min<size_t>(1000, backlog.size() - at)));
    std::vector<uint8_t> played;
    // Reads 8000 bytes past the limit so that the silence after the backlog is visible too. With
    // 64000 bytes a pull, this takes 17 rounds.
    while (played.size() < mb + 8000) {
        auto piece = hal->pullOutput(out, 64000);
        // An empty answer would never let the loop end.
        ASSERT_FALSE(piece.empty());
        played.insert(played.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(std::equal(backlog.begin(), backlog.begin() + mb, played.begin(),
                           [](char a, uint8_t b) { return uint8_t(a) == b; }));
    EXPECT_EQ(std::vector<uint8_t>(played.begin() + mb, played.begin() + mb + 8000),
              std::vector<uint8_t>(8000, 0))
        << "what came beyond the first megabyte is dropped";
}

TEST_F(PlayerTest, PlaysTheSourceOnAStereoFloatDevice) {
    ASSERT_TRUE(player.setUp(int(builtinOutput), int(loopback), kSource));
    // One second of sound, so the loop runs 100 times and yields 48000 frames.
    auto tone = sineS16(440, 16000, 16000, 0.5);
    std::vector<float> played;
    for (size_t at = 0; at < tone.size(); at += 160) {
        // Each round feeds 10 ms and pulls 10 ms, so the backlog stays small and the output does
        // not run dry for long.
        player.onRecord(reinterpret_cast<char*>(tone.data() + at), 320);
        auto piece = hal->pullOutput(builtinOutput, 480 * 8);  // 10 ms at 48 kHz stereo float
        ASSERT_EQ(piece.size(), 480u * 8);
        const float* f = reinterpret_cast<const float*>(piece.data());
        // Samples are interleaved, left then right; only the left channel is kept for the
        // measurements.
        for (size_t i = 0; i < 480; ++i) played.push_back(f[2 * i]);
    }
    ASSERT_GT(played.size(), 40000u);
    // Skips the first 4800 frames (100 ms) and measures the next 36000, which end at 40800, within
    // the more than 40000 checked above plus the margin of a full run.
    EXPECT_NEAR(dominantFrequency(played.data() + 4800, 36000, 48000, 5), 440, 5);
    // Past the resampler's start: sound nearly throughout, at the source's level.
    size_t silent = size_t(std::count(played.begin() + 4800, played.begin() + 40800, 0.0f));
    // At most 1800 of the 36000 samples may be exactly zero; gaps filled with silence would exceed
    // that.
    EXPECT_LT(silent, 36000u / 20);
    // A sine with peak 0.5 has an RMS of about 0.354, so a wrong scale in the conversion to float
    // would be noticed.
    EXPECT_NEAR(rms(played.data() + 4800, 36000), 0.5 / std::sqrt(2.0), 0.05);
}

// Which volume controls the device offers, whether they can be set, and the calls and log line
// that should follow.
struct VolumeCase {
    const char* name;
    bool mainVolume, channelVolumes, settable;
    std::vector<std::string> sets;  // expected setVolume calls on the volume device
    bool recoveryLine;
};

class PlayerVolume : public PlayerTest, public testing::WithParamInterface<VolumeCase> {};

TEST_P(PlayerVolume, FixedDecibelValueOnTheVolumeDevice) {
    const VolumeCase& c = GetParam();
    SimDeviceSpec spec = outputSpec("Volume Device");
    spec.mainVolume = c.mainVolume;
    spec.channelVolumes = c.channelVolumes;
    spec.volumeSettable = c.settable;
    AudioObjectID volumeDevice = hal->addDevice(spec);
    // Drops the calls made while adding devices, so that only those of setUp and stop are
    // examined.
    hal->clearCallLog();
    startLogCapture();
    ASSERT_TRUE(player.setUp(int(builtinOutput), int(volumeDevice), kSource));
    // Stopped before the logs are read, so its calls count as well: as no case expects more than
    // one set, stop must not write an old volume back.
    player.stop();
    std::string log = stopLogCapture();
    std::vector<std::string> sets;
    // Takes the sets on every device, so a change to the playing device's volume would also fail
    // the comparison.
    for (const auto& line : hal->callLog())
        if (line.rfind("setVolume ", 0) == 0) sets.push_back(line);
    std::vector<std::string> expected;
    for (const auto& s : c.sets) expected.push_back("setVolume " + std::to_string(volumeDevice) + " " + s);
    EXPECT_EQ(sets, expected);
    // Expected in all cases, even where the volume cannot be set, so this line is no proof that
    // the volume changed.
    EXPECT_TRUE(hasLine(log, "[audioplayer]", "set record device volume to a fixed value: 0.800000"));
    EXPECT_EQ(hasLine(log, "[audioplayer]", "[recoverPlayVol] Volume recovery is completely disabled."),
              c.recoveryLine);
}

// When both kinds of control exist, the main element (0) is used and the channels are left alone.
// The channels serve only when there is no main control.
INSTANTIATE_TEST_SUITE_P(
    Devices, PlayerVolume,
    testing::Values(VolumeCase{"MainElement", true, true, true, {"output 0 decibels 0.800000"}, true},
                    // The source is mono: channel 1 only.
                    VolumeCase{"ChannelsOnly", false, true, true, {"output 1 decibels 0.800000"}, true},
                    VolumeCase{"NotSettable", true, true, false, {}, false}),
    [](const testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.name); });

// One step of setUp that fails, the code and status reported for it, and how many IO procs remain
// on the output until stop is called.
struct PlayerFailure {
    const char* name;
    SimOp op;  // failed once; GetStreamFormat for an unsupported output format
    bool unsupportedFormat;
    long code;
    zent::pal::OSStatus status;
    size_t ioProcsBeforeStop;
};

class PlayerSetUpFailure : public PlayerTest, public testing::WithParamInterface<PlayerFailure> {};

TEST_P(PlayerSetUpFailure, ReportsTheCodeWithTheStatusAndStopReleases) {
    const PlayerFailure& c = GetParam();
    SimDeviceSpec spec = outputSpec("Odd Out");
    // This case needs no failing call: the device reports a format that the converter refuses, and
    // op is not used.
    if (c.unsupportedFormat) {
        spec.outputFormat = makeLinearPCMFormat(48000, 2, 32, true);
        spec.outputFormat.mFormatID = zent::pal::fourCC("aac ");
    }
    AudioObjectID out = hal->addDevice(spec);
    if (!c.unsupportedFormat) hal->failNext(c.op, c.status);
    player.setErrorCallback(onError);
    EXPECT_FALSE(player.setUp(int(out), int(loopback), kSource));
    // Exactly one error per failed setUp, with the status of the failing step passed on unchanged.
    EXPECT_EQ(Sink::get().errors(), (std::vector<std::tuple<int, long, int>>{{-1, c.code, c.status}}));
    // A failed setUp does not undo its earlier steps, so the caller has to call stop after a false
    // result as well.
    EXPECT_EQ(hal->ioProcCount(out), c.ioProcsBeforeStop);
    player.stop();
    EXPECT_EQ(hal->ioProcCount(out), 0u);
}

// The counts show the order of the steps: nothing is registered when the format or the IO proc
// itself fails, while a failed start or converter leaves one proc behind.
INSTANTIATE_TEST_SUITE_P(
    Steps, PlayerSetUpFailure,
    testing::Values(PlayerFailure{"Format", SimOp::GetStreamFormat, false, CAPTURE_ERR_PLAY_FORMAT,
                                  zent::pal::kAudioHardwareUnknownPropertyError, 0},
                    PlayerFailure{"IOProc", SimOp::CreateIOProcID, false, CAPTURE_ERR_PLAY_IOPROC,
                                  zent::pal::kAudioHardwareBadDeviceError, 0},
                    PlayerFailure{"Start", SimOp::StartIOProc, false, CAPTURE_ERR_PLAY_START,
                                  zent::pal::kAudioDevicePermissionsError, 1},
                    PlayerFailure{"Converter", SimOp::GetStreamFormat, true, CAPTURE_ERR_PLAY_CONVERTER,
                                  zent::pal::kAudioConverterErr_FormatNotSupported, 1}),
    [](const testing::TestParamInfo<PlayerFailure>& info) { return std::string(info.param.name); });

// A second device with the same name, added later and so with a higher id; the look-up must keep
// returning the first.
TEST_F(PlayerTest, DeviceLookUpByNameTakesTheFirstOfTheListAndNeverAnswersZero) {
    AudioObjectID twin = hal->addDevice(outputSpec("Headphones"));
    EXPECT_LT(headphones, twin);
    EXPECT_EQ(AudioUtils::getAudioDeviceId("Headphones"), headphones);
    EXPECT_EQ(AudioUtils::getAudioDeviceId("Built-in Output"), builtinOutput);
    EXPECT_EQ(AudioUtils::getAudioDeviceId("Built-in"), 0xFFFFFFFFu) << "whole names only";
    EXPECT_EQ(AudioUtils::getAudioDeviceId("Nothing"), 0xFFFFFFFFu);
    // A failed listing gives the same answer as an unknown name, so callers cannot tell the two
    // apart.
    hal->failNext(SimOp::GetDevices, zent::pal::kAudioHardwareNotRunningError);
    EXPECT_EQ(AudioUtils::getAudioDeviceId("Headphones"), 0xFFFFFFFFu);
    hal->failNext(SimOp::GetDefaultDevice, zent::pal::kAudioHardwareNotRunningError);
    // The default look-ups answer 0 on failure, unlike the look-up by name with 0xFFFFFFFF; each
    // needs its own check. The failure is used up here, so the input query below succeeds.
    EXPECT_EQ(AudioUtils::getDefaultOutputAudioDeviceId(), 0u);
    EXPECT_EQ(AudioUtils::getDefaultInputAudioDeviceId(), mic);
}

TEST_F(PlayerTest, StreamFormatLogIsNineLines) {
    startLogCapture();
    AudioUtils::printAudioStreamBasicDescription("required", kSource);
    std::string log = stopLogCapture();
    // Title plus eight fields, each with its own log prefix. The format id is printed in
    // hexadecimal, the other numbers in decimal. Two bytes per frame follow from one channel of 16
    // bits.
    EXPECT_EQ(log,
              "I [audio_utils] required\nI [audio_utils] mSampleRate=16000.000000\n"
              "I [audio_utils] mFormatID=6c70636d\nI [audio_utils] mFormatFlags=12\n"
              "I [audio_utils] mBytesPerPacket=2\nI [audio_utils] mFramesPerPacket=1\n"
              "I [audio_utils] mBytesPerFrame=2\nI [audio_utils] mChannelsPerFrame=1\n"
              "I [audio_utils] mBitsPerChannel=16\n");
}

}  // namespace
