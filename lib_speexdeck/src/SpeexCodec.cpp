// The Speex codec layer: frame runs in and out of libspeex's wideband or narrowband codec.
#include "SpeexCodec.h"

#include <speex/speex.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "logger/logger.h"

namespace {

// The most speex_bits_write may put out for one encoded frame in SpeexEncode.
constexpr int kScratchPacketBytes = 200;
constexpr int kScratchPcmSamples = 320;  // one wideband frame; narrowband frames are half of it

const char* const kDecoderTag = "[SpeexDecoder]";

using StateInit = void* (*)(const SpeexMode*);
using StateDestroy = void (*)(void*);
using StateCtl = int (*)(void*, int, void*);

// The shared body of both init calls: encoder and decoder differ only in the three libspeex
// functions passed in. *out is cleared first and set only once the handle is complete, so after a
// failure the caller holds null and has nothing to release.
int codecInit(SpeexCodecHandle** out, short wideband, StateInit init, StateDestroy destroy, StateCtl ctl) {
    if (out == nullptr) return SPEEX_WRAP_ERR_NULL_ARGUMENT;
    *out = nullptr;
    auto* h = new (std::nothrow) SpeexCodecHandle{};
    if (h == nullptr) return SPEEX_WRAP_ERR_ALLOC;
    speex_bits_init(&h->bits);
    h->state = init(wideband != 0 ? &speex_wb_mode : &speex_nb_mode);
    if (h->state == nullptr) {
        speex_bits_destroy(&h->bits);
        delete h;
        return -1;
    }
    spx_int32_t frameSize = 0;
    int r = ctl(h->state, SPEEX_GET_FRAME_SIZE, &frameSize);
    // Frames larger than the scratch area cannot come from these two modes; refuse them anyway.
    if (r == 0 && (frameSize <= 0 || frameSize > kScratchPcmSamples)) r = -1;
    if (r != 0) {
        destroy(h->state);
        speex_bits_destroy(&h->bits);
        delete h;
        return r;
    }
    // 16-bit samples: 320 wideband samples make 640 bytes, 160 narrowband samples make 320.
    h->frameBytes = frameSize * 2;
    *out = h;
    return 0;
}

// Takes the destroy function that matches the handle's init. A handle without a state is refused
// and not deleted, so it still belongs to the caller.
int codecFini(SpeexCodecHandle* handle, StateDestroy destroy) {
    if (handle == nullptr) return SPEEX_WRAP_ERR_NULL_ARGUMENT;
    if (handle->state == nullptr) return SPEEX_WRAP_ERR_NO_CODEC;
    speex_bits_destroy(&handle->bits);
    destroy(handle->state);
    handle->state = nullptr;
    delete handle;
    return 0;
}

}  // namespace

extern "C" {

int SpeexEncodeInit(SpeexCodecHandle** out, short wideband) {
    return codecInit(out, wideband, speex_encoder_init, speex_encoder_destroy, speex_encoder_ctl);
}

int SpeexDecodeInit(SpeexCodecHandle** out, short wideband) {
    return codecInit(out, wideband, speex_decoder_init, speex_decoder_destroy, speex_decoder_ctl);
}

int SpeexEncodeFini(SpeexCodecHandle* handle) { return codecFini(handle, speex_encoder_destroy); }

int SpeexDecodeFini(SpeexCodecHandle* handle) { return codecFini(handle, speex_decoder_destroy); }

// *outLen is the room on entry and the bytes written on return; the early returns leave it as it
// was. Packets are laid end to end without length bytes, so a caller must add one before each
// packet to get a run that SpeexDecode can read.
int SpeexEncode(SpeexCodecHandle* handle, const void* pcm, int pcmBytes, void* out, int* outLen,
                short quality) {
    if (handle == nullptr) return SPEEX_WRAP_ERR_NULL_ARGUMENT;
    if (handle->state == nullptr) return SPEEX_WRAP_ERR_NO_CODEC;
    if (outLen == nullptr || (pcm == nullptr && pcmBytes > 0) || out == nullptr)
        return SPEEX_WRAP_ERR_NULL_ARGUMENT;
    spx_int32_t q = std::clamp<int>(quality, 0, 10);
    const int r = speex_encoder_ctl(handle->state, SPEEX_SET_QUALITY, &q);
    if (r != 0) return r;

    const int capacity = *outLen;
    const int frameBytes = handle->frameBytes;
    const auto* src = static_cast<const unsigned char*>(pcm);
    auto* dst = static_cast<char*>(out);
    // libspeex takes a writable, aligned frame; the caller's PCM may be neither.
    spx_int16_t frame[kScratchPcmSamples];
    char packet[kScratchPacketBytes];
    int result = 0;
    int written = 0;
    // Only whole frames are encoded: 1300 bytes of wideband PCM give two packets, and the last 20
    // bytes are ignored.
    for (int position = 0; pcmBytes - position >= frameBytes; position += frameBytes) {
        std::memcpy(frame, src + position, static_cast<size_t>(frameBytes));
        // The bit buffer gathers what is written to it; without the reset each packet would begin
        // with the frames before it.
        speex_bits_reset(&handle->bits);
        speex_encode_int(handle->state, frame, &handle->bits);
        const int n = speex_bits_write(&handle->bits, packet, kScratchPacketBytes);
        // One byte more than the packet needs must be free: with 60-byte packets and room for 120,
        // the second would need 60 + 60 + 1 = 121 and is refused. The sum is taken in long long so
        // that it cannot overflow.
        if (static_cast<long long>(written) + n + 1 > capacity) {
            result = SPEEX_WRAP_ERR_OUTPUT_FULL;
            break;
        }
        std::memcpy(dst + written, packet, static_cast<size_t>(n));
        written += n;
    }
    *outLen = written;
    return result;
}

// Reads a run of frames, each behind one length byte. A bad frame ends the run, but the PCM of the
// frames before it stays in pcmOut and is counted in *outLen, whatever the result code.
int SpeexDecode(SpeexCodecHandle* handle, const char* data, int length, char* pcmOut, unsigned* outLen) {
    if (handle == nullptr) return SPEEX_WRAP_ERR_NULL_ARGUMENT;
    if (handle->state == nullptr) return SPEEX_WRAP_ERR_NO_CODEC;
    if (outLen == nullptr || (data == nullptr && length > 0) || pcmOut == nullptr)
        return SPEEX_WRAP_ERR_NULL_ARGUMENT;
    const unsigned capacity = *outLen;
    const unsigned frameBytes = static_cast<unsigned>(handle->frameBytes);
    spx_int16_t frame[kScratchPcmSamples];
    int result = 0;
    unsigned written = 0;
    for (int position = 0; position < length;) {
        // Read as signed on every platform, so a frame has at most 127 bytes, and 0x80 to 0xFF
        // turn negative and are refused below.
        const int frameLength = static_cast<signed char>(data[position]);
        ++position;
        if (frameLength <= 0 || frameLength > length - position) {
            result = SPEEX_WRAP_ERR_BAD_FRAME;
            break;
        }
        speex_bits_read_from(&handle->bits, data + position, frameLength);
        position += frameLength;
        const int r = speex_decode_int(handle->state, &handle->bits, frame);
        // libspeex's code for a corrupt stream is reported as a bad frame; its other codes go to
        // the caller unchanged.
        if (r == -2) {
            result = SPEEX_WRAP_ERR_BAD_FRAME;
            break;
        }
        if (r != 0) {
            result = r;
            break;
        }
        // Not an error: the result stays 0, and only *outLen shows that frames are absent.
        if (static_cast<unsigned long long>(written) + frameBytes > capacity) break;  // no room: dropped
        std::memcpy(pcmOut + written, frame, frameBytes);
        written += frameBytes;
    }
    *outLen = written;
    return result;
}

}  // extern "C"

SpeexDecoder::~SpeexDecoder() {
    if (handle_ != nullptr) SpeexDecodeFini(handle_);
    handle_ = nullptr;
}

// The earlier handle goes first, so a failed Init leaves no decoder at all, and DecodeFrame then
// fails with SPEEX_WRAP_ERR_NULL_ARGUMENT.
int SpeexDecoder::Init() {
    if (handle_ != nullptr) {
        SpeexDecodeFini(handle_);
        handle_ = nullptr;
    }
    const int r = SpeexDecodeInit(&handle_, 1);
    if (r != 0) handle_ = nullptr;
    return r;
}

// Wraps the frame as a run of one for SpeexDecode. The vector returned keeps its full size with
// zeros after the PCM, so only *outLen tells how much is sound; it can be 0 beside a vector that
// is not empty, when the room was too small.
std::vector<char> SpeexDecoder::DecodeFrame(std::vector<char>& data, unsigned* outLen) {
    if (data.size() < kDeviceFrameBytes || outLen == nullptr) return {};
    std::vector<char> run(kDeviceFrameBytes + 1);
    run[0] = static_cast<char>(kDeviceFrameBytes);
    std::memcpy(run.data() + 1, data.data(), kDeviceFrameBytes);
    std::vector<char> pcm(kPcmVectorBytes, 0);
    ZENTLOG::logINFO(kDecoderTag, "[speexdeck] DecodeFrame speex_format_data.size = %d, speex_len= %d",
                     static_cast<int>(run.size()), static_cast<int>(run.size()));
    // Callers pass more capacity than the vector holds; the decoder is only ever told the smaller.
    unsigned len = std::min<unsigned>(*outLen, static_cast<unsigned>(pcm.size()));
    const int r = SpeexDecode(handle_, run.data(), static_cast<int>(run.size()), pcm.data(), &len);
    // Without a decoder the length stays as the caller gave it.
    if (r != SPEEX_WRAP_ERR_NULL_ARGUMENT && r != SPEEX_WRAP_ERR_NO_CODEC) *outLen = len;
    if (r != 0) {
        ZENTLOG::logERROR(kDecoderTag, "[speexdeck] DecodeFrame something wrong~~ code: %d", r);
        return {};
    }
    return pcm;
}
