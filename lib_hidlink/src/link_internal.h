// Internal records and seams of the device link (not exported from libhidlink).
#pragma once

#include <hidapi/hidapi.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hidlink/hid_pipe.h"

inline constexpr unsigned short kLinkVendorId = 0x05C6;
inline constexpr unsigned short kLinkProductId = 0xF001;
inline constexpr int kReportSize = 64;
inline constexpr int kParseBufferSize = 262140;
inline constexpr int kRecvBufferSize = 512;
// The parser refuses a chunk this large or larger in one feed.
inline constexpr int kMaxParseChunk = 65536;

// ---- Frame layout ----
// A frame, little-endian, L being the body length:
//   0      start flag 0xFFAA5500 (bytes 00 55 AA FF)
//   4      0x02, ignored on receipt
//   5      message type
//   6      body length L = payload + padding + 2, 16 bits
//   8      payload, then zero padding up to a whole number of reports
//   L + 6  pad count
//   L + 7  CRC-8 of everything before it
// A frame is L + 8 bytes, always a multiple of kReportSize. The send queue holds it behind a
// report id byte 0, which hidapi does not transmit.
inline constexpr int kFrameFlagOffset = 0;
inline constexpr int kFrameFixedOffset = 4;
inline constexpr int kFrameTypeOffset = 5;
inline constexpr int kFrameLengthOffset = 6;
inline constexpr int kFrameHeaderSize = 8;  // also where the payload starts
inline constexpr uint8_t kFrameFixedByte = 0x02;
inline constexpr int kFrameTrailerSize = 2;  // pad count and CRC, counted in the body length
inline constexpr int kReportIdSize = 1;

inline constexpr int frameSize(int bodyLength) { return kFrameHeaderSize + bodyLength; }
inline constexpr int padCountOffset(int bodyLength) {
    return kFrameHeaderSize + bodyLength - kFrameTrailerSize;
}
inline constexpr int crcOffset(int bodyLength) { return kFrameHeaderSize + bodyLength - 1; }
// The body length a frame's header gives.
inline int frameBodyLength(const unsigned char* frame) {
    return frame[kFrameLengthOffset] | (frame[kFrameLengthOffset + 1] << 8);
}
// The length of a send-queue buffer: its report id and the frame its header describes.
inline int sendBufferLength(const unsigned char* buffer) {
    return kReportIdSize + frameSize(frameBodyLength(buffer + kReportIdSize));
}

// Largest payload whose body length stays below 0xFFF8 with the frame a whole number of reports.
inline constexpr int kMaxPayload = 65462;
inline constexpr uint32_t kMaxBodyLength = 0xFFF8;
// Largest single HID write: the report id and 63 reports. Linux hidraw takes at most 16 KiB and
// uhid at most 4096 bytes per output event, report id included; uhid also queues only 32 events
// without back-pressure, so the pieces are as large as it allows.
inline constexpr int kMaxHidWrite = kReportIdSize + 63 * kReportSize;

// Parser states (parse_package_t::state).
enum {
    PARSE_STATE_HEADER = 0,     // expects a header
    PARSE_STATE_BODY = 5,       // expects the body of the header held
    PARSE_STATE_DELIVERED = 7,  // a frame was delivered
};

enum {
    PARSE_NEED_MORE = 1,
    PARSE_ERR_START_FLAG = 2,
    PARSE_ERR_CRC = 3,
    PARSE_ERR_LENGTH = 4,
    PARSE_ERR_NOMEM = 5,
};

// ---- Times of the link (milliseconds) ----
inline constexpr uint32_t kHeartbeatMs = 1000;         // a heartbeat goes out when the last is older
inline constexpr uint32_t kPeerMissingMs = 3000;       // silence after which the peer counts as missing
inline constexpr uint32_t kConnectPauseMs = 500;       // the daemon's pause after each connect attempt
inline constexpr uint32_t kCyclePauseMs = 50;          // the daemon's pause while connected
inline constexpr uint32_t kBusySleepMs = 1000;         // a cycle pause this long means a busy system
inline constexpr uint32_t kRecvStatusLogMs = 1000;     // least time between two receive-status lines
inline constexpr uint32_t kCallbackTickMs = 1000;      // the callback test's tick
inline constexpr uint32_t kRecvIdlePauseMs = 5;        // after a read that found nothing
inline constexpr uint32_t kSendIdlePauseMs = 10;       // after finding the send queue empty
inline constexpr uint32_t kRecvErrorPauseMs = 5;       // after a failed read
inline constexpr uint32_t kVirtualWriteStallMs = 500;  // longest write to a virtual device that does not read
inline constexpr uint32_t kVirtualOpenStallMs = 100;   // longest open of one that takes no connection
// A time far enough back that "since then" is never within any of the intervals above.
inline constexpr uint32_t kNeverMs = 0x40000000u;

// One connection's threads. Made, started, joined and deleted by the daemon thread; no lock
// guards it: each field has one writer, and the send and receive threads use it only between their
// start and the daemon's join.
struct thread_manager_t {
    // Set by the daemon at start; cleared by anyone (daemon, send or receive thread) to end both.
    std::atomic<int32_t> running;
    int32_t sendErrCount;  // send thread only
    // Daemon thread only.
    pthread_t sendThread;
    pthread_t recvThread;
    bool sendStarted;
    bool recvStarted;
    // Receive thread only: the last read and its length, parsed on that thread.
    unsigned char recvBuffer[kRecvBufferSize];
    int32_t recvLength;
};

// Parser state: written only by the receive thread (reset by the daemon before it starts that
// thread), so no lock guards it. Tests feed it from their own thread with no link running.
struct parse_package_t {
    frame_header_t header;
    unsigned char buffer[kParseBufferSize];
    int32_t start;
    int32_t length;
    int32_t state;
};

// The callbacks and the thread manager are stored by the daemon thread and read by the link's
// threads; atomics, as each is swapped whole.
struct protocal_service {
    std::atomic<protocol_send_fn> sendMsg;
    std::atomic<protocol_recv_fn> recvMsg;
    std::atomic<protocol_business_fn> businessProcCb;
    std::atomic<protocol_error_fn> errorCb;
    std::atomic<thread_manager_t*> threadManager;
    parse_package_t package;
};

extern "C" {
// Frame writer and parser.
int post_message(uint8_t type, const void* data, int length, protocal_service* service);
int send_notification_message(uint8_t type, const void* data, int length, protocal_service* service);
int send_request_message(uint8_t type, const void* data, int length, protocal_service* service);
int send_response_message(uint8_t type, const void* data, int length, protocal_service* service);
int send_indication_message(uint8_t type, const void* data, int length, protocal_service* service);
int send_message(const void* buffer, int size, int third);
uint8_t crc8_atm(const void* data, int length);
int parse_message(protocal_service* service);
int parse_init(parse_package_t* package, const unsigned char* data, int length);
int parse_head(protocal_service* service);
int parse_payload(protocal_service* service);
int parse_success(protocal_service* service);
void clean_protocol_data(protocal_service* service);

void hidLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

extern std::atomic<queue_object*> g_send_queue;
extern protocal_service hidService;
extern std::atomic<bool> isHidPipeWorking;
extern std::atomic<uint32_t> gLastRecvCoreDataTimestamp;

namespace hidlink {

// The hidapi calls the transport makes, so another backend can stand in for the real device.
struct HidBackend {
    int (*init)();
    int (*exit)();
    hid_device_info* (*enumerate)(unsigned short vendorId, unsigned short productId);
    void (*freeEnumeration)(hid_device_info* devs);
    hid_device* (*open)(unsigned short vendorId, unsigned short productId, const wchar_t* serial);
    int (*getManufacturerString)(hid_device* dev, wchar_t* buf, size_t maxlen);
    int (*getProductString)(hid_device* dev, wchar_t* buf, size_t maxlen);
    int (*getSerialNumberString)(hid_device* dev, wchar_t* buf, size_t maxlen);
    int (*getIndexedString)(hid_device* dev, int index, wchar_t* buf, size_t maxlen);
    int (*setNonblocking)(hid_device* dev, int nonblock);
    int (*write)(hid_device* dev, const unsigned char* data, size_t length);
    int (*read)(hid_device* dev, unsigned char* data, size_t length);
    void (*close)(hid_device* dev);
};

// Names the virtual device's socket; when set, the link talks to it instead of hidapi.
inline constexpr const char* kVirtualHidEnv = "ZENT_HID_VIRTUAL_SOCKET";

const HidBackend& realHidBackend();
const HidBackend& virtualHidBackend();
// The backend in use: one set by setHidBackend, else virtual when the variable is set, else hidapi.
const HidBackend& hidBackend();
// Tests put their fake in place (null restores the default choice).
void setHidBackend(const HidBackend* backend);

// The link's interval clock (monotonic milliseconds, kept in 32 bits by its users) and its sleep.
struct LinkClock {
    uint64_t (*nowMs)();
    void (*sleepMs)(uint32_t ms);
};
void setLinkClock(const LinkClock* clock);  // null restores the real clock
uint32_t linkNow();
void linkSleep(uint32_t ms);

// One parser pass over a chunk (parse_message feeds it the receive buffer).
int parseFeed(protocal_service* service, const unsigned char* data, int length);

// One pass of the daemon's loop; the daemon runs it while the link is wanted. Tests drive it
// directly with an injected clock.
void daemonCycle();
// What the daemon does when the link is given up.
void daemonExit();
// True when no daemon thread runs or waits to run.
bool daemonIdle();

// Link state of the pipe interface, reachable by tests.
struct PipeState {
    std::atomic<bool> isHidPipeWannaOpen{false};
    std::atomic<uint32_t> hidPipeLastSendAliveTimestamp{0};
    std::atomic<uint32_t> hidPipeLastRecvAliveTimestamp{0};
    std::atomic<uint32_t> gLastRecvProtocolDataTimestamp{0};
    std::atomic<uint32_t> hidPipeCoreRecvDataLogTimestamp{0};
    std::atomic<bool> notifiedOppositeMiss{false};
    std::atomic<bool> notifiedOppositeReady{false};
    std::atomic<hid_pipe_read_bin_cb_t> hidPipeOnReadBin{nullptr};
    std::atomic<hid_pipe_read_text_cb_t> hidPipeOnReadStr{nullptr};
    std::atomic<hid_pipe_read_text_cb_t> hidPipeOnReadCmd{nullptr};
    std::atomic<hid_pipe_event_cb_t> hidPipeOnEventNotify{nullptr};
};
PipeState& pipeState();

// Thread creation used by the service; tests make it fail to exercise the failed-start path.
using ThreadStarter = int (*)(pthread_t* thread, void* (*start)(void*), void* arg);
void setThreadStarter(ThreadStarter starter);  // null restores pthread_create

}  // namespace hidlink
