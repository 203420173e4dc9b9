// The device link through the real kernel HID stack: hidapi's hidraw backend against a uhid
// device (tools/uhiddev). Runs where /dev/uhid exists, which is the guest of scripts/qemu-hid-test.
// ZENT_UHIDDEV names the device program.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DevsimRecord.h"
#include "device_protocol.h"
#include "hidlink/hid_pipe.h"
#include "link_host_recorder.h"

namespace {

using namespace std::chrono_literals;
using namespace linktest;

// Takes the link through the kernel's own HID layer, with a helper program that creates the device
// and obeys commands sent through a pipe. The host side is seen through gRx and the device side
// through the helper's record file, as both must agree byte for byte. A single test does
// everything on one connection: first the messages both ways, then the pace of the heartbeats,
// then ten unplugs and replugs, and last the close. Each command waits for its confirmation, so
// the steps of host and device stay in order.
int countEntries(const char* dir) {
    int n = 0;
    // Names that begin with a dot are left out, and a folder that cannot be opened counts as 0.
    // For /proc/self/fd the count includes the descriptor that opendir itself holds, which does no
    // harm because two such counts are compared.
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The uhid device program with a command pipe; each command is confirmed with "ok <command>".
class UhidDevice {
public:
    // Any failure leaves ok_ false, so the test must ask ok() before it sends commands.
    explicit UhidDevice(const std::string& record) {
        const char* exe = getenv("ZENT_UHIDDEV");
        zent::test::ChildOptions options;
        options.pipeStdin = options.pipeStdout = true;
        options.stopGrace = std::chrono::seconds(60);
        // A missing variable gives a null pointer, which must be caught before the argument list
        // makes a string of it.
        if (!exe || !child_.start({exe, "--record", record}, options)) return;
        // Returns only when the helper has reported itself ready, so the test does not look for
        // the device too soon.
        ok_ = waitLine("ok ready");
    }
    // The pipes are closed after "quit", as the command is written to one and its confirmation
    // read from the other.
    ~UhidDevice() {
        if (child_.started()) {
            command("quit");
            child_.closeStdin();
            child_.closeStdout();
            child_.wait(std::chrono::hours(1));
        }
    }
    bool ok() const { return ok_; }
    // Writes one line and waits for its echo: "unplug" is answered by "ok unplug". A short write
    // counts as failure, since the helper would get only part of the command.
    bool command(const std::string& line) {
        std::string l = line + "\n";
        if (write(child_.stdinFd(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
        return waitLine("ok " + line);
    }

private:
    // Lines other than the wanted one are read and dropped, so a confirmation that nobody waits
    // for is lost. Commands must therefore be sent one at a time.
    bool waitLine(const std::string& want) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The deadline covers the whole wait: if other lines have taken 12 seconds, the next read
        // gets the remaining 18, so steady output cannot prolong it.
        while (auto line = child_.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            if (*line == want) return true;
        }
        return false;
    }
    zent::test::ChildProcess child_;
    bool ok_ = false;
};

using zent::test::readDevsimRecord;
using zent::test::RecordedFrame;

TEST(LinkKernelHid, EndToEndThroughHidraw) {
    ASSERT_EQ(access("/dev/uhid", R_OK | W_OK), 0) << "no /dev/uhid here";
    unsetenv("ZENT_HID_VIRTUAL_SOCKET");  // the real hidapi backend
    const std::string record = "/tmp/uhid-record.jsonl";
    // Removes what an earlier run left, whose frames might otherwise be counted as this run's.
    unlink(record.c_str());
    UhidDevice dev(record);
    ASSERT_TRUE(dev.ok()) << "uhiddev did not start (ZENT_UHIDDEV)";
    ASSERT_TRUE(hid_device_is_plugin());

    gRx->defaultTimeout = 60s;  // the guest runs under software emulation
    registerCallbacks();
    hid_pipe_setup();
    ASSERT_TRUE(gRx->waitFor([] { return gRx->sawEvents({HID_PIPE_EVENT_ID_CONNECTED}, 0); }));
    // The device answers the first heartbeat: its first valid message makes the peer ready.
    ASSERT_TRUE(gRx->waitFor([] { return gRx->sawEvents({1, HID_PIPE_EVENT_ID_OPPOSITE_READY}, 0); }));

    // Host to device, byte for byte, the largest text included.
    std::string text = "{\"tag\":\"pc_active_notify\",\"type\":\"t\",\"value\":\"\xe4\xbd\xa0\"}";
    std::string large(65461, 'x');  // with its NUL the largest payload a frame carries
    // Changing letters show a part of the message that is lost or out of place, which a text of
    // equal letters would hide; index 26 is 'a' again.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    Bytes block = pattern(211);
    hid_pipe_writeStr(text.c_str());
    hid_pipe_writeCmd("start");
    hid_pipe_writeBin(reinterpret_cast<const char*>(block.data()), 211);
    hid_pipe_writeStr(large.c_str());

    // Device to host.
    ASSERT_TRUE(dev.command("send 2 {\"tag\":\"onTransSentence\",\"data\":\"caf\xc3\xa9\"}"));
    ASSERT_TRUE(dev.command("send 3 stop_capture"));
    ASSERT_TRUE(dev.command("pattern 4 60"));
    ASSERT_TRUE(dev.command("pattern 1 65462"));
    // The counts are awaited separately, since texts, commands and binaries are kept in separate
    // lists; the order between the kinds is not checked.
    ASSERT_TRUE(gRx->waitFor([] {
        return gRx->texts.size() >= 1 && gRx->cmds.size() >= 1 && gRx->bins.size() >= 2;
    })) << "texts "
        << gRx->texts.size() << ", commands " << gRx->cmds.size() << ", binaries " << gRx->bins.size();
    {
        std::lock_guard<std::mutex> g(gRx->mu);
        EXPECT_EQ(gRx->texts[0], "{\"tag\":\"onTransSentence\",\"data\":\"caf\xc3\xa9\"}");
        EXPECT_EQ(gRx->cmds[0], "stop_capture");
        EXPECT_EQ(gRx->bins[0], std::make_pair(4, pattern(60)));
        EXPECT_EQ(gRx->bins[1], std::make_pair(1, pattern(65462)));
    }

    std::vector<RecordedFrame> rec, data, beats;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Each reading returns the whole record, so both lists are emptied and filled anew; otherwise
    // every frame would be counted again in each round.
    do {
        std::this_thread::sleep_for(100ms);
        rec = readDevsimRecord(record);
        data.clear();
        beats.clear();
        for (auto& f : rec) (f.type == 101 ? beats : data).push_back(f);
    } while ((data.size() < 4 || beats.size() < 4) && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(data.size(), 4u) << "heartbeats " << beats.size();
    Bytes t(text.begin(), text.end());
    t.push_back(0);
    Bytes l(large.begin(), large.end());
    l.push_back(0);
    EXPECT_EQ(data[0].type, 2);
    EXPECT_EQ(data[0].payload, t);
    EXPECT_EQ(data[1].payload, (Bytes{'s', 't', 'a', 'r', 't', 0}));
    EXPECT_EQ(data[2].payload, block);
    EXPECT_EQ(data[3].type, 2);
    EXPECT_EQ(data[3].payload, l);
    // Heartbeats queued behind a large frame arrive together; their pace shows once the link is
    // quiet: three more, about a second apart.
    size_t quietFrom = beats.size();
    // The first gap below is measured from the last beat seen before the quiet time, so there has
    // to be one.
    ASSERT_GE(quietFrom, 1u);
    deadline = std::chrono::steady_clock::now() + 30s;
    while (beats.size() < quietFrom + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        beats.clear();
        for (auto& f : readDevsimRecord(record))
            if (f.type == 101) beats.push_back(f);
    }
    ASSERT_GE(beats.size(), quietFrom + 3);
    for (size_t i = quietFrom; i < beats.size(); ++i) {
        uint64_t gap = beats[i].t - beats[i - 1].t;
        EXPECT_GE(gap, 700u) << "heartbeat " << i;
        // The pace is about 1000 ms, so a beat may come 1.5 seconds late in this slow guest before
        // the test fails.
        EXPECT_LE(gap, 2500u) << "heartbeat " << i;
    }

    // Unplug and replug ten times: 2 (device gone) then 1 again; nothing left behind.
    int threads = 0, fds = 0;
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        size_t from;
        {
            std::lock_guard<std::mutex> g(gRx->mu);
            // Taken anew in each cycle, so the events of earlier cycles cannot satisfy the waits
            // below.
            from = gRx->events.size();
        }
        ASSERT_TRUE(dev.command("unplug"));
        // The replug waits until the link has reported the loss; otherwise the device might be
        // back before the link noticed that it was gone.
        ASSERT_TRUE(
            gRx->waitFor([&] { return gRx->sawEvents({HID_PIPE_EVENT_ID_DISCONNECT_AND_UNMOUNT}, from); }));
        EXPECT_FALSE(hid_pipe_isWorking());
        ASSERT_TRUE(dev.command("replug"));
        ASSERT_TRUE(gRx->waitFor([&] {
            // Looks from the same index again, so the connect only counts when it comes after this
            // cycle's disconnect.
            return gRx->sawEvents({HID_PIPE_EVENT_ID_DISCONNECT_AND_UNMOUNT, HID_PIPE_EVENT_ID_CONNECTED},
                                  from);
        }));
        EXPECT_TRUE(hid_pipe_isWorking());
        // The baseline is taken after one full cycle, so anything set up once at the first
        // reconnect is part of it. The nine cycles that follow must then add no thread and no
        // descriptor.
        if (cycle == 0) {
            threads = countEntries("/proc/self/task");
            fds = countEntries("/proc/self/fd");
        }
    }
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);

    size_t from = gRx->events.size();
    // The last cycle has plugged the device in again, so this close must report it as still
    // present.
    ASSERT_TRUE(endLink());
    EXPECT_TRUE(gRx->sawEvents({HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT}, from));
    // Comes after endLink, which needs the event callback to find the daemon's thread.
    unregisterCallbacks();
    unlink(record.c_str());
}

}  // namespace
