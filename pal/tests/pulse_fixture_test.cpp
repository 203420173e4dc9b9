// The test sound server itself: the devices other tests rely on, and a clean stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "PulseServerFixture.h"

namespace {

// Adds nothing to its base; it gives these tests a suite name of their own.
class PulseFixture : public zent::test::PulseServerTest {};

TEST_F(PulseFixture, OffersTheTestDevicesAndDefaults) {
    auto info = pactl({"info"});
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Default Sink: builtin_output"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Default Source: builtin_microphone"), std::string::npos) << info.out;
    auto sinks = pactl({"list", "sinks"});
    EXPECT_NE(sinks.out.find("Description: Built-in Output"), std::string::npos);
    EXPECT_NE(sinks.out.find("Description: zENTROK Audio Device"), std::string::npos);
    auto sources = pactl({"list", "sources"});
    EXPECT_NE(sources.out.find("Description: Built-in Microphone"), std::string::npos) << sources.out;
    // PulseAudio clients that name no server take the address from PULSE_SERVER, so it must point
    // at the private daemon.
    EXPECT_EQ(std::string(getenv("PULSE_SERVER")), server().server());
}

// Running, as opposed to gone or a zombie waiting for whoever adopted it.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    // For "42 (name) S ..." the third field, S, is the state. A process that is gone has no stat
    // file, so the extraction fails and the result is false.
    return static_cast<bool>(stat >> pidText >> comm >> state) && state != "Z";
}

TEST(PulseServerLifetime, StopEndsTheDaemonAndRemovesItsFolder) {
    zent::test::PulseServer s;
    std::string error;
    ASSERT_TRUE(s.start(&error)) << error;
    // Folder and pid are read while the server runs, as both are needed after stop.
    std::string dir = s.dir();
    pid_t pid = std::stoi(s.pid());
    s.stop();
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    EXPECT_FALSE(running(pid)) << "daemon still running";
}

// A test process that crashes or exits without its tear-down takes its server with it.
TEST(PulseServerLifetime, EndsWithTheProcessThatStartedIt) {
    int fds[2];
    // Close-on-exec: the server's processes must not hold the write end open.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        auto* s = new zent::test::PulseServer;  // never stopped, never destroyed
        // Two lines, folder then pid, report success; a lone line break reports a failed start,
        // which the parent sees as an empty folder name.
        std::string line = s->start() ? s->dir() + "\n" + s->pid() + "\n" : std::string("\n");
        if (write(fds[1], line.data(), line.size()) < 0) _exit(2);
        // _exit skips destructors and exit handlers, so nothing in the child gets to stop the
        // server.
        _exit(0);
    }
    // While the parent held its own copy of the write end, read would never report end of file and
    // the loop would run to its deadline.
    close(fds[1]);
    std::string out;
    const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > startDeadline) break;
        // The short poll brings the loop back to the deadline check even when the child writes
        // nothing.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        // Zero means that the child has ended and closed the pipe; until then the message may come
        // in several pieces.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Past the deadline the child may be stuck in start; killing it keeps waitpid from blocking
    // forever.
    if (std::chrono::steady_clock::now() > startDeadline) kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const size_t nl = out.find('\n');
    const std::string dir = out.substr(0, nl);
    ASSERT_FALSE(dir.empty()) << "the child's server did not start";
    const pid_t pid = std::stoi(out.substr(nl + 1));

    struct stat st;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The daemon was started by the child, so this process cannot wait for it with waitpid. It
    // polls until both process and folder are gone, since the clean-up may finish some time after
    // the child's exit.
    while ((running(pid) || stat(dir.c_str(), &st) == 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(running(pid)) << "server outlived its owner";
    EXPECT_NE(stat(dir.c_str(), &st), 0) << dir << " left behind";
}

}  // namespace
