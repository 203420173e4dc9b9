// Real-time factors of the Opus and Speex wrappers (CPU seconds per second of audio), each next to
// libopus or libspeex called directly with the same settings; the closing lines give the ratios.
// On a busy machine run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true: the ratios then come from the medians.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <speex/speex.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BenchCodec.h"
#include "CodecTestSupport.h"
#include "marlivoxOpus/marlivoxOpus.h"
#include "speexdeck/speexdeck.h"

namespace {

using benchcodec::directEncoder;
using benchcodec::setRtf;

using namespace zent::test::codecs;

// At 16 kHz a 20 ms mono frame is 320 samples or 640 bytes, so one pass of a benchmark's loop
// codes 50 x 320 = 16000 samples. The shared PCM, the packet runs and the decode buffers are sized
// from this count.
constexpr int kFrames = 50;  // one second at 20 ms

// Built on the first call and then shared by every encoding benchmark, so a wrapper and its direct
// counterpart get the same input. The static keeps the returned reference valid for the whole run.
const std::vector<int16_t>& audio() {
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> s;
        try {
            s = speech16k();
        } catch (...) {
            // Without the speech sample, a 220 Hz tone with noise stands in, so the benchmarks
            // still run.
            s = tone(kFrames * 320, 220.0);
            auto n = noise(kFrames * 320);
            // The sum is computed as int and halved, so it fits 16 bits: at most (32767 + 8191) /
            // 2 = 20479.
            for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((s[i] + n[i] / 4) / 2);
        }
        // Cuts or zero-pads to exactly 16000 samples; the frame loops read up to index 49 x 320 +
        // 319 = 15999 without a check of their own.
        s.resize(kFrames * 320, 0);
        return s;
    }();
    return pcm;
}

// The caller owns the handle and gives it back with marlivoxOpusEncoderRelease.
OpusEncodeHandle* wrapperEncoder() {
    OpusEncodeHandle* h = nullptr;
    marlivoxOpusEncodeInit(2, 16000, 16000, 1, 2049, 20, 0, 3001, 1103, 0, 0, 0, 0, 0, &h);
    return h;
}

// The uplink's use: one 640-byte frame per call into a 42-byte buffer.
void BM_OpusEncodeWrapper(benchmark::State& state) {
    OpusEncodeHandle* h = wrapperEncoder();
    const auto& pcm = audio();
    unsigned char out[42];
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k)
            benchmark::DoNotOptimize(marlivoxOpusEncode(h, pcm.data() + k * 320, 640, out, 42));
    }
    setRtf(state);
    marlivoxOpusEncoderRelease(h);
}
BENCHMARK(BM_OpusEncodeWrapper);

// opus_encode counts its input in samples per channel (320), where the wrapper counts bytes (640).
// Both mean the same 20 ms.
void BM_OpusEncodeDirect(benchmark::State& state) {
    OpusEncoder* e = directEncoder();
    const auto& pcm = audio();
    unsigned char out[640];
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k)
            benchmark::DoNotOptimize(opus_encode(e, pcm.data() + k * 320, 320, out, 640));
    }
    setRtf(state);
    opus_encoder_destroy(e);
}
BENCHMARK(BM_OpusEncodeDirect);

// Encodes the whole second in a single call: 32000 bytes of PCM into 50 records of 42 bytes, 2100
// in all. Both Opus decode benchmarks step through this run by 42, and call it before their timed
// loops so that encoding is not measured.
std::vector<unsigned char> packetRun() {
    OpusEncodeHandle* h = wrapperEncoder();
    std::vector<unsigned char> run(kFrames * 42);
    marlivoxOpusEncode(h, audio().data(), kFrames * 640, run.data(), static_cast<int>(run.size()));
    marlivoxOpusEncoderRelease(h);
    return run;
}

void BM_OpusDecodeWrapper(benchmark::State& state) {
    OpusDecodeHandle* h = nullptr;
    marlivoxOpusDecodeInit(2, 16000, 1, 20, 0, 3001, 16000, 1103, 0, 0, 0, 0, 0, &h);
    const auto run = packetRun();
    std::vector<int16_t> pcm(kFrames * 320);
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            benchmark::DoNotOptimize(
                marlivoxOpusDecode(h, run.data() + k * 42, 42, pcm.data() + k * 320, 640));
        }
    }
    setRtf(state);
    marlivoxOpusDecoderRelease(h);
}
BENCHMARK(BM_OpusDecodeWrapper);

void BM_OpusDecodeDirect(benchmark::State& state) {
    int err = 0;
    OpusDecoder* d = opus_decoder_create(16000, 1, &err);
    const auto run = packetRun();
    std::vector<int16_t> pcm(kFrames * 320);
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            // The wrapper's record has 2 bytes ahead of the Opus packet, which libopus must not
            // see: frame 1 starts at 42, its packet at 44, 40 bytes long. That is 40 x 8 x 50 =
            // 16000 bits per second. The last 0 turns forward error correction off.
            benchmark::DoNotOptimize(
                opus_decode(d, run.data() + k * 42 + 2, 40, pcm.data() + k * 320, 320, 0));
        }
    }
    setRtf(state);
    opus_decoder_destroy(d);
}
BENCHMARK(BM_OpusDecodeDirect);

void BM_SpeexEncodeWrapper(benchmark::State& state) {
    SpeexCodecHandle* h = nullptr;
    SpeexEncodeInit(&h, 1);
    const auto& pcm = audio();
    char out[200];
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            // Goes in as the buffer's capacity and comes back as the encoded length, so it is set
            // again before each frame.
            int outLen = sizeof out;
            benchmark::DoNotOptimize(SpeexEncode(h, pcm.data() + k * 320, 640, out, &outLen, 7));
        }
    }
    setRtf(state);
    SpeexEncodeFini(h);
}
BENCHMARK(BM_SpeexEncodeWrapper);

void BM_SpeexEncodeDirect(benchmark::State& state) {
    void* e = speex_encoder_init(&speex_wb_mode);
    spx_int32_t q = 7;
    speex_encoder_ctl(e, SPEEX_SET_QUALITY, &q);
    SpeexBits bits;
    speex_bits_init(&bits);
    const auto& pcm = audio();
    spx_int16_t frame[320];
    char out[200];
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            // speex_encode_int takes a non-const pointer, so it works on a copy and the shared PCM
            // stays unchanged. The copy is part of the measured time.
            std::memcpy(frame, pcm.data() + k * 320, sizeof frame);
            // Without the reset each frame's bits would be appended to those of the frames before.
            speex_bits_reset(&bits);
            speex_encode_int(e, frame, &bits);
            benchmark::DoNotOptimize(speex_bits_write(&bits, out, sizeof out));
        }
    }
    setRtf(state);
    speex_bits_destroy(&bits);
    speex_encoder_destroy(e);
}
BENCHMARK(BM_SpeexEncodeDirect);

// The device's frames: 60 bytes each, decoded one 61-byte record at a time as the player does.
std::vector<char> speexRecords() {
    SpeexCodecHandle* h = nullptr;
    SpeexEncodeInit(&h, 1);
    std::vector<char> records;
    for (int k = 0; k < kFrames; ++k) {
        char out[200];
        int outLen = sizeof out;
        SpeexEncode(h, audio().data() + k * 320, 640, out, &outLen, 7);
        // The length byte goes first, then the frame. The decode benchmarks step by a fixed 61
        // bytes instead of reading this byte, so they depend on every frame being 60 bytes long.
        records.push_back(static_cast<char>(outLen));
        records.insert(records.end(), out, out + outLen);
    }
    SpeexEncodeFini(h);
    return records;
}

void BM_SpeexDecodeWrapper(benchmark::State& state) {
    SpeexCodecHandle* h = nullptr;
    SpeexDecodeInit(&h, 1);
    const auto records = speexRecords();
    char pcm[1280];
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            // The capacity in bytes, set again for each call because it is passed by pointer; a
            // decoded frame takes 640 of the 1280.
            unsigned outLen = sizeof pcm;
            benchmark::DoNotOptimize(SpeexDecode(h, records.data() + k * 61, 61, pcm, &outLen));
        }
    }
    setRtf(state);
    SpeexDecodeFini(h);
}
BENCHMARK(BM_SpeexDecodeWrapper);

void BM_SpeexDecodeDirect(benchmark::State& state) {
    void* d = speex_decoder_init(&speex_wb_mode);
    SpeexBits bits;
    speex_bits_init(&bits);
    const auto records = speexRecords();
    spx_int16_t pcm[320];
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            // Skips the length byte. Reading replaces the previous contents of the bits, so no
            // reset is needed here.
            speex_bits_read_from(&bits, records.data() + k * 61 + 1, 60);
            benchmark::DoNotOptimize(speex_decode_int(d, &bits, pcm));
        }
    }
    setRtf(state);
    speex_bits_destroy(&bits);
    speex_decoder_destroy(d);
}
BENCHMARK(BM_SpeexDecodeDirect);

// Prints the usual table, then each wrapper's CPU time as a ratio to the direct call.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Can be called several times in a run, so the times are gathered in members and compared only
    // in Finalize.
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark; without, the single run.
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string& name = r.run_name.function_name;
            // The function name carries no repetition suffix, so repetitions share one entry. A
            // later single run overwrites an earlier one, but never a median.
            if (r.run_type == Run::RT_Iteration && !median_.count(name)) cpu_[name] = r.GetAdjustedCPUTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                cpu_[name] = r.GetAdjustedCPUTime();
                median_.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Pairs benchmarks by name: BM_OpusEncodeWrapper looks up BM_OpusEncodeDirect. A wrapper whose
    // partner was filtered out or failed gets no line.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [name, wrapped] : cpu_) {
            const auto at = name.find("Wrapper");
            if (at == std::string::npos) continue;
            std::string direct = name;
            // 7 is the length of "Wrapper".
            direct.replace(at, 7, "Direct");
            auto it = cpu_.find(direct);
            if (it == cpu_.end() || it->second <= 0) continue;
            const double ratio = wrapped / it->second;
            // 10.3 against 10.0 prints 1.030 and +3.0 %; from 1.05 upwards the line is marked.
            std::printf("%-24s wrapper/direct = %.3f (%+.1f %%)%s\n", name.c_str(), ratio, (ratio - 1) * 100,
                        ratio < 1.05 ? "" : "  [above the 5 % goal]");
        }
    }

private:
    // CPU time by function name, a median where there is one.
    std::map<std::string, double> cpu_;
    // Names whose entry in cpu_ is already a median.
    std::set<std::string> median_;
};

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the ratio reporter can be passed in. Initialize
// removes the flags it knows from argv; anything left over ends the program with status 1.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
