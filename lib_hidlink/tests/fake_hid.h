// In-process stand-in for hidapi: scripted presence, openability, write results, input reports
// and unplug. Install it with FakeHid::install(); every call of the transport then lands here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hidlink::testing {

class FakeHid {
public:
    static FakeHid& instance();
    // Puts the fake in place of hidapi and resets its script; uninstall restores the default.
    static void install();
    static void uninstall();

    void reset();
    void setPresent(bool present);
    void setOpenable(bool openable);
    // Results of the coming hid_write calls, in order; when the script is empty a write succeeds
    // with the whole length. A result between 2 and length - 1 is a partial write.
    void scriptWrites(std::vector<int> results);
    // One input report for hid_read (one report per read, as hidraw hands them out).
    void queueInput(std::vector<uint8_t> report);
    // The device goes away: reads fail, enumeration finds nothing, writes fail.
    void unplug();

    // Every hid_write call as it was made (the report id byte included).
    std::vector<std::vector<uint8_t>> writes();
    // The bytes that reached the device (report ids removed), in order.
    std::vector<uint8_t> deviceBytes();
    int openCount();
    int closeCount();
    bool isOpen();
    size_t pendingInput();
    // Called after each successful write (outside the fake's lock), e.g. to time the send path.
    void setOnWrite(std::function<void()> hook);

    // Waits until pred() holds (checked after every fake call and at least every 5 ms).
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

    // The backend entries.
    int write(const unsigned char* data, size_t length);
    int read(unsigned char* data, size_t length);
    bool enumerate();
    bool open();
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool present_ = false;
    bool openable_ = false;
    bool open_ = false;
    bool unplugged_ = false;
    std::deque<int> writeScript_;
    std::deque<std::vector<uint8_t>> input_;
    std::vector<std::vector<uint8_t>> writes_;
    std::vector<uint8_t> deviceBytes_;
    int opens_ = 0;
    int closes_ = 0;
    std::function<void()> onWrite_;
};

}  // namespace hidlink::testing
