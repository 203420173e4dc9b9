// What reaches the capture library's exported PCM and error callbacks. They are plain functions, so
// the sink is one per process: register CaptureSink::onPcm and CaptureSink::onError, clear() it at
// the start of each test, then wait on it and read it.
//
//   setAudioDataCaptureCb(nullptr, zent::test::CaptureSink::onPcm);
//   ASSERT_TRUE(zent::test::CaptureSink::get().waitBytes(640));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include "SoundFiles.h"

namespace zent::test {

class CaptureSink {
public:
    // Never destroyed: a capture thread may still deliver while the process exits.
    static CaptureSink& get() {
        static CaptureSink* s = new CaptureSink;
        return *s;
    }
    static void onPcm(const char* data, int length) {
        CaptureSink& s = get();
        std::lock_guard lock(s.m_);
        if (length > 0) s.bytes_.insert(s.bytes_.end(), data, data + length);
        s.chunkEnds_.push_back(s.bytes_.size());
        if (length % 2) s.oddChunks_ = true;
        s.cv_.notify_all();
    }
    static void onError(int streamId, long code, int status) {
        CaptureSink& s = get();
        std::lock_guard lock(s.m_);
        s.errors_.emplace_back(streamId, code, status);
        s.cv_.notify_all();
    }

    void clear() {
        std::lock_guard lock(m_);
        bytes_.clear();
        chunkEnds_.clear();
        oddChunks_ = false;
        errors_.clear();
    }
    // Everything delivered, in order.
    std::vector<char> bytes() {
        std::lock_guard lock(m_);
        return bytes_;
    }
    std::vector<int16_t> samples() {
        std::lock_guard lock(m_);
        return toSamples(bytes_);
    }
    // Each delivery apart.
    std::vector<std::vector<char>> chunks() {
        std::lock_guard lock(m_);
        std::vector<std::vector<char>> out;
        size_t from = 0;
        for (size_t end : chunkEnds_) {
            out.emplace_back(bytes_.begin() + long(from), bytes_.begin() + long(end));
            from = end;
        }
        return out;
    }
    // Whether a delivery held an odd number of bytes (half a sample).
    bool oddChunks() {
        std::lock_guard lock(m_);
        return oddChunks_;
    }
    // (stream id, error code, status) of each error callback.
    std::vector<std::tuple<int, long, int>> errors() {
        std::lock_guard lock(m_);
        return errors_;
    }

    bool waitBytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return bytes_.size() >= n; });
    }
    // Waits until pred(samples so far) holds.
    bool waitFor(const std::function<bool(const std::vector<int16_t>&)>& pred,
                 std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(m_);
        for (;;) {
            if (pred(toSamples(bytes_))) return true;
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return pred(toSamples(bytes_));
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<char> bytes_;
    std::vector<size_t> chunkEnds_;  // where each delivery ends in bytes_
    bool oddChunks_ = false;
    std::vector<std::tuple<int, long, int>> errors_;
};

}  // namespace zent::test
