// The whole upload through libloghaul.so against the fake log-upload server, which checks every
// request by itself and decodes what it got.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "FakeLogServer.h"
#include "loghaul/LogHaul.h"
#include "loghaul_support.h"

using zent::test::EnvGuard;
using zent::test::exists;
using zent::test::FakeLogServer;
using zent::test::FakeLogServerOptions;
using zent::test::readFile;
using zent::test::sampleBytes;
using zent::test::TempDir;
using zent::test::writeBytes;

namespace {

const std::string kPhone = "13800138000";

class LoghaulUpload : public ::testing::Test {
protected:
    void SetUp() override {
        logs = dir.folder("logs");
        crashes = dir.folder("crashes");
        store = dir.folder("store");
        env.set("LOGHAUL_CONFIG", dir.path() + "/none.conf");
        env.unset("LOGHAUL_TIMEOUT");
        callbacks.onStart = [this](std::string& path) {
            threadsOk = threadsOk && std::this_thread::get_id() == caller;
            uploadingSeen = uploadingSeen && getIsUploading();
            events.push_back("start " + path);
            lastStarted = path;
        };
        callbacks.onProgress = [this](int s, int t) {
            threadsOk = threadsOk && std::this_thread::get_id() == caller;
            presentAtProgress[lastStarted.substr(lastStarted.rfind('/') + 1)] = exists(lastStarted);
            events.push_back("progress " + std::to_string(s) + "/" + std::to_string(t));
        };
        callbacks.onFinish = [this](int s, int t) {
            threadsOk = threadsOk && std::this_thread::get_id() == caller;
            events.push_back("finish " + std::to_string(s) + "/" + std::to_string(t));
        };
    }

    void startServer(FakeLogServerOptions options = {}) {
        server = std::make_unique<FakeLogServer>(store, options);
        env.set("LOGHAUL_SERVER", server->baseUrl());
        env.set("LOGHAUL_ACCESS_KEY_SECRET", options.secret);
        env.set("LOGHAUL_SCRAMBLE_KEY", options.key);
    }

    void runBatch(const std::string& phone = kPhone) {
        initLogHaul(logs, crashes);
        caller = std::this_thread::get_id();
        uploadAllLogManually(phone, &callbacks);
        EXPECT_FALSE(getIsUploading());
    }

    // The success count reported after each file, keyed by the file's name.
    std::map<std::string, int> gainPerFile() const {
        std::map<std::string, int> gain;
        std::string name;
        int last = 0;
        for (auto& e : events) {
            if (e.rfind("start ", 0) == 0) {
                name = e.substr(e.rfind('/') + 1);
            } else if (e.rfind("progress ", 0) == 0) {
                int s = std::stoi(e.substr(9));
                gain[name] = s - last;
                last = s;
            }
        }
        return gain;
    }

    TempDir dir;
    EnvGuard env;
    std::string logs, crashes, store;
    std::unique_ptr<FakeLogServer> server;
    UploadCallBack callbacks;
    std::vector<std::string> events;
    std::thread::id caller;
    bool threadsOk = true;
    bool uploadingSeen = true;
    std::string lastStarted;
    // Whether each file was still in its folder when its progress call came, by name.
    std::map<std::string, bool> presentAtProgress;
};

// The process's address space now, in bytes (VmSize).
unsigned long long addressSpaceInUse() {
    std::ifstream in("/proc/self/status");
    std::string key;
    unsigned long long kib = 0;
    while (in >> key) {
        if (key == "VmSize:") {
            in >> kib;
            break;
        }
    }
    return kib * 1024;
}

}  // namespace

TEST_F(LoghaulUpload, NewestFirstDecodedEqualConfirmedDeleted) {
    startServer();
    const std::string a = sampleBytes(200'000, 1), b = sampleBytes(1, 2), c = sampleBytes(5000, 3);
    writeBytes(logs + "app.log.INFO.20261217-1", a);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    writeBytes(crashes + "f00d.dmp", b);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    writeBytes(logs + "app.log.INFO.20261217.log", c);
    writeBytes(logs + "unrelated.txt", "stays");

    uploadProgressCallBack = [](int, int) {};
    testing::internal::CaptureStdout();
    runBatch();
    std::string out = testing::internal::GetCapturedStdout();
    uploadProgressCallBack = nullptr;

    std::vector<std::string> want = {"start " + logs + "app.log.INFO.20261217.log",
                                     "progress 1/3",
                                     "start " + crashes + "f00d.dmp",
                                     "progress 2/3",
                                     "start " + logs + "app.log.INFO.20261217-1",
                                     "progress 3/3",
                                     "finish 3/3"};
    EXPECT_EQ(events, want);
    EXPECT_TRUE(threadsOk);
    EXPECT_TRUE(uploadingSeen);
    EXPECT_EQ(out, "log upload suc=1\nlog upload suc=2\nlog upload suc=3\n");
    EXPECT_EQ(server->stored("pc_console_log", kPhone, "app.log.INFO.20261217-1"), a);
    EXPECT_EQ(server->stored("pc_ts_dump", kPhone, "f00d.dmp"), b);
    EXPECT_EQ(server->stored("pc_ts_dump", kPhone, "app.log.INFO.20261217.log"), c);
    EXPECT_EQ(server->requests().size(), 3u);
    for (auto& r : server->requests()) EXPECT_NE(r.find("\"ok\": true"), std::string::npos) << r;
    EXPECT_FALSE(exists(logs + "app.log.INFO.20261217-1"));
    EXPECT_FALSE(exists(crashes + "f00d.dmp"));
    EXPECT_FALSE(exists(logs + "app.log.INFO.20261217.log"));
    EXPECT_TRUE(exists(logs + "unrelated.txt"));
}

// Only a complete answer that confirms deletes and counts, once, whatever the HTTP status.
TEST_F(LoghaulUpload, EachKindOfAnswer) {
    const std::map<std::string, bool> confirms = {{"ok", true},     {"ok500", true},   {"split", true},
                                                  {"repeat", true}, {"reject", false}, {"close", false},
                                                  {"hang", false}};
    FakeLogServerOptions options;
    options.defaultMode = "reject";
    for (auto& [mode, _] : confirms) {
        options.rules.push_back({"_" + mode + "_", mode});
        writeBytes(crashes + "m_" + mode + "_.dmp", sampleBytes(300, 9) + mode);
    }
    startServer(options);
    env.set("LOGHAUL_TIMEOUT", "2");
    runBatch();

    auto gain = gainPerFile();
    ASSERT_EQ(gain.size(), confirms.size());
    for (auto& [mode, confirmed] : confirms) {
        std::string name = "m_" + mode + "_.dmp";
        EXPECT_EQ(gain[name], confirmed ? 1 : 0) << mode;
        EXPECT_EQ(exists(crashes + name), !confirmed) << mode;
        // A confirmed file is already gone when its progress is reported.
        ASSERT_EQ(presentAtProgress.count(name), 1u) << mode;
        EXPECT_EQ(presentAtProgress[name], !confirmed) << mode;
    }
    EXPECT_EQ(events.back(), "finish 4/7");
    // Every request reached the server intact, the failures included.
    EXPECT_EQ(server->requests().size(), confirms.size());
    for (auto& r : server->requests()) EXPECT_NE(r.find("\"ok\": true"), std::string::npos) << r;
}

TEST_F(LoghaulUpload, ConnectionRefusedKeepsTheFile) {
    startServer();
    server->stop();  // nothing listens on its port any more
    writeBytes(logs + "a.log.INFO.1", "x");
    runBatch();
    EXPECT_EQ(events,
              (std::vector<std::string>{"start " + logs + "a.log.INFO.1", "progress 0/1", "finish 0/1"}));
    EXPECT_TRUE(exists(logs + "a.log.INFO.1"));
}

TEST_F(LoghaulUpload, EmptyOrMissingFolders) {
    EXPECT_EQ(getAppLogNumber(), 0);  // before initLogHaul
    startServer();
    runBatch();
    EXPECT_EQ(events, (std::vector<std::string>{"finish 0/0"}));
    events.clear();
    logs = dir.path() + "/nothing/";
    crashes = dir.path() + "/none/";
    runBatch();
    EXPECT_EQ(getAppLogNumber(), 0);
    EXPECT_EQ(getCrashLogNumber(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"finish 0/0"}));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(LoghaulUpload, CountsAndAnEmptyFolderKeepsThePreviousOne) {
    startServer();
    writeBytes(logs + "a.log.INFO.1", "1");
    writeBytes(logs + "b.log.INFO.2", "2");
    writeBytes(crashes + "c.dmp", "3");
    initLogHaul(logs, crashes);
    EXPECT_EQ(getAppLogNumber(), 2);
    EXPECT_EQ(getCrashLogNumber(), 1);
    initLogHaul("", "");
    EXPECT_EQ(getAppLogNumber(), 2);
    EXPECT_EQ(getCrashLogNumber(), 1);
}

TEST_F(LoghaulUpload, MissingSettingMakesNoRequestAndSaysWhich) {
    startServer();
    env.unset("LOGHAUL_ACCESS_KEY_SECRET");
    writeBytes(crashes + "a.dmp", "x");
    testing::internal::CaptureStderr();
    initLogHaul(logs, crashes);
    uploadAllLogManually(kPhone, &callbacks);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "loghaul: cannot upload: setting access_key_secret (LOGHAUL_ACCESS_KEY_SECRET) is "
        "missing; settings are read from " +
        dir.path() + "/none.conf and LOGHAUL_* environment variables";
    EXPECT_EQ(err, line + "\n");
    EXPECT_EQ(getLogHaulSettingsProblem(), line);
    EXPECT_EQ(events, (std::vector<std::string>{"finish 0/1"}));
    EXPECT_TRUE(exists(crashes + "a.dmp"));
    EXPECT_TRUE(server->requests().empty());
}

// A settings file that others could have written blocks every upload, even with every value in the
// environment; one line on standard error names the file and the reason.
TEST_F(LoghaulUpload, SettingsFileOthersCouldHaveWrittenMakesNoRequest) {
    startServer();
    const std::string file = dir.path() + "/loghaul.conf";
    env.set("LOGHAUL_CONFIG", file);
    writeBytes(file, "server = " + server->baseUrl() + "\n");
    writeBytes(crashes + "a.dmp", "x");
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        std::string reason;
    } cases[] = {
        {"group-writable", 0664, getuid(), "can be written by group or others (mode 0664)"},
        {"other-writable", 0606, getuid(), "can be written by group or others (mode 0606)"},
        {"another-owner", 0600, 4242, "is owned by uid 4242, neither this user nor root"},
    };
    bool ownerSkipped = false;
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        if (chown(file.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            ownerSkipped = true;  // only root can give a file away
            continue;
        }
        events.clear();
        testing::internal::CaptureStderr();
        runBatch();
        std::string err = testing::internal::GetCapturedStderr();
        const std::string line = "loghaul: cannot upload: settings file " + file + " " + c.reason;
        EXPECT_EQ(err, line + "\n") << c.name;
        EXPECT_EQ(getLogHaulSettingsProblem(), line) << c.name;
        EXPECT_EQ(events, (std::vector<std::string>{"finish 0/1"})) << c.name;
    }
    EXPECT_TRUE(exists(crashes + "a.dmp"));
    EXPECT_TRUE(server->requests().empty());

    // The same file, once only its owner can write it, is read.
    ASSERT_EQ(chown(file.c_str(), getuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    events.clear();
    runBatch();
    EXPECT_EQ(getLogHaulSettingsProblem(), "");
    EXPECT_EQ(events, (std::vector<std::string>{"start " + crashes + "a.dmp", "progress 1/1", "finish 1/1"}));
    EXPECT_FALSE(exists(crashes + "a.dmp"));
    if (ownerSkipped) GTEST_SKIP() << "the owner rule needs root to give the file to another user";
}

// A settings file that cannot be read to its end (here a folder in its place) is refused like one
// that others could have written: what was not read may hold the values that count.
TEST_F(LoghaulUpload, SettingsFileThatCannotBeReadMakesNoRequest) {
    startServer();
    const std::string file = dir.folder("loghaul.conf");
    env.set("LOGHAUL_CONFIG", file);
    writeBytes(crashes + "a.dmp", "x");
    testing::internal::CaptureStderr();
    runBatch();
    std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "loghaul: cannot upload: settings file " + file + " cannot be read (Is a directory)";
    EXPECT_EQ(err, line + "\n");
    EXPECT_EQ(getLogHaulSettingsProblem(), line);
    EXPECT_EQ(events, (std::vector<std::string>{"finish 0/1"}));
    EXPECT_TRUE(exists(crashes + "a.dmp"));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(LoghaulUpload, PhoneNumberThatIsNotDigitsMakesNoRequest) {
    startServer();
    writeBytes(crashes + "a.dmp", "x");
    for (const char* phone : {"", "12/../34", "138?x=1", "1 2"}) {
        events.clear();
        runBatch(phone);
        EXPECT_EQ(events, (std::vector<std::string>{"finish 0/1"})) << phone;
    }
    EXPECT_TRUE(exists(crashes + "a.dmp"));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(LoghaulUpload, FileGoneWhenItsTurnComes) {
    startServer();
    writeBytes(crashes + "1.dmp", "1");
    writeBytes(crashes + "2.dmp", "2");
    writeBytes(crashes + "3.dmp", "3");
    // The order follows the files' change times, which may or may not share a second here; the
    // second file whose turn comes is the one that goes.
    auto start = callbacks.onStart;
    std::vector<std::string> started;
    callbacks.onStart = [&](std::string& path) {
        start(path);
        started.push_back(path);
        if (started.size() == 2) unlink(path.c_str());
    };
    runBatch();
    ASSERT_EQ(started.size(), 3u);
    std::vector<std::string> sortedStarted = started;
    std::sort(sortedStarted.begin(), sortedStarted.end());
    EXPECT_EQ(sortedStarted,
              (std::vector<std::string>{crashes + "1.dmp", crashes + "2.dmp", crashes + "3.dmp"}));
    EXPECT_EQ(events, (std::vector<std::string>{"start " + started[0], "progress 1/3", "start " + started[1],
                                                "start " + started[2],  // no progress for the missing file
                                                "progress 2/3", "finish 2/3"}));
    EXPECT_FALSE(exists(started[0]));
    EXPECT_FALSE(exists(started[2]));
    EXPECT_EQ(server->requests().size(), 2u);
}

// A log still being written while its upload is answered: counted, but kept for the next batch.
TEST_F(LoghaulUpload, FileWrittenDuringUploadIsKept) {
    FakeLogServerOptions options;
    options.defaultMode = "hold";
    startServer(options);
    const std::string path = logs + "live.log.INFO.20261217-1";
    writeBytes(path, "first line\n");
    std::thread writer([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server->requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ofstream(path, std::ios::app) << "second line\n";
        writeBytes(store + "release", "");
    });
    runBatch();
    writer.join();
    EXPECT_EQ(events, (std::vector<std::string>{"start " + path, "progress 1/1", "finish 1/1"}));
    EXPECT_EQ(readFile(path), "first line\nsecond line\n");
    EXPECT_EQ(server->stored("pc_console_log", kPhone, "live.log.INFO.20261217-1"), "first line\n");
}

// Rewritten in place during its upload with the same size and its modification time put back:
// the server holds other bytes than the file now does, so the file is kept.
TEST_F(LoghaulUpload, SameSizeRewriteWithTheOldTimesIsKept) {
    FakeLogServerOptions options;
    options.defaultMode = "hold";
    startServer(options);
    const std::string path = crashes + "rewritten.dmp";
    writeBytes(path, "first version\n");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::thread writer([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server->requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The status-change time moves with the clock's coarse tick: rewrite until it has moved.
        struct stat now = before;
        while (now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
               std::chrono::steady_clock::now() < deadline) {
            int fd = open(path.c_str(), O_WRONLY);
            if (fd >= 0) {
                if (pwrite(fd, "other version\n", 14, 0) != 14) ADD_FAILURE() << "rewrite";
                const timespec times[2] = {before.st_atim, before.st_mtim};
                futimens(fd, times);
                close(fd);
            }
            if (stat(path.c_str(), &now) != 0) break;
        }
        writeBytes(store + "release", "");
    });
    runBatch();
    writer.join();
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(events, (std::vector<std::string>{"start " + path, "progress 1/1", "finish 1/1"}));
    EXPECT_EQ(server->stored("pc_ts_dump", kPhone, "rewritten.dmp"), "first version\n");
    EXPECT_EQ(readFile(path), "other version\n");
}

// The logger keeps its current file open: while the process that the ".<pid>" suffix names lives,
// its file is uploaded and counted but kept, and it goes again, complete, in a later batch.
TEST_F(LoghaulUpload, LogOfARunningWriterIsUploadedAndKeptUntilTheWriterEnds) {
    startServer();
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Lives until the test closes its end of the pipe (or the test process ends).
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(gate[0]);
    const std::string name = "app.host.user.log.INFO.20261217-101010." + std::to_string(writer);
    const std::string path = logs + name;
    writeBytes(path, "first line\n");
    runBatch();
    EXPECT_EQ(events, (std::vector<std::string>{"start " + path, "progress 1/1", "finish 1/1"}));
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(server->stored("pc_console_log", kPhone, name), "first line\n");

    std::ofstream(path, std::ios::app) << "last line\n";
    close(gate[1]);
    ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    events.clear();
    runBatch();
    EXPECT_EQ(events, (std::vector<std::string>{"start " + path, "progress 1/1", "finish 1/1"}));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(server->stored("pc_console_log", kPhone, name), "first line\nlast line\n");
}

TEST_F(LoghaulUpload, SecondCallerWaitsForTheRunningBatch) {
    FakeLogServerOptions options;
    options.defaultMode = "hold";
    startServer(options);
    writeBytes(crashes + "a.dmp", "a");
    initLogHaul(logs, crashes);
    UploadCallBack second;
    std::vector<std::string> secondEvents;
    second.onFinish = [&](int s, int t) {
        secondEvents.push_back(std::to_string(s) + "/" + std::to_string(t));
    };
    std::thread other;
    callbacks.onStart = [&](std::string&) {
        other = std::thread([&] { uploadAllLogManually(kPhone, &second); });
        // The first batch is waiting for its answer; let the server answer.
        writeBytes(store + "release", "");
    };
    caller = std::this_thread::get_id();
    uploadAllLogManually(kPhone, &callbacks);
    other.join();
    EXPECT_EQ(events, (std::vector<std::string>{"progress 1/1", "finish 1/1"}));
    EXPECT_EQ(secondEvents, (std::vector<std::string>{"0/0"}));  // the file was already gone
}

// A file beyond the 32-bit lengths of the body path (sparse here) is skipped, not sent or cut.
TEST_F(LoghaulUpload, FileTooLargeForTheBodyIsSkipped) {
    startServer();
    const std::string big = crashes + "big.dmp";
    { std::ofstream(big).put('x'); }
    ASSERT_EQ(truncate(big.c_str(), 3LL << 30), 0);
    writeBytes(crashes + "small.dmp", "s");
    runBatch();
    auto gain = gainPerFile();
    EXPECT_EQ(gain.count("big.dmp"), 0u);  // no progress call: its request never ran
    EXPECT_EQ(gain["small.dmp"], 1);
    EXPECT_EQ(events.back(), "finish 1/2");
    EXPECT_TRUE(exists(big));
    EXPECT_EQ(server->requests().size(), 1u);
}

// Four times a file must fit in memory for its body; when it does not, the file is skipped (no
// request, kept) and the batch goes on: nothing escapes the entry point.
TEST_F(LoghaulUpload, FileTooLargeForTheMemoryAtHandIsSkipped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the limit set here";
#endif
    startServer();
    const std::string big = crashes + "big.dmp";
    { std::ofstream(big).put('x'); }
    ASSERT_EQ(truncate(big.c_str(), 96LL << 20), 0);  // sparse; its body buffer would be 384 MiB
    initLogHaul(logs, crashes);
    caller = std::this_thread::get_id();

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = addressSpaceInUse() + (200ULL << 20);  // room for the file, not for the body
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < low.rlim_cur) low.rlim_cur = saved.rlim_cur;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
    uploadAllLogManually(kPhone, &callbacks);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

    EXPECT_EQ(events, (std::vector<std::string>{"start " + big, "finish 0/1"}));
    EXPECT_TRUE(exists(big));
    EXPECT_TRUE(server->requests().empty());
}

// Every kind of redirect carries the body on to the server that confirms; a file whose bytes did
// not reach that server stays. The redirect target here confirms whatever reaches it.
TEST_F(LoghaulUpload, RedirectsCarryTheBodyToTheServerThatConfirms) {
    struct Case {
        const char* mode;
        bool uploaded;
        size_t requests;
    } cases[] = {
        {"moved301", true, 2}, {"moved302", true, 2},  {"moved303", true, 2}, {"moved307", true, 2},
        {"moved308", true, 2}, {"moveloop", false, 6},  // the first request and five redirects, then libcurl
                                                        // gives up
    };
    FakeLogServerOptions options;
    for (const auto& c : cases) {
        options.rules.push_back({std::string("_") + c.mode + "_", c.mode});
        writeBytes(crashes + "r_" + c.mode + "_.dmp", sampleBytes(3000, 4) + c.mode);
    }
    startServer(options);
    env.set("LOGHAUL_TIMEOUT", "5");  // bounds an endless redirect loop
    runBatch();

    auto gain = gainPerFile();
    for (const auto& c : cases) {
        const std::string name = std::string("r_") + c.mode + "_.dmp";
        std::vector<std::string> seen;
        for (auto& r : server->requests()) {
            if (r.find("/" + name + "\"") != std::string::npos) seen.push_back(r);
        }
        EXPECT_EQ(seen.size(), c.requests) << c.mode;
        EXPECT_EQ(exists(crashes + name), !c.uploaded) << c.mode;
        EXPECT_EQ(gain[name], c.uploaded ? 1 : 0) << c.mode;
        if (c.uploaded) {
            EXPECT_TRUE(server->stored("pc_ts_dump", kPhone, name) == sampleBytes(3000, 4) + c.mode)
                << c.mode;
            ASSERT_FALSE(seen.empty());
            EXPECT_NE(seen.back().find("\"method\": \"PUT\""), std::string::npos) << seen.back();
            EXPECT_NE(seen.back().find("\"ok\": true"), std::string::npos) << seen.back();
        }
    }
}
