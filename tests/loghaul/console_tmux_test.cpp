// loghaul_console used as a person would: in a terminal (tmux), keys typed with send-keys, the
// screen read back with capture-pane. The tmux server is private to the test (its own socket).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FakeLogServer.h"
#include "TestPaths.h"
#include "loghaul_support.h"
#include "zent/pal/reachability.h"

using zent::test::exists;
using zent::test::FakeLogServer;
using zent::test::runWithEnvironment;
using zent::test::TempDir;
using zent::test::writeBytes;

namespace {

// Runs the console in a detached tmux session whose home folder, config path and log server belong
// to the test. SetUp builds the folders, a test puts files in them and then calls startConsole(),
// and from there type() and waitFor() alternate: keys go in, and the screen is polled until the
// expected text appears. The captured screen is the main evidence, so the program's exit status is
// printed there too.
class ConsoleInTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path() + "/home";
        logs = home + "/Documents/Zentrok/Quorvane/Log/";
        crashes = home + "/Library/Application Support/Lumeret/Crashpad/completed/";
        std::filesystem::create_directories(logs);
        std::filesystem::create_directories(crashes);
        socket = dir.path() + "/tmux.sock";
        // Skipping here also skips the test body, but TearDown still runs; started is then false,
        // so no tmux command is issued.
        if (runWithEnvironment({"tmux", "-V"}, {}, "").status != 0) GTEST_SKIP() << "tmux is not installed";
    }
    void TearDown() override {
        if (started) tmux({"kill-server"});
    }

    zent::test::ProgramRun tmux(std::vector<std::string> args) {
        // With /dev/null as its configuration, tmux ignores the user's own settings, which could
        // change the screen or the keys.
        args.insert(args.begin(), {"tmux", "-u", "-f", "/dev/null", "-S", socket});
        return runWithEnvironment(args, {"LC_ALL=C.UTF-8", "HOME=" + home}, "");
    }

    void startConsole() {
        server = std::make_unique<FakeLogServer>(dir.folder("store"));
        const auto& o = server->options();
        // env -i empties the environment, so the console sees just the variables named here and
        // the sanitizer options copied below.
        std::string command = "env -i TERM=screen LANG=C.UTF-8 HOME=" + home +
                              " LOGHAUL_CONFIG=" + dir.path() +
                              "/none.conf LOGHAUL_SERVER=" + server->baseUrl() +
                              " LOGHAUL_ACCESS_KEY_SECRET=" + o.secret + " LOGHAUL_SCRAMBLE_KEY=" + o.key;
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = getenv(keep)) command += std::string(" ") + keep + "=" + v;
        }
        // The echo puts the exit status on the screen, and the sleep keeps the pane open; without
        // it the session would close before the last screen could be read.
        command += " " + zent::test::outDir() + "/loghaul_console; echo \"[exit $?]\"; sleep 300";
        // A line wider than 160 columns would wrap and be captured with a line break inside it, so
        // the multi-line searches would miss it.
        auto r = tmux({"new-session", "-d", "-s", "console", "-x", "160", "-y", "30", command});
        ASSERT_EQ(r.status, 0) << r.err;
        started = true;
    }

    std::string screen() { return tmux({"capture-pane", "-p", "-t", "console"}).out; }

    // Polls the screen until it shows the text; returns the screen.
    std::string waitFor(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string s;
        while (std::chrono::steady_clock::now() < deadline) {
            s = screen();
            if (s.find(text) != std::string::npos) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // This failure doesn't end the test: the caller goes on with the last screen captured.
        ADD_FAILURE() << "screen never showed \"" << text << "\"; it shows:\n" << s;
        return s;
    }

    void type(const std::string& keys) {
        // With -l the text is sent literally, never read as a key name; Enter is a key name, so it
        // needs its own call.
        tmux({"send-keys", "-t", "console", "-l", keys});
        tmux({"send-keys", "-t", "console", "Enter"});
    }

    TempDir dir;
    std::string home, logs, crashes, socket;
    std::unique_ptr<FakeLogServer> server;
    bool started = false;
};

}  // namespace

TEST_F(ConsoleInTerminal, PromptRetryProgressAndSummary) {
    uint32_t flags = 0;
    if (!zent::pal::getReachabilityFlags(flags) || !(flags & zent::pal::kReachabilityFlagsReachable)) {
        GTEST_SKIP() << "no network interface: the console would stop at its network check";
    }
    writeBytes(logs + "app.log.INFO.20261217-1", "log text\n");
    writeBytes(crashes + "0a1b.dmp", "dump");
    startConsole();

    std::string s = waitFor("请输入您的手机号并按回车键确认:");
    EXPECT_EQ(s.find("正在查询日志..."), std::string::npos) << "the screen was cleared:\n" << s;
    EXPECT_NE(s.find("共获取到日志文件:1个\n共获取到崩溃文件:1个\n请输入您的手机号并按回车键确认:"),
              std::string::npos)
        << s;

    type("12ab");
    s = waitFor("手机号输入错误，请重新输入您的手机号并按回车键确认:");
    EXPECT_NE(s.find("请输入您的手机号并按回车键确认:12ab\n手机号输入错误"), std::string::npos) << s;

    type("13800138000");
    // Any other exit status never matches, so it shows up as a timeout with the screen in the
    // message.
    s = waitFor("[exit 0]");
    // The bar redraws one line; what stays is the last frame, then the summary on its own line.
    std::string lastBar = "上传进度:[2/2][ 100% ]:[" + std::string(50, '#') + "]";
    EXPECT_NE(s.find("准备上传中....\n" + lastBar + "\n上传完成，本次共上传2个\n[exit 0]"), std::string::npos)
        << s;
    EXPECT_FALSE(exists(logs + "app.log.INFO.20261217-1"));
    EXPECT_EQ(server->stored("pc_ts_dump", "13800138000", "0a1b.dmp"), "dump");
}

TEST_F(ConsoleInTerminal, NothingToUploadWaitsForAKey) {
    startConsole();
    std::string s = waitFor("按任意键继续...");
    EXPECT_NE(s.find("未查询到日志\n按任意键继续..."), std::string::npos) << s;
    // The search leaves out the number, so an early exit with any status is caught.
    EXPECT_EQ(s.find("[exit"), std::string::npos) << s;
    // type() would add Enter; here one bare key must be enough.
    tmux({"send-keys", "-t", "console", "x"});
    s = waitFor("[exit 0]");
    EXPECT_NE(s.find("按任意键继续...[exit 0]"), std::string::npos) << "the key is not echoed:\n" << s;
}
