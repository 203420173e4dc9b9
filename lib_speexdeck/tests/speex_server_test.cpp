// The speech player against a real sound server (PulseAudio, and PipeWire in the test run's second
// pass), judged by what reaches the default output's monitor: speech plays again after the server
// restarts or goes away, and a speech while the server cannot be reached is logged as not played
// without holding up the thread that drives the player.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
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
#include "speexdeck/speexdeck.h"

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

class SpeechOnServer : public zent::test::PulseServerTest, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        // The player picks its own audio driver: the server's.
        env_.unset("SDL_AUDIO_DRIVER");
        zent::test::PulseServerTest::SetUp();
        ASSERT_FALSE(speech().frames.empty());
        monitor_ = std::make_unique<zent::test::OutputMonitor>(server().server());
    }
    void TearDown() override {
        if (stopped_) kill(static_cast<pid_t>(std::stol(server().pid())), SIGCONT);
        monitor_.reset();
        zent::test::PulseServerTest::TearDown();
    }

    // One speech as the device sends it: the start, every frame, and (once `until` says so, or at
    // once) the end. Returns how long the calls took.
    static double speak(SpeexDeck& deck, const std::function<void()>& until = {}) {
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
        return took + monotonicMs() - t1;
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
        auto spoken = std::async(std::launch::async, [&deck] { return speak(deck); });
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
class SpeechAsCaptureEnds : public SpeechOnServer {};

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

}  // namespace
