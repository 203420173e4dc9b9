// A bounded first-in-first-out queue with its own lock; when full, a push drops the oldest entry.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace zent::core {

template <typename T>
class CircleQueue {
public:
    // onOverflow, when given, receives each dropped entry (under the queue's lock).
    explicit CircleQueue(int32_t capacity, std::function<void(T&)> onOverflow = {})
        : mCapacity(capacity), mOnOverflow(std::move(onOverflow)) {}
    CircleQueue(const CircleQueue&) = delete;
    CircleQueue& operator=(const CircleQueue&) = delete;

    void push(T& value) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCapacity < 1) return;  // a queue that can hold nothing keeps nothing
        if (static_cast<int64_t>(mEntries.size()) >= mCapacity) {
            T oldest = std::move(mEntries.front());
            mEntries.pop_front();
            if (mOnOverflow) mOnOverflow(oldest);
        }
        mEntries.push_back(value);
    }

    // The oldest entry, removed; false with out untouched when the queue is empty.
    bool pop(T& out) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mEntries.empty()) return false;
        out = std::move(mEntries.front());
        mEntries.pop_front();
        return true;
    }

    // Empties the queue (tests restore the state of load time with it).
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.clear();
    }

private:
    std::deque<T> mEntries;
    int32_t mCapacity;
    std::mutex mMutex;
    std::function<void(T&)> mOnOverflow;
};

}  // namespace zent::core
