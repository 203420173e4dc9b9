/*
 * Hands out the process-wide audio hardware and loopback driver, and builds linear PCM
 * descriptions. Both accessors return an installed object if there is one and otherwise share one
 * PulseAudioHardware made on first need, so installing both doubles before the first access keeps
 * the real layer from being created. A single mutex guards the registry.
 */
#include "zent/pal/audio_hardware.h"

#include <mutex>

#include "zent/pal/pulse_audio_hardware.h"

namespace zent::pal {
namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<AudioHardware> hardware;
    std::shared_ptr<LoopbackDriver> driver;
    PulseAudioHardware* pulse = nullptr;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: notifier and IO threads may run to the end
    return *r;
}

// The caller must hold r.mutex, or two threads could each create an instance.
PulseAudioHardware& systemPulse(Registry& r) {
    if (!r.pulse) r.pulse = new PulseAudioHardware;
    return *r.pulse;
}

}  // namespace

// The reference outlives the lock and carries no ownership, so an installed object must stay alive
// for as long as a caller uses it.
AudioHardware& audioHardware() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.hardware) return *r.hardware;
    return systemPulse(r);
}

LoopbackDriver& loopbackDriver() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.driver) return *r.driver;
    return systemPulse(r);
}

void installAudioHardware(std::shared_ptr<AudioHardware> hardware) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Null brings the system layer back. The old object may be destroyed here with the mutex held,
    // so its destructor must not call back into the registry.
    r.hardware = std::move(hardware);
}

void installLoopbackDriver(std::shared_ptr<LoopbackDriver> driver) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.driver = std::move(driver);
}

AudioStreamBasicDescription makeLinearPCMFormat(double rate, uint32_t channels, uint32_t bits, bool isFloat,
                                                bool bigEndian, bool nonInterleaved) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                     kAudioFormatFlagIsPacked | (bigEndian ? kAudioFormatFlagIsBigEndian : 0) |
                     (nonInterleaved ? kAudioFormatFlagIsNonInterleaved : 0);
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    uint32_t sample = bits / 8;
    // 16-bit stereo gives 4 bytes per frame interleaved and 2 otherwise.
    f.mBytesPerFrame = nonInterleaved ? sample : sample * channels;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    return f;
}

std::vector<AudioStreamBasicDescription> standardWritableLinearPCMFormats() {
    std::vector<AudioStreamBasicDescription> out;
    for (bool big : {true, false}) {
        for (uint32_t bits : {16u, 24u, 32u}) out.push_back(makeLinearPCMFormat(0, 0, bits, false, big));
        out.push_back(makeLinearPCMFormat(0, 0, 32, true, big));
    }
    for (auto& f : out) f.mBytesPerFrame = f.mBytesPerPacket = 0;  // any channel count and rate
    return out;
}

}  // namespace zent::pal
