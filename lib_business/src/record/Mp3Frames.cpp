/*
 * Walks a byte buffer from one MPEG audio header to the next and hands out the run of complete
 * frames at its front. Each step adds the length that mp3FrameLength computes from a header, so
 * the buffer has to begin at a frame boundary, which cutting at a frame end preserves.
 */
#include "Mp3Frames.h"

size_t mp3FrameLength(const unsigned char* h) {
    // 11 sync bits, version (0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1), layer (1 Layer III), bit rate
    // index, sample rate index, padding bit.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const unsigned version = (h[1] >> 3) & 3;
    const unsigned layer = (h[1] >> 1) & 3;
    const unsigned rateIndex = h[2] >> 4;
    const unsigned sampleRateIndex = (h[2] >> 2) & 3;
    const unsigned padding = (h[2] >> 1) & 1;
    if (version == 1 || layer != 1 || rateIndex == 0 || rateIndex == 15 || sampleRateIndex == 3) return 0;
    static const unsigned kMpeg1Kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const unsigned kMpeg2Kbps[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const unsigned kMpeg1Hz[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    // Rate index 9 at 44100 Hz in MPEG-1 gives 144000 * 128 / 44100 = 417 after integer division,
    // or 418 with padding.
    const unsigned kbps = mpeg1 ? kMpeg1Kbps[rateIndex] : kMpeg2Kbps[rateIndex];
    unsigned hz = kMpeg1Hz[sampleRateIndex];
    if (version == 2) hz /= 2;
    if (version == 0) hz /= 4;
    // 1152 samples per MPEG-1 frame, 576 per MPEG-2 and -2.5 frame, 8 bits per byte.
    return (mpeg1 ? 144000u : 72000u) * kbps / hz + padding;
}

std::string Mp3FrameSplitter::takeWholeFrames() {
    size_t end = 0;
    // With 1000 bytes of 417-byte frames pending, 834 are returned and 166 stay.
    while (mPending.size() - end >= 4) {
        const size_t length = mp3FrameLength(reinterpret_cast<const unsigned char*>(mPending.data()) + end);
        if (length == 0) {
            end = mPending.size();
            break;
        }
        if (mPending.size() - end < length) break;
        end += length;
    }
    std::string frames = mPending.substr(0, end);
    mPending.erase(0, end);
    return frames;
}
