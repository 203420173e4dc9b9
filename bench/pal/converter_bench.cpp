// CPU cost of turning 48 kHz stereo into the uplink's 16 kHz mono, per second of audio, in the 10 ms
// pieces a capture delivers: the layer's converter against libsamplerate's sinc resamplers doing
// the same job (downmix, resample, 16-bit output). The counter "core_per_audio_s" is the fraction
// of one core that one second of audio costs (goal: below 0.001).
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <vector>

#include "zent/pal/audio_converter.h"
#include "zent/pal/audio_hardware.h"

using namespace zent::pal;

namespace {

constexpr size_t kInRate = 48000, kOutRate = 16000, kPiece = kInRate / 100;

// One second of speech-band content: a few tones, stereo float.
std::vector<float> oneSecond() {
    std::vector<float> s(kInRate * 2);
    for (size_t i = 0; i < kInRate; ++i) {
        double t = double(i) / kInRate;
        double x = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1500 * t) +
                   0.1 * std::sin(2 * M_PI * 7000 * t);
        s[2 * i] = float(x);
        s[2 * i + 1] = float(0.9 * x);
    }
    return s;
}

void costCounter(benchmark::State& state) {
    // One second of audio per iteration: the rate inverted is seconds of CPU per second of audio.
    state.counters["core_per_audio_s"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Feed {
    const float* data;
    size_t pos = 0, end = 0;
    static OSStatus proc(AudioConverterRef, uint32_t* packets, AudioBufferList* l, void**, void* u) {
        auto* f = static_cast<Feed*>(u);
        size_t n = std::min<size_t>(kPiece, f->end - f->pos);
        if (n == 0) {
            *packets = 0;
            return OSStatus(fourCC("nodt"));  // no data now: the next piece comes later
        }
        *packets = uint32_t(n);
        l->mBuffers[0].mData = const_cast<float*>(f->data + 2 * f->pos);
        l->mBuffers[0].mDataByteSize = uint32_t(n * 8);
        f->pos += n;
        return 0;
    }
};

void BM_LayerConverter(benchmark::State& state) {
    auto input = oneSecond();
    AudioStreamBasicDescription from = makeLinearPCMFormat(kInRate, 2, 32, true);
    AudioStreamBasicDescription to = makeLinearPCMFormat(kOutRate, 1, 16, false);
    AudioConverterRef conv = nullptr;
    if (AudioConverterNew(&from, &to, &conv) != 0) {
        state.SkipWithError("AudioConverterNew failed");
        return;
    }
    std::vector<int16_t> out(kOutRate / 100 + 64);
    for (auto _ : state) {
        for (size_t p = 0; p < kInRate; p += kPiece) {
            Feed feed{input.data(), p, p + kPiece};
            AudioBufferList list{1, {{1, uint32_t(out.size() * 2), out.data()}}};
            uint32_t packets = uint32_t(out.size());
            AudioConverterFillComplexBuffer(conv, &Feed::proc, &feed, &packets, &list, nullptr);
            benchmark::DoNotOptimize(out.data());
        }
    }
    AudioConverterDispose(conv);
    costCounter(state);
}
BENCHMARK(BM_LayerConverter)->Unit(benchmark::kMillisecond);

void BM_Libsamplerate(benchmark::State& state) {
    auto input = oneSecond();
    int err = 0;
    SRC_STATE* src = src_new(int(state.range(0)), 1, &err);
    if (!src) {
        state.SkipWithError("src_new failed");
        return;
    }
    std::vector<float> mono(kPiece), resampled(kOutRate / 100 + 64);
    std::vector<int16_t> out(resampled.size());
    for (auto _ : state) {
        for (size_t p = 0; p < kInRate; p += kPiece) {
            for (size_t i = 0; i < kPiece; ++i)
                mono[i] = 0.5f * (input[2 * (p + i)] + input[2 * (p + i) + 1]);
            SRC_DATA d{};
            d.data_in = mono.data();
            d.input_frames = long(kPiece);
            d.data_out = resampled.data();
            d.output_frames = long(resampled.size());
            d.src_ratio = double(kOutRate) / kInRate;
            src_process(src, &d);
            src_float_to_short_array(resampled.data(), out.data(), int(d.output_frames_gen));
            benchmark::DoNotOptimize(out.data());
        }
    }
    src_delete(src);
    costCounter(state);
}
BENCHMARK(BM_Libsamplerate)
    ->Arg(SRC_SINC_BEST_QUALITY)
    ->Arg(SRC_SINC_MEDIUM_QUALITY)
    ->ArgName("converter")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
