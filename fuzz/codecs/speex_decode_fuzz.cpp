// libFuzzer target: the decoding of the device's Speex speech. An even first byte feeds the rest
// as a sequence of frames (each a length byte 0..129 and that many bytes, in a vector of exactly
// that size) to one SpeexDecoder, as the player does for each speech message; an odd first byte
// hands the rest as one run of length-prefixed records to SpeexDecode with the room the second
// byte gives, in narrowband or wideband mode.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "SpeexCodec.h"
#include "speexdeck/speexdeck.h"

namespace {

// libspeex prints a notification to stderr for every corrupt frame, megabytes in a short run. While
// it decodes, stderr points at /dev/null; sanitizer reports always go to the real stderr.
int realStderr = -1;
int devNull = -1;

struct QuietSpeex {
    QuietSpeex() {
        if (devNull >= 0) dup2(devNull, STDERR_FILENO);
    }
    ~QuietSpeex() {
        if (realStderr >= 0) dup2(realStderr, STDERR_FILENO);
    }
};

void frames(const uint8_t* data, size_t size) {
    SpeexDecoder decoder;
    if (decoder.Init() != 0) std::abort();
    size_t at = 0;
    while (at < size) {
        size_t length = data[at++] % 130;
        if (length > size - at) length = size - at;
        std::vector<char> frame(data + at, data + at + length);
        frame.shrink_to_fit();
        at += length;
        unsigned outLen = 1280;
        std::vector<char> pcm;
        {
            QuietSpeex quiet;
            pcm = decoder.DecodeFrame(frame, &outLen);
        }
        if (length < 60) {
            // Refused before anything is read.
            if (!pcm.empty() || outLen != 1280) std::abort();
        } else if (!pcm.empty()) {
            if (pcm.size() != 1220 || (outLen != 0 && outLen != 640)) std::abort();
        }
    }
}

void run(const uint8_t* data, size_t size, bool wideband) {
    if (size < 1) return;
    SpeexCodecHandle* h = nullptr;
    if (SpeexDecodeInit(&h, wideband ? 1 : 0) != 0) std::abort();
    const unsigned frameBytes = wideband ? 640 : 320;
    // 0 to 2550 bytes of room, often not a whole number of frames.
    const unsigned capacity = data[0] * 10u;
    const int length = static_cast<int>(size - 1);
    std::unique_ptr<char[]> in(new char[static_cast<size_t>(length) + 1]);
    std::memcpy(in.get(), data + 1, static_cast<size_t>(length));
    std::unique_ptr<char[]> out(new char[capacity + 1]);
    unsigned outLen = capacity;
    int r;
    {
        QuietSpeex quiet;
        r = SpeexDecode(h, in.get(), length, out.get(), &outLen);
    }
    if (outLen > capacity || outLen % frameBytes != 0) std::abort();
    if (r != 0 && r != SPEEX_WRAP_ERR_BAD_FRAME && r != -1) std::abort();
    if (SpeexDecodeFini(h) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    realStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (realStderr >= 0)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(realStderr)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    if ((data[0] & 1) == 0) {
        frames(data + 1, size - 1);
    } else {
        run(data + 1, size - 1, (data[0] & 2) != 0);
    }
    return 0;
}
