/*
 * Captures raw audio from an input device and delivers it converted to a required format. The
 * device's IO procedure enters through recordCB into onRecord, which only appends to a locked
 * FIFO. The read thread, started last in setUp, loops in audioProcess: it asks the converter for
 * output, the converter pulls device audio through outProc and onOut, and the result goes to the
 * data callback. That thread alone takes bytes out of the FIFO, which lets it count under one lock
 * and read under another. stop joins it before releasing what it uses.
 */
#include "AudioRecorder.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "AudioUtils.h"
#include "logger/logger.h"
#include "soundtap/soundtap.h"
#include "thread_text.h"

namespace com::zentrok::audio {
namespace {

const char* const kTag = "[audiorecorder]";
// The read thread converts only when more than this many device frames wait; the converter's input
// step takes audio once at least this many bytes wait, at most kMaxInputTake at a time.
constexpr size_t kMinFrames = 320;
// 320 here counts bytes, whereas kMinFrames counts device frames.
constexpr size_t kMinInputBytes = 320;
// Far below kConversionBufferSize (0x100000 bytes), so a take fits in conversionBuffer_.
constexpr size_t kMaxInputTake = 16384;

using zent::pal::AudioDirection;
using zent::pal::audioHardware;

}  // namespace

// The caller owns the list and must release it with AEFreeAudioBufferList. A frame count of 0 or
// less is no failure: it gives buffers without memory and with size 0.
AudioBufferList* AEAllocateAndInitAudioBufferList(AudioStreamBasicDescription format, int frameCount) {
    bool nonInterleaved = format.mFormatFlags & zent::pal::kAudioFormatFlagIsNonInterleaved;
    uint32_t buffers = nonInterleaved ? format.mChannelsPerFrame : 1;
    // The structure is sized from the offset of its trailing array, because it needs one
    // AudioBuffer entry per channel for a non-interleaved format.
    size_t listBytes =
        offsetof(AudioBufferList, mBuffers) + sizeof(zent::pal::AudioBuffer) * std::max(buffers, 1u);
    auto* list = static_cast<AudioBufferList*>(std::calloc(1, listBytes));
    if (!list) return nullptr;
    list->mNumberBuffers = buffers;
    // Computed in 64 bits so that a large frame count cannot wrap; a size above UINT32_MAX then
    // ends as a failed allocation. Example: 480 frames of 2 bytes give 960 bytes.
    int64_t bytes = int64_t(frameCount) * format.mBytesPerFrame;
    for (uint32_t i = 0; i < buffers; ++i) {
        zent::pal::AudioBuffer& b = list->mBuffers[i];
        b.mNumberChannels = nonInterleaved ? 1 : format.mChannelsPerFrame;
        b.mDataByteSize = bytes > 0 && bytes <= UINT32_MAX ? uint32_t(bytes) : 0;
        b.mData = nullptr;
        if (bytes <= 0) continue;
        b.mData = bytes <= UINT32_MAX ? std::calloc(1, size_t(bytes)) : nullptr;
        if (!b.mData) {
            // Works on a half-built list, because calloc left the entries not reached yet with
            // null data, which free accepts.
            AEFreeAudioBufferList(list);
            return nullptr;
        }
    }
    return list;
}

void AEFreeAudioBufferList(AudioBufferList* list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->mNumberBuffers; ++i) std::free(list->mBuffers[i].mData);
    std::free(list);
}

AudioRecorder::AudioRecorder() = default;

AudioRecorder::~AudioRecorder() {
    // Never left running: the controller stops a recorder before it releases it.
    if (readThread_.joinable()) {
        // Destroying a std::thread that is still joinable ends the process. Only the thread is
        // handled here; the IO procedure and the converter are released by stop alone.
        stop_ = true;
        readThread_.join();
    }
}

void AudioRecorder::setErrorCallback(void (*callback)(long, int)) { errorCallback_ = callback; }

int AudioRecorder::getRecordingState() { return recordingState_.load(); }

size_t AudioRecorder::fifoBytes() {
    std::lock_guard lock(fifoMutex_);
    return fifo_.available();
}

void AudioRecorder::fail(long code, OSStatus status) {
    if (errorCallback_) errorCallback_(code, status);
}

// Call it without fifoMutex_ held, or the device's IO thread would be blocked for the whole pause.
void AudioRecorder::idle() {
    if (idleWait_) {
        idleWait_();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool AudioRecorder::setUp(int deviceId, int streamId, AudioStreamBasicDescription requiredFormat,
                          void (*callback)(char*, int, void*), void* userData) {
    ZENTLOG::logINFO(kTag, "input audio device id: %d, %d, tid: %s", deviceId, streamId,
                     soundtap::threadIdText().c_str());
    callback_ = callback;
    stop_ = false;
    userData_ = userData;
    deviceId_ = AudioObjectID(deviceId);
    conversionBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(kConversionBufferSize);

    AudioStreamBasicDescription deviceFormat{};
    OSStatus status = audioHardware().getStreamFormat(
        AudioObjectID(deviceId), zent::pal::kAudioObjectPropertyScopeInput, deviceFormat);
    if (status != 0) {
        ZENTLOG::logINFO(kTag, "AudioObjectGetPropertyData result: %d", status);
        fail(CAPTURE_ERR_RECORD_FORMAT, status);
        return false;
    }
    AudioUtils::printAudioStreamBasicDescription("record", deviceFormat);
    // Both formats are members because the converter is created from them and the read thread
    // later takes its packet and frame sizes from them.
    requiredFormat_ = requiredFormat;
    deviceFormat_ = deviceFormat;

    status = audioHardware().createIOProcID(AudioObjectID(deviceId), AudioDirection::Input,
                                            &AudioRecorder::recordCB, this, ioProcId_);
    if (status != 0) {
        ZENTLOG::logINFO(kTag, "AudioDeviceCreateIOProcID result: %d", status);
        fail(CAPTURE_ERR_RECORD_IOPROC, status);
        return false;
    }
    ZENTLOG::logINFO(kTag, "AudioDeviceCreateIOProcID result: %d %d %d", deviceId,
                     static_cast<int>(reinterpret_cast<intptr_t>(ioProcId_)), 0);

    // Audio that arrives from here until the read thread runs simply collects in the FIFO.
    status = audioHardware().startIOProc(AudioObjectID(deviceId), ioProcId_);
    if (status != 0) {
        ZENTLOG::logINFO(kTag, "AudioDeviceStart result: %d", status);
        fail(CAPTURE_ERR_RECORD_START, status);
        return false;
    }

    status = zent::pal::AudioConverterNew(&deviceFormat_, &requiredFormat_, &converter_);
    if (status != 0) {
        ZENTLOG::logINFO(kTag, "AudioConverterNew result: %d", status);
        fail(CAPTURE_ERR_RECORD_CONVERTER, status);
        return false;
    }

    // Started last, since audioProcess uses the converter, the formats, the conversion buffer and
    // the callback without a lock.
    try {
        readThread_ = std::thread(&AudioRecorder::audioProcess, this);
    } catch (const std::system_error& e) {
        // No thread to be had: the recording cannot start, reported as a start that failed.
        ZENTLOG::logINFO(kTag, "read thread not started: %s", e.what());
        // The platform code is the system error's value here, not an audio status.
        fail(CAPTURE_ERR_RECORD_START, e.code().value());
        return false;
    }
    recordingState_ = 3;
    ZENTLOG::logINFO(kTag, "recorder setup done");
    return true;
}

OSStatus AudioRecorder::recordCB(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* inputData,
                                 const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                                 void* clientData) {
    // The client data is the recorder registered in setUp, which must therefore stay alive until
    // stop has destroyed the IO procedure.
    return static_cast<AudioRecorder*>(clientData)->onRecord(now, inputData, inputTime);
}

OSStatus AudioRecorder::onRecord(const AudioTimeStamp*, const AudioBufferList* inputData,
                                 const AudioTimeStamp*) {
    if (!inputData || inputData->mNumberBuffers == 0) return 0;
    // Only the first buffer: a non-interleaved device gives its first channel.
    const zent::pal::AudioBuffer& buffer = inputData->mBuffers[0];
    uint32_t size = buffer.mData ? buffer.mDataByteSize : 0;
    {
        std::lock_guard lock(fifoMutex_);
        fifo_.write(buffer.mData, size);
    }
    // Relaxed order is enough, as the totals only feed the log line in stop. A callback without
    // data still counts, with 0 bytes.
    ioCallbackCount_.fetch_add(1, std::memory_order_relaxed);
    bytesReceived_.fetch_add(size, std::memory_order_relaxed);
    return 0;
}

OSStatus AudioRecorder::outProc(AudioConverterRef, uint32_t* packetCount, AudioBufferList* data, void**,
                                void* userData) {
    static_cast<AudioRecorder*>(userData)->onOut(packetCount, data);
    // Status 0 is right even when onOut gives no packets: together they tell the converter that
    // the input has ended.
    return 0;
}

// Runs on the read thread, inside the converter call in audioProcess, and may be called several
// times for one chunk. Unlike the player's input step it waits for audio, so a chunk is normally
// filled completely unless stop_ is set.
void AudioRecorder::onOut(uint32_t* packetCount, AudioBufferList* data) {
    size_t available;
    {
        std::lock_guard lock(fifoMutex_);
        available = fifo_.available();
    }
    while (available < kMinInputBytes) {
        if (stop_) {
            // End of input: the converter hands back what it has.
            *packetCount = 0;
            return;
        }
        // Pauses before taking the lock, so the IO thread can append during the wait.
        idle();
        std::lock_guard lock(fifoMutex_);
        available = fifo_.available();
    }
    uint32_t bytesPerPacket = deviceFormat_.mBytesPerPacket;
    size_t length = std::min(available, kMaxInputTake);
    // Example: with 6-byte packets and 20000 bytes waiting, the take is limited to 16384, which
    // holds 2730 packets or 16380 bytes; the remaining 3620 bytes stay in the FIFO.
    uint32_t packets = bytesPerPacket ? uint32_t(length / bytesPerPacket) : 0;
    // Whole packets only, and only what is handed to the converter leaves the FIFO: audio that
    // arrived meanwhile, or more than one take holds, waits for the next take.
    length = size_t(packets) * bytesPerPacket;
    std::memset(conversionBuffer_.get(), 0, length);
    data->mNumberBuffers = 1;
    data->mBuffers[0].mNumberChannels = 1;
    data->mBuffers[0].mDataByteSize = uint32_t(length);
    data->mBuffers[0].mData = conversionBuffer_.get();
    {
        std::lock_guard lock(fifoMutex_);
        // The bytes counted earlier are still there although the lock was released in between,
        // because the IO thread only adds.
        fifo_.read(conversionBuffer_.get(), length);
    }
    *packetCount = packets;
}

// Body of the read thread; it runs until stop sets stop_.
void AudioRecorder::audioProcess() {
    ZENTLOG::logINFO(kTag, "recorder audioProcess start");
    std::vector<char> chunk;
    while (!stop_) {
        size_t available;
        {
            std::lock_guard lock(fifoMutex_);
            available = fifo_.available();
        }
        uint32_t bytesPerPacket = deviceFormat_.mBytesPerPacket;
        // With 4-byte packets, 1280 waiting bytes are 320 frames and still too few, while 1284 are
        // 321 and start a conversion. A packet size of 0 gives 0 frames, so the loop just idles.
        size_t frames = bytesPerPacket ? available / bytesPerPacket : 0;
        if (frames <= kMinFrames) {
            idle();
            continue;
        }
        AudioBufferList* list =
            AEAllocateAndInitAudioBufferList(requiredFormat_, int(std::min<size_t>(frames, INT32_MAX)));
        if (!list) return;
        // Asks for as many output frames as device frames are waiting. When the rate goes down,
        // that takes more input than there is: 480 frames waiting at 48 kHz ask for 480 at 16 kHz,
        // which need about 1440 device frames, and onOut waits for the rest.
        uint32_t packetCount = uint32_t(frames);
        OSStatus status = zent::pal::AudioConverterFillComplexBuffer(converter_, &AudioRecorder::outProc,
                                                                     this, &packetCount, list, nullptr);
        if (status != 0) {
            ZENTLOG::logINFO(kTag, "converter error: %d", status);
            {
                std::lock_guard lock(fifoMutex_);
                // Drops the waiting audio, so the loop goes back to idling until new input arrives
                // instead of retrying the same bytes at once.
                fifo_.clear();
            }
            AEFreeAudioBufferList(list);
            continue;
        }
        const zent::pal::AudioBuffer& out = list->mBuffers[0];
        const char* bytes = static_cast<const char*>(out.mData);
        // The converter has set mDataByteSize to what it really produced, which may be less than
        // was allocated. The vector is reused, so the callback's pointer is good only until it
        // returns.
        chunk.assign(bytes, bytes + (bytes ? out.mDataByteSize : 0));
        if (callback_) callback_(chunk.data(), int(chunk.size()), userData_);
        AEFreeAudioBufferList(list);
    }
    ZENTLOG::logINFO(kTag, "read thread exit");
}

// Must not be called from the data callback: that runs on the read thread, which cannot join
// itself.
void AudioRecorder::stop() {
    ZENTLOG::logINFO(kTag, "stop recorder, tid: %s", soundtap::threadIdText().c_str());
    stop_ = true;
    // Setting stop_ also ends a wait inside onOut, so the join does not depend on more audio
    // arriving. The device may still append to the FIFO meanwhile.
    if (readThread_.joinable()) readThread_.join();
    AudioObjectID device = deviceId_;
    if (ioProcId_ && device != 0) {
        audioHardware().stopIOProc(device, ioProcId_);
        audioHardware().destroyIOProcID(device, ioProcId_);
        ioProcId_ = nullptr;
        deviceId_ = 0;
    }
    // Comes after the join because the read thread may be inside a conversion until then. The null
    // check covers a setUp that failed before creating the converter, and a repeated stop.
    if (converter_) {
        zent::pal::AudioConverterDispose(converter_);
        converter_ = nullptr;
    }
    conversionBuffer_.reset();
    ZENTLOG::logINFO(kTag, "record bytes: %d/%d", static_cast<int>(bytesReceived_.load()),
                     static_cast<int>(ioCallbackCount_.load()));
    recordingState_ = 1;
}

}  // namespace com::zentrok::audio
