// The library's logging entries and facade, and the automatic crash upload against the fake
// log-upload server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "Eventually.h"
#include "FakeLogServer.h"
#include "LogFacade.h"
#include "OutputCapture.h"
#include "UploadFlow.h"
#include "ZentLog.h"
#include "common/FileWatcher.h"
#include "common/FileWatcherTesting.h"
#include "loghaul/LogHaul.h"
#include "loghaul_support.h"

using zent::test::EnvGuard;
using zent::test::eventually;
using zent::test::exists;
using zent::test::FakeLogServer;
using zent::test::FakeLogServerOptions;
using zent::test::readFile;
using zent::test::sampleBytes;
using zent::test::TempDir;
using zent::test::writeBytes;
using namespace std::chrono_literals;

namespace {

// Counts direct entries of whatever kind, hidden names and subfolders included, without descending
// into them. A leftover temporary file therefore changes the number, which the tests below rely
// on.
size_t entriesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        (void)e;
        ++n;
    }
    return n;
}

// Gives the status-change time in whole seconds, or 0 when stat fails, so a missing file looks
// older than a real one. Two files changed within the same second compare as equal.
time_t changeTime(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ctim.tv_sec : 0;
}

// Runs with the working folder set to a folder, and goes back afterwards.
class WorkingFolder {
public:
    // If getcwd fails, saved_ stays empty and the destructor does not try to go back. Failures are
    // reported with ADD_FAILURE because the fatal ASSERT macros return a value-less result and
    // cannot be used in a constructor. Declare this after the TempDir it enters: locals are
    // destroyed in reverse order, so the process leaves the folder before the TempDir goes.
    explicit WorkingFolder(const std::string& to) {
        char buf[4096];
        if (getcwd(buf, sizeof buf)) saved_ = buf;
        if (chdir(to.c_str()) != 0) ADD_FAILURE() << "chdir " << to;
    }
    ~WorkingFolder() {
        if (!saved_.empty() && chdir(saved_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    }

private:
    std::string saved_;
};

// Fills a folder with `old` files, then (once the status-change clock has moved on by a whole
// second) with `newer` files; returns the old ones' paths.
std::vector<std::string> fillLogFolder(const std::string& folder, int old, int newer) {
    // The folder must end in a slash, since names are appended to it directly, and `old` must be
    // at least 1 because the first old file supplies the reference time.
    std::vector<std::string> oldPaths;
    for (int i = 0; i < old; ++i) {
        oldPaths.push_back(folder + "old-" + std::to_string(i) + ".log.INFO.x");
        writeBytes(oldPaths.back(), "old");
    }
    const time_t oldTime = changeTime(oldPaths.front());
    const std::string tick = folder + ".tick";
    // The status-change time cannot be set by hand as utimensat sets the other two, so the only
    // way to get a later one is to wait for the clock. Each try writes a probe file, compares its
    // time and removes it again, so that .tick does not add to the entry counts.
    EXPECT_TRUE(eventually(
        [&] {
            writeBytes(tick, "t");
            bool later = changeTime(tick) > oldTime;
            unlink(tick.c_str());
            return later;
        },
        5s));
    for (int i = 0; i < newer; ++i) writeBytes(folder + "new-" + std::to_string(i) + ".log.INFO.x", "new");
    return oldPaths;
}

TEST(LoghaulLogEntries, WriteNothingAndReadNoArguments) {
    TempDir dir;
    WorkingFolder cwd(dir.path());
    // Both streams are captured at descriptor level before the first logging call, so output that
    // bypasses the C++ streams would be seen too.
    zent::test::OutputCapture out(STDOUT_FILENO);
    zent::test::OutputCapture err(STDERR_FILENO);
    // The arguments do not match the formats: reading any of them would fail.
    ZENTLOG::logINFO("tag", "%s %s %d", reinterpret_cast<const char*>(1));
    ZENTLOG::logWARNING("tag", "%n %s");
    ZENTLOG::logERROR("tag", "%ls", reinterpret_cast<const wchar_t*>(2));
    // A null format must be accepted as well, which holds only if the format itself is not read.
    ZENTLOG::logINFO("tag", nullptr);
    const std::string written = err.text() + out.text();
    EXPECT_EQ(written, "");
    // The working folder is the empty temporary one, so a log file created under a relative name
    // would be counted here.
    EXPECT_EQ(entriesIn(dir.path()), 0u) << "no log file either";
}

TEST(LoghaulFacade, InitLoggerSucceedsAndStoresNothing) {
    EXPECT_TRUE(zent::log::initLogger("com.zentrok.app", "/tmp/logs/"));
    EXPECT_TRUE(zent::log::initLogger("com.zentrok.app", "/tmp/logs/", true, true));
    // The arguments are accepted but not kept: both globals stay empty after two successful calls.
    // Code that needs a log folder has to assign mLogPath itself, as the pruning tests do.
    EXPECT_TRUE(zent::log::mPackageName.empty());
    EXPECT_TRUE(zent::log::mLogPath.empty());
    zent::log::destroyLogger();
    destroy();
}

TEST(LoghaulFacade, LogDestinationNameIsKeptInLogConf) {
    TempDir dir;
    WorkingFolder cwd(dir.path());
    // LogConf is looked for in the current working folder, which is why each test of it enters a
    // temporary folder first.
    const std::string conf = dir.path() + "/LogConf";

    // With no LogConf present the stored name reads as empty, not as an error.
    EXPECT_EQ(zent::log::getLogFromLocal(), "");
    zent::log::setLogDestinationName("");
    EXPECT_FALSE(exists(conf)) << "an empty name writes nothing";

    zent::log::setLogDestinationName("first");
    EXPECT_EQ(readFile(conf), "first");
    EXPECT_EQ(zent::log::getLogFromLocal(), "first");

    // The same name again leaves the file as it is (its old time shows it was not rewritten).
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // Backdates both the access and the modification time. A rewrite, even with identical bytes,
    // would move the modification time to the present and fail the check below.
    ASSERT_EQ(utimensat(AT_FDCWD, conf.c_str(), old, 0), 0);
    zent::log::setLogDestinationName("first");
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

    // An empty name does not clear a stored one; it is ignored here just as it was when no file
    // existed.
    zent::log::setLogDestinationName("");
    EXPECT_EQ(readFile(conf), "first");
    zent::log::setLogDestinationName("second, longer");
    EXPECT_EQ(readFile(conf), "second, longer");
    // Going from 14 characters to one catches a write that does not drop the old content:
    // overwriting in place would leave "3econd, longer".
    zent::log::setLogDestinationName("3");
    EXPECT_EQ(readFile(conf), "3") << "the file holds exactly the new name";
}

// A write that fails part way (here the file size limit, as a full disk would) leaves the name
// stored before, and nothing else, in the folder.
TEST(LoghaulFacade, AFailedWriteKeepsTheStoredName) {
    TempDir dir;
    WorkingFolder cwd(dir.path());
    const std::string conf = dir.path() + "/LogConf";
    zent::log::setLogDestinationName("old");
    ASSERT_EQ(readFile(conf), "old");

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards. Four bytes are enough for "old" but not for the new name.
    rlimit small = saved;
    small.rlim_cur = 4;
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. While it is
    // ignored, the write returns an error instead, and that is the path under test.
    void (*savedSignal)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    zent::log::setLogDestinationName("a name longer than four bytes");
    // The limit applies to the whole process, so it is lifted before the checks and before other
    // files are written.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, savedSignal);

    EXPECT_EQ(readFile(conf), "old");
    // A count of 1 also rules out a partly written temporary file beside LogConf.
    EXPECT_EQ(entriesIn(dir.path()), 1u) << "nothing but LogConf is left";
    // The same name is stored once the limit is gone, so the earlier failure left nothing that
    // blocks a later write.
    zent::log::setLogDestinationName("a name longer than four bytes");
    EXPECT_EQ(readFile(conf), "a name longer than four bytes");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(LoghaulFacade, AWorkingFolderTooLongToReadKeepsNoLogConf) {
    TempDir dir;
    // Adds 61 characters a round until the path has at least 300. The length is built from many
    // components because a single name is limited to 255 bytes on common Linux file systems.
    std::string deep = dir.path();
    while (deep.size() < 300) deep += "/" + std::string(60, 'd');
    std::filesystem::create_directories(deep);
    // Remembers whether the root folder already had a LogConf, so that the clean-up below removes
    // only one that appeared during this test.
    const bool rootHadOne = exists("/LogConf");
    {
        // The inner block makes the process return to its former folder before the results are
        // checked.
        WorkingFolder cwd(deep);
        zent::log::setLogDestinationName("deep");
        // The name just set cannot be read back: with the folder's path unreadable, setting does
        // nothing and reading gives an empty name.
        EXPECT_EQ(zent::log::getLogFromLocal(), "");
    }
    const bool rootHasOne = exists("/LogConf");
    if (!rootHadOne && rootHasOne) unlink("/LogConf");
    EXPECT_EQ(rootHasOne, rootHadOne) << "the name went to the root folder";
    EXPECT_FALSE(exists(deep + "/LogConf"));
}

TEST(LoghaulFacade, FileCreateTimeCompare) {
    TempDir dir;
    // Asks for one old file and no newer ones. The helper still waits for the next second, so the
    // file written after it has a strictly later time.
    const std::string older = fillLogFolder(dir.path() + "/", 1, 0)[0];
    const std::string newer = dir.path() + "/newer";
    writeBytes(newer, "n");
    EXPECT_TRUE(zent::log::FileCreateTimeCompare(newer, older));
    EXPECT_FALSE(zent::log::FileCreateTimeCompare(older, newer));
    // The comparison is strict: a file is not newer than itself. A missing file gives false on
    // either side, so it is neither newer nor older than another.
    EXPECT_FALSE(zent::log::FileCreateTimeCompare(newer, newer));
    EXPECT_FALSE(zent::log::FileCreateTimeCompare(newer, dir.path() + "/missing"));
    EXPECT_FALSE(zent::log::FileCreateTimeCompare(dir.path() + "/missing", older));
}

TEST(LoghaulFacade, PruningKeepsTheNewest200) {
    TempDir dir;
    const std::string folder = dir.folder("logs");
    auto oldPaths = fillLogFolder(folder, 4, 200);  // 204 entries
    // mLogPath is a global that the callback and deleteExpireFile work on, so it has to be set
    // before them and cleared at the end, or later tests would inherit this folder.
    zent::log::mLogPath = folder;

    // Both calls share the 0x10000 bit and differ in the other one: with 0x1000 the 204 entries
    // stay, with 0x100 the folder is cut to 200.
    zent::log::fileWatcherCallBack(0x1000 | 0x10000, const_cast<char*>("updated"));
    EXPECT_EQ(entriesIn(folder), 204u) << "only a created item prunes";
    EXPECT_EQ(zent::log::fileWatcherCallBack(0x100 | 0x10000, const_cast<char*>("created")), 0);
    EXPECT_EQ(entriesIn(folder), 200u);
    // 204 entries less the 200 kept means four deletions, and these must be exactly the four old
    // files. Choosing by name would not show this reliably, so the files differ by a full second
    // in status-change time.
    for (const auto& p : oldPaths) EXPECT_FALSE(exists(p)) << p;
    EXPECT_TRUE(exists(folder + "new-0.log.INFO.x"));

    // With 200 or fewer nothing goes; with no folder set nothing is listed or deleted.
    zent::log::deleteExpireFile();
    EXPECT_EQ(entriesIn(folder), 200u);
    zent::log::mLogPath.clear();
    {
        WorkingFolder cwd(folder);
        zent::log::deleteExpireFile();
    }
    EXPECT_EQ(entriesIn(folder), 200u);
}

TEST(LoghaulFacade, WatcherPrunesTheLogFolderWhenAFileIsCreated) {
    // Shortens the watcher's latency before the watch is created, to keep the test quick. The last
    // line sets it to 3000 ms, so that later tests do not run with the short value.
    zent::common::setFileWatchLatencyForTest(100ms);
    TempDir dir;
    const std::string folder = dir.folder("logs");
    fillLogFolder(folder, 3, 200);  // 203 entries
    // The folder must be set before initFileWatcher, which takes no argument and works from this
    // global.
    zent::log::mLogPath = folder;
    zent::log::initFileWatcher();
    ASSERT_TRUE(zent::log::fileWatch);
    // The watch starts on its own thread: add files until one of them is seen.
    int added = 0;
    // Files written before the watch is running may go unnoticed, so a single one would not do.
    // The count is checked before another is added, because a file added after the pruning would
    // push the folder above 200 again. Until then it grows from 203 to 204, 205 and so on.
    EXPECT_TRUE(eventually(
        [&] {
            if (entriesIn(folder) <= 200) return true;
            writeBytes(folder + "added-" + std::to_string(added++) + ".log.INFO.x", "a");
            std::this_thread::sleep_for(200ms);
            return entriesIn(folder) <= 200;
        },
        20s));
    // A file added while the folder was pruned leads to one more pruning.
    EXPECT_TRUE(eventually([&] { return entriesIn(folder) == 200; }, 10s)) << entriesIn(folder);
    // The watch has to end before mLogPath is cleared, as its callback prunes the folder named
    // there.
    zent::log::fileWatch.reset();  // stops and joins the watch
    zent::log::mLogPath.clear();
    zent::common::setFileWatchLatencyForTest(3000ms);
}

TEST(LoghaulFacade, GetTimeGivesTheLastAccessAsLocalTime) {
    TempDir dir;
    const std::string file = dir.path() + "/f";
    writeBytes(file, "x");
    struct tm when = {};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 2;
    when.tm_hour = 3;
    when.tm_min = 4;
    when.tm_sec = 5;
    // A value of -1 lets mktime work out whether daylight saving applies. The test converts from
    // local time and getTime converts back to it, so the expected text is the same in each time
    // zone.
    when.tm_isdst = -1;
    // The first entry is the access time, the second the modification time. Omitting the second
    // leaves it at the time of writing, so a getTime that used it would give a different text.
    timespec times[2] = {{mktime(&when), 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(getTime(file.c_str()), "20240102030405");

    testing::internal::CaptureStderr();
    EXPECT_EQ(getTime((dir.path() + "/missing").c_str()), "");
    std::string err = testing::internal::GetCapturedStderr();
    // A missing file gives an empty string and one line on standard error with the system's text
    // for ENOENT.
    EXPECT_EQ(err, "getTime error: No such file or directory\n");
}

// Gives each test its own crash folder, server store and settings. Members are destroyed in
// reverse order, so the server goes before the environment guard and the folder it stores into.
class AutomaticUpload : public ::testing::Test {
protected:
    void SetUp() override {
        crashes = dir.folder("crashes");
        store = dir.folder("store");
        // Names a settings file that does not exist, so the values come from the environment set
        // in start() and not from a file on the machine.
        env.set("LOGHAUL_CONFIG", dir.path() + "/none.conf");
    }
    // The server comes first because its address is needed for the settings. Options such as rules
    // or the default mode must be filled in before this call.
    void start(FakeLogServerOptions options = {}) {
        server = std::make_unique<FakeLogServer>(store, options);
        env.set("LOGHAUL_SERVER", server->baseUrl());
        env.set("LOGHAUL_ACCESS_KEY_SECRET", options.secret);
        env.set("LOGHAUL_SCRAMBLE_KEY", options.key);
        initLogHaul(dir.folder("logs"), crashes);
    }
    // Uploads and returns what it wrote to standard output.
    std::string upload(const std::string& path, bool& result) {
        std::stringstream out;
        // Swaps the buffer behind std::cout for the length of the call, so text written with
        // printf or straight to the descriptor is not caught. The result goes out through a
        // reference because the return value carries the text.
        auto* saved = std::cout.rdbuf(out.rdbuf());
        result = uploadCrashLogForAllReason(path.c_str());
        std::cout.rdbuf(saved);
        return out.str();
    }

    TempDir dir;
    EnvGuard env;
    std::string crashes, store;
    std::unique_ptr<FakeLogServer> server;
};

TEST_F(AutomaticUpload, ConfirmedFilesGoToTheCrashPoolAndAreDeleted) {
    start();
    // The crash pool whatever the name says.
    for (const std::string name : {"f00d.dmp", "app.log.INFO.20261217-120000.x", "notes.txt"}) {
        SCOPED_TRACE(name);
        const std::string path = crashes + name;
        // The seed is the length of the name (8, 30 and 9 here), so the three files differ and a
        // mix-up would show in the stored bytes.
        const std::string bytes = sampleBytes(30'000, static_cast<unsigned>(name.size()));
        writeBytes(path, bytes);
        bool ok = false;
        std::string printed = upload(path, ok);
        EXPECT_TRUE(ok);
        EXPECT_FALSE(exists(path)) << "a confirmed file is deleted";
        // Automatic uploads are stored under the package name, where the manual batch uses the
        // phone number.
        EXPECT_EQ(server->stored("pc_ts_dump", "com.zentrok.pcloghaul", name), bytes);
        // The printed address has no query: the signature stays out of every output.
        EXPECT_EQ(printed, "uploadCrashLogForAllReason url :" + server->baseUrl() +
                               "/ZWKYSPE7/pc_ts_dump/com.zentrok.pcloghaul/" + name + "\n");
        EXPECT_EQ(printed.find("signature"), std::string::npos);
    }
}

TEST_F(AutomaticUpload, OnlyConfirmedFilesAreDeleted) {
    FakeLogServerOptions options;
    // Each rule pairs a part of the file name with the server's way of answering.
    options.rules = {{"rejected", "reject"}, {"status500", "ok500"}, {"split", "split"}};
    start(options);
    // The answer's text decides, not the HTTP status; a confirmation may come in pieces.
    const struct {
        const char* name;
        bool deleted;
    } cases[] = {{"rejected.dmp", false}, {"status500.dmp", true}, {"split.dmp", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(crashes + c.name, sampleBytes(1000));
        bool ok = false;
        upload(crashes + c.name, ok);
        // True even for the rejected file: the result tells that the upload was attempted, not
        // that the server confirmed it. Whether the file is gone is the sign of a confirmation.
        EXPECT_TRUE(ok);
        EXPECT_EQ(!exists(crashes + c.name), c.deleted);
    }
}

TEST_F(AutomaticUpload, AnUnansweredRequestEndsWithTheTransferLimitAndFreesTheLock) {
    FakeLogServerOptions options;
    options.defaultMode = "hang";
    // A limit of one second ends the request that the server leaves hanging. The bound of ten
    // seconds below leaves room for a slow machine while still catching a wait without end.
    env.set("LOGHAUL_TIMEOUT", "1");
    start(options);
    writeBytes(crashes + "hang.dmp", sampleBytes(1000));
    const auto began = std::chrono::steady_clock::now();
    bool ok = false;
    upload(crashes + "hang.dmp", ok);
    EXPECT_TRUE(ok);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(exists(crashes + "hang.dmp"));
    // A lock left held here would block the next upload, so it is tried and then given back.
    ASSERT_TRUE(zent::loghaul::uploadFileMutex().try_lock()) << "the per-file lock is still held";
    zent::loghaul::uploadFileMutex().unlock();
}

TEST_F(AutomaticUpload, NothingIsSentForAPathThatNamesNoReadableFile) {
    start();
    // Starts as true, so the false expected below must come from the call itself.
    bool ok = true;
    EXPECT_EQ(upload(crashes + "missing.dmp", ok), "");
    EXPECT_FALSE(ok);
    // An empty file is refused like a missing one, and so is a path without a folder part.
    writeBytes(crashes + "empty.dmp", "");
    EXPECT_EQ(upload(crashes + "empty.dmp", ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(upload("nofolder.dmp", ok), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(uploadCrashLogForAllReason(nullptr));
    // Checked once at the end, this covers the five calls above together.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(AutomaticUpload, ManualBatchAndAutomaticUploadRunTogether) {
    start();
    const std::string logs = dir.folder("logs");
    for (int i = 0; i < 3; ++i)
        writeBytes(logs + "m" + std::to_string(i) + ".log.INFO.x", sampleBytes(20'000, i + 1));
    for (int i = 0; i < 3; ++i)
        writeBytes(crashes + "a" + std::to_string(i) + ".dmp", sampleBytes(20'000, i + 7));
    // The crash folder is not part of the batch here: the batch and the automatic uploads have
    // separate files.
    initLogHaul(logs, dir.folder("none"));
    std::thread batch([] { uploadAllLogManually("13800138000", nullptr); });
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        upload(crashes + "a" + std::to_string(i) + ".dmp", ok);
        EXPECT_TRUE(ok);
    }
    // The batch deletes its files as it goes, so their absence can be checked only after the join.
    batch.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(exists(logs + "m" + std::to_string(i) + ".log.INFO.x"));
        EXPECT_FALSE(exists(crashes + "a" + std::to_string(i) + ".dmp"));
        // The seeds 7 to 9 differ from the batch's 1 to 3, so bytes mixed up between simultaneous
        // transfers would not match.
        EXPECT_EQ(server->stored("pc_ts_dump", "com.zentrok.pcloghaul", "a" + std::to_string(i) + ".dmp"),
                  sampleBytes(20'000, i + 7));
    }
}

}  // namespace
