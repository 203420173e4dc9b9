// USB transport (hidapi through the backend table), the protocol service and its two threads.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/utz.h"
#include "link_internal.h"
#include "logger/logger.h"
#include "zent/base/clock.h"
#include "zent/pal/text.h"

namespace {

const char* const kTag = "[hidlink]";

// The monotonic clock does not jump when the wall clock is set, so intervals measured with it stay
// right. For example, 5 s and 250000000 ns give 5250.
uint64_t realNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void realSleepMs(uint32_t ms) { zent::base::sleepMillis(ms); }

const hidlink::LinkClock kRealClock{realNowMs, realSleepMs};
std::atomic<const hidlink::LinkClock*> gClock{&kRealClock};

int defaultThreadStarter(pthread_t* thread, void* (*start)(void*), void* arg) {
    return pthread_create(thread, nullptr, start, arg);
}
std::atomic<hidlink::ThreadStarter> gThreadStarter{defaultThreadStarter};

// The device handle and the backend that opened it (closing must go to the same one).
std::atomic<hid_device*> wu_dev{nullptr};
std::atomic<const hidlink::HidBackend*> gDevBackend{nullptr};

// A time far enough back that "since then" is never within any of the link's intervals.
uint32_t longAgo() { return static_cast<uint32_t>(realNowMs()) - kNeverMs; }

// Null gives an empty string, so an enumerated device that lacks one of its strings can still be
// logged.
std::string utf8(const wchar_t* text) {
    std::string out;
    if (text) zent::pal::wideToUtf8(text, out);
    return out;
}

// Sleeps in real time whatever clock setLinkClock has put in place, so the two I/O threads do not
// move a test's fake clock forward by idling.
void pauseMs(uint32_t ms) { realSleepMs(ms); }

}  // namespace

protocal_service hidService;
std::atomic<bool> isHidPipeWorking{false};
// Stamped by recv_thread for each read that brings bytes, before they are parsed, so it shows raw
// traffic rather than valid messages.
std::atomic<uint32_t> gLastRecvCoreDataTimestamp{longAgo()};

namespace hidlink {

// Keeps just the pointer, so the clock object must outlive its use. Null puts the real clock back.
void setLinkClock(const LinkClock* clock) { gClock.store(clock ? clock : &kRealClock); }
// The cut to 32 bits makes the value wrap after about 49.7 days. Ages must therefore be taken by
// unsigned subtraction: 0x00000010 - 0xFFFFFFF0 is 0x20, the correct 32 ms.
uint32_t linkNow() { return static_cast<uint32_t>(gClock.load()->nowMs()); }
void linkSleep(uint32_t ms) { gClock.load()->sleepMs(ms); }
void setThreadStarter(ThreadStarter starter) {
    gThreadStarter.store(starter ? starter : defaultThreadStarter);
}

}  // namespace hidlink

extern "C" {

// Wall-clock milliseconds since the epoch, not uptime. The value can jump when the system time is
// set, so intervals belong to linkNow().
int64_t GetTickCount(void) { return zent::base::epochMillis(); }

// Text longer than 1023 bytes is cut to fit the buffer. The finished text is passed on as an
// argument of "%s", so a percent sign in it is not interpreted a second time.
void hidLog(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    printf("[hidlink] %s\n", buf);
    ZENTLOG::logINFO(kTag, "%s", buf);
}

void coreHidLogFileV(const char* text) { hidLog("coreHidLogFileV: %s", text ? text : ""); }

void coreHidLogFileV_w(const wchar_t* text) {
    std::string s = text ? utz::wcharBufToUtf8Str(text) : std::string();
    hidLog("coreHidLogFileV_w: %s", s.c_str());
}

// Logs every HID device found, then opens by the given ids. The listing and the string queries are
// diagnostics: a string that cannot be read is logged and the open still succeeds.
hid_device* _winusb_hid_open(unsigned short vendorId, unsigned short productId) {
    const hidlink::HidBackend& hid = hidlink::hidBackend();
    if (hid.init() != 0) return nullptr;
    // Zero for both ids matches any device, so the log also shows what is plugged in when the
    // wanted one is missing.
    hid_device_info* devs = hid.enumerate(0, 0);
    for (hid_device_info* cur = devs; cur; cur = cur->next) {
        ZENTLOG::logINFO(kTag, "Device Found\n");
        ZENTLOG::logINFO(kTag, "  vendorId\t\t: %04hx", cur->vendor_id);
        ZENTLOG::logINFO(kTag, "  productId\t\t: %04hx", cur->product_id);
        ZENTLOG::logINFO(kTag, "  serial_number\t: %s", utf8(cur->serial_number).c_str());
        ZENTLOG::logINFO(kTag, "  Manufacturer\t: %s", utf8(cur->manufacturer_string).c_str());
        ZENTLOG::logINFO(kTag, "  Product\t\t: %s", utf8(cur->product_string).c_str());
        ZENTLOG::logINFO(kTag, "  Release\t\t: %hx", cur->release_number);
        ZENTLOG::logINFO(kTag, "  Interface\t\t: %d", cur->interface_number);
    }
    hid.freeEnumeration(devs);

    hid_device* dev = hid.open(vendorId, productId, nullptr);
    // The backend is stored before the handle, so a thread that sees the new handle also finds the
    // backend it belongs to.
    gDevBackend.store(&hid);
    wu_dev.store(dev);
    if (!dev) {
        ZENTLOG::logINFO(kTag, "unable to open device\n");
        return nullptr;
    }
    constexpr size_t kMaxStr = 255;
    wchar_t wstr[kMaxStr];
    wstr[0] = 0;
    if (hid.getManufacturerString(dev, wstr, kMaxStr) == 0)
        ZENTLOG::logINFO(kTag, "Manufacturer String: %s\n", utf8(wstr).c_str());
    else
        ZENTLOG::logINFO(kTag, "Unable to read manufacturer string\n");
    wstr[0] = 0;
    if (hid.getProductString(dev, wstr, kMaxStr) == 0)
        ZENTLOG::logINFO(kTag, "Product String: %s\n", utf8(wstr).c_str());
    else
        ZENTLOG::logINFO(kTag, "Unable to read product string\n");
    wstr[0] = 0;
    if (hid.getSerialNumberString(dev, wstr, kMaxStr) == 0)
        ZENTLOG::logINFO(kTag, "Serial Number String: (%d) %s", static_cast<int>(wstr[0]),
                         utf8(wstr).c_str());
    else
        ZENTLOG::logINFO(kTag, "Unable to read serial number string\n");
    wstr[0] = 0;
    if (hid.getIndexedString(dev, 1, wstr, kMaxStr) == 0)
        ZENTLOG::logINFO(kTag, "Indexed String 1: %s\n", utf8(wstr).c_str());
    else
        ZENTLOG::logINFO(kTag, "Unable to read indexed string 1\n");
    // Lets a read return 0 at once when nothing has arrived. A blocked read would keep recv_thread
    // from noticing that running was cleared.
    hid.setNonblocking(dev, 1);
    return dev;
}

bool zentrok_hid_open(unsigned short vendorId, unsigned short productId) {
    return _winusb_hid_open(vendorId, productId) != nullptr;
}

// The exchange hands the device to one caller, so a second close does nothing. Reads and writes
// keep the handle they loaded for the whole call, so both threads must have ended before this
// runs.
void _winusb_hid_close(void) {
    hid_device* dev = wu_dev.exchange(nullptr);
    if (!dev) return;
    const hidlink::HidBackend* hid = gDevBackend.load();
    hid->close(dev);
    hid->exit();
}

// Returns length when everything went out, -1 for a null buffer, a missing device or a last write
// that failed with a negative result, and -2 when the service is not running. The first byte is
// the report id, and the buffer is modified on the way, so it must be writable and cannot be sent
// again.
int _winusb_hid_write(thread_manager_t* threadManager, unsigned char* buffer, int length) {
    if (!threadManager || threadManager->running.load() == 0) return -2;
    if (!buffer) {
        ZENTLOG::logINFO(kTag, "winusb send data is NULL");
        return -1;
    }
    hid_device* dev = wu_dev.load();
    if (!dev) {
        ZENTLOG::logINFO(kTag, "winusb, usb disconnect cann't send data");
        return -1;
    }
    const hidlink::HidBackend* hid = gDevBackend.load();
    int written = 0;
    int last = 0;
    unsigned char* position = buffer;
    int remaining = length;
    do {
        // A result below 2 moved no payload, so the position stays and the same chunk is retried.
        // Otherwise, with length 100 and a first result of 65, position advances by 64, remaining
        // becomes 36 and written drops to 64; a second write of 36 then brings written to exactly
        // 100.
        if (last >= 2) {
            // Reuse the byte before the first unsent one as the report id of the next write.
            position += last - 1;
            remaining = remaining - last + 1;
            written -= 1;
        }
        *position = 0;
        // Linux hidraw refuses writes above 16 KiB and uhid carries at most 4 KiB per output
        // event: a large frame goes out as several writes of whole reports, through the same
        // partial-write path.
        int chunk = remaining > kMaxHidWrite ? kMaxHidWrite : remaining;
        last = hid->write(dev, position, static_cast<size_t>(chunk));
        // Caps a backend that reports more than it was given, so that written and position cannot
        // run past the buffer.
        if (last > chunk) last = chunk;
        if (last < 2) {
            threadManager->sendErrCount++;
            char msg[4096];
            snprintf(msg, sizeof msg, "_winusb_hid_write() sendErrCount=%d", threadManager->sendErrCount);
            coreHidLogFileV(msg);
            // The count is reset by each successful write and carries over between calls, so it
            // takes four failures in a row to end the connection.
            if (threadManager->sendErrCount > 3) {
                threadManager->running.store(0);
                isHidPipeWorking.store(false);
            }
        } else {
            threadManager->sendErrCount = 0;
            written += last;
        }
    } while (written < length && threadManager->running.load() != 0);
    if (written == length) return length;
    if (last < 0) return -1;
    if (threadManager->running.load() == 0) return -2;
    return written;
}

int zentrok_hid_write(thread_manager_t* threadManager, unsigned char* buffer, int length) {
    return _winusb_hid_write(threadManager, buffer, length);
}

int send_to_usb_device(thread_manager_t* threadManager, unsigned char* buffer, int length) {
    return zentrok_hid_write(threadManager, buffer, length);
}

// Returns the number of bytes placed in recvBuffer, or 0 for no data, no device and a read error
// alike. An error is signalled by clearing running, which ends both thread loops.
int _winusb_hid_read(thread_manager_t* threadManager) {
    hid_device* dev = wu_dev.load();
    if (!dev) {
        ZENTLOG::logINFO(kTag, "winusb dev is NULL\n");
        return 0;
    }
    int r = gDevBackend.load()->read(dev, threadManager->recvBuffer, kRecvBufferSize);
    if (r < 0) {
        ZENTLOG::logINFO(kTag, "WINUSB device disconnect\n");
        threadManager->running.store(0);
        isHidPipeWorking.store(false);
        return 0;
    }
    if (r == 0) {
        // The device is non-blocking, so without this pause recv_thread would spin while the peer
        // is silent.
        pauseMs(kRecvIdlePauseMs);
        return 0;
    }
    return r;
}

int recv_from_usb_device(thread_manager_t* threadManager) { return _winusb_hid_read(threadManager); }

// Takes frames from the queue and owns each one from then on. A frame is freed whether or not it
// was sent, so a failed one is logged and lost, not queued again.
void* send_thread(void* arg) {
    auto* service = static_cast<protocal_service*>(arg);
    thread_manager_t* tm = service->threadManager.load();
    while (tm->running.load() != 0) {
        void* item = nullptr;
        if (queue_get(g_send_queue.load(), &item) != QUEUE_OK || !item) {
            pauseMs(kSendIdlePauseMs);
            continue;
        }
        auto* buf = static_cast<unsigned char*>(item);
        // The queue carries bare pointers, so the length has to be worked out from the frame
        // itself.
        int len = sendBufferLength(buf);
        int r = service->sendMsg.load()(tm, buf, len);
        if (r != len) {
            ZENTLOG::logINFO(kTag, "send msg error, need send %d bytes, actually send %d bytes, msg id = %d",
                             len, r, buf[kReportIdSize + kFrameTypeOffset]);
        }
        free(buf);
    }
    return nullptr;
}

void* recv_thread(void* arg) {
    auto* service = static_cast<protocal_service*>(arg);
    thread_manager_t* tm = service->threadManager.load();
    while (tm->running.load() != 0) {
        int r = service->recvMsg.load()(tm);
        if (r > 0) {
            gLastRecvCoreDataTimestamp.store(hidlink::linkNow());
            // The length must be set before parsing. Parsing runs on this thread, so the next read
            // cannot overwrite recvBuffer until parse_message has returned.
            tm->recvLength = r;
            parse_message(service);
        } else if (r == -1) {
            ZENTLOG::logINFO(kTag, "pService->recvMsg() = -1");
            pauseMs(kRecvErrorPauseMs);
        }
    }
    return nullptr;
}

// Needs the three callbacks and a thread manager already stored in the service. Returns 0 when
// both threads run, -1 when something is missing, otherwise the sum of the two start errors: a
// starter that returns 11 twice gives 22.
int start_protocol_service(protocal_service* service) {
    if (!service || !service->sendMsg.load() || !service->recvMsg.load() || !service->businessProcCb.load()) {
        ZENTLOG::logINFO(kTag, "sendMsg function or recvMsg function or businessProcCb is NULL");
        return -1;
    }
    thread_manager_t* tm = service->threadManager.load();
    if (!tm) return -1;
    // Drops a frame left half parsed by an earlier connection, so its bytes are not joined to the
    // first bytes of this one.
    service->package.start = 0;
    service->package.length = 0;
    service->package.state = PARSE_STATE_HEADER;
    // Must come before the threads start, because their loops test it first and would end at once.
    tm->running.store(1);
    if (!g_send_queue.load()) {
        queue_object* q = queue_create();
        queue_object* expected = nullptr;
        // The queue is created once and kept across connections. If another caller stored one
        // first, the exchange fails and the spare is destroyed.
        if (q && !g_send_queue.compare_exchange_strong(expected, q)) queue_destroy(q);
    }
    hidlink::ThreadStarter start = gThreadStarter.load();
    int sendRc = start(&tm->sendThread, send_thread, service);
    // Records whether the thread id is valid, since joining a thread that was not created is
    // undefined.
    tm->sendStarted = sendRc == 0;
    int recvRc = start(&tm->recvThread, recv_thread, service);
    tm->recvStarted = recvRc == 0;
    if (sendRc != 0 || recvRc != 0) {
        // Half a connection cannot carry the link: stop what started so the open counts as failed.
        tm->running.store(0);
        if (tm->sendStarted) pthread_join(tm->sendThread, nullptr);
        if (tm->recvStarted) pthread_join(tm->recvThread, nullptr);
        tm->sendStarted = tm->recvStarted = false;
        isHidPipeWorking.store(false);
    }
    return sendRc + recvRc;
}

// Just asks the threads to end. They leave after their current step, and joining them is left to
// the caller.
void stop_protocol_service(protocal_service* service) {
    if (!service) return;
    if (thread_manager_t* tm = service->threadManager.load()) tm->running.store(0);
}

// The callbacks are stored before the start because start_protocol_service checks them and the new
// threads load them at once. errorCb is not part of that check, so it may be null.
int protocol_proc_init(protocol_send_fn sendMsg, protocol_recv_fn recvMsg,
                       protocol_business_fn businessProcCb, protocol_error_fn errorCb) {
    hidService.sendMsg.store(sendMsg);
    hidService.recvMsg.store(recvMsg);
    hidService.businessProcCb.store(businessProcCb);
    hidService.errorCb.store(errorCb);
    return start_protocol_service(&hidService);
}

}  // extern "C"
