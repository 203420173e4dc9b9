// Play-through of the captured sound output: while every application plays into the loopback
// device, the player plays the captured chunks on the user's real output device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ByteFifo.h"
#include "zent/pal/audio_converter.h"
#include "zent/pal/audio_hardware.h"

class AudioPlayer {
public:
    using OSStatus = zent::pal::OSStatus;
    using AudioBufferList = zent::pal::AudioBufferList;
    using AudioStreamBasicDescription = zent::pal::AudioStreamBasicDescription;
    using AudioTimeStamp = zent::pal::AudioTimeStamp;
    using AudioConverterRef = zent::pal::AudioConverterRef;

    // Status of the converter's input step when fewer than 10 ms of audio wait.
    static constexpr OSStatus kNoDataStatus = OSStatus(zent::pal::fourCC("nada"));

    AudioPlayer();
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // True when the output device plays. Sets the volume device's volume to a fixed value.
    // A failure is reported to the error callback (codes 200-203); what was acquired stays until stop().
    bool setUp(int outputDevice, int volumeDevice, AudioStreamBasicDescription sourceFormat);
    // Ends playing and releases what setUp acquired; safe after a failed setUp.
    void stop();
    void setErrorCallback(void (*callback)(long, int));
    // Appends a chunk of the source format (the recorder's read thread).
    void onRecord(char* data, unsigned int length);

    static OSStatus playCB(zent::pal::AudioObjectID device, const AudioTimeStamp* now,
                           const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                           AudioBufferList* outputData, const AudioTimeStamp* outputTime, void* clientData);
    OSStatus onPlay(const AudioTimeStamp* now, AudioBufferList* outputData, const AudioTimeStamp* outputTime);
    static OSStatus outProc(AudioConverterRef converter, uint32_t* packetCount, AudioBufferList* data,
                            void** packetDescriptions, void* userData);
    OSStatus onOut(uint32_t* packetCount, AudioBufferList* data);

    // The device's output volume in decibels, on the main element or, without one, on channels 1..channels.
    bool getDevVol(int device, int channels, float& volume);
    bool setDevVol(int device, int channels, float volume);
    bool setPlayVol();
    bool recoverPlayVol();

private:
    static constexpr size_t kPlaybackBufferSize = 0x100000;
    void fail(long code, OSStatus status);

    // Threads: the owner (the capture controller, under its lock) calls setUp, stop and the volume
    // functions; the recorder's read thread runs onRecord; the output device's IO thread runs onPlay
    // and the converter's onOut.
    // - fifo_ is the only state two threads write: under fifoMutex_ (read thread in, IO thread out).
    // - The counters, stop_ and converter_ are atomics.
    // - The formats and playbackBuffer_ are written by the owner in setUp before the device starts,
    //   and the buffer released in stop after it has stopped; the IO thread reads them (and fills the
    //   buffer under fifoMutex_).
    // - The ids, ioProcId_, errorCallback_ and volumeSet_: owner only.
    int volumeDeviceId_ = 0;
    int outputDeviceId_ = 0;
    zent::pal::AudioDeviceIOProcID ioProcId_ = nullptr;
    std::atomic<uint32_t> chunksReceived_{0};
    std::atomic<uint32_t> chunksPlayed_{0};
    std::atomic<uint32_t> bytesReceived_{0};
    std::atomic<uint32_t> bytesPlayed_{0};
    soundtap::ByteFifo fifo_;
    std::mutex fifoMutex_;
    AudioStreamBasicDescription sourceFormat_{};
    AudioStreamBasicDescription outputFormat_{};
    // Created after the output device has started: its IO procedure may already run.
    std::atomic<AudioConverterRef> converter_{nullptr};
    std::unique_ptr<uint8_t[]> playbackBuffer_;
    void (*errorCallback_)(long, int) = nullptr;
    std::atomic<bool> stop_{false};
    bool volumeSet_ = false;
};
