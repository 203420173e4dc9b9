// MD5 against the RFC 1321 test suite and Python's hashlib; the upload body against an
// independent decoder (Python's gzip) and the body builder's error paths.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "Md5.h"
#include "UploadBody.h"
#include "loghaul_support.h"

using namespace zent::loghaul;
using zent::gzipper::GZipHelper;
using zent::test::runPython;
using zent::test::sampleBytes;
using zent::test::TempDir;
using zent::test::writeBytes;

namespace {

// Sixteen distinct bytes, so a shifted key index shows up as a mismatch. The Python decoder in the
// round-trip test spells the same key in hex; change both together.
const unsigned char kTestKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

class LoghaulBody : public ::testing::Test {
protected:
    // Installs the known key before each test of this fixture, so the scrambled bytes are
    // predictable whatever ran earlier.
    void SetUp() override { std::memcpy(KEY, kTestKey, 16); }
};

// Puts the builder's result, a body size or -1, into *length. The returned vector keeps its full
// capacity, so callers cut it to *length. For capacity 0 one byte is still allocated, which gives
// the builder a non-null output pointer while it is told there is no room.
std::vector<char> buildBody(const std::string& data, unsigned long capacity, int* length) {
    std::vector<char> out(capacity ? capacity : 1);
    *length = fileUtils::generateUploadFileData(const_cast<char*>(data.data()),
                                                static_cast<unsigned int>(data.size()), out.data(), capacity);
    return out;
}

}  // namespace

// Each digest is checked through md5() and through the stream operator. The texts run from 0 to 80
// bytes; the 62-byte one fits a block by itself but spills into a second once padded.
TEST(LoghaulMd5, Rfc1321Suite) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& [text, digest] : cases) {
        EXPECT_EQ(md5(text), digest) << '"' << text << '"';
        std::ostringstream os;
        os << MD5(text);
        EXPECT_EQ(os.str(), digest);
    }
}

// hexdigest() stays empty until finalize() has run. A second finalize() must not pad again, so the
// digest remains that of "abc".
TEST(LoghaulMd5, NotFinalisedIsEmptyAndFinaliseIsIdempotent) {
    MD5 m;
    EXPECT_EQ(m.hexdigest(), "");
    m.update("abc", 3);
    EXPECT_EQ(m.hexdigest(), "");
    m.finalize();
    m.finalize();
    m.update("more", 4);  // ignored once final
    EXPECT_EQ(m.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
}

// Lengths around the 55/56/64-byte padding edges, binary bytes with zeros, pieces of every size.
TEST(LoghaulMd5, AgreesWithHashlibAcrossBlockEdgesAndPieces) {
    // Padding adds at least one marker byte and an 8-byte length. 55 bytes thus fill one 64-byte
    // block exactly (55 + 1 + 8), while 56 need a second; 119 and 120 are the same edge one block
    // later.
    TempDir dir;
    std::string all = sampleBytes(5000, 7);
    // The zeros catch code that treats the input as a C string. Index 0 is among them, so even the
    // one-byte prefix is a zero.
    for (size_t i = 0; i < all.size(); i += 97) all[i] = '\0';
    // The Python program repeats this list and prints one digest per line. The loop pairs them by
    // position, so both lists need the same lengths in the same order.
    const size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 5000};
    std::string program =
        "import hashlib,sys\n"
        "data=open(sys.argv[1],'rb').read()\n"
        "for n in [1,55,56,57,63,64,65,119,120,128,1000,5000]: print(hashlib.md5(data[:n]).hexdigest())\n";
    writeBytes(dir.path() + "/data", all);
    std::istringstream expected(runPython(program, dir.path() + "/data"));
    for (size_t n : lengths) {
        std::string want;
        std::getline(expected, want);
        std::string text = all.substr(0, n);
        EXPECT_EQ(md5(text), want) << n;
        // Sizes 1 and 3 build a block up over many calls, 64 feeds whole blocks, and 65 completes
        // one and carries a byte over. The last piece is trimmed: 65 bytes in pieces of 64 go in
        // as 64 and 1.
        for (unsigned piece : {1u, 3u, 64u, 65u}) {
            MD5 m;
            for (size_t at = 0; at < n; at += piece) {
                m.update(reinterpret_cast<const unsigned char*>(text.data()) + at,
                         static_cast<unsigned>(std::min<size_t>(piece, n - at)));
            }
            EXPECT_EQ(m.finalize().hexdigest(), want) << n << " in pieces of " << piece;
        }
    }
}

TEST_F(LoghaulBody, ScrambleTouchesOnlyTheFirstSixteenBytes) {
    std::string data = sampleBytes(40);
    std::string original = data;
    XorUtils::encrypt(data.data(), static_cast<int>(data.size()));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char>(data[i] ^ original[i]), kTestKey[i]);
    EXPECT_EQ(data.substr(16), original.substr(16));
    // XOR with the same key is its own inverse, so a second pass restores the data.
    XorUtils::encrypt(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(data, original);

    std::string shortData = "abc";
    XorUtils::encrypt(shortData.data(), 3);
    // Input shorter than the key uses just the leading key bytes: 'b' is 0x62 and meets key byte
    // 1, giving 0x62 ^ 0x11 = 0x73.
    EXPECT_EQ(static_cast<unsigned char>(shortData[1]), static_cast<unsigned char>('b' ^ 0x11));
    XorUtils::encrypt(shortData.data(), 0);
    XorUtils::encrypt(shortData.data(), -5);
    EXPECT_EQ(static_cast<unsigned char>(shortData[0]), static_cast<unsigned char>('a' ^ 0x00));
}

// Bodies of 1 byte to 1 MiB decoded by Python's gzip after undoing the tag and the scrambling;
// the Content-MD5 (our MD5 over the whole body) matches hashlib's.
TEST_F(LoghaulBody, BodyRoundTripThroughAnIndependentDecoder) {
    TempDir dir;
    const size_t sizes[] = {1, 2, 16, 17, 100, 4096, 65537, 1 << 20};
    std::string program =
        "import gzip,hashlib,sys\n"
        "key=bytes.fromhex('00112233445566778899aabbccddeeff')\n"
        "for path in open(sys.argv[1]).read().split():\n"
        "    body=open(path,'rb').read()\n"
        "    assert body[:7]==b'f_v0001', body[:7]\n"
        "    s=bytearray(body[7:])\n"
        "    for i in range(min(16,len(s))): s[i]^=key[i]\n"
        "    print(hashlib.md5(gzip.decompress(bytes(s))).hexdigest(), hashlib.md5(body).hexdigest())\n";
    std::string list, want;
    for (size_t size : sizes) {
        std::string data = sampleBytes(size, static_cast<unsigned>(size));
        int length = 0;
        // The room is four times the data plus the tag, which leaves space for gzip's fixed
        // overhead on tiny inputs: 1 byte gets (1 + 7) * 4 = 32.
        auto out = buildBody(data, (size + 7) * 4, &length);
        ASSERT_GT(length, 7) << size;
        std::string body(out.data(), static_cast<size_t>(length));
        std::string path = dir.path() + "/body" + std::to_string(size);
        writeBytes(path, body);
        // Python splits this list on whitespace, so the temporary path must contain none. The
        // lines of want follow the same order.
        list += path + "\n";
        want += md5(data) + " " + md5(body) + "\n";
    }
    writeBytes(dir.path() + "/list", list);
    // The added newline matches want, where the last line ends in one too.
    EXPECT_EQ(runPython(program, dir.path() + "/list") + "\n", want);
}

TEST_F(LoghaulBody, OneByteFileGivesTwentyEightByteBody) {
    int length = 0;
    auto out = buildBody("x", 32, &length);
    // The tag takes 7 bytes and the gzip stream 21: a 10-byte header, 3 bytes of deflate data and
    // an 8-byte trailer.
    ASSERT_EQ(length, 28);
    EXPECT_EQ(std::string(out.data(), 7), "f_v0001");
    // The gzip magic and method, scrambled with the key's first bytes.
    EXPECT_EQ(static_cast<unsigned char>(out[7]), 0x1f ^ kTestKey[0]);
    // 0x8b ^ 0x11 gives 0x9a here, and 0x08 ^ 0x22 gives 0x2a on the next line.
    EXPECT_EQ(static_cast<unsigned char>(out[8]), 0x8b ^ kTestKey[1]);
    EXPECT_EQ(static_cast<unsigned char>(out[9]), 0x08 ^ kTestKey[2]);
}

TEST_F(LoghaulBody, CapacityEdgesAndBadInput) {
    std::string data = sampleBytes(3000);
    int exact = 0;
    // A first build with ample room finds the exact size. The same data must then fit in exactly
    // that capacity and fail with one byte less.
    buildBody(data, (data.size() + 7) * 4, &exact);
    ASSERT_GT(exact, 7);
    int length = 0;
    buildBody(data, static_cast<unsigned long>(exact), &length);
    EXPECT_EQ(length, exact);
    // These stop the builder at different points: one byte short of the end, one byte left after
    // the tag, no room after the tag, too little for the tag itself, and nothing at all.
    for (unsigned long capacity : {static_cast<unsigned long>(exact - 1), 8ul, 7ul, 3ul, 0ul}) {
        buildBody(data, capacity, &length);
        EXPECT_EQ(length, -1) << capacity;
    }
    char out[64];
    char in[4] = {1, 2, 3, 4};
    // Each of these calls breaks a single argument: zero length, null input, then null output.
    EXPECT_EQ(fileUtils::generateUploadFileData(in, 0, out, sizeof out), -1);
    EXPECT_EQ(fileUtils::generateUploadFileData(nullptr, 4, out, sizeof out), -1);
    EXPECT_EQ(fileUtils::generateUploadFileData(in, 4, nullptr, sizeof out), -1);
    // The size of the "f_v0001" tag, which the capacities above add to the data size.
    EXPECT_EQ(fileUtils::getHeadSize(), 7);
}

TEST(LoghaulGZip, CompressDecompressRoundTripAndLimits) {
    std::string data = sampleBytes(20000, 3);
    std::vector<char> packed(data.size() * 2);
    int n =
        GZipHelper::compress(data.data(), static_cast<unsigned>(data.size()), packed.data(), packed.size());
    ASSERT_GT(n, 0);
    // zlib's own gzip reader agrees.
    std::vector<char> plain(data.size() + 10);
    EXPECT_EQ(GZipHelper::decompress(packed.data(), static_cast<unsigned>(n), plain.data(), plain.size()),
              static_cast<int>(data.size()));
    EXPECT_EQ(std::string(plain.data(), data.size()), data);
    // Too little room to restore, damaged stream, no input.
    EXPECT_EQ(GZipHelper::decompress(packed.data(), static_cast<unsigned>(n), plain.data(), data.size() - 1),
              -1);
    // Damage in the middle either makes the deflate data invalid or leaves it at odds with the
    // checksum in the trailer. The buffer stays damaged, so checks that need a good stream belong
    // above; the calls below use it only as output.
    packed[n / 2] ^= 0x55;
    EXPECT_EQ(GZipHelper::decompress(packed.data(), static_cast<unsigned>(n), plain.data(), plain.size()),
              -1);
    EXPECT_EQ(GZipHelper::compress(nullptr, 5, packed.data(), packed.size()), -1);
    EXPECT_EQ(GZipHelper::compress(data.data(), 0, packed.data(), packed.size()), -1);
    // Ten bytes have room for no more than the gzip header.
    EXPECT_EQ(GZipHelper::compress(data.data(), static_cast<unsigned>(data.size()), packed.data(), 10), -1);
}

TEST(LoghaulWriteFile, WritesExactlyAndTruncates) {
    TempDir dir;
    std::string path = dir.path() + "/out.bin";
    // The file starts out longer than the new content, so leftover bytes would show if it were not
    // truncated. The zero inside data shows that the given length counts, not a terminator.
    writeBytes(path, std::string(100, 'z'));
    const char data[] = {'a', '\0', 'b'};
    fileUtils::writeFile(path, data, 3);
    EXPECT_EQ(zent::test::readFile(path), std::string(data, 3));
    fileUtils::writeFile(dir.path() + "/missing/out.bin", data, 3);  // cannot open: no effect
    EXPECT_FALSE(zent::test::exists(dir.path() + "/missing"));
}
