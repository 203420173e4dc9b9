// From a capture start to its first PCM: the time from startCapture to the first chunk with audio
// that the data callback receives (what the session core gets), over 20 starts, for the sound
// output (recorded from the loopback device) and the microphone, on a private PulseAudio server and
// on PipeWire's PulseAudio server. Counters "p50_ms", "p95_ms" and "max_ms" (goal: p95 within
// 200 ms). Each start follows a second of no capture, so that the devices are as idle as before a
// user's start. One sound server per process: run the PulseAudio and PipeWire benchmarks as
// separate runs (bench/report.py does).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSoundServer.h"
#include "soundtap/soundtap.h"
#include "zent/pal/audio_hardware.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The private sound server of this process, started on first use and stopped at exit.
class Server {
public:
    static bool use(const std::string& kind) {
        static Server server;
        return server.start(kind);
    }
    ~Server() { stop(); }

private:
    bool start(const std::string& kind) {
        if (kind == kind_) return true;
        stop();
        if (!server_.start(kind == "pipewire" ? "pipewire" : "pulse")) return false;
        kind_ = kind;
        // The process's audio layer may still be on a server of an earlier run: it is that
        // server's no longer once it answers with the devices of this one.
        auto& hardware = zent::pal::audioHardware();
        for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
            std::vector<zent::pal::AudioObjectID> devices;
            if (hardware.getDevices(devices) == 0 && !devices.empty()) return true;
        }
        return false;
    }
    void stop() {
        server_.stop();
        kind_.clear();
    }
    benchsound::Server server_;
    std::string kind_;
};

std::mutex chunkMutex;
std::condition_variable chunkCv;
Clock::time_point firstChunk;
bool gotChunk = false;

void onChunk(const char*, int length) {
    if (length <= 0) return;
    std::lock_guard lock(chunkMutex);
    if (!gotChunk) {
        gotChunk = true;
        firstChunk = Clock::now();
        chunkCv.notify_all();
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(std::ceil(p * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

void BM_CaptureStartToFirstChunk(benchmark::State& state, const char* kind, int streamType) {
    if (!Server::use(kind)) return state.SkipWithError("the sound server did not start");
    setAudioDataCaptureCb(nullptr, onChunk);
    std::vector<double> ms;
    for (auto _ : state) {
        std::this_thread::sleep_for(1s);
        {
            std::lock_guard lock(chunkMutex);
            gotChunk = false;
        }
        obtainCapturer(streamType);
        const auto started = Clock::now();
        startCapture(nullptr);
        bool got;
        {
            std::unique_lock lock(chunkMutex);
            got = chunkCv.wait_for(lock, 10s, [] { return gotChunk; });
        }
        stopCapture(streamType);
        if (!got) {
            state.SkipWithError("no chunk within 10 s of the start");
            break;
        }
        double seconds = std::chrono::duration<double>(firstChunk - started).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1e3);
    }
    setAudioDataCaptureCb(nullptr, nullptr);
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["max_ms"] = percentile(ms, 1.0);
}

#define ZENT_START_BENCH(name, kind, stream)                           \
    BENCHMARK_CAPTURE(BM_CaptureStartToFirstChunk, name, kind, stream) \
        ->Iterations(20)                                               \
        ->UseManualTime()                                              \
        ->Unit(benchmark::kMillisecond)
ZENT_START_BENCH(PulseAudio_SoundOutput, "pulseaudio", STREAM_SPEAKER);
ZENT_START_BENCH(PulseAudio_Microphone, "pulseaudio", STREAM_MIC);
ZENT_START_BENCH(PipeWire_SoundOutput, "pipewire", STREAM_SPEAKER);
ZENT_START_BENCH(PipeWire_Microphone, "pipewire", STREAM_MIC);

}  // namespace

BENCHMARK_MAIN();
