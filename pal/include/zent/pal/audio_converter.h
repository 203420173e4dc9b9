// Linear PCM format, channel and rate conversion with a pull model: the caller asks for output
// packets, the converter asks the caller's input procedure for input packets as it needs them.
//
// Formats: signed integer 16, 24 (packed in 3 bytes, or in 4 bytes aligned low or high) and 32
// bits, float 32 bits; little or big endian; interleaved or not; one frame per packet. Channels:
// equal counts pass through, N to 1 averages, 1 to N copies, otherwise channel k takes input
// channel k mod N. Any rate to any rate (libsoxr, high quality: flat within 0.01 dB to 91 % of
// the lower Nyquist frequency; equal rates are not resampled).
//
// The input procedure sets *ioNumberDataPackets to the packets it provides and points ioData's
// buffers at them (valid until it is called again). It may provide more or fewer than asked.
//   - packets > 0: converted; a non-zero status is then returned by the fill call after them;
//   - 0 packets and a non-zero status ("no data now"): the fill call returns that status with the
//     packets it produced so far; the converter stays usable and keeps its state;
//   - 0 packets and status 0: end of input: the fill call returns what it has, including the
//     resampler's tail (possibly nothing), and the converter starts afresh on the next call.
#pragma once

#include "zent/pal/audio_export.h"
#include "zent/pal/audio_types.h"

namespace zent::pal {

struct OpaqueAudioConverter;
using AudioConverterRef = OpaqueAudioConverter*;

using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverterRef converter,
                                                        uint32_t* ioNumberDataPackets,
                                                        AudioBufferList* ioData,
                                                        void** outDataPacketDescription, void* userData);

// kAudioConverterErr_FormatNotSupported for a format outside the list above (or a rate <= 0).
ZENT_PAL_AUDIO_API OSStatus AudioConverterNew(const AudioStreamBasicDescription* sourceFormat,
                                              const AudioStreamBasicDescription* destinationFormat,
                                              AudioConverterRef* outConverter);
ZENT_PAL_AUDIO_API OSStatus AudioConverterDispose(AudioConverterRef converter);
// Drops buffered input and output (the next fill starts afresh).
ZENT_PAL_AUDIO_API OSStatus AudioConverterReset(AudioConverterRef converter);

// Fills outOutputData with up to *ioOutputDataPacketSize packets (and no more than its buffers
// hold), sets *ioOutputDataPacketSize and each buffer's mDataByteSize to what was written.
// outPacketDescription is unused for linear PCM (pass null).
ZENT_PAL_AUDIO_API OSStatus AudioConverterFillComplexBuffer(
    AudioConverterRef converter, AudioConverterComplexInputDataProc inputProc, void* inputProcUserData,
    uint32_t* ioOutputDataPacketSize, AudioBufferList* outOutputData, void* outPacketDescription);

}  // namespace zent::pal
