// What a host of libhidlink.so receives through the link's four callbacks, for the end-to-end
// tests: every callback appends under one lock and wakes the waiting test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace linktest {

using Bytes = std::vector<uint8_t>;

struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> events;
    std::vector<std::string> texts, cmds;
    std::vector<std::pair<int, Bytes>> bins;
    std::chrono::seconds defaultTimeout{20};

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

inline Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

}  // namespace linktest
