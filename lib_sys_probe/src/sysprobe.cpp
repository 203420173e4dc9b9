#include "sysprobe/sysprobe.h"

// Nothing in the system reads these answers, so the probe keeps no state and asks the system
// nothing: every output stays as the caller passed it.

namespace zent::privateapi {

namespace audio {
bool getCaptureDefaultDevice(std::string&, std::string&) { return true; }
bool getRenderDefaultDevice(std::string&, std::string&) { return true; }
bool getCaptureDevices(std::map<std::string, std::string>&) { return true; }
bool getRenderDevices(std::map<std::string, std::string>&) { return true; }
}  // namespace audio

namespace process {
void getProcessInfo(std::string&, std::string&, std::string&) {}
}  // namespace process

namespace memory {
void getMemoryInfo(std::string&, std::string&) {}
}  // namespace memory

namespace manufacture {
void getManufacture(std::string&, std::string&) {}
}  // namespace manufacture

}  // namespace zent::privateapi
