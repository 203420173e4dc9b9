// The audio uplink: captured PCM in any chunking becomes 211-byte blocks of five 20 ms Opus
// packets, checked here byte by byte and decoded with libopus itself.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SessionConstants.h"
#include "ToneAnalysis.h"
#include "session_test_support.h"

using namespace sessiontest;

namespace {

constexpr int kPacketOffsets[] = {1, 43, 85, 127, 169};

// Feeds pcm in the given chunk sizes (the last one cut to what is left) through one source's
// capture callback, noting the chunk index so that each block shows when it was sent.
void feed(const std::string& pcm, const std::vector<size_t>& sizes, bool speaker) {
    size_t at = 0;
    for (size_t i = 0; at < pcm.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], pcm.size() - at);
        {
            std::lock_guard<std::mutex> lock(rec().mutex);
            rec().currentChunk = static_cast<int>(i);
        }
        (speaker ? onSpeakerAudioDataCapture : onMicAudioDataCapture)(pcm.data() + at, static_cast<int>(n));
        at += n;
    }
}

// Chunk index during which the cumulative byte count first reaches `bytes`.
int chunkReaching(size_t bytes, const std::vector<size_t>& sizes, size_t total) {
    size_t at = 0;
    for (size_t i = 0;; ++i) {
        at += std::min(sizes[i % sizes.size()], total - at);
        if (at >= bytes) return static_cast<int>(i);
    }
}

// Every packet of the blocks, decoded in order by libopus (an independent decoder).
std::vector<double> decodeBlocks(const std::vector<std::string>& blocks) {
    int err = 0;
    OpusDecoder* decoder = opus_decoder_create(16000, 1, &err);
    EXPECT_EQ(err, OPUS_OK);
    std::vector<double> samples;
    for (const std::string& block : blocks) {
        for (int offset : kPacketOffsets) {
            const int length = (static_cast<unsigned char>(block[offset]) << 8) |
                               static_cast<unsigned char>(block[offset + 1]);
            opus_int16 pcm[320];
            const int n =
                opus_decode(decoder, reinterpret_cast<const unsigned char*>(block.data() + offset + 2),
                            length, pcm, 320, 0);
            EXPECT_EQ(n, 320);
            for (int i = 0; i < n; ++i) samples.push_back(pcm[i]);
        }
    }
    opus_decoder_destroy(decoder);
    return samples;
}

// The strongest frequency, past the decoder's start-up.
double dominantHz(const std::vector<double>& samples) {
    const size_t skip = std::min<size_t>(640, samples.size());
    return zent::test::dominantFrequency(samples.data() + skip, samples.size() - skip, 16000);
}

void expectWellFormed(const std::string& block, char streamByte) {
    ASSERT_EQ(block.size(), 211u);
    EXPECT_EQ(block[0], streamByte);
    for (int offset : kPacketOffsets) {
        EXPECT_EQ(block[offset], '\x00') << "offset " << offset;
        EXPECT_EQ(block[offset + 1], '\x28') << "offset " << offset;
    }
}

struct Chunking {
    const char* name;
    std::vector<size_t> sizes;  // repeated until the audio is used up
};

std::vector<size_t> oddPieces() {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> dist(0, 499);
    std::vector<size_t> sizes;
    for (int i = 0; i < 200; ++i) sizes.push_back(static_cast<size_t>(2 * dist(gen) + 1));
    return sizes;
}

class UplinkTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        captureAudioData();
        rec().clear();
        mIsOppositeWorking.store(true);
    }
};

// Five blocks and a partial sixth of a 440 Hz tone.
constexpr size_t kTotal = 5 * 3200 + 1234;

TEST_F(UplinkTest, EveryChunkingGivesTheSameBlocksOfDecodableTone) {
    const std::string pcm = tonePcm(kTotal, 440.0);
    const std::vector<Chunking> table = {
        {"one chunk of everything", {kTotal}},
        {"3200", {3200}},
        {"1000/1000/1000/200", {1000, 1000, 1000, 200}},
        {"1-byte chunks", {1}},
        {"641 + rest", {641, kTotal}},
        {"odd pieces", oddPieces()},
    };
    std::vector<std::string> reference;
    for (const Chunking& c : table) {
        SCOPED_TRACE(c.name);
        // A fresh encoder and empty buffers, as after start-up.
        zent::session::resetSessionStateForTest();
        js_callback.store(hostCallback);
        captureAudioData();
        rec().clear();
        mIsOppositeWorking.store(true);

        feed(pcm, c.sizes, true);

        const size_t expectedBlocks = kTotal / 3200;
        std::vector<BlockSent> blocks;
        {
            std::lock_guard<std::mutex> lock(rec().mutex);
            blocks = rec().blocks;
        }
        ASSERT_EQ(blocks.size(), expectedBlocks);
        for (size_t k = 0; k < blocks.size(); ++k) {
            expectWellFormed(blocks[k].bytes, '\x00');
            // Sent during the chunk that completed its fifth frame.
            EXPECT_EQ(blocks[k].duringChunk, chunkReaching((k + 1) * 3200, c.sizes, kTotal)) << "block " << k;
        }
        std::vector<std::string> bytes = rec().blockBytes();
        if (reference.empty()) {
            reference = bytes;
            EXPECT_NEAR(dominantHz(decodeBlocks(bytes)), 440.0, 20.0);
        } else {
            EXPECT_EQ(bytes, reference) << "the chunking changed the encoded audio";
        }
        // The saver got each chunk whole, in order, as the sound output.
        std::string saved;
        for (const SavedChunk& s : rec().saved) {
            EXPECT_EQ(s.type, AUDIO_SOURCE_PC_PLAYBACK);
            saved += s.data;
        }
        EXPECT_EQ(saved, pcm);
    }
}

TEST_F(UplinkTest, PartialFrameCarriesOverToTheNextChunk) {
    const std::string pcm = tonePcm(3200, 440.0);
    onSpeakerAudioDataCapture(pcm.data(), 1000);  // one frame encoded, 360 bytes wait
    EXPECT_EQ(byteBufPcmOutput.getCurrSize(), 360u);
    EXPECT_EQ(byteBufOpusOutput.getCurrSize(), 1u + 42u);
    onSpeakerAudioDataCapture(pcm.data() + 1000, 280);  // completes the second frame
    EXPECT_EQ(byteBufPcmOutput.getCurrSize(), 0u);
    EXPECT_EQ(byteBufOpusOutput.getCurrSize(), 1u + 2 * 42u);
    EXPECT_TRUE(rec().blocks.empty());
}

TEST_F(UplinkTest, StreamsNeverShareABlock) {
    // Microphone at 1 kHz and sound output at 440 Hz, interleaved in uneven chunks.
    const std::string mic = tonePcm(4 * 3200, 1000.0);
    const std::string speaker = tonePcm(4 * 3200, 440.0);
    for (size_t at = 0; at < mic.size(); at += 800) {
        onMicAudioDataCapture(mic.data() + at, 800);
        onSpeakerAudioDataCapture(speaker.data() + at, 300);
        onSpeakerAudioDataCapture(speaker.data() + at + 300, 500);
    }
    std::vector<std::string> micBlocks, speakerBlocks;
    for (const std::string& b : rec().blockBytes()) (b[0] == 1 ? micBlocks : speakerBlocks).push_back(b);
    ASSERT_EQ(micBlocks.size(), 4u);
    ASSERT_EQ(speakerBlocks.size(), 4u);
    for (const auto& b : micBlocks) expectWellFormed(b, '\x01');
    for (const auto& b : speakerBlocks) expectWellFormed(b, '\x00');
    // One encoder serves both streams, yet each stream's packets carry its own tone.
    EXPECT_NEAR(dominantHz(decodeBlocks(micBlocks)), 1000.0, 20.0);
    EXPECT_NEAR(dominantHz(decodeBlocks(speakerBlocks)), 440.0, 20.0);
    // Any source other than the sound output goes to the microphone's buffers.
    onAudioDataCapture(AUDIO_SOURCE_PC_MIX, mic.data(), 640);
    EXPECT_EQ(byteBufOpusMic.getCurrSize(), 1u + 42u);
}

TEST_F(UplinkTest, NothingIsSavedOrSentBeforeThePeerIsReady) {
    const std::string pcm = tonePcm(9000, 440.0);
    mIsOppositeWorking.store(false);
    onSpeakerAudioDataCapture(pcm.data(), 6400);
    onMicAudioDataCapture(pcm.data(), 6400);
    EXPECT_TRUE(rec().saved.empty());
    EXPECT_TRUE(rec().blocks.empty());

    // Ready: one frame and 360 bytes kept; not ready again: dropped whole; ready: the kept bytes
    // are completed by the new audio, so 1000 + 2200 bytes make exactly one block.
    mIsOppositeWorking.store(true);
    onSpeakerAudioDataCapture(pcm.data(), 1000);
    mIsOppositeWorking.store(false);
    onSpeakerAudioDataCapture(pcm.data() + 1000, 5000);
    mIsOppositeWorking.store(true);
    onSpeakerAudioDataCapture(pcm.data() + 6000, 2199);
    EXPECT_TRUE(rec().blocks.empty());
    onSpeakerAudioDataCapture(pcm.data() + 8199, 1);
    ASSERT_EQ(rec().blocks.size(), 1u);
    expectWellFormed(rec().blocks[0].bytes, '\x00');
    ASSERT_EQ(rec().saved.size(), 3u);
    EXPECT_EQ(rec().saved[0].data.size(), 1000u);
    EXPECT_EQ(rec().saved[1].data.size(), 2199u);
}

TEST_F(UplinkTest, StreamSwitchResetDiscardsPartialFramesAndBlocksOfBothStreams) {
    const std::string pcm = tonePcm(3200, 440.0);
    onSpeakerAudioDataCapture(pcm.data(), 3000);
    onMicAudioDataCapture(pcm.data(), 3000);
    cleanupAudioBuffer();
    EXPECT_EQ(byteBufPcmOutput.getCurrSize(), 0u);
    EXPECT_EQ(byteBufPcmMic.getCurrSize(), 0u);
    EXPECT_EQ(byteBufOpusOutput.getCurrSize(), 1u);
    EXPECT_EQ(byteBufOpusMic.getCurrSize(), 1u);
    onSpeakerAudioDataCapture(pcm.data(), 3000);
    onMicAudioDataCapture(pcm.data(), 3000);
    EXPECT_TRUE(rec().blocks.empty());
    onSpeakerAudioDataCapture(pcm.data() + 3000, 200);
    onMicAudioDataCapture(pcm.data() + 3000, 200);
    ASSERT_EQ(rec().blocks.size(), 2u);
    expectWellFormed(rec().blocks[0].bytes, '\x00');
    expectWellFormed(rec().blocks[1].bytes, '\x01');
}

TEST_F(UplinkTest, EmptyOrNullChunksAreHandedToTheSaverAndFrameNothing) {
    onSpeakerAudioDataCapture(nullptr, 640);
    onSpeakerAudioDataCapture("x", 0);
    onSpeakerAudioDataCapture("x", -5);
    EXPECT_EQ(rec().saved.size(), 3u);
    EXPECT_EQ(byteBufPcmOutput.getCurrSize(), 0u);
    EXPECT_TRUE(rec().blocks.empty());
}

// The encoder's result decides what goes into a block: only one whole 42-byte record.
std::vector<int>& scriptedResults() {
    static std::vector<int> results;
    return results;
}
int scriptedFrame = 0;
int scriptedEncode(OpusEncodeHandle*, const void*, int pcmBytes, unsigned char* out, int outCapacity) {
    EXPECT_EQ(pcmBytes, 640);
    EXPECT_EQ(outCapacity, 42);
    const int frame = scriptedFrame++;
    const int r = scriptedResults().at(static_cast<size_t>(frame));
    // What a wrapper would leave behind: a prefix for the packet length it claims, then a marker.
    if (r >= 2) {
        const int claimed = std::min(r, outCapacity) - 2;
        out[0] = static_cast<unsigned char>(claimed >> 8);
        out[1] = static_cast<unsigned char>(claimed & 0xFF);
        std::memset(out + 2, frame, static_cast<size_t>(std::min(r, outCapacity) - 2));
    }
    return r;
}

TEST_F(UplinkTest, OnlyExactly42ByteRecordsEnterABlock) {
    zent::session::sessionPorts().opus.encode = scriptedEncode;
    scriptedFrame = 0;
    // Frames 1-4 give an error, nothing, a short record and an oversized count: all dropped.
    scriptedResults() = {42, -1003, 0, 41, 84, 42, 42, 42, 42};
    const std::string pcm = tonePcm(9 * 640, 440.0);
    onSpeakerAudioDataCapture(pcm.data(), static_cast<int>(pcm.size()));
    ASSERT_EQ(rec().blocks.size(), 1u);
    const std::string& block = rec().blocks[0].bytes;
    expectWellFormed(block, '\x00');
    const int kept[] = {0, 5, 6, 7, 8};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(block.substr(static_cast<size_t>(kPacketOffsets[k] + 2), 40),
                  std::string(40, char(kept[k])));
    }
    EXPECT_EQ(byteBufPcmOutput.getCurrSize(), 0u);
}

TEST_F(UplinkTest, NoEncoderMeansNoBlocksWhileCaptureAndSavingGoOn) {
    zent::session::resetSessionStateForTest();
    js_callback.store(hostCallback);
    zent::session::sessionPorts().opus.encodeInit = [](int, int, int, int, int, int, int, int, int, int, int,
                                                       int, int, int,
                                                       OpusEncodeHandle**) { return OPUS_ALLOC_FAIL; };
    captureAudioData();
    mIsOppositeWorking.store(true);
    const std::string pcm = tonePcm(4 * 3200, 440.0);
    onSpeakerAudioDataCapture(pcm.data(), static_cast<int>(pcm.size()));
    EXPECT_TRUE(rec().blocks.empty());
    EXPECT_EQ(rec().saved.size(), 1u);
    EXPECT_EQ(rec().captureCalls.back(), "startCapture 0");
}

// ---- Capture control ----

int fakeEncodeInit(int prefixSize, int bitRate, int sampleRate, int channels, int application, int frameMs,
                   int complexity, int signal, int bandwidth, int vbr, int vbrConstraint, int fec, int dtx,
                   int loss, OpusEncodeHandle** handle) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().encoderInits.push_back({prefixSize, bitRate, sampleRate, channels, application, frameMs, complexity,
                                  signal, bandwidth, vbr, vbrConstraint, fec, dtx, loss});
    *handle = nullptr;
    return 0;
}

TEST_F(SessionTest, StartUpCreatesTwoEncodersThenStartsTheSoundOutput) {
    zent::session::sessionPorts().opus.encodeInit = fakeEncodeInit;
    captureAudioData();
    const std::vector<int> settings = {2, 16000, 16000, 1, 2049, 20, 0, 3001, 1103, 0, 0, 0, 0, 0};
    EXPECT_EQ(rec().encoderInits, (std::vector<std::vector<int>>{settings, settings}));
    EXPECT_EQ(rec().captureCalls,
              (std::vector<std::string>{"obtainCapturer 0", "setAudioDataCaptureCb 0 speaker",
                                        "setCaptureErrorCb 0 onCaptureError", "startCapture 0"}));
    EXPECT_EQ(handleCapturerSpeaker.load(), handleFor(0));
}

TEST_F(SessionTest, StreamStartsAndStops) {
    struct Case {
        void (*call)();
        std::vector<std::string> calls;
    };
    const Case table[] = {
        {captureSpeakerAudioData,
         {"obtainCapturer 0", "setAudioDataCaptureCb 0 speaker", "setCaptureErrorCb 0 onCaptureError",
          "startCapture 0"}},
        {captureMicAudioData,
         {"obtainCapturer 1", "setAudioDataCaptureCb 1 mic", "setCaptureErrorCb 1 onCaptureError",
          "startCapture 1"}},
        {stopAllCapture, {"stopCapture 0", "stopCapture 1"}},
    };
    for (const Case& c : table) {
        rec().clear();
        c.call();
        EXPECT_EQ(rec().captureCalls, c.calls);
    }
    EXPECT_EQ(handleCapturerMic.load(), handleFor(1));
}

// ---- Capture errors ----

TEST_F(SessionTest, CaptureErrorsReachHostAndDeviceOnceEach) {
    const std::pair<long, int> errors[] = {{102, -1}, {102, -1}, {103, 0}, {102, -1}};
    for (const auto& [code, platform] : errors) onCaptureError(1, code, platform);

    const auto host = [](const char* d) {
        return std::make_pair("{\"tag\": \"pc_audio_capture_error\",\"data\":\"" + std::string(d) + "\"}", 2);
    };
    const auto device = [](const char* d) {
        return "{\"tag\": \"pc_active_notify\",\"type\": \"pc_audio_capture_error\" ,\"value\": "
               "{\"streamId\": 1,"
               "\"errDescrip\": \"" +
               std::string(d) + "\"}}";
    };
    EXPECT_EQ(rec().hostTexts,
              (std::vector<std::pair<std::string, int>>{host("102|-1"), host("103|0"), host("102|-1")}));
    EXPECT_EQ(rec().deviceTexts,
              (std::vector<std::string>{device("102|-1"), device("103|0"), device("102|-1")}));
    // The handler runs under the capture library's lock: it never calls that library.
    EXPECT_TRUE(rec().captureCalls.empty());
    EXPECT_EQ(lastPcMicErrDescrip, "102|-1");
}

TEST_F(SessionTest, CaptureErrorDescriptionIgnoresTheStreamAndKeepsFullCodes) {
    EXPECT_EQ(captureErrCode2Descrip(102, -1), "102|-1");
    EXPECT_EQ(captureErrCode2Descrip(200, 1852797029), "200|1852797029");  // 'nope'
    // The same error on the other stream is the same description: reported once.
    onCaptureError(0, 202, 7);
    onCaptureError(1, 202, 7);
    EXPECT_EQ(rec().hostTexts.size(), 1u);
}

TEST_F(SessionTest, CaptureErrorWithoutHostCallbackStillTellsTheDevice) {
    js_callback.store(nullptr);
    onCaptureError(1, 100, 0);
    EXPECT_TRUE(rec().hostTexts.empty());
    ASSERT_EQ(rec().deviceTexts.size(), 1u);
    EXPECT_NE(rec().deviceTexts[0].find("\"errDescrip\": \"100|0\""), std::string::npos);
}

}  // namespace
