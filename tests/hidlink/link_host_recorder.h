// What a host of libhidlink.so receives through the link's four callbacks, for the end-to-end
// tests: every callback appends under one lock and wakes the waiting test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hidlink/hid_pipe.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> events;
    std::vector<pid_t> eventThreads;  // the thread that delivered each event (the daemon)
    std::vector<std::string> texts, cmds;
    std::vector<std::pair<int, Bytes>> bins;
    std::chrono::seconds defaultTimeout{20};

    // Forgets everything received (a test starts from an empty record).
    void clear() {
        std::lock_guard<std::mutex> g(mu);
        events.clear();
        eventThreads.clear();
        texts.clear();
        cmds.clear();
        bins.clear();
    }

    template <class Pred>
    bool waitFor(Pred pred) {
        return waitFor(pred, defaultTimeout);
    }
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, timeout, [&] { return pred(); });
    }
    // seq appears in order (not necessarily adjacent) at or after index from.
    bool sawEvents(std::initializer_list<int> seq, size_t from = 0) {
        auto it = seq.begin();
        for (size_t i = from; i < events.size() && it != seq.end(); ++i)
            if (events[i] == *it) ++it;
        return it == seq.end();
    }
};

// Callbacks may run until the daemon has ended, so the record is never destroyed.
inline Received* gRx = new Received();

inline void onEvent(int id) {
    std::lock_guard<std::mutex> g(gRx->mu);
    gRx->events.push_back(id);
    gRx->eventThreads.push_back(gettid());
    gRx->cv.notify_all();
}
inline void onText(const char* t) {
    std::lock_guard<std::mutex> g(gRx->mu);
    gRx->texts.emplace_back(t ? t : "");
    gRx->cv.notify_all();
}
inline void onCmd(const char* t) {
    std::lock_guard<std::mutex> g(gRx->mu);
    gRx->cmds.emplace_back(t ? t : "");
    gRx->cv.notify_all();
}
inline void onBin(char* d, int n, unsigned char type) {
    std::lock_guard<std::mutex> g(gRx->mu);
    gRx->bins.emplace_back(type, d ? Bytes(d, d + n) : Bytes{});
    gRx->cv.notify_all();
}

inline void registerCallbacks() {
    hid_pipe_setCallbackEventNotify(onEvent);
    hid_pipe_setCallbackReadStr(onText);
    hid_pipe_setCallbackReadCmd(onCmd);
    hid_pipe_setCallbackReadBin(onBin);
}

inline void unregisterCallbacks() {
    hid_pipe_setCallbackEventNotify(nullptr);
    hid_pipe_setCallbackReadStr(nullptr);
    hid_pipe_setCallbackReadCmd(nullptr);
    hid_pipe_setCallbackReadBin(nullptr);
}

// Gives the link up and waits until its daemon thread has ended, so that the next hid_pipe_setup
// in this process starts a daemon of its own instead of finding the old one still in its loop.
// The daemon always ends with a close event: the thread that delivers it is the daemon, and its
// entry under /proc/self/task goes when it has ended. False when that does not happen in time.
inline bool endLink(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    size_t from;
    {
        std::lock_guard<std::mutex> g(gRx->mu);
        from = gRx->events.size();
    }
    hid_pipe_giveup();
    pid_t daemon = 0;
    if (!gRx->waitFor(
            [&] {
                if (gRx->events.size() <= from) return false;
                daemon = gRx->eventThreads.back();
                return true;
            },
            timeout))
        return false;
    std::string task = "/proc/self/task/" + std::to_string(daemon);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    struct stat st {};
    while (stat(task.c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

}  // namespace linktest
