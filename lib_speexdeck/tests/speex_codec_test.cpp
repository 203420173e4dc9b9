// The Speex codec layer and the device frame decoder against libspeex itself.
#include <gtest/gtest.h>
#include <speex/speex.h>

#include <cstring>
#include <string>
#include <vector>

#include "../src/SpeexCodec.h"
#include "CodecTestSupport.h"
#include "speexdeck/speexdeck.h"

namespace {

using namespace zent::test::codecs;

// Reference frames straight from libspeex: wideband, quality 7, one 20 ms frame each.
std::vector<std::vector<char>> referenceFrames(const std::vector<int16_t>& pcm, int quality = 7,
                                               const SpeexMode* mode = &speex_wb_mode) {
    // One encoder takes all the frames in order, because it carries state from each frame to the
    // next; the wrapper must be fed the same way to match. Samples after the last whole frame are
    // left out.
    void* enc = speex_encoder_init(mode);
    spx_int32_t q = quality, frameSize = 0;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    speex_encoder_ctl(enc, SPEEX_GET_FRAME_SIZE, &frameSize);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<char>> frames;
    std::vector<spx_int16_t> frame(static_cast<size_t>(frameSize));
    for (size_t pos = 0; pos + frameSize <= pcm.size(); pos += frameSize) {
        std::copy(pcm.begin() + pos, pcm.begin() + pos + frameSize, frame.begin());
        // Each packet must hold its own frame only, as in SpeexEncode.
        speex_bits_reset(&bits);
        speex_encode_int(enc, frame.data(), &bits);
        std::vector<char> out(200);
        // Cut to the bytes written, so that a frame's size is its packet length; the tests use it
        // as the length byte of a run.
        out.resize(speex_bits_write(&bits, out.data(), 200));
        frames.push_back(out);
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return frames;
}

// What a fresh libspeex decoder makes of the frames, one after the other.
std::vector<int16_t> referenceDecode(const std::vector<std::vector<char>>& frames,
                                     const SpeexMode* mode = &speex_wb_mode) {
    // A single decoder for the whole list: what a frame decodes to depends on the frames before
    // it, so the result is comparable only with a decoder that has had the same frames since its
    // start.
    void* dec = speex_decoder_init(mode);
    spx_int32_t frameSize = 0;
    speex_decoder_ctl(dec, SPEEX_GET_FRAME_SIZE, &frameSize);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> pcm;
    std::vector<spx_int16_t> frame(static_cast<size_t>(frameSize));
    for (const auto& f : frames) {
        speex_bits_read_from(&bits, f.data(), static_cast<int>(f.size()));
        EXPECT_EQ(0, speex_decode_int(dec, &bits, frame.data()));
        pcm.insert(pcm.end(), frame.begin(), frame.end());
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(dec);
    return pcm;
}

// Feeds the same packets to SpeexDecoder and to plain libspeex and expects identical bytes, not
// merely similar sound. The packet size is checked first, since DecodeFrame reads exactly 60 bytes
// and larger packets would be cut.
TEST(SpeexDecoderFrames, SpeechDecodesExactlyLikeAFreshLibspeexDecoder) {
    const auto frames = referenceFrames(speech16k());
    ASSERT_GT(frames.size(), 50u);
    for (const auto& f : frames) ASSERT_EQ(f.size(), 60u);
    const std::vector<int16_t> expected = referenceDecode(frames);

    SpeexDecoder decoder;
    ASSERT_EQ(0, decoder.Init());
    std::vector<int16_t> got;
    // A copy, because DecodeFrame takes its input by non-const reference.
    for (auto f : frames) {
        // More than the 1220 bytes the vector holds, so this also covers DecodeFrame lowering the
        // capacity before it decodes.
        unsigned outLen = 1280;
        std::vector<char> pcm = decoder.DecodeFrame(f, &outLen);
        ASSERT_EQ(outLen, 640u);
        ASSERT_EQ(pcm.size(), 1220u);
        const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
        // 320 samples are the 640 bytes reported in outLen; the vector's other 580 bytes are
        // padding.
        got.insert(got.end(), s, s + 320);
        // The rest of the vector stays zero.
        for (size_t i = 640; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], 0);
    }
    // The sizes must agree before the comparison, which would otherwise read past the shorter one.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * 2));

    // Init again: the next speech starts from a fresh state, so the first frame decodes as before.
    ASSERT_EQ(0, decoder.Init());
    auto first = frames[0];
    unsigned outLen = 1280;
    std::vector<char> pcm = decoder.DecodeFrame(first, &outLen);
    ASSERT_EQ(outLen, 640u);
    EXPECT_EQ(0, std::memcmp(pcm.data(), expected.data(), 640));
}

// Two packets joined into 120 bytes must decode to the first alone, with one frame of PCM. A
// packet one byte short is refused before anything is decoded.
TEST(SpeexDecoderFrames, OnlyTheFirst60BytesCountAndShortFramesAreRefused) {
    const auto frames = referenceFrames(tone(640, 440.0));
    const auto expected = referenceDecode({frames[0]});
    SpeexDecoder decoder;
    ASSERT_EQ(0, decoder.Init());
    std::vector<char> doubled = frames[0];
    doubled.insert(doubled.end(), frames[1].begin(), frames[1].end());
    unsigned outLen = 1280;
    auto pcm = decoder.DecodeFrame(doubled, &outLen);
    ASSERT_EQ(outLen, 640u);
    EXPECT_EQ(0, std::memcmp(pcm.data(), expected.data(), 640));

    // Exactly 59 bytes in the vector: the sanitizer run would catch a read past them.
    std::vector<char> shortFrame(frames[0].begin(), frames[0].begin() + 59);
    shortFrame.shrink_to_fit();
    outLen = 1280;
    EXPECT_TRUE(decoder.DecodeFrame(shortFrame, &outLen).empty());
    // Still the value passed in: the size check returns before outLen is written.
    EXPECT_EQ(outLen, 1280u);
}

// The handle is null without Init, so SpeexDecode answers SPEEX_WRAP_ERR_NULL_ARGUMENT, the 10106
// in the log. The log lines are compared word for word, so a change to their text in DecodeFrame
// must be made here too.
TEST(SpeexDecoderFrames, WithoutADecoderEveryFrameFailsWith10106) {
    SpeexDecoder decoder;  // never initialised
    // 320 samples are one wideband frame, hence a single packet.
    auto frame = referenceFrames(noise(320))[0];
    unsigned outLen = 1280;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(decoder.DecodeFrame(frame, &outLen).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    // For this error DecodeFrame leaves the length as the caller gave it, instead of setting it to
    // 0.
    EXPECT_EQ(outLen, 1280u);
    EXPECT_NE(log.find("E [SpeexDecoder] [speexdeck] DecodeFrame something wrong~~ code: 10106\n"),
              std::string::npos)
        << log;
    // 61 is the length byte plus the 60 bytes of the frame. The line is logged before decoding, so
    // it appears even when the decoder is absent.
    EXPECT_NE(
        log.find("I [SpeexDecoder] [speexdeck] DecodeFrame speex_format_data.size = 61, speex_len= 61\n"),
        std::string::npos)
        << log;
}

// One byte less than a frame's 640. The dropped frame counts as success, so the vector comes back
// at full size and all that shows the loss is the length of 0.
TEST(SpeexDecoderFrames, TooLittleRoomDropsTheFrame) {
    SpeexDecoder decoder;
    ASSERT_EQ(0, decoder.Init());
    auto frame = referenceFrames(noise(320))[0];
    unsigned outLen = 639;
    auto pcm = decoder.DecodeFrame(frame, &outLen);
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(pcm.size(), 1220u);
}

// Releases the handle also when a failed ASSERT leaves the test early.
struct HandleDeleter {
    void operator()(SpeexCodecHandle* h) const { SpeexDecodeFini(h); }
};
using DecodeHandle = std::unique_ptr<SpeexCodecHandle, HandleDeleter>;

// EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns void.
DecodeHandle wbDecoder() {
    SpeexCodecHandle* h = nullptr;
    EXPECT_EQ(0, SpeexDecodeInit(&h, 1));
    return DecodeHandle(h);
}

// Runs with good and bad length bytes, and with room that just suffices or falls one byte short.
// Every case checks the result code, the bytes reported and that nothing was written after them.
TEST(SpeexDecodeRuns, LengthBytesAndRoom) {
    const auto frames = referenceFrames(noise(640));
    std::vector<char> two;
    for (const auto& f : frames) {
        // Each frame takes 61 bytes in the run, so the two make 122.
        two.push_back(60);
        two.insert(two.end(), f.begin(), f.end());
    }
    std::vector<char> frame61 = two;
    // The length byte claims 61 while the resize leaves only 60 bytes behind it, one too few.
    frame61[0] = 61;
    frame61.resize(61);
    struct Case {
        const char* what;
        std::vector<char> run;
        unsigned capacity;
        int result;
        unsigned written;
    } cases[] = {
        {"two frames, room for two", two, 1280, 0, 1280},
        {"two frames, room for one", two, 1279, 0, 640},
        {"length byte 0", {0, 1, 2}, 1280, SPEEX_WRAP_ERR_BAD_FRAME, 0},
        {"length byte 0x80", {static_cast<char>(0x80), 1}, 1280, SPEEX_WRAP_ERR_BAD_FRAME, 0},
        {"length byte 0xFF", {static_cast<char>(0xFF), 1}, 1280, SPEEX_WRAP_ERR_BAD_FRAME, 0},
        {"length 61 over 60 bytes", frame61, 1280, SPEEX_WRAP_ERR_BAD_FRAME, 0},
        {"second length runs past the end", std::vector<char>(two.begin(), two.end() - 1), 1280,
         SPEEX_WRAP_ERR_BAD_FRAME, 640},
    };
    for (const Case& c : cases) {
        // A new decoder for each case, so that no case depends on the state an earlier one left.
        DecodeHandle h = wbDecoder();
        // Longer than the largest capacity and filled with a marker, so that a write past the
        // reported length shows up.
        std::vector<char> pcm(1400, 0x5A);
        unsigned outLen = c.capacity;
        EXPECT_EQ(c.result,
                  SpeexDecode(h.get(), c.run.data(), static_cast<int>(c.run.size()), pcm.data(), &outLen))
            << c.what;
        EXPECT_EQ(outLen, c.written) << c.what;
        for (size_t i = c.written; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], 0x5A) << c.what << " byte " << i;
    }
}

// Checks the refusals that come before any work: a null handle or null output pointer, and a
// handle without a state. The lengths passed in must come back unchanged.
TEST(SpeexCodecHandles, NullArgumentsAndRelease) {
    EXPECT_EQ(SPEEX_WRAP_ERR_NULL_ARGUMENT, SpeexEncodeInit(nullptr, 1));
    EXPECT_EQ(SPEEX_WRAP_ERR_NULL_ARGUMENT, SpeexDecodeInit(nullptr, 1));
    EXPECT_EQ(SPEEX_WRAP_ERR_NULL_ARGUMENT, SpeexEncodeFini(nullptr));
    EXPECT_EQ(SPEEX_WRAP_ERR_NULL_ARGUMENT, SpeexDecodeFini(nullptr));
    char buf[64] = {};
    unsigned outLen = 64;
    int inLen = 64;
    EXPECT_EQ(SPEEX_WRAP_ERR_NULL_ARGUMENT, SpeexDecode(nullptr, buf, 61, buf, &outLen));
    EXPECT_EQ(SPEEX_WRAP_ERR_NULL_ARGUMENT, SpeexEncode(nullptr, buf, 64, buf, &inLen, 7));
    EXPECT_EQ(outLen, 64u);

    // A handle whose state is gone is refused and left alone.
    SpeexCodecHandle* h = nullptr;
    ASSERT_EQ(0, SpeexDecodeInit(&h, 1));
    // Set aside so that the handle can be made whole again and properly released at the end.
    void* state = h->state;
    h->state = nullptr;
    EXPECT_EQ(SPEEX_WRAP_ERR_NO_CODEC, SpeexDecode(h, buf, 61, buf, &outLen));
    EXPECT_EQ(outLen, 64u);
    // This refusal must not delete the handle, which is used again just below.
    EXPECT_EQ(SPEEX_WRAP_ERR_NO_CODEC, SpeexDecodeFini(h));
    h->state = state;
    EXPECT_EQ(0, SpeexDecodeFini(h));

    SpeexCodecHandle* e = nullptr;
    ASSERT_EQ(0, SpeexEncodeInit(&e, 0));
    // The narrowband frame of 160 samples in bytes; wideband has twice that.
    EXPECT_EQ(e->frameBytes, 320);
    EXPECT_EQ(0, SpeexEncodeFini(e));
    ASSERT_EQ(0, SpeexEncodeInit(&e, 1));
    EXPECT_EQ(e->frameBytes, 640);
    EXPECT_EQ(0, SpeexEncodeFini(e));
}

// The wrapper's encoder writes the same bytes as libspeex, with quality clamped to 0..10,
// in both modes; leftover PCM after the last whole frame is not encoded.
TEST(SpeexEncodeRuns, MatchesLibspeexWithClampedQuality) {
    // The quality given to the wrapper and the one libspeex is expected to use: -3 is raised to 0
    // and 15 lowered to 10.
    struct Case {
        short wideband;
        short quality;
        int effective;
    } cases[] = {{1, 7, 7}, {1, -3, 0}, {1, 15, 10}, {0, 5, 5}};
    const std::vector<int16_t> pcm = speech16k();
    for (const Case& c : cases) {
        const SpeexMode* mode = c.wideband ? &speex_wb_mode : &speex_nb_mode;
        const size_t frameSamples = c.wideband ? 320 : 160;
        // Twenty whole frames and 7 samples more, which neither encoder may turn into a packet.
        std::vector<int16_t> input(pcm.begin(), pcm.begin() + frameSamples * 20 + 7);
        const auto frames = referenceFrames(input, c.effective, mode);
        std::vector<char> expected;
        for (const auto& f : frames) expected.insert(expected.end(), f.begin(), f.end());

        SpeexCodecHandle* h = nullptr;
        ASSERT_EQ(0, SpeexEncodeInit(&h, c.wideband));
        std::vector<char> out(4096);
        int outLen = static_cast<int>(out.size());
        EXPECT_EQ(0, SpeexEncode(h, input.data(), static_cast<int>(input.size() * 2), out.data(), &outLen,
                                 c.quality));
        ASSERT_EQ(outLen, static_cast<int>(expected.size())) << "quality " << c.quality;
        EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), expected.size())) << "quality " << c.quality;
        EXPECT_EQ(0, SpeexEncodeFini(h));

        // And the run decodes through the wrapper like libspeex decodes it.
        std::vector<char> run;
        // SpeexEncode writes no length bytes, so the run that SpeexDecode needs is put together
        // here from the single packets.
        for (const auto& f : frames) {
            run.push_back(static_cast<char>(f.size()));
            run.insert(run.end(), f.begin(), f.end());
        }
        SpeexCodecHandle* d = nullptr;
        ASSERT_EQ(0, SpeexDecodeInit(&d, c.wideband));
        // Exactly the size of the PCM: unlike the encoder, SpeexDecode needs no spare byte and may
        // fill its output completely.
        std::vector<char> decoded(frames.size() * frameSamples * 2);
        unsigned decodedLen = static_cast<unsigned>(decoded.size());
        EXPECT_EQ(0, SpeexDecode(d, run.data(), static_cast<int>(run.size()), decoded.data(), &decodedLen));
        const auto ref = referenceDecode(frames, mode);
        ASSERT_EQ(decodedLen, ref.size() * 2);
        EXPECT_EQ(0, std::memcmp(decoded.data(), ref.data(), decodedLen));
        EXPECT_EQ(0, SpeexDecodeFini(d));
    }
}

// Running out of room is an error for the encoder, yet the packets that did fit are kept and
// counted.
TEST(SpeexEncodeRuns, OutputFullKeepsTheEarlierFrames) {
    const std::vector<int16_t> input = noise(320 * 3);
    const auto frames = referenceFrames(input);  // 60 bytes each at quality 7
    SpeexCodecHandle* h = nullptr;
    ASSERT_EQ(0, SpeexEncodeInit(&h, 1));
    std::vector<char> out(200, 0x33);
    // Room for two frames plus the one spare byte, less one: the second frame does not fit.
    int outLen = 120;
    EXPECT_EQ(SPEEX_WRAP_ERR_OUTPUT_FULL, SpeexEncode(h, input.data(), 640 * 3, out.data(), &outLen, 7));
    EXPECT_EQ(outLen, 60);
    EXPECT_EQ(0, std::memcmp(out.data(), frames[0].data(), 60));
    // The second packet was encoded into the wrapper's own scratch buffer and refused before the
    // copy, so no part of it may appear here.
    for (size_t i = 60; i < out.size(); ++i) ASSERT_EQ(out[i], 0x33);
    EXPECT_EQ(0, SpeexEncodeFini(h));
}

}  // namespace
