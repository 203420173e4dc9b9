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
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioSaveManager.h"
#include "EnvGuard.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "ToneAnalysis.h"
#include "record_test_support.h"

namespace {

using namespace std::chrono_literals;

// LAME's encoder delay and the decoder's delay plus the padding of the last frames.
constexpr size_t kMaxExtraSamples = 576 * 4 + 1105;

using recordtest::localNow;
using zent::test::readFile;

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
    if (!zent::test::runProgram({"mpg123", "-q", "--no-gapless", "-w", wav, mp3}).exitedWith(0)) return d;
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

// Normalised correlation of n input samples with n decoded ones. Plain arithmetic on the test
// thread's own data: the race detector has nothing to see here and would only slow it down.
__attribute__((no_sanitize("thread"))) double correlation(const int16_t* x, const int16_t* y, size_t n) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < n; ++i) {
        xy += static_cast<double>(x[i]) * y[i];
        xx += static_cast<double>(x[i]) * x[i];
        yy += static_cast<double>(y[i]) * y[i];
    }
    return (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
}

Match bestLag(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, size_t maxLag,
              size_t minLag = 0) {
    Match best;
    for (size_t lag = minLag; lag <= maxLag && lag + input.size() <= decoded.size(); ++lag) {
        const double c = correlation(input.data(), decoded.data() + lag, input.size());
        if (c > best.correlation) best = {lag, c};
    }
    return best;
}

// The decoded stream holds the whole input at one delay, its last 100 ms included.
void expectWholeInput(const std::vector<int16_t>& input, const Decoded& d) {
    EXPECT_EQ(d.rate, 16000);
    EXPECT_EQ(d.channels, 1);
    ASSERT_GE(d.samples.size(), input.size());
    EXPECT_LE(d.samples.size(), input.size() + kMaxExtraSamples);
    const Match m = bestLag(input, d.samples, kMaxExtraSamples);
    EXPECT_GT(m.correlation, 0.9) << "lag " << m.lag;
    EXPECT_LE(m.lag, 2000u);
    const size_t tail = 1600;
    std::vector<int16_t> inTail(input.end() - tail, input.end());
    std::vector<int16_t> outTail(d.samples.begin() + (input.size() - tail), d.samples.end());
    const Match t = bestLag(inTail, outTail, kMaxExtraSamples);
    EXPECT_EQ(t.lag, m.lag);
    EXPECT_GT(t.correlation, 0.8);
}

struct SeenBlock {
    int length;
    int type;
    std::string path;
    EncoderFlush flush;
    std::string data;
};

class Mp3SaverTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("TZ", "Asia/Shanghai");
        home_ = tmp_.path();
        env_.set("HOME", home_);
        env_.set("XDG_CONFIG_HOME", home_ + "/config");
        env_.unset("XDG_DOCUMENTS_DIR");
        minuteBefore_ = localNow("%Y-%m-%d %H-%M");
        saver_ = AudioSaveManager::newInstanceForTest();
        saver_->setBlockObserverForTest([this](const AudioUnitData& b) {
            std::lock_guard<std::mutex> lock(seenMutex_);
            seen_.push_back({b.length, b.type, b.path, b.flush, std::string(b.data.get(), b.length)});
        });
        // An ended recording is completed as soon as the worker is idle; the tests that are about
        // the resume window set it themselves.
        saver_->setResumeWindowForTest(0ms);
        saver_->init();
    }

    void TearDown() override {
        EXPECT_TRUE(saver_->waitUntilIdle(20s));
        saver_->setBlockObserverForTest(nullptr);  // the saver outlives the fixture
    }

    std::string historyDir() const { return home_ + "/Documents/Zentrok/Quorvane/History/"; }

    // The name for the current minute; a minute (hour, day) that turns during the test is accepted.
    void expectName(const std::string& path, const std::string& suffix) {
        const std::string after = localNow("%Y-%m-%d %H-%M");
        EXPECT_TRUE(recordtest::matchesAroundNow(path, historyDir() + "<T>" + suffix, minuteBefore_, after))
            << path << "\nvs " << historyDir() + minuteBefore_ + suffix;
    }

    std::vector<SeenBlock> seen() {
        std::lock_guard<std::mutex> lock(seenMutex_);
        return seen_;
    }

    // The blocks that carried audio (not the empty ones that only end a recording or a pause).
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

    zent::test::EnvGuard env_;
    zent::test::TempDir tmp_{"zent-mp3"};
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
    EXPECT_EQ(blocks[0].flush, EncoderFlush::None);
    EXPECT_EQ(blocks[1].length, 2304);
    EXPECT_EQ(blocks[1].flush, EncoderFlush::NoGap) << "end() pauses the stream";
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
    EXPECT_TRUE(audioBlocks().empty());
    size_t endBlocks = 0;
    for (const auto& b : seen()) endBlocks += b.flush == EncoderFlush::NoGap ? 1 : 0;
    EXPECT_EQ(endBlocks, 1u) << "end() queues its block, empty or not";
    EXPECT_FALSE(fileExists(saver_->getAudioFilePath()));
}

// The whole signal is in the file: 16 kHz mono, every input sample present at one delay, the
// tail included (the recording is completed once no start() follows its end()).
TEST_F(Mp3SaverTest, Mp3OutputDecodesToTheInput) {
    recordWith("ZWKYSPE7", 2);
    const auto input = makeSignal(16000 * 2 + 123);
    feed(saver_, asBytes(input), 2);
    saver_->end();
    ASSERT_TRUE(saver_->waitUntilIdle(20s));
    const std::string path = audioBlocks().at(0).path;
    expectWholeInput(input, decodeMp3(path, home_));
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
    EXPECT_EQ(blocks[fullBlocks].flush, EncoderFlush::None) << "flush() does not end the recording";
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

// One recording ends, the next begins in another file: the first has all its audio (its last,
// half-filled block and the encoder's tail), the second (silence) holds nothing of the first.
TEST_F(Mp3SaverTest, NothingOfOneRecordingCarriedIntoTheNextFile) {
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
        {"reset", [](AudioSaveManager* s) { s->reset(); }},
        {"app id change only", [](AudioSaveManager*) {}},
    };
    // Not whole blocks: 700 samples wait in the buffer when the recording is ended.
    const auto loud = makeSignal(2048 * 8 + 700);
    const std::vector<int16_t> silence(2048 * 8, 0);
    int i = 0;
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        // A saver of its own per order, with its own History folder. Its window is long, so that
        // only the session's own calls end the first recording.
        const std::string home = home_ + "/order" + std::to_string(i++);
        setenv("HOME", home.c_str(), 1);
        AudioSaveManager* saver = AudioSaveManager::newInstanceForTest();
        saver->setResumeWindowForTest(1h);
        auto paths = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
        saver->setBlockObserverForTest([paths](const AudioUnitData& b) {
            std::lock_guard<std::mutex> lock(paths->first);
            if (b.length > 0) paths->second.insert(b.path);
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
        saver->setResumeWindowForTest(0ms);
        ASSERT_TRUE(saver->waitUntilIdle(20s));
        saver->setBlockObserverForTest(nullptr);
        ASSERT_EQ(paths->second.size(), 2u);
        for (const auto& p : paths->second) {
            SCOPED_TRACE(p);
            const Decoded d = decodeMp3(p, home_);
            if (p.find("-同声字幕记录.mp3") == std::string::npos) {
                ASSERT_EQ(d.rate, 16000);
                ASSERT_GE(d.samples.size(), silence.size());
                EXPECT_LE(d.samples.size(), silence.size() + kMaxExtraSamples);
                EXPECT_LT(zent::test::rms(d.samples), 30.0) << "the silent file holds another's audio";
            } else {
                expectWholeInput(loud, d);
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

// reset() and a new app id end the recording with every byte it captured: blocks already queued
// and the half-filled buffers (microphone, then speaker) go to the old file, ahead of its final
// flush; the next recording begins with its own audio only.
TEST_F(Mp3SaverTest, ResetAndAppChangeQueueBufferedBytesIntoTheOldFile) {
    struct Case {
        const char* name;
        void (*finish)(AudioSaveManager*);
        const char* newSuffix;
    } cases[] = {
        {"reset", [](AudioSaveManager* s) { s->reset(); }, "-同声字幕记录.mp3"},
        {"app id change",
         [](AudioSaveManager* s) {
             std::string other = "ABCDEFGH";
             s->onClientUpdateAppId(other);
         },
         ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recordWith("ZWKYSPE7", 1);
        const std::string oldPath = saver_->getAudioFilePath();
        const size_t before = seen().size();
        feed(saver_, std::string(4096 + 1000, 'm'), 1);  // one block queued, 1000 bytes held
        feed(saver_, std::string(700, 's'), 2);          // the old stream's last chunk after a switch
        c.finish(saver_);
        saver_->prepared();
        saver_->start();
        feed(saver_, std::string(3096, 'n'), 1);
        saver_->end();
        ASSERT_TRUE(saver_->waitUntilIdle(20s));
        const auto all = seen();
        std::vector<SeenBlock> blocks(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        std::vector<std::string> order;
        for (const auto& b : blocks) {
            if (b.length > 0) order.push_back(b.data.substr(0, 1) + std::to_string(b.length));
            if (b.flush == EncoderFlush::Complete && b.path == oldPath && order.size() < 4)
                order.push_back("F");
        }
        EXPECT_EQ(order, (std::vector<std::string>{"m4096", "m1000", "s700", "F", "n3096"}));
        for (const auto& b : blocks) {
            if (b.length == 0) continue;
            if (b.data[0] == 'n') {
                EXPECT_EQ(b.data, std::string(3096, 'n')) << "the new recording begins with old audio";
                expectName(b.path, c.newSuffix);
            } else {
                EXPECT_EQ(b.path, oldPath);
            }
        }
        std::string none;
        saver_->onClientUpdateAppId(none);
        ASSERT_TRUE(saver_->waitUntilIdle(20s));
    }
}

// A pause inside one recording, end() then start() in the same file: within the resume window the
// stream goes on unbroken (the file decodes to exactly as many samples as the same signal recorded
// without a pause, every part at the delay of the whole); past it, the stream is completed at the
// pause (every part whole, its last 100 ms included) and start() begins a new one.
TEST_F(Mp3SaverTest, PauseAndResumeWithinTheWindowKeepOneGaplessStream) {
    const auto input = makeSignal(16000 * 2 + 77);
    const std::string bytes = asBytes(input);
    // Pauses mid-block, so that end() passes a partial block on each time.
    const size_t cuts[] = {0, 2 * (10000 + 300), 2 * (21000 + 1111), bytes.size()};
    for (const bool withinWindow : {true, false}) {
        SCOPED_TRACE(withinWindow ? "within the window" : "past the window");
        saver_->setResumeWindowForTest(withinWindow ? 1h : 0ms);
        recordWith("ABCDEFGH", 2);  // the reference: no pause, a file of its own
        const std::string refPath = saver_->getAudioFilePath();
        feed(saver_, bytes, 2);
        saver_->end();
        recordWith("ZWKYSPE7", 2);
        const std::string pausedPath = saver_->getAudioFilePath();
        for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
            if (k > 0) saver_->start();
            feed(saver_, bytes.substr(cuts[k], cuts[k + 1] - cuts[k]), 2);
            saver_->end();
        }
        saver_->setResumeWindowForTest(0ms);
        ASSERT_TRUE(saver_->waitUntilIdle(20s));
        const Decoded ref = decodeMp3(refPath, home_);
        const Decoded paused = decodeMp3(pausedPath, home_);
        ASSERT_EQ(paused.rate, 16000);
        ASSERT_GE(paused.samples.size(), input.size());
        const Match whole = bestLag(input, paused.samples, kMaxExtraSamples);
        if (withinWindow) {
            EXPECT_EQ(paused.samples.size(), ref.samples.size()) << "samples were inserted at a pause";
            EXPECT_GT(whole.correlation, 0.9);
        }
        size_t lag = 0;
        for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
            SCOPED_TRACE(k);
            const size_t from = cuts[k] / 2, to = cuts[k + 1] / 2;
            const std::vector<int16_t> part(input.begin() + from, input.begin() + to);
            const std::vector<int16_t> decodedPart(paused.samples.begin() + from, paused.samples.end());
            // A new stream can only fall further behind.
            const Match m = bestLag(part, decodedPart, lag + kMaxExtraSamples, lag);
            EXPECT_GT(m.correlation, 0.9);
            if (withinWindow) {
                EXPECT_EQ(m.lag, whole.lag);
            } else if (k > 0) {
                EXPECT_GT(m.lag, lag) << "start() continued a completed stream";
            }
            const std::vector<int16_t> tail(part.end() - 1600, part.end());
            const std::vector<int16_t> decodedTail(decodedPart.begin() + (part.size() - 1600),
                                                   decodedPart.end());
            const Match t = bestLag(tail, decodedTail, m.lag);
            EXPECT_EQ(t.lag, m.lag) << "the part's last 100 ms are missing";
            EXPECT_GT(t.correlation, 0.8);
            lag = m.lag;
        }
        std::string none;
        saver_->onClientUpdateAppId(none);
        ASSERT_TRUE(saver_->waitUntilIdle(20s));
        unlink(refPath.c_str());
        unlink(pausedPath.c_str());
    }
}

// Real time, with the window as shipped: with no start() after end(), the worker completes the
// recording on its own two seconds after end(), so its tail is in the file without a next one.
TEST_F(Mp3SaverTest, EndWithoutStartCompletesTheRecordingAfterTwoSeconds) {
    AudioSaveManager* saver = AudioSaveManager::newInstanceForTest();
    struct Completion {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::chrono::steady_clock::time_point> at;
    };
    auto done = std::make_shared<Completion>();
    saver->setBlockObserverForTest([done](const AudioUnitData& b) {
        if (b.flush != EncoderFlush::Complete || b.path.empty()) return;
        std::lock_guard<std::mutex> lock(done->mutex);
        done->at.push_back(std::chrono::steady_clock::now());
        done->cv.notify_all();
    });
    saver->init();
    std::string app = "ZWKYSPE7";
    saver->onClientUpdateAppId(app);
    saver->onClientUpdateAudioType(2);
    saver->prepared();
    const std::string path = saver->getAudioFilePath();
    saver->start();
    const auto input = makeSignal(16000 + 555);
    feed(saver, asBytes(input), 2);
    const auto endedAt = std::chrono::steady_clock::now();
    saver->end();
    {
        std::unique_lock<std::mutex> lock(done->mutex);
        ASSERT_TRUE(done->cv.wait_for(lock, 20s, [&] { return !done->at.empty(); }));
        EXPECT_GE(done->at.front() - endedAt, 2s) << "completed before the window was over";
        EXPECT_EQ(done->at.size(), 1u);
    }
    ASSERT_TRUE(saver->waitUntilIdle(20s));
    saver->setBlockObserverForTest(nullptr);
    expectWholeInput(input, decodeMp3(path, home_));
}

// Writing fails for a while: the History folder cannot hold files when a recording begins, or the
// disk fills up in the middle of one so that a write is cut short. One log line names the file and
// the reason when writing starts to fail, one says when it works again; the file only ever takes
// whole frames, so the decoder has nothing to complain of, and what was recorded before and after
// the failure is in it.
TEST_F(Mp3SaverTest, WriteFailuresAreLoggedOnceAndTheFileDecodesCleanly) {
    recordtest::FileSizeCap sizeCap;
    struct Case {
        const char* name;
        const char* appId;
        size_t samplesBefore;
        std::function<bool(const std::string& file, const std::string& folder)> breakWriting;
        std::function<void(const std::string& folder)> repair;
        const char* reason;
    } cases[] = {
        {"History folder unusable", "J2TWAV7Z", 0,
         [](const std::string&, const std::string& folder) { return recordtest::blockFolder(folder); },
         [](const std::string& folder) { recordtest::unblockFolder(folder); }, "Not a directory"},
        // Mid-recording the folder is moved away (the open file with it) and a file takes its
        // place; then the folder comes back.
        {"History folder gone mid-recording", "LUPGG0KX", 16000,
         [](const std::string&, const std::string& folder) {
             return rename(folder.c_str(), (folder + ".away").c_str()) == 0 &&
                    recordtest::blockFolder(folder);
         },
         [](const std::string& folder) {
             recordtest::unblockFolder(folder);
             rename((folder + ".away").c_str(), folder.c_str());
         },
         "Not a directory"},
        // The next block's frames are cut short after 100 bytes.
        {"disk full", "ABCDEFGH", 16000,
         [&](const std::string& file, const std::string&) {
             struct stat st {};
             return stat(file.c_str(), &st) == 0 && sizeCap.cap(static_cast<rlim_t>(st.st_size) + 100);
         },
         [&](const std::string&) { sizeCap.lift(); }, "File too large"},
    };
    const std::string folder = historyDir().substr(0, historyDir().size() - 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recordWith(c.appId, 2);
        const std::string path = saver_->getAudioFilePath();
        const auto before = makeSignal(c.samplesBefore);
        const auto lost = makeSignal(16000);
        const auto after = makeSignal(16000 + 345);
        recordtest::StderrCapture capture;
        feed(saver_, asBytes(before), 2);
        const bool idleBefore = saver_->waitUntilIdle(20s);
        const bool broken = c.breakWriting(path, folder);
        feed(saver_, asBytes(lost), 2);
        const bool idleBroken = saver_->waitUntilIdle(20s);
        c.repair(folder);
        feed(saver_, asBytes(after), 2);
        saver_->end();
        ASSERT_TRUE(saver_->waitUntilIdle(20s));
        const std::string log = capture.text();
        ASSERT_TRUE(idleBefore && broken && idleBroken);
        EXPECT_EQ(recordtest::linesWith(log, path),
                  (std::vector<std::string>{"I [AUDIO_SAVE] cannot write " + path + ": " + c.reason,
                                            "I [AUDIO_SAVE] " + path + " is written again"}))
            << log;
        EXPECT_EQ(recordtest::mpg123Complaints(path), "");
        const Decoded d = decodeMp3(path, home_);
        ASSERT_EQ(d.rate, 16000);
        ASSERT_GE(d.samples.size(), after.size());
        if (!before.empty()) {
            const std::vector<int16_t> head(before.begin(), before.begin() + 8000);
            EXPECT_GT(bestLag(head, d.samples, kMaxExtraSamples).correlation, 0.9)
                << "audio before the failure";
        }
        // The file ends with all of the audio fed after the failure, its last 100 ms included.
        const size_t endLength = std::min(d.samples.size(), after.size() + kMaxExtraSamples);
        const std::vector<int16_t> end(d.samples.end() - static_cast<std::ptrdiff_t>(endLength),
                                       d.samples.end());
        const Match m = bestLag(after, end, kMaxExtraSamples);
        EXPECT_GT(m.correlation, 0.9) << "audio after the failure";
        const std::vector<int16_t> tail(after.end() - 1600, after.end());
        const std::vector<int16_t> endTail(end.begin() + static_cast<std::ptrdiff_t>(after.size() - 1600),
                                           end.end());
        EXPECT_EQ(bestLag(tail, endTail, m.lag).lag, m.lag) << "the last 100 ms are missing";
    }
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
    zent::test::EnvGuard env;
    zent::test::TempDir tmp("zent-mp3-noenc");
    const std::string home = tmp.path();
    env.set("HOME", home);
    env.set("XDG_CONFIG_HOME", home + "/config");
    AudioSaveManager::setEncoderFactoryForTest(&noEncoder);
    AudioSaveManager* saver = AudioSaveManager::newInstanceForTest();
    saver->setResumeWindowForTest(0ms);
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
    std::string speech = "XSW4CA6R";
    saver->onClientUpdateAppId(speech);
    saver->start();
    saver->saveAudio("abc", 3, 0);
    saver->end();
    ASSERT_TRUE(saver->waitUntilIdle(20s));
    // File names carry the time they were made, so the folder is listed rather than a name
    // computed again (the second may have turned since).
    std::vector<std::string> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(home + "/Documents/Zentrok/Quorvane/History")) {
        files.push_back(entry.path().string());
    }
    ASSERT_EQ(files.size(), 1u) << "only the speech recording's file is written";
    EXPECT_NE(files[0].find("-演讲记录.mp3"), std::string::npos) << files[0];
    EXPECT_EQ(readFile(files[0]), "abc");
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
