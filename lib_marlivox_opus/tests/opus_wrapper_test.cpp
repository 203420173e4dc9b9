// The Opus packet wrapper against libopus itself: framing, round trips and every error path.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstring>
#include <vector>

#include "../src/OpusWrapInternal.h"
#include "CodecTestSupport.h"
#include "marlivoxOpus/marlivoxOpus.h"

namespace {

using namespace zent::test::codecs;

// Most tests here build a wrapper encoder and decoder through the two helpers, hold them in
// guards, and push generated PCM through them. Results are judged three ways: by exact byte
// counts, by comparison with a plain libopus decoder or a second encoder, and by buffers prefilled
// with 0xA5 that reveal stray writes. Opus codecs carry state from frame to frame, so runs that
// are compared start from fresh handles and take their packets in order. The recurring numbers
// follow from the session settings: 16000 Hz for 20 ms is 320 samples or 640 bytes, and 16000
// bit/s for 20 ms is 40 bytes, or 42 with the prefix.
constexpr int kFrameBytes = 640;

// The uplink's settings: 2-byte prefix, 16 kbit/s CBR, 16 kHz mono, 20 ms frames.
OpusEncodeHandle* sessionEncoder(int prefix = 2) {
    // Stays null if creation fails, which the guards accept. The check is an EXPECT because
    // gtest's ASSERT macros only compile in functions returning void.
    OpusEncodeHandle* h = nullptr;
    EXPECT_EQ(0, marlivoxOpusEncodeInit(prefix, 16000, 16000, 1, 2049, 20, 0, 3001, 1103, 0, 0, 0, 0, 0, &h));
    return h;
}

// The prefix size must equal the encoder's, since the decoder finds packet boundaries only from
// the prefixes. The arguments are ordered differently from the encoder's: the sample rate comes
// straight after the prefix size.
OpusDecodeHandle* sessionDecoder(int prefix = 2) {
    OpusDecodeHandle* h = nullptr;
    EXPECT_EQ(0, marlivoxOpusDecodeInit(prefix, 16000, 1, 20, 0, 3001, 16000, 1103, 0, 0, 0, 0, 0, &h));
    return h;
}

// Releases the handle at scope exit, also when a failed ASSERT returns early from the test. Give
// each handle one guard only, and null h after releasing it by hand.
struct EncoderGuard {
    OpusEncodeHandle* h;
    ~EncoderGuard() {
        if (h) marlivoxOpusEncoderRelease(h);
    }
};
struct DecoderGuard {
    OpusDecodeHandle* h;
    ~DecoderGuard() {
        if (h) marlivoxOpusDecoderRelease(h);
    }
};

// Encodes all of pcm in one call and returns just the bytes written. The sample count is doubled
// because the wrapper measures PCM in bytes.
std::vector<unsigned char> encodeAll(OpusEncodeHandle* h, const std::vector<int16_t>& pcm) {
    const int bytes = static_cast<int>(pcm.size() * 2);
    // The PCM size plus 64 is ample at the session settings: one frame of 320 samples gives 704
    // bytes of room for a 42-byte record.
    std::vector<unsigned char> out(static_cast<size_t>(bytes) + 64);
    int n = marlivoxOpusEncode(h, pcm.data(), bytes, out.data(), static_cast<int>(out.size()));
    EXPECT_GT(n, 0);
    // A negative count converted to size_t would ask for an enormous vector, so it becomes an
    // empty one and the caller's size check fails instead.
    out.resize(n > 0 ? n : 0);
    return out;
}

// Holds a function rather than samples, so a signal is generated when its test runs and not while
// the suite is being registered. Lambdas without captures convert to this pointer type.
struct SignalCase {
    const char* name;
    std::vector<int16_t> (*make)();
};

class SessionSettings : public ::testing::TestWithParam<SignalCase> {};

// Every 640-byte frame becomes 00 28 and a 40-byte packet; the run decodes through the wrapper
// to exactly what plain libopus makes of the same packets.
TEST_P(SessionSettings, PacketsAre42BytesAndDecodeLikeLibopus) {
    std::vector<int16_t> pcm = GetParam().make();
    // Integer division drops a partial last frame: 1000 samples would become 960. Otherwise the
    // encoder would pad it into one more packet than the frame count below expects.
    pcm.resize(pcm.size() / 320 * 320);
    // Ten frames at least, so that an empty or tiny signal cannot pass the loops without testing
    // anything.
    ASSERT_GE(pcm.size(), 320u * 10);
    EncoderGuard enc{sessionEncoder()};
    const std::vector<unsigned char> run = encodeAll(enc.h, pcm);
    const size_t frames = pcm.size() / 320;
    // One second of signal, 16000 samples, makes 50 frames and so 2100 bytes.
    ASSERT_EQ(run.size(), frames * 42);
    for (size_t k = 0; k < frames; ++k) {
        ASSERT_EQ(run[k * 42], 0x00) << "frame " << k;
        ASSERT_EQ(run[k * 42 + 1], 0x28) << "frame " << k;
    }

    DecoderGuard dec{sessionDecoder()};
    std::vector<int16_t> wrapped(pcm.size());
    ASSERT_EQ(static_cast<int>(pcm.size() * 2),
              marlivoxOpusDecode(dec.h, run.data(), static_cast<int>(run.size()), wrapped.data(),
                                 static_cast<int>(wrapped.size() * 2)));

    int err = 0;
    // A fresh decoder starts from the same state as the wrapper's and must take all packets in
    // order, because each decode depends on the ones before it.
    OpusDecoder* plain = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<int16_t> reference(pcm.size());
    for (size_t k = 0; k < frames; ++k) {
        // The offset skips the 2-byte prefix. libopus counts samples per channel here, hence 320,
        // where the wrapper counts bytes.
        ASSERT_EQ(320, opus_decode(plain, run.data() + k * 42 + 2, 40, reference.data() + k * 320, 320, 0));
    }
    opus_decoder_destroy(plain);
    EXPECT_EQ(0, std::memcmp(wrapped.data(), reference.data(), reference.size() * 2));
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Signals, SessionSettings,
                         ::testing::Values(SignalCase{"silence", [] { return silence(16000); }},
                                           SignalCase{"tone", [] { return tone(16000, 440.0); }},
                                           SignalCase{"noise", [] { return noise(16000); }},
                                           SignalCase{"speech", [] { return speech16k(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpusWrapper, DecodedSpeechFollowsTheInputAtTheEncodersLookahead) {
    std::vector<int16_t> pcm = speech16k();
    pcm.resize(pcm.size() / 320 * 320);
    EncoderGuard enc{sessionEncoder()};
    opus_int32 lookahead = 0;
    // The delay is asked of the encoder itself, as it depends on the settings the encoder was made
    // with.
    ASSERT_EQ(OPUS_OK, opus_encoder_ctl(enc.h->encoder, OPUS_GET_LOOKAHEAD(&lookahead)));
    const auto run = encodeAll(enc.h, pcm);
    DecoderGuard dec{sessionDecoder()};
    std::vector<int16_t> decoded(pcm.size());
    ASSERT_EQ(static_cast<int>(pcm.size() * 2),
              marlivoxOpusDecode(dec.h, run.data(), static_cast<int>(run.size()), decoded.data(),
                                 static_cast<int>(decoded.size() * 2)));
    // Opus is lossy, so the samples cannot match exactly. The correlation takes the lookahead into
    // account because the decoded speech lags the input by that many samples.
    const double c = correlation(toDouble(pcm), toDouble(decoded), lookahead);
    EXPECT_GT(c, 0.85) << "lookahead " << lookahead;
}

TEST(OpusWrapper, ShortLastFrameIsPaddedWithSilence) {
    EncoderGuard enc{sessionEncoder()};
    // A second encoder is needed: reusing the first would code the padded input with state left by
    // the short one.
    EncoderGuard ref{sessionEncoder()};
    // 321 samples are 642 bytes, of which 641 are passed, so the input ends in the middle of a
    // sample.
    std::vector<int16_t> pcm = tone(321, 300.0);
    std::vector<unsigned char> out(84);
    // 641 bytes: one whole frame and one byte of the next.
    ASSERT_EQ(84, marlivoxOpusEncode(enc.h, pcm.data(), 641, out.data(), 84));
    // Builds by hand what the wrapper should have coded: 641 input bytes followed by 639 zeros,
    // two full frames.
    std::vector<unsigned char> padded(2 * kFrameBytes, 0);
    std::memcpy(padded.data(), pcm.data(), 641);
    std::vector<unsigned char> expect(84);
    ASSERT_EQ(84, marlivoxOpusEncode(ref.h, padded.data(), 2 * kFrameBytes, expect.data(), 84));
    EXPECT_EQ(out, expect);
}

TEST(OpusWrapper, OutputFullStoresNothingOfTheRefusedPacket) {
    // 41 is one byte short of the first packet, 42 fits it exactly, and 83 holds the first but is
    // one byte short of the second.
    struct Case {
        int capacity;
        int result;
    } cases[] = {{41, OPUS_WRAP_ERR_ENC_OUTPUT_FULL}, {42, 42}, {83, OPUS_WRAP_ERR_ENC_OUTPUT_FULL}};
    for (const Case& c : cases) {
        EncoderGuard enc{sessionEncoder()};
        // Only the 83-byte case needs two frames; the other two feed a single one.
        std::vector<int16_t> pcm = tone(c.capacity > 42 ? 640 : 320, 500.0);
        std::vector<unsigned char> out(128, 0xA5);
        EXPECT_EQ(c.result, marlivoxOpusEncode(enc.h, pcm.data(), static_cast<int>(pcm.size() * 2),
                                               out.data(), c.capacity))
            << "capacity " << c.capacity;
        // A packet stored before the refusal stays in the buffer, although the call returns an
        // error instead of its length. Checking from byte 42 also proves that the refused packet's
        // prefix was not written.
        const size_t kept = c.capacity < 42 ? 0 : 42;
        if (kept) {
            EXPECT_EQ(out[1], 0x28);
        }
        for (size_t i = kept; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xA5) << "capacity " << c.capacity << " byte " << i;
    }
}

TEST(OpusWrapper, OneByteAndNoPrefixLayouts) {
    std::vector<int16_t> pcm = noise(640);
    {
        EncoderGuard enc{sessionEncoder(1)};
        auto run = encodeAll(enc.h, pcm);
        ASSERT_EQ(run.size(), 82u);
        EXPECT_EQ(run[0], 40);
        // The second record starts at 41, after one prefix byte and 40 packet bytes.
        EXPECT_EQ(run[41], 40);
        DecoderGuard dec{sessionDecoder(1)};
        std::vector<int16_t> back(640);
        EXPECT_EQ(1280, marlivoxOpusDecode(dec.h, run.data(), 82, back.data(), 1280));
    }
    {
        EncoderGuard enc{sessionEncoder(0)};
        auto run = encodeAll(enc.h, pcm);
        // Two bare packets of 40 bytes, with nothing to mark where one ends.
        ASSERT_EQ(run.size(), 80u);
        // Without a prefix the whole input is one packet.
        DecoderGuard dec{sessionDecoder(0)};
        std::vector<int16_t> back(640);
        // Only the first packet is passed, so one frame of 640 bytes comes back even though there
        // is room for two.
        EXPECT_EQ(640, marlivoxOpusDecode(dec.h, run.data(), 40, back.data(), 1280));
        int err = 0;
        OpusDecoder* plain = opus_decoder_create(16000, 1, &err);
        std::vector<int16_t> ref(320);
        ASSERT_EQ(320, opus_decode(plain, run.data(), 40, ref.data(), 320, 0));
        opus_decoder_destroy(plain);
        EXPECT_EQ(0, std::memcmp(ref.data(), back.data(), 640));
    }
}

TEST(OpusWrapper, PacketLongerThanAOneBytePrefixIsRefused) {
    // 48 kHz at 256 kbit/s CBR: 640-byte packets.
    OpusEncodeHandle* h = nullptr;
    // 256000 bit/s for 20 ms is 640 bytes, more than the 255 that one prefix byte can express.
    ASSERT_EQ(0, marlivoxOpusEncodeInit(1, 256000, 48000, 1, 2049, 20, 5, 3002, 1105, 0, 0, 0, 0, 0, &h));
    EncoderGuard enc{h};
    std::vector<int16_t> pcm = noise(960);
    std::vector<unsigned char> out(4096, 0xA5);
    EXPECT_EQ(OPUS_WRAP_ERR_ENC_PACKET_TOO_LONG, marlivoxOpusEncode(h, pcm.data(), 1920, out.data(), 4096));
    // The refusal must come before anything is stored, even the prefix.
    EXPECT_EQ(out[0], 0xA5);

    OpusEncodeHandle* h2 = nullptr;
    ASSERT_EQ(0, marlivoxOpusEncodeInit(2, 256000, 48000, 1, 2049, 20, 5, 3002, 1105, 0, 0, 0, 0, 0, &h2));
    EncoderGuard enc2{h2};
    const int n = marlivoxOpusEncode(h2, pcm.data(), 1920, out.data(), 4096);
    // More than 255 packet bytes plus the 2-byte prefix, so the length really needs both prefix
    // bytes.
    ASSERT_GT(n, 257);
    // The prefix is big-endian: a 640-byte packet is stored as 02 80, and 2 * 256 + 128 gives 640
    // again.
    EXPECT_EQ((out[0] << 8) | out[1], n - 2);
}

TEST(OpusWrapper, DecodeErrors) {
    EncoderGuard enc{sessionEncoder()};
    auto run = encodeAll(enc.h, noise(960));  // three packets, 126 bytes
    ASSERT_EQ(run.size(), 126u);
    // Records start at 0, 42 and 84. Cutting at 125 leaves 39 of the last packet's 40 bytes, at 85
    // half of its prefix, and at 86 the prefix alone. pcmWritten counts the frames decoded before
    // the error, which remain in the output: 1280 bytes are two frames.
    struct Case {
        const char* what;
        int dataBytes;
        int capacity;
        int result;
        int pcmWritten;
    } cases[] = {
        {"whole run", 126, 1920, 1920, 1920},
        {"last packet short by one", 125, 1920, OPUS_WRAP_ERR_DEC_TRUNCATED, 1280},
        {"run ends inside a prefix", 85, 1920, OPUS_WRAP_ERR_DEC_TRUNCATED, 1280},
        {"run ends after a prefix", 86, 1920, OPUS_WRAP_ERR_DEC_TRUNCATED, 1280},
        {"room for exactly one frame", 126, 640, OPUS_WRAP_ERR_DEC_OUTPUT_FULL, 640},
        {"room short of a frame", 126, 639, OPUS_WRAP_ERR_DEC_OUTPUT_FULL, 0},
    };
    for (const Case& c : cases) {
        DecoderGuard dec{sessionDecoder()};
        // Bytes rather than samples, so that the odd capacity of 639 can be tested; 2048 leaves
        // 128 marked bytes beyond even the full run.
        std::vector<unsigned char> pcm(2048, 0xA5);
        EXPECT_EQ(c.result, marlivoxOpusDecode(dec.h, run.data(), c.dataBytes, pcm.data(), c.capacity))
            << c.what;
        // Nothing beyond the decoded frames is touched.
        for (size_t i = static_cast<size_t>(c.pcmWritten); i < pcm.size(); ++i) {
            ASSERT_EQ(pcm[i], 0xA5) << c.what << " byte " << i;
        }
    }
}

TEST(OpusWrapper, OddOutputAddressDecodesTheSameSamples) {
    EncoderGuard enc{sessionEncoder()};
    auto run = encodeAll(enc.h, tone(640, 700.0));
    DecoderGuard a{sessionDecoder()};
    DecoderGuard b{sessionDecoder()};
    // The extra byte lets a full 1280-byte output start one past an aligned address, where an
    // int16_t pointer would be misaligned.
    std::vector<unsigned char> aligned(1280), odd(1281);
    ASSERT_EQ(1280, marlivoxOpusDecode(a.h, run.data(), 84, aligned.data(), 1280));
    ASSERT_EQ(1280, marlivoxOpusDecode(b.h, run.data(), 84, odd.data() + 1, 1280));
    EXPECT_EQ(0, std::memcmp(aligned.data(), odd.data() + 1, 1280));
}

TEST(OpusWrapper, ArgumentAndHandleErrors) {
    EncoderGuard enc{sessionEncoder()};
    DecoderGuard dec{sessionDecoder()};
    std::vector<unsigned char> buf(1280);
    // Each codec call below spoils one argument and keeps the others plausible, so the expected
    // code belongs to that argument alone.
    EXPECT_EQ(OPUS_WRAP_ERR_ENC_NULL_HANDLE, marlivoxOpusEncode(nullptr, buf.data(), 640, buf.data(), 42));
    EXPECT_EQ(OPUS_WRAP_ERR_ENC_BAD_ARGUMENT, marlivoxOpusEncode(enc.h, nullptr, 640, buf.data(), 42));
    EXPECT_EQ(OPUS_WRAP_ERR_ENC_BAD_ARGUMENT, marlivoxOpusEncode(enc.h, buf.data(), 0, buf.data(), 42));
    EXPECT_EQ(OPUS_WRAP_ERR_ENC_BAD_ARGUMENT, marlivoxOpusEncode(enc.h, buf.data(), 640, nullptr, 42));
    EXPECT_EQ(OPUS_WRAP_ERR_ENC_BAD_ARGUMENT, marlivoxOpusEncode(enc.h, buf.data(), 640, buf.data(), 0));
    EXPECT_EQ(OPUS_WRAP_ERR_DEC_NULL_HANDLE, marlivoxOpusDecode(nullptr, buf.data(), 42, buf.data(), 640));
    EXPECT_EQ(OPUS_WRAP_ERR_DEC_BAD_ARGUMENT, marlivoxOpusDecode(dec.h, nullptr, 42, buf.data(), 640));
    EXPECT_EQ(OPUS_WRAP_ERR_DEC_BAD_ARGUMENT, marlivoxOpusDecode(dec.h, buf.data(), -1, buf.data(), 640));
    EXPECT_EQ(OPUS_WRAP_ERR_DEC_BAD_ARGUMENT, marlivoxOpusDecode(dec.h, buf.data(), 42, nullptr, 640));
    EXPECT_EQ(OPUS_WRAP_ERR_DEC_BAD_ARGUMENT, marlivoxOpusDecode(dec.h, buf.data(), 42, buf.data(), 0));
    EXPECT_EQ(OPUS_WRAP_ERR_ENC_NULL_HANDLE, marlivoxOpusEncoderRelease(nullptr));
    EXPECT_EQ(OPUS_WRAP_ERR_DEC_NULL_HANDLE, marlivoxOpusDecoderRelease(nullptr));
    EXPECT_EQ(0, marlivoxOpusEncoderRelease(enc.h));
    // Cleared so that the guard does not release the handle a second time.
    enc.h = nullptr;
    EXPECT_EQ(0, marlivoxOpusDecoderRelease(dec.h));
    dec.h = nullptr;
}

TEST(OpusWrapper, CreationErrorsLeaveTheCallersPointerAlone) {
    // Arbitrary non-null values that are compared but never dereferenced. Starting from null would
    // not show whether a failed call had overwritten the pointer with null.
    OpusEncodeHandle* const marker = reinterpret_cast<OpusEncodeHandle*>(0x1234);
    OpusDecodeHandle* const dmarker = reinterpret_cast<OpusDecodeHandle*>(0x5678);
    // One bad value per case, and the same cases go through both init functions.
    struct Case {
        const char* what;
        int prefix, rate, channels;
    } cases[] = {{"rate libopus refuses", 2, 12345, 1},
                 {"three channels", 2, 16000, 3},
                 {"prefix size 3", 3, 16000, 1},
                 {"prefix size -1", -1, 16000, 1}};
    for (const Case& c : cases) {
        OpusEncodeHandle* h = marker;
        EXPECT_EQ(OPUS_BAD_ARG, marlivoxOpusEncodeInit(c.prefix, 16000, c.rate, c.channels, 2049, 20, 0, 3001,
                                                       1103, 0, 0, 0, 0, 0, &h))
            << c.what;
        EXPECT_EQ(h, marker) << c.what;
        OpusDecodeHandle* d = dmarker;
        EXPECT_EQ(OPUS_BAD_ARG, marlivoxOpusDecodeInit(c.prefix, c.rate, c.channels, 20, 0, 3001, 16000, 1103,
                                                       0, 0, 0, 0, 0, &d))
            << c.what;
        EXPECT_EQ(d, dmarker) << c.what;
    }
    // With no place to store a handle, the call has to report the error without writing through
    // the pointer.
    EXPECT_EQ(OPUS_BAD_ARG,
              marlivoxOpusEncodeInit(2, 16000, 16000, 1, 4000, 20, 0, 3001, 1103, 0, 0, 0, 0, 0, nullptr));
}

// A handle that cannot be allocated reports OPUS_ALLOC_FAIL; the encoder made before it is freed
// (the leak checker of the sanitizer run would report it otherwise).
TEST(OpusWrapper, HandleAllocationFailureLeaksNothing) {
    // The internal init functions take the allocator as their first argument, which lets the test
    // fail the handle's allocation while all other settings are valid.
    auto failing = [](std::size_t) -> void* { return nullptr; };
    OpusEncodeHandle* const marker = reinterpret_cast<OpusEncodeHandle*>(0x1234);
    OpusEncodeHandle* h = marker;
    EXPECT_EQ(OPUS_ALLOC_FAIL, marlivox::detail::encodeInit(failing, 2, 16000, 16000, 1, 2049, 20, 0, 3001,
                                                            1103, 0, 0, 0, 0, 0, &h));
    EXPECT_EQ(h, marker);
    OpusDecodeHandle* const dmarker = reinterpret_cast<OpusDecodeHandle*>(0x5678);
    OpusDecodeHandle* d = dmarker;
    EXPECT_EQ(OPUS_ALLOC_FAIL, marlivox::detail::decodeInit(failing, 2, 16000, 1, 20, 0, 3001, 16000, 1103, 0,
                                                            0, 0, 0, 0, &d));
    EXPECT_EQ(d, dmarker);
}

TEST(OpusWrapper, HandleKeepsItsSettings) {
    EncoderGuard enc{sessionEncoder()};
    EXPECT_EQ(enc.h->prefixSize, 2);
    EXPECT_EQ(enc.h->sampleRate, 16000);
    EXPECT_EQ(enc.h->bitRate, 16000);
    EXPECT_EQ(enc.h->channels, 1);
    EXPECT_EQ(enc.h->frameDurationMs, 20);
    opus_int32 v = 0;
    // The fields above are the handle's own record; these queries check that the settings also
    // reached libopus.
    opus_encoder_ctl(enc.h->encoder, OPUS_GET_BITRATE(&v));
    EXPECT_EQ(v, 16000);
    opus_encoder_ctl(enc.h->encoder, OPUS_GET_VBR(&v));
    // v still held 16000 from the previous query, so a zero here is an answer and not the initial
    // value.
    EXPECT_EQ(v, 0);
    opus_encoder_ctl(enc.h->encoder, OPUS_GET_SIGNAL(&v));
    EXPECT_EQ(v, 3001);
    // The bandwidth in force shows once a frame has been coded.
    std::vector<int16_t> pcm = noise(320);
    std::vector<unsigned char> out(42);
    ASSERT_EQ(42, marlivoxOpusEncode(enc.h, pcm.data(), 640, out.data(), 42));
    opus_encoder_ctl(enc.h->encoder, OPUS_GET_BANDWIDTH(&v));
    EXPECT_EQ(v, 1103);
    opus_encoder_ctl(enc.h->encoder, OPUS_GET_COMPLEXITY(&v));
    EXPECT_EQ(v, 0);
}

}  // namespace
