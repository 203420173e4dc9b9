/*
 * Converts linear PCM between sample layouts, channel counts and rates, pulling its input on
 * demand. AudioConverterNew turns both formats into a Layout and makes a soxr resampler only when
 * the rates differ. AudioConverterFillComplexBuffer first delivers floats left in pending, then
 * asks the input procedure for more; take decodes and mixes that input, resample appends the
 * result to pending, and the loop encodes it into the caller's buffers. pending, the resampler and
 * the work buffers live on between calls, so one converter serves one stream, and calls on it must
 * not overlap because it holds no lock.
 */
#include "zent/pal/audio_converter.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "converter_faults.h"

namespace zent::pal {
namespace {

// Atomic because a hook may be set on one thread while converters run on others.
std::atomic<detail::ConverterFaultHook> faultHook{nullptr};

OSStatus scriptedFault(detail::ConverterCall call) {
    // Loaded once, so the null test and the call see the same pointer even if the hook changes in
    // between.
    detail::ConverterFaultHook hook = faultHook.load();
    return hook ? hook(call) : kAudioHardwareNoError;
}

enum class SampleKind { Int16, Int24Packed, Int24In32Low, Int32, Float32 };

// A format reduced to what the sample loops need. Frame sizes are per buffer: stereo float is one
// buffer with 8-byte frames when interleaved, and two buffers with 4-byte frames when not.
struct Layout {
    SampleKind kind;
    uint32_t sampleBytes;  // bytes of one sample of one channel
    uint32_t channels;
    bool bigEndian;
    bool nonInterleaved;
    double rate;
    uint32_t frameBytes() const { return nonInterleaved ? sampleBytes : sampleBytes * channels; }
    uint32_t buffers() const { return nonInterleaved ? channels : 1; }
};

// Accepts signed integers of 16, 24 or 32 bits and 32-bit float, with one frame per packet. out is
// written only on success, so a false return leaves it as it was.
bool layoutOf(const AudioStreamBasicDescription& f, Layout& out) {
    // The rate test is written as !(rate > 0) so that NaN fails too; a zero rate would break the
    // ratio taken in AudioConverterNew.
    if (f.mFormatID != kAudioFormatLinearPCM || f.mFramesPerPacket != 1 || f.mChannelsPerFrame == 0 ||
        !(f.mSampleRate > 0) || !std::isfinite(f.mSampleRate))
        return false;
    bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
    bool nonInterleaved = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    uint32_t perChannel = nonInterleaved ? f.mBytesPerFrame : f.mBytesPerFrame / f.mChannelsPerFrame;
    // Without this, 5 bytes for 2 channels would divide down to 2 per channel and pass as 16-bit.
    if (!nonInterleaved && f.mBytesPerFrame % f.mChannelsPerFrame) return false;
    if (f.mBytesPerPacket != f.mBytesPerFrame) return false;
    Layout l{};
    l.channels = f.mChannelsPerFrame;
    l.bigEndian = f.mFormatFlags & kAudioFormatFlagIsBigEndian;
    l.nonInterleaved = nonInterleaved;
    l.rate = f.mSampleRate;
    l.sampleBytes = perChannel;
    if (isFloat) {
        if (f.mBitsPerChannel != 32 || perChannel != 4) return false;
        l.kind = SampleKind::Float32;
    } else {
        if (!(f.mFormatFlags & kAudioFormatFlagIsSignedInteger)) return false;
        if (f.mBitsPerChannel == 16 && perChannel == 2) {
            l.kind = SampleKind::Int16;
        } else if (f.mBitsPerChannel == 24 && perChannel == 3) {
            l.kind = SampleKind::Int24Packed;
        } else if (f.mBitsPerChannel == 24 && perChannel == 4) {
            // Aligned high is a 32-bit sample whose low byte is zero.
            l.kind = (f.mFormatFlags & kAudioFormatFlagIsAlignedHigh) ? SampleKind::Int32
                                                                      : SampleKind::Int24In32Low;
        } else if (f.mBitsPerChannel == 32 && perChannel == 4) {
            l.kind = SampleKind::Int32;
        } else {
            return false;
        }
    }
    out = l;
    return true;
}

uint32_t readUnsigned(const uint8_t* p, uint32_t bytes, bool big) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        uint32_t b = big ? p[i] : p[bytes - 1 - i];
        v = (v << 8) | b;
    }
    return v;
}

void writeUnsigned(uint8_t* p, uint32_t v, uint32_t bytes, bool big) {
    for (uint32_t i = 0; i < bytes; ++i) {
        uint8_t b = uint8_t(v >> (8 * i));
        if (big) {
            p[bytes - 1 - i] = b;
        } else {
            p[i] = b;
        }
    }
}

// Integers are divided by the size of their negative range, so a 16-bit -32768 becomes exactly
// -1.0 and 32767 stays just below 1.0.
float decodeSample(const uint8_t* p, const Layout& l) {
    uint32_t u = readUnsigned(p, l.sampleBytes, l.bigEndian);
    switch (l.kind) {
        case SampleKind::Int16:
            return float(int16_t(uint16_t(u))) / 32768.0f;
        case SampleKind::Int24Packed:
        case SampleKind::Int24In32Low: {
            // The left shift drops whatever a four-byte container held in its top byte and moves
            // bit 23 to the sign place: 0x00FFFFFF becomes 0xFFFFFF00, then -1.
            int32_t v = int32_t(u << 8) >> 8;  // sign-extend 24 bits
            return float(v) / 8388608.0f;
        }
        case SampleKind::Int32:
            return float(double(int32_t(u)) / 2147483648.0);
        case SampleKind::Float32: {
            float f;
            std::memcpy(&f, &u, 4);
            return f;
        }
    }
    return 0;
}

// The layouts sound servers hand out (16-bit and float, little-endian, interleaved) take a direct
// path; the others go sample by sample through decodeSample and encodeSample. Both give the same
// values.
bool isDirect(const Layout& l) {
    // The direct paths copy bytes as they lie, so they rely on a little-endian host.
    return !l.bigEndian && !l.nonInterleaved &&
           (l.kind == SampleKind::Int16 || l.kind == SampleKind::Float32);
}

// Decodes count samples of a direct layout into floats.
void decodeDirect(const uint8_t* p, size_t count, SampleKind kind, float* out) {
    if (kind == SampleKind::Int16) {
        for (size_t i = 0; i < count; ++i) {
            int16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            out[i] = float(v) / 32768.0f;
        }
    } else {
        std::memcpy(out, p, count * 4);
    }
}

// Encodes count floats into a direct layout: as encodeSample does, rounded to nearest, clamped,
// a broken sample as silence.
void encodeDirect(const float* in, size_t count, SampleKind kind, uint8_t* p) {
    if (kind == SampleKind::Int16) {
        for (size_t i = 0; i < count; ++i) {
            float x = in[i];
            // Rounding and clamping come before the cast so that it stays in range: 1.0 scales to
            // 32768 and is held to 32767.
            float v = std::isnan(x) ? 0.0f : std::clamp(std::nearbyint(x * 32768.0f), -32768.0f, 32767.0f);
            int16_t s = int16_t(v);
            std::memcpy(p + 2 * i, &s, 2);
        }
    } else {
        std::memcpy(p, in, count * 4);
    }
}

// Undoes decodeSample with the same scale for each kind, so an integer sample of up to 24 bits
// survives the round trip unchanged.
void encodeSample(uint8_t* p, float x, const Layout& l) {
    uint32_t u = 0;
    // Works in double because a float cannot hold the upper bound 2147483647 exactly. The clamp
    // keeps the narrowing casts below in range, for infinities too.
    auto toInt = [&](double scale, double lo, double hi) {
        if (std::isnan(x)) return int64_t(0);  // a broken sample plays as silence
        double v = std::nearbyint(double(x) * scale);
        return int64_t(std::clamp(v, lo, hi));
    };
    switch (l.kind) {
        case SampleKind::Int16:
            u = uint32_t(uint16_t(int16_t(toInt(32768.0, -32768.0, 32767.0))));
            break;
        case SampleKind::Int24Packed:
        case SampleKind::Int24In32Low:
            // -1 becomes 0xFFFFFF in three bytes but 0xFFFFFFFF in a four-byte container, whose
            // top byte repeats the sign.
            u = uint32_t(int32_t(toInt(8388608.0, -8388608.0, 8388607.0))) &
                (l.kind == SampleKind::Int24Packed ? 0xFFFFFFu : 0xFFFFFFFFu);
            break;
        case SampleKind::Int32:
            u = uint32_t(int32_t(toInt(2147483648.0, -2147483648.0, 2147483647.0)));
            break;
        case SampleKind::Float32:
            std::memcpy(&u, &x, 4);
            break;
    }
    writeUnsigned(p, u, l.sampleBytes, l.bigEndian);
}

}  // namespace

struct OpaqueAudioConverter {
    Layout in{}, out{};
    double ratio = 1;
    // Owned; null when both rates are equal, and resample then passes frames straight to pending.
    soxr_t src = nullptr;
    // The channels that go through the resampler: one for a single input channel spread over
    // several output channels (each would be the same), else the output's.
    uint32_t resampleChannels = 1;
    std::vector<float> pending;  // converted output, interleaved out.channels, not yet delivered
    size_t pendingPos = 0;       // samples of pending already delivered
    bool flushed = false;
    // Work buffers, kept between calls so that a fill on an audio thread rarely allocates.
    std::vector<float> decoded, mixed, frame, resampled;
    // Raw storage for the AudioBufferList given to the input procedure, sized once for the input's
    // buffer count.
    std::vector<uint8_t> listMem;  // the resampler saw the end of input; reset before new input

    ~OpaqueAudioConverter() {
        if (src) soxr_delete(src);
    }

    size_t pendingFrames() const { return (pending.size() - pendingPos) / out.channels; }

    // Frames of resampleChannels channels onto the end of pending, spread to out.channels.
    void queue(const float* data, size_t frames) {
        if (resampleChannels == out.channels) {
            pending.insert(pending.end(), data, data + frames * out.channels);
            return;
        }
        // Only mono data gets here, since resampleChannels is either 1 or out.channels; each value
        // is repeated across its output frame.
        size_t at = pending.size();
        pending.resize(at + frames * out.channels);
        for (size_t f = 0; f < frames; ++f)
            std::fill_n(&pending[at + f * out.channels], out.channels, data[f]);
    }

    // Input frames (already mixed to resampleChannels) through the resampler into pending; with
    // endOfInput (no data), the resampler's tail.
    bool resample(const float* data, size_t frames, bool endOfInput) {
        // With equal rates there is no tail, so the end-of-input call, which brings null data, has
        // nothing to add.
        if (!src) {
            if (data) queue(data, frames);
            return true;
        }
        size_t done = 0;
        for (;;) {
            // The expected output plus slack for what the resampler still holds: 160 frames at a
            // ratio of 3 give room for 736. Too small a guess only costs another round.
            size_t room = size_t(double(frames - done) * ratio) + 256;
            std::vector<float>& buf = resampled;
            buf.resize(room * resampleChannels);
            size_t used = 0, made = 0;
            soxr_error_t e = endOfInput ? soxr_process(src, nullptr, 0, nullptr, buf.data(), room, &made)
                                        : soxr_process(src, data + done * resampleChannels, frames - done,
                                                       &used, buf.data(), room, &made);
            if (e) return false;
            queue(buf.data(), made);
            done += used;
            // Done once all input is taken and the resampler had no more output than there was room.
            if (made < room && (endOfInput ? made == 0 : done >= frames)) return true;
        }
    }

    // Decodes and mixes what the input procedure gave.
    bool take(const AudioBufferList* list, uint32_t frames) {
        // The input procedure fills in the pointers and sizes, so nothing is decoded until each
        // needed buffer is seen to hold the number of frames it reported.
        if (!list || list->mNumberBuffers < in.buffers()) return false;
        for (uint32_t b = 0; b < in.buffers(); ++b) {
            const AudioBuffer& buf = list->mBuffers[b];
            if (!buf.mData || buf.mDataByteSize / in.frameBytes() < frames) return false;
        }
        const uint32_t channels = resampleChannels;
        // There is nothing to mix here, so the whole block is decoded at once without the frame
        // loop.
        if (isDirect(in) && in.channels == channels) {
            mixed.resize(size_t(frames) * channels);
            decodeDirect(static_cast<const uint8_t*>(list->mBuffers[0].mData), mixed.size(), in.kind,
                         mixed.data());
            return resample(mixed.data(), frames, false);
        }
        mixed.resize(size_t(frames) * channels);
        frame.resize(in.channels);
        const bool direct = isDirect(in);
        if (direct) {
            decoded.resize(size_t(frames) * in.channels);
            decodeDirect(static_cast<const uint8_t*>(list->mBuffers[0].mData), decoded.size(), in.kind,
                         decoded.data());
        }
        for (uint32_t f = 0; f < frames; ++f) {
            // For the other layouts x points at frame, which the next loop fills before x is read.
            const float* x = direct ? &decoded[size_t(f) * in.channels] : frame.data();
            for (uint32_t c = 0; !direct && c < in.channels; ++c) {
                const uint8_t* p;
                if (in.nonInterleaved) {
                    p = static_cast<const uint8_t*>(list->mBuffers[c].mData) + size_t(f) * in.sampleBytes;
                } else {
                    p = static_cast<const uint8_t*>(list->mBuffers[0].mData) + size_t(f) * in.frameBytes() +
                        size_t(c) * in.sampleBytes;
                }
                frame[c] = decodeSample(p, in);
            }
            float* o = &mixed[size_t(f) * channels];
            if (in.channels == channels) {
                std::copy_n(x, channels, o);
            } else if (channels == 1) {
                // Averaging instead of summing keeps full-scale channels within range: 1.0 and 0.5
                // mix to 0.75.
                float sum = 0;
                for (uint32_t c = 0; c < in.channels; ++c) sum += x[c];
                o[0] = sum / float(in.channels);
            } else {
                // Stereo to four channels gives input channels 0, 1, 0, 1; six channels to stereo
                // keeps the first two and drops the rest.
                for (uint32_t c = 0; c < channels; ++c) o[c] = x[c % in.channels];
            }
        }
        return resample(mixed.data(), frames, false);
    }

    // Drops undelivered output and the resampler's history, so the next fill starts a new stream
    // with the same formats.
    void reset() {
        pending.clear();
        pendingPos = 0;
        flushed = false;
        if (src) soxr_clear(src);
    }
};

void detail::setConverterFaultHook(detail::ConverterFaultHook hook) { faultHook.store(hook); }

OSStatus AudioConverterNew(const AudioStreamBasicDescription* sourceFormat,
                           const AudioStreamBasicDescription* destinationFormat,
                           AudioConverterRef* outConverter) {
    if (!sourceFormat || !destinationFormat || !outConverter) return kAudioHardwareIllegalOperationError;
    *outConverter = nullptr;
    if (OSStatus s = scriptedFault(detail::ConverterCall::New)) return s;
    Layout in, out;
    if (!layoutOf(*sourceFormat, in) || !layoutOf(*destinationFormat, out))
        return kAudioConverterErr_FormatNotSupported;
    auto* c = new (std::nothrow) OpaqueAudioConverter;
    if (!c) return kAudioHardwareUnspecifiedError;
    c->in = in;
    c->out = out;
    c->ratio = out.rate / in.rate;
    // A mono input is resampled once and spread afterwards by queue. Any other input is mixed by
    // take to the output's channel count first, so the resampler works on that many.
    c->resampleChannels = in.channels == 1 ? 1 : out.channels;
    c->listMem.resize(sizeof(AudioBufferList) + sizeof(AudioBuffer) * in.buffers());
    if (in.rate != out.rate) {
        // High quality (20-bit): flat to 91 % of the lower Nyquist frequency, so wideband speech
        // at 16 kHz keeps everything up to 7.3 kHz, and nothing above it folds back.
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // on the caller's thread only
        c->src = soxr_create(in.rate, out.rate, c->resampleChannels, &err, &io, &quality, &runtime);
        if (!c->src || err) {
            // The destructor also frees a resampler that was returned together with an error.
            delete c;
            return kAudioConverterErr_FormatNotSupported;
        }
    }
    *outConverter = c;
    return kAudioHardwareNoError;
}

OSStatus AudioConverterDispose(AudioConverterRef converter) {
    delete converter;
    return kAudioHardwareNoError;
}

OSStatus AudioConverterReset(AudioConverterRef converter) {
    if (!converter) return kAudioHardwareIllegalOperationError;
    converter->reset();
    return kAudioHardwareNoError;
}

// Once the arguments have passed the checks, the packet count and buffer sizes tell how much was
// written, whatever the status. A non-zero status can come with valid output, so the caller has to
// look at the count as well.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef c, AudioConverterComplexInputDataProc inputProc,
                                         void* userData, uint32_t* ioOutputDataPacketSize,
                                         AudioBufferList* outData, void*) {
    if (!c || !inputProc || !ioOutputDataPacketSize || !outData || outData->mNumberBuffers < c->out.buffers())
        return kAudioHardwareIllegalOperationError;
    // Becomes the smallest of the frames asked for and what each buffer can hold; zero ends the
    // loop at once with success.
    size_t capacity = *ioOutputDataPacketSize;
    for (uint32_t b = 0; b < c->out.buffers(); ++b) {
        if (!outData->mBuffers[b].mData) return kAudioHardwareIllegalOperationError;
        capacity = std::min<size_t>(capacity, outData->mBuffers[b].mDataByteSize / c->out.frameBytes());
    }
    if (OSStatus s = scriptedFault(detail::ConverterCall::Fill)) {
        *ioOutputDataPacketSize = 0;
        for (uint32_t b = 0; b < c->out.buffers(); ++b) outData->mBuffers[b].mDataByteSize = 0;
        return s;
    }
    size_t produced = 0;
    OSStatus status = kAudioHardwareNoError;
    bool ended = false;
    // Input buffer list with room for one buffer per channel.
    auto* inList = reinterpret_cast<AudioBufferList*>(c->listMem.data());

    for (;;) {
        // Deliver what is converted.
        size_t n = std::min(c->pendingFrames(), capacity - produced);
        if (isDirect(c->out) && n > 0) {
            encodeDirect(c->pending.data() + c->pendingPos, n * c->out.channels, c->out.kind,
                         static_cast<uint8_t*>(outData->mBuffers[0].mData) + produced * c->out.frameBytes());
        }
        for (size_t f = 0; !isDirect(c->out) && f < n; ++f) {
            const float* src = &c->pending[c->pendingPos + f * c->out.channels];
            for (uint32_t ch = 0; ch < c->out.channels; ++ch) {
                uint8_t* p;
                if (c->out.nonInterleaved) {
                    p = static_cast<uint8_t*>(outData->mBuffers[ch].mData) +
                        (produced + f) * c->out.sampleBytes;
                } else {
                    p = static_cast<uint8_t*>(outData->mBuffers[0].mData) +
                        (produced + f) * c->out.frameBytes() + size_t(ch) * c->out.sampleBytes;
                }
                encodeSample(p, src[ch], c->out);
            }
        }
        c->pendingPos += n * c->out.channels;
        produced += n;
        // Until pending is drained, pendingPos alone marks where the rest begins, which avoids
        // moving samples forward after each delivery.
        if (c->pendingPos == c->pending.size()) {
            c->pending.clear();
            c->pendingPos = 0;
        }
        // Past this line pending is empty, since the delivery above was not held back by capacity.
        // ended and status are tested only after delivering, so that the last input or the tail
        // still goes out.
        if (produced >= capacity || ended || status != kAudioHardwareNoError) break;

        // Reached when the caller fills again after an end of input: the resampler has to be
        // cleared before it can take a new stream.
        if (c->flushed) {
            if (c->src) soxr_clear(c->src);
            c->flushed = false;
        }
        // Ask for more input: about what the remaining output needs.
        double want = std::ceil(double(capacity - produced) / c->ratio);
        uint32_t asked = uint32_t(std::clamp(want, 1.0, double(UINT32_MAX)));
        inList->mNumberBuffers = c->in.buffers();
        for (uint32_t b = 0; b < c->in.buffers(); ++b) {
            inList->mBuffers[b] = {c->in.nonInterleaved ? 1 : c->in.channels, 0, nullptr};
        }
        uint32_t packets = asked;
        // The procedure may give fewer or more packets than asked; a surplus ends up in pending
        // for the next call.
        OSStatus s = inputProc(c, &packets, inList, nullptr, userData);
        if (packets > 0) {
            if (!c->take(inList, packets)) {
                status = kAudioConverterErr_InvalidInputSize;
                break;
            }
            // An error that comes with data ends the fill only after the next pass has delivered
            // what that data produced.
            status = s;
            continue;
        }
        if (s != kAudioHardwareNoError) {
            status = s;  // no data now: hand back what there is, keep the state
            continue;
        }
        // End of input: flush the resampler's tail.
        if (!c->resample(nullptr, 0, true)) status = kAudioHardwareUnspecifiedError;
        // One more pass delivers the tail. What does not fit stays in pending, and the next call
        // hands it out before asking for input.
        ended = true;
        c->flushed = true;
    }

    *ioOutputDataPacketSize = uint32_t(produced);
    for (uint32_t b = 0; b < c->out.buffers(); ++b) {
        outData->mBuffers[b].mDataByteSize = uint32_t(produced * c->out.frameBytes());
    }
    return status;
}

}  // namespace zent::pal
