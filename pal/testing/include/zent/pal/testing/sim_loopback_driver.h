// Loopback device provisioning for tests: whether the device exists and what an installation
// answers are scripted; a successful installation can add the device to a SimHal.
#pragma once

#include <atomic>
#include <mutex>

#include "zent/pal/audio_hardware.h"
#include "zent/pal/testing/sim_hal.h"

namespace zent::pal::testing {

class SimLoopbackDriver : public LoopbackDriver {
public:
    // With a hal, a successful install adds "zENTROK Audio Device" (2 in, 2 out) to it.
    explicit SimLoopbackDriver(SimHal* hal = nullptr) : hal_(hal) {}

    void setInstalled(bool installed) { installed_ = installed; }
    // The status the next installations return (0: success).
    void setInstallResult(OSStatus status) { result_ = status; }
    int installCount() const { return installs_; }
    AudioObjectID installedDevice() const { return device_; }

    bool isInstalled() override { return installed_; }
    OSStatus install() override {
        ++installs_;
        if (installed_) return kAudioHardwareNoError;
        OSStatus s = result_;
        if (s != kAudioHardwareNoError) return s;
        installed_ = true;
        if (hal_) {
            SimDeviceSpec spec;
            spec.name = kLoopbackDeviceName;
            spec.inputChannels = 2;
            spec.outputChannels = 2;
            device_ = hal_->addDevice(spec);
        }
        return kAudioHardwareNoError;
    }

private:
    SimHal* hal_;
    std::atomic<bool> installed_{false};
    std::atomic<OSStatus> result_{kAudioHardwareNoError};
    std::atomic<int> installs_{0};
    std::atomic<AudioObjectID> device_{0};
};

}  // namespace zent::pal::testing
