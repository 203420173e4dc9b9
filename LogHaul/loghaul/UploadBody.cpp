/*
 * Packs a file into the body that is uploaded and holds the gzip routines for it.
 * generateUploadFileData compresses the input behind a gap of seven bytes, XORs the start of the
 * stream with KEY and writes the VERSION tag into the gap last. One mutex lets a single build run
 * at a time. Failures come back as -1, and the caller owns the buffers.
 */
#include "UploadBody.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>

#include "ZentLog.h"

namespace zent::loghaul {

// Listed as single characters because a string literal would need an eighth element for its NUL,
// while sizeof VERSION serves as the head length, 7.
const char VERSION[7] = {'f', '_', 'v', '0', '0', '0', '1'};
unsigned char KEY[16] = {};
const std::string TAG = "fileUtils";
std::mutex generateMutexUpload;

void XorUtils::encrypt(char* data, int length) {
    if (data == nullptr) return;
    int n = std::min(length, 16);
    for (int i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ KEY[i]);
}

int fileUtils::getHeadSize() { return static_cast<int>(sizeof VERSION); }

int fileUtils::generateUploadFileData(void* input, unsigned int inputLength, char* output,
                                      unsigned long capacity) {
    std::lock_guard<std::mutex> lock(generateMutexUpload);
    const unsigned long head = sizeof VERSION;
    if (inputLength == 0 || capacity == 0 || input == nullptr || output == nullptr) {
        ZENTLOG::logINFO(TAG, "generateUploadFileData: input error.");
        return -1;
    }
    // A capacity of 7 or less leaves space 0, and compress then returns -1 before writing
    // anything; the test also keeps the unsigned subtraction from wrapping.
    unsigned long space = capacity > head ? capacity - head : 0;
    int n = zent::gzipper::GZipHelper::compress(input, inputLength, output + head, space);
    if (n <= 0) {
        ZENTLOG::logINFO(TAG, "generateUploadFileData: zip error.");
        return -1;
    }
    XorUtils::encrypt(output + head, n);
    if (head + static_cast<unsigned long>(n) > capacity) {
        ZENTLOG::logINFO(TAG, "generateUploadFileData: out size is too small.");
        return -1;
    }
    std::memcpy(output, VERSION, head);
    return static_cast<int>(head) + n;
}

void fileUtils::writeFile(std::string path, const char* data, int length) {
    ZENTLOG::logINFO(TAG, "writeFile: path = %s", path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        ZENTLOG::logINFO(TAG, "writeFile: open failed.");
        return;
    }
    if (data != nullptr && length > 0) out.write(data, length);
    out.flush();
    out.close();
}

}  // namespace zent::loghaul

namespace zent::gzipper {

namespace {
// zlib counts in 32 bits and results are ints: a larger capacity is clipped, never wrapped.
// (The body adds a 7-byte tag to the stream, so the stream stays below INT_MAX - 7.)
uInt clipCapacity(unsigned long capacity) {
    // 2147483631 at most, so adding the 7-byte head gives 2147483638, still below INT_MAX.
    const unsigned long limit = static_cast<unsigned long>(INT_MAX) - 16;
    return static_cast<uInt>(std::min(capacity, limit));
}
}  // namespace

int GZipHelper::compress(void* input, unsigned int length, void* output, unsigned long capacity) {
    if (input == nullptr || length == 0 || output == nullptr) return -1;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Window bits 31 is 15 for the largest window plus 16, which selects the gzip wrapper instead
    // of zlib's.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return -1;
    }
    const uInt space = clipCapacity(capacity);
    zs.next_in = static_cast<Bytef*>(input);
    zs.avail_in = length;
    zs.next_out = static_cast<Bytef*>(output);
    zs.avail_out = space;
    while (zs.avail_in != 0 && zs.total_out < space) {
        if (deflate(&zs, Z_NO_FLUSH) != Z_OK) {
            deflateEnd(&zs);
            return -1;
        }
    }
    if (zs.avail_in != 0) {
        deflateEnd(&zs);
        return -1;
    }
    for (;;) {
        // Z_OK here means more output is pending; once the space is used up the next call returns
        // Z_BUF_ERROR, so the loop ends with -1 rather than spinning.
        int rc = deflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) {
            deflateEnd(&zs);
            return -1;
        }
    }
    int written = static_cast<int>(zs.total_out);
    if (deflateEnd(&zs) != Z_OK) return -1;
    return written;
}

int GZipHelper::decompress(void* input, unsigned int length, void* output, unsigned long capacity) {
    if (input == nullptr || length == 0 || output == nullptr) return -1;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, 31) != Z_OK) return -1;
    zs.next_in = static_cast<Bytef*>(input);
    zs.avail_in = length;
    zs.next_out = static_cast<Bytef*>(output);
    zs.avail_out = clipCapacity(capacity);
    // One call with Z_FINISH has to reach the stream's end: with too little room or a cut-off
    // stream it returns something other than Z_STREAM_END, and the result is -1.
    int rc = inflate(&zs, Z_FINISH);
    int restored = static_cast<int>(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? restored : -1;
}

}  // namespace zent::gzipper
