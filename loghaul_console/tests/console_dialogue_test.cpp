// loghaul_console run as a user would from a script: piped input, the fake log-upload server,
// the texts of the whole dialogue checked byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "FakeLogServer.h"
#include "TestPaths.h"
#include "ThreadStartFailure.h"
#include "loghaul_support.h"
#include "zent/pal/reachability.h"

using zent::test::exists;
using zent::test::FakeLogServer;
using zent::test::FakeLogServerOptions;
using zent::test::ProgramRun;
using zent::test::runWithEnvironment;
using zent::test::TempDir;
using zent::test::writeBytes;

namespace {

// cells must lie between 0 and 50, as the blanks fill up the rest.
std::string bar(int done, int total, const std::string& percent, int cells) {
    return "上传进度:[" + std::to_string(done) + "/" + std::to_string(total) + "][ " + percent + "% ]:[" +
           std::string(cells, '#') + std::string(50 - cells, ' ') + "]\r";
}

// The "\r" belongs to the message itself and the "\n" comes from the line end printed after it.
const std::string kStart = "正在查询日志...\r\n";
const std::string kPrompt = "请输入您的手机号并按回车键确认:";
const std::string kWrong = "手机号输入错误，请重新输入您的手机号并按回车键确认:";
const std::string kPreparing = "准备上传中....\r\n";

// Gives each test a home folder of its own, with the log and crash folders already made where the
// console looks for them under HOME. The environment is empty until startServer fills it, so that
// call must come before a run. Tests then compare the console's output, its exit status, the files
// left on disk and what the server received.
class ConsoleDialogue : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path() + "/home";
        logs = home + "/Documents/Zentrok/Quorvane/Log/";
        crashes = home + "/Library/Application Support/Lumeret/Crashpad/completed/";
        std::filesystem::create_directories(logs);
        std::filesystem::create_directories(crashes);
        console = zent::test::outDir() + "/loghaul_console";
    }

    void startServer(FakeLogServerOptions options = {}) {
        server = std::make_unique<FakeLogServer>(dir.folder("store"), options);
        // LOGHAUL_CONFIG names a file that no test creates, so the settings come from the other
        // LOGHAUL_ entries. The secret and key are taken from the same options as the server's, so
        // both sides agree.
        env = {"HOME=" + home,
               "LANG=C.UTF-8",
               "LOGHAUL_CONFIG=" + dir.path() + "/none.conf",
               "LOGHAUL_SERVER=" + server->baseUrl(),
               "LOGHAUL_ACCESS_KEY_SECRET=" + options.secret,
               "LOGHAUL_SCRAMBLE_KEY=" + options.key};
    }

    void needNetwork() {
        uint32_t flags = 0;
        if (!zent::pal::getReachabilityFlags(flags) || !(flags & zent::pal::kReachabilityFlagsReachable)) {
            GTEST_SKIP()
                << "this machine has no network interface: the console would stop at its network check";
        }
    }

    ProgramRun runConsole(const std::string& input) { return runWithEnvironment({console}, env, input); }

    TempDir dir;
    std::string home, logs, crashes, console;
    std::unique_ptr<FakeLogServer> server;
    std::vector<std::string> env;
};

}  // namespace

TEST_F(ConsoleDialogue, WrongWordThenNumberUploadsEverything) {
    needNetwork();
    startServer();
    writeBytes(logs + "app.log.INFO.20261217-1", "log text\n");
    // The length is given because the text holds a zero byte: 4 + 1 + 5 = 10. Without it the
    // string would end at "dump", and the test would not show that binary dumps arrive whole.
    writeBytes(crashes + "0a1b.dmp", std::string("dump\0bytes", 10));
    // Both words are on one line: "abc1" is refused and the next read takes the number without
    // waiting for more input.
    ProgramRun r = runConsole("abc1 13800138000\n");
    // Input is piped and not echoed, so the prompts and the next message follow each other with no
    // line break between.
    EXPECT_EQ(r.out, kStart + "共获取到日志文件:1个\n共获取到崩溃文件:1个\n" + kPrompt + kWrong + kPreparing +
                         bar(1, 2, "50", 25) + bar(2, 2, "100", 50) + "\n上传完成，本次共上传2个\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(server->stored("pc_console_log", "13800138000", "app.log.INFO.20261217-1"), "log text\n");
    EXPECT_EQ(server->stored("pc_ts_dump", "13800138000", "0a1b.dmp"), std::string("dump\0bytes", 10));
    // Both uploads were confirmed, so the local copies must be gone.
    EXPECT_FALSE(exists(logs + "app.log.INFO.20261217-1"));
    EXPECT_FALSE(exists(crashes + "0a1b.dmp"));
}

TEST_F(ConsoleDialogue, OnlyCrashDumpsAndNoneConfirmed) {
    needNetwork();
    FakeLogServerOptions options;
    // The server is reached but confirms no file, which separates a refused upload from one never
    // sent.
    options.defaultMode = "reject";
    startServer(options);
    writeBytes(crashes + "0a1b.dmp", "dump");
    // Blank lines and leading spaces are skipped, and "42" passes because a number has no minimum
    // length.
    ProgramRun r = runConsole("\n\n  42\n");
    // The bar counts confirmed files, not attempts: after the only file has been tried it still
    // shows 0 of 1. The exit status stays 0 all the same.
    EXPECT_EQ(r.out, kStart + "共获取到日志文件:0个\n共获取到崩溃文件:1个\n" + kPrompt + kPreparing +
                         bar(0, 1, "0", 0) + "\n上传完成，本次共上传0个\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(crashes + "0a1b.dmp"));
    EXPECT_EQ(server->requests().size(), 1u);
}

// The console ends before its network check here, so this test can run on a machine without a
// network.
TEST_F(ConsoleDialogue, NoFiles) {
    startServer();
    ProgramRun r = runConsole("13800138000\n");
    // No prompt and no pause prompt: standard input is not a terminal.
    EXPECT_EQ(r.out, kStart + "未查询到日志\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ConsoleDialogue, EndOfInputBeforeAValidNumber) {
    needNetwork();
    startServer();
    writeBytes(logs + "app.log.INFO.1", "x");
    ProgramRun r = runConsole("abc\n");
    // The last line break is not part of the second prompt: the console adds it when input ends,
    // so that the shell's next text starts on a fresh line.
    EXPECT_EQ(r.out, kStart + "共获取到日志文件:1个\n共获取到崩溃文件:0个\n" + kPrompt + kWrong + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(logs + "app.log.INFO.1"));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(ConsoleDialogue, NetworkUnreachable) {
    startServer();
    writeBytes(logs + "app.log.INFO.1", "x");
    writeBytes(crashes + "a.dmp", "y");
    // A network namespace of its own holds only a loopback device that is down.
    ProgramRun probe = runWithEnvironment({"unshare", "-n", "true"}, env, "");
    if (probe.status != 0) GTEST_SKIP() << "cannot make a network namespace here: " << probe.err;
    ProgramRun r = runWithEnvironment({"unshare", "-n", console}, env, "13800138000\n");
    // Being offline is reported on standard output with status 0, unlike unusable settings, which
    // give status 1.
    EXPECT_EQ(r.out, kStart + "共获取到日志文件:1个\n共获取到崩溃文件:1个\n请检查网络连接后，再进行上传\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(logs + "app.log.INFO.1"));
    EXPECT_TRUE(server->requests().empty());
}

// Without usable settings the console stops after the counts: one line on standard error says
// why, no prompt, status 1, no request.
TEST_F(ConsoleDialogue, UnusableSettingsStopAfterTheCounts) {
    startServer();
    writeBytes(logs + "app.log.INFO.20261217-1", "x");
    const std::string file = dir.path() + "/loghaul.conf";
    writeBytes(file, "server = " + server->baseUrl() + "\n");
    // An empty dropped takes nothing away, and a mode of 0 leaves the settings file's permissions
    // alone. In the second case the environment still holds every setting, so the file's mode
    // alone must be enough to stop the upload.
    struct Case {
        const char* name;
        std::string dropped;  // an environment entry taken away
        std::string config;   // the settings file to use
        mode_t mode;
        std::string err;
    } cases[] = {
        {"missing-secret", "LOGHAUL_ACCESS_KEY_SECRET=", dir.path() + "/none.conf", 0,
         "loghaul: cannot upload: setting access_key_secret (LOGHAUL_ACCESS_KEY_SECRET) is missing; settings "
         "are read from " +
             dir.path() + "/none.conf and LOGHAUL_* environment variables\n"},
        {"group-writable-file", "", file, 0664,
         "loghaul: cannot upload: settings file " + file +
             " can be written by group or others (mode 0664)\n"},
    };
    for (const auto& c : cases) {
        if (c.mode) {
            // Set explicitly, because the mode a new file gets depends on the umask.
            ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        }
        std::vector<std::string> runEnv;
        for (const auto& e : env) {
            // rfind with position 0 matches only at the start of the entry. The "=" at the end of
            // dropped keeps a longer variable name with the same beginning from being removed too.
            if (!c.dropped.empty() && e.rfind(c.dropped, 0) == 0) continue;
            runEnv.push_back(e.rfind("LOGHAUL_CONFIG=", 0) == 0 ? "LOGHAUL_CONFIG=" + c.config : e);
        }
        ProgramRun r = runWithEnvironment({console}, runEnv, "13800138000\n");
        EXPECT_EQ(r.out, kStart + "共获取到日志文件:1个\n共获取到崩溃文件:0个\n") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
    }
    EXPECT_TRUE(exists(logs + "app.log.INFO.20261217-1"));
    EXPECT_TRUE(server->requests().empty());
}

// With no thread to be had for the upload engine, each file counts as a failed upload: the bar
// still moves, the closing text says 0, the files stay and the program ends normally.
TEST_F(ConsoleDialogue, NoThreadForTheUploadKeepsEveryFile) {
    needNetwork();
    startServer();
    writeBytes(logs + "app.log.INFO.20261217-1", "log text\n");
    writeBytes(crashes + "0a1b.dmp", "dump");
    ProgramRun r = runWithEnvironment({console}, env, "13800138000\n", [] {
        // If the failure cannot be arranged, status 125 makes the check for 0 below fail, so the
        // test cannot pass with threads working normally.
        if (!zent::test::failThreadStarts()) _exit(125);
    });
    // One bar is drawn for each of the two files, and both show 0 because neither upload
    // succeeded.
    EXPECT_EQ(r.out, kStart + "共获取到日志文件:1个\n共获取到崩溃文件:1个\n" + kPrompt + kPreparing +
                         bar(0, 2, "0", 0) + bar(0, 2, "0", 0) + "\n上传完成，本次共上传0个\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(logs + "app.log.INFO.20261217-1"));
    EXPECT_TRUE(exists(crashes + "0a1b.dmp"));
    EXPECT_TRUE(server->requests().empty());
}
