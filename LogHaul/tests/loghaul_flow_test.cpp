// The upload flow inside the library, with its seams: files that cannot be read whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "FakeLogServer.h"
#include "UploadFlow.h"
#include "loghaul/LogHaul.h"
#include "loghaul_support.h"
#include "network/NetworkRequest.h"

using zent::test::EnvGuard;
using zent::test::exists;
using zent::test::FakeLogServer;
using zent::test::sampleBytes;
using zent::test::TempDir;
using zent::test::writeBytes;

namespace {

// Also the folder name under which the server keeps the batch's files, so the tests use it to look
// them up.
const std::string kPhone = "13800138000";

// Runs a batch against the fake server and records its callbacks as text in `events`, so one
// comparison checks their order, their numbers and that none is missing or extra. The callbacks
// capture the fixture, which therefore has to outlive the batch.
class LoghaulFlow : public ::testing::Test {
protected:
    void SetUp() override {
        logs = dir.folder("logs");
        crashes = dir.folder("crashes");
        env.set("LOGHAUL_CONFIG", dir.path() + "/none.conf");
        env.unset("LOGHAUL_TIMEOUT");
        callbacks.onStart = [this](std::string& path) { events.push_back("start " + path); };
        callbacks.onProgress = [this](int s, int t) {
            events.push_back("progress " + std::to_string(s) + "/" + std::to_string(t));
        };
        callbacks.onFinish = [this](int s, int t) {
            events.push_back("finish " + std::to_string(s) + "/" + std::to_string(t));
        };
    }
    void TearDown() override {
        // Both replacements are process-wide. Resetting them here, and not at the end of a test,
        // also covers a test that stops at a failed assertion.
        zent::loghaul::setFileReadFunction(nullptr);
        zent::network::NetworkRequest::setGlobalInitFunction(nullptr);
    }

    void startServer() {
        server = std::make_unique<FakeLogServer>(dir.folder("store"));
        env.set("LOGHAUL_SERVER", server->baseUrl());
        env.set("LOGHAUL_ACCESS_KEY_SECRET", server->options().secret);
        env.set("LOGHAUL_SCRAMBLE_KEY", server->options().key);
    }

    void runBatch() {
        // Clears the record first, so a test that runs several batches compares only the latest
        // one.
        events.clear();
        initLogHaul(logs, crashes);
        uploadAllLogManually(kPhone, &callbacks);
    }

    TempDir dir;
    EnvGuard env;
    std::string logs, crashes;
    std::unique_ptr<FakeLogServer> server;
    UploadCallBack callbacks;
    std::vector<std::string> events;
};

// How the injected read behaves after its first call, which reads up to 4096 bytes for real.
enum class After { IoError, EndOfFile, Normal };
After after = After::Normal;
bool interruptFirst = false;
int readCalls = 0;

// Passed as a plain function, so its script lives in the globals above. A test must set `after`
// and `interruptFirst` and put readCalls back to 0 before each batch, or the first-call branch is
// not taken again.
ssize_t scriptedRead(int fd, void* buffer, size_t count) {
    if (readCalls++ == 0) {
        // The interrupted call delivers no bytes, so the caller has to repeat it. The second call
        // then follows `after`, which is Normal in that case, and reads for real.
        if (interruptFirst) {
            errno = EINTR;
            return -1;
        }
        return read(fd, buffer, std::min<size_t>(count, 4096));
    }
    switch (after) {
        case After::IoError:
            errno = EIO;
            return -1;
        case After::EndOfFile:
            return 0;
        case After::Normal:
            break;
    }
    return read(fd, buffer, count);
}

}  // namespace

// A file that cannot be read whole is not sent (a part would be confirmed and the file deleted):
// it counts as unreadable (no progress call) and stays. An interrupted read is only resumed.
TEST_F(LoghaulFlow, FileNotReadWholeIsNotSentAndStays) {
    startServer();
    struct Case {
        const char* name;
        After after;
        bool interrupt;
        bool sent;
    } cases[] = {
        {"error-after-4096", After::IoError, false, false},
        {"end-after-4096", After::EndOfFile, false, false},
        {"interrupted-then-whole", After::Normal, true, true},
    };
    // Far larger than the 4096 bytes of the first read, so an error or an early end after it
    // leaves the file clearly incomplete.
    const std::string content = sampleBytes(300'000, 5);
    zent::loghaul::setFileReadFunction(scriptedRead);
    size_t requests = 0;
    for (const auto& c : cases) {
        const std::string name = std::string(c.name) + ".dmp";
        const std::string path = crashes + name;
        writeBytes(path, content);
        after = c.after;
        interruptFirst = c.interrupt;
        readCalls = 0;
        runBatch();
        if (c.sent) {
            // Counts over the whole test, since the server's request list is not cleared between
            // cases: 0, 0 and then 1.
            ++requests;
            EXPECT_EQ(events, (std::vector<std::string>{"start " + path, "progress 1/1", "finish 1/1"}))
                << c.name;
            EXPECT_FALSE(exists(path)) << c.name;
            // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 bytes twice.
            EXPECT_TRUE(server->stored("pc_ts_dump", kPhone, name) == content) << c.name;
        } else {
            EXPECT_EQ(events, (std::vector<std::string>{"start " + path, "finish 0/1"})) << c.name;
            EXPECT_TRUE(exists(path)) << c.name;
            EXPECT_EQ(zent::test::readFile(path).size(), content.size()) << c.name;
            // The unsent file is still in the crash folder. Left there, it would join the next
            // batch and the total would be 2 instead of 1.
            unlink(path.c_str());
        }
        EXPECT_EQ(server->requests().size(), requests) << c.name;
    }
}

// When libcurl's set-up fails, no request is made: one line on standard error says so, the
// batch reports nothing uploaded and the files stay. A later set-up that works lifts it.
TEST_F(LoghaulFlow, LibcurlThatCannotBeInitialisedMakesNoRequestAndSaysSo) {
    startServer();
    const std::string path = crashes + "a.dmp";
    writeBytes(path, "x");
    zent::network::NetworkRequest::setGlobalInitFunction([](long) { return 2; });  // CURLE_FAILED_INIT
    testing::internal::CaptureStderr();
    runBatch();
    std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        "loghaul: cannot upload: libcurl could not be initialised (Failed initialization)";
    // Compares the whole output, so a second line or one message per file would fail. The same
    // text without the line break is kept as the settings problem.
    EXPECT_EQ(err, line + "\n");
    EXPECT_EQ(getLogHaulSettingsProblem(), line);
    // Not even a start is reported, because the batch gives up before its first file, yet the
    // finish call still counts the file in its total.
    EXPECT_EQ(events, (std::vector<std::string>{"finish 0/1"}));
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(server->requests().empty());

    // Null brings back the real set-up function. The next batch in the same process must try again
    // and clear the stored problem, so an earlier failure is not remembered for good.
    zent::network::NetworkRequest::setGlobalInitFunction(nullptr);
    runBatch();
    EXPECT_EQ(getLogHaulSettingsProblem(), "");
    EXPECT_EQ(events, (std::vector<std::string>{"start " + path, "progress 1/1", "finish 1/1"}));
    EXPECT_FALSE(exists(path));
}
