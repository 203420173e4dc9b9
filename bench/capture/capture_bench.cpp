// CPU per second of captured audio, as a fraction of one core (counter "core_per_audio_s"; goal:
// below 0.01):
// - BM_Recorder: the recorder alone (IO procedure append, read thread, converter to 16 kHz mono
//   16-bit, delivery) on the simulated hardware, fed 10 ms pieces. "Paced" feeds them in real time
//   as a device does (the read thread's 10 ms waits and wake-ups included); "Unpaced" as fast as it
//   converts (the work alone). The feeding thread's own time is "feeder_core_per_audio_s".
//   Device formats: PulseAudio's sinks (s16le 44.1 kHz stereo), PipeWire's (float32 48 kHz
//   stereo), a 16 kHz mono microphone.
// - BM_CaptureOnServer: the whole library on a private PulseAudio or PipeWire server, capturing
//   the sound output (a tone played into the loopback device, played through to the built-in
//   output) or the microphone (no play-through); the process's CPU time over that of the same
//   process idle (the sound-server client's thread, player and converters included).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "AudioRecorder.h"
#include "BenchSoundServer.h"
#include "soundtap/soundtap.h"
#include "zent/pal/testing/sim_hal.h"

namespace {

using namespace std::chrono_literals;
using com::zentrok::audio::AudioRecorder;
using zent::pal::AudioStreamBasicDescription;
using zent::pal::makeLinearPCMFormat;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::atomic<uint64_t> delivered{0};
void onChunk(char*, int length, void*) { delivered += uint64_t(length); }

// One second of a few speech-band tones in the device format, in 10 ms pieces.
std::vector<std::vector<uint8_t>> oneSecond(const AudioStreamBasicDescription& f) {
    size_t piece = size_t(f.mSampleRate / 100);
    std::vector<std::vector<uint8_t>> pieces;
    for (size_t p = 0; p < 100; ++p) {
        std::vector<uint8_t> bytes(piece * f.mBytesPerFrame);
        for (size_t i = 0; i < piece; ++i) {
            double t = double(p * piece + i) / f.mSampleRate;
            double x = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1500 * t);
            for (uint32_t c = 0; c < f.mChannelsPerFrame; ++c) {
                uint8_t* at = bytes.data() + i * f.mBytesPerFrame + c * (f.mBitsPerChannel / 8);
                if (f.mFormatFlags & zent::pal::kAudioFormatFlagIsFloat) {
                    float v = float(x);
                    std::memcpy(at, &v, 4);
                } else {
                    int16_t v = int16_t(x * 32767);
                    std::memcpy(at, &v, 2);
                }
            }
        }
        pieces.push_back(std::move(bytes));
    }
    return pieces;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The recorder's own cost is the process's CPU time but the feeding thread's; the feeding thread
// (which also runs the IO procedure's append, as a device's IO thread would) is reported apart.
void BM_Recorder(benchmark::State& state, AudioStreamBasicDescription format, bool paced) {
    auto hal = std::make_shared<zent::pal::testing::SimHal>();
    zent::pal::testing::SimDeviceSpec spec;
    spec.name = "Device";
    spec.inputChannels = format.mChannelsPerFrame;
    spec.outputChannels = 0;
    spec.sampleRate = format.mSampleRate;
    spec.inputFormat = format;
    auto device = hal->addDevice(spec);
    zent::pal::installAudioHardware(hal);
    auto pieces = oneSecond(format);
    delivered = 0;
    {
        AudioRecorder recorder;
        recorder.setUp(int(device), 0, makeLinearPCMFormat(16000, 1, 16, false), onChunk, nullptr);
        double recorderCpu = 0, feederCpu = 0, seconds = 0;
        for (auto _ : state) {
            double process = processCpuSeconds(), feeder = threadCpuSeconds();
            auto next = std::chrono::steady_clock::now();
            for (size_t p = 0; p < pieces.size(); ++p) {
                hal->pushInput(device, pieces[p].data(), pieces[p].size());
                if (paced) {
                    next += 10ms;
                    std::this_thread::sleep_until(next);
                } else {
                    // As fast as the recorder converts: no more than a few pieces waiting in its FIFO.
                    while (recorder.fifoBytes() > 4 * pieces[p].size()) std::this_thread::yield();
                }
            }
            // All but what a conversion pass still waits for has been delivered.
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (delivered < uint64_t(seconds + 1) * 32000 - 8000 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            if (std::chrono::steady_clock::now() >= deadline) {
                state.SkipWithError("the recorder fell behind");
                break;
            }
            double feederPart = threadCpuSeconds() - feeder;
            recorderCpu += processCpuSeconds() - process - feederPart;
            feederCpu += feederPart;
            seconds += 1;
        }
        recorder.stop();
        state.counters["core_per_audio_s"] = recorderCpu / seconds;
        state.counters["feeder_core_per_audio_s"] = feederCpu / seconds;
    }
    zent::pal::installAudioHardware(nullptr);
}

BENCHMARK_CAPTURE(BM_Recorder, Paced_PulseAudioSink_s16_44k1_stereo, makeLinearPCMFormat(44100, 2, 16, false),
                  true)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recorder, Paced_PipeWireSink_f32_48k_stereo, makeLinearPCMFormat(48000, 2, 32, true),
                  true)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recorder, Paced_Microphone_s16_16k_mono, makeLinearPCMFormat(16000, 1, 16, false), true)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recorder, Unpaced_PulseAudioSink_s16_44k1_stereo,
                  makeLinearPCMFormat(44100, 2, 16, false), false)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Recorder, Unpaced_PipeWireSink_f32_48k_stereo, makeLinearPCMFormat(48000, 2, 32, true),
                  false)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What a thread that only sleeps in 10 ms steps costs on this machine (a virtual machine accounts a
// timer wake-up far dearer than bare hardware): the floor of any 10 ms polling loop, the read
// thread's included.
void BM_TenMillisecondWakeUps(benchmark::State& state) {
    double cpu = 0, seconds = 0;
    for (auto _ : state) {
        double before = processCpuSeconds();
        std::thread sleeper([] {
            for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(10ms);
        });
        sleeper.join();
        cpu += processCpuSeconds() - before;
        seconds += 1;
    }
    state.counters["core_per_audio_s"] = cpu / seconds;
}
BENCHMARK(BM_TenMillisecondWakeUps)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- against a private PulseAudio server ---------------------------------------------------------

using benchsound::spawn;
using benchsound::wait;

// CPU time and voluntary context switches (wake-ups) of each thread of this process.
struct ThreadTimes {
    std::string name;
    double cpu = 0;
    uint64_t wakeups = 0;
};
std::map<int, ThreadTimes> threadTimes() {
    std::map<int, ThreadTimes> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string dir = e.path().string();
        ThreadTimes t;
        std::ifstream(dir + "/comm") >> t.name;
        uint64_t ns = 0;
        if (!(std::ifstream(dir + "/schedstat") >> ns)) continue;
        t.cpu = double(ns) * 1e-9;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakeups = std::stoull(line.substr(24));
        }
        out[std::stoi(e.path().filename().string())] = t;
    }
    return out;
}

// The whole library capturing on a private sound server: the process's CPU time over that of the
// same process idle, per second of audio delivered. Each thread's share goes to the standard error
// (the sound server's main loop, which runs the IO callbacks, is "zent-pulse").
void BM_CaptureOnServer(benchmark::State& state, const char* server, int stream) {
    benchsound::Server testServer;
    if (!testServer.start(server)) return state.SkipWithError("the test sound server did not start");
    const std::string dir = testServer.dir();
    auto stopServer = [&] { testServer.stop(); };
    // After an earlier case's server, the audio layer reconnects by itself (every 500 ms).
    {
        bool ready = false;
        for (int i = 0; i < 200 && !ready; ++i) {
            std::vector<zent::pal::AudioObjectID> devices;
            ready = zent::pal::audioHardware().getDevices(devices) == 0 && devices.size() >= 3;
            if (!ready) std::this_thread::sleep_for(50ms);
        }
        if (!ready) {
            stopServer();
            return state.SkipWithError("the audio layer did not reach the sound server");
        }
    }
    const std::string tone = dir + "/tone.wav";
    wait(spawn({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "60", "sine", "1000", "vol",
                "0.5"}));

    static std::atomic<uint64_t> bytes{0};
    bytes = 0;
    setAudioDataCaptureCb(nullptr, [](const char*, int n) { bytes += uint64_t(n); });
    // The process idle for a second, for the baseline of its other threads.
    double idleBefore = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    double idlePerSecond = processCpuSeconds() - idleBefore;

    obtainCapturer(stream);
    startCapture(nullptr);
    std::this_thread::sleep_for(1s);
    pid_t player = stream == STREAM_SPEAKER ? spawn({"paplay", tone}) : -1;
    // The null sink's first cycle can take two seconds.
    for (int i = 0; i < 400 && bytes < 16000; ++i) std::this_thread::sleep_for(10ms);
    double cpu = 0, seconds = 0;
    const auto threadsBefore = threadTimes();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (auto _ : state) {
        uint64_t from = bytes;
        double before = processCpuSeconds();
        std::this_thread::sleep_for(1s);
        cpu += processCpuSeconds() - before;
        seconds += double(bytes - from) / 32000;
    }
    const auto threadsAfter = threadTimes();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    if (player > 0) {
        kill(player, SIGTERM);
        wait(player);
    }
    stopCapture(stream);
    std::this_thread::sleep_for(500ms);
    stopServer();
    double loop = 0;
    const int self = int(getpid());
    for (const auto& [tid, after] : threadsAfter) {
        auto it = threadsBefore.find(tid);
        const double part = after.cpu - (it == threadsBefore.end() ? 0 : it->second.cpu);
        const uint64_t wakeups = after.wakeups - (it == threadsBefore.end() ? 0 : it->second.wakeups);
        if (after.name == "zent-pulse") loop += part;
        if (tid == self) continue;  // the benchmark's own thread, asleep
        fprintf(stderr, "  %s %s, thread %d (%s): %.3f %% core, %.0f wake-ups/s\n", server,
                stream == STREAM_SPEAKER ? "sound output" : "microphone", tid, after.name.c_str(),
                100 * part / wall, double(wakeups) / wall);
    }
    state.counters["core_per_audio_s"] =
        seconds > 0 ? (cpu - idlePerSecond * double(state.iterations())) / seconds : 0;
    state.counters["loop_core_per_audio_s"] = seconds > 0 ? loop / seconds : 0;
    state.counters["audio_s_per_s"] = seconds / double(state.iterations());
}
// The sound output (with play-through to the built-in output) and the microphone (no play-through).
BENCHMARK_CAPTURE(BM_CaptureOnServer, SoundOutputOnPulseAudio, "pulse", int(STREAM_SPEAKER))
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CaptureOnServer, MicrophoneOnPulseAudio, "pulse", int(STREAM_MIC))
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CaptureOnServer, SoundOutputOnPipeWire, "pipewire", int(STREAM_SPEAKER))
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CaptureOnServer, MicrophoneOnPipeWire, "pipewire", int(STREAM_MIC))
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
