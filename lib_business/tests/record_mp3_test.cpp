// MP3 session saver: file names, block cutting, raw device audio, and MP3 output checked with an
// independent decoder (mpg123): rate, channels, duration and correlation with the input.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioSaveManager.h"
#include "record_test_support.h"

namespace {

using namespace std::chrono_literals;

// LAME's encoder delay and the decoder's delay plus the padding of the last frames.
constexpr size_t kMaxExtraSamples = 576 * 4 + 1105;

using recordtest::localNow;
using recordtest::readFile;

bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Two tones under a slow, uneven envelope: no period short enough to fool the lag search.
std::vector<int16_t> makeSignal(size_t samples, double scale = 9000.0) {
    std::vector<int16_t> out(samples);
    for (size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        const double env = 0.55 + 0.45 * std::sin(2 * M_PI * 1.3 * t) * std::cos(2 * M_PI * 0.37 * t);
        const double v = env * (std::sin(2 * M_PI * 310 * t) + 0.5 * std::sin(2 * M_PI * 730 * t));
        out[n] = static_cast<int16_t>(scale * v / 1.5);
    }
    return out;
}

std::string asBytes(const std::vector<int16_t>& pcm) {
    return std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
}

void feed(AudioSaveManager* saver, const std::string& bytes, int type, size_t chunk = 640) {
    for (size_t off = 0; off < bytes.size(); off += chunk) {
        const size_t n = std::min(chunk, bytes.size() - off);
        saver->saveAudio(bytes.data() + off, static_cast<int>(n), type);
    }
}

struct Decoded {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;
};

uint32_t le32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// Decodes with mpg123 into a WAV file and reads its format and samples.
Decoded decodeMp3(const std::string& mp3, const std::string& scratch) {
    Decoded d;
    const std::string wav = scratch + "/decoded.wav";
    unlink(wav.c_str());
    const std::string cmd = "mpg123 -q --no-gapless -w '" + wav + "' '" + mp3 + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) return d;
    const std::string w = readFile(wav);
    if (w.size() < 12 || w.compare(0, 4, "RIFF") != 0 || w.compare(8, 4, "WAVE") != 0) return d;
    for (size_t at = 12; at + 8 <= w.size();) {
        const std::string id = w.substr(at, 4);
        const uint32_t size = le32(w, at + 4);
        if (id == "fmt ") {
            d.channels = static_cast<unsigned char>(w[at + 10]) | static_cast<unsigned char>(w[at + 11]) << 8;
            d.rate = static_cast<int>(le32(w, at + 12));
        } else if (id == "data") {
            const size_t n = std::min<size_t>(size, w.size() - at - 8) / 2;
            d.samples.resize(n);
            std::memcpy(d.samples.data(), w.data() + at + 8, n * 2);
            break;
        }
        at += 8 + size + (size & 1);
    }
    return d;
}

// The lag (decoded behind input) with the best normalised correlation over the whole input.
struct Match {
    size_t lag = 0;
    double correlation = -1;
};

Match bestLag(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, size_t maxLag) {
    Match best;
    for (size_t lag = 0; lag <= maxLag && lag + input.size() <= decoded.size(); ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < input.size(); ++i) {
            const double x = input[i], y = decoded[i + lag];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double c = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
        if (c > best.correlation) best = {lag, c};
    }
    return best;
}

double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
    double acc = 0;
    for (size_t i = from; i < to; ++i) acc += static_cast<double>(s[i]) * s[i];
    return to > from ? std::sqrt(acc / static_cast<double>(to - from)) : 0;
}

struct SeenBlock {
    int length;
    int type;
    std::string path;
    bool flush;
};

class Mp3SaverTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        char tmpl[] = "/tmp/zent_mp3_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
        unsetenv("XDG_DOCUMENTS_DIR");
        minuteBefore_ = localNow("%Y-%m-%d %H-%M");
        saver_ = AudioSaveManager::newInstanceForTest();
        saver_->setBlockObserverForTest([this](const AudioUnitData& b) {
            std::lock_guard<std::mutex> lock(seenMutex_);
            seen_.push_back({b.length, b.type, b.path, b.flushEncoder});
        });
        saver_->init();
    }

    void TearDown() override {
        EXPECT_TRUE(saver_->waitUntilIdle(20s));
        const std::string cmd = "rm -rf '" + home_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string historyDir() const { return home_ + "/Documents/Zentrok/Quorvane/History/"; }

    // The name for the current minute; a minute boundary between set-up and now is accepted.
    void expectName(const std::string& path, const std::string& suffix) {
        const std::string a = historyDir() + minuteBefore_ + suffix;
        const std::string b = historyDir() + localNow("%Y-%m-%d %H-%M") + suffix;
        EXPECT_TRUE(path == a || path == b) << path << "\nvs " << a;
    }

    std::vector<SeenBlock> seen() {
        std::lock_guard<std::mutex> lock(seenMutex_);
        return seen_;
    }

    // The blocks that carried audio (not the empty ones that only end a recording).
    std::vector<SeenBlock> audioBlocks() {
        std::vector<SeenBlock> out;
        for (const auto& b : seen()) {
            if (b.length > 0) out.push_back(b);
        }
        return out;
    }

    void recordWith(const std::string& appId, int audioType) {
        std::string id = appId;
        saver_->onClientUpdateAppId(id);
        saver_->onClientUpdateAudioType(audioType);
        saver_->prepared();
        saver_->start();
    }

    std::string home_;
    std::string minuteBefore_;
    AudioSaveManager* saver_ = nullptr;
    std::mutex seenMutex_;
    std::vector<SeenBlock> seen_;
};

TEST_F(Mp3SaverTest, FileNamePerAppId) {
    struct Case {
        std::string appId;
        std::string suffix;
    } cases[] = {
        {"XSW4CA6R", "-演讲记录.mp3"},
        {"J2TWAV7Z", "-同声字幕记录.mp3"},
        {"ZWKYSPE7", "-同声字幕记录.mp3"},
        {"LUPGG0KX", "-同声字幕记录.mp3"},
        {"XSW4CA6", ".mp3"},
        {"XSW4CA6S", ".mp3"},
        {"ABCDEFGH", ".mp3"},
    };
    EXPECT_TRUE(fileExists(historyDir())) << "init makes the History folder";
    expectName(saver_->getAudioFilePath(), ".mp3");  // no id yet
    for (auto& c : cases) {
        SCOPED_TRACE(c.appId);
        std::string id = c.appId;
        saver_->onClientUpdateAppId(id);
        expectName(saver_->getAudioFilePath(), c.suffix);
    }
}

// The speech-recording app keeps only raw device audio, each call one block, written unchanged.
TEST_F(Mp3SaverTest, SpeechAppWritesRawDeviceAudioByteForByte) {
    recordWith("XSW4CA6R", 0);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        std::string raw(100 + 37 * i, '\0');
        for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<char>((k * 7 + i) & 0xFF);
        saver_->saveAudio(raw.data(), static_cast<int>(raw.size()), 0);
        expected += raw;
        const std::string pc(640, 'p');
        saver_->saveAudio(pc.data(), 640, 1);  // PC audio is dropped for this app
        saver_->saveAudio(pc.data(), 640, 2);
    }
    saver_->end();
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    const auto blocks = audioBlocks();
    ASSERT_EQ(blocks.size(), 5u);  // one block per call
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(blocks[i].type, 0);
        EXPECT_EQ(blocks[i].length, 100 + 37 * i);
    }
    expectName(blocks[0].path, "-演讲记录.mp3");
    EXPECT_EQ(readFile(blocks[0].path), expected);
}

// PC audio left in a buffer from an earlier app must not turn the raw recording into a mix of
// raw bytes and encoder output.
TEST_F(Mp3SaverTest, SpeechFileNeverGetsEncoderOutput) {
    recordWith("J2TWAV7Z", 2);
    feed(saver_, asBytes(makeSignal(3000)), 2);  // one full block and 1904 bytes left behind
    recordWith("XSW4CA6R", 2);
    const std::string raw = "RAWDEVICEAUDIO";
    saver_->saveAudio(raw.data(), static_cast<int>(raw.size()), 0);
    saver_->end();
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    std::string speechPath;
    for (const auto& b : seen()) {
        if (b.path.find("-演讲记录.mp3") != std::string::npos) speechPath = b.path;
    }
    ASSERT_FALSE(speechPath.empty());
    EXPECT_EQ(readFile(speechPath), raw);
}

// Ten 640-byte calls: one 4096-byte block after the seventh; end() queues the 2304 bytes left.
TEST_F(Mp3SaverTest, PcAudioIsCutIntoBlocksWithoutLoss) {
    recordWith("J2TWAV7Z", 2);
    const std::string chunk(640, '\x01');
    for (int i = 0; i < 6; ++i) saver_->saveAudio(chunk.data(), 640, 2);
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    EXPECT_TRUE(audioBlocks().empty());
    saver_->saveAudio(chunk.data(), 640, 2);
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    EXPECT_EQ(audioBlocks().size(), 1u) << "the seventh call completes a block";
    for (int i = 0; i < 3; ++i) saver_->saveAudio(chunk.data(), 640, 2);
    saver_->end();
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    const auto blocks = audioBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].length, 4096);
    EXPECT_EQ(blocks[0].type, 2);
    EXPECT_FALSE(blocks[0].flush);
    EXPECT_EQ(blocks[1].length, 2304);
    EXPECT_TRUE(blocks[1].flush);
    expectName(blocks[0].path, "-同声字幕记录.mp3");
}

// Audio outside start()..end(), null data and empty data keep nothing; end() with an empty buffer
// queues an empty block, which writes nothing.
TEST_F(Mp3SaverTest, GateAndEmptyInput) {
    std::string id = "J2TWAV7Z";
    saver_->onClientUpdateAppId(id);
    saver_->onClientUpdateAudioType(1);
    const std::string chunk(4096, 'x');
    saver_->saveAudio(chunk.data(), 4096, 1);  // before start()
    saver_->start();
    saver_->saveAudio(nullptr, 640, 1);
    saver_->saveAudio(chunk.data(), 0, 1);
    saver_->saveAudio(chunk.data(), -5, 1);
    saver_->end();
    saver_->saveAudio(chunk.data(), 4096, 1);  // after end()
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    const auto blocks = seen();
    ASSERT_EQ(blocks.size(), 2u);  // the end() block; the first is the app change marker
    EXPECT_EQ(blocks[0].length, 0);
    EXPECT_EQ(blocks[1].length, 0);
    EXPECT_FALSE(fileExists(saver_->getAudioFilePath()));
}

// The whole signal is in the file: 16 kHz mono, every input sample present at one delay, the
// tail included (the encoder is flushed at end()).
TEST_F(Mp3SaverTest, Mp3OutputDecodesToTheInput) {
    recordWith("ZWKYSPE7", 2);
    const auto input = makeSignal(16000 * 2 + 123);
    feed(saver_, asBytes(input), 2);
    saver_->end();
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    const std::string path = audioBlocks().at(0).path;
    const Decoded d = decodeMp3(path, home_);
    EXPECT_EQ(d.rate, 16000);
    EXPECT_EQ(d.channels, 1);
    ASSERT_GE(d.samples.size(), input.size());
    EXPECT_LE(d.samples.size(), input.size() + kMaxExtraSamples);
    const Match m = bestLag(input, d.samples, kMaxExtraSamples);
    EXPECT_GT(m.correlation, 0.9) << "lag " << m.lag;
    EXPECT_LE(m.lag, 2000u);
    // The last 100 ms of input is there at the same delay.
    const size_t tail = 1600;
    std::vector<int16_t> inTail(input.end() - tail, input.end());
    std::vector<int16_t> outTail(d.samples.begin() + (input.size() - tail), d.samples.end());
    const Match t = bestLag(inTail, outTail, kMaxExtraSamples);
    EXPECT_EQ(t.lag, m.lag);
    EXPECT_GT(t.correlation, 0.8);
}

// flush() mid-recording only passes the half-filled block on: the recording goes on in one
// unbroken stream (no encoder restart), so every input sample sits at one delay.
TEST_F(Mp3SaverTest, FlushKeepsOneGaplessStream) {
    recordWith("ZWKYSPE7", 2);
    const auto input = makeSignal(16000 * 2 + 77);
    const std::string bytes = asBytes(input);
    const size_t half = 2 * (16000 + 300);  // seven whole blocks and 3928 bytes
    const size_t fullBlocks = half / 4096;
    feed(saver_, bytes.substr(0, half), 2);
    saver_->flush();
    feed(saver_, bytes.substr(half), 2);
    saver_->end();
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    const auto blocks = audioBlocks();
    ASSERT_GT(blocks.size(), fullBlocks + 1);
    EXPECT_EQ(blocks[fullBlocks].length, static_cast<int>(half - fullBlocks * 4096))
        << "flush() passes the partial block on";
    EXPECT_FALSE(blocks[fullBlocks].flush) << "flush() does not end the recording";
    const Decoded d = decodeMp3(blocks[0].path, home_);
    ASSERT_EQ(d.rate, 16000);
    ASSERT_GE(d.samples.size(), input.size());
    EXPECT_LE(d.samples.size(), input.size() + kMaxExtraSamples);
    const Match whole = bestLag(input, d.samples, kMaxExtraSamples);
    EXPECT_GT(whole.correlation, 0.9);
    // The second half is at the same delay as the whole.
    const std::vector<int16_t> second(input.begin() + half / 2 + 1600, input.end());
    std::vector<int16_t> decodedSecond(d.samples.begin() + half / 2 + 1600, d.samples.end());
    const Match m = bestLag(second, decodedSecond, kMaxExtraSamples);
    EXPECT_EQ(m.lag, whole.lag);
    EXPECT_GT(m.correlation, 0.9);
}

// One recording ends, the next begins in another file: the first has its whole tail, the second
// (silence) holds nothing of the first.
TEST_F(Mp3SaverTest, NoEncoderTailCarriedIntoNextFile) {
    struct Order {
        const char* name;
        void (*finish)(AudioSaveManager*);
    } orders[] = {
        {"end", [](AudioSaveManager* s) { s->end(); }},
        {"end then reset",
         [](AudioSaveManager* s) {
             s->end();
             s->reset();
         }},
        {"app id change only", [](AudioSaveManager*) {}},
    };
    // Whole blocks only, so that no half-filled buffer (which a reset keeps for the next
    // recording) is involved: what could cross into the next file is the encoder's tail alone.
    const auto loud = makeSignal(2048 * 8);
    const std::vector<int16_t> silence(2048 * 8, 0);
    int i = 0;
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        // A saver of its own per order, with its own History folder.
        const std::string home = home_ + "/order" + std::to_string(i++);
        setenv("HOME", home.c_str(), 1);
        AudioSaveManager* saver = AudioSaveManager::newInstanceForTest();
        std::mutex pathsMutex;
        std::set<std::string> paths;
        saver->setBlockObserverForTest([&](const AudioUnitData& b) {
            std::lock_guard<std::mutex> lock(pathsMutex);
            if (b.length > 0) paths.insert(b.path);
        });
        saver->init();
        std::string loudApp = "J2TWAV7Z", silentApp = "ABCDEFGH";
        saver->onClientUpdateAppId(loudApp);
        saver->onClientUpdateAudioType(2);
        saver->prepared();
        saver->start();
        feed(saver, asBytes(loud), 2);
        order.finish(saver);
        saver->onClientUpdateAppId(silentApp);
        saver->prepared();
        saver->start();
        feed(saver, asBytes(silence), 2);
        saver->end();
        ASSERT_TRUE(saver->waitUntilIdle(20s));
        saver->setBlockObserverForTest(nullptr);
        ASSERT_EQ(paths.size(), 2u);
        for (const auto& p : paths) {
            SCOPED_TRACE(p);
            const Decoded d = decodeMp3(p, home_);
            ASSERT_EQ(d.rate, 16000);
            ASSERT_GE(d.samples.size(), loud.size());
            EXPECT_LE(d.samples.size(), loud.size() + kMaxExtraSamples);
            if (p.find("-同声字幕记录.mp3") == std::string::npos) {
                EXPECT_LT(rms(d.samples, 0, d.samples.size()), 30.0)
                    << "the silent file holds another's tail";
            } else {
                const Match m = bestLag(loud, d.samples, kMaxExtraSamples);
                EXPECT_GT(m.correlation, 0.9);
            }
        }
    }
    setenv("HOME", home_.c_str(), 1);
}

// end() and reset() in every order around recordings: every fed byte reaches a block, blocks
// completed before a reset still go to the file they were queued for, and each file decodes.
TEST_F(Mp3SaverTest, ResetAndEndInEveryOrderLoseNothing) {
    const std::vector<std::vector<const char*>> sequences = {
        {"end", "reset"}, {"reset", "end"}, {"reset", "reset"}, {"end", "end"}, {"reset"}, {"end"},
    };
    const std::string bytes = asBytes(makeSignal(5000));  // 10000 bytes: two blocks and a partial
    size_t fed = 0;
    for (const auto& seq : sequences) {
        std::string id = "J2TWAV7Z";
        saver_->onClientUpdateAppId(id);
        saver_->onClientUpdateAudioType(2);
        saver_->prepared();
        saver_->start();
        feed(saver_, bytes, 2, 700);
        fed += bytes.size();
        for (const char* op : seq) {
            if (std::string(op) == "end") saver_->end();
            if (std::string(op) == "reset") saver_->reset();
        }
    }
    saver_->prepared();
    saver_->end();  // the buffer's last bytes
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    size_t kept = 0;
    for (const auto& b : seen()) {
        if (b.length > 0) {
            EXPECT_FALSE(b.path.empty()) << "a block with audio lost its file";
        }
        kept += static_cast<size_t>(b.length);
    }
    EXPECT_EQ(kept, fed);
    const std::string path = audioBlocks().at(0).path;
    const Decoded d = decodeMp3(path, home_);
    EXPECT_EQ(d.rate, 16000);
    EXPECT_GE(d.samples.size(), fed / 2);
}

// A reset keeps what was already queued (written to its own file) and the half-filled buffer,
// whose bytes start the next recording.
TEST_F(Mp3SaverTest, ResetKeepsQueuedBlocksAndBufferedBytes) {
    recordWith("ZWKYSPE7", 1);
    const std::string a = asBytes(makeSignal(2048 + 500));  // one block queued, 1000 bytes buffered
    feed(saver_, a, 1);
    saver_->reset();
    saver_->prepared();
    saver_->start();
    feed(saver_, std::string(3096, '\0'), 1);  // completes a 4096-byte block
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    std::vector<int> lengths;
    for (const auto& b : seen()) lengths.push_back(b.length);
    EXPECT_EQ(lengths, (std::vector<int>{0, 4096, 0, 4096}));  // marker, block, reset marker, block
    saver_->end();
}

// A second init() changes nothing: the History folder stays the first one.
TEST_F(Mp3SaverTest, SecondInitChangesNothing) {
    const std::string first = saver_->getAudioFilePath();
    setenv("HOME", (home_ + "/elsewhere").c_str(), 1);
    saver_->init();
    EXPECT_EQ(saver_->getAudioFilePath(), first);
    setenv("HOME", home_.c_str(), 1);
}

lame_global_struct* noEncoder() { return nullptr; }

// Without an encoder the listener hears of it once; raw device audio is still written and PC audio
// writes nothing.
TEST(Mp3SaverNoEncoder, ListenerToldAndRawAudioStillWritten) {
    char tmpl[] = "/tmp/zent_mp3_noenc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = tmpl;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    AudioSaveManager::setEncoderFactoryForTest(&noEncoder);
    AudioSaveManager* saver = AudioSaveManager::newInstanceForTest();
    auto listener = std::make_shared<IAudioSaveListener>();
    std::vector<std::pair<int, std::string>> calls;
    listener->onAudioSaveError = [&calls](int code, std::string message) {
        calls.emplace_back(code, message);
    };
    saver->setAudioSaveCb(listener);
    saver->init();
    saver->init();
    AudioSaveManager::setEncoderFactoryForTest(nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, 1000);
    EXPECT_EQ(calls[0].second, "lame init failed");
    char out[16];
    EXPECT_LT(saver->encode(out, out, 16, reinterpret_cast<unsigned char*>(out), 16), 0);

    std::string pcApp = "ZWKYSPE7";
    saver->onClientUpdateAppId(pcApp);
    saver->onClientUpdateAudioType(2);
    saver->start();
    const std::string pcm(8192, '\x10');
    saver->saveAudio(pcm.data(), 8192, 2);
    saver->end();
    const std::string pcPath = saver->getAudioFilePath();
    std::string speech = "XSW4CA6R";
    saver->onClientUpdateAppId(speech);
    saver->start();
    saver->saveAudio("abc", 3, 0);
    saver->end();
    ASSERT_TRUE(saver->waitUntilIdle(20s));
    EXPECT_FALSE(fileExists(pcPath));
    EXPECT_EQ(readFile(saver->getAudioFilePath()), "abc");
    const std::string cmd = "rm -rf '" + home + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// Exactly one process-wide saver, however many threads ask first.
TEST(Mp3SaverInstance, OneInstanceAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<AudioSaveManager*> got(8);
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&got, i] { got[i] = AudioSaveManager::getInstance(); });
    }
    for (auto& t : threads) t.join();
    for (auto* p : got) EXPECT_EQ(p, got[0]);
    EXPECT_NE(got[0], nullptr);
}

// The capture thread feeds while the receive thread starts, ends and resets recordings: no crash,
// no race, and every file that was written decodes.
TEST_F(Mp3SaverTest, CaptureThreadRacesSessionControl) {
    std::atomic<bool> stop{false};
    const std::string bytes = asBytes(makeSignal(320));
    std::thread capture([&] {
        while (!stop.load()) {
            saver_->saveAudio(bytes.data(), static_cast<int>(bytes.size()), 2);
            saver_->saveAudio(bytes.data(), static_cast<int>(bytes.size()), 1);
            std::this_thread::sleep_for(1ms);
        }
    });
    const char* ids[] = {"J2TWAV7Z", "ZWKYSPE7", "LUPGG0KX", "ABCDEFGH"};
    for (int round = 0; round < 24; ++round) {
        std::string id = ids[round % 4];
        saver_->onClientUpdateAppId(id);
        saver_->onClientUpdateAudioType(1 + round % 2);
        saver_->prepared();
        saver_->start();
        std::this_thread::sleep_for(2ms);
        if (round % 3 == 0) saver_->reset();
        saver_->end();
        if (round % 5 == 0) saver_->flush();
    }
    stop = true;
    capture.join();
    ASSERT_TRUE(saver_->waitUntilIdle(60s));
    std::set<std::string> paths;
    for (const auto& b : seen()) {
        if (!b.path.empty() && fileExists(b.path)) paths.insert(b.path);
    }
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(decodeMp3(p, home_).rate, 16000);
    }
}

}  // namespace
