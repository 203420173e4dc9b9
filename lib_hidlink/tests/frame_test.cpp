// Frames on the wire, the CRC and the reassembly parser.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reference CRC-8/SMBUS, bit by bit, written apart from the library's table routine.
uint8_t refCrc(const uint8_t* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // Shifts the top bit out first and folds in 0x07 whenever it was set. The plain shift is
        // an int, so storing it back in crc is what drops the ninth bit.
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : (crc << 1);
    }
    return crc;
}

// Builds a frame by hand from the format, with optional hostile fields.
Bytes handFrame(uint8_t type, const Bytes& payload, uint8_t padByte = 0, int forceLength = -1,
                int forcePadCount = -1, uint8_t fixed = 0x02) {
    size_t n = payload.size();
    // The total is payload plus 10 bytes: 8 of header, the pad count and the CRC. The outer modulo
    // matters when that is already a multiple of 64: for n = 54 the inner part gives 64 - 0 = 64,
    // which has to become 0, not a whole extra report.
    size_t pad = (64 - (n + 10) % 64) % 64;
    // The length field leaves out the 8 header bytes but counts payload, padding, pad count and
    // CRC, so an empty payload gives 0 + 54 + 2 = 56.
    size_t L = n + pad + 2;
    Bytes f = {0x00, 0x55, 0xAA, 0xFF, fixed, type};
    // A forced length changes only the field; the bytes laid down still follow the real payload.
    // The same goes for a forced pad count.
    uint16_t len = forceLength >= 0 ? static_cast<uint16_t>(forceLength) : static_cast<uint16_t>(L);
    f.push_back(len & 0xFF);
    f.push_back(len >> 8);
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), pad, padByte);
    f.push_back(static_cast<uint8_t>(forcePadCount >= 0 ? forcePadCount : static_cast<int>(pad)));
    // Computed last, over every byte before it including the forged ones, so a frame with a forced
    // field still has a matching CRC and must be caught by the parser's range checks.
    f.push_back(refCrc(f.data(), f.size()));
    return f;
}

struct Delivered {
    int type;
    Bytes data;
    bool nullData;
    bool terminated;  // a NUL follows the payload inside the parser's copy
};
// Globals, because the callbacks are plain functions without a user pointer to carry the fixture.
// SetUp empties both.
std::vector<Delivered> gDelivered;
std::vector<int> gErrors;

int recordMessage(protocol_message_t m) {
    Delivered d{m.type, {}, m.data == nullptr, false};
    if (m.data) {
        d.data.assign(m.data, m.data + m.length);
        // Looks one byte past the reported length, which relies on the parser's copy having at
        // least one more byte there.
        d.terminated = m.data[m.length] == 0;
    }
    gDelivered.push_back(std::move(d));
    return 0;
}
void recordError(int code) { gErrors.push_back(code); }
// Makes the service count as started: post_message returns -1 while sendMsg is null. The tests
// read the frames from the send queue instead of from here.
int dummySend(thread_manager_t*, unsigned char*, int length) { return length; }

class LinkParserTest : public ::testing::Test {
protected:
    // Table and random tests also call this by hand between rounds. The new service drops
    // half-collected bytes, and clearing the vectors makes the counts start at zero.
    void SetUp() override {
        gDelivered.clear();
        gErrors.clear();
        service.reset(new protocal_service());
        service->businessProcCb.store(recordMessage);
        service->errorCb.store(recordError);
    }
    int feed(const Bytes& b) {
        return hidlink::parseFeed(service.get(), b.data(), static_cast<int>(b.size()));
    }
    int feed(const uint8_t* p, size_t n) { return hidlink::parseFeed(service.get(), p, static_cast<int>(n)); }
    std::unique_ptr<protocal_service> service;
};

class LinkWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The send queue is global and outlives each fixture, so it is created once and only
        // emptied around the tests. A frame left behind by one test would otherwise be the first
        // one next() returns in another.
        if (!g_send_queue.load()) g_send_queue.store(queue_create());
        drain();
        service.reset(new protocal_service());
        service->sendMsg.store(dummySend);
    }
    void TearDown() override { drain(); }
    void drain() {
        // Whoever takes a buffer from the queue owns it and releases it with free(). queue_get
        // does not wait, so the loop ends as soon as the queue is empty.
        void* p = nullptr;
        while (queue_get(g_send_queue.load(), &p) == QUEUE_OK) free(p);
    }
    // The next queued buffer: report id byte plus frame, length taken from its header.
    Bytes next() {
        void* p = nullptr;
        // An empty queue gives an empty result, which shows up in the callers as a size mismatch.
        if (queue_get(g_send_queue.load(), &p) != QUEUE_OK) return {};
        auto* b = static_cast<uint8_t*>(p);
        // The length bytes are 6 and 7 of the frame, one further on here because of the report id.
        // The 9 adds that id and the 8 header bytes: 56 + 9 = 65 for the smallest frame.
        Bytes out(b, b + (b[7] | (b[8] << 8)) + 9);
        free(p);
        return out;
    }
    std::unique_ptr<protocal_service> service;
};

Bytes hex(const char* s) {
    Bytes out;
    // Takes two digits at a time; a single digit left at the end is ignored.
    for (; s[0] && s[1]; s += 2)
        out.push_back(static_cast<uint8_t>(strtoul(std::string(s, 2).c_str(), nullptr, 16)));
    return out;
}

TEST(LinkCrc8, CheckValue) {
    // 0xF4 is the published check value of CRC-8/SMBUS for these nine digits. The empty input
    // below returns the untouched start value.
    EXPECT_EQ(crc8_atm("123456789", 9), 0xF4);
    EXPECT_EQ(crc8_atm("", 0), 0x00);
}

// Compares with literal bytes instead of handFrame, so a misreading of the format shared by the
// writer and that helper would still show up here.
TEST_F(LinkWriterTest, GoldenFrames) {
    // Empty text frame: 64 bytes, body length 0x38, pad count 0x36, CRC 0x16.
    ASSERT_EQ(post_message(HID_PIPE_MSG_TYPE_STR, nullptr, 0, service.get()), 0);
    Bytes empty = next();
    ASSERT_EQ(empty.size(), 65u);
    EXPECT_EQ(empty[0], 0);  // report id
    Bytes expectEmpty = hex("0055AAFF02023800");
    // Fills up to index 61: 8 header bytes and 54 zeros of padding. The pad count then lands at 62
    // and the CRC at 63.
    expectEmpty.resize(62, 0);
    expectEmpty.push_back(0x36);
    expectEmpty.push_back(0x16);
    EXPECT_EQ(Bytes(empty.begin() + 1, empty.end()), expectEmpty);

    // The 211-byte uplink block of zeros: 256 bytes, pad count 0x23, CRC 0x5F.
    Bytes block(211, 0);
    ASSERT_EQ(post_message(HID_PIPE_MSG_TYPE_BIN, block.data(), 211, service.get()), 0);
    Bytes bin = next();
    ASSERT_EQ(bin.size(), 257u);
    // Length 0xF8 is 248 = 211 + 35 + 2. Resizing to 254 covers the header, the zero payload and
    // its padding, as 8 + 211 + 35 = 254.
    Bytes expectBin = hex("0055AAFF0201F800");
    expectBin.resize(254, 0);
    expectBin.push_back(0x23);
    expectBin.push_back(0x5F);
    EXPECT_EQ(Bytes(bin.begin() + 1, bin.end()), expectBin);
}

TEST_F(LinkWriterTest, SizesAndPaddingMatchHandBuiltFrames) {
    // The sizes sit on the edges. 54 bytes fill one report exactly, while 55 make 65 with the
    // overhead, spill into a second report and need 63 bytes of padding. 65462 is the largest
    // payload the writer takes.
    struct Case {
        int n;
        size_t frameBytes;
        int pad;
    } cases[] = {{0, 64, 54},    {1, 64, 53},      {54, 64, 0},      {55, 128, 63},
                 {211, 256, 35}, {4000, 4032, 22}, {65462, 65472, 0}};
    // A fixed seed keeps the payloads the same from run to run.
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        Bytes payload(c.n);
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(post_message(9, payload.data(), c.n, service.get()), 0) << c.n;
        Bytes got = next();
        ASSERT_EQ(got.size(), c.frameBytes + 1) << c.n;
        EXPECT_EQ(got[got.size() - 2], c.pad) << c.n;
        EXPECT_EQ(Bytes(got.begin() + 1, got.end()), handFrame(9, payload)) << c.n;
    }
}

TEST_F(LinkWriterTest, RefusesWhatCannotBeFramed) {
    // One byte over the limit. It would need 63 bytes of padding and a 65536-byte frame with
    // length 0xFFF8, a value the parser refuses as well.
    Bytes big(65463, 'x');
    EXPECT_EQ(post_message(HID_PIPE_MSG_TYPE_BIN, big.data(), 65463, service.get()), -1);
    EXPECT_EQ(queue_empty(g_send_queue.load()), 1);

    protocal_service idle;  // no transport: not started
    EXPECT_EQ(post_message(HID_PIPE_MSG_TYPE_STR, "a", 2, &idle), -1);
    EXPECT_EQ(queue_empty(g_send_queue.load()), 1);

    // Null data with a length is an empty payload.
    ASSERT_EQ(post_message(HID_PIPE_MSG_TYPE_STR, nullptr, 10, service.get()), 0);
    EXPECT_EQ(next().size(), 65u);
}

TEST_F(LinkWriterTest, SendMessageChecksSizeAgainstHeader) {
    Bytes frame = handFrame(2, Bytes{'h', 'i', 0});
    Bytes buf = {0};
    buf.insert(buf.end(), frame.begin(), frame.end());
    EXPECT_EQ(send_message(nullptr, 65, 0), -1);
    // Eight bytes end before the high length byte at index 8, so there is no complete header to
    // compare the size with.
    EXPECT_EQ(send_message(buf.data(), 8, 0), -1);
    EXPECT_EQ(send_message(buf.data(), 64, 0), -1);  // header says 65 bytes
    EXPECT_EQ(queue_empty(g_send_queue.load()), 1);
    ASSERT_EQ(send_message(buf.data(), 65, 0), 0);
    // next() frees what it takes out while buf still owns its own storage, so this holds only
    // because send_message queues a copy.
    EXPECT_EQ(next(), buf);
}

TEST_F(LinkWriterTest, ClosedQueueCodeIsReturned) {
    queue_set_new_data(g_send_queue.load(), 0);
    EXPECT_EQ(post_message(HID_PIPE_MSG_TYPE_STR, "x", 2, service.get()), QUEUE_ERR_CLOSED);
    // Opened again because the queue is shared: left closed, it would make every later
    // post_message in this process fail.
    queue_set_new_data(g_send_queue.load(), 1);
}

TEST_F(LinkParserTest, DeliversEmptyAndUnpaddedFrames) {
    // PARSE_NEED_MORE is the normal result, also after a complete frame: whatever was whole has
    // been delivered and the parser waits for more bytes.
    EXPECT_EQ(feed(handFrame(2, {})), PARSE_NEED_MORE);
    Bytes p54(54, 'a');
    EXPECT_EQ(feed(handFrame(1, p54)), PARSE_NEED_MORE);
    ASSERT_EQ(gDelivered.size(), 2u);
    EXPECT_TRUE(gDelivered[0].nullData);
    EXPECT_EQ(gDelivered[0].type, 2);
    EXPECT_EQ(gDelivered[1].data, p54);
    EXPECT_TRUE(gDelivered[1].terminated);  // the pad count byte 0 follows
    EXPECT_TRUE(gErrors.empty());
}

TEST_F(LinkParserTest, TextIsTerminatedWhateverTheSenderPadded) {
    Bytes text = {'a', 'b', 'c'};
    // With 51 bytes of 0xFF after the text, the wire holds no NUL behind it, so the terminator has
    // to come from the parser.
    EXPECT_EQ(feed(handFrame(2, text, 0xFF)), PARSE_NEED_MORE);
    ASSERT_EQ(gDelivered.size(), 1u);
    EXPECT_EQ(gDelivered[0].data, text);
    EXPECT_TRUE(gDelivered[0].terminated);
}

TEST_F(LinkParserTest, SplitAndJoinedChunks) {
    Bytes a = handFrame(2, Bytes(100, 'a'));
    Bytes b = handFrame(3, Bytes(7, 'b'));
    for (size_t i = 0; i < a.size(); i += 64) {
        feed(a.data() + i, 64);
        // Frame a is 100 + 10 + 18 = 128 bytes, two reports. Nothing may be delivered after the
        // first, and exactly one message after the second.
        EXPECT_EQ(gDelivered.size(), i + 64 == a.size() ? 1u : 0u);
    }
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(feed(both), PARSE_NEED_MORE);
    ASSERT_EQ(gDelivered.size(), 3u);
    EXPECT_EQ(gDelivered[1].type, 2);
    EXPECT_EQ(gDelivered[2].type, 3);
    // One byte per call is the smallest split possible; it cuts the start flag and the length
    // field as well.
    for (uint8_t byte : b) feed(&byte, 1);
    EXPECT_EQ(gDelivered.size(), 4u);
    EXPECT_TRUE(gErrors.empty());
}

TEST_F(LinkParserTest, ErrorTable) {
    // Layout of these 64 bytes, for the offsets below: start flag 0 to 3, fixed byte 4, type 5,
    // length 6 and 7, payload 8 to 10, padding 11 to 61, pad count 62, CRC 63.
    Bytes good = handFrame(2, Bytes{'o', 'k', 0});
    auto flip = [&](size_t at) {
        Bytes f = good;
        f[at] ^= 0x01;
        return f;
    };
    Bytes midFrame(good.begin() + 8, good.end());
    Bytes otherFixed = handFrame(2, Bytes{'o', 'k', 0}, 0, -1, -1, 0x07);
    // The bare 8-byte headers show that a bad length is refused at once, without waiting for a
    // body. A body of 56 leaves room for at most 54 bytes of padding, so 55 is an error and 54 is
    // a valid empty payload. The flipped pad count, 51 to 50, stays in range and only the CRC
    // catches it.
    struct Case {
        const char* name;
        Bytes chunk;
        int code;
        bool delivered;
    } cases[] = {
        {"starts mid-frame", midFrame, PARSE_ERR_START_FLAG, false},
        {"bad start flag", flip(2), PARSE_ERR_START_FLAG, false},
        {"type bit", flip(5), PARSE_ERR_CRC, false},
        {"payload bit", flip(9), PARSE_ERR_CRC, false},
        {"padding bit", flip(30), PARSE_ERR_CRC, false},
        {"pad count bit", flip(62), PARSE_ERR_CRC, false},
        {"crc bit", flip(63), PARSE_ERR_CRC, false},
        {"fixed byte is free", otherFixed, PARSE_NEED_MORE, true},
        {"length 0xFFF8", Bytes{0x00, 0x55, 0xAA, 0xFF, 0x02, 0x02, 0xF8, 0xFF}, PARSE_ERR_LENGTH, false},
        {"length 0xFFFF", Bytes{0x00, 0x55, 0xAA, 0xFF, 0x02, 0x02, 0xFF, 0xFF}, PARSE_ERR_LENGTH, false},
        {"length 0", Bytes{0x00, 0x55, 0xAA, 0xFF, 0x02, 0x02, 0x00, 0x00}, PARSE_ERR_LENGTH, false},
        {"length 1", handFrame(2, {}, 0, 1), PARSE_ERR_LENGTH, false},
        {"pad count above body", handFrame(2, {}, 0, -1, 55), PARSE_ERR_LENGTH, false},
        {"pad count 255", handFrame(2, {}, 0, -1, 255), PARSE_ERR_LENGTH, false},
        {"pad count equal body - 2", handFrame(2, {}, 0, -1, 54), PARSE_NEED_MORE, true},
    };
    for (const Case& c : cases) {
        SetUp();
        int rc = feed(c.chunk);
        EXPECT_EQ(rc, c.code) << c.name;
        EXPECT_EQ(gDelivered.size(), c.delivered ? 1u : 0u) << c.name;
        EXPECT_EQ(gErrors.size(), c.code == PARSE_NEED_MORE ? 0u : 1u) << c.name;
        // Nothing stays buffered, whether the chunk was consumed or thrown away, and this is what
        // lets the next frame start cleanly.
        EXPECT_EQ(service->package.length, 0) << c.name;
        // The parser finds its footing again at the next frame.
        EXPECT_EQ(feed(good), PARSE_NEED_MORE) << c.name;
        EXPECT_EQ(gDelivered.size(), c.delivered ? 2u : 1u) << c.name;
    }
}

TEST_F(LinkParserTest, HostileLengthNeverReadsPastTheFrame) {
    // A body length of 2 with a pad count of 0: the payload is empty, nothing beyond is read.
    Bytes tiny = {0x00, 0x55, 0xAA, 0xFF, 0x02, 0x02, 0x02, 0x00, 0x00};
    // The frame is only 10 bytes long. The parser goes by the length field and does not insist on
    // multiples of 64.
    tiny.push_back(refCrc(tiny.data(), tiny.size()));
    EXPECT_EQ(feed(tiny), PARSE_NEED_MORE);
    ASSERT_EQ(gDelivered.size(), 1u);
    EXPECT_TRUE(gDelivered[0].nullData);
}

TEST_F(LinkParserTest, OversizedChunkAndMissingServiceAreRefused) {
    std::vector<uint8_t> huge(65536, 0);
    // The chunk is turned away as a whole: nothing is buffered and the error callback stays
    // silent, unlike for a malformed frame.
    EXPECT_EQ(feed(huge), -12);
    EXPECT_TRUE(gErrors.empty());
    EXPECT_EQ(service->package.length, 0);
    // What is missing here is the message callback; the service itself exists. The frame is
    // refused before any of it is stored.
    service->businessProcCb.store(nullptr);
    EXPECT_EQ(feed(handFrame(2, {})), -1);
    EXPECT_EQ(service->package.length, 0);
}

TEST_F(LinkParserTest, LargestFrameInLargeChunks) {
    Bytes payload(65462);
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so data moved by a few
    // bytes would not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Bytes f = handFrame(1, payload);
    ASSERT_EQ(f.size(), 65472u);
    for (int round = 0; round < 5; ++round) {  // several passes force compaction of the buffer
        // Each frame arrives as 40000 and then 25472 bytes.
        for (size_t i = 0; i < f.size(); i += 40000)
            feed(f.data() + i, std::min<size_t>(40000, f.size() - i));
    }
    ASSERT_EQ(gDelivered.size(), 5u);
    EXPECT_EQ(gDelivered[4].data, payload);
    EXPECT_TRUE(gErrors.empty());
}

// Random frames in random chunks: each is delivered exactly once, in order, byte for byte.
TEST_F(LinkParserTest, RandomStreamProperty) {
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 20; ++trial) {
        SetUp();
        std::vector<std::pair<int, Bytes>> sent;
        Bytes stream;
        int frames = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < frames; ++i) {
            size_t n;
            // Mixes the sizes that matter: empty, under 64 bytes, 211, up to 4095, and otherwise
            // mostly below 600 with about one in eight within 100 bytes of the largest payload.
            switch (rng() % 5) {
                case 0:
                    n = 0;
                    break;
                case 1:
                    n = rng() % 64;
                    break;
                case 2:
                    n = 211;
                    break;
                case 3:
                    n = rng() % 4096;
                    break;
                default:
                    n = (rng() % 8 == 0) ? 65462 - rng() % 100 : rng() % 600;
                    break;
            }
            Bytes p(n);
            for (auto& b : p) b = static_cast<uint8_t>(rng());
            int type = 1 + static_cast<int>(rng() % 4);
            Bytes f = handFrame(static_cast<uint8_t>(type), p);
            stream.insert(stream.end(), f.begin(), f.end());
            sent.emplace_back(type, std::move(p));
        }
        size_t pos = 0;
        while (pos < stream.size()) {
            // Half the chunks are at most 64 bytes and the rest up to 9000, so some calls end
            // inside a header while others carry several frames.
            size_t chunk = 1 + rng() % (rng() % 2 ? 64 : 9000);
            chunk = std::min(chunk, stream.size() - pos);
            int rc = feed(stream.data() + pos, chunk);
            ASSERT_EQ(rc, PARSE_NEED_MORE);
            pos += chunk;
        }
        // Has to be an ASSERT, since the loop below indexes gDelivered by the number of frames
        // sent.
        ASSERT_EQ(gDelivered.size(), sent.size()) << "trial " << trial;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(gDelivered[i].type, sent[i].first);
            EXPECT_EQ(gDelivered[i].data, sent[i].second);
            EXPECT_EQ(gDelivered[i].nullData, sent[i].second.empty());
        }
        EXPECT_TRUE(gErrors.empty());
    }
}

TEST_F(LinkParserTest, ParseMessageReadsTheReceiveBuffer) {
    thread_manager_t tm{};
    // parse_message gets its input through this pointer: recvLength bytes from the start of
    // recvBuffer, the place a transport read fills.
    service->threadManager.store(&tm);
    Bytes f = handFrame(3, Bytes{'c', 0});
    memcpy(tm.recvBuffer, f.data(), f.size());
    tm.recvLength = static_cast<int32_t>(f.size());
    EXPECT_EQ(parse_message(service.get()), PARSE_NEED_MORE);
    ASSERT_EQ(gDelivered.size(), 1u);
    EXPECT_EQ(gDelivered[0].type, 3);
}

}  // namespace
