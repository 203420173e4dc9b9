// The hidapi backends of the transport: hidapi itself, and a virtual device reached over a
// Unix SOCK_SEQPACKET socket (one 64-byte report per packet, as hidraw hands them out).
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "link_internal.h"

namespace hidlink {
namespace {

const HidBackend kReal = {
    hid_init,
    hid_exit,
    hid_enumerate,
    hid_free_enumeration,
    hid_open,
    hid_get_manufacturer_string,
    hid_get_product_string,
    hid_get_serial_number_string,
    hid_get_indexed_string,
    hid_set_nonblocking,
    hid_write,
    hid_read,
    hid_close,
};

struct VirtualDevice {
    int fd;
};

const char* virtualPath() {
    const char* p = getenv(kVirtualHidEnv);
    return (p && *p) ? p : nullptr;
}

bool idsMatch(unsigned short vendorId, unsigned short productId) {
    return (vendorId == 0 || vendorId == kLinkVendorId) && (productId == 0 || productId == kLinkProductId);
}

int vInit() { return 0; }
int vExit() { return 0; }

hid_device_info* vEnumerate(unsigned short vendorId, unsigned short productId) {
    const char* path = virtualPath();
    struct stat st {};
    if (!path || !idsMatch(vendorId, productId) || stat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return nullptr;
    auto* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
    if (!info) return nullptr;
    info->path = strdup(path);
    info->vendor_id = kLinkVendorId;
    info->product_id = kLinkProductId;
    info->serial_number = wcsdup(L"VIRTUAL0001");
    info->release_number = 0x0100;
    info->manufacturer_string = wcsdup(L"Zentrok");
    info->product_string = wcsdup(L"Virtual HID device");
    info->usage_page = 0xFF00;
    info->usage = 1;
    info->interface_number = 0;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

void vFreeEnumeration(hid_device_info* devs) {
    while (devs) {
        hid_device_info* next = devs->next;
        free(devs->path);
        free(devs->serial_number);
        free(devs->manufacturer_string);
        free(devs->product_string);
        free(devs);
        devs = next;
    }
}

uint64_t monoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// A device that takes no connection (its queue of waiting connections full) must not hold the
// daemon: the socket does not block, and the open gives up after kVirtualOpenStallMs.
hid_device* vOpen(unsigned short vendorId, unsigned short productId, const wchar_t*) {
    const char* path = virtualPath();
    if (!path || vendorId != kLinkVendorId || productId != kLinkProductId) return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) return nullptr;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    const uint64_t deadline = monoMs() + kVirtualOpenStallMs;
    while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A Unix socket's connect never completes later: it fails with EAGAIN while the queue is full.
        if ((errno != EAGAIN && errno != EINTR) || monoMs() >= deadline) {
            close(fd);
            return nullptr;
        }
        timespec pause{0, 5 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    auto* dev = new (std::nothrow) VirtualDevice{fd};
    if (!dev) close(fd);
    return reinterpret_cast<hid_device*>(dev);
}

int vString(hid_device*, const wchar_t* text, wchar_t* buf, size_t maxlen) {
    if (!buf || maxlen == 0) return -1;
    wcsncpy(buf, text, maxlen - 1);
    buf[maxlen - 1] = 0;
    return 0;
}
int vManufacturer(hid_device* d, wchar_t* b, size_t n) { return vString(d, L"Zentrok", b, n); }
int vProduct(hid_device* d, wchar_t* b, size_t n) { return vString(d, L"Virtual HID device", b, n); }
int vSerial(hid_device* d, wchar_t* b, size_t n) { return vString(d, L"VIRTUAL0001", b, n); }
int vIndexed(hid_device*, int, wchar_t*, size_t) { return -1; }
int vNonblocking(hid_device*, int) { return 0; }

// The report id byte is not transmitted; the rest goes out as whole 64-byte reports. A device that
// stops reading must not hold the send thread (and with it giveup) for ever: a write lasts at most
// kVirtualWriteStallMs and then returns the bytes sent so far, report id included, or -1 when no
// report went out, as hid_write reports a short write or a failure.
int vWrite(hid_device* d, const unsigned char* data, size_t length) {
    auto* dev = reinterpret_cast<VirtualDevice*>(d);
    // Linux hidraw refuses writes above 16 KiB; so does the virtual device, so that tests see it.
    if (!dev || !data || length < 2 || length > 16384) return -1;
    const uint64_t deadline = monoMs() + kVirtualWriteStallMs;
    const unsigned char* p = data + 1;
    size_t left = length - 1;
    while (left > 0) {
        unsigned char report[kReportSize] = {0};
        size_t n = left < kReportSize ? left : kReportSize;
        memcpy(report, p, n);
        ssize_t w = send(dev->fd, report, sizeof report, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w == static_cast<ssize_t>(sizeof report)) {
            p += n;
            left -= n;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;  // the device is gone
        uint64_t now = monoMs();
        if (now >= deadline) break;
        // A Unix socket reports itself writable only once three quarters of its buffer are free:
        // short waits let a device that reads slowly still take report after report.
        pollfd pfd{dev->fd, POLLOUT, 0};
        poll(&pfd, 1, static_cast<int>(deadline - now < 5 ? deadline - now : 5));
    }
    size_t sent = length - 1 - left;
    if (left == 0) return static_cast<int>(length);
    return sent > 0 ? static_cast<int>(sent + 1) : -1;
}

int vRead(hid_device* d, unsigned char* data, size_t length) {
    auto* dev = reinterpret_cast<VirtualDevice*>(d);
    if (!dev) return -1;
    ssize_t r;
    do {
        r = recv(dev->fd, data, length, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) return -1;  // the device side closed: unplugged
    if (errno == ECONNRESET) {
        // The device went away with reports of ours unread. The socket says so before it hands
        // out what the device sent earlier; hidraw hands out the reports it holds first, and so
        // does this: the next read delivers them, and reports the end once they are taken.
        do {
            r = recv(dev->fd, data, length, MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        return r > 0 ? static_cast<int>(r) : -1;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

void vClose(hid_device* d) {
    auto* dev = reinterpret_cast<VirtualDevice*>(d);
    if (!dev) return;
    close(dev->fd);
    delete dev;
}

const HidBackend kVirtual = {
    vInit,   vExit,    vEnumerate,   vFreeEnumeration, vOpen, vManufacturer, vProduct,
    vSerial, vIndexed, vNonblocking, vWrite,           vRead, vClose,
};

std::atomic<const HidBackend*> gOverride{nullptr};

}  // namespace

const HidBackend& realHidBackend() { return kReal; }
const HidBackend& virtualHidBackend() { return kVirtual; }

const HidBackend& hidBackend() {
    if (const HidBackend* b = gOverride.load()) return *b;
    return virtualPath() ? kVirtual : kReal;
}

void setHidBackend(const HidBackend* backend) { gOverride.store(backend); }

}  // namespace hidlink
