// Records one device and turns its audio into the delivered PCM format. The device's IO procedure
// only appends the raw bytes to a FIFO; a read thread of the recorder's own pulls them through a
// converter and hands each converted chunk to the data callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ByteFifo.h"
#include "zent/pal/audio_converter.h"
#include "zent/pal/audio_hardware.h"

namespace com::zentrok::audio {

using zent::pal::AudioBufferList;
using zent::pal::AudioConverterRef;
using zent::pal::AudioDeviceIOProcID;
using zent::pal::AudioObjectID;
using zent::pal::AudioStreamBasicDescription;
using zent::pal::AudioTimeStamp;
using zent::pal::OSStatus;

// A buffer list for frameCount frames of format: one buffer per channel when the format is not
// interleaved, else one. Zero-filled. Null when an allocation fails.
AudioBufferList* AEAllocateAndInitAudioBufferList(AudioStreamBasicDescription format, int frameCount);
void AEFreeAudioBufferList(AudioBufferList* list);

class AudioRecorder {
public:
    using DataCallback = void (*)(char* data, int byteCount, void* userData);
    using ErrorCallback = void (*)(long errorCode, int platformErrorCode);

    AudioRecorder();
    // stop() must have run (it joins the read thread).
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // True when the device records and the read thread runs. A failure is reported to the error
    // callback (codes 100-103); what was acquired stays until stop().
    bool setUp(int deviceId, int streamId, AudioStreamBasicDescription requiredFormat,
               void (*callback)(char*, int, void*), void* userData);
    // Ends recording and releases everything setUp acquired; safe after a failed setUp.
    void stop();
    // 0 constructed, 3 recording, 1 stopped.
    int getRecordingState();
    void setErrorCallback(void (*callback)(long, int));

    static OSStatus recordCB(AudioObjectID device, const AudioTimeStamp* now,
                             const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                             AudioBufferList* outputData, const AudioTimeStamp* outputTime, void* clientData);
    OSStatus onRecord(const AudioTimeStamp* now, const AudioBufferList* inputData,
                      const AudioTimeStamp* inputTime);
    static OSStatus outProc(AudioConverterRef converter, uint32_t* packetCount, AudioBufferList* data,
                            void** packetDescriptions, void* userData);
    void onOut(uint32_t* packetCount, AudioBufferList* data);
    void audioProcess();

    // Test seams: the 10 ms pause of the read thread while it waits for audio, and the bytes
    // waiting in the FIFO.
    void setIdleWait(std::function<void()> wait) { idleWait_ = std::move(wait); }
    size_t fifoBytes();

private:
    static constexpr size_t kConversionBufferSize = 0x100000;
    void fail(long code, OSStatus status);
    void idle();

    // Threads: the owner (the capture controller, under its lock) calls setUp and stop; the device's
    // IO thread runs onRecord; the read thread runs audioProcess and the converter's onOut.
    // - fifo_ is the only state two threads write: under fifoMutex_ (IO thread in, read thread out).
    // - The counters and flags are atomics: the IO thread counts, the owner sets stop_ and the
    //   recording state.
    // - The rest is written by the owner in setUp before the read thread starts and released in stop
    //   after it is joined; the read thread only reads it (conversionBuffer_ it also fills).
    // - idleWait_ is set by tests before setUp.
    std::atomic<AudioObjectID> deviceId_{0};
    AudioDeviceIOProcID ioProcId_ = nullptr;
    std::atomic<uint32_t> ioCallbackCount_{0};
    std::atomic<uint32_t> bytesReceived_{0};
    std::unique_ptr<uint8_t[]> conversionBuffer_;
    std::mutex fifoMutex_;
    soundtap::ByteFifo fifo_;
    AudioConverterRef converter_ = nullptr;
    AudioStreamBasicDescription deviceFormat_{};
    AudioStreamBasicDescription requiredFormat_{};
    DataCallback callback_ = nullptr;
    ErrorCallback errorCallback_ = nullptr;
    std::thread readThread_;
    std::atomic<bool> stop_{false};
    void* userData_ = nullptr;
    std::atomic<int> recordingState_{0};
    std::function<void()> idleWait_;
};

}  // namespace com::zentrok::audio
