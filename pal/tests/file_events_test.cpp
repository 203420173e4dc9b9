/*
 * Runs a file watcher on real files in a temporary folder and checks the inotify events it
 * reports. Batches arrive through a callback on the watch thread, which appends them to a list
 * under a mutex and wakes the test waiting for a given mask and path. Stopping is checked too: it
 * is prompt, delivers what was queued, ends the callbacks and may be repeated.
 */
#include "zent/pal/file_events.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "TempDir.h"

using namespace zent::pal;
using namespace std::chrono_literals;

namespace {

class FileEvents : public testing::Test {
protected:
    void SetUp() override { dir_ = tmp_.path(); }
    // The folder goes with the fixture, after the watcher has stopped.
    void TearDown() override { watcher_.stop(); }
    bool start(const std::string& path) {
        return watcher_.start(path, [this](const std::vector<FileEvent>& batch) {
            // The test thread reads the same list, so it is touched under this lock.
            std::lock_guard lock(mutex_);
            events_.insert(events_.end(), batch.begin(), batch.end());
            cv_.notify_all();
        });
    }
    // Waits (bounded) until an event with these mask bits arrives for the path.
    bool waitFor(uint32_t bits, const std::string& path, FileEvent* found = nullptr) {
        // The predicate looks through the whole list first, so an event that arrived before the
        // call is found. The list is not cleared between steps.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] {
            for (const auto& e : events_) {
                // The requested bits must all be set; others may be set as well.
                if ((e.mask & bits) == bits && e.path == path) {
                    if (found) *found = e;
                    return true;
                }
            }
            return false;
        });
    }
    zent::test::TempDir tmp_{"zent-fe"};
    std::string dir_;
    // Declared before the mutex and list its callback uses, so those are destroyed first. That is
    // why TearDown has to stop it.
    FileEventWatcher watcher_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<FileEvent> events_;
};

TEST_F(FileEvents, CreateModifyRenameDeleteInNestedFolders) {
    ASSERT_TRUE(start(dir_));
    // The refusal must leave the first watch running, as the steps below depend on it.
    ASSERT_FALSE(start(dir_)) << "a second start while watching must be refused";
    std::string sub = dir_ + "/a";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_TRUE(waitFor(IN_CREATE | IN_ISDIR, sub));
    // The new folder is watched too (its first file may be reported by the scan or by inotify).
    std::string file = sub + "/x.log";
    std::ofstream(file) << "one";
    ASSERT_TRUE(waitFor(IN_CREATE, file));
    { std::ofstream(file, std::ios::app) << "two"; }
    ASSERT_TRUE(waitFor(IN_MODIFY, file));
    std::string renamed = sub + "/y.log";
    ASSERT_EQ(rename(file.c_str(), renamed.c_str()), 0);
    FileEvent from, to;
    ASSERT_TRUE(waitFor(IN_MOVED_FROM, file, &from));
    ASSERT_TRUE(waitFor(IN_MOVED_TO, renamed, &to));
    // The cookie is what ties the two halves of one rename together.
    EXPECT_EQ(from.cookie, to.cookie);
    ASSERT_EQ(unlink(renamed.c_str()), 0);
    ASSERT_TRUE(waitFor(IN_DELETE, renamed));
}

TEST_F(FileEvents, WatchesASingleFileAndStopsPromptly) {
    std::string file = dir_ + "/single";
    std::ofstream(file) << "x";
    ASSERT_TRUE(start(file));
    { std::ofstream(file, std::ios::app) << "y"; }
    ASSERT_TRUE(waitFor(IN_MODIFY, file));
    auto t0 = std::chrono::steady_clock::now();
    watcher_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(watcher_.running());
    // Counted after stop has returned, so the later write must not add to it.
    size_t before;
    {
        std::lock_guard lock(mutex_);
        before = events_.size();
    }
    { std::ofstream(file, std::ios::app) << "z"; }
    std::lock_guard lock(mutex_);
    EXPECT_EQ(events_.size(), before) << "no callback after stop";
}

TEST_F(FileEvents, StopDeliversWhatTheKernelHadQueuedBeforeIt) {
    // The first batch's callback holds the watch thread while more changes queue up in the
    // kernel and the stop is requested; they still arrive before stop returns.
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool inCallback = false, open = false;
    std::vector<FileEvent> got;
    // Uses a callback of its own, since the fixture's does not block.
    ASSERT_TRUE(watcher_.start(dir_, [&](const std::vector<FileEvent>& batch) {
        std::unique_lock lock(gateMutex);
        got.insert(got.end(), batch.begin(), batch.end());
        inCallback = true;
        gateCv.notify_all();
        // Waiting releases the mutex, so the test can see inCallback. Once open is set, later
        // batches pass straight through. The time limit keeps a failed test from hanging.
        gateCv.wait_for(lock, 10s, [&] { return open; });
    }));
    std::ofstream(dir_ + "/first") << "x";
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return inCallback; }));
    }
    const int kFiles = 20;
    for (int i = 0; i < kFiles; ++i) std::ofstream(dir_ + "/later-" + std::to_string(i)) << "x";
    // Stop runs on another thread because it may block while the callback is held, and this thread
    // has to open the gate.
    std::thread stopper([&] { watcher_.stop(); });
    // Give the stop time to be signalled while the thread is still held.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(gateMutex);
        open = true;
        gateCv.notify_all();
    }
    // After the join stop has returned, so got must be complete.
    stopper.join();
    std::lock_guard lock(gateMutex);
    for (int i = 0; i < kFiles; ++i) {
        const std::string file = dir_ + "/later-" + std::to_string(i);
        bool created = false;
        // Order and extra events do not matter, just that each file's creation was reported.
        for (const auto& e : got) created = created || ((e.mask & IN_CREATE) && e.path == file);
        EXPECT_TRUE(created) << file;
    }
}

TEST_F(FileEvents, MissingPathIsRefusedAndStopWithoutStartIsHarmless) {
    EXPECT_FALSE(start(dir_ + "/missing"));
    watcher_.stop();
    // Repeated to show that a second stop in a row does no harm either.
    watcher_.stop();
    ASSERT_TRUE(start(dir_));  // usable after a refused start
}

}  // namespace
