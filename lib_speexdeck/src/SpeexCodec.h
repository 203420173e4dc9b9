// Speex codec handle and the device frame decoder (internal to speexdeck).
#pragma once

#include <speex/speex_bits.h>

#include <vector>

#include "speexdeck/speexdeck.h"

struct SpeexCodecHandle {
    SpeexBits bits;
    void* state;     // encoder or decoder state, owned
    int frameBytes;  // codec frame size in samples times 2
};

// Turns one 60-byte wideband frame from the device into 640 bytes of 16 kHz PCM.
class SpeexDecoder {
public:
    static constexpr size_t kDeviceFrameBytes = 60;
    static constexpr size_t kPcmVectorBytes = 1220;

    SpeexDecoder() = default;
    ~SpeexDecoder();
    SpeexDecoder(const SpeexDecoder&) = delete;
    SpeexDecoder& operator=(const SpeexDecoder&) = delete;

    // A fresh wideband decoder state; releases an earlier one.
    int Init();
    // Decodes the first 60 bytes of data; *outLen is the capacity on entry and the PCM bytes written
    // on return. An empty vector means the frame was refused or failed.
    std::vector<char> DecodeFrame(std::vector<char>& data, unsigned* outLen);

private:
    SpeexCodecHandle* handle_ = nullptr;
    [[maybe_unused]] int unused_ = 0;
};
