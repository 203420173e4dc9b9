// The start-up of libsoundtap.so as a host loads it from its install folder: the loopback device
// is provided when missing, and the output switcher beside the library is started once, with its
// name and none of the host's descriptors; a helper that cannot start leaves no zombie.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "CaptureServerSupport.h"

namespace {

using namespace capture_test;
namespace fs = std::filesystem;

// A copy of the library (and the logger and audio layer it links) in a folder of its own, as an
// install would put it, loaded the way the session library's loader does. One per process: the library's
// worker and sound-server threads run until the process ends, so it is never unloaded. Each test puts the
// helper beside it, or takes it away.
class InstalledCopy {
public:
    // Its folder goes at exit; the library stays loaded until then.
    static InstalledCopy& get() {
        static InstalledCopy copy;
        made() = true;
        return copy;
    }
    static bool loaded() { return made(); }
    void withHelper(bool present) {
        const std::string helper = dir.path() + "/outswitcher";
        std::error_code ec;
        fs::remove(helper, ec);
        if (present) fs::copy_file(zent::test::testBinDir() + "/outswitcher_stub", helper);
        // As in a freshly loaded library: no helper started yet.
        if (started) *started = 0;
    }

    TempDir dir;
    void* handle = nullptr;
    void (*init)() = nullptr;
    unsigned char* started = nullptr;

private:
    static bool& made() {
        static bool m = false;
        return m;
    }
    InstalledCopy() {
        const std::string out = zent::test::outDir();
        for (const char* lib : {"libsoundtap.so", "liblogger.so", "libzentaudio.so"})
            fs::copy_file(out + "/" + lib, dir.path() + "/" + lib);
        handle = dlopen((dir.path() + "/libsoundtap.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        init = reinterpret_cast<void (*)()>(dlsym(handle, "init"));
        started = static_cast<unsigned char*>(dlsym(handle, "subprocess_created"));
    }
};

pid_t helperPid(const std::string& log) {
    std::smatch m;
    static const std::regex line(
        "I \\[soundtap\\] fork /Applications/Lumeret.app/Contents/PlugIns/outswitcher, subpid: ([0-9]+)\n");
    return std::regex_search(log, m, line) ? pid_t(std::stol(m[1])) : -1;
}

bool reap(pid_t pid, int& status) {
    return eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
}

class HelperStart : public zent::test::PulseServerTest {
protected:
    void SetUp() override {
        PulseServerTest::SetUp();
        // Start-up ends the process when it cannot provide the loopback device: once an earlier
        // test loaded the library, let its sound-server client find this test's server first.
        // Counted from the server's readiness, generous for a sanitizer build on a loaded machine.
        if (InstalledCopy::loaded()) {
            const std::string mark = "application.process.id = \"" + std::to_string(getpid()) + "\"";
            ASSERT_TRUE(eventually(
                [&] {
                    return pactl({"list", "clients"}).out.find(mark) != std::string::npos;
                },
                60s))
                << "the library's client did not come back";
        }
    }
};

TEST_F(HelperStart, StartsTheHelperBesideTheLibraryWithItsNameAndNoDescriptorOfTheHost) {
    InstalledCopy& copy = InstalledCopy::get();
    ASSERT_TRUE(copy.init && copy.started) << dlerror();
    copy.withHelper(true);
    const std::string report = copy.dir.path() + "/report";
    ScopedEnv reportEnv("ZENT_TEST_HELPER_REPORT", report);
    // Descriptors of the host that were opened without close-on-exec.
    int plain = open("/dev/null", O_RDONLY);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // The loopback device is missing: start-up provides it.
    std::string modules = pactl({"list", "short", "modules"}).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        modules, m, std::regex("(^|\n)([0-9]+)\tmodule-null-sink\tsink_name=zentrok_audio_device")));
    ASSERT_EQ(pactl({"unload-module", m[2]}).status, 0);

    testing::internal::CaptureStderr();
    copy.init();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("I [soundtap] zENTROK Audio Device not exist\n"), std::string::npos) << log;
    EXPECT_NE(log.find("I [soundtap] load module-null-sink zENTROK Audio Device result: 0\n"),
              std::string::npos);
    EXPECT_NE(pactl({"list", "sinks"}).out.find("Description: zENTROK Audio Device"), std::string::npos);

    pid_t pid = helperPid(log);
    ASSERT_GT(pid, 0) << log;
    EXPECT_EQ(*copy.started, 1);
    int status = -1;
    ASSERT_TRUE(reap(pid, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(report), "argc=1\nargv0=zENTROK Out Switcher\nfds=0 1 2\n");
    close(plain);
    close(pipeEnds[0]);
    close(pipeEnds[1]);

    // Once per process.
    testing::internal::CaptureStderr();
    copy.init();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("I [soundtap] subprocess already created\n"), std::string::npos);
    EXPECT_NE(log.find("I [soundtap] zENTROK Audio Device exist\n"), std::string::npos);
    EXPECT_EQ(helperPid(log), -1);
}

TEST_F(HelperStart, AHelperThatCannotStartLeavesNoZombie) {
    InstalledCopy& copy = InstalledCopy::get();
    ASSERT_TRUE(copy.init && copy.started) << dlerror();
    copy.withHelper(false);
    testing::internal::CaptureStderr();
    copy.init();
    std::string log = testing::internal::GetCapturedStderr();
    pid_t pid = helperPid(log);
    ASSERT_GT(pid, 0) << log;
    EXPECT_EQ(*copy.started, 1) << "marked as started all the same";
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "collected by the library";
}

}  // namespace
