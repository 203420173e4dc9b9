// Feeds a byte stream, in chunks of varying size, to the link's frame parser, and checks every
// pass against a reading of the same stream written here from the frame format alone: the same
// messages in the same order, the same pass results, one error report per failed pass.
//
// Input: byte 0 picks the chunk sizes (bits 0-6) and the mode (bit 7). Raw mode: the rest is the
// stream itself. Frame mode: the rest is a list of records, each turned into well-formed frames,
// damaged frames or loose bytes, so that most of what reaches the parser gets past the CRC.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <vector>

#include "link_internal.h"
#include "logger/logger.h"

// The parser logs every bad frame; the fuzzer keeps quiet.
void ZENTLOG::logINFO(const std::string&, const char*, ...) {}
void ZENTLOG::logERROR(const std::string&, const char*, ...) {}

// The harness's own code takes no part in coverage: only the parser's branches guide the fuzzer,
// and the reference's loops do not slow every run with comparison traces.
#define HARNESS __attribute__((no_sanitize("coverage")))

namespace {

using Bytes = std::vector<uint8_t>;

// Past the parser's 262140-byte buffer, so that its compaction runs too.
constexpr size_t kStreamLimit = 400000;
constexpr size_t kLargestPayload = 65462;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "parse_fuzz: %s\n", what);
    abort();
}

// CRC-8, polynomial 0x07: a table made bit by bit, then one lookup per byte.
HARNESS uint8_t crc8(const uint8_t* p, size_t n) {
    static const auto table = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i;
            for (int b = 0; b < 8; ++b) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
            t[i] = static_cast<uint8_t>(crc);
        }
        return t;
    }();
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = table[crc ^ p[i]];
    return crc;
}

// A message the stream holds: its type and where its payload lies in the stream.
struct Expected {
    uint8_t type;
    size_t offset;
    size_t length;
};

// The reference reading of the stream: the bytes fed so far from `from` on are unconsumed; a
// frame is taken only when whole.
struct Reference {
    const Bytes* stream = nullptr;
    size_t from = 0;
    size_t fed = 0;
    std::vector<Expected> out;

    // Feeds n more bytes. The pass's result: 1 when more bytes are needed, 2 bad start flag, 3 bad
    // CRC, 4 bad length. A body whose pad count exceeds it may be refused as 3 or 4: *badPad is set.
    HARNESS int feed(size_t n, bool* badPad) {
        *badPad = false;
        fed += n;
        const uint8_t* s = stream->data();
        for (;;) {
            size_t left = fed - from;
            if (left < 8) return 1;
            const uint8_t* h = s + from;
            if (h[0] != 0x00 || h[1] != 0x55 || h[2] != 0xAA || h[3] != 0xFF) return discard(2);
            size_t L = h[6] | (h[7] << 8);
            if (L >= 0xFFF8 || L < 2) return discard(4);
            if (left < 8 + L) return 1;
            size_t pad = h[8 + L - 2];
            bool crcOk = crc8(h, 8 + L - 1) == h[8 + L - 1];
            if (pad > L - 2) {
                *badPad = true;
                return discard(crcOk ? 4 : 3);
            }
            if (!crcOk) return discard(3);
            out.push_back({h[5], from + 8, L - 2 - pad});
            from += 8 + L;
        }
    }
    HARNESS int discard(int code) {
        from = fed;
        return code;
    }
};

Reference ref;
size_t deliveredCount = 0;
int errorReports = 0;

int onMessage(protocol_message_t m) {
    if (deliveredCount >= ref.out.size()) fail("a message the stream does not hold");
    const Expected& e = ref.out[deliveredCount++];
    if (m.type != e.type || m.length != e.length) fail("a message of another type or length");
    // Every payload is readable up to its length and ends with a NUL inside the parser's copy.
    if (m.length == 0) {
        if (m.data != nullptr) fail("empty payload with a data pointer");
        return 0;
    }
    if (m.data == nullptr) fail("payload without a data pointer");
    if (memcmp(m.data, ref.stream->data() + e.offset, e.length) != 0) fail("a payload differs");
    if (m.data[m.length] != 0) fail("payload not followed by a NUL");
    return 0;
}

void onError(int) { ++errorReports; }

// Reads the fuzzer's input as a stream of small numbers; zeros once it runs out.
struct Input {
    const uint8_t* p;
    size_t n;
    size_t pos = 0;
    HARNESS bool more() const { return pos < n; }
    HARNESS uint8_t byte() { return pos < n ? p[pos++] : 0; }
    HARNESS uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
};

HARNESS void putHeader(Bytes& s, uint8_t fixed, uint8_t type, size_t L) {
    const uint8_t h[8] = {
        0x00, 0x55, 0xAA, 0xFF, fixed, type, static_cast<uint8_t>(L), static_cast<uint8_t>(L >> 8)};
    s.insert(s.end(), h, h + 8);
}

// Payload sizes: mostly small, some up to the largest a frame carries.
HARNESS size_t payloadSize(Input& in) {
    uint8_t sel = in.byte();
    if (sel < 240) return sel;
    size_t n = (static_cast<size_t>(sel - 240) << 12) | (in.u16() & 0x0FFF);
    return n > kLargestPayload ? kLargestPayload : n;
}

// Appends a frame as a sender builds it, with the given padding (the link pads to whole reports,
// another sender may not) and a correct CRC. The payload's first bytes come from the input, the
// rest from a pattern. Returns where the frame starts.
HARNESS size_t appendFrame(Bytes& s, Input& in, uint8_t fixed, uint8_t type, size_t n, size_t pad) {
    size_t start = s.size();
    putHeader(s, fixed, type, n + pad + 2);
    uint8_t seed = in.byte();
    for (size_t i = 0; i < n; ++i)
        s.push_back(in.more() && i < 64 ? in.byte() : static_cast<uint8_t>(i * 7 + seed));
    s.insert(s.end(), pad, 0);
    s.push_back(static_cast<uint8_t>(pad));
    s.push_back(crc8(s.data() + start, s.size() - start));
    return start;
}

HARNESS size_t standardPad(size_t n) { return (64 - (n + 10) % 64) % 64; }

HARNESS void buildStream(Input& in, Bytes& s) {
    while (in.more() && s.size() < kStreamLimit) {
        uint8_t op = in.byte();
        uint8_t fixed = (op & 0x80) ? in.byte() : 0x02;  // ignored on receipt, covered by the CRC
        switch (op & 7) {
            case 0:
            case 1:
            case 2: {  // a frame as the link writes it
                uint8_t type = in.byte();
                size_t n = payloadSize(in);
                appendFrame(s, in, fixed, type, n, standardPad(n));
                break;
            }
            case 3: {  // other padding: any body length the parser can hold
                uint8_t type = in.byte();
                size_t n = payloadSize(in) % 300;
                appendFrame(s, in, fixed, type, n, in.byte());
                break;
            }
            case 4: {  // a frame with one bit flipped
                uint8_t type = in.byte();
                size_t n = payloadSize(in);
                size_t start = appendFrame(s, in, fixed, type, n, standardPad(n));
                size_t at = start + in.u16() % (s.size() - start);
                s[at] ^= static_cast<uint8_t>(1u << (in.byte() & 7));
                break;
            }
            case 5: {  // loose bytes
                size_t k = in.byte();
                for (size_t i = 0; i < k && in.more(); ++i) s.push_back(in.byte());
                break;
            }
            case 6: {  // a header with any body length, then what the input gives
                uint8_t type = in.byte();
                putHeader(s, fixed, type, in.u16());
                break;
            }
            case 7: {  // a pad count beyond the body, with a correct CRC
                size_t start = s.size();
                size_t L = 2 + in.byte() % 62;
                putHeader(s, fixed, in.byte(), L);
                s.insert(s.end(), L, 0);
                s[start + 8 + L - 2] = static_cast<uint8_t>(L - 1 + in.byte() % (256 - (L - 1)));
                s[start + 8 + L - 1] = crc8(s.data() + start, 8 + L - 1);
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static protocal_service* service = [] {
        auto* s = new protocal_service();
        s->businessProcCb.store(onMessage);
        s->errorCb.store(onError);
        s->threadManager.store(new thread_manager_t());
        return s;
    }();
    // Kept from run to run: a fresh large buffer each time would cost more than the parsing.
    static Bytes& stream = *[] {
        auto* b = new Bytes();
        b->reserve(kStreamLimit + kLargestPayload + 1024);
        return b;
    }();
    if (size < 1) return 0;
    clean_protocol_data(service);

    stream.clear();
    Input in{data + 1, size - 1};
    if (data[0] & 0x80)
        buildStream(in, stream);
    else
        stream.assign(data + 1, data + size);
    ref = Reference{};
    ref.stream = &stream;
    deliveredCount = 0;
    errorReports = 0;

    // Chunk sizes: a fixed size, or sizes that vary around it.
    size_t base = 1 + (data[0] & 0x7F) * 4;
    bool vary = data[0] & 1;
    uint32_t rng = 0x9E3779B9u ^ data[0];
    int expectedReports = 0;
    thread_manager_t* tm = service->threadManager.load();
    for (size_t pos = 0; pos < stream.size();) {
        size_t chunk = base;
        if (vary) {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            chunk = 1 + rng % (2 * base);
        }
        // At most a few thousand passes: a large stream fed byte by byte would take seconds.
        if (chunk < stream.size() / 4096) chunk = stream.size() / 4096;
        if (chunk > stream.size() - pos) chunk = stream.size() - pos;

        // The reference first: the parser's deliveries are checked against it as they come.
        bool badPad = false;
        int want = ref.feed(chunk, &badPad);
        int got;
        if (chunk <= sizeof tm->recvBuffer) {
            // The receive thread's way: a read lands in the connection's buffer.
            memcpy(tm->recvBuffer, stream.data() + pos, chunk);
            tm->recvLength = static_cast<int32_t>(chunk);
            got = parse_message(service);
        } else {
            got = hidlink::parseFeed(service, stream.data() + pos, static_cast<int>(chunk));
        }
        pos += chunk;

        if (badPad ? (got != 3 && got != 4) : got != want) fail("pass result differs from the reference");
        if (want != 1) ++expectedReports;
        if (errorReports != expectedReports) fail("error reports differ from failed passes");
        if (deliveredCount != ref.out.size()) fail("fewer messages delivered than the stream holds");
        if (want != 1 && service->package.length != 0) fail("bytes kept after a discarding error");
    }
    return 0;
}
