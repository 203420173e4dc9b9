// The file watcher's batching: changes wait here until their batch is due, the stream's latency
// after the first change of the batch. Internal to the watcher; its tests drive it with a clock of
// their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/FileWatcher.h"

namespace zent::common {

struct WatchEvent {
    FSEventStreamEventFlags flags;
    std::string path;
};

// The watch thread's loop. A stop is kept, also when it comes before the thread has started to run
// the loop.
class FileWatchRunLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();

    explicit FileWatchRunLoop(std::chrono::milliseconds latency, Now now = &Clock::now)
        : latency_(latency), now_(now) {}

    void post(std::vector<WatchEvent>&& events) {
        if (events.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.empty()) due_ = now_() + latency_;
        for (auto& e : events) pending_.push_back(std::move(e));
        cond_.notify_all();
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        cond_.notify_all();
    }

    // The batch that is due now; empty while none is.
    std::vector<WatchEvent> takeDue() {
        std::lock_guard<std::mutex> lock(mutex_);
        return takeDueLocked();
    }

    // Runs until stopped, handing each due batch to deliver (outside the lock).
    template <typename Deliver>
    void run(Deliver&& deliver) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            std::vector<WatchEvent> batch = takeDueLocked();
            if (!batch.empty()) {
                lock.unlock();
                deliver(batch);
                lock.lock();
            } else if (pending_.empty()) {
                cond_.wait(lock);
            } else {
                cond_.wait_until(lock, due_);
            }
        }
    }

    // Everything still waiting, due or not (a stop hands it over).
    std::vector<WatchEvent> takePending() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<WatchEvent> batch;
        batch.swap(pending_);
        return batch;
    }

private:
    std::vector<WatchEvent> takeDueLocked() {
        std::vector<WatchEvent> batch;
        if (!pending_.empty() && now_() >= due_) batch.swap(pending_);
        return batch;
    }

    const std::chrono::milliseconds latency_;
    const Now now_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool stopped_ = false;
    std::vector<WatchEvent> pending_;
    Clock::time_point due_{};
};

}  // namespace zent::common
