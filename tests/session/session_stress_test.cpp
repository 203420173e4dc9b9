// The session library under load, with every thread it meets busy at once: the device floods it
// with messages and switches the audio source every 50 ms, captured PCM pours in (the real capture
// library's, and more fed straight into the capture callbacks), the loopback volume keeps changing,
// and the host polls and sends all the while. Run under ThreadSanitizer as well: no report, and no
// deadlock: afterwards every road still works.
//
// The library is loaded into a child process of the test (as a host loads it), which ends with
// _exit: its threads run until the process ends, as they do in the host.
#include <dlfcn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>

#include "session_e2e_support.h"

namespace sessione2e {
namespace {

using Callback = void (*)(std::string, int);
using SetCallback = int (*)(Callback);
using InvokeInt = int (*)(const std::string&, int);
using InvokeStr = std::string (*)(const std::string&, int);
using PcmCallback = void (*)(const char*, int);

// What the host callback saw.
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> texts;
    int notifications = 0;
};
Seen* seen = new Seen;  // the library's threads may call back while the process ends

void onHost(std::string message, int) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    ++seen->notifications;
    if (message.rfind("{\"tag\":\"stress_", 0) == 0 ||
        message.find("pc_volume_notify") != std::string::npos) {
        seen->texts.push_back(message);
    }
    seen->cv.notify_all();
}

bool hostSaw(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(seen->mutex);
    return seen->cv.wait_for(lock, limit, [&] {
        for (const auto& t : seen->texts) {
            if (t.find(needle) != std::string::npos) return true;
        }
        return false;
    });
}

// The device's flood: for `seconds`, a source switch every 50 ms, results, speech starts with
// frames and stops, app changes, and odd texts; then a last switch to the sound output and a
// marker text.
std::string floodScenario(int seconds, uint64_t& lastAt) {
    std::string s;
    std::mt19937 gen(7);
    const std::string frame(120, 'a');  // 60 bytes as hex
    for (uint64_t at = 500; at < 500 + 1000u * static_cast<unsigned>(seconds); at += 10) {
        if (at % 50 == 0) {
            const int source = (at / 50) % 2 ? 1 : 2;
            s += textStep(
                at, "{\"tag\":\"" +
                        std::string(at % 150 == 0 ? "app_currVoiceStreamType" : "app_changeVoiceStreamType") +
                        "\",\"data\":{\"streamType\":" + std::to_string(source) + "}}");
        }
        switch (gen() % 8) {
            case 0:
                s += textStep(at, "{\"tag\":\"onTransText\",\"data\":{\"pr\":\"你好\",\"pgs\":" +
                                      std::string(gen() % 2 ? "true" : "false") + "}}");
                break;
            case 1:
                s += textStep(at,
                              "{\"tag\":\"onTransTranslate\",\"data\":{\"pr\":\"hi\",\"itsReqText\":\"你好\","
                              "\"langSrc\":\"zh\",\"langDst\":\"en\",\"pgs\":true}}");
                break;
            case 2:
                s += textStep(
                    at, "{\"tag\":\"onTransSentence\",\"data\":{\"recText\":\"a\",\"transText\":\"b\"}}", 3);
                break;
            case 3:
                s += textStep(at, "{\"tag\":\"tts\",\"data\":{\"state\":\"1\"}}");
                for (int k = 0; k < 3; ++k)
                    s += "{\"at\":" + std::to_string(at) + ",\"type\":4,\"hex\":\"" + frame + "\"}\n";
                break;
            case 4:
                s += textStep(at, "{\"tag\":\"tts\",\"data\":{\"state\":\"0\"}}");
                break;
            case 5:
                s += textStep(at, "{\"tag\":\"app_transServiceState\",\"data\":\"" +
                                      std::string(gen() % 2 ? "2" : "0") + "\"}");
                break;
            case 6:
                s += textStep(at, "{\"tag\":\"app_info\",\"data\":\"{\\\"appId\\\":\\\"" +
                                      std::string(gen() % 2 ? "ZWKYSPE7" : "XSW4CA6R") + "\\\"}\"}");
                s += "{\"at\":" + std::to_string(at) + ",\"type\":1,\"pattern\":640}\n";
                break;
            default:
                s += textStep(at, "{\"tag\":\"onTransStart\"}");
                s += textStep(at, std::string(500, '['));
                break;
        }
    }
    lastAt = 500 + 1000u * static_cast<unsigned>(seconds) + 500;
    s += textStep(lastAt, "{\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":2}}");
    s += textStep(lastAt, "{\"tag\":\"stress_flood_done\"}");
    return s;
}

// The last lines the capture library and the peer state left in the session's log.
std::string captureLogTail(const std::string& home) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home + "/Documents/Zentrok/Quorvane/Log", ec)) {
        all += readFile(e.path().string());
    }
    std::vector<std::string> picked;
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos) nl = all.size();
        const std::string line = all.substr(at, nl - at);
        at = nl + 1;
        if (line.find("[soundtap]") != std::string::npos || line.find("[SoundtapLib]") != std::string::npos ||
            line.find("[audiorecorder]") != std::string::npos || line.find("eventId") != std::string::npos) {
            picked.push_back(line);
        }
    }
    std::string tail;
    for (size_t i = picked.size() > 60 ? picked.size() - 60 : 0; i < picked.size(); ++i)
        tail += picked[i] + "\n";
    return tail;
}

class SessionStressTest : public SessionE2ETest {
protected:
    void runStress();
};

// The library runs in a child process of the test's: its output switcher ends only once its parent
// has ended, and the test waits for the switcher too.
TEST_F(SessionStressTest, EveryThreadBusyAtOnceThenEveryRoadStillWorks) {
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        runStress();
        fflush(nullptr);
        // The library's threads run until the process ends: no static destruction under them.
        _exit(HasFailure() ? 1 : 0);
    }
    std::vector<pid_t> switchers;
    int status = 0;
    bool ended = false;
    const auto deadline = Clock::now() + 380s;
    while (!ended && Clock::now() < deadline) {
        for (pid_t k : childrenOf(child)) {
            if (std::find(switchers.begin(), switchers.end(), k) == switchers.end()) switchers.push_back(k);
        }
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the stress run did not end within its deadline";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the stress run failed (its output is above)";
    }
    for (pid_t pid : switchers) {
        if (!eventually([pid] { return !processAlive(pid); }, 10000ms)) kill(pid, SIGKILL);
    }
}

void SessionStressTest::runStress() {
    uint64_t lastAt = 0;
    ASSERT_TRUE(device_.start(root_.path(), floodScenario(6, lastAt))) << device_.stderrText();
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    setenv("ZENT_HID_VIRTUAL_SOCKET", device_.socket().c_str(), 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);

    void* lib = dlopen((zent::test::outDir() + "/libbusiness.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto setCallback = reinterpret_cast<SetCallback>(dlsym(lib, "bridge_set_callback_func"));
    auto invokeInt = reinterpret_cast<InvokeInt>(dlsym(lib, "bridge_invoke_int"));
    auto invokeStr = reinterpret_cast<InvokeStr>(dlsym(lib, "bridge_invoke_str"));
    auto speakerPcm = reinterpret_cast<PcmCallback>(dlsym(lib, "_Z25onSpeakerAudioDataCapturePKci"));
    auto micPcm = reinterpret_cast<PcmCallback>(dlsym(lib, "_Z21onMicAudioDataCapturePKci"));
    ASSERT_TRUE(setCallback && invokeInt && invokeStr && speakerPcm && micPcm);

    setCallback(onHost);
    ASSERT_EQ(invokeInt("hid_pipe_setup", 0), 0);

    std::atomic<bool> flooding{true};
    std::atomic<long> polls{0}, chunks{0};
    std::vector<std::thread> load;
    // The host: polls the queue, asks for the link state, sends texts and commands, re-registers
    // its callback.
    load.emplace_back([&] {
        for (int i = 0; flooding.load(); ++i) {
            invokeStr("GetHidMsg()", 0);
            invokeInt("hid_pipe_isWorking", 0);
            invokeInt("hid_opposite_isWorking", 0);
            if (i % 50 == 0) invokeInt("{\"tag\":\"pc_host\",\"i\":" + std::to_string(i) + "}", 2);
            if (i % 70 == 0) invokeInt("host_cmd", 3);
            if (i % 90 == 0) invokeInt("hid_pipe_setup", 0);
            if (i % 110 == 0) setCallback(onHost);
            ++polls;
            std::this_thread::sleep_for(1ms);
        }
    });
    // Captured PCM fed straight in, both sources, faster than real time.
    load.emplace_back([&] {
        std::string pcm(3200, '\0');
        for (size_t i = 0; i < pcm.size() / 2; ++i) {
            const auto v =
                static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
            std::memcpy(&pcm[2 * i], &v, 2);
        }
        std::mt19937 gen(3);
        while (flooding.load()) {
            const int n = 2 * static_cast<int>(gen() % 1600) + 2;
            (gen() % 2 ? speakerPcm : micPcm)(pcm.data(), n);
            ++chunks;
            std::this_thread::sleep_for(2ms);
        }
    });
    // The user keeps moving the loopback's volume.
    load.emplace_back([&] {
        for (int i = 0; flooding.load(); ++i) {
            pactl({"set-sink-volume", "zentrok_audio_device", i % 2 ? "20%" : "90%"});
            std::this_thread::sleep_for(150ms);
        }
    });

    const bool floodDone = hostSaw("stress_flood_done", std::chrono::milliseconds(lastAt + 180000));
    flooding.store(false);
    for (auto& t : load) t.join();
    ASSERT_TRUE(floodDone) << "the flood's last text never reached the host";
    EXPECT_GT(polls.load(), 100);
    EXPECT_GT(chunks.load(), 100);

    // No deadlock: the capture worker takes its queued starts and stops in order and drops none,
    // so once it has worked through them, the last switch (to the sound output) is the capture
    // that runs. Audio played into the loopback then goes up to the device again.
    const size_t blocksBefore = device_.framesOfType(1).size();
    const bool uplink =
        eventually([&] { return device_.framesOfType(1).size() > blocksBefore + 20; }, 150000ms);
    EXPECT_TRUE(uplink) << "no uplink after the flood; the end of the capture library's log:\n"
                        << captureLogTail(home_);

    // The device's messages still reach the host, and the host's reach the device.
    invokeInt("{\"tag\":\"stress_host_done\"}", 2);
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& f : device_.framesOfType(2)) {
                if (f.text() == "{\"tag\":\"stress_host_done\"}") return true;
            }
            return false;
        },
        60000ms));
    EXPECT_EQ(invokeInt("hid_pipe_isWorking", 0), 1);
    invokeInt("hid_pipe_giveup", 0);
}

}  // namespace
}  // namespace sessione2e
