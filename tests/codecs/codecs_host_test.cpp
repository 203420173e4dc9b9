// The codec and player libraries as a host loads them from the deliverables folder.
#include <SDL3/SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CodecTestSupport.h"
#include "SdlRawFormat.h"
#include "SpeexSpeech.h"
#include "TestPaths.h"
#include "marlivoxOpus/marlivoxOpus.h"
#include "speexdeck/speexdeck.h"

namespace {

using namespace zent::test::codecs;

struct Library {
    void* handle;
    explicit Library(const std::string& name)
        : handle(dlopen((zent::test::outDir() + "/" + name).c_str(), RTLD_NOW)) {}
    ~Library() {
        if (handle) dlclose(handle);
    }
};

TEST(CodecLibraries, ExportExactlyTheirInterface) {
    Library opus("libmarlivoxOpus.so");
    ASSERT_NE(opus.handle, nullptr) << dlerror();
    for (const char* name : {"marlivoxOpusEncodeInit", "marlivoxOpusEncode", "marlivoxOpusEncoderRelease",
                             "marlivoxOpusDecodeInit", "marlivoxOpusDecode", "marlivoxOpusDecoderRelease"}) {
        EXPECT_NE(dlsym(opus.handle, name), nullptr) << name;
    }
    Library deck("libspeexdeck.so");
    ASSERT_NE(deck.handle, nullptr) << dlerror();
    for (const char* name :
         {"SpeexEncodeInit", "SpeexEncode", "SpeexEncodeFini", "SpeexDecodeInit", "SpeexDecode",
          "SpeexDecodeFini", "_ZN9SpeexDeckC1Ev", "_ZN9SpeexDeckD1Ev", "_ZN9SpeexDeck4InitEii",
          "_ZN9SpeexDeck13FeedSpeexDataERSt6vectorIcSaIcEE", "_ZN9SpeexDeck4StopEv"}) {
        EXPECT_NE(dlsym(deck.handle, name), nullptr) << name;
    }
    // The decoder and the streamer stay inside the library.
    for (const char* name : {"_ZN12SpeexDecoder4InitEv", "_ZN13AudioStreamer5CloseEv"}) {
        EXPECT_EQ(dlsym(deck.handle, name), nullptr) << name;
    }
    // SDL3 travels beside the libraries.
    struct stat st {};
    EXPECT_EQ(0, stat((zent::test::outDir() + "/libSDL3.so.0").c_str(), &st));
}

// The host's SIGTERM still ends it once the player has brought SDL up.
TEST(SpeexDeckInAHost, SigtermStillEndsTheHost) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        SpeexDeck deck;
        const char ok = deck.Init(16000, 1) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(3);
        for (int i = 0; i < 200; ++i) usleep(50 * 1000);  // bounded: 10 s
        _exit(4);
    }
    close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&pfd, 1, 30000));
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
}

// True while SDL's audio device thread sleeps in a write to a full pipe or FIFO.
bool deviceThreadBlockedOnPipe() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name, syscall, wchan, stat;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.rfind("SDLAudioP", 0) != 0) continue;
        std::ifstream(task.path() / "syscall") >> syscall;
        std::ifstream(task.path() / "wchan") >> wchan;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        const auto close = stat.rfind(')');
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        // wchan reads "0" where the kernel hides symbol names.
        if (syscall == "1" && state == 'S' && (wchan.find("pipe_write") != std::string::npos || wchan == "0"))
            return true;
    }
    return false;
}

// Speech from the device's frames through SDL's disk driver into a file. The device may run in a
// format of its own, so the file is converted back with sox and compared by correlation.
TEST(SpeexDeckInAHost, SpeechReachesTheDiskDriver) {
#if defined(__SANITIZE_THREAD__)
    // SDL's disk device keeps its own clock; ThreadSanitizer slows the feeding side so much that
    // the device runs dry between frames. The plain and ASan runs check the sound; the player's
    // threading is checked under TSan by its unit tests.
    GTEST_SKIP() << "audio timing test: not run under ThreadSanitizer";
#endif
    TempDir dir;
    const std::string file = dir.path() + "/device.raw";
    // The driver writes into a FIFO that this test drains. While the frames are queued the test
    // stops reading until SDL's device thread sleeps on the full FIFO, so however slowly this
    // process runs, the speech reaches the device without an underrun gap.
    const std::string fifo = dir.path() + "/device.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int rfd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rfd, 0);
    signal(SIGPIPE, SIG_IGN);
    setenv("SDL_AUDIO_DRIVER", "disk", 1);
    setenv("SDL_AUDIO_DISK_OUTPUT_FILE", fifo.c_str(), 1);
    setenv("SDL_AUDIO_DISK_TIMESCALE", "0.25", 1);

    // 1.5 s of speech as 60-byte frames, and libspeex's own decoding of them.
    zent::test::SpeexSpeech speech = zent::test::makeSpeexSpeech(75, 0);
    std::vector<std::vector<char>>& frames = speech.frames;
    const std::vector<int16_t>& expected = speech.pcm;
    for (const auto& f : frames) ASSERT_EQ(f.size(), 60u);

    SpeexDeck deck;
    std::vector<char> written;
    std::mutex writtenMutex;
    std::atomic<bool> paused{false}, stopped{false};
    std::thread reader([&] {
        char buf[8192];
        while (!stopped) {
            if (paused) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            pollfd pfd{rfd, POLLIN, 0};
            if (poll(&pfd, 1, 50) == 0) continue;
            const ssize_t n = read(rfd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n < 0) continue;
            std::lock_guard<std::mutex> lock(writtenMutex);
            written.insert(written.end(), buf, buf + n);
        }
    });
    // Whatever happens below, the player stops while the FIFO is still drained: SDL's device thread
    // holds the device's lock while it waits on the FIFO.
    struct Finish {
        std::function<void()> run;
        ~Finish() { run(); }
    } finish{[&] {
        paused = false;
        deck.Stop();
        stopped = true;
        if (reader.joinable()) reader.join();
        close(rfd);
    }};
    auto drained = [&] {
        std::lock_guard<std::mutex> lock(writtenMutex);
        return written.size();
    };

    ASSERT_TRUE(deck.Init(16000, 1));
    paused = true;
    const auto blockDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!deviceThreadBlockedOnPipe() && std::chrono::steady_clock::now() < blockDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(deviceThreadBlockedOnPipe()) << "SDL's device thread never waited on the FIFO";
    int pending = 0;
    ASSERT_EQ(0, ioctl(rfd, FIONREAD, &pending));
    const size_t before = drained() + static_cast<size_t>(pending);
    for (auto& f : frames) deck.FeedSpeexData(f);
    paused = false;

    SDL_AudioSpec device{};
    int sampleFrames = 0;
    ASSERT_TRUE(SDL_GetAudioDeviceFormat(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &device, &sampleFrames))
        << SDL_GetError();
    // Wait until the device has written the speech and a little more (bounded).
    const size_t bytesPerSecond =
        static_cast<size_t>(device.freq) * device.channels * SDL_AUDIO_BYTESIZE(device.format);
    const size_t want = before + bytesPerSecond * (expected.size() + 8000) / 16000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && drained() < want) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    deck.Stop();
    stopped = true;
    reader.join();
    ASSERT_GE(written.size(), want);
    {
        std::ofstream raw(file, std::ios::binary);
        raw.write(written.data(), static_cast<std::streamsize>(written.size()));
    }

    const std::string converted = dir.path() + "/back.raw";
    const auto conversion = zent::test::convertTo16kMono(file, zent::test::rawFormatOf(device), converted);
    ASSERT_TRUE(conversion.exitedWith(0)) << conversion.describe();
    const std::vector<int16_t> played = zent::test::readSamples16(converted);

    // Align on the first loud sample, then take the best nearby lag (resampler delay).
    auto firstLoud = [](const std::vector<int16_t>& s) {
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] > 2000 || s[i] < -2000) return static_cast<long>(i);
        }
        return -1L;
    };
    const long a = firstLoud(expected), b = firstLoud(played);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const auto e = toDouble(expected), p = toDouble(played);
    double best = 0;
    for (long lag = b - a - 64; lag <= b - a + 64; ++lag) best = std::max(best, correlation(e, p, lag));
    EXPECT_GT(best, 0.95) << "device format " << SDL_GetAudioFormatName(device.format) << " " << device.freq
                          << " Hz " << device.channels << " ch";
}

}  // namespace
