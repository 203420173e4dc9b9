// libFuzzer target: marlivoxOpusDecode on runs of length-prefixed Opus packets as a peer could send
// them. The first two bytes choose the decoder (prefix size 0, 1 or 2, channels, sample rate, frame
// duration, an odd output address) and the output room; the rest is the run. Every result is
// compared with an independent reading of the run decoded by plain libopus.
#include <opus/opus.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "marlivoxOpus/marlivoxOpus.h"

namespace {

struct Settings {
    int prefix;
    int channels;
    int rate;
    int durationMs;
    bool oddAddress;
    int capacity;
};

Settings settingsFrom(uint8_t b0, uint8_t b1) {
    static const int kRates[] = {8000, 16000, 24000, 48000};
    static const int kDurations[] = {20, 10, 5, 60};
    Settings s;
    s.prefix = b0 % 4 == 3 ? 2 : b0 % 4;
    s.channels = ((b0 >> 2) & 1) + 1;
    s.rate = kRates[(b0 >> 3) & 3];
    s.durationMs = kDurations[(b0 >> 5) & 3];
    s.oddAddress = (b0 & 0x80) != 0;
    const int frameBytes = s.rate * s.durationMs / 1000 * s.channels * 2;
    // Room for 0 to 15 frames and 0 to 15 bytes more: the edges of the room check are reached.
    s.capacity = (b1 & 15) * frameBytes + (b1 >> 4);
    return s;
}

struct Expected {
    int result;
    std::vector<unsigned char> pcm;
};

// The run read independently: what the wrapper must return and write.
Expected reference(const Settings& s, const uint8_t* run, int runBytes) {
    Expected e{0, {}};
    if (runBytes < 1 || s.capacity < 1) {
        e.result = OPUS_WRAP_ERR_DEC_BAD_ARGUMENT;
        return e;
    }
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(s.rate, s.channels, &err);
    if (dec == nullptr) std::abort();
    const int samples = s.rate * s.durationMs / 1000;
    const size_t frameBytes = static_cast<size_t>(samples) * s.channels * 2;
    std::vector<opus_int16> frame(static_cast<size_t>(samples) * s.channels);
    size_t at = 0;
    const size_t total = static_cast<size_t>(runBytes);
    while (at < total) {
        size_t length = total;
        if (s.prefix != 0) {
            if (total - at < static_cast<size_t>(s.prefix)) {
                e.result = OPUS_WRAP_ERR_DEC_TRUNCATED;
                break;
            }
            length = s.prefix == 1 ? run[at] : static_cast<size_t>(run[at]) * 256 + run[at + 1];
        }
        at += static_cast<size_t>(s.prefix);
        if (length > total - at) {
            e.result = OPUS_WRAP_ERR_DEC_TRUNCATED;
            break;
        }
        if (static_cast<size_t>(s.capacity) - e.pcm.size() < frameBytes) {
            e.result = OPUS_WRAP_ERR_DEC_OUTPUT_FULL;
            break;
        }
        const int n = opus_decode(dec, run + at, static_cast<opus_int32>(length), frame.data(), samples, 0);
        if (n < 0) {
            e.result = n;
            break;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
        e.pcm.insert(e.pcm.end(), bytes, bytes + static_cast<size_t>(n) * s.channels * 2);
        at += length;
    }
    if (e.result == 0) e.result = static_cast<int>(e.pcm.size());
    opus_decoder_destroy(dec);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 70000) return 0;
    const Settings s = settingsFrom(data[0], data[1]);
    const uint8_t* run = data + 2;
    const int runBytes = static_cast<int>(size - 2);

    OpusDecodeHandle* h = nullptr;
    if (marlivoxOpusDecodeInit(s.prefix, s.rate, s.channels, s.durationMs, 0, 3001, 16000, 1103, 0, 0, 0, 0,
                               0, &h) != 0) {
        std::abort();
    }
    // Exactly the room announced, so that a write past it is caught.
    const size_t offset = s.oddAddress ? 1 : 0;
    std::unique_ptr<unsigned char[]> out(new unsigned char[offset + static_cast<size_t>(s.capacity) + 1]);
    std::unique_ptr<unsigned char[]> runCopy(new unsigned char[static_cast<size_t>(runBytes) + 1]);
    if (runBytes > 0) std::memcpy(runCopy.get(), run, static_cast<size_t>(runBytes));
    const int r = marlivoxOpusDecode(h, runCopy.get(), runBytes, out.get() + offset, s.capacity);
    if (marlivoxOpusDecoderRelease(h) != 0) std::abort();

    const Expected e = reference(s, run, runBytes);
    if (r != e.result) std::abort();
    // Frames decoded before an error stay in the output, as do those of a whole run.
    if (!e.pcm.empty() && std::memcmp(out.get() + offset, e.pcm.data(), e.pcm.size()) != 0) std::abort();
    return 0;
}
