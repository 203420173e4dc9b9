// Opus packet wrapper over libopus: one packet per frame, each behind a 0-, 1- or 2-byte length.
#include "marlivoxOpus/marlivoxOpus.h"

#include <opus/opus.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "OpusWrapInternal.h"

namespace marlivox::detail {
namespace {

// Lets unique_ptr free the encoder through libopus on each early return of encodeInit.
struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct DecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

bool validPrefix(int prefixSize) { return prefixSize >= 0 && prefixSize <= 2; }

// Samples per channel in one frame; 0 when the settings give no usable frame (libopus then
// refuses the call with OPUS_BAD_ARG).
int samplesPerFrame(int sampleRate, int frameDurationMs) {
    // Multiplied in 64 bits so that large settings cannot overflow: 16000 Hz and 20 ms give 320
    // samples.
    long long n = static_cast<long long>(sampleRate) * frameDurationMs / 1000;
    // The upper bound keeps samples * channels * 2 within an int for the one or two channels that
    // the callers accept. Negative settings end up as 0 too.
    return n > 0 && n <= INT32_MAX / 16 ? static_cast<int>(n) : 0;
}

}  // namespace

long long longestPacket(int prefixSize) {
    switch (prefixSize) {
        case 1:
            return 255;
        case 2:
            return 65535;
        default:
            // Prefix 0 has no length field to overflow. This is the largest int, so the size check
            // in marlivoxOpusEncode never trips for it.
            return 2147483647;
    }
}

// Checks the arguments, creates and configures the encoder, then allocates the handle, and stores
// it in *handle only as the last step. frameDurationMs is not checked here: an unusable value
// shows up as OPUS_BAD_ARG from marlivoxOpusEncode.
int encodeInit(HandleAlloc alloc, int prefixSize, int bitRate, int sampleRate, int channels, int application,
               int frameDurationMs, int complexity, int signal, int bandwidth, int vbr, int vbrConstraint,
               int inbandFec, int dtx, int packetLossPercent, OpusEncodeHandle** handle) {
    // Other prefix sizes have no packet layout; refuse them rather than make runs nobody can split.
    if (!validPrefix(prefixSize) || handle == nullptr) return OPUS_BAD_ARG;
    int error = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderDeleter> enc(
        opus_encoder_create(sampleRate, channels, application, &error));
    if (error != OPUS_OK) return error;
    if (!enc) return OPUS_ALLOC_FAIL;
    // A setting libopus refuses keeps its default.
    opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(bitRate));
    opus_encoder_ctl(enc.get(), OPUS_SET_BANDWIDTH(bandwidth));
    opus_encoder_ctl(enc.get(), OPUS_SET_VBR(vbr));
    opus_encoder_ctl(enc.get(), OPUS_SET_VBR_CONSTRAINT(vbrConstraint));
    opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(complexity));
    opus_encoder_ctl(enc.get(), OPUS_SET_INBAND_FEC(inbandFec));
    opus_encoder_ctl(enc.get(), OPUS_SET_DTX(dtx));
    opus_encoder_ctl(enc.get(), OPUS_SET_PACKET_LOSS_PERC(packetLossPercent));
    opus_encoder_ctl(enc.get(), OPUS_SET_SIGNAL(signal));

    auto* h = static_cast<OpusEncodeHandle*>(alloc(sizeof(OpusEncodeHandle)));
    if (h == nullptr) return OPUS_ALLOC_FAIL;  // the encoder goes with enc
    // Ownership moves to the handle only now that nothing can fail any more. The memory comes
    // uninitialised from alloc, so each field of the struct has to be assigned here.
    h->encoder = enc.release();
    h->prefixSize = prefixSize;
    h->sampleRate = sampleRate;
    // This is the requested rate; if libopus refused it above, the encoder runs at its default
    // instead.
    h->bitRate = bitRate;
    h->channels = channels;
    h->frameDurationMs = frameDurationMs;
    *handle = h;
    return OPUS_OK;
}

// Follows the same order as encodeInit, with dec owning the decoder until the handle exists.
int decodeInit(HandleAlloc alloc, int prefixSize, int sampleRate, int channels, int frameDurationMs,
               int complexity, int signal, int bitRate, int bandwidth, int vbr, int vbrConstraint,
               int inbandFec, int dtx, int packetLossPercent, OpusDecodeHandle** handle) {
    if (!validPrefix(prefixSize) || handle == nullptr) return OPUS_BAD_ARG;
    int error = OPUS_OK;
    std::unique_ptr<OpusDecoder, DecoderDeleter> dec(opus_decoder_create(sampleRate, channels, &error));
    if (error != OPUS_OK) return error;
    if (!dec) return OPUS_ALLOC_FAIL;
    // The decoder answers most of these with OPUS_UNIMPLEMENTED; they are sent all the same so
    // that both ends of a link are configured from one list of settings.
    opus_decoder_ctl(dec.get(), OPUS_SET_BITRATE(bitRate));
    opus_decoder_ctl(dec.get(), OPUS_SET_BANDWIDTH(bandwidth));
    opus_decoder_ctl(dec.get(), OPUS_SET_VBR(vbr));
    opus_decoder_ctl(dec.get(), OPUS_SET_VBR_CONSTRAINT(vbrConstraint));
    opus_decoder_ctl(dec.get(), OPUS_SET_COMPLEXITY(complexity));
    opus_decoder_ctl(dec.get(), OPUS_SET_INBAND_FEC(inbandFec));
    opus_decoder_ctl(dec.get(), OPUS_SET_FORCE_CHANNELS(channels));
    opus_decoder_ctl(dec.get(), OPUS_SET_DTX(dtx));
    opus_decoder_ctl(dec.get(), OPUS_SET_PACKET_LOSS_PERC(packetLossPercent));
    opus_decoder_ctl(dec.get(), OPUS_SET_SIGNAL(signal));

    auto* h = static_cast<OpusDecodeHandle*>(alloc(sizeof(OpusDecodeHandle)));
    if (h == nullptr) return OPUS_ALLOC_FAIL;
    h->decoder = dec.release();
    h->prefixSize = prefixSize;
    h->sampleRate = sampleRate;
    h->channels = channels;
    h->frameDurationMs = frameDurationMs;
    *handle = h;
    return OPUS_OK;
}

}  // namespace marlivox::detail

using marlivox::detail::longestPacket;

extern "C" {

int marlivoxOpusEncodeInit(int prefixSize, int bitRate, int sampleRate, int channels, int application,
                           int frameDurationMs, int complexity, int signal, int bandwidth, int vbr,
                           int vbrConstraint, int inbandFec, int dtx, int packetLossPercent,
                           OpusEncodeHandle** handle) {
    // std::malloc matches the std::free in marlivoxOpusEncoderRelease.
    return marlivox::detail::encodeInit(std::malloc, prefixSize, bitRate, sampleRate, channels, application,
                                        frameDurationMs, complexity, signal, bandwidth, vbr, vbrConstraint,
                                        inbandFec, dtx, packetLossPercent, handle);
}

// Cuts the PCM into frames, encodes each into scratch memory and copies it to out behind its
// length. The encoder keeps its state between calls, so the calls for one stream must come in
// order and not overlap. Padding happens at the end of each call, so every call but the last
// should bring whole frames, or silence lands inside the stream.
int marlivoxOpusEncode(OpusEncodeHandle* handle, const void* pcm, int pcmBytes, unsigned char* out,
                       int outCapacity) {
    if (handle == nullptr || handle->encoder == nullptr) return OPUS_WRAP_ERR_ENC_NULL_HANDLE;
    if (pcm == nullptr || pcmBytes < 1 || out == nullptr || outCapacity < 1)
        return OPUS_WRAP_ERR_ENC_BAD_ARGUMENT;
    if (handle->prefixSize < 0 || handle->prefixSize > 2) return OPUS_BAD_ARG;
    const int channels = handle->channels;
    const int samples = marlivox::detail::samplesPerFrame(handle->sampleRate, handle->frameDurationMs);
    if (samples == 0 || channels < 1 || channels > 2) return OPUS_BAD_ARG;
    // Two bytes per sample: 320 samples make 640 bytes in mono and 1280 in stereo.
    const int frameBytes = samples * channels * 2;

    // The frame is copied into aligned scratch memory: the caller's PCM may sit at any address,
    // and the last frame is padded with silence.
    std::vector<opus_int16> frame(static_cast<size_t>(samples) * channels);
    std::vector<unsigned char> packet(static_cast<size_t>(frameBytes));
    const auto* src = static_cast<const unsigned char*>(pcm);
    const int prefix = handle->prefixSize;
    int written = 0;
    for (int position = 0; pcmBytes - position > 0;) {
        const int take = pcmBytes - position < frameBytes ? pcmBytes - position : frameBytes;
        std::memcpy(frame.data(), src + position, static_cast<size_t>(take));
        // With 640-byte frames, 1000 bytes of PCM leave 360 for the second pass; the other 280 are
        // cleared, as they still hold samples of the first frame.
        if (take < frameBytes) {
            std::memset(reinterpret_cast<unsigned char*>(frame.data()) + take, 0,
                        static_cast<size_t>(frameBytes - take));
        }
        // The sample count is per channel, while the last argument is the room in bytes, so a
        // packet never grows beyond the size of the raw frame.
        const int r = opus_encode(handle->encoder, frame.data(), samples, packet.data(), frameBytes);
        if (r < 0) return r;
        position += take;
        // A 300-byte packet behind a 1-byte prefix would be announced as 44, and the decoder would
        // lose its place in the run.
        if (r > longestPacket(prefix)) return OPUS_WRAP_ERR_ENC_PACKET_TOO_LONG;
        // Checked before the prefix is written, so a packet goes out whole or not at all. The sum
        // is made in 64 bits because written may be close to the int limit.
        if (static_cast<long long>(written) + prefix + r > outCapacity) return OPUS_WRAP_ERR_ENC_OUTPUT_FULL;
        if (prefix == 1) {
            out[written] = static_cast<unsigned char>(r);
        } else if (prefix == 2) {
            // High byte first: 300 is stored as 1 and 44, and marlivoxOpusDecode rebuilds it as 1
            // * 256 + 44.
            out[written] = static_cast<unsigned char>(r >> 8);
            out[written + 1] = static_cast<unsigned char>(r & 0xFF);
        }
        std::memcpy(out + written + prefix, packet.data(), static_cast<size_t>(r));
        written += prefix + r;
    }
    return written;
}

// Frees the encoder first, then the handle that points to it. The caller's pointer is invalid
// afterwards and must not be passed in again.
int marlivoxOpusEncoderRelease(OpusEncodeHandle* handle) {
    if (handle == nullptr) return OPUS_WRAP_ERR_ENC_NULL_HANDLE;
    if (handle->encoder != nullptr) opus_encoder_destroy(handle->encoder);
    handle->encoder = nullptr;
    std::free(handle);
    return OPUS_OK;
}

int marlivoxOpusDecodeInit(int prefixSize, int sampleRate, int channels, int frameDurationMs, int complexity,
                           int signal, int bitRate, int bandwidth, int vbr, int vbrConstraint, int inbandFec,
                           int dtx, int packetLossPercent, OpusDecodeHandle** handle) {
    return marlivox::detail::decodeInit(std::malloc, prefixSize, sampleRate, channels, frameDurationMs,
                                        complexity, signal, bitRate, bandwidth, vbr, vbrConstraint, inbandFec,
                                        dtx, packetLossPercent, handle);
}

// Walks the run packet by packet: read the length, check input and room, decode, advance. The
// decoder keeps its state between packets, so they must arrive in stream order. The prefix size
// has to match the encoder's, since nothing in the data tells it.
int marlivoxOpusDecode(OpusDecodeHandle* handle, const unsigned char* data, int dataBytes, void* pcmOut,
                       int outCapacity) {
    if (handle == nullptr || handle->decoder == nullptr) return OPUS_WRAP_ERR_DEC_NULL_HANDLE;
    if (data == nullptr || dataBytes < 1 || pcmOut == nullptr || outCapacity < 1) {
        return OPUS_WRAP_ERR_DEC_BAD_ARGUMENT;
    }
    if (handle->prefixSize < 0 || handle->prefixSize > 2) return OPUS_BAD_ARG;
    const int channels = handle->channels;
    const int samples = marlivox::detail::samplesPerFrame(handle->sampleRate, handle->frameDurationMs);
    if (samples == 0 || channels < 1 || channels > 2) return OPUS_BAD_ARG;
    const int frameBytes = samples * channels * 2;
    const int prefix = handle->prefixSize;
    auto* out = static_cast<unsigned char*>(pcmOut);
    int written = 0;
    for (int position = 0; dataBytes - position > 0;) {
        int length;
        if (prefix == 0) {
            // Without a prefix there are no packet borders, so the whole input is taken as one
            // packet and the loop runs once.
            length = dataBytes;
        } else {
            // Both prefix bytes must be present before data[position + 1] is read.
            if (dataBytes - position < prefix) return OPUS_WRAP_ERR_DEC_TRUNCATED;
            length = prefix == 1 ? data[position] : (data[position] << 8) | data[position + 1];
        }
        position += prefix;
        // A length that points past the input is refused before libopus sees it: at position 2 of
        // 10 bytes, a length of 9 would end at 11.
        if (static_cast<long long>(position) + length > dataBytes) return OPUS_WRAP_ERR_DEC_TRUNCATED;
        // Room for a full frame is required even if the packet decodes to less. With 640-byte
        // frames and a capacity of 1000, the second packet fails here; the PCM of the first is
        // already in pcmOut, but its size is not returned.
        if (outCapacity - written < frameBytes) return OPUS_WRAP_ERR_DEC_OUTPUT_FULL;
        // The room check above guarantees a whole frame fits; libopus writes 16-bit samples, so an
        // odd address is handled through an aligned frame.
        const bool aligned = reinterpret_cast<std::uintptr_t>(out + written) % alignof(opus_int16) == 0;
        int n;
        if (aligned) {
            n = opus_decode(handle->decoder, data + position, length,
                            reinterpret_cast<opus_int16*>(out + written), samples, 0);
        } else {
            std::vector<opus_int16> frame(static_cast<size_t>(samples) * channels);
            // The closing 0 asks for normal decoding, not for recovery of a lost frame from error
            // correction data.
            n = opus_decode(handle->decoder, data + position, length, frame.data(), samples, 0);
            if (n > 0) std::memcpy(out + written, frame.data(), static_cast<size_t>(n) * channels * 2);
        }
        // A packet that holds more than samples per channel ends here with a libopus error, so
        // frameDurationMs must cover the longest packet in the stream.
        if (n < 0) return n;
        // n counts samples per channel, so 320 in stereo are 1280 bytes.
        const int decodedBytes = n * channels * 2;
        if (decodedBytes > frameBytes) return OPUS_WRAP_ERR_DEC_OUTPUT_FULL;
        written += decodedBytes;
        position += length;
    }
    return written;
}

// Works like marlivoxOpusEncoderRelease: a handle without a decoder is still freed, and null is
// reported as an error.
int marlivoxOpusDecoderRelease(OpusDecodeHandle* handle) {
    if (handle == nullptr) return OPUS_WRAP_ERR_DEC_NULL_HANDLE;
    if (handle->decoder != nullptr) opus_decoder_destroy(handle->decoder);
    handle->decoder = nullptr;
    std::free(handle);
    return OPUS_OK;
}

}  // extern "C"
