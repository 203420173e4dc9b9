// Frame writer, CRC-8 and the reassembly parser of the device link.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "link_internal.h"
#include "logger/logger.h"

// Holds heap buffers, each a report id byte followed by one whole frame. Whoever takes a buffer
// out owns it and must release it with free.
std::atomic<queue_object*> g_send_queue{nullptr};

namespace {

const char* const kTag = "[hidlink]";

// CRC-8/SMBUS (poly 0x07, init 0, no reflection, no final XOR), eight bytes per step: table k
// holds the CRC of a byte followed by k zero bytes, so the eight lookups are independent.
using CrcTables = std::array<std::array<uint8_t, 256>, 8>;
constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : crc << 1;
        t[0][i] = crc;
    }
    // Appending a zero byte to a message maps its CRC c to t[0][c], so each table follows from the
    // one before: t[0][1] is 0x07, and t[1][1] is t[0][0x07], 0x15.
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i]];
    return t;
}
constexpr CrcTables kCrc = makeCrcTables();

// The running CRC is folded into the first byte of each block. That byte has seven more behind it
// and so uses table 7, while the last uses table 0. The rest, under eight bytes, goes one at a
// time.
uint8_t crcUpdate(uint8_t crc, const unsigned char* p, size_t n) {
    while (n >= 8) {
        crc = kCrc[7][p[0] ^ crc] ^ kCrc[6][p[1]] ^ kCrc[5][p[2]] ^ kCrc[4][p[3]] ^ kCrc[3][p[4]] ^
              kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) crc = kCrc[0][crc ^ *p++];
    return crc;
}

// Zero bytes that bring a frame with an n-byte payload to a whole number of reports.
int padFor(int n) {
    // A 5-byte payload makes 15 bytes with header and trailer and needs 49 of padding; 54 bytes
    // fill one report exactly and need none.
    int rem = (n + kFrameHeaderSize + kFrameTrailerSize) % kReportSize;
    return rem ? kReportSize - rem : 0;
}

}  // namespace

extern "C" {

uint8_t crc8_atm(const void* data, int length) {
    if (!data || length <= 0) return 0;
    return crcUpdate(0, static_cast<const unsigned char*>(data), static_cast<size_t>(length));
}

// Builds one frame in a fresh buffer and queues it for sending; the caller keeps its data. Null
// data or a length of 0 or less sends an empty payload. Returns 0 once queued, which does not mean
// sent, and a negative code otherwise.
int post_message(uint8_t type, const void* data, int length, protocal_service* service) {
    int n = (data == nullptr || length <= 0) ? 0 : length;
    // At the limit of 65462 the frame is 65472 bytes, 1023 reports without padding. One byte more
    // would need 63 of padding and give a body length of 65528, which parse_payload refuses.
    if (n > kMaxPayload) {
        // The 16-bit body length cannot carry it; wrapping would send a corrupt frame.
        ZENTLOG::logINFO(kTag, "payload too long: %d bytes", n);
        return -1;
    }
    int pad = padFor(n);
    int L = n + kFrameTrailerSize + pad;
    if (service == nullptr || service->sendMsg.load() == nullptr) {
        ZENTLOG::logINFO(kTag, "not start service");
        return -1;
    }
    // Zeroed: the report id and the padding stay 0.
    auto* buf = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(kReportIdSize + frameSize(L))));
    if (!buf) {
        ZENTLOG::logINFO(kTag, "malloc error");
        return -1;
    }
    unsigned char* frame = buf + kReportIdSize;
    for (int k = 0; k < 4; ++k)
        frame[kFrameFlagOffset + k] = static_cast<unsigned char>((HID_FRAME_START_FLAG >> (8 * k)) & 0xFF);
    frame[kFrameFixedOffset] = kFrameFixedByte;
    frame[kFrameTypeOffset] = type;
    frame[kFrameLengthOffset] = static_cast<unsigned char>(L & 0xFF);
    frame[kFrameLengthOffset + 1] = static_cast<unsigned char>((L >> 8) & 0xFF);
    if (n > 0) memcpy(frame + kFrameHeaderSize, data, static_cast<size_t>(n));
    frame[padCountOffset(L)] = static_cast<unsigned char>(pad);
    // Must come last, as the CRC covers the header, payload, padding and pad count written above.
    frame[crcOffset(L)] = crcUpdate(0, frame, static_cast<size_t>(crcOffset(L)));
    // On success the buffer belongs to the queue and must not be touched here again; on failure it
    // is still ours to free.
    int rc = queue_put(g_send_queue.load(), buf);
    if (rc != 0) free(buf);
    return static_cast<int8_t>(rc);
}

// This and the three functions below send identical frames: nothing on the wire marks a request,
// response or indication, so only the type byte tells messages apart.
int send_notification_message(uint8_t type, const void* data, int length, protocal_service* service) {
    return post_message(type, data, length, service);
}
int send_request_message(uint8_t type, const void* data, int length, protocal_service* service) {
    return post_message(type, data, length, service);
}
int send_response_message(uint8_t type, const void* data, int length, protocal_service* service) {
    return post_message(type, data, length, service);
}
int send_indication_message(uint8_t type, const void* data, int length, protocal_service* service) {
    return post_message(type, data, length, service);
}

// Queues a copy of a ready-made buffer, report id first, and ignores the third argument. Bytes
// beyond the frame's stated length are dropped; the start flag and CRC are not checked.
int send_message(const void* buffer, int size, int) {
    // The send thread writes as many bytes as the frame's header says: a shorter buffer is refused.
    if (!buffer || size < kReportIdSize + kFrameHeaderSize) return -1;
    const auto* in = static_cast<const unsigned char*>(buffer);
    int need = sendBufferLength(in);
    if (need > size) return -1;
    auto* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(need)));
    if (!copy) return -1;
    memcpy(copy, in, static_cast<size_t>(need));
    int rc = queue_put(g_send_queue.load(), copy);
    if (rc != 0) free(copy);
    return static_cast<int8_t>(rc);
}

// Discards everything buffered, including any frames behind the bad one. The next chunk must then
// begin with a start flag, or it is discarded in turn.
void clean_protocol_data(protocal_service* service) {
    service->package.start = 0;
    service->package.length = 0;
    service->package.state = PARSE_STATE_HEADER;
}

// Appends a chunk behind the unread bytes, which begin at start. An empty chunk succeeds, leaving
// the parser to work on what it already holds.
int parse_init(parse_package_t* package, const unsigned char* data, int length) {
    if (length >= kMaxParseChunk) {
        fputs("ENOMEM\n", stderr);
        return -12;
    }
    if (length <= 0) return 0;
    // Consumed bytes are reclaimed only when the tail runs short, so most small chunks cost a
    // single copy. The regions can overlap, hence memmove.
    if (length >= kParseBufferSize - package->start - package->length) {
        memmove(package->buffer, package->buffer + package->start, static_cast<size_t>(package->length));
        package->start = 0;
        if (length > kParseBufferSize - package->length) {
            // Cannot happen with frames below 64 KiB, but never write past the buffer.
            fputs("ENOMEM\n", stderr);
            return -12;
        }
    }
    memcpy(package->buffer + package->start + package->length, data, static_cast<size_t>(length));
    package->length += length;
    return 0;
}

int parse_head(protocal_service* service) {
    parse_package_t& p = service->package;
    if (p.length < kFrameHeaderSize) return PARSE_NEED_MORE;
    // The header is kept apart from the buffer because its bytes are consumed below, while the
    // body may arrive many chunks later.
    memcpy(&p.header, p.buffer + p.start, kFrameHeaderSize);
    const unsigned char* h = p.buffer + p.start + kFrameFlagOffset;
    // The top byte is widened to unsigned first, since 0xFF shifted by 24 does not fit a signed
    // int.
    uint32_t flag = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<uint32_t>(h[3]) << 24);
    if (flag != HID_FRAME_START_FLAG) {
        ZENTLOG::logINFO(kTag, "package start flag error");
        clean_protocol_data(service);
        return PARSE_ERR_START_FLAG;
    }
    p.start += kFrameHeaderSize;
    p.length -= kFrameHeaderSize;
    p.state = PARSE_STATE_BODY;
    return 0;
}

int parse_payload(protocal_service* service) {
    parse_package_t& p = service->package;
    const unsigned char* hb = reinterpret_cast<const unsigned char*>(&p.header);
    int L = frameBodyLength(hb);
    // A body shorter than its two trailer bytes would put the pad count before the body: length 1
    // gives index -1.
    if (static_cast<uint32_t>(L) >= kMaxBodyLength || L < kFrameTrailerSize) {
        ZENTLOG::logINFO(kTag, "payload length error len = %d\n", L);
        clean_protocol_data(service);
        return PARSE_ERR_LENGTH;
    }
    // The state stays at the body, so the next feed resumes here with the header already held.
    if (p.length < L) return PARSE_NEED_MORE;
    // The body alone is buffered (its header was consumed): frame offsets less the header's size.
    const unsigned char* body = p.buffer + p.start;
    int pad = body[padCountOffset(L) - kFrameHeaderSize];
    // The count comes from the sender and is used before the CRC is checked. With a body of 56, a
    // count of 55 would make the payload length -1.
    if (pad > L - kFrameTrailerSize) {
        ZENTLOG::logINFO(kTag, "payload length error len = %d\n", L);
        clean_protocol_data(service);
        return PARSE_ERR_LENGTH;
    }
    // The frame and one zero byte behind it.
    auto* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(frameSize(L)) + 1));
    if (!copy) {
        ZENTLOG::logINFO(kTag, "malloc error");
        return PARSE_ERR_NOMEM;
    }
    // The header goes back in front because the CRC covers it too.
    memcpy(copy, hb, kFrameHeaderSize);
    memcpy(copy + kFrameHeaderSize, body, static_cast<size_t>(L));
    copy[frameSize(L)] = 0;
    uint8_t crc = crcUpdate(0, copy, static_cast<size_t>(crcOffset(L)));
    if (crc != copy[crcOffset(L)]) {
        clean_protocol_data(service);
        ZENTLOG::logINFO(kTag, "parse_payload() crc fail!");
        free(copy);
        return PARSE_ERR_CRC;
    }
    int n = L - kFrameTrailerSize - pad;
    // Texts end inside the copy whatever padding the sender used.
    copy[kFrameHeaderSize + n] = 0;
    protocol_message_t msg{};
    msg.type = hb[kFrameTypeOffset];
    msg.length = static_cast<uint16_t>(n);
    msg.data = n > 0 ? reinterpret_cast<char*>(copy + kFrameHeaderSize) : nullptr;
    protocol_business_fn cb = service->businessProcCb.load();
    // The message is valid only during this call, as the copy is freed below; its return value is
    // ignored. The frame still counts as unread here, so a callback that ran the parser again
    // would get the same frame again.
    if (cb) cb(msg);
    p.start += L;
    p.length -= L;
    p.state = PARSE_STATE_DELIVERED;
    free(copy);
    return 0;
}

int parse_success(protocal_service* service) {
    service->package.state = PARSE_STATE_HEADER;
    return 0;
}

}  // extern "C"

namespace hidlink {

// One parser pass over a chunk; parse_message feeds it the receive buffer.
int parseFeed(protocal_service* service, const unsigned char* data, int length) {
    if (service->businessProcCb.load() == nullptr) {
        ZENTLOG::logINFO(kTag, "parse_message: not start service");
        return -1;
    }
    int rc = parse_init(&service->package, data, length);
    // A refused chunk returns here without reaching the error callback.
    if (rc != 0) return rc;
    // Each step returns 0 when it has moved the state on, so one chunk can deliver several frames.
    // The loop ends when bytes run out or a step fails.
    for (;;) {
        switch (service->package.state) {
            case PARSE_STATE_HEADER:
                rc = parse_head(service);
                break;
            case PARSE_STATE_BODY:
                rc = parse_payload(service);
                break;
            default:  // PARSE_STATE_DELIVERED
                rc = parse_success(service);
                break;
        }
        if (rc != 0) break;
    }
    // Running out of bytes is the normal end of a pass, so a healthy feed returns PARSE_NEED_MORE
    // rather than 0.
    if (rc != PARSE_NEED_MORE) {
        protocol_error_fn err = service->errorCb.load();
        if (err) err(rc);
    }
    return rc;
}

}  // namespace hidlink

extern "C" int parse_message(protocal_service* service) {
    thread_manager_t* tm = service->threadManager.load();
    // Without a thread manager there is no receive buffer, so the pass covers only bytes already
    // held.
    if (!tm) return hidlink::parseFeed(service, nullptr, 0);
    return hidlink::parseFeed(service, tm->recvBuffer, tm->recvLength);
}

extern "C" void parse_error_cb(int) { ZENTLOG::logINFO("[hidlink]", "parse error!!!\n"); }
