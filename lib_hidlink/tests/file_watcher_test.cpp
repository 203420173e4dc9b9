// FileWatcher: FSEvents flag words and full paths for real file-system changes, the batching
// latency, a second start while watching, the log lines, and start/stop from racing threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileWatchRunLoop.h"
#include "OutputCapture.h"
#include "TempDir.h"
#include "ThreadStartFailure.h"
#include "common/FileWatcher.h"
#include "common/FileWatcherTesting.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Seen {
    int flags;
    std::string path;
    char which;  // 'A' or 'B': which callback received it
    Clock::time_point at;
};

std::mutex seenMutex;
std::condition_variable seenCond;
std::vector<Seen> seen;

void record(int flags, char* path, char which) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back({flags, path, which, Clock::now()});
    seenCond.notify_all();
}
void recordA(int flags, char* path) { record(flags, path, 'A'); }
void recordB(int flags, char* path) { record(flags, path, 'B'); }

// Waits (10 s at most) until an event with this path has arrived; returns its index or -1.
int waitForPath(const std::string& path, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(seenMutex);
    int index = -1;
    seenCond.wait_for(lock, limit, [&] {
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].path == path) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    return index;
}

std::vector<Seen> seenSnapshot() {
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen;
}

void touch(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

void appendText(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// What the process writes to standard error (where the log goes before it is set up).
using StderrCapture = zent::test::OutputCapture;

class FileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        zent::common::setFileWatchLatencyForTest(100ms);
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
    }
    void TearDown() override { zent::common::setFileWatchLatencyForTest(3000ms); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Creates a marker file and waits for its event: everything before it has been delivered.
    std::vector<Seen> eventsUntilMarker(const std::string& watchedDir) {
        std::string marker = watchedDir + "/zz-marker-" + std::to_string(markers_++);
        touch(marker);
        int index = waitForPath(marker);
        EXPECT_GE(index, 0) << "no event for " << marker;
        auto all = seenSnapshot();
        if (index < 0) return all;
        return std::vector<Seen>(all.begin(), all.begin() + index);
    }

    // The stream starts on the watch thread after start_watch has returned: changes before that
    // are not reported. Makes changes until one is, then drains and forgets everything seen.
    void waitUntilWatching(const std::string& watchedDir) {
        bool watching = false;
        for (int i = 0; i < 100 && !watching; ++i) {
            std::string probe = watchedDir + "/zz-probe-" + std::to_string(probes_++);
            touch(probe);
            watching = waitForPath(probe, 300ms) >= 0;
        }
        ASSERT_TRUE(watching) << "the watch never started on " << watchedDir;
        eventsUntilMarker(watchedDir);
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
    }

    zent::test::TempDir tmp_{"fw-test"};
    std::string dir_;
    int markers_ = 0;
    int probes_ = 0;
};

TEST(FileWatcherFlags, TableHoldsTwentyRowsInFlagOrder) {
    ASSERT_EQ(event_flag_type.size(), 20u);
    EXPECT_EQ(event_flag_type[0].flag, 0);
    for (size_t i = 1; i < event_flag_type.size(); ++i) {
        EXPECT_EQ(event_flag_type[i].flag, 1 << (i - 1)) << i;
    }
    const std::vector<std::pair<int, std::string>> named = {
        {0x100, "Created"},  {0x200, "Removed"},        {0x800, "Renamed"},
        {0x1000, "Updated"}, {0x4000, "OwnerModified"}, {0x8000, "AttributeModified"},
        {0x10000, "IsFile"}, {0x20000, "IsDir"},        {0x40000, "IsSymLink"},
    };
    for (const auto& row : event_flag_type) {
        std::string expected = "PlatformSpecific";
        for (const auto& n : named) {
            if (n.first == row.flag) expected = n.second;
        }
        EXPECT_EQ(row.name, expected) << std::hex << row.flag;
    }
}

TEST(FileWatcherFlags, DecodeNamesEveryMatchingRowInTableOrder) {
    const struct {
        unsigned flags;
        std::vector<std::string> names;
    } cases[] = {
        {0x11100, {"Created", "Updated", "IsFile"}},     {0, {}},
        {0x5, {"PlatformSpecific", "PlatformSpecific"}}, {0x20800, {"Renamed", "IsDir"}},
        {0x40000 | 0x200, {"Removed", "IsSymLink"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_flags(c.flags), c.names) << std::hex << c.flags;
    }
}

TEST(FileWatcherFlags, DecodeLogsEachName) {
    StderrCapture capture;
    decode_flags(0x11100);
    std::string log = capture.text();
    EXPECT_NE(log.find("FileWatcher type:Created\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FileWatcher type:Updated\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FileWatcher type:IsFile\n"), std::string::npos) << log;
}

TEST_F(FileWatcherTest, ChangesArriveWithFlagsAndFullPaths) {
    const int kFile = 0x10000, kDir = 0x20000, kLink = 0x40000;
    const int kCreated = 0x100, kRemoved = 0x200, kMeta = 0x400, kRenamed = 0x800, kUpdated = 0x1000;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> before;  // in the watched folder, before the watch
        std::function<void(const std::string&)> change;
        std::vector<std::pair<int, std::string>> expected;  // flags, path relative to the folder
    };
    const std::vector<Case> cases = {
        {"create file",
         [](const std::string&) {},
         [](const std::string& d) { touch(d + "/a.log"); },
         {{kCreated | kFile, "a.log"}}},
        {"write file",
         [](const std::string& d) { touch(d + "/a.log"); },
         [](const std::string& d) { appendText(d + "/a.log", "line\n"); },
         {{kUpdated | kFile, "a.log"}}},
        {"delete file",
         [](const std::string& d) { touch(d + "/a.log"); },
         [](const std::string& d) { ASSERT_EQ(unlink((d + "/a.log").c_str()), 0); },
         {{kRemoved | kFile, "a.log"}}},
        {"rename file",
         [](const std::string& d) { touch(d + "/a.log"); },
         [](const std::string& d) { ASSERT_EQ(rename((d + "/a.log").c_str(), (d + "/b.log").c_str()), 0); },
         {{kRenamed | kFile, "a.log"}, {kRenamed | kFile, "b.log"}}},
        {"change mode",
         [](const std::string& d) { touch(d + "/a.log"); },
         [](const std::string& d) { ASSERT_EQ(chmod((d + "/a.log").c_str(), 0600), 0); },
         {{kMeta | kFile, "a.log"}}},
        {"create folder",
         [](const std::string&) {},
         [](const std::string& d) { ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0); },
         {{kCreated | kDir, "sub"}}},
        {"remove folder",
         [](const std::string& d) { ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0); },
         [](const std::string& d) { ASSERT_EQ(rmdir((d + "/sub").c_str()), 0); },
         {{kRemoved | kDir, "sub"}}},
        {"rename folder",
         [](const std::string& d) { ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0); },
         [](const std::string& d) { ASSERT_EQ(rename((d + "/sub").c_str(), (d + "/moved").c_str()), 0); },
         {{kRenamed | kDir, "sub"}, {kRenamed | kDir, "moved"}}},
        {"file in a subfolder",
         [](const std::string& d) { ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0); },
         [](const std::string& d) { touch(d + "/sub/c.dmp"); },
         {{kCreated | kFile, "sub/c.dmp"}}},
        {"symbolic link",
         [](const std::string&) {},
         [](const std::string& d) { ASSERT_EQ(symlink("a.log", (d + "/link").c_str()), 0); },
         {{kCreated | kLink, "link"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = path(std::string("case-") + std::to_string(&c - cases.data()));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        c.before(d);
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.clear();
        }
        FileWatcher watcher;
        watcher.start_watch(d.c_str(), 256, recordA);
        waitUntilWatching(d);
        c.change(d);
        auto got = eventsUntilMarker(d);
        watcher.stop_watch(d.c_str());
        std::vector<std::pair<int, std::string>> actual;
        for (const auto& s : got) actual.push_back({s.flags, s.path});
        std::vector<std::pair<int, std::string>> expected;
        for (const auto& e : c.expected) expected.push_back({e.first, d + "/" + e.second});
        EXPECT_EQ(actual, expected);
    }
}

TEST_F(FileWatcherTest, WatchedFileItselfRemoved) {
    const std::string file = path("single.log");
    touch(file);
    FileWatcher watcher;
    watcher.start_watch(file.c_str(), 256, recordA);
    // No marker can be made inside a file: wait for a change of the file itself first.
    ASSERT_GE(
        [&] {
            for (int i = 0; i < 100; ++i) {
                appendText(file, "x");
                if (waitForPath(file, 200ms) >= 0) return 0;
            }
            return -1;
        }(),
        0);
    EXPECT_EQ(seenSnapshot().front().flags, 0x11000);
    ASSERT_EQ(unlink(file.c_str()), 0);
    std::unique_lock<std::mutex> lock(seenMutex);
    ASSERT_TRUE(seenCond.wait_for(lock, 10s, [&] { return seen.back().flags & 0x200; }));
    EXPECT_EQ(seen.back().flags, 0x10200);
    EXPECT_EQ(seen.back().path, file);
    lock.unlock();
    watcher.stop_watch(file.c_str());
}

// The batching itself, on a clock of the test's own: changes spread over the latency wait for the
// first one's latency, then come as one batch; the next change starts a batch of its own.
TEST(FileWatchBatches, ChangesWithinTheLatencyGoOutTogetherWhenTheFirstIsDue) {
    static Clock::time_point now{};
    const Clock::time_point start = now = Clock::time_point{} + 1h;
    zent::common::FileWatchRunLoop loop(3000ms, [] { return now; });
    auto post = [&](const std::string& path) { loop.post({{kFSEventStreamEventFlagItemCreated, path}}); };
    auto paths = [](const std::vector<zent::common::WatchEvent>& batch) {
        std::vector<std::string> names;
        for (const auto& e : batch) names.push_back(e.path);
        return names;
    };
    const std::vector<std::string> none;

    EXPECT_EQ(paths(loop.takeDue()), none) << "nothing waits";
    post("a");
    now = start + 800ms;
    post("b");
    now = start + 1600ms;
    post("c");
    now = start + 2999ms;
    EXPECT_EQ(paths(loop.takeDue()), none) << "a batch came before the latency";
    now = start + 3000ms;
    EXPECT_EQ(paths(loop.takeDue()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(paths(loop.takeDue()), none);

    now = start + 3500ms;
    post("d");
    now = start + 6499ms;
    EXPECT_EQ(paths(loop.takeDue()), none) << "the latency counts from the batch's first change";
    now = start + 6500ms;
    EXPECT_EQ(paths(loop.takeDue()), (std::vector<std::string>{"d"}));
}

// The real watch goes through that batching: nothing before the latency, then all together.
TEST_F(FileWatcherTest, ChangesWithinTheLatencyArriveInOneBatch) {
    zent::common::setFileWatchLatencyForTest(1000ms);
    FileWatcher watcher;
    watcher.start_watch(dir_.c_str(), 256, recordA);
    // Probe until the stream runs; the first probe it saw comes only after the latency.
    std::vector<Clock::time_point> probeTimes;
    int firstSeen = -1;
    for (int i = 0; i < 100 && firstSeen < 0; ++i) {
        probeTimes.push_back(Clock::now());
        touch(path("probe-" + std::to_string(i)));
        std::unique_lock<std::mutex> lock(seenMutex);
        if (seenCond.wait_for(lock, 250ms, [] { return !seen.empty(); })) {
            firstSeen = std::stoi(seen.front().path.substr(seen.front().path.rfind('-') + 1));
            EXPECT_GE(seen.front().at - probeTimes[firstSeen], 1000ms) << "a batch came before the latency";
        }
    }
    ASSERT_GE(firstSeen, 0) << "the watch never started";
    eventsUntilMarker(dir_);
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
    }

    const auto start = Clock::now();
    touch(path("a.log"));
    touch(path("b.log"));
    touch(path("c.log"));
    ASSERT_GE(waitForPath(path("c.log")), 0);
    auto all = seenSnapshot();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, path("a.log"));
    EXPECT_EQ(all[1].path, path("b.log"));
    EXPECT_EQ(all[2].path, path("c.log"));
    EXPECT_GE(all[0].at - start, 1000ms);
    EXPECT_LT(all[2].at - all[0].at, 500ms);
    watcher.stop_watch(dir_.c_str());
}

// A stop flushes: changes still waiting for their batch are delivered before stop_watch returns.
TEST_F(FileWatcherTest, StopDeliversTheChangesWaitingForTheirBatch) {
    zent::common::setFileWatchLatencyForTest(1000ms);
    FileWatcher watcher;
    watcher.start_watch(dir_.c_str(), 256, recordA);
    waitUntilWatching(dir_);
    const int kFiles = 50;
    for (int i = 0; i < kFiles; ++i) touch(path("f-" + std::to_string(i)));
    watcher.stop_watch(dir_.c_str());
    std::vector<std::string> created;
    for (const auto& s : seenSnapshot()) {
        if (s.flags & 0x100) created.push_back(s.path);
    }
    ASSERT_EQ(created.size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(created[i], path("f-" + std::to_string(i)));
}

TEST_F(FileWatcherTest, SecondStartKeepsTheFirstWatchAndItsParameters) {
    const std::string a = path("a"), b = path("b");
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    FileWatcher watcher;
    watcher.start_watch(a.c_str(), 1, recordA);
    waitUntilWatching(a);

    StderrCapture capture;
    watcher.start_watch(b.c_str(), 2, recordB);
    watcher.start_watch(b.c_str(), 3, recordB);  // drops the previous parameters altogether
    std::string log = capture.text();
    EXPECT_NE(log.find("FileWatcher thread is running\n"), std::string::npos) << log;
    ASSERT_TRUE(wp);
    EXPECT_EQ(wp->path, b);
    EXPECT_EQ(wp->flags, 3);
    EXPECT_EQ(wp->callback, recordB);

    // The running watch still reports folder a, through the callback it started with.
    touch(b + "/ignored");
    touch(a + "/kept");
    auto got = eventsUntilMarker(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, a + "/kept");
    EXPECT_EQ(got[0].which, 'A');

    // After a stop, a new start watches the new folder.
    watcher.stop_watch(a.c_str());
    watcher.start_watch(b.c_str(), 2, recordB);
    waitUntilWatching(b);
    touch(b + "/seen");
    auto got2 = eventsUntilMarker(b);
    ASSERT_EQ(got2.size(), 1u);
    EXPECT_EQ(got2[0].path, b + "/seen");
    EXPECT_EQ(got2[0].which, 'B');
    watcher.stop_watch(b.c_str());
}

TEST_F(FileWatcherTest, DestroyingAWatcherReleasesTheCurrentParameters) {
    {
        FileWatcher watcher;
        watcher.start_watch(dir_.c_str(), 256, recordA);
        watcher.stop_watch(dir_.c_str());
        ASSERT_TRUE(wp) << "a stop keeps them";
        EXPECT_EQ(wp->path, dir_);
    }
    EXPECT_FALSE(wp);
}

TEST_F(FileWatcherTest, LogLinesKeepThePathVerbatim) {
    const std::string odd = path("100%s %d %n");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    StderrCapture capture;
    {
        FileWatcher watcher;
        watcher.start_watch(odd.c_str(), 256, recordA);
        waitUntilWatching(odd);
        watcher.stop_watch(odd.c_str());
    }
    std::string log = capture.text();
    EXPECT_NE(log.find("I FileWatcher start thread ...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("I FileWatcher " + odd + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("I FileWatcher  stop watch\n"), std::string::npos) << log;
}

TEST_F(FileWatcherTest, MissingPathEndsTheThreadAndAllowsANewStart) {
    FileWatcher watcher;
    const std::string missing = path("missing/folder");
    StderrCapture capture;
    watcher.start_watch(missing.c_str(), 256, recordA);
    watcher.stop_watch(nullptr);
    std::string log = capture.text();
    EXPECT_NE(log.find("I FileWatcher cannot watch " + missing + "\n"), std::string::npos) << log;
    watcher.start_watch(dir_.c_str(), 256, recordA);
    waitUntilWatching(dir_);
    watcher.stop_watch(dir_.c_str());
}

// With no thread to be had the watcher says so and watches nothing; nothing escapes start_watch,
// and stop and destruction stay harmless.
TEST(FileWatcherThreads, NoThreadToBeHadIsLoggedAndNothingIsWatched) {
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh, without threads
    EXPECT_EXIT(
        {
            if (!zent::test::failThreadStarts()) std::_Exit(3);
            {
                zent::test::TempDir dir;
                FileWatcher watcher;
                watcher.start_watch(dir.path().c_str(), 256, recordA);
                watcher.stop_watch(dir.path().c_str());
            }
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "I FileWatcher cannot start thread: Resource temporarily unavailable\n");
    GTEST_FLAG_SET(death_test_style, savedStyle);
}

TEST_F(FileWatcherTest, StopWithoutStartAndTwiceIsHarmless) {
    FileWatcher watcher;
    watcher.stop_watch(dir_.c_str());
    // The stop before any start leaves nothing behind that keeps the next watch from running.
    watcher.start_watch(dir_.c_str(), 256, recordA);
    waitUntilWatching(dir_);
    touch(path("before-stop"));
    watcher.stop_watch(dir_.c_str());
    watcher.stop_watch(dir_.c_str());
    // The first stop delivered the change made before it; the second had nothing to deliver.
    auto got = seenSnapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, path("before-stop"));
    EXPECT_EQ(got[0].flags, 0x10100);

    // And the watcher starts again after both.
    watcher.start_watch(dir_.c_str(), 256, recordA);
    waitUntilWatching(dir_);
    touch(path("after"));
    auto again = eventsUntilMarker(dir_);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].path, path("after"));
    watcher.stop_watch(dir_.c_str());
}

// Starts and stops (or destroys) watchers at once, also while changes keep coming and callbacks
// run; under the sanitizers this shows that nothing the thread uses goes away under it.
TEST_F(FileWatcherTest, StartAndStopRaceWithChangesAndOtherWatchers) {
    zent::common::setFileWatchLatencyForTest(0ms);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            std::string f = path("churn-" + std::to_string(i % 8));
            int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                (void)!write(fd, "x", 1);
                close(fd);
            }
            unlink(f.c_str());
            // Churn, not a flood: a writer that never pauses fills the kernel's event queue
            // faster than a sanitizer build reads it, and every stop then hands over a full queue.
            if (i % 8 == 7) std::this_thread::sleep_for(1ms);
        }
    });
    auto cycle = [&](int rounds, bool destroyOnly) {
        for (int i = 0; i < rounds; ++i) {
            FileWatcher w;
            w.start_watch(dir_.c_str(), 256, recordB);
            if (i % 3 == 1) std::this_thread::yield();
            if (i % 3 == 2) w.start_watch(dir_.c_str(), 256, recordB);
            if (!destroyOnly) w.stop_watch(dir_.c_str());
        }
    };
    std::thread owner1([&] { cycle(40, false); });
    std::thread owner2([&] { cycle(40, true); });
    owner1.join();
    owner2.join();
    done = true;
    writer.join();

    // A watcher that stopped hands out nothing afterwards, and a new one still works.
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
    }
    FileWatcher last;
    last.start_watch(dir_.c_str(), 256, recordA);
    waitUntilWatching(dir_);
    auto got = eventsUntilMarker(dir_);
    for (const auto& s : got) EXPECT_EQ(s.which, 'A') << s.path;
    last.stop_watch(dir_.c_str());
}

}  // namespace
