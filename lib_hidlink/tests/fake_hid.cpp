/*
 * Simulates one HID device in memory so that the link can run without hardware. A table of plain
 * functions takes the place of the real backend and forwards the calls that matter to a single
 * process-wide FakeHid. Tests set its flags, queue input reports and script write results, while
 * the link's threads open, read, write and close it. One mutex guards this shared state, and a
 * condition variable wakes tests waiting for the link to make progress. Install it before the link
 * opens a device, since the link keeps using the backend that opened it.
 */
#include "fake_hid.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "link_internal.h"

namespace hidlink::testing {
namespace {

// A non-null marker that tells success from failure. It points at no object and must not be
// dereferenced.
hid_device* const kHandle = reinterpret_cast<hid_device*>(static_cast<uintptr_t>(0x1000));

int fInit() { return 0; }
int fExit() { return 0; }
// An id of 0 matches any device. calloc leaves next and the unset strings null, which ends the
// list after one entry and gives callers missing strings to cope with.
hid_device_info* fEnumerate(unsigned short vendorId, unsigned short productId) {
    if (!FakeHid::instance().enumerate()) return nullptr;
    if ((vendorId && vendorId != kLinkVendorId) || (productId && productId != kLinkProductId)) return nullptr;
    auto* info = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
    info->path = strdup("fake:0");
    info->vendor_id = kLinkVendorId;
    info->product_id = kLinkProductId;
    info->manufacturer_string = wcsdup(L"Fake");
    return info;
}
// Frees just the two strings fEnumerate allocates; another string added there needs its own free
// here.
void fFree(hid_device_info* devs) {
    while (devs) {
        hid_device_info* next = devs->next;
        free(devs->path);
        free(devs->manufacturer_string);
        free(devs);
        devs = next;
    }
}
hid_device* fOpen(unsigned short, unsigned short, const wchar_t*) {
    return FakeHid::instance().open() ? kHandle : nullptr;
}
// wcsncpy adds a terminator only if there is room, so n must be at least 5 for these four
// characters.
int fString(hid_device*, wchar_t* buf, size_t n) {
    wcsncpy(buf, L"Fake", n);
    return 0;
}
// Failing here takes the open through its branch for an unreadable string.
int fIndexed(hid_device*, int, wchar_t*, size_t) { return -1; }
int fNonblocking(hid_device*, int) { return 0; }
int fWrite(hid_device*, const unsigned char* d, size_t n) { return FakeHid::instance().write(d, n); }
int fRead(hid_device*, unsigned char* d, size_t n) { return FakeHid::instance().read(d, n); }
void fClose(hid_device*) { FakeHid::instance().close(); }

// The entries are matched by position, and three neighbours share fString, so a shift among those
// would compile unnoticed.
const HidBackend kFake = {fInit,   fExit,    fEnumerate,   fFree,  fOpen, fString, fString,
                          fString, fIndexed, fNonblocking, fWrite, fRead, fClose};

}  // namespace

FakeHid& FakeHid::instance() {
    static FakeHid* fake = new FakeHid();  // outlives any link thread at exit
    return *fake;
}

// Resets first, so the link does not meet the previous test's state through the new backend.
void FakeHid::install() {
    instance().reset();
    setHidBackend(&kFake);
}

void FakeHid::uninstall() { setHidBackend(nullptr); }

void FakeHid::reset() {
    std::lock_guard<std::mutex> g(mutex_);
    present_ = openable_ = open_ = unplugged_ = false;
    writeScript_.clear();
    input_.clear();
    writes_.clear();
    deviceBytes_.clear();
    opens_ = closes_ = 0;
    onWrite_ = nullptr;
}

// Plugging back in clears the unplugged state. Passing false hides the device from enumeration and
// new opens, but a connection already open keeps working; unplug() is what breaks it.
void FakeHid::setPresent(bool present) {
    std::lock_guard<std::mutex> g(mutex_);
    present_ = present;
    if (present) unplugged_ = false;
}
void FakeHid::setOpenable(bool openable) {
    std::lock_guard<std::mutex> g(mutex_);
    openable_ = openable;
}
// Each write takes one result from the front. Once the script is used up, writes succeed in full
// again.
void FakeHid::scriptWrites(std::vector<int> results) {
    std::lock_guard<std::mutex> g(mutex_);
    writeScript_.assign(results.begin(), results.end());
}
void FakeHid::queueInput(std::vector<uint8_t> report) {
    std::lock_guard<std::mutex> g(mutex_);
    input_.push_back(std::move(report));
}
void FakeHid::unplug() {
    std::lock_guard<std::mutex> g(mutex_);
    unplugged_ = true;
    present_ = false;
    cv_.notify_all();
}
std::vector<std::vector<uint8_t>> FakeHid::writes() {
    std::lock_guard<std::mutex> g(mutex_);
    return writes_;
}
std::vector<uint8_t> FakeHid::deviceBytes() {
    std::lock_guard<std::mutex> g(mutex_);
    return deviceBytes_;
}
int FakeHid::openCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return opens_;
}
int FakeHid::closeCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return closes_;
}
bool FakeHid::isOpen() {
    std::lock_guard<std::mutex> g(mutex_);
    return open_;
}
size_t FakeHid::pendingInput() {
    std::lock_guard<std::mutex> g(mutex_);
    return input_.size();
}
void FakeHid::setOnWrite(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(mutex_);
    onWrite_ = std::move(hook);
}

// The predicate runs without the mutex because it usually calls methods that lock it, and locking
// twice would deadlock. Waiting in slices of at most 5 ms also catches changes that notify nobody,
// such as queueInput() or flags kept by the link.
bool FakeHid::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        std::unique_lock<std::mutex> l(mutex_);
        if (cv_.wait_until(
                l, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            l.unlock();
            // One last check, in case the condition came true during the final wait.
            return pred();
        }
    }
    return true;
}

// Records every attempt in writes_, failed ones too, but adds to deviceBytes_ just what the device
// accepted, without the report id: a result of 65 adds 64 bytes. A scripted result must not exceed
// length, or the copy would read past the data.
int FakeHid::write(const unsigned char* data, size_t length) {
    std::function<void()> hook;
    int result;
    {
        std::lock_guard<std::mutex> g(mutex_);
        writes_.emplace_back(data, data + length);
        // A lost or closed device fails without using up a scripted result.
        if (unplugged_ || !open_) {
            result = -1;
        } else if (!writeScript_.empty()) {
            result = writeScript_.front();
            writeScript_.pop_front();
        } else {
            result = static_cast<int>(length);
        }
        if (result >= 2) deviceBytes_.insert(deviceBytes_.end(), data + 1, data + result);
        hook = onWrite_;
        cv_.notify_all();
    }
    // The hook was copied under the lock and runs after its release, so it may call FakeHid
    // methods itself.
    if (result >= 2 && hook) hook();
    return result;
}

// Delivers one report per call and drops whatever does not fit in length. After unplug() it fails
// even if reports are still queued.
int FakeHid::read(unsigned char* data, size_t length) {
    std::lock_guard<std::mutex> g(mutex_);
    cv_.notify_all();
    if (unplugged_ || !open_) return -1;
    if (input_.empty()) return 0;
    std::vector<uint8_t> r = std::move(input_.front());
    input_.pop_front();
    size_t n = std::min(length, r.size());
    memcpy(data, r.data(), n);
    return static_cast<int>(n);
}

bool FakeHid::enumerate() {
    std::lock_guard<std::mutex> g(mutex_);
    return present_;
}

// A refused attempt is not counted, so openCount() gives successful opens.
bool FakeHid::open() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!present_ || !openable_) return false;
    open_ = true;
    opens_++;
    cv_.notify_all();
    return true;
}

void FakeHid::close() {
    std::lock_guard<std::mutex> g(mutex_);
    open_ = false;
    closes_++;
    cv_.notify_all();
}

}  // namespace hidlink::testing
