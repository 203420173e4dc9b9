// libsoundtap.so as the session library uses it, against a private sound server: sound-output
// capture through the loopback device with play-through, the default output's switch and restore,
// the saved real device, a device the user picks during capture, and microphone capture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "CaptureServerSupport.h"
#include "PulseClient.h"
#include "SoundFiles.h"
#include "soundtap/soundtap.h"
#include "zent/pal/preferences.h"

namespace {

using namespace capture_test;

class CaptureOnServer : public zent::test::PulseServerTest {
protected:
    void SetUp() override {
        PulseServerTest::SetUp();
        ASSERT_FALSE(work_.path().empty());
        // Every test has a server of its own, at a new address: once the library has talked to an
        // earlier one, let its sound-server client reconnect (it retries every 500 ms) before the test.
        if (libraryConnected_) {
            ASSERT_TRUE(libraryClientBack());
        }
        Sink::get().clear();
        setCaptureErrorCb(nullptr, Sink::onError);
        setAudioDataCaptureCb(nullptr, Sink::onPcm);
    }
    void TearDown() override {
        // Leave the server as the test found it.
        stopCapture(STREAM_SPEAKER);
        stopCapture(STREAM_MIC);
        eventually([&] { return defaultSink() == "builtin_output"; });
        pactl({"set-default-sink", "builtin_output"});
        pactl({"set-default-source", "builtin_microphone"});
        for (const auto& m : modules_) pactl({"unload-module", m});
        libraryConnected_ = true;
        PulseServerTest::TearDown();
    }

    std::string defaultSink() { return trimmed(pactl({"get-default-sink"}).out); }

    // Something plays on the sink of that name.
    bool playsOn(const std::string& sink) {
        std::string index;
        std::istringstream sinks(pactl({"list", "short", "sinks"}).out);
        for (std::string line; std::getline(sinks, line);) {
            std::istringstream fields(line);
            std::string id, name;
            if (fields >> id >> name && name == sink) index = id;
        }
        std::istringstream inputs(pactl({"list", "short", "sink-inputs"}).out);
        for (std::string line; std::getline(inputs, line);) {
            std::istringstream fields(line);
            std::string id, on;
            if (!index.empty() && fields >> id >> on && on == index) return true;
        }
        return false;
    }

    // The library's sound-server client (of this process) is connected to this server. Counted
    // from the server's readiness; it retries every 500 ms, slower under a sanitizer and load.
    bool libraryClientBack() {
        const std::string mark = "application.process.id = \"" + std::to_string(getpid()) + "\"";
        return eventually(
            [&] {
                return pactl({"list", "clients"}).out.find(mark) != std::string::npos;
            },
            kDeadline);
    }

    // Waits, from the capture's start, until the capture delivers: only then can a sound played
    // into the device arrive (a null sink's first cycle may take a few seconds).
    bool captureDelivers() {
        return Sink::get().waitFor([](const std::vector<int16_t>& s) { return !s.empty(); }, kDeadline);
    }

    // The device id the platform layer gives the device of that name.
    zent::pal::AudioObjectID deviceId(const std::string& name) {
        auto r = zent::test::runCommand({zent::test::testBinDir() + "/capture_device_id", name});
        return r.status == 0 ? zent::pal::AudioObjectID(std::stoul(r.out)) : 0;
    }

    std::string loadModule(const std::vector<std::string>& args) {
        std::vector<std::string> all{"load-module"};
        all.insert(all.end(), args.begin(), args.end());
        auto r = pactl(all);
        if (r.status != 0) ADD_FAILURE() << r.out;
        std::string index = trimmed(r.out);
        if (r.status == 0) modules_.push_back(index);
        return r.status == 0 ? index : "";
    }

    // A 1 kHz tone at half scale, playing for longer than any wait for it (it is stopped once
    // heard), so that a slow start of the capture or of the player cannot make it end unheard.
    std::string toneFile(double seconds = std::chrono::duration<double>(kDeadline).count() + 10) {
        std::string path = work_.path() + "/tone.wav";
        zent::test::runCommand({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth",
                                std::to_string(seconds), "sine", "1000", "vol", "0.5"});
        return path;
    }

    static bool hasTone(const std::vector<int16_t>& s, double seconds) {
        return double(longestLoudRun(s, 16000).size()) >= seconds * 16000;
    }

    // What a wait for a tone saw, for its failure message.
    static std::string seen(const std::vector<int16_t>& s) {
        const auto run = longestLoudRun(s, 16000);
        std::ostringstream out;
        out << "seen: " << s.size() << " samples (" << double(s.size()) / 16000 << " s), longest tone "
            << double(run.size()) / 16000 << " s";
        if (!run.empty()) out << " at " << dominantFrequency(run, 16000) << " Hz, RMS " << rms(run);
        out << ", level of all " << rms(s);
        return out.str();
    }
    std::string seenCapture() {
        std::ostringstream out;
        out << "captured " << seen(Sink::get().samples()) << "; " << Sink::get().errors().size()
            << " capture errors; default output " << defaultSink();
        return out.str();
    }

    void expectTone(const std::vector<int16_t>& run, double hz = 1000) {
        EXPECT_NEAR(dominantFrequency(run, 16000), hz, 10);
        // Half scale, played at full volume through the loopback device.
        EXPECT_NEAR(rms(run), 0.5 * 32767 / std::sqrt(2.0), 0.1 * 32767);
    }

    // Every wait below counts from when what it waits for could begin (the server's readiness, the
    // capture's start, the tone's start) and is generous: a sanitizer build on a loaded two-core
    // machine runs the library many times slower.
    static constexpr auto kDeadline = 60s;

    static inline bool libraryConnected_ = false;  // by an earlier test of this process
    TempDir work_;
    ScopedEnv config_{"XDG_CONFIG_HOME", work_.path()};
    std::vector<std::string> modules_;
};

TEST_F(CaptureOnServer, SoundOutputOfAToneArrivesAsSixteenKilohertzMonoAndPlaysOnBuiltInOutput) {
    const std::string recorded = work_.path() + "/builtin.raw";
    Background builtinMonitor({"parec", "--device=builtin_output.monitor", "--format=s16le", "--rate=16000",
                               "--channels=1", "--raw", recorded});
    ASSERT_TRUE(builtinMonitor.running());
    pactl({"set-sink-volume", "zentrok_audio_device", "50%"});

    obtainCapturer(STREAM_SPEAKER);
    startCapture(nullptr);
    ASSERT_TRUE(eventually([&] { return defaultSink() == "zentrok_audio_device"; }, kDeadline))
        << "the loopback device is the default output during capture; " << seenCapture();
    EXPECT_EQ(zent::pal::readIntPreference(zent::pal::kSelectedAudioDeviceKey),
              int64_t(deviceId("Built-in Output")));
    // The player sets the loopback's volume in decibels: 0.8 dB, at most 0 dB, is full volume.
    EXPECT_TRUE(eventually(
        [&] {
            return pactl({"get-sink-volume", "zentrok_audio_device"}).out.find(" 100% ") != std::string::npos;
        },
        kDeadline))
        << pactl({"get-sink-volume", "zentrok_audio_device"}).out;

    ASSERT_TRUE(captureDelivers()) << seenCapture();
    Background play({"paplay", toneFile()});
    ASSERT_TRUE(Sink::get().waitFor([](const std::vector<int16_t>& s) { return hasTone(s, 1.0); }, kDeadline))
        << seenCapture();
    expectTone(longestLoudRun(Sink::get().samples(), 16000));
    EXPECT_FALSE(Sink::get().oddChunks()) << "chunks are whole samples";
    EXPECT_TRUE(Sink::get().errors().empty());

    // What the user hears: the same tone on the real output device.
    ASSERT_TRUE(eventually([&] { return hasTone(toSamples(readFile(recorded)), 0.5); }, kDeadline))
        << "on Built-in Output " << seen(toSamples(readFile(recorded)));
    auto heard = longestLoudRun(toSamples(readFile(recorded)), 16000);
    EXPECT_NEAR(dominantFrequency(heard, 16000), 1000, 10);

    play.stop();
    stopCapture(STREAM_SPEAKER);
    EXPECT_TRUE(eventually([&] { return defaultSink() == "builtin_output"; }, kDeadline))
        << "restored at stop; default output " << defaultSink();
}

TEST_F(CaptureOnServer, ADeviceTheUserPicksDuringCaptureBecomesTheRealOne) {
    // The user's sound settings, connected long before the pick (see PulseClient.h).
    zent::test::PulseClient settings;
    ASSERT_TRUE(settings.connected()) << settings.error();
    ASSERT_FALSE(loadModule({"module-null-sink", "sink_name=headphones",
                             "sink_properties=device.description=Headphones"})
                     .empty());
    obtainCapturer(STREAM_SPEAKER);
    startCapture(nullptr);
    ASSERT_TRUE(eventually([&] { return defaultSink() == "zentrok_audio_device"; }, kDeadline))
        << "default output " << defaultSink();
    const auto headphones = deviceId("Headphones");
    ASSERT_NE(headphones, 0u);

    ASSERT_TRUE(settings.setDefaultSink("headphones")) << settings.error();
    // Watched through the saved preference first: no client connects while the library takes the
    // change in.
    const auto saved = [] {
        return zent::pal::readIntPreference(zent::pal::kSelectedAudioDeviceKey).value_or(-1);
    };
    EXPECT_TRUE(eventually([&] { return saved() == int64_t(headphones); }, kDeadline))
        << "the capture moves to the chosen device; saved " << saved() << ", headphones " << headphones
        << ", default output " << defaultSink();
    EXPECT_TRUE(eventually([&] { return defaultSink() == "zentrok_audio_device"; }, kDeadline))
        << "the output goes back to the loopback; default output " << defaultSink();

    // The play-through now plays on the headphones.
    const std::string recorded = work_.path() + "/headphones.raw";
    Background monitor({"parec", "--device=headphones.monitor", "--format=s16le", "--rate=16000",
                        "--channels=1", "--raw", recorded});
    Background play({"paplay", toneFile()});
    EXPECT_TRUE(eventually([&] { return hasTone(toSamples(readFile(recorded)), 0.5); }, kDeadline))
        << "on the headphones " << seen(toSamples(readFile(recorded))) << "; " << seenCapture();
    EXPECT_NEAR(dominantFrequency(longestLoudRun(toSamples(readFile(recorded)), 16000), 16000), 1000, 10);
    play.stop();

    stopCapture(STREAM_SPEAKER);
    EXPECT_TRUE(eventually([&] { return defaultSink() == "headphones"; }, kDeadline))
        << "default output " << defaultSink();
}

TEST_F(CaptureOnServer, MicrophoneCaptureDeliversTheSpeechFedToAPipeSource) {
    // The user's sound settings pick the microphone, connected long before (see PulseClient.h):
    // the library, connected already in a whole-program run, must learn the new default input.
    zent::test::PulseClient settings;
    ASSERT_TRUE(settings.connected()) << settings.error();
    const std::string fifo = work_.path() + "/mic.fifo";
    ASSERT_FALSE(
        loadModule({"module-pipe-source", "source_name=pipe_mic", "file=" + fifo, "format=s16le",
                    "rate=16000", "channels=1", "source_properties=device.description=PipeMicrophone"})
            .empty());

    // Speech at 16 kHz mono, the delivered format itself.
    const auto speech =
        zent::test::speech16k("Seven silver swans swim south in the summer sun.", work_.path());
    ASSERT_GT(speech.size(), 16000u);
    ASSERT_TRUE(settings.setDefaultSource("pipe_mic")) << settings.error();

    obtainCapturer(STREAM_MIC);
    startCapture(nullptr);
    // Feed only once the recorder's stream is attached: a pipe source drops what nobody records.
    ASSERT_TRUE(eventually(
        [&] {
            return !trimmed(pactl({"list", "short", "source-outputs"}).out).empty();
        },
        kDeadline))
        << seenCapture();
    const size_t before = Sink::get().samples().size();
    // Silence fed on either side of the speech. Once the speech and one and a half pads have
    // arrived, all of the speech has, with up to half a pad of padding lost, or half a pad of
    // extra silence from a server that plays silence while nothing is fed.
    constexpr size_t kPad = 16000;
    {
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // A second of silence on either side: a stream's start on a busy server may miss some of
        // the first (a pipe source drops what comes before its reader runs), the end of the feed
        // may hold back some of the last; neither may cost any speech.
        std::vector<int16_t> fed(kPad, 0);
        fed.insert(fed.end(), speech.begin(), speech.end());
        fed.resize(fed.size() + kPad, 0);
        ASSERT_EQ(write(fd, fed.data(), fed.size() * 2), ssize_t(fed.size() * 2));
        close(fd);
    }
    // Everything fed has arrived (a pipe source on PipeWire plays silence while nothing is fed, so
    // count from what had come before).
    ASSERT_TRUE(Sink::get().waitFor(
        [&](const std::vector<int16_t>& s) { return s.size() >= before + speech.size() + kPad + kPad / 2; },
        kDeadline))
        << "fed " << speech.size() + 2 * kPad << " samples; " << Sink::get().samples().size() - before
        << " arrived since";
    auto got = Sink::get().samples();
    long at = findSignal(got, speech);
    if (getenv("ZENT_TEST_KEEP_CAPTURE")) {
        std::ofstream(getenv("ZENT_TEST_KEEP_CAPTURE"), std::ios::binary)
            .write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size() * 2));
    }
    ASSERT_GE(at, 0) << "the speech is in the captured audio";
    ASSERT_LE(size_t(at) + speech.size(), got.size());
    // PipeWire's PulseAudio server, serving a stream of small fragments, now and then skips or
    // repeats 256 frames of its 48 kHz graph (85 samples here; parec with --latency-msec=10 shows the
    // same): there, each tenth of a second is compared where it landed, within a few such slips of
    // the last one. PulseAudio hands the speech over untouched: one offset for the whole.
    const long maxSlip = server().isPipeWire() ? 300 : 0;
    constexpr size_t kBlock = 1600;
    double dot = 0, fedEnergy = 0, gotEnergy = 0;
    size_t close = 0;
    long lag = 0;
    for (size_t from = 0; from < speech.size(); from += kBlock) {
        const size_t n = std::min(kBlock, speech.size() - from);
        auto blockAt = [&](long l) { return long(at) + long(from) + l; };
        double f = 0;
        for (size_t k = 0; k < n; ++k) f += double(speech[from + k]) * speech[from + k];
        // A near-silent tenth says nothing of where it landed: it keeps the last offset.
        const long slip = f > 1e3 * double(n) ? maxSlip : 0;
        double best = -2;
        long bestLag = lag;
        for (long l = lag - slip; l <= lag + slip; ++l) {
            if (blockAt(l) < 0 || size_t(blockAt(l)) + n > got.size()) continue;
            double d = 0, e = 0;
            for (size_t k = 0; k < n; ++k) {
                d += double(got[size_t(blockAt(l)) + k]) * speech[from + k];
                e += double(got[size_t(blockAt(l)) + k]) * got[size_t(blockAt(l)) + k];
            }
            const double r = e > 0 && f > 0 ? d / std::sqrt(e * f) : 0;
            if (r > best) {
                best = r;
                bestLag = l;
            }
        }
        lag = bestLag;
        ASSERT_GE(blockAt(lag), 0);
        for (size_t k = 0; k < n; ++k) {
            const double g = got[size_t(blockAt(lag)) + k], f = speech[from + k];
            dot += g * f;
            fedEnergy += f * f;
            gotEnergy += g * g;
            close += std::abs(g - f) <= 2;
        }
    }
    EXPECT_LE(std::abs(lag), maxSlip) << "the speech drifted away from where it began";
    EXPECT_GT(dot / std::sqrt(fedEnergy * gotEnergy), 0.95) << "the whole utterance, in order";
    EXPECT_NEAR(std::sqrt(gotEnergy / fedEnergy), 1.0, 0.1) << "at its own level";
    // PulseAudio hands the 16 kHz source to a 16 kHz stream untouched; PipeWire resamples to its
    // graph's rate and back.
    if (!server().isPipeWire()) {
        EXPECT_GE(double(close), 0.99 * double(speech.size())) << "sample for sample";
    }
    EXPECT_EQ(defaultSink(), "builtin_output") << "microphone capture leaves the output alone";
    stopCapture(STREAM_MIC);
}

// While a server restarts there is a moment with no default output at all. The capture must not
// take that for the user's choice: the preference never names no device, and no play-through error
// reaches the owner; the capture comes back on the fresh server each time.
TEST_F(CaptureOnServer, RestartsNeverSaveDeviceZeroNorReportAPlayThroughError) {
    const auto builtin = deviceId("Built-in Output");
    ASSERT_NE(builtin, 0u);
    obtainCapturer(STREAM_SPEAKER);
    startCapture(nullptr);
    ASSERT_TRUE(eventually([&] { return defaultSink() == "zentrok_audio_device"; }, 20s)) << defaultSink();
    ASSERT_TRUE(eventually([&] {
        return zent::pal::readIntPreference(zent::pal::kSelectedAudioDeviceKey) == int64_t(builtin);
    }));

    // Every value the preference takes, read as often as the machine allows.
    std::mutex seenMutex;
    std::vector<std::string> zeros;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            auto v = zent::pal::readIntPreference(zent::pal::kSelectedAudioDeviceKey);
            if (!v || *v == 0) {
                std::lock_guard lock(seenMutex);
                zeros.push_back(v ? "0" : "none");
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    Sink::get().clear();
    for (int round = 1; round <= 3; ++round) {
        std::string error;
        ASSERT_TRUE(server().restart(true, &error)) << error;
        ASSERT_TRUE(libraryClientBack()) << "round " << round;
        // Deadlines from the fresh server's readiness: the capture comes back by itself.
        EXPECT_TRUE(eventually([&] { return defaultSink() == "zentrok_audio_device"; }, 20s))
            << "round " << round << ": " << defaultSink();
        const size_t before = Sink::get().samples().size();
        EXPECT_TRUE(Sink::get().waitFor(
            [&](const std::vector<int16_t>& s) { return s.size() >= before + 8000; }, 20s))
            << "round " << round << ": " << Sink::get().samples().size() - before
            << " samples since the server answered";
    }
    watching = false;
    watcher.join();
    {
        std::lock_guard lock(seenMutex);
        EXPECT_TRUE(zeros.empty()) << "the preference read " << zeros.front() << " (" << zeros.size()
                                   << " times); the real output is " << builtin;
    }
    for (const auto& [stream, code, status] : Sink::get().errors()) {
        EXPECT_FALSE(code >= 200 && code <= 203)
            << "play-through error " << code << " (status " << status << ", stream " << stream << ")";
    }
    stopCapture(STREAM_SPEAKER);
}

// The user's chosen output goes away during sound-output capture (unplugged: its module
// unloaded). The play-through follows to an output that exists (never the loopback device), the
// saved preference follows too, and at stop that output is the default, not the loopback device.
TEST_F(CaptureOnServer, AVanishedRealOutputIsFollowedAndNeverLeftAsTheDefault) {
    const std::string headphonesModule = loadModule(
        {"module-null-sink", "sink_name=headphones", "sink_properties=device.description=Headphones"});
    ASSERT_FALSE(headphonesModule.empty());
    pactl({"set-default-sink", "headphones"});
    ASSERT_TRUE(eventually([&] { return defaultSink() == "headphones"; }));
    const auto headphones = deviceId("Headphones"), builtin = deviceId("Built-in Output");
    ASSERT_NE(headphones, 0u);
    obtainCapturer(STREAM_SPEAKER);
    startCapture(nullptr);
    ASSERT_TRUE(eventually([&] { return defaultSink() == "zentrok_audio_device"; }, 20s)) << defaultSink();
    ASSERT_TRUE(eventually([&] {
        return zent::pal::readIntPreference(zent::pal::kSelectedAudioDeviceKey) == int64_t(headphones);
    }));
    // The start is over once the play-through plays on the headphones. (A loaded server can show
    // the fresh headphones as missing for a moment as the capture starts; that failed start is
    // reported, and the play-through starts once they are there.) From here on no error: the move
    // itself reports none.
    ASSERT_TRUE(eventually([&] { return playsOn("headphones"); }, 30s))
        << pactl({"list", "short", "sink-inputs"}).out;
    Sink::get().clear();

    ASSERT_EQ(pactl({"unload-module", headphonesModule}).status, 0);
    modules_.erase(std::find(modules_.begin(), modules_.end(), headphonesModule));
    EXPECT_TRUE(eventually(
        [&] { return zent::pal::readIntPreference(zent::pal::kSelectedAudioDeviceKey) == int64_t(builtin); },
        60s))
        << "saved: " << zent::pal::readIntPreference(zent::pal::kSelectedAudioDeviceKey).value_or(-1);
    EXPECT_EQ(defaultSink(), "zentrok_audio_device") << "the capture goes on";

    // What the user hears now comes out of the built-in output.
    const std::string recorded = work_.path() + "/builtin.raw";
    Background monitor({"parec", "--device=builtin_output.monitor", "--format=s16le", "--rate=16000",
                        "--channels=1", "--raw", recorded});
    Background play({"paplay", toneFile()});
    EXPECT_TRUE(eventually([&] { return hasTone(toSamples(readFile(recorded)), 0.5); }, 60s))
        << toSamples(readFile(recorded)).size() << " samples on the built-in output";
    play.stop();
    EXPECT_TRUE(Sink::get().errors().empty()) << Sink::get().errors().size() << " errors";

    stopCapture(STREAM_SPEAKER);
    EXPECT_TRUE(eventually([&] { return defaultSink() == "builtin_output"; }, 20s)) << defaultSink();
}

// The session asks for a capture while the sound server is away: the start fails and the owner
// hears of it, and once the server answers again the capture starts by itself, as a running one
// resumes after a restart.
class CaptureWhileServerAway : public CaptureOnServer, public testing::WithParamInterface<int> {};

TEST_P(CaptureWhileServerAway, StartsByItselfOnceTheServerAnswers) {
    const int stream = GetParam();
    // The session ran before the server went: the library knows it.
    obtainCapturer(STREAM_MIC);
    startCapture(nullptr);
    ASSERT_TRUE(Sink::get().waitFor([](const std::vector<int16_t>& s) { return s.size() >= 1600; }, 20s));
    stopCapture(STREAM_MIC);
    ASSERT_TRUE(eventually([&] { return trimmed(pactl({"list", "short", "source-outputs"}).out).empty(); }));

    server().crash();
    Sink::get().clear();
    obtainCapturer(stream);
    startCapture(nullptr);
    // Errors 100 (and 200 for the play-through) reach the owner at the failure.
    const std::vector<long> wanted =
        stream == STREAM_SPEAKER ? std::vector<long>{100, 200} : std::vector<long>{100};
    auto codes = [&] {
        std::vector<long> got;
        for (const auto& [s, code, status] : Sink::get().errors()) {
            if (s == stream) got.push_back(code);
        }
        return got;
    };
    EXPECT_TRUE(eventually([&] { return codes() == wanted; }, 30s)) << codes().size() << " errors";

    std::string error;
    ASSERT_TRUE(server().restart(true, &error)) << error;
    // From the server's readiness, with no call from the owner.
    if (stream == STREAM_SPEAKER) {
        EXPECT_TRUE(eventually([&] { return defaultSink() == "zentrok_audio_device"; }, 20s))
            << defaultSink();
        Background play({"paplay", toneFile()});
        ASSERT_TRUE(Sink::get().waitFor([](const std::vector<int16_t>& s) { return hasTone(s, 1.0); }, 30s))
            << Sink::get().samples().size()
            << " samples since the server answered; errors: " << codes().size();
        expectTone(longestLoudRun(Sink::get().samples(), 16000));
        EXPECT_EQ(zent::pal::readIntPreference(zent::pal::kSelectedAudioDeviceKey),
                  int64_t(deviceId("Built-in Output")));
    } else {
        ASSERT_TRUE(Sink::get().waitFor([](const std::vector<int16_t>& s) { return s.size() >= 16000; }, 30s))
            << Sink::get().samples().size()
            << " samples since the server answered; errors: " << codes().size();
        EXPECT_EQ(defaultSink(), "builtin_output") << "microphone capture leaves the output alone";
    }
    stopCapture(stream);
}

INSTANTIATE_TEST_SUITE_P(Streams, CaptureWhileServerAway, testing::Values(STREAM_SPEAKER, STREAM_MIC),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == STREAM_SPEAKER ? "SoundOutput" : "Microphone");
                         });

// Last in the program: the library then remembers that it provided the loopback device itself.
TEST_F(CaptureOnServer, ACaptureResumesByItselfAfterTheServerRestarts) {
    // As on a user's machine, the library's start-up provides the loopback device (this server
    // has none of its own), so the sound layer loads it again on a restarted server. The helper
    // is not started: it would outlive the test.
    std::string error;
    ASSERT_TRUE(server().restart(false, &error)) << error;
    // Start-up ends the process when it cannot provide the loopback device: not before the
    // library's client (if an earlier test connected it) has found the restarted server.
    if (libraryConnected_) {
        ASSERT_TRUE(libraryClientBack()) << "the library's client did not come back";
    }
    subprocess_created = 1;
    testing::internal::CaptureStdout();
    init();
    testing::internal::GetCapturedStdout();
    subprocess_created = 0;
    ASSERT_NE(pactl({"list", "sinks"}).out.find("Description: zENTROK Audio Device"), std::string::npos);

    obtainCapturer(STREAM_SPEAKER);
    startCapture(nullptr);
    ASSERT_TRUE(eventually([&] { return defaultSink() == "zentrok_audio_device"; }, kDeadline))
        << "default output " << defaultSink();
    ASSERT_TRUE(captureDelivers()) << seenCapture();
    const std::string tone = toneFile();
    {
        Background play({"paplay", tone});
        ASSERT_TRUE(
            Sink::get().waitFor([](const std::vector<int16_t>& s) { return hasTone(s, 0.5); }, kDeadline))
            << "before the restart " << seenCapture();
    }

    ASSERT_TRUE(server().restart(false, &error)) << error;
    Sink::get().clear();
    // Counted from the restarted server's readiness. It starts with the built-in output as default;
    // the capture library hears of it and moves the output back to the loopback device, with no
    // call from its owner, and captures again.
    ASSERT_TRUE(eventually([&] { return defaultSink() == "zentrok_audio_device"; }, kDeadline))
        << "default output " << defaultSink();
    ASSERT_TRUE(captureDelivers()) << "since the restart " << seenCapture();
    Background play({"paplay", tone});
    ASSERT_TRUE(Sink::get().waitFor([](const std::vector<int16_t>& s) { return hasTone(s, 1.0); }, kDeadline))
        << "since the restart " << seenCapture();
    expectTone(longestLoudRun(Sink::get().samples(), 16000));
    play.stop();
    stopCapture(STREAM_SPEAKER);
    EXPECT_TRUE(eventually([&] { return defaultSink() == "builtin_output"; }, kDeadline))
        << "default output " << defaultSink();
}

}  // namespace
