// The speech player against a real sound server (PulseAudio, and PipeWire in the test run's second
// pass), judged by what reaches the default output's monitor: speech plays again after the server
// restarts or goes away, and a speech while the server cannot be reached is logged as not played
// without holding up the thread that drives the player.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CodecTestSupport.h"
#include "EnvGuard.h"
#include "OutputMonitor.h"
#include "PulseClient.h"
#include "PulseServerFixture.h"
#include "SpeexSpeech.h"
#include "TempDir.h"
#include "speexdeck/speexdeck.h"
#include "zent/pal/audio_hardware.h"

// The player ends a speech on its own thread (its stream plays out first): what it logged is looked
// at once that thread is done.
struct SpeexDeckTestAccess {
    static void settle(SpeexDeck& d) { d.SettleOutput(); }
};

namespace {

using namespace std::chrono_literals;
using zent::test::monotonicMs;

constexpr size_t kFrames = 75;  // 1.5 s

// 1.5 s of real speech as Speex frames, and its decoded samples as the monitor check compares them.
struct Speech {
    std::vector<std::vector<char>> frames;
    std::vector<double> pcm;
};

const Speech& speech() {
    static const Speech s = [] {
        const zent::test::SpeexSpeech made = zent::test::makeSpeexSpeech(kFrames);
        return Speech{made.frames, {made.pcm.begin(), made.pcm.end()}};
    }();
    return s;
}

// What the player logged while it was driven (the logger writes to standard error here).
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStderr(); }
    std::string take() { return testing::internal::GetCapturedStderr(); }
};

enum class Away { Restarted, LostWhilePlaying, Gone, NotAnswering };

struct Case {
    const char* name;
    Away away;
};

using Latency = zent::test::OutputMonitor::Latency;

class SpeechServerTest : public zent::test::PulseServerTest {
protected:
    void SetUp() override {
        // The player picks its own audio driver: the server's.
        env_.unset("SDL_AUDIO_DRIVER");
        zent::test::PulseServerTest::SetUp();
        ASSERT_FALSE(speech().frames.empty());
        monitor_ = std::make_unique<zent::test::OutputMonitor>(server().server(), "builtin_output",
                                                               listenerLatency());
    }
    // How short the pieces are that the output's listener asks for.
    virtual Latency listenerLatency() const { return Latency::Short; }
    void TearDown() override {
        if (stopped_) kill(static_cast<pid_t>(std::stol(server().pid())), SIGCONT);
        monitor_.reset();
        zent::test::PulseServerTest::TearDown();
    }

    // One speech as the device sends it: the start, every frame, and (once `until` says so, or at
    // once) the end; then, with `settle`, waits until the player has ended it (its stream played
    // out). Returns how long the calls took.
    static double speak(SpeexDeck& deck, const std::function<void()>& until = {}, bool settle = true) {
        const double t0 = monotonicMs();
        EXPECT_TRUE(deck.Init(16000, 1));
        for (const auto& f : speech().frames) {
            std::vector<char> frame = f;
            deck.FeedSpeexData(frame);
        }
        double took = monotonicMs() - t0;
        if (until) until();
        const double t1 = monotonicMs();
        deck.Stop();
        took += monotonicMs() - t1;
        if (settle) SpeexDeckTestAccess::settle(deck);
        return took;
    }

    // Whether the speech reached the output after `from`: its sound is found in what the monitor
    // recorded, and the output has gone quiet after it (waits for that, since a null sink
    // delivers in lumps).
    bool heardSince(double from, std::chrono::milliseconds limit = 30000ms) {
        return monitor_->waitFor(from, limit, [](const std::vector<double>& rec) {
            const size_t tail = std::min<size_t>(rec.size(), 16 * 800);
            return zent::test::loudSamples(
                       std::vector<double>(rec.end() - static_cast<long>(tail), rec.end())) == 0 &&
                   zent::test::heardShare(speech().pcm, rec) >= 0.15;
        });
    }
    std::string whatWasHeard(double from) {
        const auto rec = monitor_->between(from);
        return std::to_string(rec.size() / 16) + " ms recorded, " +
               std::to_string(zent::test::loudSamples(rec) / 16) +
               " ms of it loud, share of the speech heard " +
               std::to_string(zent::test::heardShare(speech().pcm, rec)) + ", parec started " +
               std::to_string(monitor_->starts()) + " times";
    }

    // A speech that must play: spoken, heard, then ended. `meanwhile` runs once its frames are in.
    void speakAndHear(SpeexDeck& deck, const char* what, const std::function<void()>& meanwhile = {}) {
        const double from = monotonicMs();
        bool heard = false;
        LogCapture log;
        speak(deck, [&] {
            if (meanwhile) meanwhile();
            heard = heardSince(from);
        });
        const std::string text = log.take();
        EXPECT_TRUE(heard) << what << ": " << whatWasHeard(from) << "\n" << text;
        // Counted as played: all of it, unless a stall of the machine left some of it to be cut off
        // at its end (the player's own tests check the count to the frame).
        const size_t ended = text.find("speech ended: ");
        ASSERT_NE(ended, std::string::npos) << what << "\n" << text;
        const std::string line = text.substr(ended, text.find('\n', ended) - ended);
        EXPECT_GT(atoi(line.c_str() + 14), 0) << what << ": " << line;
        EXPECT_NE(line.find(" of 75 frames played"), std::string::npos) << what << ": " << line;
    }

    zent::test::EnvGuard env_;
    std::unique_ptr<zent::test::OutputMonitor> monitor_;
    bool stopped_ = false;
};

class SpeechOnServer : public SpeechServerTest, public testing::WithParamInterface<Case> {};

TEST_P(SpeechOnServer, TheNextSpeechPlaysOnTheServerThatIsThere) {
    SpeexDeck deck;
    std::string error;
    const Away away = GetParam().away;
    if (away != Away::Gone) speakAndHear(deck, "the first speech");

    if (away == Away::LostWhilePlaying) {
        // The server goes while the speech plays; the speech is ended after it went.
        const double from = monotonicMs();
        speak(deck, [&] {
            monitor_->waitFor(from, 30000ms,
                              [](const std::vector<double>& r) { return zent::test::loudSamples(r) > 0; });
            server().crash();
        });
        ASSERT_TRUE(server().restart(true, &error)) << error;
    } else if (away == Away::Restarted) {
        ASSERT_TRUE(server().restart(true, &error)) << error;
    } else {
        // A speech while the server cannot be reached: gone (its socket refuses) or stopped (it
        // takes the connection and never answers). The calls return at once, as the link's
        // receive thread must go on; the speech is logged as not played.
        if (away == Away::Gone) {
            server().crash();
        } else {
            ASSERT_EQ(0, kill(static_cast<pid_t>(std::stol(server().pid())), SIGSTOP));
            stopped_ = true;
        }
        LogCapture log;
        auto spoken = std::async(std::launch::async, [&deck] { return speak(deck, {}, false); });
        const bool returned = spoken.wait_for(20s) == std::future_status::ready;
        if (!returned && stopped_) {
            // Let the blocked call go, so that the test can end.
            kill(static_cast<pid_t>(std::stol(server().pid())), SIGCONT);
            stopped_ = false;
        }
        const double took = spoken.get();
        const std::string text = log.take();
        EXPECT_TRUE(returned) << "the speech's calls did not return while the server was away\n" << text;
        EXPECT_LT(took, 5000) << text;
        EXPECT_NE(text.find("speech ended: 0 of 75 frames played, "), std::string::npos) << text;
        if (away == Away::Gone) {
            ASSERT_TRUE(server().restart(true, &error)) << error;
        } else if (stopped_) {
            kill(static_cast<pid_t>(std::stol(server().pid())), SIGCONT);
            stopped_ = false;
        }
    }
    speakAndHear(deck, "the speech after the server's return");
    // And the one after that.
    speakAndHear(deck, "a later speech");
}

INSTANTIATE_TEST_SUITE_P(Away, SpeechOnServer,
                         testing::Values(Case{"AfterARestart", Away::Restarted},
                                         Case{"AfterTheDeviceWasLostWhilePlaying", Away::LostWhilePlaying},
                                         Case{"AfterASpeechWhileTheServerWasGone", Away::Gone},
                                         Case{"AfterASpeechWhileTheServerDidNotAnswer", Away::NotAnswering}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Speech that starts as the capture of the computer's sound ends can find the system's loopback
// device still the default output; it plays on the real output once that is the default again.
class SpeechAsCaptureEnds : public SpeechServerTest {};

TEST_F(SpeechAsCaptureEnds, SpeechThatFindsTheLoopbackTheDefaultPlaysOnTheRealOutput) {
    zent::test::PulseClient mixer;
    ASSERT_TRUE(mixer.connected()) << mixer.error();
    ASSERT_TRUE(mixer.setDefaultSink("zentrok_audio_device")) << mixer.error();
    SpeexDeck deck;
    speakAndHear(deck, "a speech that started on the loopback", [&] {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(mixer.setDefaultSink("builtin_output")) << mixer.error();
    });
}

// A speech as the device paces it (frames 20 ms apart, its end 100 ms after the last one) is heard
// whole on the output, whatever the output's listener asks of the server, also when its stream
// started late: what the stream still holds at the end plays out there (up to a second), and stays
// there when the capture of the computer's sound makes the loopback device the default right after
// the speech.
struct PacedCase {
    const char* name;
    Latency listener;
    bool late;  // the loopback device is the default as the speech begins, for 500 ms
};

class PacedSpeech : public SpeechServerTest, public testing::WithParamInterface<PacedCase> {
protected:
    Latency listenerLatency() const override { return GetParam().listener; }
};

TEST_P(PacedSpeech, IsHeardToItsEndOnTheOutputItPlayedOn) {
    const PacedCase& c = GetParam();
    zent::test::PulseClient mixer;
    ASSERT_TRUE(mixer.connected()) << mixer.error();
    zent::test::OutputMonitor loopback(server().server(), "zentrok_audio_device");
    // The speech's last 300 ms, which a stream that started late still holds at its end: cut off,
    // none of it is heard; played out, some of it at least, also on a loaded machine that plays
    // with gaps.
    const std::vector<double> end(speech().pcm.end() - 4800, speech().pcm.end());
    ASSERT_GT(zent::test::loudSamples(end), 0u) << "the speech's end is silent: it would prove nothing";

    if (c.late) {
        ASSERT_TRUE(mixer.setDefaultSink("zentrok_audio_device")) << mixer.error();
    }
    SpeexDeck deck;
    LogCapture log;
    const double from = monotonicMs();
    ASSERT_TRUE(deck.Init(16000, 1));
    // On time: the device is open before the first frame comes.
    if (!c.late) SpeexDeckTestAccess::settle(deck);
    const auto t0 = std::chrono::steady_clock::now();
    const double firstFrameMs = monotonicMs() + 50;
    // When the device was open, seen from another thread.
    auto opened = std::async(std::launch::async, [&deck] {
        SpeexDeckTestAccess::settle(deck);
        return monotonicMs();
    });
    bool realOutputBack = !c.late;
    for (size_t k = 0; k < speech().frames.size(); ++k) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(50 + 20 * k));
        if (!realOutputBack && std::chrono::steady_clock::now() - t0 >= 500ms) {
            EXPECT_TRUE(mixer.setDefaultSink("builtin_output")) << mixer.error();
            realOutputBack = true;
        }
        std::vector<char> frame = speech().frames[k];
        deck.FeedSpeexData(frame);
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(50 + 20 * speech().frames.size() + 100));
    deck.Stop();
    // As a sound-output capture that starts right after the speech does: through the platform
    // layer of this process.
    if (c.late) {
        auto& hardware = zent::pal::audioHardware();
        std::vector<zent::pal::AudioObjectID> devices;
        EXPECT_EQ(hardware.getDevices(devices), 0);
        zent::pal::AudioObjectID loopbackId = 0;
        for (zent::pal::AudioObjectID d : devices) {
            std::string name;
            if (hardware.getDeviceName(d, name) == 0 && name == zent::pal::kLoopbackDeviceName)
                loopbackId = d;
        }
        EXPECT_EQ(hardware.setDefaultDevice(zent::pal::AudioDirection::Output, loopbackId), 0);
    }

    // A device that opened so late (a loaded machine) that its stream held more than the second
    // the end may play out for is cut there, by design: what is beyond it is not looked for.
    const double late = std::max(0.0, opened.get() - firstFrameMs);
    const int mayBeCut = late > 900 ? static_cast<int>((late - 900) / 20) + 3 : 0;
    if (mayBeCut > 0) printf("the device opened %.0f ms after the first frame came\n", late);
    const bool heard = monitor_->waitFor(from, 30000ms, [&](const std::vector<double>& rec) {
        const size_t tail = std::min<size_t>(rec.size(), 16 * 800);
        return zent::test::loudSamples(std::vector<double>(rec.end() - static_cast<long>(tail), rec.end())) ==
                   0 &&
               zent::test::heardShare(speech().pcm, rec) >= 0.3 &&
               (mayBeCut > 0 || zent::test::heardShare(end, rec) >= 0.25);
    });
    SpeexDeckTestAccess::settle(deck);
    const std::string text = log.take();
    const auto rec = monitor_->between(from);
    EXPECT_TRUE(heard) << whatWasHeard(from) << ", share of its last 300 ms heard "
                       << zent::test::heardShare(end, rec) << "; the device opened " << late
                       << " ms after the first frame came\n"
                       << text;
    const size_t ended = text.find("speech ended: ");
    ASSERT_NE(ended, std::string::npos) << text;
    const int played = atoi(text.c_str() + ended + strlen("speech ended: "));
    if (mayBeCut == 0) {
        EXPECT_NE(text.find("speech ended: 75 of 75 frames played\n"), std::string::npos) << text;
    } else {
        EXPECT_GE(played, 75 - mayBeCut) << "the device opened " << late << " ms late\n" << text;
    }
    // Nothing of it reached the loopback device (and so nothing would go back up to the device).
    const auto looped = loopback.between(from);
    EXPECT_LT(zent::test::heardShare(speech().pcm, looped), 0.1)
        << zent::test::loudSamples(looped) / 16 << " ms loud on the loopback device";
    if (c.late) {
        EXPECT_TRUE(mixer.setDefaultSink("builtin_output")) << mixer.error();
    }
}

INSTANTIATE_TEST_SUITE_P(Speech, PacedSpeech,
                         testing::Values(PacedCase{"OnTimeWithAShortListener", Latency::Short, false},
                                         PacedCase{"OnTimeWithAPlainListener", Latency::ServerDefault, false},
                                         PacedCase{"LateWithAShortListener", Latency::Short, true},
                                         PacedCase{"LateWithAPlainListener", Latency::ServerDefault, true}),
                         [](const testing::TestParamInfo<PacedCase>& info) { return info.param.name; });

// The tests' listener stays on the device it names when the default output changes (a server that
// moved it would have it hear another device).
class OutputListener : public zent::test::PulseServerTest {};

TEST_F(OutputListener, StaysOnItsDeviceWhenTheDefaultChanges) {
    zent::test::PulseClient mixer;
    ASSERT_TRUE(mixer.connected()) << mixer.error();
    zent::test::OutputMonitor builtin(server().server());
    zent::test::OutputMonitor loopback(server().server(), "zentrok_audio_device");
    const auto running = [](zent::test::OutputMonitor& m) {
        return m.waitFor(monotonicMs(), 30000ms,
                         [](const std::vector<double>& s) { return s.size() >= 1600; });
    };
    ASSERT_TRUE(running(builtin) && running(loopback)) << "the listeners did not start";
    // Each default in turn for as long as the server takes to act on it (half a second of the
    // listener's recording).
    for (const char* sink : {"zentrok_audio_device", "builtin_output"}) {
        ASSERT_TRUE(mixer.setDefaultSink(sink)) << mixer.error();
        const double set = monotonicMs();
        ASSERT_TRUE(
            builtin.waitFor(set, 30000ms, [](const std::vector<double>& s) { return s.size() >= 8000; }));
    }
    // A second of tone into the built-in output, which is the default again.
    zent::test::TempDir dir("listener");
    const std::string file = dir.path() + "/tone.raw";
    {
        const std::vector<int16_t> tone = zent::test::codecs::tone(16000, 440);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
    }
    const double from = monotonicMs();
    const auto played =
        zent::test::runCommand({"pacat", "--server=" + server().server(), "--device=builtin_output", "--raw",
                                "--rate=16000", "--channels=1", "--format=s16le", file},
                               true);
    ASSERT_TRUE(played.exitedWith(0)) << played.describe();
    ASSERT_TRUE(builtin.waitFor(from, 30000ms, [](const std::vector<double>& s) {
        return zent::test::loudSamples(s) >= 12000;
    })) << "the tone did not reach the built-in output";
    // The loopback's listener has recorded as long, and heard none of it.
    ASSERT_TRUE(
        loopback.waitFor(from, 30000ms, [](const std::vector<double>& s) { return s.size() >= 24000; }));
    EXPECT_EQ(zent::test::loudSamples(loopback.between(from)), 0u)
        << "the loopback device's listener heard the built-in output";
}

}  // namespace
