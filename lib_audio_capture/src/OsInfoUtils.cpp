/*
 * Gathers system properties and a description of each listed audio device, and writes them to the
 * log, with progress and error lines going to stdout. printOsInfo drives it: it reads the
 * properties, then getAudioDevices probes the listed ids one by one through getDeviceInfo, which
 * in turn asks for the default devices. No state is kept, so every call queries the hardware again
 * and the answers can differ between calls. A probe that fails part way still returns what it had
 * filled in, with probed left false.
 */
#include "OsInfoUtils.h"

#include <algorithm>
#include <cstdio>

#include "logger/logger.h"
#include "zent/pal/audio_hardware.h"
#include "zent/pal/system_info.h"

namespace {

const char* const kTag = "[OsInfoUtils]";
// Used to turn a continuous range into discrete rates. The ascending order lets addRate raise the
// preferred rate step by step: for 8000 to 96000 it starts at 8000 and ends at 48000, while 88200
// and 96000 are only listed.
const uint32_t kStandardSampleRates[] = {4000,  5512,  8000,  9600,  11025, 16000,  22050,
                                         32000, 44100, 48000, 88200, 96000, 176400, 192000};

using zent::pal::AudioDirection;
using zent::pal::audioHardware;
using zent::pal::AudioObjectID;
using zent::pal::OSStatus;

// The text goes out through fwrite, not as a format string, so percent signs in a device name are
// printed as they are.
void printLine(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// A standard rate becomes the preferred one when there is none yet, or when it is at most 48000
// and above the current one.
void addRate(DeviceInfo& info, uint32_t rate) {
    // Duplicates are accepted here; getDeviceInfo removes them once all rates are in.
    info.sampleRates.push_back(rate);
    // The outcome depends on the order of calls: 44100, 48000, 96000 ends at 48000, but 96000
    // followed by 48000 stays at 96000, because a lower rate does not replace a higher one.
    if (info.preferredSampleRate == 0 || (rate <= 48000 && rate > info.preferredSampleRate))
        info.preferredSampleRate = rate;
}

// Both directions share this path. With report false, the failures found here stay silent; a
// failed count still prints its own line.
uint32_t defaultDevice(AudioDirection direction, bool report) {
    const char* prefix = "RtApiCore::getDefaultOutputDevice: ";
    // A failed count query also arrives here as 0, so it ends the look-up in the same way as a
    // system with one device.
    if (OsInfoUtils::getDeviceCount() <= 1) return 0;
    AudioObjectID device = 0;
    if (audioHardware().getDefaultDevice(direction, device) != 0) {
        if (report) printLine(std::string(prefix) + "OS-X system error getting device.");
        return 0;
    }
    std::vector<AudioObjectID> devices;
    if (audioHardware().getDevices(devices) != 0) {
        if (report) printLine(std::string(prefix) + "OS-X system error getting device IDs.");
        return 0;
    }
    // The default id is passed on only if the device list contains it as well, so callers do not
    // get an id that the list lacks.
    if (std::find(devices.begin(), devices.end(), device) != devices.end()) return device;
    if (report) printLine(std::string(prefix) + "No default device found!");
    return 0;
}

}  // namespace

std::string OsInfoUtils::getSystemProperty(const char* name) {
    std::string value;
    // A null name or a failed read gives an empty string and prints nothing.
    if (!name || !zent::pal::getSystemProperty(name, value)) return {};
    // Cuts the value at its first zero byte, which a std::string would otherwise keep. Without
    // one, find returns npos and substr keeps the whole text.
    value = value.substr(0, value.find('\0'));
    printLine(std::string(name) + ":" + value);
    return value;
}

uint32_t OsInfoUtils::getDeviceCount() {
    std::vector<AudioObjectID> devices;
    if (audioHardware().getDevices(devices) != 0) {
        printLine("getDecviceCount error");
        return 0;
    }
    return uint32_t(devices.size());
}

uint32_t OsInfoUtils::getDefaultInputDevice() { return defaultDevice(AudioDirection::Input, false); }

uint32_t OsInfoUtils::getDefaultOutputDevice() { return defaultDevice(AudioDirection::Output, true); }

// The returned pointers are string literals, so they stay valid and must not be freed. A status
// that is not listed gets the general text.
const char* OsInfoUtils::getErrorCode(int status) {
    switch (status) {
        case zent::pal::kAudioHardwareNotRunningError:
            return "kAudioHardwareNotRunningError";
        case zent::pal::kAudioHardwareUnspecifiedError:
            return "kAudioHardwareUnspecifiedError";
        case zent::pal::kAudioHardwareUnknownPropertyError:
            return "kAudioHardwareUnknownPropertyError";
        case zent::pal::kAudioHardwareBadPropertySizeError:
            return "kAudioHardwareBadPropertySizeError";
        case zent::pal::kAudioHardwareIllegalOperationError:
            return "kAudioHardwareIllegalOperationError";
        case zent::pal::kAudioHardwareBadObjectError:
            return "kAudioHardwareBadObjectError";
        case zent::pal::kAudioHardwareBadDeviceError:
            return "kAudioHardwareBadDeviceError";
        case zent::pal::kAudioHardwareBadStreamError:
            return "kAudioHardwareBadStreamError";
        case zent::pal::kAudioHardwareUnsupportedOperationError:
            return "kAudioHardwareUnsupportedOperationError";
        case zent::pal::kAudioDeviceUnsupportedFormatError:
            return "kAudioDeviceUnsupportedFormatError";
        case zent::pal::kAudioDevicePermissionsError:
            return "kAudioDevicePermissionsError";
        default:
            return "CoreAudio unknown error";
    }
}

// Fills the record in steps and returns early at the first query that fails. Callers should check
// probed before relying on the later fields.
DeviceInfo OsInfoUtils::getDeviceInfo(unsigned int deviceId) {
    DeviceInfo info;
    auto& hardware = audioHardware();
    auto errorName = [](OSStatus status) { return std::string("(") + getErrorCode(status) + ")"; };
    const std::string id = std::to_string(deviceId);

    std::string manufacturer;
    if (OSStatus s = hardware.getManufacturer(deviceId, manufacturer)) {
        printLine("RtApiCore::probeDeviceInfo: system error " + errorName(s) +
                  " getting device manufacturer.");
        return info;
    }
    // Stored before the device name is read, so a failure there still leaves the manufacturer and
    // the separator in the record.
    info.name = manufacturer + ": ";
    std::string name;
    if (OSStatus s = hardware.getDeviceName(deviceId, name)) {
        printLine("RtApiCore::probeDeviceInfo: system error " + errorName(s) + " getting device name.");
        return info;
    }
    info.name += name;

    if (OSStatus s = hardware.getChannelCount(deviceId, zent::pal::kAudioObjectPropertyScopeOutput,
                                              info.outputChannels)) {
        printLine("RtApiCore::getDeviceInfo: system error " + errorName(s) +
                  " getting output stream configuration info for device (" + id + ").");
        return info;
    }
    if (OSStatus s = hardware.getChannelCount(deviceId, zent::pal::kAudioObjectPropertyScopeInput,
                                              info.inputChannels)) {
        printLine("RtApiCore::getDeviceInfo: system error " + errorName(s) +
                  " getting input stream configuration info for device (" + id + ").");
        return info;
    }
    // Duplex use is limited by the smaller side: 2 outputs and 1 input give 1. With one side at
    // zero it keeps its default of 0.
    if (info.outputChannels > 0 && info.inputChannels > 0)
        info.duplexChannels = std::min(info.outputChannels, info.inputChannels);

    std::vector<zent::pal::SampleRateRange> ranges;
    // A device with both directions is asked for its output rates only; the input scope serves
    // devices without outputs.
    auto scope = info.outputChannels > 0 ? zent::pal::kAudioObjectPropertyScopeOutput
                                         : zent::pal::kAudioObjectPropertyScopeInput;
    OSStatus s = hardware.getAvailableSampleRates(deviceId, scope, ranges);
    // An empty list counts as a failure even when the status is 0.
    if (s != 0 || ranges.empty()) {
        printLine("RtApiCore::getDeviceInfo: system error " + errorName(s) + " getting sample rate info.");
        return info;
    }
    // Starting bounds wide enough for the first real range to narrow them. Further ranges
    // intersect: 8000 to 48000 and 16000 to 96000 leave 16000 to 48000.
    double lower = 1, upper = 10000000000.0;
    bool haveRange = false;
    for (const auto& range : ranges) {
        if (range.mMinimum != range.mMaximum) {
            haveRange = true;
            lower = std::max(lower, range.mMinimum);
            upper = std::min(upper, range.mMaximum);
        } else {
            // Equal ends mean one fixed rate. It is added even if the standard table lacks it,
            // with any fraction dropped.
            addRate(info, uint32_t(range.mMinimum));
        }
    }
    if (haveRange) {
        // The initial upper bound of 10000000000 does not fit 32 bits, hence the 64-bit type. If
        // the ranges do not overlap, low exceeds high and no standard rate is added.
        auto low = uint64_t(lower), high = uint64_t(upper);
        for (uint32_t rate : kStandardSampleRates) {
            if (rate >= low && rate <= high) addRate(info, rate);
        }
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first. A fixed 48000
    // next to a range that covers it would otherwise be listed twice.
    std::sort(info.sampleRates.begin(), info.sampleRates.end());
    info.sampleRates.erase(std::unique(info.sampleRates.begin(), info.sampleRates.end()),
                           info.sampleRates.end());
    if (info.sampleRates.empty()) {
        printLine("RtApiCore::probeDeviceInfo: No supported sample rates found for device (" + id + ").");
        return info;
    }

    // A set value, not one queried from the device.
    info.bitsPerChannel = 16;
    // The channel test keeps a device without outputs from matching the 0 that stands for an
    // unknown default. With a single device in the system that 0 is returned too, so a nonzero id
    // is not flagged.
    info.isDefaultOutput = info.outputChannels > 0 && deviceId == getDefaultOutputDevice();
    info.isDefaultInput = info.inputChannels > 0 && deviceId == getDefaultInputDevice();
    // Set only after every query has succeeded and at least one rate was found.
    info.probed = true;
    return info;
}

// Adds to the caller's map and overwrites entries with the same key; other entries stay. A failed
// list query leaves the map as it was.
bool OsInfoUtils::getAudioDevices(std::map<std::string, DeviceInfo>& devices) {
    std::vector<AudioObjectID> ids;
    if (audioHardware().getDevices(ids) != 0) {
        printLine("getDecviceCount error");
        return false;
    }
    printLine("find input size:" + std::to_string(ids.size()));
    // Devices whose probe failed are entered too, so true means that the list was read, not that
    // each record is complete.
    for (AudioObjectID id : ids) devices[std::to_string(id)] = getDeviceInfo(id);
    return true;
}

void OsInfoUtils::printOsInfo() {
    // Each read also prints its value to stdout. A property that cannot be read appears as an
    // empty field in the log text.
    std::string machine = getSystemProperty("hw.machine");
    std::string model = getSystemProperty("hw.model");
    std::string cpu = getSystemProperty("machdep.cpu.brand_string");
    std::string productVersion = getSystemProperty("kern.osproductversion");
    std::string release = getSystemProperty("kern.osrelease");
    std::string text = "System Info:\nModel: " + model + "\nMachine: " + machine + "\ncpu: " + cpu +
                       "\nproductVer: " + productVersion + "\nKernReleaseVer: " + release + "\n";
    ZENTLOG::logINFO(kTag, "%s", text.c_str());

    std::map<std::string, DeviceInfo> devices;
    // The result is not needed: after a failure the map is empty and the loop logs nothing.
    getAudioDevices(devices);
    // Keys are strings, so the order is that of text: device 10 comes before device 9.
    for (const auto& [id, info] : devices) {
        std::string entry = "AudioDevices:\nAudioDeviceId: " + id + "\nDeviceName: " + info.name +
                            "\nIsDefaultOutput: " + (info.isDefaultOutput ? "1" : "0") +
                            "\nIsDefaultInput: " + (info.isDefaultInput ? "1" : "0") +
                            "\nOutputChannels: " + std::to_string(info.outputChannels) +
                            "\nInputChannels: " + std::to_string(info.inputChannels) +
                            "\nSampleRate: " + std::to_string(info.preferredSampleRate) +
                            "\nBitsPerChannel: " + std::to_string(info.bitsPerChannel) + "\n";
        ZENTLOG::logINFO(kTag, "%s", entry.c_str());
    }
}
