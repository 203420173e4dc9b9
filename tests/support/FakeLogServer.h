// Starts tools/fakelogserver/fakelogserver.py on 127.0.0.1 for a test and stops it by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestPaths.h"

extern char** environ;

namespace zent::test {

struct FakeLogServerOptions {
    std::string key = "00112233445566778899aabbccddeeff";
    std::string secret = "0123456789abcdef0123456789abcdef";
    std::string defaultMode = "ok";
    std::vector<std::pair<std::string, std::string>> rules;  // file-name substring -> mode
};

class FakeLogServer {
public:
    FakeLogServer(const std::string& store, FakeLogServerOptions options = {})
        : store_(store), options_(std::move(options)) {
        std::vector<std::string> args = {"python3",   sourceDir() + "/tools/fakelogserver/fakelogserver.py",
                                         "--store",   store_,
                                         "--key",     options_.key,
                                         "--secret",  options_.secret,
                                         "--default", options_.defaultMode};
        for (auto& r : options_.rules) {
            args.push_back("--rule");
            args.push_back(r.first + "=" + r.second);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start python3");
        }
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (line.rfind("PORT ", 0) != 0) {
            stop();
            throw std::runtime_error("fake log server did not start: " + line);
        }
        port_ = std::stoi(line.substr(5));
    }
    ~FakeLogServer() { stop(); }
    FakeLogServer(const FakeLogServer&) = delete;
    FakeLogServer& operator=(const FakeLogServer&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const FakeLogServerOptions& options() const { return options_; }

    // One JSON text per request the server received, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(store_ + "/requests.jsonl");
        std::string l;
        while (std::getline(in, l)) lines.push_back(l);
        return lines;
    }
    // What the server decoded and stored for one upload; empty when nothing arrived.
    std::string stored(const std::string& pool, const std::string& phone, const std::string& name) const {
        std::ifstream in(store_ + "/" + pool + "/" + phone + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Ends the server by its pid: asked first, killed when it has not ended within 10 s.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

private:
    std::string store_;
    FakeLogServerOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace zent::test
