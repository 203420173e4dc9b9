// The pipe interface and the daemon's event sequences, driven cycle by cycle with a fake clock.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_hid.h"
#include "link_internal.h"
#include "test_frames.h"

namespace {

using namespace std::chrono_literals;
using hidlink::testing::FakeHid;
using Bytes = std::vector<uint8_t>;

std::atomic<uint64_t> gNow{0};
uint64_t fakeNow() { return gNow.load(); }
void fakeSleep(uint32_t ms) { gNow += ms; }
const hidlink::LinkClock kFakeClock{fakeNow, fakeSleep};

std::mutex gMu;
std::vector<int> gEvents;
std::vector<std::string> gTexts, gCmds;
std::vector<std::pair<int, Bytes>> gBins;
void onEvent(int id) {
    std::lock_guard<std::mutex> g(gMu);
    gEvents.push_back(id);
}
void onText(const char* t) {
    std::lock_guard<std::mutex> g(gMu);
    gTexts.push_back(t ? std::string(t) : std::string("<null>"));
}
void onCmd(const char* t) {
    std::lock_guard<std::mutex> g(gMu);
    gCmds.push_back(t ? std::string(t) : std::string("<null>"));
}
void onBin(char* d, int n, unsigned char type) {
    std::lock_guard<std::mutex> g(gMu);
    gBins.emplace_back(type, d ? Bytes(d, d + n) : Bytes{});
}
// Puts the process-wide link state back as a fresh process has it, so that tests run in one
// process see nothing of each other: recorded callbacks, registered callbacks, the link's flags
// and times, and frames still waiting in the send queue (it outlives every connection).
void resetLinkState() {
    {
        std::lock_guard<std::mutex> g(gMu);
        gEvents.clear();
        gTexts.clear();
        gCmds.clear();
        gBins.clear();
    }
    hidlink::PipeState& s = hidlink::pipeState();
    s.isHidPipeWannaOpen = false;
    s.hidPipeLastSendAliveTimestamp = 0;
    s.hidPipeLastRecvAliveTimestamp = 0;
    s.gLastRecvProtocolDataTimestamp = 0;
    s.hidPipeCoreRecvDataLogTimestamp = 0;
    s.notifiedOppositeMiss = false;
    s.notifiedOppositeReady = false;
    s.hidPipeOnReadBin = nullptr;
    s.hidPipeOnReadStr = nullptr;
    s.hidPipeOnReadCmd = nullptr;
    s.hidPipeOnEventNotify = nullptr;
    isHidPipeWorking = false;
    if (queue_object* q = g_send_queue.load()) queue_flush_complete(q, nullptr);
}

std::vector<int> takeEvents() {
    std::lock_guard<std::mutex> g(gMu);
    std::vector<int> out;
    out.swap(gEvents);
    return out;
}

// Frames the link has written to the device, split back into (type, payload).
std::vector<std::pair<int, Bytes>> sentFrames() {
    Bytes b = FakeHid::instance().deviceBytes();
    std::vector<std::pair<int, Bytes>> out;
    size_t pos = 0;
    while (pos + 8 <= b.size()) {
        size_t L = b[pos + 6] | (b[pos + 7] << 8);
        size_t n = L - 2 - b[pos + 8 + L - 2];
        out.emplace_back(b[pos + 5], Bytes(b.begin() + pos + 8, b.begin() + pos + 8 + n));
        pos += L + 8;
    }
    return out;
}
int heartbeatsSent() {
    int n = 0;
    for (auto& f : sentFrames()) n += f.first == HID_PIPE_MSG_TYPE_ALIVE;
    return n;
}

class LinkDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLinkState();
        gNow = 1000000;
        hidlink::setLinkClock(&kFakeClock);
        FakeHid::install();
        hid_pipe_setCallbackEventNotify(onEvent);
        hid_pipe_setCallbackReadStr(onText);
        hid_pipe_setCallbackReadCmd(onCmd);
        hid_pipe_setCallbackReadBin(onBin);
        hidlink::pipeState().isHidPipeWannaOpen = true;
        takeEvents();
    }
    void TearDown() override {
        hidlink::pipeState().isHidPipeWannaOpen = false;
        hidlink::daemonExit();
        FakeHid::uninstall();
        hidlink::setLinkClock(nullptr);
        resetLinkState();
    }
    static FakeHid& fake() { return FakeHid::instance(); }
    void cycles(int n) {
        for (int i = 0; i < n; ++i) hidlink::daemonCycle();
    }
    // Runs cycles until the fake clock has moved by at least ms.
    void runFor(uint64_t ms) {
        uint64_t end = gNow + ms;
        while (gNow < end) hidlink::daemonCycle();
    }
    void connect() {
        fake().setPresent(true);
        fake().setOpenable(true);
        cycles(1);
        ASSERT_EQ(takeEvents(), std::vector<int>{HID_PIPE_EVENT_ID_CONNECTED});
    }
    // The device sends a frame; returns once the receive thread has handed it on.
    void deviceSends(const Bytes& frame) {
        gNow += 1;  // so that the new stamp differs from the last one
        uint32_t before = hidlink::pipeState().gLastRecvProtocolDataTimestamp.load();
        for (auto& r : hidlink::testing::reports(frame)) fake().queueInput(r);
        ASSERT_TRUE(fake().waitFor(
            [&] {
                return fake().pendingInput() == 0 &&
                       hidlink::pipeState().gLastRecvProtocolDataTimestamp.load() != before;
            },
            10s));
    }
    void waitSent(int frames) {
        ASSERT_TRUE(fake().waitFor([&] { return static_cast<int>(sentFrames().size()) >= frames; }, 10s));
    }
};

TEST_F(LinkDaemonTest, DeviceAbsent) {
    cycles(4);
    EXPECT_EQ(takeEvents(), (std::vector<int>{3, 2, 3, 2, 3, 2, 3}));
    EXPECT_EQ(gNow.load(), 1000000u + 4 * 500);
    EXPECT_FALSE(hid_pipe_isWorking());
}

TEST_F(LinkDaemonTest, PresentButNotOpenable) {
    fake().setPresent(true);
    cycles(3);
    EXPECT_EQ(takeEvents(), (std::vector<int>{8, 7, 8, 7, 8}));
}

TEST_F(LinkDaemonTest, SilentPeerGetsHeartbeatsAndIsMissing) {
    connect();
    EXPECT_TRUE(hid_pipe_isWorking());
    uint64_t opened = gNow - 500;
    runFor(10000);
    EXPECT_EQ(takeEvents(), std::vector<int>{HID_PIPE_EVENT_ID_OPPOSITE_MISS});  // once, at the first cycle
    // Heartbeats at about open + 1050 ms, then every 1050 ms (1000 ms plus one 50 ms cycle).
    int expected = static_cast<int>((gNow - 50 - opened) / 1050);  // the last cycle ran 50 ms before the end
    waitSent(expected);
    auto frames = sentFrames();
    ASSERT_EQ(static_cast<int>(frames.size()), expected);
    for (auto& f : frames) {
        EXPECT_EQ(f.first, HID_PIPE_MSG_TYPE_ALIVE);
        ASSERT_GE(f.second.size(), 2u);
        EXPECT_EQ(f.second.back(), 0);  // decimal text with its NUL
        std::string text(f.second.begin(), f.second.end() - 1);
        EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
        EXPECT_GT(std::stoll(text), 1600000000000LL);  // UTC milliseconds
    }
    EXPECT_FALSE(hid_opposite_isWorking());
}

TEST_F(LinkDaemonTest, PeerAnsweringAndThreeSecondSilence) {
    connect();
    deviceSends(hidlink::testing::textFrame(HID_PIPE_MSG_TYPE_ALIVE, "1700000000000"));
    cycles(1);
    EXPECT_EQ(takeEvents(), std::vector<int>{HID_PIPE_EVENT_ID_OPPOSITE_READY});
    EXPECT_TRUE(hid_opposite_isWorking());
    EXPECT_EQ(hidlink::pipeState().hidPipeLastRecvAliveTimestamp.load(),
              hidlink::pipeState().gLastRecvProtocolDataTimestamp.load());

    // At exactly 3000 ms neither 5 nor 6; just after, 5.
    uint32_t last = hidlink::pipeState().gLastRecvProtocolDataTimestamp.load();
    while (static_cast<uint32_t>(gNow.load()) - last < 3000) cycles(1);
    EXPECT_TRUE(takeEvents().empty());
    ASSERT_EQ(static_cast<uint32_t>(gNow.load()) - last, 3000u);
    cycles(1);
    EXPECT_TRUE(takeEvents().empty());
    cycles(1);
    EXPECT_EQ(takeEvents(), std::vector<int>{HID_PIPE_EVENT_ID_OPPOSITE_MISS});
    runFor(2000);
    EXPECT_TRUE(takeEvents().empty());
    // Any message of a known type brings the peer back.
    deviceSends(hidlink::testing::textFrame(HID_PIPE_MSG_TYPE_STR, "{\"tag\":\"x\"}"));
    cycles(1);
    EXPECT_EQ(takeEvents(), std::vector<int>{HID_PIPE_EVENT_ID_OPPOSITE_READY});
}

TEST_F(LinkDaemonTest, UnknownTypeIsNotLife) {
    connect();
    for (auto& r : hidlink::testing::reports(hidlink::testing::textFrame(9, "x"))) fake().queueInput(r);
    ASSERT_TRUE(fake().waitFor([&] { return fake().pendingInput() == 0; }, 10s));
    cycles(1);
    EXPECT_EQ(takeEvents(), std::vector<int>{HID_PIPE_EVENT_ID_OPPOSITE_MISS});
}

TEST_F(LinkDaemonTest, ReadErrorReconnects) {
    connect();
    cycles(2);
    takeEvents();
    fake().unplug();
    ASSERT_TRUE(fake().waitFor([] { return !isHidPipeWorking.load(); }, 10s));
    EXPECT_FALSE(hid_pipe_isWorking());
    cycles(1);  // joins the threads, closes (device gone: 2), tries again (absent: 3)
    EXPECT_EQ(takeEvents(), (std::vector<int>{2, 3}));
    EXPECT_EQ(fake().closeCount(), 1);
    fake().setPresent(true);
    fake().setOpenable(true);
    cycles(2);
    EXPECT_EQ(takeEvents(), (std::vector<int>{7, 1, 5}));  // the failed attempt closes with the device back
}

TEST_F(LinkDaemonTest, GiveupClosesWithLastEvent) {
    connect();
    cycles(1);
    takeEvents();
    hid_pipe_giveup();
    EXPECT_FALSE(hid_pipe_isWorking());
    hidlink::daemonExit();
    EXPECT_EQ(takeEvents(), std::vector<int>{HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT});
    EXPECT_FALSE(fake().isOpen());
    EXPECT_EQ(hidService.threadManager.load(), nullptr);
    // Writes after giveup queue nothing.
    size_t before = fake().writes().size();
    hid_pipe_writeStr("late");
    EXPECT_EQ(queue_empty(g_send_queue.load()), 1);
    EXPECT_EQ(fake().writes().size(), before);
}

TEST_F(LinkDaemonTest, ThirtyTwoBitClockWrap) {
    gNow = 0xFFFFFFFFull - 700;  // the low 32 bits wrap during the connection
    connect();
    deviceSends(hidlink::testing::textFrame(HID_PIPE_MSG_TYPE_ALIVE, "1"));
    cycles(1);
    EXPECT_EQ(takeEvents(), std::vector<int>{6});
    uint64_t start = gNow;
    runFor(2500);
    EXPECT_TRUE(takeEvents().empty());  // no false miss across the wrap
    runFor(1000);
    EXPECT_EQ(takeEvents(), std::vector<int>{5});
    waitSent(static_cast<int>((gNow - start) / 1050));
    int hb = heartbeatsSent();
    EXPECT_GE(hb, 3);
    EXPECT_LE(hb, 4);
}

TEST_F(LinkDaemonTest, ServiceThatCannotStartCountsAsFailedOpen) {
    fake().setPresent(true);
    fake().setOpenable(true);
    hidlink::setThreadStarter([](pthread_t*, void* (*)(void*), void*) { return 11; });
    cycles(1);
    EXPECT_EQ(takeEvents(), std::vector<int>{8});
    EXPECT_FALSE(hid_pipe_isWorking());
    hidlink::setThreadStarter(nullptr);
    cycles(1);
    EXPECT_EQ(takeEvents(), (std::vector<int>{7, 1}));
}

TEST_F(LinkDaemonTest, MessagesBothWays) {
    hid_pipe_writeStr("before");  // refused: not connected
    connect();
    hid_pipe_writeStr("{\"a\":1}");
    hid_pipe_writeCmd("cmd");
    hid_pipe_writeConstCharPointer(nullptr, HID_PIPE_MSG_TYPE_STR);
    Bytes bin(211);
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>(i * 3);
    hid_pipe_writeBin(reinterpret_cast<const char*>(bin.data()), 211);
    waitSent(4);
    auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], std::make_pair(2, Bytes{'{', '"', 'a', '"', ':', '1', '}', 0}));
    EXPECT_EQ(frames[1], std::make_pair(3, Bytes{'c', 'm', 'd', 0}));
    EXPECT_EQ(frames[2], std::make_pair(2, Bytes{0}));
    EXPECT_EQ(frames[3], std::make_pair(1, bin));

    deviceSends(hidlink::testing::textFrame(2, "{\"tag\":\"onTransSentence\"}"));
    deviceSends(hidlink::testing::deviceFrame(2, {}));
    deviceSends(hidlink::testing::textFrame(3, "stop"));
    deviceSends(hidlink::testing::deviceFrame(4, Bytes(60, 7)));
    deviceSends(hidlink::testing::deviceFrame(1, {}));
    deviceSends(hidlink::testing::deviceFrame(101, {}));  // empty heartbeat: logged as empty text
    std::lock_guard<std::mutex> g(gMu);
    EXPECT_EQ(gTexts, (std::vector<std::string>{"{\"tag\":\"onTransSentence\"}", "<null>"}));
    EXPECT_EQ(gCmds, std::vector<std::string>{"stop"});
    ASSERT_EQ(gBins.size(), 2u);
    EXPECT_EQ(gBins[0], std::make_pair(4, Bytes(60, 7)));
    EXPECT_EQ(gBins[1], std::make_pair(1, Bytes{}));
}

// What the daemon prints, line by line, on a connect, on the close after a lost connection and
// on giveup ("[hidlink] " lines on standard output).
std::string lines(std::initializer_list<const char*> texts) {
    std::string out;
    for (const char* t : texts) out += std::string("[hidlink] ") + t + "\n";
    return out;
}

TEST_F(LinkDaemonTest, PrintedLinesOfConnectLossAndGiveup) {
    fake().setPresent(true);
    fake().setOpenable(true);
    ::testing::internal::CaptureStdout();
    cycles(1);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        lines({"准备创建和初始化线程管理器", "状态标志已重置", "尝试打开HID设备 (VID=0x5c6, PID=0xf001)",
               "HID设备打开成功，初始化协议处理", "协议处理初始化结果: 0",
               "已通知应用层连接成功(HID_PIPE_EVENT_ID_CONNECTED)", "守护线程休眠500ms"}));

    fake().unplug();
    ASSERT_TRUE(fake().waitFor([] { return !isHidPipeWorking.load(); }, 10s));
    ::testing::internal::CaptureStdout();
    cycles(1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              lines({"HID读写线程需要关闭，准备等待线程结束", "发送线程已结束", "接收线程已结束",
                     "枚举USB设备 (VID=0x5c6, PID=0xf001)", "未找到USB设备", "检查设备是否插入: 未插入",
                     "HID设备已关闭", "准备创建和初始化线程管理器", "状态标志已重置",
                     "尝试打开HID设备 (VID=0x5c6, PID=0xf001)", "HID设备打开失败",
                     "枚举USB设备 (VID=0x5c6, PID=0xf001)", "未找到USB设备", "检查设备是否插入: 未插入",
                     "设备插入状态: 未插入",
                     "已通知应用层连接失败，事件ID: HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_UNMOUNT",
                     "守护线程休眠500ms"}));

    fake().setPresent(true);
    fake().setOpenable(true);
    cycles(2);  // the failed attempt is closed, a new connection runs one cycle
    takeEvents();
    ::testing::internal::CaptureStdout();
    hid_pipe_giveup();
    hidlink::daemonExit();
    // The giveup close joins the threads without a line for each.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              lines({"放弃HID管道连接", "关闭HID读写线程", "关闭HID设备",
                     "枚举USB设备 (VID=0x5c6, PID=0xf001)", "找到设备 #1: VID=0x5c6, PID=0xf001, 路径=fake:0",
                     "共找到 1 个USB设备", "检查设备是否插入: 已插入", "释放线程管理器", "守护线程结束"}));
    EXPECT_EQ(takeEvents(), std::vector<int>{HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT});
}

TEST(LinkBusinessProc, TypeTable) {
    resetLinkState();
    hid_pipe_setCallbackReadStr(onText);
    char text[] = "t";
    struct Case {
        uint8_t type;
        int rc;
        bool stamps;
    } cases[] = {{1, 0, true},   {2, 0, true},   {3, 0, true},  {4, 0, true},
                 {101, 0, true}, {9, -2, false}, {0, -2, false}};
    for (const Case& c : cases) {
        hidlink::pipeState().gLastRecvProtocolDataTimestamp = 12345;
        protocol_message_t m{c.type, 1, text};
        EXPECT_EQ(business_proc_cb(m), c.rc) << int(c.type);
        EXPECT_EQ(hidlink::pipeState().gLastRecvProtocolDataTimestamp.load() != 12345, c.stamps)
            << int(c.type);
    }
    resetLinkState();
}

// Through the real thread starter: setup twice starts one daemon; setup right after giveup never
// lets two daemons run at once.
std::mutex gThreadMu;
std::vector<std::pair<std::thread::id, int>> gThreadEvents;
void onEventThread(int id) {
    std::lock_guard<std::mutex> g(gThreadMu);
    gThreadEvents.emplace_back(std::this_thread::get_id(), id);
}
size_t threadEventCount() {
    std::lock_guard<std::mutex> g(gThreadMu);
    return gThreadEvents.size();
}

// Ends whatever daemon the test started, also when an assertion left early.
struct DaemonThreadsGuard {
    DaemonThreadsGuard() {
        resetLinkState();
        std::lock_guard<std::mutex> g(gThreadMu);
        gThreadEvents.clear();
    }
    ~DaemonThreadsGuard() {
        hid_pipe_giveup();
        EXPECT_TRUE(FakeHid::instance().waitFor([] { return hidlink::daemonIdle(); }, 10s));
        FakeHid::uninstall();
        resetLinkState();
    }
};

TEST(LinkDaemonThreads, NoTwoDaemonsAtOnce) {
    DaemonThreadsGuard guard;
    FakeHid::install();  // device absent: 3, then 2 and 3 every 500 ms
    hid_pipe_setCallbackEventNotify(onEventThread);
    hid_pipe_setup();
    hid_pipe_setup();
    FakeHid& fake = FakeHid::instance();
    ASSERT_TRUE(fake.waitFor([] { return threadEventCount() >= 1; }, 10s));
    for (int round = 0; round < 3; ++round) {
        hid_pipe_giveup();
        hid_pipe_setup();
        size_t seen = threadEventCount();
        ASSERT_TRUE(fake.waitFor([&] { return threadEventCount() >= seen + 2; }, 10s));
    }
    hid_pipe_giveup();
    ASSERT_TRUE(fake.waitFor([] { return hidlink::daemonIdle(); }, 10s));
    std::lock_guard<std::mutex> g(gThreadMu);
    // Each daemon's events form one contiguous run: none overlaps another.
    std::map<std::thread::id, int> runs;
    std::thread::id prev;
    for (auto& [tid, id] : gThreadEvents) {
        if (tid != prev) runs[tid]++;
        prev = tid;
        EXPECT_TRUE(id == 2 || id == 3) << id;
    }
    for (auto& [tid, n] : runs) EXPECT_EQ(n, 1);
    EXPECT_EQ(gThreadEvents.front().second, 3);
    EXPECT_EQ(gThreadEvents.back().second, 2);
}

}  // namespace
