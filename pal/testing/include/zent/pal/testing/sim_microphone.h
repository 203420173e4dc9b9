// Microphone permission for tests: the status is set by the test; a request completes on a thread
// of its own with the answer the test chose, as the real system's dialog would.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "zent/pal/microphone.h"

namespace zent::pal::testing {

class SimMicrophonePermission : public MicrophonePermission {
public:
    ~SimMicrophonePermission() override { joinCompletions(); }

    void setStatus(int status) { status_ = status; }
    // The user's answer to the next requests; a grant also makes the status authorised.
    void setAnswer(bool grant) { grant_ = grant; }
    int requestCount() const { return requests_; }
    // Waits until every completion started so far has run.
    void joinCompletions() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

    int authorizationStatus() override { return status_; }
    void requestAccess(std::function<void(bool)> done) override {
        ++requests_;
        bool grant = grant_;
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, grant, d = std::move(done)] {
            status_ = grant ? kMicrophoneAuthorized : kMicrophoneDenied;
            if (d) d(grant);
        });
    }

private:
    std::atomic<int> status_{kMicrophoneNotDetermined};
    std::atomic<bool> grant_{true};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace zent::pal::testing
