// The capture library's command queue: one worker thread that runs queued tasks one at a time, in
// the order in which they were posted.
//
// Every step writes a trace to standard output: "_CORE_Queue" followed by the trace text, with no
// separator and no line end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zent::core {

inline void queueTrace(const std::string& text) {
    std::string line = "_CORE_Queue" + text;
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// One queued task.
struct Runable {
    std::function<void()> func;
    int64_t id = 0;
};

template <typename Message>
class ThreadMsgQueuePtr {
public:
    ThreadMsgQueuePtr() : ThreadMsgQueuePtr(&ThreadMsgQueuePtr::dispatchHere) {}

    // Stops the worker; queued messages are dropped unrun. A worker still inside a message after
    // 100 ms is left to finish it: it keeps the queue's state alive until it leaves.
    virtual ~ThreadMsgQueuePtr() {
        std::shared_ptr<State> st = std::move(state_);
        {
            std::lock_guard lock(st->queueMutex);
            st->stop = true;
        }
        st->queueCondition.notify_all();
        queueTrace("~ThreadMsgQueuePtr: lock.");
        std::unique_lock exitLock(st->exitMutex);
        queueTrace("~ThreadMsgQueuePtr: get lock will condition wait.");
        bool exited =
            st->exitCondition.wait_for(exitLock, std::chrono::milliseconds(100), [&] { return st->exited; });
        queueTrace("~ThreadMsgQueuePtr: exit_condition ok.");
        worker_.detach();
        // A worker that has not left still owns the deque (it drops it when it sees the stop flag);
        // taking the queue mutex here, under the exit mutex, could deadlock with it.
        if (exited) st->messages.clear();
        queueTrace("~ThreadMsgQueuePtr: end.");
    }

    ThreadMsgQueuePtr(const ThreadMsgQueuePtr&) = delete;
    ThreadMsgQueuePtr& operator=(const ThreadMsgQueuePtr&) = delete;

    // Queues one message, unless a message with the same id is already queued.
    void sendMessage(std::shared_ptr<Message> message) {
        State& st = *state_;
        queueTrace("sendMessage before lock");
        {
            std::unique_lock lock(st.queueMutex);
            queueTrace("sendMessage after lock");
            for (const auto& queued : st.messages) {
                if (queued->id == message->id) {
                    queueTrace("sendMessage: message is already in queue, return.");
                    return;
                }
            }
            queueTrace("sendMessage before push");
            st.messages.push_back(std::move(message));
        }
        queueTrace("sendMessage before notify_one");
        st.queueCondition.notify_one();
        size_t size;
        {
            // Measured under the lock: the worker may be taking the front at the same time.
            std::lock_guard lock(st.queueMutex);
            size = st.messages.size();
        }
        queueTrace("sendMessage: after size = " + std::to_string(size));
    }

    virtual void handleMessage(std::shared_ptr<Message>) {}
    virtual void onRemoveMessage(std::shared_ptr<Message>) {}

protected:
    // The worker runs a message through a function fixed at construction rather than through the
    // virtual table: the table is rewritten while the object is destroyed at exit, and a worker
    // may still be inside a message then. A class that overrides handleMessage passes its own.
    using Dispatch = void (*)(ThreadMsgQueuePtr* self, std::shared_ptr<Message> message);

    explicit ThreadMsgQueuePtr(Dispatch dispatch) : state_(std::make_shared<State>()) {
        worker_ = std::thread(&ThreadMsgQueuePtr::loop, this, state_, dispatch);
        queueTrace("ThreadMsgQueuePtr.");
    }

private:
    static void dispatchHere(ThreadMsgQueuePtr* self, std::shared_ptr<Message> message) {
        self->ThreadMsgQueuePtr::handleMessage(std::move(message));
    }

    struct State {
        std::mutex queueMutex;
        std::mutex exitMutex;
        bool stop = false;
        std::condition_variable queueCondition;
        std::condition_variable exitCondition;
        std::deque<std::shared_ptr<Message>> messages;
        bool exited = false;
    };

    // The worker's body. It holds its own reference to the state, and touches the object itself
    // only to run a message, so the object may be gone once the stop flag is set.
    void loop(std::shared_ptr<State> st, Dispatch dispatch) {
        std::unique_lock lock(st->queueMutex);
        for (;;) {
            if (st->stop) {
                st->messages.clear();
                queueTrace("loop will stop.");
                {
                    std::lock_guard exitLock(st->exitMutex);
                    queueTrace("loop exitLock.");
                    st->exited = true;
                    st->exitCondition.notify_all();
                }
                queueTrace("loop out exitLock.");
                return;
            }
            if (st->messages.empty()) {
                st->queueCondition.wait(lock);
                continue;
            }
            std::shared_ptr<Message> message = std::move(st->messages.front());
            st->messages.pop_front();
            lock.unlock();
            try {
                dispatch(this, message);
            } catch (const std::exception& e) {
                // One failed task must not end the host process; the tasks behind it still run.
                queueTrace(std::string("loop: message ") + std::to_string(message->id) +
                           " failed: " + e.what());
            } catch (...) {
                queueTrace("loop: message " + std::to_string(message->id) + " failed.");
            }
            message.reset();
            lock.lock();
        }
    }

    std::thread worker_;
    std::shared_ptr<State> state_;
};

class SimpleThreadQueue : public ThreadMsgQueuePtr<Runable> {
public:
    SimpleThreadQueue() : ThreadMsgQueuePtr(&SimpleThreadQueue::dispatchHere) {}

    // Queues fn(args...) as a task with the next id (the first is 1). The post mutex is held across
    // the send, so the queue's order is the ids' order.
    template <typename Fn, typename... Args>
    int64_t post(Fn&& fn, Args&&... args) {
        std::lock_guard lock(postMutex_);
        int64_t id = ++counter_;
        auto runable = std::make_shared<Runable>();
        runable->func = std::bind(std::forward<Fn>(fn), std::forward<Args>(args)...);
        runable->id = id;
        sendMessage(std::move(runable));
        return id;
    }

    // Runs the task; an empty one raises std::bad_function_call.
    void handleMessage(std::shared_ptr<Runable> message) override { message->func(); }

private:
    static void dispatchHere(ThreadMsgQueuePtr* self, std::shared_ptr<Runable> message) {
        static_cast<SimpleThreadQueue*>(self)->SimpleThreadQueue::handleMessage(std::move(message));
    }

    std::mutex postMutex_;
    int64_t counter_ = 0;
};

}  // namespace zent::core
