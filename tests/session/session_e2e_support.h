// The session end to end: the session library loaded by a host program (tools/hosttool, which
// prints every notification as a line), the device simulator on the virtual HID socket, and a
// private sound server. Every process a test starts is ended by the test, by its id, and waited
// for; every wait has a deadline.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <speex/speex.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "DevsimRecord.h"
#include "Eventually.h"
#include "Files.h"
#include "PulseServerFixture.h"
#include "TestPaths.h"
#include "device_protocol.h"

namespace sessione2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zent::test::eventually;
using zent::test::readFile;

inline double monoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A text as hosttool --exact prints it.
inline std::string exact(const std::string& text) {
    std::string s;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            s += "\\\\";
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\r') {
            s += "\\r";
        } else if (u < 0x20) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", u);
            s += hex;
        } else {
            s += c;
        }
    }
    return s;
}

// A short folder of the test's own (socket paths must stay short), removed at the end.
class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/zs-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d != nullptr ? d : "";
    }
    ~TempRoot() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

using Child = zent::test::ChildProcess;

// Processes whose parent is `parent` (the capture library's output switcher is the host's child).
inline std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> kids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return kids;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            state != 'Z') {
            kids.push_back(pid);
        }
    }
    closedir(proc);
    return kids;
}

inline bool processAlive(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One line that the host program printed.
struct HostLine {
    double t;  // the host's monotonic clock, ms
    std::string text;
};

// The host program with the session library loaded in it.
class Host {
public:
    ~Host() { stop(); }

    bool start(const std::string& root, const std::vector<std::string>& env,
               std::vector<std::string> extraArgs = {}) {
        root_ = root;
        std::vector<std::string> argv = {zent::test::outDir() + "/hosttool", "--timestamps", "--exact",
                                         "--library-output", root + "/library-output.txt"};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        zent::test::ChildOptions options;
        options.env = env;
        options.pipeStdin = options.pipeStdout = true;
        options.stderrFile = root + "/host-stderr.txt";
        if (!child_.start(argv, options)) return false;
        reader_ = std::thread([this] { readLines(); });
        return true;
    }

    pid_t pid() const { return child_.pid(); }

    void send(const std::string& line) {
        const std::string l = line + "\n";
        size_t at = 0;
        while (at < l.size()) {
            const ssize_t n = write(child_.stdinFd(), l.data() + at, l.size() - at);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

    std::vector<HostLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // The notifications (type and text as --exact prints it), in order.
    std::vector<std::pair<int, std::string>> notifications() {
        std::vector<std::pair<int, std::string>> out;
        for (const HostLine& l : lines()) {
            if (l.text.rfind("host <- [", 0) != 0) continue;
            const size_t close = l.text.find("] ");
            if (close == std::string::npos) continue;
            out.emplace_back(atoi(l.text.c_str() + 9), l.text.substr(close + 2));
        }
        return out;
    }
    std::vector<std::string> notificationTexts() {
        std::vector<std::string> out;
        for (auto& n : notifications()) out.push_back(n.second);
        return out;
    }

    // Waits for a line for which pred holds; the line, or nullopt at the deadline.
    std::optional<HostLine> waitFor(const std::function<bool(const std::string&)>& pred,
                                    std::chrono::milliseconds limit, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<HostLine> found;
        cv_.wait_for(lock, limit, [&] {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (pred(lines_[i].text)) {
                    found = lines_[i];
                    return true;
                }
            }
            return closed_;
        });
        return found;
    }
    std::optional<HostLine> waitForNotification(const std::string& text, std::chrono::milliseconds limit,
                                                size_t from = 0) {
        return waitFor([&](const std::string& l) { return l == "host <- [2] " + exact(text); }, limit, from);
    }
    size_t lineCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }

    // Ends the session ("/quit") and waits for the host to end; its exit status.
    std::optional<int> quit(std::chrono::milliseconds limit = 30000ms) {
        if (child_.pid() <= 0) return child_.wait(0ms);
        noteSwitchers();
        send("/quit");
        auto status = child_.wait(limit);
        finish();
        return status;
    }

    void signal(int sig) {
        noteSwitchers();
        child_.signal(sig);
    }
    // Its standard input ends (hosttool's session goes on).
    void closeInput() { child_.closeStdin(); }
    // Waits for the host to end by itself; its exit status, or nullopt at the deadline.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        noteSwitchers();
        auto status = child_.wait(limit);
        if (status) finish();
        return status;
    }

    // Ends the host however it stands, then waits (bounded) for the output switchers it started:
    // each ends by itself about a second after its parent.
    void stop() {
        if (child_.pid() > 0) {
            noteSwitchers();
            child_.end(10000ms);
        }
        finish();
    }

    // Notes the host's children (its output switcher) while it runs, so that the test can wait for
    // them once the host has gone: a switcher outlives its host by about a second.
    void noteSwitchers() {
        const pid_t host = child_.pid();
        if (host <= 0) return;
        const std::vector<pid_t> kids = childrenOf(host);
        std::lock_guard<std::mutex> lock(mutex_);
        for (pid_t k : kids) {
            if (std::find(switchers_.begin(), switchers_.end(), k) == switchers_.end())
                switchers_.push_back(k);
        }
    }

    std::string libraryOutput() const { return readFile(root_ + "/library-output.txt"); }
    std::string stderrText() const { return readFile(root_ + "/host-stderr.txt"); }

private:
    void finish() {
        child_.closeStdin();
        if (reader_.joinable()) reader_.join();
        std::vector<pid_t> switchers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            switchers.swap(switchers_);
        }
        for (pid_t pid : switchers) {
            if (!eventually([pid] { return !processAlive(pid); }, 10000ms)) kill(pid, SIGKILL);
        }
    }

    void readLines() {
        std::string buf;
        char chunk[65536];
        for (;;) {
            pollfd p{child_.stdoutFd(), POLLIN, 0};
            const int r = poll(&p, 1, 200);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                if (child_.pid() <= 0) break;
                continue;
            }
            const ssize_t n = read(child_.stdoutFd(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                HostLine hl{0, line};
                const size_t sp = line.find(' ');
                if (sp != std::string::npos) {
                    hl.t = atof(line.substr(0, sp).c_str());
                    hl.text = line.substr(sp + 1);
                }
                // The start-up has run by now: the capture library has started its switcher.
                if (hl.text.rfind("hosttool: session started", 0) == 0) noteSwitchers();
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(std::move(hl));
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

    std::string root_;
    Child child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<HostLine> lines_;
    bool closed_ = false;
    std::vector<pid_t> switchers_;
};

// One frame the simulated device received from the host.
struct DeviceFrame {
    double t;  // monotonic ms
    int type;
    devsim::Bytes payload;
    std::string text() const {
        std::string s(payload.begin(), payload.end());
        if (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    }
};

// The device simulator.
class Device {
public:
    ~Device() { stop(); }

    // scenario: the scenario's lines, or "--session" for the built-in session.
    bool start(const std::string& root, const std::string& scenario,
               std::vector<std::string> extraArgs = {}) {
        socket_ = root + "/hid.sock";
        record_ = root + "/device-record.jsonl";
        stderr_ = root + "/device-stderr.txt";
        std::vector<std::string> argv = {zent::test::outDir() + "/devsim",
                                         "--socket",
                                         socket_,
                                         "--record",
                                         record_,
                                         "--summary",
                                         "--max-seconds",
                                         "390"};
        if (scenario == "--session") {
            argv.push_back("--session");
        } else if (!scenario.empty()) {
            const std::string file = root + "/scenario.jsonl";
            std::ofstream(file) << scenario;
            argv.push_back("--scenario");
            argv.push_back(file);
        }
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        zent::test::ChildOptions options;
        options.stdinFile = options.stdoutFile = "/dev/null";
        options.stderrFile = stderr_.empty() ? "/dev/null" : stderr_;
        if (!child_.start(argv, options)) return false;
        struct stat st {};
        return eventually([&] { return stat(socket_.c_str(), &st) == 0 || !processAlive(child_.pid()); },
                          30000ms) &&
               stat(socket_.c_str(), &st) == 0;
    }
    void stop() { child_.end(); }
    std::optional<int> wait(std::chrono::milliseconds limit) { return child_.wait(limit); }
    const std::string& socket() const { return socket_; }
    std::string stderrText() const { return readFile(stderr_); }

    std::vector<DeviceFrame> frames() const {
        std::vector<DeviceFrame> out;
        for (auto& f : zent::test::readDevsimRecord(record_))
            out.push_back({static_cast<double>(f.t), f.type, std::move(f.payload)});
        return out;
    }
    std::vector<DeviceFrame> framesOfType(int type) const {
        std::vector<DeviceFrame> out;
        for (auto& f : frames()) {
            if (f.type == type) out.push_back(std::move(f));
        }
        return out;
    }

private:
    Child child_;
    std::string socket_, record_, stderr_;
};

// The uplink blocks the device received between two times (monotonic ms).
inline std::vector<DeviceFrame> blocksBetween(const std::vector<DeviceFrame>& frames, double from,
                                              double to) {
    std::vector<DeviceFrame> out;
    for (const auto& f : frames) {
        if (f.type == 1 && f.t >= from && f.t <= to) out.push_back(f);
    }
    return out;
}

// 16 kHz mono signed 16-bit PCM of a sine tone.
inline std::string tonePcm(double seconds, double hz, double amplitude = 12000) {
    std::string pcm(static_cast<size_t>(seconds * 16000) * 2, '\0');
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const auto v =
            static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
        std::memcpy(&pcm[2 * i], &v, 2);
    }
    return pcm;
}

// Plays PCM (16 kHz mono s16le) into a sink of the test's sound server, in the background, until
// stopped.
class SinkPlayer {
public:
    SinkPlayer(const std::string& server, const std::string& sink, const std::string& pcmFile, bool loop)
        : thread_([=, this] {
              do {
                  zent::test::runCommand({"pacat", "--server=" + server, "--device=" + sink, "--raw",
                                          "--rate=16000", "--channels=1", "--format=s16le", pcmFile},
                                         false, 60000);
              } while (loop && !stop_.load());
          }) {}
    ~SinkPlayer() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A scenario line sending a text.
inline std::string textStep(uint64_t at, const std::string& text, int type = 2) {
    return "{\"at\":" + std::to_string(at) + ",\"type\":" + std::to_string(type) + ",\"text\":\"" +
           devsim::jsonEscape(text) + "\"}\n";
}

// The session end to end on a private sound server: a home folder with its Documents, the device
// simulator and the host. TZ is pinned so that history names and titles can be predicted.
class SessionE2ETest : public zent::test::PulseServerTest {
public:
    static constexpr const char* kTz = "Asia/Shanghai";

protected:
    void SetUp() override {
        zent::test::PulseServerTest::SetUp();
        signal(SIGPIPE, SIG_IGN);  // the host may have ended when the test writes to it
        ASSERT_FALSE(root_.path().empty());
        home_ = root_.path() + "/home";
        std::filesystem::create_directories(home_);
    }
    void TearDown() override {
        host_.stop();
        device_.stop();
        zent::test::PulseServerTest::TearDown();
    }

    std::vector<std::string> hostEnv(const std::string& socket) const {
        return {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config", "ZENT_HID_VIRTUAL_SOCKET=" + socket,
                std::string("TZ=") + kTz, "SDL_AUDIO_DRIVER=dummy"};
    }
    // The end of what the host and its libraries printed, for a failure message.
    std::string hostDiagnostics() const {
        std::string text = host_.stderrText() + host_.libraryOutput();
        return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
    }
    std::string history() const { return home_ + "/Documents/Zentrok/Quorvane/History/"; }
    std::string socketPath() const { return root_.path() + "/hid.sock"; }

    // Files of the History folder, by name.
    std::map<std::string, std::string> historyFiles() const {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(history(), ec)) {
            files[e.path().filename().string()] = readFile(e.path().string());
        }
        return files;
    }

    TempRoot root_;
    std::string home_;
    Device device_;
    Host host_;
};

// The frames decoded as the player decodes them: one wideband decoder from the start of the speech.
inline std::vector<int16_t> decodedFrames(const std::vector<devsim::Bytes>& frames) {
    void* dec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> out;
    for (const auto& f : frames) {
        spx_int16_t pcm[320];
        speex_bits_read_from(&bits, reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()));
        speex_decode_int(dec, &bits, pcm);
        out.insert(out.end(), pcm, pcm + 320);
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(dec);
    return out;
}

inline std::string pipeText(bool working) {
    return std::string("{\"tag\":\"hid_pipe_isWorking\",\"data\":") + (working ? "true" : "false") + "}";
}
inline std::string peerText(bool working) {
    return std::string("{\"tag\":\"hid_opposite_isWorking\",\"data\":") + (working ? "true" : "false") + "}";
}
inline std::string hostCaptureError(const std::string& d) {
    return "{\"tag\": \"pc_audio_capture_error\",\"data\":\"" + d + "\"}";
}
inline std::string deviceCaptureError(const std::string& d) {
    return "{\"tag\": \"pc_active_notify\",\"type\": \"pc_audio_capture_error\" ,\"value\": {\"streamId\": 1,"
           "\"errDescrip\": \"" +
           d + "\"}}";
}
inline std::string hintText(const std::string& hint) {
    return "{\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"" + hint + "\"\n}";
}

}  // namespace sessione2e
