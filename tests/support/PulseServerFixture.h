// A private PulseAudio daemon for a test program (tests/support/pulse-test-daemon).
//
// Each CTest test runs in its own process, so a daemon per process keeps tests independent and
// lets them run in parallel without a resource lock. Use it as a fixture base:
//
//   class MyAudioTest : public zent::test::PulseServerTest {};
//   TEST_F(MyAudioTest, Something) { ... PULSE_SERVER is set; pactl({"set-default-sink", "x"}) ... }
//
// or hold a zent::test::PulseServer yourself. A daemon that does not start fails the test (it
// never skips): CI must not pass without the sound server.
//
// A test that instead uses a daemon shared by the whole run (PULSE_SERVER set from outside) and
// changes its state (default devices, modules, volumes) must take the CTest resource lock
// "pulse-server" (zent_add_test(... RESOURCE_LOCK pulse-server)).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "TestPaths.h"

extern char** environ;

namespace zent::test {

struct CommandResult {
    int status = -1;  // exit status, -1 when it could not run or was killed
    std::string out;  // standard output (standard error too when mergeErr)
};

// Runs argv (no shell), collecting its output; gives up after timeoutMs.
inline CommandResult runCommand(const std::vector<std::string>& argv, bool mergeErr = false,
                                int timeoutMs = 30000) {
    CommandResult r;
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (mergeErr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        r.out.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class PulseServer {
public:
    PulseServer() = default;
    ~PulseServer() { stop(); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the daemon and sets PULSE_SERVER in this process. On failure, error holds the reason.
    bool start(std::string* error = nullptr) {
        auto r = runCommand({"/bin/bash", sourceDir() + "/tests/support/pulse-test-daemon", "start"}, false,
                            60000);
        for (size_t pos = 0; pos < r.out.size();) {
            size_t end = r.out.find('\n', pos);
            if (end == std::string::npos) end = r.out.size();
            std::string line = r.out.substr(pos, end - pos);
            pos = end + 1;
            auto take = [&](const char* key, std::string& into) {
                std::string k = std::string(key) + "=";
                if (line.compare(0, k.size(), k) == 0) into = line.substr(k.size());
            };
            take("PULSE_SERVER", server_);
            take("PULSE_TEST_DAEMON_DIR", dir_);
            take("PULSE_TEST_DAEMON_PID", pid_);
        }
        if (r.status != 0 || server_.empty() || dir_.empty()) {
            if (error) *error = "pulse-test-daemon start failed (status " + std::to_string(r.status) + ")";
            if (!dir_.empty()) stop();
            return false;
        }
        setenv("PULSE_SERVER", server_.c_str(), 1);
        return true;
    }

    void stop() {
        if (dir_.empty()) return;
        runCommand({"/bin/bash", sourceDir() + "/tests/support/pulse-test-daemon", "stop", dir_}, false,
                   30000);
        dir_.clear();
        server_.clear();
        pid_.clear();
    }

    // "unix:<dir>/native"
    const std::string& server() const { return server_; }
    const std::string& dir() const { return dir_; }
    // The daemon's process id (as text), e.g. for a test that stops it on purpose.
    const std::string& pid() const { return pid_; }

    // Runs pactl against this daemon.
    CommandResult pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"pactl", "--server=" + server_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv, true);
    }

private:
    std::string server_, dir_, pid_;
};

// Fixture base: one daemon for the test suite in this process (one per test when CTest runs each
// test in a process of its own).
class PulseServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new PulseServer;
        std::string error;
        if (!server_->start(&error)) startError_ = error.empty() ? "unknown error" : error;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(startError_.empty()) << "no sound server: " << startError_; }
    static PulseServer& server() { return *server_; }
    static CommandResult pactl(const std::vector<std::string>& args) { return server_->pactl(args); }

    static inline PulseServer* server_ = nullptr;
    static inline std::string startError_;
};

}  // namespace zent::test
