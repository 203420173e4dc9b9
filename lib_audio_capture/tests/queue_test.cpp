// The command queue: order and ids, the duplicate rule, its traces, and its end of life.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "soundtap/ThreadMsgQueue.h"

namespace {

using namespace std::chrono_literals;
using zent::core::Runable;
using zent::core::SimpleThreadQueue;

// A task that holds the worker until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool waitEntered() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 10s, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// Waits until every task posted before it has run.
bool drain(SimpleThreadQueue& queue) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    queue.post([done] { done->set_value(); });
    return f.wait_for(10s) == std::future_status::ready;
}

std::string capturedStdout() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(CommandQueue, PostsFromTwoThreadsGetConsecutiveIdsAndRunInIdOrder) {
    SimpleThreadQueue queue;
    std::mutex m;
    std::vector<int64_t> ran;
    std::vector<int64_t> posted[2];
    auto poster = [&](int which) {
        for (int i = 0; i < 100; ++i) {
            // The task learns its id through a shared cell filled right after post returns; it
            // reads it only when it runs, under the same mutex.
            auto id = std::make_shared<int64_t>(0);
            std::unique_lock lock(m);
            *id = queue.post([&, id] {
                std::lock_guard l(m);
                ran.push_back(*id);
            });
            posted[which].push_back(*id);
        }
    };
    std::thread a(poster, 0), b(poster, 1);
    a.join();
    b.join();
    ASSERT_TRUE(drain(queue));
    std::vector<int64_t> all = posted[0];
    all.insert(all.end(), posted[1].begin(), posted[1].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 200u);
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], int64_t(i + 1)) << "ids count from 1 without gaps";
    std::lock_guard l(m);
    EXPECT_EQ(ran, all) << "tasks run in the order of their ids";
}

TEST(CommandQueue, AMessageWhoseIdIsQueuedIsDropped) {
    SimpleThreadQueue queue;
    Gate gate;
    queue.post([&] { gate.wait(); });
    ASSERT_TRUE(gate.waitEntered());
    int runs = 0;
    auto make = [&](int64_t id) {
        auto r = std::make_shared<Runable>();
        r->func = [&runs] { ++runs; };
        r->id = id;
        return r;
    };
    testing::internal::CaptureStdout();
    queue.sendMessage(make(42));
    queue.sendMessage(make(42));
    std::string out = capturedStdout();
    EXPECT_EQ(out,
              "_CORE_QueuesendMessage before lock_CORE_QueuesendMessage after lock"
              "_CORE_QueuesendMessage before push_CORE_QueuesendMessage before notify_one"
              "_CORE_QueuesendMessage: after size = 1"
              "_CORE_QueuesendMessage before lock_CORE_QueuesendMessage after lock"
              "_CORE_QueuesendMessage: message is already in queue, return.");
    gate.open();
    ASSERT_TRUE(drain(queue));
    EXPECT_EQ(runs, 1);
    // Once run, the id may come again.
    queue.sendMessage(make(42));
    ASSERT_TRUE(drain(queue));
    EXPECT_EQ(runs, 2);
}

TEST(CommandQueue, AFailingTaskDoesNotStopTheTasksBehindIt) {
    SimpleThreadQueue queue;
    std::promise<void> after;
    queue.post([] { throw std::runtime_error("broken"); });
    auto empty = std::make_shared<Runable>();  // no function: bad_function_call
    empty->id = 1000;
    queue.sendMessage(empty);
    queue.post([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(CommandQueue, DestructorStopsAnIdleWorkerWithItsTraces) {
    auto queue = std::make_unique<SimpleThreadQueue>();
    ASSERT_TRUE(drain(*queue));
    testing::internal::CaptureStdout();
    queue.reset();
    std::string out = capturedStdout();
    // The worker's traces interleave with the destructor's ("loop out exitLock." may even come after
    // the destructor has returned); each appears in its own order.
    auto at = [&](const std::string& t) { return out.find("_CORE_Queue" + t); };
    for (const char* t : {"~ThreadMsgQueuePtr: lock.", "~ThreadMsgQueuePtr: get lock will condition wait.",
                          "~ThreadMsgQueuePtr: exit_condition ok.", "~ThreadMsgQueuePtr: end.",
                          "loop will stop.", "loop exitLock."}) {
        EXPECT_NE(at(t), std::string::npos) << t;
    }
    EXPECT_LT(at("~ThreadMsgQueuePtr: lock."), at("~ThreadMsgQueuePtr: exit_condition ok."));
    EXPECT_LT(at("loop exitLock."), at("~ThreadMsgQueuePtr: exit_condition ok."))
        << "an idle worker leaves before the wait ends";
    EXPECT_LT(at("~ThreadMsgQueuePtr: exit_condition ok."), at("~ThreadMsgQueuePtr: end."));
}

TEST(CommandQueue, DestructorLeavesABusyWorkerAfter100MsAndDropsQueuedTasks) {
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::promise<void>>();
    auto behindRan = std::make_shared<std::atomic<bool>>(false);
    auto queue = std::make_unique<SimpleThreadQueue>();
    queue->post([gate, finished] {
        gate->wait();
        finished->set_value();  // the task is not interrupted
    });
    queue->post([behindRan] { *behindRan = true; });
    ASSERT_TRUE(gate->waitEntered());
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    queue.reset();
    auto took = std::chrono::steady_clock::now() - start;
    std::string out = capturedStdout();
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 5s);
    EXPECT_NE(
        out.find("_CORE_Queue~ThreadMsgQueuePtr: exit_condition ok._CORE_Queue~ThreadMsgQueuePtr: end."),
        std::string::npos)
        << out;
    gate->open();
    EXPECT_EQ(finished->get_future().wait_for(10s), std::future_status::ready);
    // The worker then sees the stop flag and drops what is queued; give it the chance to (wrongly) run it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(*behindRan);
}

}  // namespace
