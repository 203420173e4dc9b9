// The speech player on SDL's dummy audio driver: what reaches the stream, and the player's states.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../src/AudioStreamer.h"
#include "../src/SpeexCodec.h"
#include "CodecTestSupport.h"
#include "SpeexSpeech.h"
#include "speexdeck/speexdeck.h"

struct AudioStreamerTestAccess {
    static SDL_AudioStream* stream(AudioStreamer& s) { return s.stream_.get(); }
    static const SDL_AudioSpec& deviceSpec(AudioStreamer& s) { return s.deviceSpec_; }
};

// The player opens and closes its device on a thread of its own: what it did is looked at once that
// thread has done all it was asked.
struct SpeexDeckTestAccess {
    static void settle(SpeexDeck& d) { d.SettleOutput(); }
    static AudioStreamer& streamer(SpeexDeck& d) {
        d.SettleOutput();
        return *d.streamer_;
    }
    static SDL_AudioStream* stream(SpeexDeck& d) {
        d.SettleOutput();
        return AudioStreamerTestAccess::stream(*d.streamer_);
    }
    static std::mutex& queueMutex(SpeexDeck& d) { return d.queueMutex_; }
    static std::queue<std::vector<char>>& frameQueue(SpeexDeck& d) { return d.frameQueue_; }
};

namespace {

using namespace zent::test::codecs;

using Speech = zent::test::SpeexSpeech;
Speech makeSpeech(size_t frames) { return zent::test::makeSpeexSpeech(frames); }

class SpeexDeckDummy : public ::testing::Test {
protected:
    void SetUp() override { setenv("SDL_AUDIO_DRIVER", "dummy", 1); }
};

// What one frame put on the player's stream: the bytes it added to the input side, and everything
// SDL makes of the stream for the device so far. The caller holds the stream's lock, which keeps
// SDL's audio thread from pulling in between.
struct Pushed {
    int queued;
    std::vector<char> converted;
};

std::vector<char> drain(SDL_AudioStream* stream) {
    const int available = SDL_GetAudioStreamAvailable(stream);
    std::vector<char> got(available > 0 ? static_cast<size_t>(available) : 0);
    if (!got.empty()) got.resize(static_cast<size_t>(SDL_GetAudioStreamData(stream, got.data(), available)));
    return got;
}

Pushed push(SDL_AudioStream* stream, SpeexDeck& deck, std::vector<char> frame) {
    const int before = SDL_GetAudioStreamQueued(stream);
    deck.FeedSpeexData(frame);
    Pushed p;
    p.queued = SDL_GetAudioStreamQueued(stream) - before;
    p.converted = drain(stream);
    return p;
}

// A second stream with the same two formats: fed the expected PCM, it must give the same bytes,
// so the player's stream received exactly that PCM.
class ReferenceStream {
public:
    explicit ReferenceStream(SDL_AudioStream* like) {
        SDL_AudioSpec src{}, dst{};
        SDL_GetAudioStreamFormat(like, &src, &dst);
        stream_ = SDL_CreateAudioStream(&src, &dst);
    }
    ~ReferenceStream() { SDL_DestroyAudioStream(stream_); }
    std::vector<char> convert(const char* pcm, int bytes) {
        SDL_PutAudioStreamData(stream_, pcm, bytes);
        return drain(stream_);
    }

private:
    SDL_AudioStream* stream_ = nullptr;
};

void expectFramesArrive(SpeexDeck& deck, const Speech& speech) {
    SDL_AudioStream* stream = SpeexDeckTestAccess::stream(deck);
    ASSERT_NE(stream, nullptr);
    ReferenceStream reference(stream);
    SDL_LockAudioStream(stream);
    for (size_t k = 0; k < speech.frames.size(); ++k) {
        const Pushed p = push(stream, deck, speech.frames[k]);
        EXPECT_EQ(p.queued, 640) << "frame " << k;
        const std::vector<char> expected =
            reference.convert(reinterpret_cast<const char*>(speech.pcm.data() + k * 320), 640);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(p.converted, expected) << "frame " << k;
    }
    SDL_UnlockAudioStream(stream);
}

TEST_F(SpeexDeckDummy, GoodFramesReachTheStreamByteForByte) {
    const Speech speech = makeSpeech(5);
    SpeexDeck deck;
    ASSERT_TRUE(deck.Init(16000, 1));
    SDL_AudioStream* stream = SpeexDeckTestAccess::stream(deck);
    ASSERT_NE(stream, nullptr);
    SDL_AudioSpec src{}, dst{};
    ASSERT_TRUE(SDL_GetAudioStreamFormat(stream, &src, &dst));
    EXPECT_EQ(src.format, SDL_AUDIO_S16LE);
    EXPECT_EQ(src.channels, 1);
    EXPECT_EQ(src.freq, 16000);
    const SDL_AudioSpec& kept = AudioStreamerTestAccess::deviceSpec(SpeexDeckTestAccess::streamer(deck));
    EXPECT_EQ(kept.format, dst.format);
    EXPECT_EQ(kept.channels, dst.channels);
    EXPECT_EQ(kept.freq, dst.freq);
    expectFramesArrive(deck, speech);

    // A new speech gets a new stream and a fresh decoder: its frames decode as before.
    deck.Stop();
    EXPECT_EQ(SpeexDeckTestAccess::stream(deck), nullptr);
    ASSERT_TRUE(deck.Init(16000, 1));
    expectFramesArrive(deck, speech);
}

TEST_F(SpeexDeckDummy, SecondInitIsRefusedAndKeepsTheStream) {
    SpeexDeck deck;
    ASSERT_TRUE(deck.Init(16000, 1));
    SDL_AudioStream* stream = SpeexDeckTestAccess::stream(deck);
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(deck.Init(16000, 1));
    EXPECT_EQ(SpeexDeckTestAccess::stream(deck), stream);
    deck.Stop();
    deck.Stop();  // a second stop is harmless
    EXPECT_TRUE(deck.Init(16000, 1));
}

TEST_F(SpeexDeckDummy, FramesOutsidePlayingAreOnlyLogged) {
    const Speech speech = makeSpeech(1);
    SpeexDeck deck;
    std::vector<char> frame = speech.frames[0];
    std::vector<char> empty;
    struct Step {
        const char* what;
        void (*act)(SpeexDeck&);
        std::vector<char>* frame;
        bool decoded;
    } steps[] = {
        {"before Init", [](SpeexDeck&) {}, &frame, false},
        {"empty while playing", [](SpeexDeck& d) { d.Init(16000, 1); }, &empty, false},
        {"after Pause", [](SpeexDeck& d) { d.Pause(); }, &frame, false},
        {"after Play", [](SpeexDeck& d) { d.Play(); }, &frame, true},
        {"after Stop", [](SpeexDeck& d) { d.Stop(); }, &frame, false},
    };
    for (Step& s : steps) {
        s.act(deck);
        SpeexDeckTestAccess::settle(deck);
        testing::internal::CaptureStderr();
        deck.FeedSpeexData(*s.frame);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string sizeLine =
            "I [SpeexDeck] [speexdeck] FeedSpeexData size=" + std::to_string(s.frame->size());
        EXPECT_NE(log.find(sizeLine + "\n"), std::string::npos) << s.what << ": " << log;
        EXPECT_EQ(log.find("DecodeFrame over bytes = 640") != std::string::npos, s.decoded)
            << s.what << ": " << log;
        if (!s.decoded) {
            EXPECT_EQ(log, sizeLine + "\n") << s.what;
        }
    }
}

TEST_F(SpeexDeckDummy, ShortOrDamagedFramesAreSkipped) {
    const Speech speech = makeSpeech(2);
    SpeexDeck deck;
    ASSERT_TRUE(deck.Init(16000, 1));
    std::vector<char> shortFrame(speech.frames[0].begin(), speech.frames[0].begin() + 59);
    testing::internal::CaptureStderr();
    deck.FeedSpeexData(shortFrame);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("E [SpeexDeck] [speexdeck] DecodeFrame failed out_len 1280 pcm_data.size()=0\n"),
              std::string::npos)
        << log;
    // The next good frame plays normally.
    SDL_AudioStream* stream = SpeexDeckTestAccess::stream(deck);
    SDL_LockAudioStream(stream);
    EXPECT_EQ(push(stream, deck, speech.frames[0]).queued, 640);
    SDL_UnlockAudioStream(stream);
}

// The player has no lock of its own: Stop empties its queue and closes the stream even while
// someone else holds the mutex it keeps.
TEST_F(SpeexDeckDummy, StopTakesNoLock) {
    SpeexDeck deck;
    ASSERT_TRUE(deck.Init(16000, 1));
    SpeexDeckTestAccess::frameQueue(deck).push(std::vector<char>(60, 1));
    SpeexDeckTestAccess::frameQueue(deck).push(std::vector<char>(60, 2));
    std::unique_lock<std::mutex> held(SpeexDeckTestAccess::queueMutex(deck));
    auto stopped = std::async(std::launch::async, [&deck] { deck.Stop(); });
    const bool done = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    held.unlock();
    stopped.wait();
    EXPECT_TRUE(done) << "Stop waited for the player's mutex";
    EXPECT_TRUE(SpeexDeckTestAccess::frameQueue(deck).empty());
    EXPECT_EQ(SpeexDeckTestAccess::stream(deck), nullptr);
}

// Each speech brings SDL's audio up for itself and shuts it down at its end, so that the next one
// finds the sound server (or driver) that is there then, never one that went away.
TEST_F(SpeexDeckDummy, EachSpeechStartsSdlsAudioAfreshAndEndsIt) {
    SpeexDeck deck;
    for (int speech = 0; speech < 3; ++speech) {
        ASSERT_TRUE(deck.Init(16000, 1));
        ASSERT_NE(SpeexDeckTestAccess::stream(deck), nullptr) << "speech " << speech;
        EXPECT_TRUE(SDL_WasInit(SDL_INIT_AUDIO)) << "speech " << speech;
        deck.Stop();
        SpeexDeckTestAccess::settle(deck);
        EXPECT_FALSE(SDL_WasInit(SDL_INIT_AUDIO)) << "after speech " << speech;
    }
    // A stream SDL refuses leaves nothing up either.
    ASSERT_TRUE(deck.Init(16000, 0x100));
    EXPECT_EQ(SpeexDeckTestAccess::stream(deck), nullptr);
    EXPECT_FALSE(SDL_WasInit(SDL_INIT_AUDIO));
    deck.Stop();
}

// Frames that come while the device is still opening wait for it and then play, all of them.
TEST_F(SpeexDeckDummy, FramesBeforeTheDeviceIsOpenPlayOnceItIs) {
    const Speech speech = makeSpeech(10);
    SpeexDeck deck;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(deck.Init(16000, 1));
    for (auto frame : speech.frames) deck.FeedSpeexData(frame);
    AudioStreamer& streamer = SpeexDeckTestAccess::streamer(deck);
    // Everything taken but what SDL's resampler holds back.
    for (int i = 0; i < 2000 && streamer.GetQueuedSize() >= 640; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    deck.Stop();
    SpeexDeckTestAccess::settle(deck);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("I [SpeexDeck] [speexdeck] speech ended: 10 of 10 frames played\n"), std::string::npos)
        << log;
}

// What the stream holds when the speech ends plays out (SDL's dummy device takes it at the pace of
// real time), up to a second of it, on the player's own thread: Stop returns at once.
TEST_F(SpeexDeckDummy, TheEndOfASpeechPlaysOutWithoutHoldingUpTheCaller) {
    struct Case {
        size_t frames;  // all fed at once, so that the stream holds nearly all of them at the end
        bool whole;     // within the second: all of it plays
    } cases[] = {{25, true}, {100, false}};
    for (const Case& c : cases) {
        const Speech speech = makeSpeech(c.frames);
        SpeexDeck deck;
        ASSERT_TRUE(deck.Init(16000, 1));
        SpeexDeckTestAccess::settle(deck);
        testing::internal::CaptureStderr();
        for (auto frame : speech.frames) deck.FeedSpeexData(frame);
        const auto stopping = std::chrono::steady_clock::now();
        deck.Stop();
        const auto stopped = std::chrono::steady_clock::now();
        SpeexDeckTestAccess::settle(deck);
        const auto closed = std::chrono::steady_clock::now();
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string what = std::to_string(c.frames) + " frames";
        EXPECT_LT(stopped - stopping, std::chrono::milliseconds(200)) << what;
        const size_t at = log.find("speech ended: ");
        ASSERT_NE(at, std::string::npos) << what << "\n" << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const int played = atoi(line.c_str() + strlen("speech ended: "));
        if (c.whole) {
            EXPECT_EQ(line, "speech ended: 25 of 25 frames played") << log;
            // Half a second of speech took its time to play.
            EXPECT_GE(closed - stopping, std::chrono::milliseconds(300)) << what;
        } else {
            EXPECT_EQ(line.find(" of 100 frames played, cut off at the speech's end"), line.size() - 50)
                << line;
            // A second of the two played after the end, not much more.
            EXPECT_GT(played, 25) << line;
            EXPECT_LT(played, 100) << line;
            EXPECT_LT(closed - stopping, std::chrono::milliseconds(3000)) << what;
        }
    }
}

void initWithoutDriver() {
    setenv("SDL_AUDIO_DRIVER", "no-such-driver", 1);
    const Speech speech = makeSpeech(1);
    SpeexDeck deck;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(deck.Init(16000, 1));
    SpeexDeckTestAccess::settle(deck);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("E [AudioStreamer] [speexdeck]: SDL initialization failed: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("E [SpeexDeck] audio player init fail\n"), std::string::npos) << log;
    EXPECT_EQ(SpeexDeckTestAccess::stream(deck), nullptr);

    std::vector<char> frame = speech.frames[0];
    testing::internal::CaptureStderr();
    deck.FeedSpeexData(frame);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("E [SpeexDeck] [speexdeck] DecodeFrame over bytes = 640\n"), std::string::npos) << log;
}

// Without a driver: in a fresh process of its own, where no earlier test has touched SDL.
TEST(SpeexDeckNoDriver, InitStillSucceedsAndFramesAreDecodedButNotPlayed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            initWithoutDriver();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(AudioStreamerAlone, OpensLogsAndCloses) {
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    AudioStreamer streamer;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(streamer.Init(16000, 1, SDL_AUDIO_S16LE));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "I [AudioStreamer] [speexdeck]: Opening audio device with SDL_OpenAudioDeviceStream...\n"
              "I [AudioStreamer] [speexdeck]: open audop success\n"
              "I [AudioStreamer] [speexdeck]: Audio streamer initialized successfully\n");
    // Nothing to play is not an error.
    streamer.FeedData(nullptr, 640);
    const unsigned char byte = 0;
    streamer.FeedData(&byte, 0);
    EXPECT_EQ(streamer.GetQueuedSize(), 0u);
    streamer.Close();
    EXPECT_EQ(AudioStreamerTestAccess::stream(streamer), nullptr);
    streamer.FeedData(&byte, 1);  // closed: ignored
}

}  // namespace
