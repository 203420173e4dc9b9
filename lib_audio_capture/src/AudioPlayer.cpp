/*
 * Plays PCM chunks on an output device, converting them to that device's format. onRecord appends
 * chunks to a locked FIFO; the device's IO procedure enters through playCB into onPlay, which has
 * the converter pull source audio from the FIFO through outProc and onOut. Playback does not wait
 * for missing audio, so a cycle that finds too little is filled with silence. stop has to follow
 * setUp even when setUp failed, because setUp does not undo its earlier steps. The volume helpers
 * work in decibels, on the main element or channel by channel.
 */
#include "AudioPlayer.h"

#include <algorithm>
#include <cstring>

#include "AudioUtils.h"
#include "logger/logger.h"
#include "soundtap/soundtap.h"

namespace {

const char* const kTag = "[audioplayer]";
// 10 ms of the 16 kHz mono 16-bit source: less than this plays silence for the cycle.
constexpr size_t kMinPlayBytes = 320;
// Passed to the device with VolumeKind::Decibels, so it is a level in decibels and not a fraction
// of full volume.
constexpr float kFixedVolume = 0.8f;

using zent::pal::AudioDirection;
using zent::pal::audioHardware;
using zent::pal::kAudioObjectPropertyScopeOutput;
using zent::pal::VolumeKind;

}  // namespace

AudioPlayer::AudioPlayer() = default;

AudioPlayer::~AudioPlayer() = default;

// Has to be set before setUp, or failures during that call reach nobody; null turns reporting off.
void AudioPlayer::setErrorCallback(void (*callback)(long, int)) { errorCallback_ = callback; }

void AudioPlayer::fail(long code, OSStatus status) {
    if (errorCallback_) errorCallback_(code, status);
}

bool AudioPlayer::setUp(int outputDevice, int volumeDevice, AudioStreamBasicDescription sourceFormat) {
    stop_ = false;
    outputDeviceId_ = outputDevice;
    volumeDeviceId_ = volumeDevice;
    // Left uninitialised: onOut hands the converter only the bytes it has just read from the FIFO.
    playbackBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(kPlaybackBufferSize);
    ZENTLOG::logINFO(kTag, "output audio device id: %d", outputDevice);

    AudioStreamBasicDescription outputFormat{};
    OSStatus status = audioHardware().getStreamFormat(zent::pal::AudioObjectID(outputDevice),
                                                      kAudioObjectPropertyScopeOutput, outputFormat);
    if (status != 0) {
        fail(CAPTURE_ERR_PLAY_FORMAT, status);
        return false;
    }
    com::zentrok::audio::AudioUtils::printAudioStreamBasicDescription("play", outputFormat);
    // Stored before the IO procedure starts, because from then on onPlay needs the packet size in
    // outputFormat_ and onOut the one in sourceFormat_.
    sourceFormat_ = sourceFormat;
    outputFormat_ = outputFormat;

    // A failure here does not end setUp: playing goes on at the volume the device has, and
    // volumeSet_ only decides whether stop writes its volume log line.
    volumeSet_ = setDevVol(volumeDevice, int(sourceFormat.mChannelsPerFrame), kFixedVolume);
    ZENTLOG::logINFO(kTag, "set record device volume to a fixed value: %f", double(kFixedVolume));

    status = audioHardware().createIOProcID(zent::pal::AudioObjectID(outputDevice), AudioDirection::Output,
                                            &AudioPlayer::playCB, this, ioProcId_);
    if (status != 0) {
        fail(CAPTURE_ERR_PLAY_IOPROC, status);
        return false;
    }
    ZENTLOG::logINFO(kTag, "player setup %d, %d, %d", outputDevice,
                     static_cast<int>(reinterpret_cast<intptr_t>(ioProcId_)), 0);

    status = audioHardware().startIOProc(zent::pal::AudioObjectID(outputDevice), ioProcId_);
    if (status != 0) {
        fail(CAPTURE_ERR_PLAY_START, status);
        return false;
    }

    // The device is already running, and until the store below onPlay finds a null converter and
    // plays silence. The IO thread therefore sees either no converter or a finished one.
    AudioConverterRef converter = nullptr;
    status = zent::pal::AudioConverterNew(&sourceFormat_, &outputFormat_, &converter);
    if (status != 0) {
        fail(CAPTURE_ERR_PLAY_CONVERTER, status);
        return false;
    }
    converter_.store(converter);
    ZENTLOG::logINFO(kTag, "player setup done");
    return true;
}

void AudioPlayer::onRecord(char* data, unsigned int length) {
    {
        // The lock covers only the append, so that the IO thread, which takes the same mutex in
        // onOut, is held up as briefly as possible.
        std::lock_guard lock(fifoMutex_);
        fifo_.write(data, length);
    }
    chunksReceived_.fetch_add(1, std::memory_order_relaxed);
    bytesReceived_.fetch_add(length, std::memory_order_relaxed);
}

AudioPlayer::OSStatus AudioPlayer::playCB(zent::pal::AudioObjectID, const AudioTimeStamp* now,
                                          const AudioBufferList*, const AudioTimeStamp*,
                                          AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                          void* clientData) {
    // The client data is the this pointer that setUp registered, so the player must outlive the IO
    // procedure, which stop destroys.
    return static_cast<AudioPlayer*>(clientData)->onPlay(now, outputData, outputTime);
}

AudioPlayer::OSStatus AudioPlayer::onPlay(const AudioTimeStamp*, AudioBufferList* outputData,
                                          const AudioTimeStamp*) {
    if (!outputData || outputData->mNumberBuffers == 0) return 0;
    zent::pal::AudioBuffer& buffer = outputData->mBuffers[0];
    uint32_t length = buffer.mData ? buffer.mDataByteSize : 0;
    // Silence goes in first, so a missing converter, an empty FIFO or a partial fill still leaves
    // a valid buffer.
    if (length) std::memset(buffer.mData, 0, length);
    uint32_t bytesPerPacket = outputFormat_.mBytesPerPacket;
    // Example: 4096 bytes at 8 bytes per packet ask for 512 packets. If the converter delivers
    // 300, it fills 2400 bytes and the other 1696 stay silent. A packet size of 0 asks for
    // nothing.
    uint32_t packetCount = bytesPerPacket ? length / bytesPerPacket : 0;
    outputData->mNumberBuffers = 1;
    AudioConverterRef converter = converter_.load();
    if (converter && packetCount) {
        // The status is not checked, because kNoDataStatus from onOut is an ordinary outcome when
        // the FIFO runs short.
        zent::pal::AudioConverterFillComplexBuffer(converter, &AudioPlayer::outProc, this, &packetCount,
                                                   outputData, nullptr);
    }
    // The whole buffer plays: what the converter did not fill is the silence written above.
    buffer.mDataByteSize = length;
    return 0;
}

AudioPlayer::OSStatus AudioPlayer::outProc(AudioConverterRef, uint32_t* packetCount, AudioBufferList* data,
                                           void**, void* userData) {
    return static_cast<AudioPlayer*>(userData)->onOut(packetCount, data);
}

AudioPlayer::OSStatus AudioPlayer::onOut(uint32_t* packetCount, AudioBufferList* data) {
    // Runs on the output device's IO thread: never waits for audio.
    std::lock_guard lock(fifoMutex_);
    size_t available = fifo_.available();
    if (stop_ || available < kMinPlayBytes) {
        *packetCount = 0;
        // Zero packets with status 0 would tell the converter that its input has ended. A nonzero
        // status only breaks off this fill, so a later cycle can go on with new audio.
        return kNoDataStatus;
    }
    uint32_t bytesPerPacket = sourceFormat_.mBytesPerPacket;
    size_t length = std::min(available, kPlaybackBufferSize);
    // Cuts to whole packets: with 2-byte packets, 1001 waiting bytes give a length of 1000 and a
    // count of 500.
    if (bytesPerPacket) length -= length % bytesPerPacket;
    data->mNumberBuffers = 1;
    data->mBuffers[0].mNumberChannels = 1;
    data->mBuffers[0].mDataByteSize = uint32_t(length);
    // The converter reads this memory after onOut has returned, so it has to be a member buffer
    // and not a local one.
    data->mBuffers[0].mData = playbackBuffer_.get();
    *packetCount = bytesPerPacket ? uint32_t(length / bytesPerPacket) : 0;
    fifo_.read(playbackBuffer_.get(), length);
    // A stalled output device plays no backlog older than one buffer.
    fifo_.clear();
    chunksPlayed_.fetch_add(1, std::memory_order_relaxed);
    bytesPlayed_.fetch_add(uint32_t(length), std::memory_order_relaxed);
    return 0;
}

void AudioPlayer::stop() {
    // Set first, so that onOut hands out no more audio while the device is being stopped.
    stop_ = true;
    if (volumeSet_) ZENTLOG::logINFO(kTag, "[recoverPlayVol] Volume recovery is completely disabled.");
    // Clearing both ids makes a second stop skip this block.
    if (ioProcId_ && outputDeviceId_ != 0) {
        audioHardware().stopIOProc(zent::pal::AudioObjectID(outputDeviceId_), ioProcId_);
        audioHardware().destroyIOProcID(zent::pal::AudioObjectID(outputDeviceId_), ioProcId_);
        ioProcId_ = nullptr;
        outputDeviceId_ = 0;
    }
    // Released only after the IO procedure is gone, since onPlay and onOut use the converter and
    // the buffer. The exchange ensures that it is disposed of once.
    if (AudioConverterRef converter = converter_.exchange(nullptr))
        zent::pal::AudioConverterDispose(converter);
    playbackBuffer_.reset();
    ZENTLOG::logINFO(kTag, "play bytes: %d / %d", static_cast<int>(bytesPlayed_.load()),
                     static_cast<int>(chunksPlayed_.load()));
}

// Prefers the main element (0) and touches single channels only when that one is not settable.
bool AudioPlayer::setDevVol(int device, int channels, float volume) {
    auto id = zent::pal::AudioObjectID(device);
    bool settable = false;
    if (audioHardware().isVolumeSettable(id, kAudioObjectPropertyScopeOutput, 0, VolumeKind::Decibels,
                                         settable) == 0 &&
        settable) {
        return audioHardware().setVolume(id, kAudioObjectPropertyScopeOutput, 0, VolumeKind::Decibels,
                                         volume) == 0;
    }
    // Stops at the first channel that cannot be set; channels before it keep the new volume.
    for (int channel = 1; channel <= channels; ++channel) {
        settable = false;
        if (audioHardware().isVolumeSettable(id, kAudioObjectPropertyScopeOutput, uint32_t(channel),
                                             VolumeKind::Decibels, settable) != 0 ||
            !settable)
            return false;
        audioHardware().setVolume(id, kAudioObjectPropertyScopeOutput, uint32_t(channel),
                                  VolumeKind::Decibels, volume);
    }
    return true;
}

// On false from the channel path, volume is left as the caller passed it.
bool AudioPlayer::getDevVol(int device, int channels, float& volume) {
    auto id = zent::pal::AudioObjectID(device);
    if (audioHardware().hasVolume(id, kAudioObjectPropertyScopeOutput, 0, VolumeKind::Decibels)) {
        return audioHardware().getVolume(id, kAudioObjectPropertyScopeOutput, 0, VolumeKind::Decibels,
                                         volume) == 0;
    }
    float sum = 0;
    int read = 0;
    for (int channel = 1; channel <= channels; ++channel) {
        if (!audioHardware().hasVolume(id, kAudioObjectPropertyScopeOutput, uint32_t(channel),
                                       VolumeKind::Decibels))
            continue;
        float value = 0;
        if (audioHardware().getVolume(id, kAudioObjectPropertyScopeOutput, uint32_t(channel),
                                      VolumeKind::Decibels, value) != 0)
            return false;
        sum += value;
        ++read;
    }
    // Channels without a volume control do not count in the average: -6 and -10 dB give -8, while
    // -6 and a channel without control give -6.
    if (read == 0) return false;
    volume = sum / float(read);
    return true;
}

// Uses the device and channel count stored by setUp, so it belongs after that call; volumeSet_ is
// not updated.
bool AudioPlayer::setPlayVol() {
    bool set = setDevVol(volumeDeviceId_, int(sourceFormat_.mChannelsPerFrame), kFixedVolume);
    ZENTLOG::logINFO(kTag, "set record device volume to a fixed value: %f", double(kFixedVolume));
    return set;
}

// Changes nothing on the device and reports success, so the volume fixed by setUp stays in force.
bool AudioPlayer::recoverPlayVol() {
    ZENTLOG::logINFO(kTag, "[recoverPlayVol] Volume recovery is completely disabled.");
    return true;
}
