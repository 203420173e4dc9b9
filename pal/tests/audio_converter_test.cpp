// The format converter: a table of formats (frequency, level and channel mixing preserved), and
// its pull model (chunked input, "no data now", end of input).
#include "zent/pal/audio_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "zent/pal/audio_hardware.h"

using namespace zent::pal;

namespace {

// ---- an encoder/decoder of the test's own, written from the formats --------------------------

struct Fmt {
    double rate;
    uint32_t channels;
    uint32_t bits;       // 16, 24, 32
    // Can be wider than the sample: 24 bits in 4 bytes leaves 8 bits of padding, and alignedHigh
    // says at which end.
    uint32_t container;  // bytes per sample
    bool isFloat;
    bool big;
    bool nonInterleaved;
    // Matters when the container is wider than the sample: the value then sits in the top bits
    // with zeros below. The default lets the seven-value initialisers leave it off.
    bool alignedHigh = false;
    AudioStreamBasicDescription asbd() const {
        AudioStreamBasicDescription f{};
        f.mSampleRate = rate;
        f.mFormatID = kAudioFormatLinearPCM;
        // Packed is set when the bits fill the container: 24 bits in 3 bytes is packed, 24 in 4 is
        // not.
        f.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                         (container * 8 == bits ? kAudioFormatFlagIsPacked : 0) |
                         (big ? kAudioFormatFlagIsBigEndian : 0) |
                         (nonInterleaved ? kAudioFormatFlagIsNonInterleaved : 0) |
                         (alignedHigh ? kAudioFormatFlagIsAlignedHigh : 0);
        f.mBitsPerChannel = bits;
        f.mChannelsPerFrame = channels;
        // In a non-interleaved format a frame is counted within one channel's buffer, so the
        // channel count does not enter.
        f.mBytesPerFrame = nonInterleaved ? container : container * channels;
        f.mBytesPerPacket = f.mBytesPerFrame;
        f.mFramesPerPacket = 1;
        return f;
    }
    uint32_t buffers() const { return nonInterleaved ? channels : 1; }
    // Bytes one frame takes in one buffer: 4 for 16-bit stereo interleaved, 2 when planar. Buffer
    // size divided by this gives the frame count in either layout.
    uint32_t frameBytes() const { return nonInterleaved ? container : container * channels; }
};

// Turns x into a bit pattern held in u, float or integer, then stores it byte by byte. getSample
// is the inverse, up to rounding and clamping.
void putSample(uint8_t* p, double x, const Fmt& f) {
    uint64_t u;
    if (f.isFloat) {
        float v = float(x);
        uint32_t w;
        std::memcpy(&w, &v, 4);
        u = w;
    } else {
        // Full scale is 2^(bits-1), 32768 for 16 bits: 0.5 becomes 16384, while 1.0 is clamped to
        // 32767 because the positive side is one step shorter.
        double full = std::ldexp(1.0, int(f.bits) - 1);
        int64_t v = std::llround(std::clamp(x * full, -full, full - 1));
        // For 24 bits in 4 bytes this shifts by 8, leaving the lowest byte zero.
        if (f.alignedHigh) v <<= (f.container * 8 - f.bits);
        u = uint64_t(v);
    }
    // Bytes are taken by value, lowest first, so the host's own byte order does not matter. In a
    // 3-byte big-endian sample the lowest byte lands in p[2]. A negative value in a wider
    // container gets its sign extended into the padding.
    for (uint32_t i = 0; i < f.container; ++i) {
        uint8_t b = uint8_t(u >> (8 * i));
        p[f.big ? f.container - 1 - i : i] = b;
    }
}

double getSample(const uint8_t* p, const Fmt& f) {
    uint64_t u = 0;
    for (uint32_t i = 0; i < f.container; ++i) u |= uint64_t(p[f.big ? f.container - 1 - i : i]) << (8 * i);
    if (f.isFloat) {
        uint32_t w = uint32_t(u);
        float v;
        std::memcpy(&v, &w, 4);
        return v;
    }
    // Moves the container's top bit to bit 63 so that the signed shift back extends the sign. With
    // 3 bytes the shift is 40, and 0xFFFFFF comes out as -1.
    int shift = 64 - int(f.container * 8);
    int64_t v = int64_t(u << shift) >> shift;
    // Drops the padding below an aligned-high value, after the sign has been restored.
    if (f.alignedHigh) v >>= (f.container * 8 - f.bits);
    // Divides by the same full scale as putSample: -32768 gives exactly -1.0, 32767 slightly less
    // than 1.
    return double(v) / std::ldexp(1.0, int(f.bits) - 1);
}

// Buffers (one per channel when non-interleaved) holding signal(channel, frame).
template <typename Signal>
std::vector<std::vector<uint8_t>> encode(const Fmt& f, size_t frames, Signal signal) {
    // Sized in full up front, since the loop writes through pointers into these buffers.
    std::vector<std::vector<uint8_t>> bufs(f.buffers(), std::vector<uint8_t>(frames * f.frameBytes()));
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < f.channels; ++c) {
            // Planar samples lie back to back in the channel's own buffer. Interleaved 16-bit
            // stereo puts channel 1 of frame 3 at byte 3 * 4 + 1 * 2 = 14.
            uint8_t* p =
                f.nonInterleaved ? &bufs[c][i * f.container] : &bufs[0][i * f.frameBytes() + c * f.container];
            putSample(p, signal(c, i), f);
        }
    }
    return bufs;
}

// Decodes one channel to doubles, using the same offsets as encode. The frame count comes from the
// first buffer, so the buffers must be equally long.
std::vector<double> channel(const std::vector<std::vector<uint8_t>>& bufs, const Fmt& f, uint32_t c) {
    size_t frames = bufs[0].size() / f.frameBytes();
    std::vector<double> out(frames);
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* p =
            f.nonInterleaved ? &bufs[c][i * f.container] : &bufs[0][i * f.frameBytes() + c * f.container];
        out[i] = getSample(p, f);
    }
    return out;
}

// Frequency from zero crossings and RMS level, over the middle of the signal (edges skipped).
void measure(const std::vector<double>& x, double rate, double& freq, double& rms) {
    // Keeps the middle three fifths, samples 1600 to 6399 of 8000, so that the resampler's start
    // and tail do not disturb the figures.
    size_t a = x.size() / 5, b = x.size() - x.size() / 5;
    double sum = 0;
    int crossings = 0;
    double first = -1, last = -1;
    for (size_t i = a; i < b; ++i) {
        sum += x[i] * x[i];
        // Upward crossings alone are counted, which makes one per cycle of a sine. The i > a test
        // keeps the pair of samples inside the window.
        if (i > a && x[i - 1] < 0 && x[i] >= 0) {
            // Places the crossing between the two samples by linear interpolation: -1 followed by
            // 3 crosses a quarter of a sample after i - 1.
            double t = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    rms = std::sqrt(sum / double(b - a));
    // n crossings enclose n - 1 cycles: 11 crossings spanning 160 samples at 16000 Hz give 10 *
    // 16000 / 160 = 1000 Hz. Silence has no crossings and yields 0 instead of a division by zero.
    freq = crossings > 1 ? double(crossings - 1) * rate / (last - first) : 0;
}

// ---- driving the converter -----------------------------------------------------------------

struct Feed {
    // Both pointers are borrowed, so the format and the buffers must outlive the feed.
    const Fmt* fmt;
    const std::vector<std::vector<uint8_t>>* bufs;
    size_t pos = 0;       // frames given so far
    size_t chunk = 1000;  // frames per input call
    // Zero turns the refusals off.
    int noDataEvery = 0;  // every n-th call reports "no data" first
    int calls = 0;

    // The input callback. Its state lives in the Feed passed as user data, so consecutive calls
    // continue where the last one ended.
    static OSStatus proc(AudioConverterRef, uint32_t* packets, AudioBufferList* data, void**, void* user) {
        auto* f = static_cast<Feed*>(user);
        // Counted before the test below, and refused calls count too: with noDataEvery = 3, calls
        // 3, 6 and 9 are refused.
        ++f->calls;
        if (f->noDataEvery && f->calls % f->noDataEvery == 0) {
            *packets = 0;
            // Returns before pos moves, so a refusal uses up no input and the next call offers the
            // same frames.
            return OSStatus(fourCC("nodt"));
        }
        size_t total = (*f->bufs)[0].size() / f->fmt->frameBytes();
        // The last piece may be shorter: 22050 frames in chunks of 777 are 28 full chunks and one
        // of 294.
        size_t n = std::min(f->chunk, total - f->pos);
        *packets = uint32_t(n);
        if (n == 0) return 0;  // end of input
        for (uint32_t b = 0; b < f->fmt->buffers(); ++b) {
            // Hands out a pointer into the input, not a copy. The cast is there because mData is
            // not const. In a planar format each buffer advances by the same number of bytes.
            data->mBuffers[b].mData =
                const_cast<uint8_t*>((*f->bufs)[b].data()) + f->pos * f->fmt->frameBytes();
            data->mBuffers[b].mDataByteSize = uint32_t(n * f->fmt->frameBytes());
        }
        // Moved after the pointers are set, since they are computed from the old position.
        f->pos += n;
        return 0;
    }
};

// Pulls everything through, `capacity` output frames per fill call, until the end of input.
std::vector<std::vector<uint8_t>> convertAll(AudioConverterRef conv, Feed& feed, const Fmt& out,
                                             uint32_t capacity, int* noDataSeen = nullptr) {
    std::vector<std::vector<uint8_t>> result(out.buffers());
    // AudioBufferList already has room for one AudioBuffer, so this holds the header and the
    // output's buffers with one to spare.
    std::vector<uint8_t> listMem(sizeof(AudioBufferList) + sizeof(AudioBuffer) * out.buffers());
    auto* list = reinterpret_cast<AudioBufferList*>(listMem.data());
    std::vector<std::vector<uint8_t>> bufs(out.buffers(), std::vector<uint8_t>(capacity * out.frameBytes()));
    size_t total = (*feed.bufs)[0].size() / feed.fmt->frameBytes();
    // The bound ends the loop even if the converter does not report an end, so a failure shows up
    // in the checks and not as a hang.
    for (int guard = 0; guard < 100000; ++guard) {
        list->mNumberBuffers = out.buffers();
        // Filled in again each round because the fill call overwrites mDataByteSize with the bytes
        // it produced.
        for (uint32_t b = 0; b < out.buffers(); ++b)
            list->mBuffers[b] = {1, uint32_t(bufs[b].size()), bufs[b].data()};
        // Goes in as the room available and comes back as the frames written.
        uint32_t packets = capacity;
        OSStatus s = AudioConverterFillComplexBuffer(conv, &Feed::proc, &feed, &packets, list, nullptr);
        // No data is an expected pause, not a failure: whatever was produced is still appended
        // below, and the loop asks again.
        if (s == OSStatus(fourCC("nodt"))) {
            if (noDataSeen) ++*noDataSeen;
        } else {
            EXPECT_EQ(s, 0);
        }
        for (uint32_t b = 0; b < out.buffers(); ++b) {
            // The byte size of each buffer and the frame count are two reports of one result and
            // must agree.
            EXPECT_EQ(list->mBuffers[b].mDataByteSize, packets * out.frameBytes());
            result[b].insert(result[b].end(), bufs[b].begin(), bufs[b].begin() + packets * out.frameBytes());
        }
        // A short fill alone does not prove the end, as it may come from a refusal or a pause. It
        // must also carry status 0 with the input used up. If the output ends exactly on a full
        // buffer, one more round returns the short fill.
        if (packets < capacity && s == 0 && feed.pos == total) break;
    }
    return result;
}

struct FormatCase {
    const char* name;
    Fmt in, out;
};

const Fmt kI16LeStereo44k{44100, 2, 16, 2, false, false, false};
const Fmt kI16LeMono16k{16000, 1, 16, 2, false, false, false};

// The cases vary rate, sample type, byte order, container, alignment, layout and channel count
// together. A wrong ratio shows up in the measured frequency, a wrong shift, scale or byte order
// in the level.
TEST(AudioConverter, FormatTablePreservesFrequencyAndLevel) {
    const FormatCase cases[] = {
        {"s16le stereo 44.1k -> s16le mono 16k", kI16LeStereo44k, kI16LeMono16k},
        {"f32le stereo 48k -> s16le mono 16k", {48000, 2, 32, 4, true, false, false}, kI16LeMono16k},
        {"s16le mono 16k -> s16le stereo 44.1k", kI16LeMono16k, kI16LeStereo44k},
        {"s24 packed be mono 16k -> f32le stereo 48k planar",
         {16000, 1, 24, 3, false, true, false},
         {48000, 2, 32, 4, true, false, true}},
        {"s32le planar stereo 44.1k -> s16be mono 16k",
         {44100, 2, 32, 4, false, false, true},
         {16000, 1, 16, 2, false, true, false}},
        {"f32be 4ch 96k -> s24-in-32 le mono 16k",
         {96000, 4, 32, 4, true, true, false},
         {16000, 1, 24, 4, false, false, false}},
        {"s24 aligned high 22.05k -> s32be mono 8k",
         {22050, 1, 24, 4, false, false, false, true},
         {8000, 1, 32, 4, false, true, false}},
        {"s16le mono 16k -> s24 packed le mono 16k (no resampling)",
         kI16LeMono16k,
         {16000, 1, 24, 3, false, false, false}},
    };
    // 1000 Hz lies well below half of the lowest output rate, 4000 Hz, and half scale stays clear
    // of clamping.
    const double freq = 1000.0, amp = 0.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t frames = size_t(c.in.rate * 0.5);
        // The channels carry the same signal, so mixing down to mono keeps the level.
        auto input = encode(c.in, frames, [&](uint32_t, size_t i) {
            return amp * std::sin(2 * M_PI * freq * double(i) / c.in.rate);
        });
        AudioConverterRef conv = nullptr;
        auto inF = c.in.asbd(), outF = c.out.asbd();
        ASSERT_EQ(AudioConverterNew(&inF, &outF, &conv), 0);
        Feed feed{&c.in, &input};
        // 777 frames in and 300 out do not line up, so the edges of input and output blocks fall
        // at shifting positions.
        feed.chunk = 777;
        auto output = convertAll(conv, feed, c.out, 300);
        AudioConverterDispose(conv);
        size_t outFrames = output[0].size() / c.out.frameBytes();
        // 22050 frames at 44.1 kHz should give 22050 * 16000 / 44100 = 8000. The tolerance of 2
        // allows for rounding at the ends.
        EXPECT_NEAR(double(outFrames), double(frames) * c.out.rate / c.in.rate, 2.0)
            << "half a second in, half a second out";
        for (uint32_t ch = 0; ch < c.out.channels; ++ch) {
            double f, rms;
            measure(channel(output, c.out, ch), c.out.rate, f, rms);
            EXPECT_NEAR(f, freq, 2.0) << "channel " << ch;
            // A sine's RMS is its amplitude over the square root of two, here about 0.354.
            EXPECT_NEAR(rms, amp / std::sqrt(2.0), 0.01) << "channel " << ch;
        }
    }
}

// Wideband speech for the uplink: from 44.1 and 48 kHz to 16 kHz, in 10 ms pieces, the level of
// every tone from 50 Hz to 7 kHz stays within 0.5 dB, and a tone at or above the output's Nyquist
// frequency (8 kHz) leaves less than -90 dB of itself behind (it would fold back into the band).
TEST(AudioConverter, FlatToSevenKilohertzAndNoAliasingToSixteenKilohertz) {
    struct Case {
        double freq;
        bool passband;  // else aliasing
    };
    // Nothing is asked between 7000 and 8000 Hz, where the filter falls off. Without filtering,
    // 8100 Hz would fold back to 7900 and 20000 to 4000. The highest tone, 21500 Hz, still fits
    // below half of 44.1 kHz.
    const Case cases[] = {{50, true},     {100, true},    {1000, true},   {3000, true},   {5000, true},
                          {6000, true},   {6500, true},   {7000, true},   {8100, false},  {9000, false},
                          {10000, false}, {12000, false}, {16000, false}, {20000, false}, {21500, false}};
    // Float output keeps integer rounding out of the measurement: for 16 bits that noise would be
    // about -92 dB against this tone, too close to the -90 dB limit.
    const Fmt out{16000, 1, 32, 4, true, false, false};
    const double amp = 0.5;
    for (double rate : {44100.0, 48000.0}) {
        const Fmt in{rate, 1, 32, 4, true, false, false};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(int(rate)) + " Hz in, tone " + std::to_string(int(c.freq)) + " Hz");
            // 1.2 s becomes about 19200 output frames, enough for the 16000 that are skipped or
            // measured below.
            size_t frames = size_t(rate * 1.2);
            auto input = encode(in, frames, [&](uint32_t, size_t i) {
                return amp * std::sin(2 * M_PI * c.freq * double(i) / rate);
            });
            AudioConverterRef conv = nullptr;
            auto inF = in.asbd(), outF = out.asbd();
            ASSERT_EQ(AudioConverterNew(&inF, &outF, &conv), 0);
            Feed feed{&in, &input};
            // 441 or 480 input frames, the same 10 ms as the 160 output frames asked for per fill.
            feed.chunk = size_t(rate / 100);
            auto output = convertAll(conv, feed, out, 160);
            AudioConverterDispose(conv);
            std::vector<double> y = channel(output, out, 0);
            // 0.8 s past the resampler's start-up: a whole number of cycles of every tone.
            const size_t from = 3200, count = 12800;
            // Stops the test here if the output is short, as the sum below would read past its
            // end.
            ASSERT_GE(y.size(), from + count);
            double sum = 0;
            for (size_t i = from; i < from + count; ++i) sum += y[i] * y[i];
            // The level relative to the ideal sine: 0 dB means unchanged, and 0.5 dB is a factor
            // of about 1.06. Complete silence gives minus infinity, which passes the aliasing
            // check.
            double db = 20 * std::log10(std::sqrt(sum / double(count)) / (amp / std::sqrt(2.0)));
            if (c.passband) {
                EXPECT_NEAR(db, 0.0, 0.5);
            } else {
                EXPECT_LT(db, -90.0);
            }
        }
    }
}

TEST(AudioConverter, SameFormatIsBitExact) {
    size_t frames = 4000;
    // A ramp from -100/128 to 99/128 with a jump every 200 frames. The steps are exact in 16 bits
    // (-100/128 is -25600), and filtering would smear the jumps.
    auto input =
        encode(kI16LeMono16k, frames, [](uint32_t, size_t i) { return double(int(i % 200) - 100) / 128.0; });
    AudioConverterRef conv;
    auto f = kI16LeMono16k.asbd();
    ASSERT_EQ(AudioConverterNew(&f, &f, &conv), 0);
    Feed feed{&kI16LeMono16k, &input};
    auto output = convertAll(conv, feed, kI16LeMono16k, 333);
    AudioConverterDispose(conv);
    // Compares raw bytes and length, so an added, lost or rounded sample fails.
    EXPECT_EQ(output[0], input[0]);
}

// The layouts sound servers use (16-bit and float, little-endian, interleaved) take a path of their
// own; the same formats in big-endian go sample by sample. Both must give the same values, through
// resampling and channel mixing, and a mono source spread over several channels (resampled once)
// must give each channel what the mono conversion gives.
TEST(AudioConverter, ServerLayoutsGiveWhatTheGeneralPathGives) {
    const Fmt kF32LeStereo48k{48000, 2, 32, 4, true, false, false};
    const Fmt kI16LeStereo16k{16000, 2, 16, 2, false, false, false};
    // Takes the format by value and changes the byte order alone, so the two conversions compared
    // differ in nothing else.
    auto bigEndian = [](Fmt f) {
        f.big = true;
        return f;
    };
    struct Case {
        const char* name;
        Fmt in, out;
    };
    const Case cases[] = {
        {"sink s16 44.1 kHz stereo -> 16 kHz mono", kI16LeStereo44k, kI16LeMono16k},
        {"sink f32 48 kHz stereo -> 16 kHz mono", kF32LeStereo48k, kI16LeMono16k},
        {"16 kHz mono -> sink s16 44.1 kHz stereo", kI16LeMono16k, kI16LeStereo44k},
        {"16 kHz mono -> sink f32 48 kHz stereo", kI16LeMono16k, kF32LeStereo48k},
        {"16 kHz mono -> 16 kHz stereo", kI16LeMono16k, kI16LeStereo16k},
        {"f32 48 kHz stereo -> s16 44.1 kHz stereo", kF32LeStereo48k, kI16LeStereo44k},
    };
    const size_t frames = 9000;
    // Two tones apart per channel, up to full scale and beyond (clamped on the way out).
    auto signal = [](uint32_t c, size_t i) {
        // Peaks near 1.3. putSample already clamps this for 16-bit sources, so the float sources
        // are what carries values beyond full scale into the converter.
        return 1.2 * std::sin(0.031 * double(i) * (c + 1)) + 0.1 * std::sin(0.7 * double(i));
    };
    auto convert = [&](const Fmt& in, const Fmt& out) {
        auto input = encode(in, frames, signal);
        AudioConverterRef conv;
        auto fi = in.asbd(), fo = out.asbd();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return the channels.
        EXPECT_EQ(AudioConverterNew(&fi, &fo, &conv), 0);
        Feed feed{&in, &input};
        auto output = convertAll(conv, feed, out, 441);
        AudioConverterDispose(conv);
        std::vector<std::vector<double>> channels;
        // Decoding to doubles removes the byte order, so both results can be compared directly.
        for (uint32_t c = 0; c < out.channels; ++c) channels.push_back(channel(output, out, c));
        return channels;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto direct = convert(k.in, k.out);
        auto general = convert(bigEndian(k.in), bigEndian(k.out));
        // Two empty results would be equal, so a minimum length is required first. 9000 frames
        // from 48 to 16 kHz give about 3000, above the limit of 2250.
        ASSERT_GT(direct[0].size(), frames / 4);
        // Exact equality of length and values, with no tolerance.
        EXPECT_EQ(direct, general);
        if (k.in.channels == 1) {
            // Same rate and sample type as the case, with one channel, to serve as the reference
            // for each output channel.
            Fmt monoOut = k.out;
            monoOut.channels = 1;
            auto mono = convert(k.in, monoOut);
            for (const auto& c : direct) EXPECT_EQ(c, mono[0]);
        }
    }
}

TEST(AudioConverter, ChannelMixing) {
    struct Case {
        const char* name;
        Fmt in, out;
        // std::function, since each case's lambda has a type of its own.
        std::function<double(uint32_t, size_t)> signal;
        std::vector<double> wantRms;  // per output channel
    };
    const double amp = 0.4, r = amp / std::sqrt(2.0);
    // 500 Hz at 16 kHz is 32 samples per cycle, so the 4800 samples measure looks at hold exactly
    // 150 cycles.
    auto sine = [&](size_t i) { return amp * std::sin(2 * M_PI * 500.0 * double(i) / 16000.0); };
    // The three formats share one rate and sample type, so a change of level comes from the
    // mixing.
    const Fmt stereo{16000, 2, 16, 2, false, false, false}, mono = kI16LeMono16k;
    const Fmt three{16000, 3, 16, 2, false, false, false};
    // Mono is the average of the inputs: left alone gives half, about 0.141 from 0.283. Going up,
    // output channel c takes input c modulo the input count, so the third of three repeats the
    // left of a stereo source.
    Case cases[] = {
        {"left only -> mono is half",
         stereo,
         mono,
         [&](uint32_t c, size_t i) { return c == 0 ? sine(i) : 0.0; },
         {r / 2}},
        {"opposite phases cancel",
         stereo,
         mono,
         [&](uint32_t c, size_t i) { return c == 0 ? sine(i) : -sine(i); },
         {0}},
        {"equal channels keep their level", stereo, mono, [&](uint32_t, size_t i) { return sine(i); }, {r}},
        {"mono -> three copies", mono, three, [&](uint32_t, size_t i) { return sine(i); }, {r, r, r}},
        {"stereo -> three wraps around",
         stereo,
         three,
         [&](uint32_t c, size_t i) { return c == 0 ? sine(i) : 0.0; },
         {r, 0, r}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = encode(c.in, 8000, c.signal);
        AudioConverterRef conv;
        auto inF = c.in.asbd(), outF = c.out.asbd();
        ASSERT_EQ(AudioConverterNew(&inF, &outF, &conv), 0);
        Feed feed{&c.in, &input};
        auto output = convertAll(conv, feed, c.out, 1024);
        AudioConverterDispose(conv);
        for (uint32_t ch = 0; ch < c.out.channels; ++ch) {
            double f, rms;
            measure(channel(output, c.out, ch), c.out.rate, f, rms);
            // The frequency is not checked, because the cancelled and empty channels have no
            // crossings to measure.
            EXPECT_NEAR(rms, c.wantRms[ch], 0.002) << "channel " << ch;
        }
    }
}

// "No data now" keeps the converter usable and loses nothing; the end of input hands back the
// resampler's tail; a converter asked at once for the end returns nothing.
TEST(AudioConverter, PullModelNoDataAndEndOfInput) {
    // One second of input, so the expected output is 16000 frames.
    size_t frames = 44100;
    auto input = encode(kI16LeStereo44k, frames, [](uint32_t, size_t i) {
        return 0.3 * std::sin(2 * M_PI * 440.0 * double(i) / 44100.0);
    });
    AudioConverterRef conv;
    auto inF = kI16LeStereo44k.asbd(), outF = kI16LeMono16k.asbd();
    ASSERT_EQ(AudioConverterNew(&inF, &outF, &conv), 0);
    Feed feed{&kI16LeStereo44k, &input};
    // 441 input frames make 160 output frames, so a fill of 2048 takes about 13 calls. With every
    // third call refused, full-sized fills are interrupted midway and have to resume.
    feed.chunk = 441;
    feed.noDataEvery = 3;
    int noData = 0;
    auto output = convertAll(conv, feed, kI16LeMono16k, 2048, &noData);
    // Proves that the refusals reached the caller; without this the counts below would say nothing
    // about them.
    EXPECT_GT(noData, 0);
    size_t outFrames = output[0].size() / 2;
    // A chunk lost at a refusal would cost 160 frames, far more than the tolerance of 4.
    EXPECT_NEAR(double(outFrames), 16000.0, 4.0);
    double f, rms;
    measure(channel(output, kI16LeMono16k, 0), 16000, f, rms);
    EXPECT_NEAR(f, 440.0, 1.0);
    EXPECT_NEAR(rms, 0.3 / std::sqrt(2.0), 0.01);

    // After the end, the same converter starts afresh.
    Feed again{&kI16LeStereo44k, &input};
    // No reset is called in between. The new feed starts at frame 0 and has no refusals.
    auto second = convertAll(conv, again, kI16LeMono16k, 2048);
    EXPECT_NEAR(double(second[0].size() / 2), 16000.0, 4.0);

    // An immediate end: nothing, status 0.
    std::vector<std::vector<uint8_t>> empty{{}};
    // One buffer of zero bytes makes the total 0, so the first callback reports the end.
    Feed none{&kI16LeStereo44k, &empty};
    std::vector<uint8_t> buf(640, 0xAA);
    AudioBufferList list{1, {{1, uint32_t(buf.size()), buf.data()}}};
    uint32_t packets = 320;
    EXPECT_EQ(AudioConverterFillComplexBuffer(conv, &Feed::proc, &none, &packets, &list, nullptr), 0);
    // Must be brought down from the 320 requested, as must the byte size.
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 0u);
    AudioConverterDispose(conv);
}

// An output cycle with no data waiting: the status comes back, nothing is written, the caller's
// zeroed buffer stays silent.
TEST(AudioConverter, NoDataLeavesTheOutputUntouched) {
    AudioConverterRef conv;
    auto inF = kI16LeMono16k.asbd(), outF = Fmt{48000, 2, 32, 4, true, false, false}.asbd();
    ASSERT_EQ(AudioConverterNew(&inF, &outF, &conv), 0);
    // 4800 frames of two floats, 8 bytes each: 100 ms at 48 kHz.
    std::vector<uint8_t> buf(4800 * 8, 0);
    AudioBufferList list{1, {{2, uint32_t(buf.size()), buf.data()}}};
    uint32_t packets = 4800;
    // Captures nothing, so it converts to the plain function pointer the call takes and needs no
    // user data.
    auto noData = [](AudioConverterRef, uint32_t* n, AudioBufferList*, void**, void*) -> OSStatus {
        *n = 0;
        return OSStatus(fourCC("nodt"));
    };
    EXPECT_EQ(AudioConverterFillComplexBuffer(conv, noData, nullptr, &packets, &list, nullptr),
              OSStatus(fourCC("nodt")));
    EXPECT_EQ(packets, 0u);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
    AudioConverterDispose(conv);
}

// Float input out of [-1, 1], infinite or not a number (a faulty device or driver) gives full scale
// or silence in an integer output, never an undefined conversion.
TEST(AudioConverter, FloatOutOfRangeAndNotANumberBecomeFullScaleOrSilence) {
    // The order matches the expected values in each case below.
    const float in[] = {std::nanf(""), INFINITY, -INFINITY, 2.0f, -2.0f, 0.5f};
    struct Case {
        uint32_t bits, container;
        // Not a number becomes 0, and 0.5 becomes half of full scale, 16384 in 16 bits. The 32-bit
        // maximum, 2147483647, has no exact float: the nearest is 2147483648, one past the integer
        // range, so the limit needs care there.
        int64_t expected[6];
    } cases[] = {
        {16, 2, {0, 32767, -32768, 32767, -32768, 16384}},
        {24, 3, {0, 8388607, -8388608, 8388607, -8388608, 4194304}},
        {32, 4, {0, 2147483647, -2147483648LL, 2147483647, -2147483648LL, 1073741824}},
    };
    for (const auto& c : cases) {
        // One channel and one rate on both sides, so no filter or mixing mingles the special
        // values with their neighbours.
        Fmt inF{16000, 1, 32, 4, true, false, false},
            outF{16000, 1, c.bits, c.container, false, false, false};
        auto a = inF.asbd(), b = outF.asbd();
        AudioConverterRef conv;
        ASSERT_EQ(AudioConverterNew(&a, &b, &conv), 0);
        // Gives the six samples on the first call and the end of input on later ones.
        struct Once {
            const float* data;
            bool given = false;
            static OSStatus proc(AudioConverterRef, uint32_t* n, AudioBufferList* list, void**, void* u) {
                auto* self = static_cast<Once*>(u);
                *n = self->given ? 0 : 6;
                list->mBuffers[0].mData = const_cast<float*>(self->data);
                list->mBuffers[0].mDataByteSize = self->given ? 0 : 6 * 4;
                self->given = true;
                return 0;
            }
        } once{in};
        std::vector<uint8_t> out(6 * c.container);
        AudioBufferList list{1, {{1, uint32_t(out.size()), out.data()}}};
        uint32_t packets = 6;
        ASSERT_EQ(AudioConverterFillComplexBuffer(conv, &Once::proc, &once, &packets, &list, nullptr), 0);
        AudioConverterDispose(conv);
        // The loop reads six samples, so a short fill stops the test first.
        ASSERT_EQ(packets, 6u);
        for (size_t i = 0; i < 6; ++i) {
            // Multiplying back by full scale recovers the stored integer. A double holds 32-bit
            // integers exactly, so nothing is lost on the way.
            EXPECT_EQ(std::llround(getSample(&out[i * c.container], outF) * std::ldexp(1.0, int(c.bits) - 1)),
                      c.expected[i])
                << c.bits << " bits, sample " << i;
        }
    }
}

TEST(AudioConverter, RefusesFormatsItCannotHandle) {
    auto good = kI16LeMono16k.asbd();
    // Applies one change to a copy of a format that works, so a refusal can be put down to that
    // change.
    auto mutate = [&](auto change) {
        auto f = good;
        change(f);
        return f;
    };
    AudioStreamBasicDescription bad[] = {
        mutate([](auto& f) { f.mFormatID = fourCC("aac "); }),
        mutate([](auto& f) { f.mSampleRate = 0; }),
        mutate([](auto& f) { f.mChannelsPerFrame = 0; }),
        mutate([](auto& f) { f.mBitsPerChannel = 8, f.mBytesPerFrame = f.mBytesPerPacket = 1; }),
        mutate([](auto& f) {
            // The byte counts change along with the bit depth, so the format stays consistent and
            // it is the 64-bit float that is refused.
            f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
            f.mBitsPerChannel = 64, f.mBytesPerFrame = f.mBytesPerPacket = 8;
        }),
        mutate([](auto& f) { f.mFramesPerPacket = 2; }),
        mutate([](auto& f) { f.mFormatFlags = kAudioFormatFlagIsPacked; }),  // unsigned integers
    };
    for (const auto& f : bad) {
        // Starts as a non-null value, so the null check below shows that the failed call cleared
        // it.
        AudioConverterRef conv = reinterpret_cast<AudioConverterRef>(1);
        EXPECT_EQ(AudioConverterNew(&f, &good, &conv), kAudioConverterErr_FormatNotSupported);
        EXPECT_EQ(conv, nullptr);
        // The same format is tried as the output, since both sides must be checked.
        EXPECT_EQ(AudioConverterNew(&good, &f, &conv), kAudioConverterErr_FormatNotSupported);
    }
    // The recorder's required format and the list the system writes are accepted.
    AudioConverterRef conv;
    auto required = makeLinearPCMFormat(16000, 1, 16, false);
    // Overwrites the flags from makeLinearPCMFormat, so exactly these two are tested.
    required.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    ASSERT_EQ(AudioConverterNew(&good, &required, &conv), 0);
    AudioConverterDispose(conv);
}

}  // namespace
