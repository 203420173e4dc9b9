// The player's and the decoder's log lines exactly as they reach the logger: level, tag, the
// format as passed (trailing "\n" included, which the logger itself trims) and the formatted text.
// This program defines ZENTLOG itself, so the library's calls land here instead of liblogger.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <speex/speex.h>
#include <stdlib.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/AudioStreamer.h"
#include "../src/SpeexCodec.h"
#include "logger/logger.h"
#include "speexdeck/speexdeck.h"

namespace {

struct Entry {
    char level;
    std::string tag;
    std::string format;
    std::string text;
};

std::vector<Entry>& entries() {
    static std::vector<Entry> e;
    return e;
}

// The player's own thread logs too (it opens and closes the device): each test lets it settle
// before it looks.
std::mutex& entriesMutex() {
    static std::mutex m;
    return m;
}

void record(char level, const std::string& tag, const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, ap);
    std::lock_guard<std::mutex> lock(entriesMutex());
    entries().push_back({level, tag, format, text});
}

}  // namespace

void ZENTLOG::logINFO(const std::string& tag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    record('I', tag, format, ap);
    va_end(ap);
}

void ZENTLOG::logERROR(const std::string& tag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    record('E', tag, format, ap);
    va_end(ap);
}

struct AudioStreamerTestAccess {
    static SDL_AudioStream* stream(AudioStreamer& s) { return s.stream_.get(); }
};

struct SpeexDeckTestAccess {
    static void settle(SpeexDeck& d) { d.SettleOutput(); }
    static SDL_AudioStream* stream(SpeexDeck& d) {
        d.SettleOutput();
        return AudioStreamerTestAccess::stream(*d.streamer_);
    }
    // Waits (bounded) until the device has taken everything fed (but what SDL's resampler holds
    // back), so that a speech's end cuts nothing off.
    static void drained(SpeexDeck& d) {
        d.SettleOutput();
        for (int i = 0; i < 2000 && d.streamer_->GetQueuedSize() >= 640; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

namespace {

// An empty text means: only the format is fixed (the rest is SDL's own error text).
struct Expected {
    char level;
    const char* tag;
    const char* format;
    std::string text;
};

void expectLog(const char* what, const std::vector<Expected>& expected) {
    const std::vector<Entry>& got = entries();
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].level, expected[i].level) << what << " line " << i;
        EXPECT_EQ(got[i].tag, expected[i].tag) << what << " line " << i;
        EXPECT_EQ(got[i].format, expected[i].format) << what << " line " << i;
        if (!expected[i].text.empty()) {
            EXPECT_EQ(got[i].text, expected[i].text) << what << " line " << i;
        }
    }
}

std::vector<char> wbFrame() {
    void* enc = speex_encoder_init(&speex_wb_mode);
    spx_int32_t q = 7;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    SpeexBits bits;
    speex_bits_init(&bits);
    spx_int16_t pcm[320];
    for (int i = 0; i < 320; ++i) pcm[i] = static_cast<spx_int16_t>((i % 40 - 20) * 500);
    speex_encode_int(enc, pcm, &bits);
    std::vector<char> frame(200);
    frame.resize(static_cast<size_t>(speex_bits_write(&bits, frame.data(), 200)));
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return frame;
}

const char* const kOpening = "[speexdeck]: Opening audio device with SDL_OpenAudioDeviceStream...\n";
const char* const kOpened = "[speexdeck]: open audop success\n";
const char* const kReady = "[speexdeck]: Audio streamer initialized successfully";
const char* const kFeed = "[speexdeck] FeedSpeexData size=%d";
const char* const kDecodeRun = "[speexdeck] DecodeFrame speex_format_data.size = %d, speex_len= %d";
const char* const kStop = "speex player start stop\n";
const char* const kEnded = "[speexdeck] speech ended: %d of %d frames played";

TEST(SpeexDeckLog, EveryStepLogsItsFixedTexts) {
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    const std::vector<char> good = wbFrame();
    ASSERT_EQ(good.size(), 60u);
    auto* deck = new SpeexDeck;
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<Expected> log;
    } steps[] = {
        {"Init",
         [&] { ASSERT_TRUE(deck->Init(16000, 1)); },
         {{'I', "[AudioStreamer]", kOpening, kOpening},
          {'I', "[AudioStreamer]", kOpened, kOpened},
          {'I', "[AudioStreamer]", kReady, kReady}}},
        {"good frame",
         [&] {
             std::vector<char> f = good;
             deck->FeedSpeexData(f);
         },
         {{'I', "[SpeexDeck]", kFeed, "[speexdeck] FeedSpeexData size=60"},
          {'I', "[SpeexDecoder]", kDecodeRun,
           "[speexdeck] DecodeFrame speex_format_data.size = 61, speex_len= 61"},
          {'E', "[SpeexDeck]", "[speexdeck] DecodeFrame over bytes = %d",
           "[speexdeck] DecodeFrame over bytes = 640"}}},
        {"59-byte frame",
         [&] {
             std::vector<char> f(good.begin(), good.begin() + 59);
             deck->FeedSpeexData(f);
         },
         {{'I', "[SpeexDeck]", kFeed, "[speexdeck] FeedSpeexData size=59"},
          {'E', "[SpeexDeck]", "[speexdeck] DecodeFrame failed out_len %d pcm_data.size()=%d",
           "[speexdeck] DecodeFrame failed out_len 1280 pcm_data.size()=0"}}},
        {"empty frame",
         [&] {
             std::vector<char> f;
             deck->FeedSpeexData(f);
         },
         {{'I', "[SpeexDeck]", kFeed, "[speexdeck] FeedSpeexData size=0"}}},
        {"Play",
         [&] { deck->Play(); },
         {{'I', "[SpeexDeck]", "speex player start play\n", "speex player start play\n"}}},
        {"Pause",
         [&] { deck->Pause(); },
         {{'I', "[SpeexDeck]", "speex player pause\n", "speex player pause\n"}}},
        {"SetVolume",
         [&] { deck->SetVolume(0.25f); },
         {{'I', "[SpeexDeck]", "speex player set volume %f\n", "speex player set volume 0.250000\n"}}},
        {"Stop",
         [&] {
             SpeexDeckTestAccess::drained(*deck);
             deck->Stop();
         },
         {{'I', "[SpeexDeck]", kStop, kStop},
          {'I', "[SpeexDeck]", kEnded, "[speexdeck] speech ended: 1 of 1 frames played"}}},
        // Only the low 8 bits of the channel count reach SDL: 0x100 asks for no channels at all.
        {"Init that SDL refuses",
         [&] {
             ASSERT_TRUE(deck->Init(16000, 0x100));
             EXPECT_EQ(SpeexDeckTestAccess::stream(*deck), nullptr);
         },
         {{'I', "[AudioStreamer]", kOpening, kOpening},
          {'E', "[AudioStreamer]", "[speexdeck]: Failed to open audio device: %s\n", ""},
          {'E', "[SpeexDeck]", "audio player init fail\n", "audio player init fail\n"}}},
        {"Stop again",
         [&] { deck->Stop(); },
         {{'I', "[SpeexDeck]", kStop, kStop},
          {'I', "[SpeexDeck]", kEnded, "[speexdeck] speech ended: 0 of 0 frames played"}}},
        {"Stop once more", [&] { deck->Stop(); }, {{'I', "[SpeexDeck]", kStop, kStop}}},
        {"Init with 0x101 channels",
         [&] { ASSERT_TRUE(deck->Init(16000, 0x101)); },
         {{'I', "[AudioStreamer]", kOpening, kOpening},
          {'I', "[AudioStreamer]", kOpened, kOpened},
          {'I', "[AudioStreamer]", kReady, kReady}}},
        {"destruction",
         [&] {
             delete deck;
             deck = nullptr;
         },
         {{'I', "[SpeexDeck]", kStop, kStop},
          {'I', "[SpeexDeck]", kEnded, "[speexdeck] speech ended: 0 of 0 frames played"},
          {'I', "[AudioStreamer]", "[speexdeck]: ~AudioStreamer", "[speexdeck]: ~AudioStreamer"}}},
    };
    for (Step& s : steps) {
        entries().clear();
        s.act();
        if (deck != nullptr) SpeexDeckTestAccess::settle(*deck);
        expectLog(s.what, s.log);
    }
    delete deck;
}

// A speech whose frames did not all play says how many did, and why the rest did not.
TEST(SpeexDeckLog, ASpeechEndSaysWhatDidNotPlay) {
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    const std::vector<char> good = wbFrame();
    SpeexDeck deck;
    auto feed = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::vector<char> f = good;
            deck.FeedSpeexData(f);
        }
    };
    // No device: SDL refuses a stream without channels.
    ASSERT_TRUE(deck.Init(16000, 0x100));
    SpeexDeckTestAccess::settle(deck);
    feed(3);
    entries().clear();
    deck.Stop();
    expectLog("no device", {{'I', "[SpeexDeck]", kStop, kStop},
                            {'E', "[SpeexDeck]", "[speexdeck] speech ended: %d of %d frames played, %s",
                             "[speexdeck] speech ended: 0 of 3 frames played, no audio device opened"}});
    // What the device has not taken when the speech ends plays out, unless the next speech comes
    // first: then it is cut off. The stream's lock, held here, keeps SDL's device thread from
    // pulling until the next speech has begun.
    ASSERT_TRUE(deck.Init(16000, 1));
    SDL_AudioStream* stream = SpeexDeckTestAccess::stream(deck);
    ASSERT_NE(stream, nullptr);
    SDL_LockAudioStream(stream);
    feed(50);
    entries().clear();
    deck.Stop();
    ASSERT_TRUE(deck.Init(16000, 1));
    SDL_UnlockAudioStream(stream);
    SpeexDeckTestAccess::settle(deck);
    expectLog("cut", {{'I', "[SpeexDeck]", kStop, kStop},
                      {'E', "[SpeexDeck]", "[speexdeck] speech ended: %d of %d frames played, %s", ""},
                      {'I', "[AudioStreamer]", kOpening, kOpening},
                      {'I', "[AudioStreamer]", kOpened, kOpened},
                      {'I', "[AudioStreamer]", kReady, kReady}});
    ASSERT_EQ(entries().size(), 5u);
    int played = -1;
    char why[64] = {};
    ASSERT_EQ(sscanf(entries()[1].text.c_str(), "[speexdeck] speech ended: %d of 50 frames played, %63[^\n]",
                     &played, why),
              2)
        << entries()[1].text;
    EXPECT_LT(played, 50) << entries()[1].text;
    EXPECT_STREQ(why, "cut off at the speech's end");
    deck.Stop();
}

TEST(SpeexDeckLog, RefusedOpenNamesSdlsReason) {
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    AudioStreamer streamer;
    entries().clear();
    EXPECT_FALSE(streamer.Init(16000, 0, SDL_AUDIO_S16LE));
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(entries()[1].text,
              std::string("[speexdeck]: Failed to open audio device: ") + SDL_GetError() + "\n");
}

TEST(SpeexDeckLog, DecoderWithoutHandleReports10106) {
    SpeexDecoder decoder;  // never initialised
    std::vector<char> frame = wbFrame();
    unsigned outLen = 1280;
    entries().clear();
    EXPECT_TRUE(decoder.DecodeFrame(frame, &outLen).empty());
    expectLog("no handle", {{'I', "[SpeexDecoder]", kDecodeRun,
                             "[speexdeck] DecodeFrame speex_format_data.size = 61, speex_len= 61"},
                            {'E', "[SpeexDecoder]", "[speexdeck] DecodeFrame something wrong~~ code: %d",
                             "[speexdeck] DecodeFrame something wrong~~ code: 10106"}});
}

void missingDriver() {
    setenv("SDL_AUDIO_DRIVER", "no-such-driver", 1);
    SpeexDeck deck;
    entries().clear();
    EXPECT_TRUE(deck.Init(16000, 1));
    SpeexDeckTestAccess::settle(deck);
    expectLog("no driver", {{'E', "[AudioStreamer]", "[speexdeck]: SDL initialization failed: %s\n", ""},
                            {'E', "[SpeexDeck]", "audio player init fail\n", "audio player init fail\n"}});
    ASSERT_FALSE(entries().empty());
    // SDL's own reason (kept on the player's thread, which logged it).
    EXPECT_EQ(entries()[0].text,
              "[speexdeck]: SDL initialization failed: Audio target 'no-such-driver' not available\n");
}

// Without an audio driver SDL cannot start: both failures are logged and the speech still begins.
// It runs in a fresh process of its own, where no earlier test has touched SDL.
TEST(SpeexDeckLog, MissingDriver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            missingDriver();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
