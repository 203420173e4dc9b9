/*
 * Input of any length is folded, 64 bytes at a time, into four 32-bit words that become the
 * 16-byte digest. update() counts the bits and passes full blocks to transform(), keeping the
 * remainder in buffer for the next call. finalize() pads that remainder, adds the bit count and
 * stores the digest, which hexdigest() turns into text. An object serves one message: after
 * finalize(), further input is ignored.
 */
#include "Md5.h"

#include <cstdio>
#include <cstring>

namespace {

// Per-round shift amounts and the sine-derived constants T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must stay within 1 to 31, as a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Built byte by byte, so the host's byte order does not matter: 01 02 03 04 gives 0x04030201.
inline uint32_t load32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void store32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

MD5::MD5() : state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

MD5::MD5(const std::string& text) : MD5() {
    // Fed in pieces so that texts beyond the 32-bit length of update() are still whole.
    const char* p = text.data();
    size_t left = text.size();
    // An empty text skips the loop and still gets a digest, from the padding alone.
    while (left > 0) {
        unsigned int n = left > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(left);
        update(p, n);
        p += n;
        left -= n;
    }
    finalize();
}

void MD5::transform(const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // The mask is modulo 16, so each round visits all sixteen words in another order: here
            // i = 16, 17, 18 pick 1, 6, 11.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The old d is saved before the shift overwrites it, and b changes last because c takes
        // its old value.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5::update(const unsigned char* input, unsigned int length) {
    if (finalized || length == 0) return;
    unsigned int index = (count[0] >> 3) & 0x3F;
    uint32_t bitsLow = length << 3;
    count[0] += bitsLow;
    // A sum smaller than what was added has wrapped, so carry one. The next line adds the three
    // bits that length << 3 lost: 0x20000000 bytes give low 0, high 1.
    if (count[0] < bitsLow) ++count[1];
    count[1] += length >> 29;

    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    // With 60 bytes held and 100 arriving, 4 complete the buffer, 64 are transformed straight from
    // input and 32 are kept.
    if (length >= partLen) {
        std::memcpy(buffer + index, input, partLen);
        transform(buffer);
        for (i = partLen; i + 63 < length; i += 64) transform(input + i);
        index = 0;
    }
    std::memcpy(buffer + index, input + i, length - i);
}

void MD5::update(const char* input, unsigned int length) {
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize() {
    if (finalized) return *this;
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // Taken before padding, because update() counts the padding too.
    store32(bits, count[0]);
    store32(bits + 4, count[1]);
    unsigned int index = (count[0] >> 3) & 0x3F;
    // Leaves room for the 8 length bytes at a block's end: index 3 pads 53, index 60 pads 60. The
    // result is 1 to 64, within the array.
    unsigned int padLen = index < 56 ? 56 - index : 120 - index;
    update(padding, padLen);
    update(bits, 8);
    for (int i = 0; i < 4; ++i) store32(digest + 4 * i, state[i]);
    std::memset(buffer, 0, sizeof buffer);
    count[0] = count[1] = 0;
    // Set only after both update() calls above, which would otherwise be ignored.
    finalized = true;
    return *this;
}

std::string MD5::hexdigest() const {
    if (!finalized) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return out;
}

// Prints nothing for an object not yet finalized.
std::ostream& operator<<(std::ostream& out, MD5 md5) { return out << md5.hexdigest(); }

std::string md5(const std::string& text) { return MD5(text).hexdigest(); }
