// The audio uplink on the capture thread (PCM chunk to frame buffer, Opus encode, block, link
// write), with the MP3 saver not recording, next to libopus alone encoding the same frames:
// CPU seconds per second of audio ("rtf"), then the time per 10 ms chunk (p50, p99) measured chunk
// by chunk (BM_PerChunkTimes, counters in microseconds), and the ratios of both. The link write is
// a copy into a buffer: the device link's own cost is its own benchmark's.
// On a busy machine run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true: the rtf ratio then comes from the medians.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BenchCodec.h"
#include "CodecTestSupport.h"
#include "SessionPorts.h"
#include "SessionState.h"
#include "business/businessHid.h"

namespace {

using benchcodec::directEncoder;
using benchcodec::setRtf;

using namespace zent::test::codecs;

constexpr int kChunkBytes = 320;  // 10 ms
constexpr int kSecondBytes = 32000;

const std::vector<int16_t>& audio() {
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> s;
        try {
            s = speech16k();
        } catch (...) {
            s = tone(kSecondBytes / 2, 220.0);
        }
        s.resize(kSecondBytes / 2, 0);
        return s;
    }();
    return pcm;
}

unsigned char linkSink[211];
long blocksSent = 0;
void copyToLink(const char* data, int length) {
    std::memcpy(linkSink, data, static_cast<size_t>(std::min(length, 211)));
    ++blocksSent;
}
zent::session::CapturerHandle noObtain(int) { return nullptr; }
void noDataCb(zent::session::CapturerHandle, zent::session::AudioDataCaptureCb) {}
void noErrorCb(zent::session::CapturerHandle, zent::session::CaptureErrorCb) {}
void noStart(zent::session::CapturerHandle) {}
void noStop(int) {}

// The session core with its real encoder and saver; the peer is ready.
void setUpUplink() {
    static bool done = false;
    if (done) return;
    done = true;
    auto& ports = zent::session::sessionPorts();
    ports.link.writeBin = copyToLink;
    ports.capture = {noObtain, noDataCb, noErrorCb, noStart, noStop, nullptr};
    captureAudioData();
    mIsOppositeWorking.store(true);
}

// One second of audio in 10 ms chunks through the sound-output capture callback.
void BM_UplinkSecond(benchmark::State& state) {
    setUpUplink();
    const char* pcm = reinterpret_cast<const char*>(audio().data());
    for (auto _ : state) {
        for (int at = 0; at < kSecondBytes; at += kChunkBytes)
            onSpeakerAudioDataCapture(pcm + at, kChunkBytes);
    }
    setRtf(state);
}
BENCHMARK(BM_UplinkSecond);

// libopus alone on the same fifty 20 ms frames.
void BM_OpusAloneSecond(benchmark::State& state) {
    OpusEncoder* e = directEncoder();
    const int16_t* pcm = audio().data();
    unsigned char out[40];
    for (auto _ : state) {
        for (int k = 0; k < kSecondBytes / 640; ++k)
            benchmark::DoNotOptimize(opus_encode(e, pcm + k * 320, 320, out, 40));
    }
    setRtf(state);
    opus_encoder_destroy(e);
}
BENCHMARK(BM_OpusAloneSecond);

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

using Clock = std::chrono::steady_clock;
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Time of each 10 ms chunk on the calling thread, over `seconds` of audio, for both paths with the
// same chunks; the two paths alternate second by second so that machine load hits both alike.
void chunkTimes(int seconds, std::vector<double>& uplink, std::vector<double>& alone) {
    setUpUplink();
    OpusEncoder* e = directEncoder();
    const char* pcm = reinterpret_cast<const char*>(audio().data());
    std::string frame;
    unsigned char out[40];
    for (int s = 0; s < seconds; ++s) {
        for (int at = 0; at < kSecondBytes; at += kChunkBytes) {
            const auto t0 = Clock::now();
            onSpeakerAudioDataCapture(pcm + at, kChunkBytes);
            uplink.push_back(micros(Clock::now() - t0));
        }
        for (int at = 0; at < kSecondBytes; at += kChunkBytes) {
            const auto t0 = Clock::now();
            // libopus alone: the chunk completes a frame every other time.
            frame.append(pcm + at, kChunkBytes);
            if (frame.size() == 640) {
                benchmark::DoNotOptimize(
                    opus_encode(e, reinterpret_cast<const opus_int16*>(frame.data()), 320, out, 40));
                frame.clear();
            }
            alone.push_back(micros(Clock::now() - t0));
        }
    }
    opus_encoder_destroy(e);
}

// Both paths chunk by chunk over a minute of audio.
void BM_PerChunkTimes(benchmark::State& state) {
    std::vector<double> uplink, alone;
    for (auto _ : state) chunkTimes(60, uplink, alone);
    state.counters["uplink_p50_us"] = percentile(uplink, 0.50);
    state.counters["uplink_p99_us"] = percentile(uplink, 0.99);
    state.counters["opus_p50_us"] = percentile(alone, 0.50);
    state.counters["opus_p99_us"] = percentile(alone, 0.99);
    state.counters["chunks"] = static_cast<double>(uplink.size());
}
BENCHMARK(BM_PerChunkTimes)->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the uplink's figures as ratios to libopus alone. With repetitions
// the median stands for a benchmark; without, its single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string& name = r.run_name.function_name;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type == Run::RT_Iteration && !median_.count(name)) || median) {
                cpu_[name] = r.GetAdjustedCPUTime();
                counters_[name] = r.counters;
                if (median) median_.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double cpuRatio() const {
        auto a = cpu_.find("BM_UplinkSecond"), b = cpu_.find("BM_OpusAloneSecond");
        return a != cpu_.end() && b != cpu_.end() && b->second > 0 ? a->second / b->second : 0.0;
    }
    // A counter of BM_PerChunkTimes, 0 when it did not run.
    double chunk(const std::string& counter) const {
        auto run = counters_.find("BM_PerChunkTimes");
        if (run == counters_.end()) return 0.0;
        auto c = run->second.find(counter);
        return c == run->second.end() ? 0.0 : c->second.value;
    }

private:
    std::map<std::string, double> cpu_;
    std::map<std::string, benchmark::UserCounters> counters_;
    std::set<std::string> median_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double cpuRatio = reporter.cpuRatio();
    if (cpuRatio > 0)
        std::printf("\nuplink/libopus CPU per second of audio = %.3f%s\n", cpuRatio,
                    cpuRatio <= 1.2 ? "" : "  [above the 1.2x goal]");
    const double up99 = reporter.chunk("uplink_p99_us"), al99 = reporter.chunk("opus_p99_us");
    if (al99 > 0) {
        std::printf(
            "per 10 ms chunk over %.0f chunks: uplink p50 %.1f us, p99 %.1f us; libopus alone p50 %.1f us, "
            "p99 %.1f us\n",
            reporter.chunk("chunks"), reporter.chunk("uplink_p50_us"), up99, reporter.chunk("opus_p50_us"),
            al99);
        std::printf("uplink/libopus p99 per 10 ms chunk     = %.3f%s\n", up99 / al99,
                    up99 / al99 <= 1.2 ? "" : "  [above the 1.2x goal]");
    }
    std::printf("blocks sent: %ld\n", blocksSent);
    return 0;
}
