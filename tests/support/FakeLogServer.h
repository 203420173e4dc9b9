// Starts tools/fakelogserver/fakelogserver.py on 127.0.0.1 for a test and stops it by its pid.
#pragma once

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "TestPaths.h"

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
        ChildOptions childOptions;
        childOptions.pipeStdout = true;
        childOptions.stopGrace = std::chrono::seconds(10);
        if (!child_.start(args, childOptions)) throw std::runtime_error("cannot start python3");
        const std::string line = child_.readLine(std::chrono::seconds(30)).value_or("");
        child_.closeStdout();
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
        return readFile(store_ + "/" + pool + "/" + phone + "/" + name);
    }

    // Ends the server by its pid: asked first, killed when it has not ended within 10 s.
    void stop() { child_.end(); }

private:
    std::string store_;
    FakeLogServerOptions options_;
    ChildProcess child_;
    int port_ = 0;
};

}  // namespace zent::test
