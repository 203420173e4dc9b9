// A worker thread with a queue of shared messages: the newest message runs first and a message
// equal to one already queued is dropped.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zent::network {

// Always owned through a shared pointer. The worker holds only a weak reference between messages,
// so the last owner's release lets it end (and the object is then destroyed on the worker).
template <class T>
class ThreadMsgQueuePtr : public std::enable_shared_from_this<ThreadMsgQueuePtr<T>> {
public:
    ThreadMsgQueuePtr() = default;
    ThreadMsgQueuePtr(const ThreadMsgQueuePtr&) = delete;
    ThreadMsgQueuePtr& operator=(const ThreadMsgQueuePtr&) = delete;
    // Not virtual: instances are owned through shared pointers of their most derived type.
    // Detaching is safe: the worker touches the object only through a strong reference it takes
    // at the start of each pass, so the destructor runs either on the worker itself, after its
    // last pass has let go of the lock, or on another thread while the worker holds no reference,
    // and the worker then finds its weak reference expired and ends without touching the object.
    ~ThreadMsgQueuePtr() {
        if (mThread.joinable()) mThread.detach();
        mQueue.clear();
    }

    virtual void handleMessage(std::shared_ptr<T> message) { (void)message; }
    virtual void onRemoveMessage(std::shared_ptr<T> message) { (void)message; }

    // Queues a message, starting the worker on first use. A message equal to one that is already
    // queued is dropped without any report. False, with nothing queued, when the worker cannot be
    // started (the system has no thread to give); the next message tries again.
    bool sendMessage(std::shared_ptr<T> message) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mStarted.load()) {
            std::weak_ptr<ThreadMsgQueuePtr> self = this->weak_from_this();
            try {
                mThread = std::thread([self] { doLoop(self); });
            } catch (const std::system_error&) {
                return false;
            }
            mStarted.store(true);
        }
        for (const auto& queued : mQueue) {
            if (*queued == *message) return true;
        }
        mQueue.push_back(std::move(message));
        mCondition.notify_all();
        return true;
    }

    // Takes the first queued message equal to the given one out and reports it.
    void removeMessage(std::shared_ptr<T> message) {
        std::shared_ptr<T> removed = takeMessage(message);
        if (removed) onRemoveMessage(removed);
    }

    // Discards every queued message without reporting any.
    void removeAllMessage() {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.clear();
        mCondition.notify_all();
    }

    void dispatchMessage(std::shared_ptr<T> message) { handleMessage(std::move(message)); }

    // The owner lets go: an idle worker wakes, discards what is queued and ends instead of sleeping
    // until a message that can no longer come.
    void releaseWorker() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCondition.notify_all();
    }

    bool isStarted() const { return mStarted.load(); }

protected:
    // Takes the first queued message equal to the given one out of the queue, without reporting it.
    std::shared_ptr<T> takeMessage(const std::shared_ptr<T>& message) {
        std::shared_ptr<T> removed;
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = std::find_if(mQueue.begin(), mQueue.end(),
                               [&](const std::shared_ptr<T>& queued) { return *queued == *message; });
        if (it != mQueue.end()) {
            removed = *it;
            mQueue.erase(it);
        }
        mCondition.notify_all();
        return removed;
    }

    // The worker's body: one message per pass, newest first, outside the lock.
    static void doLoop(std::weak_ptr<ThreadMsgQueuePtr> weakSelf) {
        for (;;) {
            std::shared_ptr<ThreadMsgQueuePtr> self = weakSelf.lock();
            if (!self) return;
            std::shared_ptr<T> message;
            {
                std::unique_lock<std::mutex> lock(self->mMutex);
                self->mCondition.wait(
                    lock, [&] { return !self->mQueue.empty() || self.use_count() == 1 || self->mReleased; });
                // A count of 1 is final: the only other reference the object ever hands out is
                // this worker's weak one, so with the outside owners gone no new strong one can
                // appear. A count read too high only means one more wait, which releaseWorker
                // or the next message ends.
                if (self.use_count() == 1 || self->mReleased) {
                    self->mQueue.clear();
                    return;  // the unlock precedes the release of the last reference
                }
                message = std::move(self->mQueue.back());
                self->mQueue.pop_back();
            }
            self->dispatchMessage(std::move(message));
        }
    }

private:
    std::thread mThread;
    std::mutex mMutex;
    std::atomic<bool> mStarted{false};
    std::condition_variable mCondition;
    std::vector<std::shared_ptr<T>> mQueue;
    bool mReleased = false;  // guarded by mMutex
};

}  // namespace zent::network
