// Real speech as the device sends it: 60-byte wideband Speex frames (quality 7) made with libspeex
// from the codec tests' spoken sentence, and what a fresh decoder makes of them.
#pragma once

#include <speex/speex.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CodecTestSupport.h"

namespace zent::test {

struct SpeexSpeech {
    std::vector<std::vector<char>> frames;
    std::vector<int16_t> pcm;  // 320 samples (640 bytes) per frame
};

// Frames from startSample of the sentence on (by default inside the utterance, so that the frames
// are not silence), as many as the sentence holds up to frames.
inline SpeexSpeech makeSpeexSpeech(size_t frames, size_t startSample = 3200) {
    const auto& input = codecs::speech16k();
    SpeexSpeech s;
    void* enc = speex_encoder_init(&speex_wb_mode);
    void* dec = speex_decoder_init(&speex_wb_mode);
    spx_int32_t q = 7;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    SpeexBits bits;
    speex_bits_init(&bits);
    spx_int16_t in[320], out[320];
    for (size_t k = 0; k < frames && startSample + (k + 1) * 320 <= input.size(); ++k) {
        std::memcpy(in, input.data() + startSample + k * 320, sizeof in);
        speex_bits_reset(&bits);
        speex_encode_int(enc, in, &bits);
        std::vector<char> f(200);
        f.resize(static_cast<size_t>(speex_bits_write(&bits, f.data(), 200)));
        speex_bits_read_from(&bits, f.data(), static_cast<int>(f.size()));
        speex_decode_int(dec, &bits, out);
        s.frames.push_back(f);
        s.pcm.insert(s.pcm.end(), out, out + 320);
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    speex_decoder_destroy(dec);
    return s;
}

}  // namespace zent::test
