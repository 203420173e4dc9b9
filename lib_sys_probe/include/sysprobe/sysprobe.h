// System information for the session library: audio devices, processor, memory and maker.
// Every query leaves its outputs as the caller passed them; the audio queries report success.
#pragma once

#include <map>
#include <string>

#define ZENT_SYSPROBE_API __attribute__((visibility("default")))

namespace zent::privateapi {

namespace audio {
// second: the default capture device.
ZENT_SYSPROBE_API bool getCaptureDefaultDevice(std::string& first, std::string& second);
// second: the default render device.
ZENT_SYSPROBE_API bool getRenderDefaultDevice(std::string& first, std::string& second);
ZENT_SYSPROBE_API bool getCaptureDevices(std::map<std::string, std::string>& devices);
ZENT_SYSPROBE_API bool getRenderDevices(std::map<std::string, std::string>& devices);
}  // namespace audio

namespace process {
// Processor information in three parts.
ZENT_SYSPROBE_API void getProcessInfo(std::string& first, std::string& second, std::string& third);
}  // namespace process

namespace memory {
// Memory sizes in GB as text.
ZENT_SYSPROBE_API void getMemoryInfo(std::string& total, std::string& available);
}  // namespace memory

namespace manufacture {
ZENT_SYSPROBE_API void getManufacture(std::string& manufacturer, std::string& model);
}  // namespace manufacture

}  // namespace zent::privateapi
