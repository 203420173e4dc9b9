// A record of the machine and of its audio devices, for the log.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct DeviceInfo {
    bool probed = false;
    std::string name;  // manufacturer, ": ", device name
    uint32_t outputChannels = 0;
    uint32_t inputChannels = 0;
    uint32_t duplexChannels = 0;
    bool isDefaultOutput = false;
    bool isDefaultInput = false;
    std::vector<uint32_t> sampleRates;  // ascending, no duplicates
    uint32_t preferredSampleRate = 0;
    uint64_t bitsPerChannel = 0;
};

class OsInfoUtils {
public:
    static void printOsInfo();
    static std::string getSystemProperty(const char* name);
    static uint32_t getDeviceCount();
    // 0 when unknown (also with at most one device).
    static uint32_t getDefaultInputDevice();
    static uint32_t getDefaultOutputDevice();
    static DeviceInfo getDeviceInfo(unsigned int deviceId);
    // Keyed by the device id in decimal.
    static bool getAudioDevices(std::map<std::string, DeviceInfo>& devices);
    static const char* getErrorCode(int status);
};
