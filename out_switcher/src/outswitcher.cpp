#include "outswitcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "zent/pal/audio_hardware.h"
#include "zent/pal/documents.h"
#include "zent/pal/preferences.h"

namespace pal = zent::pal;

volatile sig_atomic_t running = 1;
volatile sig_atomic_t parent_alive_seen = 0;
pid_t ppid = 0;
std::ofstream glogstream_subprocess;

namespace {

constexpr size_t kDeviceNameBytes = 256;
constexpr size_t kMaxListedDevices = 64;

}  // namespace

std::string sessionLogPath() {
    const std::string home = pal::homeFolder();
    if (home.empty()) return {};
    return home + "/Desktop/out_switcher_debug.log";
}

// Only async-signal-safe calls here: kill, getppid, alarm.
void alarm_handler(int) {
    const int savedErrno = errno;
    // A parent that ended but was not yet reaped still answers kill; its children are handed to
    // another process at once, so a changed parent id tells that it is gone.
    if (is_process_running(ppid) || getppid() != ppid) {
        running = 0;
    } else {
        parent_alive_seen = 1;
        alarm(1);
    }
    errno = savedErrno;
}

bool is_process_running(int pid) {
    // Any other failure (no permission to signal it) means the process is there.
    return kill(pid, 0) == -1 && errno == ESRCH;
}

unsigned get_selected_audio_device_id() {
    pal::AudioObjectID id = 0;
    if (pal::audioHardware().getDefaultDevice(pal::AudioDirection::Output, id) !=
        pal::kAudioHardwareNoError) {
        return 0;
    }
    return id;
}

int get_last_selected_audio_device_id() {
    logLine("get_last_selected_audio_device_id()");
    std::optional<int64_t> saved = pal::readIntPreference(pal::kSelectedAudioDeviceKey);
    // A 32-bit device id, read as a signed int: the set call turns it back into the same id.
    int value = saved ? static_cast<int>(static_cast<uint32_t>(*saved)) : 0;
    logLine("read from preferences: ", value);
    return value;
}

void set_device_as_default(int id) {
    logLine("set ", id, " as default audio device, pid: ", getpid());
    pal::OSStatus status = pal::audioHardware().setDefaultDevice(pal::AudioDirection::Output,
                                                                 static_cast<pal::AudioObjectID>(id));
    logLine("status: ", status);
}

namespace {

const char* const kLoopbackName = "zENTROK Audio Device";
const char* const kBuiltInOutputName = "Built-in Output";

bool is_gone(unsigned id) {
    std::string name;
    const pal::OSStatus status = pal::audioHardware().getDeviceName(id, name);
    return status == pal::kAudioHardwareBadObjectError || status == pal::kAudioHardwareBadDeviceError;
}

// An output device that exists and is not the loopback device: the current default if it is one,
// else the built-in output, else the first other; 0 when there is none.
unsigned existing_real_output() {
    auto real = [](unsigned id) {
        if (id == 0 || id == pal::kAudioDeviceNotFound) return false;
        char name[kDeviceNameBytes] = {};
        uint32_t channels = 0;
        return getDeviceName(id, name) == pal::kAudioHardwareNoError &&
               std::strcmp(name, kLoopbackName) != 0 &&
               pal::audioHardware().getChannelCount(id, pal::kAudioObjectPropertyScopeOutput, channels) ==
                   pal::kAudioHardwareNoError &&
               channels > 0;
    };
    if (unsigned current = get_selected_audio_device_id(); real(current)) return current;
    if (unsigned builtin = static_cast<unsigned>(get_audio_device_id(kBuiltInOutputName)); real(builtin))
        return builtin;
    std::vector<pal::AudioObjectID> devices;
    if (pal::audioHardware().getDevices(devices) != pal::kAudioHardwareNoError) return 0;
    for (pal::AudioObjectID id : devices) {
        if (real(id)) return id;
    }
    return 0;
}

}  // namespace

void restore_default_output(int last) {
    // 0 is what a missing preference reads as (or what an earlier version saved while the server
    // had no default): no device to give back.
    if (last == 0) {
        logLine("no saved output device: nothing to restore");
        return;
    }
    // A device unplugged during the session: giving it back would fail and leave the loopback
    // device as the default output, so that the user hears nothing.
    if (is_gone(static_cast<unsigned>(last))) {
        const unsigned other = existing_real_output();
        if (other == 0) {
            logLine("saved device ", last, " is gone and no other output device exists");
            return;
        }
        logLine("saved device ", last, " is gone: the default output goes to ", static_cast<int>(other));
        set_device_as_default(static_cast<int>(other));
        return;
    }
    set_device_as_default(last);
}

bool recoverPlayVol(int, int) {
    logLine("[recoverPlayVol] Volume recovery is completely disabled.");
    return true;
}

int getDeviceName(unsigned id, char* name) {
    if (name == nullptr) return pal::kAudioHardwareBadPropertySizeError;
    std::string text;
    pal::OSStatus status = pal::audioHardware().getDeviceName(id, text);
    if (status != pal::kAudioHardwareNoError) return status;
    size_t n = std::min(text.size(), kDeviceNameBytes - 1);
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
    return status;
}

void showCurrentlySelectedDevice() {
    unsigned id = get_selected_audio_device_id();
    logLine("current selected device id: ", id);
    char name[kDeviceNameBytes] = {};
    getDeviceName(id, name);
    logLine("current selected device name: ", name);
}

int get_audio_device_id(const char* name) {
    if (name == nullptr) return -1;
    std::vector<pal::AudioObjectID> devices;
    if (pal::audioHardware().getDevices(devices) != pal::kAudioHardwareNoError) return -1;
    if (devices.size() > kMaxListedDevices) devices.resize(kMaxListedDevices);
    for (pal::AudioObjectID id : devices) {
        char found[kDeviceNameBytes] = {};
        if (getDeviceName(id, found) == pal::kAudioHardwareNoError && std::strcmp(found, name) == 0) {
            return static_cast<int>(id);
        }
    }
    return -1;
}

bool getDevVol(int id, int channels, float& volume) {
    if (channels == 0) return false;
    pal::AudioHardware& hw = pal::audioHardware();
    const auto device = static_cast<pal::AudioObjectID>(id);
    const auto scope = pal::kAudioObjectPropertyScopeOutput;
    if (hw.hasVolume(device, scope, pal::kAudioObjectPropertyElementMain, pal::VolumeKind::Scalar)) {
        return hw.getVolume(device, scope, pal::kAudioObjectPropertyElementMain, pal::VolumeKind::Scalar,
                            volume) == pal::kAudioHardwareNoError;
    }
    float sum = 0;
    int counted = 0;
    for (int channel = 1; channel <= channels; ++channel) {
        const auto element = static_cast<uint32_t>(channel);
        if (!hw.hasVolume(device, scope, element, pal::VolumeKind::Scalar)) continue;
        float value = 0;
        if (hw.getVolume(device, scope, element, pal::VolumeKind::Scalar, value) !=
            pal::kAudioHardwareNoError) {
            return false;
        }
        sum += value;
        ++counted;
    }
    if (counted == 0) return false;
    volume = sum / static_cast<float>(counted);
    return true;
}

bool setDevVol(int id, int channels, float volume) {
    pal::AudioHardware& hw = pal::audioHardware();
    const auto device = static_cast<pal::AudioObjectID>(id);
    const auto scope = pal::kAudioObjectPropertyScopeOutput;
    bool settable = false;
    if (hw.isVolumeSettable(device, scope, pal::kAudioObjectPropertyElementMain, pal::VolumeKind::Scalar,
                            settable) == pal::kAudioHardwareNoError &&
        settable) {
        return hw.setVolume(device, scope, pal::kAudioObjectPropertyElementMain, pal::VolumeKind::Scalar,
                            volume) == pal::kAudioHardwareNoError;
    }
    for (int channel = 1; channel <= channels; ++channel) {
        const auto element = static_cast<uint32_t>(channel);
        settable = false;
        if (hw.isVolumeSettable(device, scope, element, pal::VolumeKind::Scalar, settable) !=
                pal::kAudioHardwareNoError ||
            !settable) {
            return false;
        }
        // A set that fails is no success either.
        if (hw.setVolume(device, scope, element, pal::VolumeKind::Scalar, volume) !=
            pal::kAudioHardwareNoError) {
            return false;
        }
    }
    return true;
}

int get_dev_channel(int id) {
    pal::AudioStreamBasicDescription format{};
    if (pal::audioHardware().getStreamFormat(static_cast<pal::AudioObjectID>(id),
                                             pal::kAudioObjectPropertyScopeOutput,
                                             format) != pal::kAudioHardwareNoError) {
        return 0;
    }
    return static_cast<int>(format.mChannelsPerFrame);
}
