// A private sound server for a test: PulseAudio (tests/support/pulse-test-daemon) or PipeWire with
// its PulseAudio-compatible server (tests/support/pipewire-test-daemon), chosen by the environment
// variable ZENT_TEST_SOUND_SERVER ("pulseaudio", the default, or "pipewire"). Both offer the same
// devices and defaults and are reached the same way (PULSE_SERVER, pactl).
//
// A fresh server per test keeps tests independent whether CTest runs each test in a process of
// its own or the test program runs whole, and lets them run in parallel without a resource lock.
// A server never outlives the test process that started it, also when that process crashes or is
// killed at its time-out (tests/support/test-server-watchdog ends it within a second).
// Use it as a fixture base:
//
//   class MyAudioTest : public zent::test::PulseServerTest {};
//   TEST_F(MyAudioTest, Something) { ... PULSE_SERVER is set; pactl({"set-default-sink", "x"}) ... }
//
// or hold a zent::test::PulseServer yourself. Label such test programs "sound-server"
// (zent_add_test(... LABELS sound-server)): the test run runs them on each server. A server that
// does not start fails the test (it never skips): CI must not pass without the sound server.
//
// A test that instead uses a daemon shared by the whole run (PULSE_SERVER set from outside) and
// changes its state (default devices, modules, volumes) must take the CTest resource lock
// "pulse-server" (zent_add_test(... RESOURCE_LOCK pulse-server)).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TestPaths.h"

namespace zent::test {

using CommandResult = ProgramRun;

// Runs argv (no shell) with standard error left to the test's own (or merged into out), giving up
// after timeoutMs.
inline ProgramRun runCommand(const std::vector<std::string>& argv, bool mergeErr = false,
                             int timeoutMs = 30000) {
    RunOptions options;
    options.limit = std::chrono::milliseconds(timeoutMs);
    options.mergeErr = mergeErr;
    options.passErr = !mergeErr;
    return runProgram(argv, options);
}

// "pulseaudio" or "pipewire", from ZENT_TEST_SOUND_SERVER; empty for anything else.
inline std::string soundServerKind() {
    const char* v = getenv("ZENT_TEST_SOUND_SERVER");
    std::string kind = v && *v ? v : "pulseaudio";
    return kind == "pulseaudio" || kind == "pipewire" ? kind : std::string();
}

class PulseServer {
public:
    PulseServer() = default;
    ~PulseServer() { stop(); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server and sets PULSE_SERVER in this process. On failure, error holds the reason.
    bool start(std::string* error = nullptr) { return run(true, error); }

    // Ends the server's processes at once (as a crash would); the folder stays for restart().
    void crash() {
        if (!dir_.empty()) runCommand({"/bin/bash", script(), "kill", dir_}, false, 30000);
    }
    // A fresh server in the same folder (same socket), optionally without the loopback device.
    bool restart(bool withLoopback, std::string* error = nullptr) {
        crash();
        return run(withLoopback, error);
    }
    bool isPipeWire() const { return kind_ == "pipewire"; }
    const std::string& kind() const { return kind_; }

private:
    std::string script() const {
        return sourceDir() + "/tests/support/" + (kind_ == "pipewire" ? "pipewire" : "pulse") +
               "-test-daemon";
    }
    bool run(bool withLoopback, std::string* error) {
        if (kind_.empty()) {
            if (error) *error = "ZENT_TEST_SOUND_SERVER must be pulseaudio or pipewire";
            return false;
        }
        // This process owns the server: it ends with this process, whatever ends it.
        std::vector<std::string> argv{"/bin/bash", script(), "start", "--owner", std::to_string(getpid())};
        if (!withLoopback) argv.push_back("--no-loopback");
        if (!dir_.empty()) argv.push_back(dir_);
        auto r = runCommand(argv, false, 60000);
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
            if (error) *error = kind_ + " test server start failed (status " + std::to_string(r.status) + ")";
            if (!dir_.empty()) stop();
            return false;
        }
        if (!envSaved_) {
            const char* old = getenv("PULSE_SERVER");
            hadEnv_ = old != nullptr;
            oldEnv_ = old ? old : "";
            envSaved_ = true;
        }
        // A restart keeps the address: leave the environment alone then, since a sound layer
        // already running in this process may be reading it to reconnect.
        const char* current = getenv("PULSE_SERVER");
        if (!current || server_ != current) setenv("PULSE_SERVER", server_.c_str(), 1);
        return true;
    }

public:
    void stop() {
        if (dir_.empty()) return;
        runCommand({"/bin/bash", script(), "stop", dir_}, false, 30000);
        // PULSE_SERVER as it was before this server.
        if (envSaved_) {
            if (hadEnv_) {
                setenv("PULSE_SERVER", oldEnv_.c_str(), 1);
            } else {
                unsetenv("PULSE_SERVER");
            }
            envSaved_ = false;
        }
        dir_.clear();
        server_.clear();
        pid_.clear();
    }

    // "unix:<dir>/native"
    const std::string& server() const { return server_; }
    const std::string& dir() const { return dir_; }
    // The process id (as text) of the server that clients talk to (the PulseAudio daemon, or
    // PipeWire's PulseAudio server), e.g. for a test that stops it for a while (SIGSTOP).
    const std::string& pid() const { return pid_; }

    // Runs pactl against this daemon.
    CommandResult pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"pactl", "--server=" + server_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv, true);
    }

private:
    std::string kind_ = soundServerKind();
    std::string server_, dir_, pid_;
    bool envSaved_ = false, hadEnv_ = false;
    std::string oldEnv_;
};

// Fixture base: a fresh server for every test, stopped after it, so that no test sees what an
// earlier one changed (defaults, volumes, modules).
class PulseServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = new PulseServer;
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << "no sound server: " << error;
    }
    void TearDown() override {
        delete server_;
        server_ = nullptr;
    }
    static PulseServer& server() { return *server_; }
    static CommandResult pactl(const std::vector<std::string>& args) { return server_->pactl(args); }

    static inline PulseServer* server_ = nullptr;
};

}  // namespace zent::test
