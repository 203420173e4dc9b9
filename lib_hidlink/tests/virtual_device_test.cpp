// The virtual device backend (64-byte reports over a Unix SOCK_SEQPACKET socket) against a device
// that stops reading: writes must give up instead of blocking the send thread for ever.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "link_internal.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The device's end of the virtual socket: listens where the link looks for it, accepts the link's
// connection and reads only when told to. Removes its folder and the variable when it goes.
class StalledDevice {
public:
    // backlog 0 with one connection already waiting: the device takes no further connection.
    explicit StalledDevice(int backlog = 4) {
        dir_ = tmp_.path();
        path_ = dir_ + "/hid.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (dir_.empty() || path_.size() >= sizeof addr.sun_path) return;
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener_, backlog) != 0)
            return;
        setenv(hidlink::kVirtualHidEnv, path_.c_str(), 1);
        ok_ = true;
    }
    ~StalledDevice() {
        hangUp();
        if (listener_ >= 0) close(listener_);
        unsetenv(hidlink::kVirtualHidEnv);
        if (filler_ >= 0) close(filler_);
    }
    bool ok() const { return ok_; }
    // Takes the link's connection (waiting up to the timeout for it).
    bool accept(std::chrono::milliseconds timeout = 10s) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    // Everything the link has sent so far, one report per packet.
    Bytes drain() {
        Bytes out;
        unsigned char buf[512];
        ssize_t r;
        while ((r = recv(conn_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.insert(out.end(), buf, buf + r);
        return out;
    }
    // True once bytes wait in the device's queue and their amount holds still for 100 ms: the
    // writer can send no more.
    bool waitStalled(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        int last = -1;
        auto since = Clock::now();
        while (Clock::now() < deadline) {
            int queued = 0;
            if (ioctl(conn_, SIOCINQ, &queued) != 0) return false;
            if (queued != last) {
                last = queued;
                since = Clock::now();
            } else if (queued > 0 && Clock::now() - since >= 100ms) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Sends one report to the link.
    bool sendReport(const Bytes& report) {
        return send(conn_, report.data(), report.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(report.size());
    }
    // Fills the queue of connections waiting to be taken (with backlog 0, one fills it).
    bool fillBacklog() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        filler_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        return filler_ >= 0 && connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // Reads one report every interval until n bytes have come or the deadline passes.
    Bytes readSlowly(size_t n, std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
        Bytes out;
        auto deadline = Clock::now() + timeout;
        unsigned char buf[kReportSize];
        while (out.size() < n && Clock::now() < deadline) {
            ssize_t r = recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) out.insert(out.end(), buf, buf + r);
            std::this_thread::sleep_for(interval);
        }
        return out;
    }
    // The device goes away: a writer or an open still blocked on it is released.
    void hangUp() {
        if (conn_ >= 0) close(conn_);
        conn_ = -1;
        if (listener_ >= 0) {
            while (true) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 0) != 1) break;
                int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                close(c);
            }
        }
    }

private:
    zent::test::TempDir tmp_{"hidlink-virtual"};
    std::string dir_, path_;
    int listener_ = -1;
    int conn_ = -1;
    int filler_ = -1;
    bool ok_ = false;
};

// Runs a call on a thread of its own and waits for it with a deadline; if it is still blocked
// then, the device hangs up so that the call returns and the test fails instead of hanging.
template <class F>
auto callWithDeadline(StalledDevice& device, F f, std::chrono::milliseconds deadline, bool& inTime) {
    auto result = std::async(std::launch::async, f);
    inTime = result.wait_for(deadline) == std::future_status::ready;
    if (!inTime) device.hangUp();
    return result.get();
}

Bytes writeBuffer(size_t reports, uint8_t seed) {
    Bytes b(1 + reports * kReportSize);
    b[0] = 0;  // report id
    for (size_t i = 1; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

TEST(LinkVirtualDevice, WriteToDeviceThatStopsReadingGivesUpAfterHalfASecond) {
    StalledDevice device;
    ASSERT_TRUE(device.ok());
    const hidlink::HidBackend& hid = hidlink::virtualHidBackend();
    hid_device* dev = hid.open(kLinkVendorId, kLinkProductId, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(device.accept());

    // Fill the socket with writes of 63 reports until one cannot go out whole; each reports what
    // went out (report id included) and the device later reads exactly those bytes.
    Bytes expected;
    int result = 0;
    bool inTime = true;
    long lastMs = 0;
    for (int i = 0; i < 1000 && inTime; ++i) {
        Bytes b = writeBuffer(63, static_cast<uint8_t>(i));
        auto start = Clock::now();
        result = callWithDeadline(
            device, [&] { return hid.write(dev, b.data(), b.size()); }, 5s, inTime);
        lastMs = msSince(start);
        if (result >= 2) expected.insert(expected.end(), b.begin() + 1, b.begin() + result);
        if (result != static_cast<int>(b.size())) break;
    }
    ASSERT_TRUE(inTime) << "a write blocked on a device that does not read";
    ASSERT_NE(result, static_cast<int>(writeBuffer(63, 0).size())) << "the socket never filled";
    if (result != -1) {
        // Part of the reports went out: whole reports, then the next write sends nothing.
        EXPECT_EQ((result - 1) % kReportSize, 0) << result;
        EXPECT_GE(result, 1 + kReportSize);
        Bytes b = writeBuffer(63, 0xEE);
        auto start = Clock::now();
        result = callWithDeadline(
            device, [&] { return hid.write(dev, b.data(), b.size()); }, 5s, inTime);
        lastMs = msSince(start);
        ASSERT_TRUE(inTime) << "a write blocked on a device that does not read";
    }
    EXPECT_EQ(result, -1);
    EXPECT_GE(lastMs, 450);
    EXPECT_LE(lastMs, 1500);
    EXPECT_EQ(device.drain(), expected);  // nothing lost, nothing doubled
    hid.close(dev);
}

// A device unplugged while reports of ours wait unread on its side: what it sent before still
// arrives, whole and in order, and only then the read reports it gone (as hidraw does).
TEST(LinkVirtualDevice, ReportsSentBeforeTheUnplugArriveFirst) {
    StalledDevice device;
    ASSERT_TRUE(device.ok());
    const hidlink::HidBackend& hid = hidlink::virtualHidBackend();
    hid_device* dev = hid.open(kLinkVendorId, kLinkProductId, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(device.accept());
    std::vector<Bytes> sent;
    for (uint8_t k = 0; k < 3; ++k) {
        Bytes b = writeBuffer(1, k);
        sent.push_back(Bytes(b.begin() + 1, b.end()));  // without the report id
        ASSERT_TRUE(device.sendReport(sent.back()));
    }
    Bytes ours = writeBuffer(1, 9);
    ASSERT_EQ(hid.write(dev, ours.data(), ours.size()), static_cast<int>(ours.size()));
    device.hangUp();  // the device goes with our report unread

    for (const Bytes& want : sent) {
        unsigned char buf[512];
        int r = hid.read(dev, buf, sizeof buf);
        ASSERT_EQ(r, kReportSize);
        EXPECT_EQ(Bytes(buf, buf + r), want);
    }
    unsigned char buf[512];
    EXPECT_EQ(hid.read(dev, buf, sizeof buf), -1);
    hid.close(dev);
}

// A device that takes no connection: the open fails after a tenth of a second instead of waiting.
TEST(LinkVirtualDevice, OpenOfDeviceThatTakesNoConnectionGivesUp) {
    StalledDevice device(0);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(device.fillBacklog());
    const hidlink::HidBackend& hid = hidlink::virtualHidBackend();
    bool inTime = true;
    auto start = Clock::now();
    hid_device* dev = callWithDeadline(
        device, [&] { return hid.open(kLinkVendorId, kLinkProductId, nullptr); }, 5s, inTime);
    long ms = msSince(start);
    EXPECT_TRUE(inTime) << "the open blocked on a device that takes no connection";
    EXPECT_EQ(dev, nullptr);
    if (dev) hid.close(dev);
    if (inTime) {
        EXPECT_GE(ms, 80);
        EXPECT_LE(ms, 1000);
    }
}

// Through the transport: each write that sends nothing is one write failure, and the fourth in a
// row ends the connection (the daemon then closes and connects again).
TEST(LinkVirtualDevice, StalledWritesCountAsTransportFailures) {
    StalledDevice device;
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(zentrok_hid_open(kLinkVendorId, kLinkProductId));
    ASSERT_TRUE(device.accept());
    auto tm = std::make_unique<thread_manager_t>();
    tm->running = 1;
    isHidPipeWorking = true;
    Bytes frame = writeBuffer(1023, 1);  // the largest frame, with its report id
    bool inTime = true;
    int result = callWithDeadline(
        device, [&] { return _winusb_hid_write(tm.get(), frame.data(), static_cast<int>(frame.size())); },
        10s, inTime);
    ASSERT_TRUE(inTime) << "a write blocked on a device that does not read";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tm->sendErrCount, 4);
    EXPECT_EQ(tm->running.load(), 0);
    EXPECT_FALSE(isHidPipeWorking.load());
    _winusb_hid_close();
}

// A device that reads slowly but steadily is not a failing one: once the socket is full, every
// report it takes makes room for the next.
TEST(LinkVirtualDevice, SlowReaderTakesTheWholeFrame) {
    StalledDevice device;
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(zentrok_hid_open(kLinkVendorId, kLinkProductId));
    ASSERT_TRUE(device.accept());
    auto tm = std::make_unique<thread_manager_t>();
    tm->running = 1;
    isHidPipeWorking = true;
    Bytes frame = writeBuffer(400, 9);                     // more reports than the socket holds
    const Bytes expected(frame.begin() + 1, frame.end());  // the write reuses bytes as report ids
    auto reader =
        std::async(std::launch::async, [&] { return device.readSlowly(frame.size() - 1, 3ms, 30s); });
    bool inTime = true;
    int result = callWithDeadline(
        device, [&] { return _winusb_hid_write(tm.get(), frame.data(), static_cast<int>(frame.size())); },
        20s, inTime);
    Bytes got = reader.get();
    ASSERT_TRUE(inTime) << "a write blocked on a device that reads slowly";
    EXPECT_EQ(result, static_cast<int>(frame.size()));
    EXPECT_EQ(tm->sendErrCount, 0);
    EXPECT_EQ(tm->running.load(), 1);
    EXPECT_EQ(got, expected);
    _winusb_hid_close();
    isHidPipeWorking = false;
}

// The whole link over the virtual backend, with real threads: the device takes the connection
// and never reads while the host sends large blocks.
std::mutex gMu;
std::condition_variable gCv;
std::vector<int> gEvents;
void onEvent(int id) {
    std::lock_guard<std::mutex> g(gMu);
    gEvents.push_back(id);
    gCv.notify_all();
}
bool waitEvent(int id, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(gMu);
    return gCv.wait_for(l, timeout, [&] {
        for (int e : gEvents)
            if (e == id) return true;
        return false;
    });
}
bool waitIdle(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!hidlink::daemonIdle()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Ends the link the test started, also when an assertion left early; a device still holding the
// send thread hangs up first, so that nothing is left running.
struct LinkGuard {
    explicit LinkGuard(StalledDevice& d) : device(d) {
        std::lock_guard<std::mutex> g(gMu);
        gEvents.clear();
    }
    ~LinkGuard() {
        hid_pipe_giveup();
        if (!waitIdle(1000ms)) device.hangUp();
        EXPECT_TRUE(waitIdle(10s)) << "the link did not end even after the device hung up";
        hid_pipe_setCallbackEventNotify(nullptr);
        if (queue_object* q = g_send_queue.load()) queue_flush_complete(q, nullptr);
    }
    StalledDevice& device;
};

TEST(LinkVirtualDevice, GiveupEndsTheLinkWhileTheDeviceDoesNotRead) {
    StalledDevice device;
    ASSERT_TRUE(device.ok());
    LinkGuard guard(device);
    hid_pipe_setCallbackEventNotify(onEvent);
    hid_pipe_setup();
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(waitEvent(HID_PIPE_EVENT_ID_CONNECTED, 10s));

    // Far more than the socket holds: the send thread ends up waiting on the device. Give up once
    // the device's queue has stopped growing.
    Bytes block(kMaxPayload, 0x5A);
    for (int i = 0; i < 4; ++i) hid_pipe_writeBin(reinterpret_cast<const char*>(block.data()), kMaxPayload);
    ASSERT_TRUE(device.waitStalled(10s));

    auto start = Clock::now();
    hid_pipe_giveup();
    bool ended = waitIdle(1000ms);
    long ms = msSince(start);
    EXPECT_TRUE(ended) << "the link did not end within a second of giveup";
    RecordProperty("giveup_ms", static_cast<int>(ms));
}

// The device takes no connection: every open fails (8, then 7 as the daemon closes before the
// next attempt). Giving up just as an attempt begins is the longest wait.
TEST(LinkVirtualDevice, GiveupEndsTheLinkWhileTheDeviceTakesNoConnection) {
    StalledDevice device(0);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(device.fillBacklog());
    LinkGuard guard(device);
    hid_pipe_setCallbackEventNotify(onEvent);
    hid_pipe_setup();
    ASSERT_TRUE(waitEvent(HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_MOUNT, 5s)) << "the open never failed";
    ASSERT_TRUE(waitEvent(HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT, 5s));

    auto start = Clock::now();
    hid_pipe_giveup();
    bool ended = waitIdle(1000ms);
    EXPECT_TRUE(ended) << "the link did not end within a second of giveup";
    RecordProperty("giveup_ms", static_cast<int>(msSince(start)));
}

}  // namespace
