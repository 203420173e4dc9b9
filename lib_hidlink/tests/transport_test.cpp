// The USB transport against the fake HID backend: writes, partial writes, failures, reads and the
// protocol service's threads.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_hid.h"
#include "link_internal.h"
#include "test_frames.h"

namespace {

using namespace std::chrono_literals;
using hidlink::testing::FakeHid;
using Bytes = std::vector<uint8_t>;

// Runs the real transport functions against a fake HID device, first as single writes and reads
// and then under the protocol service with its two threads. Each test starts with an open device,
// a fresh thread manager marked as running and the working flag set; a write needs the first two.
// The service, the send queue and the flag are global, so TearDown stops and joins the threads
// before it clears the pointers, empties the queue, closes the device and removes the fake.
class LinkTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHid::install();
        fake().setPresent(true);
        fake().setOpenable(true);
        ASSERT_TRUE(zentrok_hid_open(0x05C6, 0xF001));
        tm = std::make_unique<thread_manager_t>();
        tm->running = 1;
        isHidPipeWorking = true;
    }
    void TearDown() override {
        // A service a test left running stops here, before its thread manager goes.
        tm->running = 0;
        // The started flags tell whether there is still a thread to join. A test that joins by
        // itself must clear them, as a second join on the same thread is undefined.
        if (tm->sendStarted) pthread_join(tm->sendThread, nullptr);
        if (tm->recvStarted) pthread_join(tm->recvThread, nullptr);
        tm->sendStarted = tm->recvStarted = false;
        // hidService outlives the fixture, so it must not keep a pointer to a manager that is
        // about to be destroyed.
        hidService.threadManager.store(nullptr);
        hidService.sendMsg = nullptr;
        hidService.recvMsg = nullptr;
        hidService.businessProcCb = nullptr;
        hidService.errorCb = nullptr;
        if (queue_object* q = g_send_queue.load()) queue_flush_complete(q, nullptr);
        _winusb_hid_close();
        FakeHid::uninstall();
        isHidPipeWorking = false;
    }
    static FakeHid& fake() { return FakeHid::instance(); }
    Bytes buffer(size_t payload) {
        Bytes frame = hidlink::testing::deviceFrame(1, Bytes(payload, 0xAB));
        Bytes b(frame.size() + 1, 0);  // report id 0, then the frame
        std::copy(frame.begin(), frame.end(), b.begin() + 1);
        return b;
    }
    std::unique_ptr<thread_manager_t> tm;
};

TEST_F(LinkTransportTest, WholeFrameInOneWrite) {
    Bytes b = buffer(211);
    ASSERT_EQ(b.size(), 257u);
    Bytes expect(b.begin() + 1, b.end());
    // The result counts the report id too: 257 for a frame of 256 bytes.
    EXPECT_EQ(_winusb_hid_write(tm.get(), b.data(), 257), 257);
    EXPECT_EQ(fake().writes().size(), 1u);
    EXPECT_EQ(fake().deviceBytes(), expect);
}

TEST_F(LinkTransportTest, WriteScriptTable) {
    // Each script entry is the result of one write and includes the report id. Thus 129 + 129
    // carries 128 + 128 = 256 frame bytes, and 100 + 158 carries 99 + 157. A result of 1 covers
    // the id alone and moves no frame byte.
    struct Case {
        const char* name;
        std::vector<int> script;
        int result;
        int writes;
        int errCount;
        bool running;
    } cases[] = {
        {"two halves", {129, 129}, 257, 2, 0, true},
        {"partial, failure, rest", {100, -1, 158}, 257, 3, 0, true},
        {"three failures then success", {-1, 0, 1}, 257, 4, 0, true},
        {"four failures stop the link", {-1, -1, -1, -1}, -1, 4, 4, false},
        {"partial then four failures", {65, -1, -1, -1, -1}, -1, 5, 4, false},
        {"zero-byte writes count as failures", {0, 0, 0, 0}, -2, 4, 4, false},
    };
    for (const Case& c : cases) {
        fake().reset();
        fake().setPresent(true);
        fake().setOpenable(true);
        _winusb_hid_close();
        ASSERT_TRUE(zentrok_hid_open(0x05C6, 0xF001));
        // A new manager per row brings the failure count back to zero and undoes the stop caused
        // by the row before.
        tm = std::make_unique<thread_manager_t>();
        tm->running = 1;
        isHidPipeWorking = true;
        fake().scriptWrites(c.script);
        Bytes b = buffer(211);
        Bytes expect(b.begin() + 1, b.end());
        EXPECT_EQ(_winusb_hid_write(tm.get(), b.data(), 257), c.result) << c.name;
        EXPECT_EQ(static_cast<int>(fake().writes().size()), c.writes) << c.name;
        // A write that gets through resets the count, so only the rows that give up keep their 4.
        EXPECT_EQ(tm->sendErrCount, c.errCount) << c.name;
        EXPECT_EQ(tm->running != 0, c.running) << c.name;
        EXPECT_EQ(isHidPipeWorking.load(), c.running) << c.name;
        if (c.result == 257) {
            EXPECT_EQ(fake().deviceBytes(), expect) << c.name;  // no byte lost or doubled
            for (const auto& w : fake().writes())
                EXPECT_EQ(w[0], 0) << c.name;  // each write has its report id
        }
    }
}

TEST_F(LinkTransportTest, LargestFrameGoesOutInWritesOfWholeReports) {
    Bytes b = buffer(65462);
    // 65472 frame bytes are 1023 reports: 16 pieces of 63 and a last one of 15. Every piece
    // carries its own report id, yet the result counts the id once.
    ASSERT_EQ(b.size(), 65473u);
    Bytes expect(b.begin() + 1, b.end());
    fake().scriptWrites({-1});  // a failure in the middle of the pieces is retried at once
    EXPECT_EQ(_winusb_hid_write(tm.get(), b.data(), 65473), 65473);
    auto writes = fake().writes();
    EXPECT_EQ(writes.size(), 18u);  // 17 pieces of up to 63 reports, the first one tried twice
    for (const auto& w : writes) {
        EXPECT_LE(w.size(), 4033u);
        EXPECT_EQ((w.size() - 1) % 64, 0u);
        EXPECT_EQ(w[0], 0);
    }
    EXPECT_EQ(fake().deviceBytes(), expect);
    EXPECT_EQ(tm->sendErrCount, 0);
}

TEST_F(LinkTransportTest, FailureCountSpansFrames) {
    fake().scriptWrites({-1, -1, 65, -1, -1});
    Bytes a = buffer(0), b = buffer(0);
    EXPECT_EQ(_winusb_hid_write(tm.get(), a.data(), 65), 65);
    EXPECT_EQ(tm->sendErrCount, 0);
    fake().scriptWrites({-1, -1, -1});
    // The count lives in the thread manager and not in the call, so a single further failure makes
    // four and stops the link.
    tm->sendErrCount = 3;  // three failures left over from earlier frames
    EXPECT_EQ(_winusb_hid_write(tm.get(), b.data(), 65), -1);
    EXPECT_EQ(tm->running.load(), 0);
}

TEST_F(LinkTransportTest, RefusedWrites) {
    Bytes b = buffer(0);
    EXPECT_EQ(_winusb_hid_write(tm.get(), nullptr, 65), -1);
    tm->running = 0;
    EXPECT_EQ(_winusb_hid_write(tm.get(), b.data(), 65), -2);
    // Set back to running so that the next refusal comes from the closed device and not from the
    // stopped link.
    tm->running = 1;
    _winusb_hid_close();
    EXPECT_EQ(_winusb_hid_write(tm.get(), b.data(), 65), -1);
    EXPECT_TRUE(fake().writes().empty());
}

TEST_F(LinkTransportTest, ReadsOneReportAndNoticesUnplug) {
    Bytes report(64, 0x11);
    fake().queueInput(report);
    EXPECT_EQ(_winusb_hid_read(tm.get()), 64);
    EXPECT_EQ(Bytes(tm->recvBuffer, tm->recvBuffer + 64), report);
    EXPECT_EQ(_winusb_hid_read(tm.get()), 0);  // nothing waiting
    EXPECT_EQ(tm->running.load(), 1);
    fake().unplug();
    // Returns 0 just like an idle read; callers tell the two apart by the running flag, which the
    // unplug clears.
    EXPECT_EQ(_winusb_hid_read(tm.get()), 0);
    EXPECT_EQ(tm->running.load(), 0);
    EXPECT_FALSE(isHidPipeWorking.load());
}

// The protocol service end to end over the fake: frames out, frames in, threads stop on unplug.
std::mutex gMu;
std::vector<std::pair<int, Bytes>> gMessages;
int collect(protocol_message_t m) {
    std::lock_guard<std::mutex> g(gMu);
    // An empty payload arrives as a null pointer and is stored as an empty vector.
    gMessages.emplace_back(m.type, m.data ? Bytes(m.data, m.data + m.length) : Bytes{});
    return 0;
}
// Takes the lock itself, so it can serve as a wait condition. A caller must not hold gMu, which
// would deadlock here and also block collect.
size_t messageCount() {
    std::lock_guard<std::mutex> g(gMu);
    return gMessages.size();
}

TEST_F(LinkTransportTest, ServiceCarriesFramesBothWays) {
    {
        std::lock_guard<std::mutex> g(gMu);
        gMessages.clear();
    }
    // Has to be set before protocol_proc_init, which starts threads that work on this manager.
    hidService.threadManager.store(tm.get());
    ASSERT_EQ(protocol_proc_init(send_to_usb_device, recv_from_usb_device, collect, parse_error_cb), 0);
    std::string text = "{\"tag\":\"hello\"}";
    // The extra 1 sends the terminating NUL as part of the payload, matching what textFrame
    // builds.
    ASSERT_EQ(send_notification_message(2, text.c_str(), static_cast<int>(text.size()) + 1, &hidService), 0);
    Bytes expectOut = hidlink::testing::textFrame(2, text);
    EXPECT_TRUE(fake().waitFor([&] { return fake().deviceBytes().size() >= expectOut.size(); }, 10s));
    EXPECT_EQ(fake().deviceBytes(), expectOut);

    Bytes big(3000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    // 3000 bytes of payload become 3072 with overhead and padding, so the message is put together
    // from 48 separate reads.
    for (auto& r : hidlink::testing::reports(hidlink::testing::deviceFrame(4, big))) fake().queueInput(r);
    for (auto& r : hidlink::testing::reports(hidlink::testing::textFrame(3, "cmd"))) fake().queueInput(r);
    EXPECT_TRUE(fake().waitFor([] { return messageCount() == 2; }, 10s));
    {
        std::lock_guard<std::mutex> g(gMu);
        ASSERT_EQ(gMessages.size(), 2u);
        EXPECT_EQ(gMessages[0].first, 4);
        EXPECT_EQ(gMessages[0].second, big);
        EXPECT_EQ(gMessages[1].first, 3);
    }

    fake().unplug();
    pthread_join(tm->sendThread, nullptr);
    pthread_join(tm->recvThread, nullptr);
    // Both threads ended after the unplug and are joined already, so TearDown must not join them
    // again.
    tm->sendStarted = tm->recvStarted = false;
    EXPECT_EQ(tm->running.load(), 0);
}

std::atomic<int> gStarts{0};
int failSecondStart(pthread_t* t, void* (*start)(void*), void* arg) {
    // Only the second start fails, which leaves one live thread for the service to clean up.
    if (gStarts++ == 1) return 11;  // EAGAIN
    return pthread_create(t, nullptr, start, arg);
}

TEST_F(LinkTransportTest, HalfStartedServiceIsStopped) {
    gStarts = 0;
    hidService.threadManager.store(tm.get());
    hidlink::setThreadStarter(failSecondStart);
    int rc = protocol_proc_init(send_to_usb_device, recv_from_usb_device, collect, parse_error_cb);
    // The hook is global, so it is taken out before any check, and later tests start threads
    // normally.
    hidlink::setThreadStarter(nullptr);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(tm->running.load(), 0);
    EXPECT_FALSE(tm->sendStarted);  // the send thread that did start has been joined
    EXPECT_FALSE(tm->recvStarted);
    EXPECT_FALSE(isHidPipeWorking.load());
}

TEST(LinkServiceStart, MissingFunctionsRefused) {
    // None of its functions are set, so the start is refused before any thread exists.
    protocal_service s;
    EXPECT_EQ(start_protocol_service(&s), -1);
    EXPECT_EQ(start_protocol_service(nullptr), -1);
}

TEST(LinkTickCount, ThirtyTwoBitDifferencesSurviveTheWrap) {
    uint64_t before = 0xFFFFFF00ull, after = 0x100000040ull;
    // The casts keep the low 32 bits, 0x40 and 0xFFFFFF00. Unsigned subtraction wraps to 0x140,
    // the true distance of 320 ms.
    EXPECT_EQ(static_cast<uint32_t>(after) - static_cast<uint32_t>(before), 0x140u);
    // Wall-clock time in 64 bits, unlike the Windows function of this name, which counts from
    // system start.
    int64_t now = GetTickCount();
    EXPECT_GT(now, 1600000000000LL);  // milliseconds since the epoch
}

}  // namespace
