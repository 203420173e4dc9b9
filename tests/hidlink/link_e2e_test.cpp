// The device link as the session library uses it (libhidlink.so), end to end: against the device
// simulator over the virtual HID socket, and through the real hidapi with no device present.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DevsimRecord.h"
#include "TempDir.h"
#include "TestPaths.h"
#include "device_protocol.h"
#include "hidlink/hid_pipe.h"
#include "link_c_host.h"
#include "link_host_recorder.h"

namespace {

using namespace std::chrono_literals;
using namespace linktest;

using zent::test::readDevsimRecord;
using zent::test::RecordedFrame;

// Runs the link library inside the test process against devsim as a child process and compares the
// two ends: what the host's callbacks collected in gRx, and what the simulator wrote to its record
// file. A test first starts the simulator and waits for its socket, then names that socket in the
// environment and only then sets the link up. The link, its callbacks and gRx belong to the whole
// process, so the fixture ends the daemon after each test before it lets go of the callbacks. Two
// further tests need no simulator: one looks up exported names, the other opens real hidapi with
// no device.
class Simulator {
public:
    // Returns once the socket file exists, so that the link's first open can already find the
    // simulator.
    Simulator(const std::string& dir, const std::string& scenario)
        : socket_(dir + "/hid.sock"), record_(dir + "/record.jsonl") {
        std::string scenarioPath = dir + "/scenario.jsonl";
        std::ofstream(scenarioPath) << scenario;
        std::string exe = zent::test::outDir() + "/devsim";
        zent::test::ChildOptions options;
        options.stopGrace = std::chrono::seconds(60);
        // The limit of 120 seconds makes the simulator end by itself even if nothing stops it.
        child_.start({exe, "--socket", socket_, "--scenario", scenarioPath, "--record", record_,
                      "--max-seconds", "120"},
                     options);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        struct stat st {};
        // Polls every 5 ms for at most 10 seconds, and not at all if the child did not start;
        // running() then tells the test so.
        while (child_.started() && stat(socket_.c_str(), &st) != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    bool running() const { return child_.started(); }
    const std::string& socket() const { return socket_; }
    const std::string& record() const { return record_; }

private:
    std::string socket_, record_;
    zent::test::ChildProcess child_;
};

// Each test starts with an empty record and leaves the process as it found it: its link given up
// and its daemon ended, no callbacks registered, no virtual socket named, its folder removed.
class LinkTest : public ::testing::Test {
protected:
    // gRx outlives the single tests, so what an earlier one received has to go before counts and
    // indexes mean anything.
    void SetUp() override {
        gRx->clear();
        dir = tmp.path();
    }
    // The order matters: endLink learns of the daemon's end through the event callback, so the
    // callbacks may be unregistered only after it.
    void TearDown() override {
        // Skipped when the test has given the link up itself. A second endLink would wait for a
        // close event that no daemon is left to deliver, and would fail after its time-out.
        if (linkStarted) {
            EXPECT_TRUE(endLink()) << "the link's daemon did not end";
        }
        unregisterCallbacks();
        unsetenv("ZENT_HID_VIRTUAL_SOCKET");
        gRx->clear();
    }
    // The callbacks come first, since the daemon may report its first event as soon as it is set
    // up.
    void startLink() {
        registerCallbacks();
        hid_pipe_setup();
        linkStarted = true;
    }
    // Gives the link up and waits for its daemon's end.
    bool giveUp() {
        // Cleared before the attempt, so that TearDown does not repeat one that failed.
        linkStarted = false;
        return endLink();
    }
    // Being a member, the folder is removed only when the fixture is destroyed, after TearDown has
    // ended the link.
    zent::test::TempDir tmp{"hidlink-e2e"};
    std::string dir;
    bool linkStarted = false;
};

using LinkEndToEnd = LinkTest;
using LinkRealHidapi = LinkTest;

// Follows one connection from open to close: events, messages both ways, the pace of the
// heartbeats and the closing event. The payloads go up to 65462 bytes, the largest the simulator
// accepts, in both directions.
TEST_F(LinkEndToEnd, SimulatorExchangesMessagesAndHeartbeats) {
    const std::string deviceText = "{\"tag\":\"onTransSentence\",\"data\":{\"src\":\"caf\xc3\xa9\"}}";
    // The text is itself JSON, so its quotes have to be escaped before it can stand as a string
    // within the scenario line.
    Simulator sim(dir, "{\"at\":200,\"type\":2,\"text\":\"" + devsim::jsonEscape(deviceText) +
                           "\"}\n"
                           "{\"at\":250,\"type\":3,\"text\":\"stop_capture\"}\n"
                           "{\"at\":300,\"type\":4,\"pattern\":60}\n"
                           "{\"at\":350,\"type\":1,\"pattern\":5000}\n"
                           "{\"at\":400,\"type\":1,\"pattern\":65462}\n");
    ASSERT_TRUE(sim.running());
    setenv("ZENT_HID_VIRTUAL_SOCKET", sim.socket().c_str(), 1);
    startLink();

    // waitFor calls the predicate with gRx's lock held, so a predicate may read the record freely
    // but must not lock it again.
    ASSERT_TRUE(gRx->waitFor([] { return gRx->sawEvents({HID_PIPE_EVENT_ID_CONNECTED}); }));
    EXPECT_TRUE(hid_pipe_isWorking());
    // The simulator answers the first heartbeat: the peer becomes ready.
    ASSERT_TRUE(gRx->waitFor([] {
        return gRx->sawEvents({HID_PIPE_EVENT_ID_CONNECTED, HID_PIPE_EVENT_ID_OPPOSITE_READY});
    }));
    EXPECT_TRUE(hid_opposite_isWorking());

    const std::string hostText =
        "{\"tag\":\"pc_active_notify\",\"type\":\"x\",\"value\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}";
    // The four messages are sent in the order text, command, small block, largest block, and the
    // device's record must show them in that order.
    hid_pipe_writeStr(hostText.c_str());
    hid_pipe_writeCmd("start");
    Bytes block = pattern(211);
    hid_pipe_writeBin(reinterpret_cast<const char*>(block.data()), 211);
    Bytes largest = pattern(65462);
    hid_pipe_writeBin(reinterpret_cast<const char*>(largest.data()), 65462);

    // The binaries are the last steps of the scenario, but all three kinds are awaited because
    // each is indexed below.
    ASSERT_TRUE(
        gRx->waitFor([] { return gRx->bins.size() >= 3 && !gRx->texts.empty() && !gRx->cmds.empty(); }));
    {
        // The link is still running and its callbacks may append at any moment, so reading the
        // record needs the lock.
        std::lock_guard<std::mutex> g(gRx->mu);
        EXPECT_EQ(gRx->texts[0], deviceText);
        EXPECT_EQ(gRx->cmds[0], "stop_capture");
        EXPECT_EQ(gRx->bins[0], std::make_pair(4, pattern(60)));
        EXPECT_EQ(gRx->bins[1], std::make_pair(1, pattern(5000)));
        EXPECT_EQ(gRx->bins[2], std::make_pair(1, pattern(65462)));
    }

    // Wait until the device has our four messages and a few heartbeats.
    std::vector<RecordedFrame> rec;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Takes rec by reference, so it counts in whatever the latest reading returned.
    auto countType = [&](int type) {
        int n = 0;
        for (auto& f : rec) n += f.type == type;
        return n;
    };
    // The record is read again from its start each time. Type 1 has to appear twice, for the small
    // and the largest block, and type 101, the heartbeat, four times.
    do {
        std::this_thread::sleep_for(50ms);
        rec = readDevsimRecord(sim.record());
    } while ((countType(101) < 4 || countType(1) < 2 || countType(2) < 1 || countType(3) < 1) &&
             std::chrono::steady_clock::now() < deadline);
    std::vector<RecordedFrame> data, beats;
    // Heartbeats fall between the messages at no fixed place, so they are split off; what remains
    // must be exactly the four messages.
    for (auto& f : rec) (f.type == 101 ? beats : data).push_back(f);
    ASSERT_EQ(data.size(), 4u);
    Bytes t(hostText.begin(), hostText.end());
    // writeStr sends the closing NUL along, and so does writeCmd, as the six bytes expected for
    // "start" show.
    t.push_back(0);
    EXPECT_EQ(data[0].type, 2);
    EXPECT_EQ(data[0].payload, t);
    EXPECT_EQ(data[1].type, 3);
    EXPECT_EQ(data[1].payload, (Bytes{'s', 't', 'a', 'r', 't', 0}));
    EXPECT_EQ(data[2].type, 1);
    EXPECT_EQ(data[2].payload, block);
    EXPECT_EQ(data[3].type, 1);
    EXPECT_EQ(data[3].payload, largest);
    // Heartbeats queued behind a large frame arrive together; their pace shows once the link is
    // quiet: three more, about a second apart.
    size_t quietFrom = beats.size();
    // The loop over the gaps starts at quietFrom and looks one beat back, so at least one earlier
    // beat must exist.
    ASSERT_GE(quietFrom, 1u);
    deadline = std::chrono::steady_clock::now() + 30s;
    while (beats.size() < quietFrom + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        beats.clear();
        for (auto& f : readDevsimRecord(sim.record()))
            if (f.type == 101) beats.push_back(f);
    }
    ASSERT_GE(beats.size(), quietFrom + 3);
    // With four beats so far, the gaps checked are those before the fifth, sixth and seventh,
    // counted from 1.
    for (size_t i = quietFrom; i < beats.size(); ++i) {
        uint64_t gap = beats[i].t - beats[i - 1].t;
        // The times are in milliseconds. The limits are wide around one second, as a busy machine
        // may delay a beat and so shorten the next gap: beats at 1000, 2200 and 3000 give 1200 and
        // 800, and both pass.
        EXPECT_GE(gap, 700u) << "heartbeat " << i;
        EXPECT_LE(gap, 2000u) << "heartbeat " << i;
    }

    // Marks the end of the events so far, so that only one delivered after this point can satisfy
    // the check below.
    size_t before = gRx->events.size();
    ASSERT_TRUE(giveUp());
    EXPECT_FALSE(hid_pipe_isWorking());
    // The device is still there: the last close reports 7.
    std::lock_guard<std::mutex> g(gRx->mu);
    // sawEvents takes no lock itself, which is why the guard is taken before it.
    EXPECT_TRUE(gRx->sawEvents({HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT}, before));
}

// The device leaves 300 ms into the scenario and is back 1200 ms later. The link has to notice the
// loss, fail at least one open while the device is away and then connect again without help from
// the host.
TEST_F(LinkEndToEnd, UnplugAndReplugReconnects) {
    Simulator sim(dir, "{\"at\":300,\"unplug\":true,\"replug_after\":1200}\n");
    ASSERT_TRUE(sim.running());
    setenv("ZENT_HID_VIRTUAL_SOCKET", sim.socket().c_str(), 1);
    startLink();
    // Other events may lie between the four, so it does not matter how many opens fail before the
    // device returns.
    ASSERT_TRUE(gRx->waitFor([] {
        return gRx->sawEvents({HID_PIPE_EVENT_ID_CONNECTED, HID_PIPE_EVENT_ID_DISCONNECT_AND_UNMOUNT,
                               HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_UNMOUNT, HID_PIPE_EVENT_ID_CONNECTED});
    }));
    EXPECT_TRUE(hid_pipe_isWorking());
}

// A host written in C receives the device's text and answers it from its callback.
TEST_F(LinkEndToEnd, HostWrittenInC) {
    Simulator sim(dir, "{\"at\":200,\"type\":2,\"text\":\"ping\"}\n");
    ASSERT_TRUE(sim.running());
    setenv("ZENT_HID_VIRTUAL_SOCKET", sim.socket().c_str(), 1);
    registerCallbacks();
    // Replaces the text callback that registerCallbacks has just set, so this order must stay. The
    // event callback remains the recorder's, which endLink needs; startLink is not used because it
    // would leave no room for this step.
    cHostRegisterText();
    hid_pipe_setup();
    // Set by hand, as startLink would do, so that TearDown ends the link.
    linkStarted = true;

    char text[64] = "";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The C host only counts and wakes nobody, so the test has to ask again and again.
    while (cHostTexts(text, sizeof text) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(cHostTexts(text, sizeof text), 1);
    EXPECT_STREQ(text, "ping");
    EXPECT_TRUE(cHostLinkWorks());

    const Bytes echo = {'e', 'c', 'h', 'o', ':', 'p', 'i', 'n', 'g', 0};
    bool echoed = false;
    deadline = std::chrono::steady_clock::now() + 20s;
    while (!echoed && std::chrono::steady_clock::now() < deadline) {
        // The device's record also holds heartbeats, so the answer is searched for by type and
        // content. Once found, echoed stays true for the rest of the loop.
        for (auto& f : readDevsimRecord(sim.record())) echoed = echoed || (f.type == 2 && f.payload == echo);
        if (!echoed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(echoed) << "the device never received the C host's answer";
}

// Every name the link offers its users is exported from libhidlink.so under its plain C name.
TEST(LinkExports, UnmangledNamesResolve) {
    // A function that loses its C linkage would be exported under a mangled name, and its lookup
    // here would fail.
    const char* names[] = {
        "hid_pipe_setCallbackReadBin",
        "hid_pipe_setCallbackReadStr",
        "hid_pipe_setCallbackReadCmd",
        "hid_pipe_setCallbackEventNotify",
        "hid_pipe_setup",
        "hid_pipe_giveup",
        "hid_pipe_isWorking",
        "hid_opposite_isWorking",
        "hid_pipe_writeBin",
        "hid_pipe_writeStr",
        "hid_pipe_writeCmd",
        "hid_pipe_writeConstCharPointer",
        "hid_pipe_on_recv_alive_msg",
        "hid_core_isRecving",
        "hid_device_is_plugin",
        "isUsbDevicePlugin",
        "zentrok_hid_close",
        "onRecvProtocolData",
        "business_proc_cb",
        "parse_error_cb",
        "hid_pipe_test_5s5time_callback",
        "launch_callback",
        "hid_pipe_daemon",
        "zentrok_hid_open",
        "_winusb_hid_open",
        "zentrok_hid_write",
        "send_to_usb_device",
        "_winusb_hid_write",
        "recv_from_usb_device",
        "_winusb_hid_read",
        "_winusb_hid_close",
        "protocol_proc_init",
        "start_protocol_service",
        "stop_protocol_service",
        "send_thread",
        "recv_thread",
        "GetTickCount",
        "coreHidLogFileV",
        "coreHidLogFileV_w",
        "queue_create",
        "queue_create_limited",
        "queue_create_sorted",
        "queue_create_limited_sorted",
        "queue_destroy",
        "queue_destroy_complete",
        "queue_put",
        "queue_put_wait",
        "queue_flush_put",
        "queue_flush_complete_put",
        "queue_get",
        "queue_get_wait",
        "queue_get_filtered",
        "queue_flush",
        "queue_flush_complete",
        "queue_elements",
        "queue_empty",
        "queue_set_new_data",
        "queue_get_new_data",
        "qpThread_Go",
        "qpThread_join",
    };
    // RTLD_DEFAULT searches the libraries loaded in this process, so the link needs no handle of
    // its own. EXPECT goes on after a failure and so names every missing symbol in one run.
    for (const char* name : names) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// Needs a machine without the device, as the real hidapi looks for it here. The daemon keeps
// trying: a failed open reports 3 and the close after it reports 2, over and over.
TEST_F(LinkRealHidapi, NoDeviceReportsFailedOpens) {
    unsetenv("ZENT_HID_VIRTUAL_SOCKET");
    startLink();
    ASSERT_TRUE(gRx->waitFor([] { return gRx->events.size() >= 5; }));
    {
        std::lock_guard<std::mutex> g(gRx->mu);
        // Further events may have come in since the wait ended, so only the first five are
        // compared.
        EXPECT_EQ(std::vector<int>(gRx->events.begin(), gRx->events.begin() + 5),
                  (std::vector<int>{3, 2, 3, 2, 3}));
    }
    EXPECT_FALSE(hid_pipe_isWorking());
    EXPECT_FALSE(hid_device_is_plugin());
    ASSERT_TRUE(giveUp());
    std::lock_guard<std::mutex> g(gRx->mu);
    // endLink has seen the daemon end, so no later event can follow the one looked at here.
    EXPECT_EQ(gRx->events.back(), HID_PIPE_EVENT_ID_DISCONNECT_AND_UNMOUNT);  // the last close
}

}  // namespace
