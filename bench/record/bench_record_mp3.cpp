// The MP3 saver against real time. A 4096-byte block is 128 ms of audio; the saver must keep up
// with that. After end() the finished frames reach the disk at once; the encoder's tail follows when
// no start() has resumed the recording within the window, and must not wait longer than that.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AudioSaveManager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBlockSeconds = 0.128;

std::string speechLikePcm(size_t samples) {
    std::string out(samples * 2, '\0');
    for (size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        const double v = 6000 * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) *
                         (std::sin(2 * M_PI * 220 * t) + 0.4 * std::sin(2 * M_PI * 1330 * t));
        const auto s = static_cast<int16_t>(v / 1.4);
        out[2 * n] = static_cast<char>(s & 0xFF);
        out[2 * n + 1] = static_cast<char>((s >> 8) & 0xFF);
    }
    return out;
}

// One saver for the whole run, with its History folder in a scratch home.
AudioSaveManager* benchSaver() {
    static AudioSaveManager* saver = [] {
        static char tmpl[] = "/tmp/zent_bench_mp3_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        // The scratch home goes with the run; every benchmark leaves the worker idle.
        atexit([] { std::filesystem::remove_all(tmpl); });
        setenv("HOME", tmpl, 1);
        setenv("XDG_CONFIG_HOME", (std::string(tmpl) + "/config").c_str(), 1);
        AudioSaveManager* s = AudioSaveManager::newInstanceForTest();
        s->init();
        return s;
    }();
    return saver;
}

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Encoding alone: CPU per block; the counter is seconds of audio encoded per CPU second (over 100
// means under 1 % of a core per second of audio).
void BM_EncodeBlock(benchmark::State& state) {
    AudioSaveManager* saver = benchSaver();
    std::string pcm = speechLikePcm(2048);
    std::vector<unsigned char> out(8192);
    for (auto _ : state) {
        int n = saver->encode(pcm.data(), pcm.data(), 4096, out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(n);
    }
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
        kBlockSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeBlock);

// The worker with its pacing: a backlog of blocks written to disk; blocks per second and how many
// times faster than real time that is.
void BM_WorkerThroughput(benchmark::State& state) {
    AudioSaveManager* saver = benchSaver();
    const int blocks = static_cast<int>(state.range(0));
    const std::string pcm = speechLikePcm(2048 * static_cast<size_t>(blocks));
    std::string app = "J2TWAV7Z";
    saver->onClientUpdateAppId(app);
    saver->onClientUpdateAudioType(2);
    for (auto _ : state) {
        saver->prepared();
        saver->start();
        const auto begin = Clock::now();
        for (size_t off = 0; off < pcm.size(); off += 640) {
            saver->saveAudio(pcm.data() + off, static_cast<int>(std::min<size_t>(640, pcm.size() - off)), 2);
        }
        // A reset completes the recording at once (an end() would wait out the resume window).
        saver->reset();
        if (!saver->waitUntilIdle(std::chrono::seconds(60))) state.SkipWithError("worker did not drain");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    }
    state.counters["blocks_per_s"] = benchmark::Counter(
        static_cast<double>(blocks) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(blocks) * kBlockSeconds * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkerThroughput)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Real-time feeding (one 40 ms chunk at a time), then end() and no start(): the time until the
// pause's frames are on disk (end_to_pause_ms), and until the recording's last byte, the encoder's
// completed tail (the iteration time; the window plus at most one pass of the worker).
void BM_EndToLastByte(benchmark::State& state) {
    AudioSaveManager* saver = benchSaver();
    const std::string pcm = speechLikePcm(16000 * 2 + 1000);
    std::string app = "ZWKYSPE7";
    saver->onClientUpdateAppId(app);
    saver->onClientUpdateAudioType(2);
    double pauseSeconds = 0;
    for (auto _ : state) {
        saver->prepared();
        const std::string path = saver->getAudioFilePath();
        saver->start();
        for (size_t off = 0; off < pcm.size(); off += 1280) {
            saver->saveAudio(pcm.data() + off, static_cast<int>(std::min<size_t>(1280, pcm.size() - off)), 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        saver->waitUntilIdle(std::chrono::seconds(10));
        off_t size = sizeOf(path);
        const auto endAt = Clock::now();
        saver->end();
        auto lastChange = endAt;
        auto pauseDone = endAt;
        const auto window = AudioSaveManager::kResumeWindow;
        // Watch well past the window: the pause's output comes within one pass, the tail after it.
        while (Clock::now() - endAt < window + std::chrono::milliseconds(600)) {
            const off_t now = sizeOf(path);
            if (now != size) {
                size = now;
                lastChange = Clock::now();
                if (lastChange - endAt < window) pauseDone = lastChange;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        pauseSeconds += std::chrono::duration<double>(pauseDone - endAt).count();
        state.SetIterationTime(std::chrono::duration<double>(lastChange - endAt).count());
        saver->reset();
        saver->waitUntilIdle(std::chrono::seconds(10));
    }
    state.counters["end_to_pause_ms"] = 1000 * pauseSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EndToLastByte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
