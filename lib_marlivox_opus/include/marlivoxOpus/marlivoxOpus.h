// Opus packet wrapper: PCM in, consecutive length-prefixed Opus packets out, and back.
// Plain C interface with unmangled names; every failure is a negative code (see below), and
// any other negative result is a libopus error code passed through unchanged.
#pragma once

#define MARLIVOX_OPUS_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct OpusEncoder;
struct OpusDecoder;

#define OPUS_WRAP_ERR_ENC_NULL_HANDLE (-1000)
#define OPUS_WRAP_ERR_ENC_BAD_ARGUMENT (-1001)
#define OPUS_WRAP_ERR_ENC_PACKET_TOO_LONG (-1002)
#define OPUS_WRAP_ERR_ENC_OUTPUT_FULL (-1003)
#define OPUS_WRAP_ERR_DEC_NULL_HANDLE (-2000)
#define OPUS_WRAP_ERR_DEC_BAD_ARGUMENT (-2001)
#define OPUS_WRAP_ERR_DEC_TRUNCATED (-2002)
#define OPUS_WRAP_ERR_DEC_OUTPUT_FULL (-2003)

// One continuous encoded stream. Created by marlivoxOpusEncodeInit, owned by the caller, freed
// by marlivoxOpusEncoderRelease.
typedef struct OpusEncodeHandle {
    struct OpusEncoder* encoder;
    int prefixSize;  // bytes of length before each packet: 0, 1 or 2 (big-endian)
    int sampleRate;
    int bitRate;
    int channels;
    int frameDurationMs;
} OpusEncodeHandle;

typedef struct OpusDecodeHandle {
    struct OpusDecoder* decoder;
    int prefixSize;
    int sampleRate;
    int channels;
    int frameDurationMs;
} OpusDecodeHandle;

// Returns 0 and stores the new handle, or the libopus error (OPUS_BAD_ARG for a prefix size
// other than 0, 1 or 2, OPUS_ALLOC_FAIL when the handle cannot be allocated); *handle is then
// left unchanged.
MARLIVOX_OPUS_API int marlivoxOpusEncodeInit(int prefixSize, int bitRate, int sampleRate, int channels,
                                             int application, int frameDurationMs, int complexity, int signal,
                                             int bandwidth, int vbr, int vbrConstraint, int inbandFec,
                                             int dtx, int packetLossPercent, OpusEncodeHandle** handle);

// Encodes pcmBytes of interleaved 16-bit PCM, one packet per frame (the last frame is padded with
// silence). Returns the bytes written to out, prefixes included, or an error code; packets stored
// before an error stay in out, and nothing is written at or beyond out + outCapacity.
MARLIVOX_OPUS_API int marlivoxOpusEncode(OpusEncodeHandle* handle, const void* pcm, int pcmBytes,
                                         unsigned char* out, int outCapacity);

MARLIVOX_OPUS_API int marlivoxOpusEncoderRelease(OpusEncodeHandle* handle);

MARLIVOX_OPUS_API int marlivoxOpusDecodeInit(int prefixSize, int sampleRate, int channels,
                                             int frameDurationMs, int complexity, int signal, int bitRate,
                                             int bandwidth, int vbr, int vbrConstraint, int inbandFec,
                                             int dtx, int packetLossPercent, OpusDecodeHandle** handle);

// Decodes a run of prefixed packets into PCM. Returns the PCM bytes written, or an error code.
MARLIVOX_OPUS_API int marlivoxOpusDecode(OpusDecodeHandle* handle, const unsigned char* data, int dataBytes,
                                         void* pcmOut, int outCapacity);

MARLIVOX_OPUS_API int marlivoxOpusDecoderRelease(OpusDecodeHandle* handle);

#ifdef __cplusplus
}
#endif
