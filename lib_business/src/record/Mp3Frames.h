// Cuts the MPEG audio stream that the encoder hands out in pieces into whole frames, so that a
// recording file only ever takes whole frames (the encoder's output may end inside a frame).
#pragma once

#include <cstddef>
#include <string>

// Length in bytes of the MPEG-1, -2 or -2.5 Layer III frame whose 4-byte header starts at
// `header`; 0 when those bytes are no such header.
size_t mp3FrameLength(const unsigned char* header);

class Mp3FrameSplitter {
public:
    void push(const unsigned char* data, size_t length) {
        mPending.append(reinterpret_cast<const char*>(data), length);
    }
    // The whole frames gathered so far, taken out; the start of an unfinished frame stays. Bytes
    // that do not begin with a frame header are no stream this can cut, and are passed on as they are.
    std::string takeWholeFrames();
    void clear() { mPending.clear(); }

private:
    std::string mPending;
};
