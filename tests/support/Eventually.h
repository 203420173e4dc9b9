// Polls a condition that something else makes true (a sound server, a child process, a file that
// a worker writes) until it holds or a deadline passes.
//
//   ASSERT_TRUE(zent::test::eventually([&] { return defaultSink() == "headphones"; }, 20s));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zent::test {

// True as soon as condition() holds (asked every 20 ms); false when it still does not hold at the
// deadline, the last look being taken then. The deadline counts from the call: make the call once
// what it waits for can start.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zent::test
