// The upload body: "f_v0001" followed by the gzip stream of the whole file, whose first 16 bytes
// are XORed with a key shared with the log-upload server.
#pragma once

#include <mutex>
#include <string>

namespace zent::loghaul {

extern const char VERSION[7];  // no terminator
extern unsigned char KEY[16];  // from the settings (scramble_key)
extern const std::string TAG;
extern std::mutex generateMutexUpload;

class XorUtils {
public:
    // XORs the first min(length, 16) bytes with KEY; twice restores the data.
    static void encrypt(char* data, int length);
};

class fileUtils {
public:
    // Builds the body into output; returns 7 + gzip length, or -1 (the output is then unusable).
    static int generateUploadFileData(void* input, unsigned int inputLength, char* output,
                                      unsigned long capacity);
    static int getHeadSize();
    static void writeFile(std::string path, const char* data, int length);
};

}  // namespace zent::loghaul

namespace zent::gzipper {

class GZipHelper {
public:
    GZipHelper() = default;
    ~GZipHelper() = default;
    // gzip (RFC 1952) stream of the input; its length, or -1.
    static int compress(void* input, unsigned int length, void* output, unsigned long capacity);
    // Restores a whole gzip stream in one pass; the restored length, or -1.
    static int decompress(void* input, unsigned int length, void* output, unsigned long capacity);
};

}  // namespace zent::gzipper
