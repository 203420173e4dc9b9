// The recorder on the simulated hardware: conversion, the read thread's and the input step's
// thresholds, nothing lost from the FIFO, stop, and the setUp errors.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AudioRecorder.h"
#include "ThreadStartFailure.h"
#include "capture_test_support.h"

namespace {

using namespace soundtap_test;
using com::zentrok::audio::AEAllocateAndInitAudioBufferList;
using com::zentrok::audio::AEFreeAudioBufferList;
using com::zentrok::audio::AudioRecorder;

const AudioStreamBasicDescription kRequired = makeLinearPCMFormat(16000, 1, 16, false);

void onChunk(char* data, int length, void*) { Sink::onPcm(data, length); }
void onError(long code, int status) { Sink::onError(-1, code, status); }

// Counts the read thread's idle waits, so a test knows the thread has looked at the FIFO again.
class IdleProbe {
public:
    std::function<void()> hook() {
        return [this] {
            {
                std::lock_guard lock(m_);
                ++count_;
            }
            cv_.notify_all();
            std::this_thread::sleep_for(1ms);
        };
    }
    uint64_t count() {
        std::lock_guard lock(m_);
        return count_;
    }
    // Waits for n more idle waits after now.
    bool waitMore(uint64_t n) {
        std::unique_lock lock(m_);
        uint64_t target = count_ + n;
        return cv_.wait_for(lock, 10s, [&] { return count_ >= target; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t count_ = 0;
};

class RecorderTest : public SimAudioTest {
protected:
    AudioObjectID addInput(const AudioStreamBasicDescription& format) {
        SimDeviceSpec spec;
        spec.name = "Line In";
        spec.inputChannels = format.mChannelsPerFrame;
        spec.outputChannels = 0;
        spec.sampleRate = format.mSampleRate;
        spec.inputFormat = format;
        return hal->addDevice(spec);
    }

    void startRecorder(AudioObjectID device) {
        recorder.setIdleWait(probe.hook());
        recorder.setErrorCallback(onError);
        ASSERT_TRUE(recorder.setUp(int(device), 1, kRequired, onChunk, nullptr));
        ASSERT_EQ(recorder.getRecordingState(), 3);
    }

    bool waitFifo(size_t bytes) {
        // Generous: a loaded machine under a sanitizer gives the read thread little time.
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < deadline;) {
            if (recorder.fifoBytes() == bytes) return true;
            probe.waitMore(1);
        }
        return false;
    }

    void TearDown() override {
        recorder.stop();
        SimAudioTest::TearDown();
    }

    IdleProbe probe;
    AudioRecorder recorder;
};

TEST_F(RecorderTest, DeliversSixteenKilohertzMonoOfAStereoFloatDevice) {
    AudioObjectID device = addInput(makeLinearPCMFormat(48000, 2, 32, true));
    startRecorder(device);
    // A second in one piece: the read thread's first pass takes all of it and then waits inside the
    // pass for more, with the FIFO empty. (Fed in 10 ms pieces, a pass can end just after a full
    // input take and leave the last few pieces' worth, 320 frames or less, for the next piece.)
    size_t at = 0;
    const auto second = sineFloat(1000, 48000, 2, 48000, 0.5, at);
    hal->pushInput(device, second.data(), second.size() * sizeof(float));
    ASSERT_TRUE(waitFifo(0));
    recorder.stop();  // the converter hands back what it holds
    auto pcm = toSamples(Sink::get().bytes());
    // A second of audio; a stop between two passes leaves the resampler's last few milliseconds.
    EXPECT_LE(pcm.size(), 16064u);
    EXPECT_GE(pcm.size(), 15000u);
    ASSERT_GT(pcm.size(), 8000u);
    // Past the resampler's start-up: a 1 kHz tone at half scale.
    EXPECT_NEAR(toneFrequency(pcm.data() + 1000, 6000, 16000), 1000, 5);
    EXPECT_NEAR(rms(pcm.data() + 1000, 6000), 0.5 * 32767 / std::sqrt(2.0), 500);
}

TEST_F(RecorderTest, ReadThreadWaitsForMoreThan320Frames) {
    AudioObjectID device = addInput(kRequired);
    startRecorder(device);
    auto tone = sineS16(440, 16000, 321, 0.3);
    hal->pushInput(device, tone.data(), 320 * 2);
    ASSERT_TRUE(probe.waitMore(3));
    EXPECT_TRUE(Sink::get().chunks().empty()) << "exactly 320 frames are not enough";
    EXPECT_EQ(recorder.fifoBytes(), 640u);
    hal->pushInput(device, tone.data() + 320, 2);
    ASSERT_TRUE(Sink::get().waitBytes(642));
    // Same rate and format: the chunk is the device's audio itself.
    EXPECT_EQ(toSamples(Sink::get().bytes()), tone);
}

TEST_F(RecorderTest, InputStepTakesAudioFrom320Bytes) {
    // 48 kHz mono 16-bit: a conversion pass wants three device frames per delivered frame, so the
    // input step waits inside the pass once the FIFO is empty.
    AudioObjectID device = addInput(makeLinearPCMFormat(48000, 1, 16, false));
    startRecorder(device);
    auto tone = sineS16(440, 48000, 1000, 0.3);
    hal->pushInput(device, tone.data(), 321 * 2);
    ASSERT_TRUE(waitFifo(0));
    ASSERT_TRUE(probe.waitMore(2));
    hal->pushInput(device, tone.data() + 321, 159 * 2);  // 318 bytes: waits
    ASSERT_TRUE(probe.waitMore(3));
    EXPECT_EQ(recorder.fifoBytes(), 318u);
    hal->pushInput(device, tone.data() + 480, 1 * 2);  // 320 bytes: taken
    EXPECT_TRUE(waitFifo(0));
}

TEST_F(RecorderTest, NothingWaitingInTheFifoIsDiscarded) {
    // More than one input take (16384 bytes) waits at once: every byte still reaches the callback.
    AudioObjectID device = addInput(kRequired);
    startRecorder(device);
    auto tone = sineS16(440, 16000, 20000, 0.3);
    hal->pushInput(device, tone.data(), tone.size() * 2);
    ASSERT_TRUE(Sink::get().waitBytes(tone.size() * 2));
    EXPECT_EQ(toSamples(Sink::get().bytes()), tone);
}

TEST_F(RecorderTest, StopDuringAConversionHandsOverThePartialChunkThenEnds) {
    AudioObjectID device = addInput(makeLinearPCMFormat(48000, 1, 16, false));
    startRecorder(device);
    auto tone = sineS16(440, 48000, 600, 0.3);
    hal->pushInput(device, tone.data(), 600 * 2);
    ASSERT_TRUE(waitFifo(0));  // inside the pass, waiting for more input
    EXPECT_TRUE(Sink::get().chunks().empty());
    startLogCapture();
    recorder.stop();
    std::string log = stopLogCapture();
    auto chunks = Sink::get().chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_NEAR(double(chunks[0].size() / 2), 200, 2) << "600 frames at 48 kHz are 200 at 16 kHz";
    EXPECT_TRUE(hasLine(log, "[audiorecorder]", "read thread exit"));
    EXPECT_TRUE(hasLine(log, "[audiorecorder]", "record bytes: 1200/1"));
    EXPECT_EQ(recorder.getRecordingState(), 1);
    EXPECT_EQ(hal->ioProcCount(device), 0u);
}

TEST_F(RecorderTest, AFailedConversionEmptiesTheFifoAndTheThreadGoesOn) {
    AudioObjectID device = addInput(kRequired);
    startRecorder(device);
    hal->failNext(SimOp::ConverterFill, zent::pal::kAudioHardwareUnspecifiedError);
    auto lost = sineS16(440, 16000, 400, 0.3);
    startLogCapture();
    hal->pushInput(device, lost.data(), lost.size() * 2);
    ASSERT_TRUE(waitFifo(0));
    auto kept = sineS16(700, 16000, 400, 0.3);
    hal->pushInput(device, kept.data(), kept.size() * 2);
    ASSERT_TRUE(Sink::get().waitBytes(800));
    std::string log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[audiorecorder]", "converter error: 2003329396")) << log;
    EXPECT_EQ(toSamples(Sink::get().bytes()), kept)
        << "the failed pass's audio is dropped, the next pass delivers";
}

struct SetUpFailure {
    const char* name;
    std::function<void(SimHal&)> script;
    bool unsupportedFormat;
    long code;
    zent::pal::OSStatus status;
    const char* logLine;  // empty: none of its own
    bool ioProcLeftForStop;
};

class RecorderSetUpFailure : public RecorderTest, public testing::WithParamInterface<SetUpFailure> {};

TEST_P(RecorderSetUpFailure, ReportsTheCodeWithTheStatusAndStopReleases) {
    const SetUpFailure& c = GetParam();
    auto format = makeLinearPCMFormat(48000, 2, 32, true);
    if (c.unsupportedFormat) format.mFormatID = zent::pal::fourCC("aac ");
    AudioObjectID device = addInput(format);
    if (c.script) c.script(*hal);
    recorder.setErrorCallback(onError);
    startLogCapture();
    EXPECT_FALSE(recorder.setUp(int(device), 0, kRequired, onChunk, nullptr));
    std::string log = stopLogCapture();
    EXPECT_EQ(Sink::get().errors(), (std::vector<std::tuple<int, long, int>>{{-1, c.code, c.status}}));
    EXPECT_EQ(recorder.getRecordingState(), 0);
    EXPECT_TRUE(hasLine(log, "[audiorecorder]", c.logLine)) << log;
    EXPECT_EQ(hal->ioProcCount(device), c.ioProcLeftForStop ? 1u : 0u);
    // What arrives before the stop still counts.
    if (c.ioProcLeftForStop && c.code == CAPTURE_ERR_RECORD_CONVERTER) {
        std::vector<float> audio(480 * 2, 0.1f);
        hal->pushInput(device, audio.data(), audio.size() * sizeof(float));
    }
    startLogCapture();
    recorder.stop();
    log = stopLogCapture();
    EXPECT_EQ(hal->ioProcCount(device), 0u);
    EXPECT_EQ(recorder.getRecordingState(), 1);
    EXPECT_TRUE(
        hasLine(log, "[audiorecorder]",
                c.code == CAPTURE_ERR_RECORD_CONVERTER ? "record bytes: 3840/1" : "record bytes: 0/0"))
        << log;
}

const zent::pal::OSStatus kFmt = zent::pal::kAudioConverterErr_FormatNotSupported;

INSTANTIATE_TEST_SUITE_P(
    Steps, RecorderSetUpFailure,
    testing::Values(
        SetUpFailure{
            "Format",
            [](SimHal& h) { h.failNext(SimOp::GetStreamFormat, zent::pal::kAudioHardwareBadObjectError); },
            false, CAPTURE_ERR_RECORD_FORMAT, zent::pal::kAudioHardwareBadObjectError,
            "AudioObjectGetPropertyData result: 560947818", false},
        SetUpFailure{"IOProc",
                     [](SimHal& h) {
                         h.failNext(SimOp::CreateIOProcID, zent::pal::kAudioHardwareIllegalOperationError);
                     },
                     false, CAPTURE_ERR_RECORD_IOPROC, zent::pal::kAudioHardwareIllegalOperationError,
                     "AudioDeviceCreateIOProcID result: 1852797029", false},
        SetUpFailure{
            "Start",
            [](SimHal& h) { h.failNext(SimOp::StartIOProc, zent::pal::kAudioHardwareNotRunningError); },
            false, CAPTURE_ERR_RECORD_START, zent::pal::kAudioHardwareNotRunningError,
            "AudioDeviceStart result: 1937010544", true},
        SetUpFailure{"Converter", nullptr, true, CAPTURE_ERR_RECORD_CONVERTER, kFmt,
                     "AudioConverterNew result: 1718449215", true}),
    [](const testing::TestParamInfo<SetUpFailure>& info) { return std::string(info.param.name); });

TEST(AudioBufferLists, OneBufferPerChannelOnlyWhenNotInterleaved) {
    struct Case {
        bool nonInterleaved;
        int frames;
        uint32_t buffers, channelsPerBuffer, bytes;
        bool data;
    };
    for (const Case& c : {Case{false, 100, 1, 2, 400, true}, Case{true, 100, 2, 1, 200, true},
                          Case{false, 0, 1, 2, 0, false}}) {
        auto format = makeLinearPCMFormat(16000, 2, 16, false, false, c.nonInterleaved);
        zent::pal::AudioBufferList* list = AEAllocateAndInitAudioBufferList(format, c.frames);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->mNumberBuffers, c.buffers);
        for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
            EXPECT_EQ(list->mBuffers[b].mNumberChannels, c.channelsPerBuffer);
            EXPECT_EQ(list->mBuffers[b].mDataByteSize, c.bytes);
            EXPECT_EQ(list->mBuffers[b].mData != nullptr, c.data);
            for (uint32_t i = 0; c.data && i < c.bytes; ++i)
                EXPECT_EQ(static_cast<uint8_t*>(list->mBuffers[b].mData)[i], 0);
        }
        AEFreeAudioBufferList(list);
    }
}

}  // namespace

// A recorder whose read thread cannot be started (no thread to be had) reports it through the
// error callback as a start that failed, with the system's reason, and does not record.
TEST(RecorderThreads, ReadThreadThatCannotStartIsACaptureError) {
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh, without threads
    EXPECT_EXIT(
        {
            if (!zent::test::failThreadStarts()) std::_Exit(3);
            auto hal = std::make_shared<SimHal>();
            SimDeviceSpec spec;
            spec.name = "Line In";
            spec.inputChannels = 1;
            spec.outputChannels = 0;
            spec.sampleRate = 16000;
            spec.inputFormat = kRequired;
            AudioObjectID device = hal->addDevice(spec);
            zent::pal::installAudioHardware(hal);
            AudioRecorder recorder;
            recorder.setErrorCallback(onError);
            const bool started = recorder.setUp(int(device), 1, kRequired, onChunk, nullptr);
            const int state = recorder.getRecordingState();
            recorder.stop();
            auto errors = Sink::get().errors();
            std::fprintf(stderr, "setUp %d, state %d, errors %zu", started, state, errors.size());
            for (auto& [stream, code, status] : errors) std::fprintf(stderr, " (%ld, %d)", code, status);
            std::fprintf(stderr, "\n");
            const bool ok = !started && state != 3 && errors.size() == 1 &&
                            std::get<1>(errors[0]) == CAPTURE_ERR_RECORD_START &&
                            std::get<2>(errors[0]) == EAGAIN;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, savedStyle);
}
