// The road of one device result: the time from a result frame leaving the device simulator to the
// host callback of the session library (libbusiness.so loaded as a host loads it, started with
// "hid_pipe_setup", on a private sound server). The device side is the simulator's own protocol
// code on a thread of this process, so both ends read one clock. Results go up every 20 ms while
// the link also carries heartbeats and the uplink's Opus blocks; p50, p99 and the largest delay
// are reported as counters (milliseconds). Goal: p99 below 10 ms (the link's receive thread
// pauses 5 ms after an empty read).
//   session_result_latency_bench [--results=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_protocol.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int gResults = 500;
std::string gRoot;  // the run's folder: home, socket, library output

std::string exeFolder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    const std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// Runs argv and returns its standard output (empty on failure).
std::string capture(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec: only the child's standard output may hold the write end, or a process the
    // command leaves behind (the sound server's watchdog) would keep the read below from ending.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return out;
}

std::string field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    return text.substr(at + key.size() + 1,
                       end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// What the host callback saw: the arrival time of each numbered result, and the peer state.
struct HostSide {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Clock::time_point> arrived;
    std::vector<bool> seen;
    int received = 0;
    bool peerReady = false;
};
HostSide* host = new HostSide;  // the library's threads may call back while the process ends

void onHost(std::string message, int) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(host->mutex);
    if (message == "{\"tag\":\"hid_opposite_isWorking\",\"data\":true}") host->peerReady = true;
    const size_t at = message.find("\"seq\":");
    if (at != std::string::npos && message.find("onTransSentence") != std::string::npos) {
        const int seq = atoi(message.c_str() + at + 6);
        if (seq >= 0 && seq < static_cast<int>(host->seen.size()) && !host->seen[static_cast<size_t>(seq)]) {
            host->seen[static_cast<size_t>(seq)] = true;
            host->arrived[static_cast<size_t>(seq)] = now;
            ++host->received;
        }
    }
    host->cv.notify_all();
}

void BM_ResultFrameToHostCallback(benchmark::State& state) {
    // A private sound server, a home folder for the history, and the virtual device's socket.
    const std::string root = gRoot;
    if (root.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string daemon = exeFolder() + "/../../../tests/support/pulse-test-daemon";
    const std::string pulse = capture({"/bin/bash", daemon, "start"});
    const std::string pulseDir = field(pulse, "PULSE_TEST_DAEMON_DIR");
    if (pulseDir.empty()) {
        state.SkipWithError(("the private sound server did not start (" + daemon + ")").c_str());
        return;
    }
    setenv("PULSE_SERVER", field(pulse, "PULSE_SERVER").c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    const std::string socketPath = root + "/hid.sock";
    setenv("ZENT_HID_VIRTUAL_SOCKET", socketPath.c_str(), 1);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 4);

    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->arrived.assign(static_cast<size_t>(gResults), {});
        host->seen.assign(static_cast<size_t>(gResults), false);
    }
    std::vector<Clock::time_point> sent(static_cast<size_t>(gResults));

    // The device: answers heartbeats, takes the uplink, and sends a result every 20 ms once the
    // host is ready, each stamped as its frame leaves.
    std::atomic<bool> stop{false};
    std::thread device([&] {
        int conn = -1;
        auto sendFrame = [&conn](const devsim::Bytes& frame) {
            for (size_t off = 0; off < frame.size(); off += devsim::kReport) {
                if (send(conn, frame.data() + off, devsim::kReport, MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(devsim::kReport))
                    return false;
            }
            return true;
        };
        devsim::Device dev(sendFrame, "");
        int next = 0;
        auto nextAt = Clock::now();
        while (!stop.load()) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {conn, POLLIN, 0}};
            poll(fds, conn >= 0 ? 2 : 1, 1);
            if (fds[0].revents & POLLIN) {
                const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    if (conn >= 0) close(conn);
                    conn = c;
                }
            }
            if (conn >= 0) {
                unsigned char buf[512];
                ssize_t r;
                while ((r = recv(conn, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    dev.onHostBytes(buf, static_cast<size_t>(r));
            }
            bool ready;
            {
                std::lock_guard<std::mutex> lock(host->mutex);
                ready = host->peerReady;
            }
            if (conn >= 0 && ready && next < gResults && Clock::now() >= nextAt) {
                const std::string text =
                    "{\"tag\":\"onTransSentence\",\"data\":{\"recText\":\"今天的会议现在开始。\","
                    "\"transText\":\"Today's "
                    "meeting starts "
                    "now.\",\"langSrc\":\"zh\",\"langDst\":\"en\",\"micIndex\":\"0\",\"seq\":" +
                    std::to_string(next) + "}}";
                devsim::Bytes payload(text.begin(), text.end());
                payload.push_back(0);
                sent[static_cast<size_t>(next)] = Clock::now();
                dev.send(2, payload);
                ++next;
                nextAt += 20ms;
            }
        }
        if (conn >= 0) close(conn);
    });

    // The link prints its own lines to standard output: keep them out of the report.
    fflush(stdout);
    const int reportFd = dup(1);
    const int quiet = open((root + "/libraries.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (quiet >= 0) dup2(quiet, 1);

    const std::string lib = exeFolder() + "/../out/libbusiness.so";
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto setCallback =
        handle
            ? reinterpret_cast<int (*)(void (*)(std::string, int))>(dlsym(handle, "bridge_set_callback_func"))
            : nullptr;
    auto invoke = handle
                      ? reinterpret_cast<int (*)(const std::string&, int)>(dlsym(handle, "bridge_invoke_int"))
                      : nullptr;
    bool complete = false;
    if (setCallback != nullptr && invoke != nullptr) {
        setCallback(onHost);
        invoke("hid_pipe_setup", 0);
        for (auto _ : state) {
            std::unique_lock<std::mutex> lock(host->mutex);
            complete = host->cv.wait_for(lock, std::chrono::seconds(60) + 20ms * gResults,
                                         [] { return host->received == gResults; });
        }
        invoke("hid_pipe_giveup", 0);
    }
    stop.store(true);
    device.join();
    close(listener);
    fflush(stdout);
    if (reportFd >= 0) {
        dup2(reportFd, 1);
        close(reportFd);
    }
    if (quiet >= 0) close(quiet);

    if (handle == nullptr) {
        state.SkipWithError(("cannot load " + lib + ": " + dlerror()).c_str());
    } else if (!complete) {
        state.SkipWithError("not every result reached the host in time");
    } else {
        std::vector<double> ms;
        for (int i = 0; i < gResults; ++i) {
            ms.push_back(std::chrono::duration<double, std::milli>(host->arrived[static_cast<size_t>(i)] -
                                                                   sent[static_cast<size_t>(i)])
                             .count());
        }
        std::sort(ms.begin(), ms.end());
        auto pct = [&](double p) {
            return ms[std::min(ms.size() - 1, static_cast<size_t>(p * (ms.size() - 1) + 0.5))];
        };
        state.counters["results"] = gResults;
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["max_ms"] = ms.back();
    }
    capture({"/bin/bash", daemon, "stop", pulseDir});
}
BENCHMARK(BM_ResultFrameToHostCallback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Children of a process (the capture library's output switcher is the library host's child).
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> kids;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = static_cast<pid_t>(atoi(e.path().filename().c_str()));
        if (pid <= 0) continue;
        FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (f == nullptr) continue;
        char buf[512] = {};
        const size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        const char* close = strrchr(buf, ')');
        int ppid = 0;
        char st = 0;
        if (n > 0 && close != nullptr && sscanf(close + 1, " %c %d", &st, &ppid) == 2 && ppid == parent &&
            st != 'Z') {
            kids.push_back(pid);
        }
    }
    return kids;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--results=", 10) == 0) {
            gResults = std::max(1, atoi(argv[i] + 10));
        } else {
            args.push_back(argv[i]);
        }
    }
    char tmpl[] = "/tmp/zs-bench-XXXXXX";
    gRoot = mkdtemp(tmpl) ? tmpl : "";
    // The session library runs in a child process: its threads run until that process ends, and
    // the output switcher it starts ends only after it; then the folder goes.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        int n = static_cast<int>(args.size());
        benchmark::Initialize(&n, args.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        fflush(nullptr);
        _exit(0);
    }
    std::vector<pid_t> helpers;
    int status = 0;
    while (child > 0 && waitpid(child, &status, WNOHANG) != child) {
        for (pid_t k : childrenOf(child)) {
            if (std::find(helpers.begin(), helpers.end(), k) == helpers.end()) helpers.push_back(k);
        }
        std::this_thread::sleep_for(100ms);
    }
    for (pid_t pid : helpers) {
        for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    }
    std::error_code ec;
    if (!gRoot.empty()) std::filesystem::remove_all(gRoot, ec);
    return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
