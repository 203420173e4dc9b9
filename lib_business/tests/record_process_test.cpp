// The history writers in processes of their own (record_process_helper hosts them): what a process
// that ends normally still writes, how long its end may take, and the files of hosts that write in
// the same minute.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "EnvGuard.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "TestPaths.h"
#include "record_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using recordtest::localNow;
using zent::test::readFile;

// What a process may take to end after it has queued its last record.
constexpr auto kExitBound = 2000ms;
// Room on top of it for the process's own teardown on a loaded machine (under a sanitizer that
// checks for leaks at exit, seconds). The fault this catches is an end that waits on its files
// without bound, which this still tells apart.
constexpr auto kExitSlack = 8000ms;

// record_process_helper as a child: its standard input and output through pipes, its standard
// error into a file; killed and waited for if it still runs when the object goes.
class Helper {
public:
    Helper(const std::vector<std::string>& args, const std::string& stderrPath) : stderrPath_(stderrPath) {
        std::vector<std::string> argv = {zent::test::testBinDir() + "/record_process_helper"};
        argv.insert(argv.end(), args.begin(), args.end());
        zent::test::ChildOptions options;
        options.pipeStdin = options.pipeStdout = true;
        options.stderrFile = stderrPath;
        options.truncateFiles = true;
        options.stopSignal = SIGKILL;
        child_.start(argv, options);
    }

    bool started() const { return child_.started(); }
    pid_t pid() const { return child_.pid(); }

    // Waits at most `limit` for a line of its standard output that ends with `marker` (the capture
    // library's queue traces, which have no line ends, may come ahead of it on the same line).
    bool waitForLine(const std::string& marker, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (auto line = child_.readLine(
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
            if (line->size() >= marker.size() &&
                line->compare(line->size() - marker.size(), marker.size(), marker) == 0)
                return true;
        }
        return false;
    }

    void closeInput() { child_.closeStdin(); }

    // Waits at most `limit` for the process to end; its exit status (128 + signal when a signal
    // ended it), or nullopt when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit) { return child_.wait(limit); }

    std::string diagnostics() const {
        return "helper's standard error (tail):\n" + tail(readFile(stderrPath_));
    }

private:
    static std::string tail(const std::string& text) {
        return text.size() > 3000 ? "..." + text.substr(text.size() - 3000) : text;
    }

    std::string stderrPath_;
    zent::test::ChildProcess child_;
};

// Samples of a 16 kHz mono MP3 file as mpg123 decodes it; -1 when it cannot.
long decodedSamples(const std::string& mp3) {
    const zent::test::ProgramRun run = zent::test::runProgram({"mpg123", "-q", "-s", mp3});
    return run.exitedWith(0) ? static_cast<long>(run.out.size() / 2) : -1;
}

class HistoryProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("TZ", "Asia/Shanghai");
        env_.unset("XDG_DOCUMENTS_DIR");
        useHome(tmp_.path() + "/home");
    }

    void useHome(const std::string& home) {
        home_ = home;
        env_.set("HOME", home);
        env_.set("XDG_CONFIG_HOME", home + "/config");
    }

    std::string historyDir() const { return home_ + "/Documents/Zentrok/Quorvane/History/"; }

    // The History folder's files whose names end with `ext`, in name order.
    std::vector<std::string> historyFiles(const std::string& ext) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(historyDir(), ec)) {
            const std::string name = e.path().filename().string();
            if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
                out.push_back(e.path().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    zent::test::EnvGuard env_;
    zent::test::TempDir tmp_{"zent-history-proc"};
    std::string home_;
};

// A normal end of the process writes what the writers still hold: every queued record (a flood of
// 30,000 here, which the writer's pace of one per 100 ms could never have written) and the
// recording's tail (its half-filled block and the encoder's held-back samples), whether the host
// calls exit, returns from main, or ends on SIGTERM or SIGINT through a handler of its own. The end
// takes no longer than the bound.
TEST_F(HistoryProcessTest, NormalEndWritesQueuedRecordsAndTheRecordingsTail) {
    constexpr int kRecords = 30000;
    constexpr int kAudioMs = 1000;
    struct Case {
        const char* end;
        int signal;
    } cases[] = {{"exit", 0}, {"return", 0}, {"sigterm", SIGTERM}, {"sigint", SIGINT}};
    std::string body;
    for (int i = 0; i < kRecords; ++i)
        body += "S" + std::to_string(i) + ".\n译" + std::to_string(i) + "。\n\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        useHome(tmp_.path() + "/" + c.end);
        const std::string minuteBefore = localNow("%Y-%m-%d %H:%M");
        Helper helper({"flood", std::to_string(kRecords), std::to_string(kAudioMs), c.end},
                      tmp_.path() + "/" + c.end + ".stderr");
        ASSERT_TRUE(helper.started());
        ASSERT_TRUE(helper.waitForLine("queued", 120s)) << helper.diagnostics();
        const auto queuedAt = Clock::now();
        if (c.signal != 0) {
            ASSERT_EQ(kill(helper.pid(), c.signal), 0);
        }
        const auto status = helper.wait(kExitBound + kExitSlack + 10s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queuedAt);
        ASSERT_TRUE(status) << "still running after " << took.count() << " ms\n" << helper.diagnostics();
        EXPECT_EQ(*status, 0) << helper.diagnostics();
        EXPECT_LT(took, kExitBound + kExitSlack) << "the end took " << took.count() << " ms";

        const auto transcripts = historyFiles(".txt");
        ASSERT_EQ(transcripts.size(), 1u);
        const std::string got = readFile(transcripts[0]);
        const std::string golden = "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\n" + body;
        const bool whole =
            recordtest::matchesAroundNow(got, golden, minuteBefore, localNow("%Y-%m-%d %H:%M"));
        EXPECT_TRUE(whole) << "the transcript holds " << got.size() << " bytes, " << golden.size()
                           << " expected; it ends with:\n"
                           << got.substr(got.size() > 200 ? got.size() - 200 : 0);

        const auto recordings = historyFiles(".mp3");
        ASSERT_EQ(recordings.size(), 1u);
        EXPECT_EQ(recordtest::mpg123Complaints(recordings[0]), "");
        EXPECT_GE(decodedSamples(recordings[0]), kAudioMs * 16) << "the recording's tail is missing";
    }
}

// A history file that cannot be written at all (a named pipe that nobody reads, so opening it
// never returns) does not hold up the end of the process beyond the bound.
TEST_F(HistoryProcessTest, NormalEndIsBoundedWhenTheFilesCannotBeWritten) {
    std::filesystem::create_directories(historyDir());
    // The names of this minute and the next, should the minute turn before the helper names its files.
    for (const time_t when : {time(nullptr), time(nullptr) + 60}) {
        tm parts{};
        localtime_r(&when, &parts);
        char minute[32];
        strftime(minute, sizeof minute, "%Y-%m-%d %H-%M", &parts);
        for (const char* ext : {".txt", ".mp3"}) {
            const std::string path = historyDir() + minute + "-同声字幕记录" + ext;
            if (access(path.c_str(), F_OK) != 0) {
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
            }
        }
    }
    Helper helper({"flood", "3", "500", "exit"}, tmp_.path() + "/stderr");
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(helper.waitForLine("queued", 60s)) << helper.diagnostics();
    const auto queuedAt = Clock::now();
    const auto status = helper.wait(kExitBound + kExitSlack + 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queuedAt);
    ASSERT_TRUE(status) << "still running after " << took.count() << " ms\n" << helper.diagnostics();
    EXPECT_EQ(*status, 0) << helper.diagnostics();
    EXPECT_LT(took, kExitBound + kExitSlack) << "the end took " << took.count() << " ms";
}

// Runs `hosts` (helper "hold" processes, each marked by its letter) in the same minute, each with
// its first writes done before the next starts; with `together`, all of them are still writing
// when the next one starts, else each ends before the next. Fills `minute` with the minute they
// named their files by; false (after a failed assertion) when a helper misbehaved, true with an
// empty minute when the minute turned meanwhile.
class HostsInOneMinuteTest : public HistoryProcessTest {
protected:
    bool runHosts(const std::vector<std::string>& hosts, bool together, std::string& minute) {
        const std::string before = localNow("%Y-%m-%d %H-%M");
        std::vector<std::unique_ptr<Helper>> running;
        for (const auto& mark : hosts) {
            running.push_back(std::make_unique<Helper>(std::vector<std::string>{"hold", mark},
                                                       tmp_.path() + "/" + mark + ".stderr"));
            Helper& h = *running.back();
            EXPECT_TRUE(h.started());
            if (!h.started()) return false;
            const bool ready = h.waitForLine("ready", 60s);
            EXPECT_TRUE(ready) << mark << ": " << h.diagnostics();
            if (!ready) return false;
            if (!together && !endHost(h, mark)) return false;
        }
        for (size_t i = 0; i < running.size(); ++i) {
            if (together && !endHost(*running[i], hosts[i])) return false;
        }
        minute = localNow("%Y-%m-%d %H-%M") == before ? before : std::string();
        return true;
    }

    bool endHost(Helper& h, const std::string& mark) {
        h.closeInput();
        const auto status = h.wait(60s);
        EXPECT_EQ(status, std::optional<int>(0)) << mark << " did not end with status 0\n" << h.diagnostics();
        return status == 0;
    }

    // Runs the hosts in a fresh home, once more should the minute turn while they run.
    std::string runHostsInOneMinute(const std::vector<std::string>& hosts, bool together) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            useHome(tmp_.path() + "/attempt" + std::to_string(attempt));
            std::string minute;
            if (!runHosts(hosts, together, minute)) return std::string();
            if (!minute.empty()) return minute;
        }
        ADD_FAILURE() << "the minute turned twice while the hosts ran";
        return std::string();
    }

    static std::string records(const std::string& mark) {
        return mark + " 1.\n" + mark + " 一。\n\n" + mark + " 2.\n" + mark + " 二。\n\n";
    }

    void expectTranscript(const std::string& path, const std::string& golden) {
        const std::string got = readFile(path);
        const std::string minute = path.substr(historyDir().size(), 16);
        std::string title = minute;
        title[13] = ':';
        EXPECT_TRUE(recordtest::matchesAroundNow(got, golden, title, title)) << path << ":\n" << got;
    }

    // The recording decodes without a complaint and holds at least `seconds` of audio.
    void expectRecording(const std::string& path, int seconds) {
        EXPECT_EQ(recordtest::mpg123Complaints(path), "") << path;
        EXPECT_GE(decodedSamples(path), seconds * 16000L) << path;
    }
};

// Three hosts write at the same time in one minute: each has files of its own, the second and
// third with " (2)" and " (3)" before the extension, and each file holds that host's records and
// a recording that decodes cleanly.
TEST_F(HostsInOneMinuteTest, EachHostWritesFilesOfItsOwn) {
    const std::string minute = runHostsInOneMinute({"A", "B", "C"}, true);
    ASSERT_FALSE(minute.empty());
    const std::string base = historyDir() + minute + "-同声字幕记录";
    const std::vector<std::string> names = {base, base + " (2)", base + " (3)"};
    for (const char* ext : {".txt", ".mp3"}) {
        std::vector<std::string> expected = {names[0] + ext, names[1] + ext, names[2] + ext};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(historyFiles(ext), expected);
    }
    const char* marks[] = {"A", "B", "C"};
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(marks[i]);
        expectTranscript(names[i] + ".txt",
                         "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\n" + records(marks[i]));
        expectRecording(names[i] + ".mp3", 2);
    }
}

// A host that starts once the first has ended continues the first one's files, as one host alone
// does: the names are exactly those of the minute and the app.
TEST_F(HostsInOneMinuteTest, AHostAfterAnotherContinuesItsFiles) {
    const std::string minute = runHostsInOneMinute({"A", "B"}, false);
    ASSERT_FALSE(minute.empty());
    const std::string base = historyDir() + minute + "-同声字幕记录";
    EXPECT_EQ(historyFiles(".txt"), std::vector<std::string>{base + ".txt"});
    EXPECT_EQ(historyFiles(".mp3"), std::vector<std::string>{base + ".mp3"});
    const std::string title = "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\n";
    expectTranscript(base + ".txt", title + records("A") + title + records("B"));
    expectRecording(base + ".mp3", 4);
}

}  // namespace
