// Facts about the machine, asked by the names the desktop side uses for them.
#pragma once

#include <string>

namespace zent::pal {

// Where the facts are read from; tests point these at files of their own.
struct SystemInfoSources {
    std::string cpuinfo = "/proc/cpuinfo";
    std::string dmiProductName = "/sys/class/dmi/id/product_name";
    std::string osRelease = "/etc/os-release";
};

// Known names: "hw.machine" (uname -m), "hw.model" (DMI product name), "machdep.cpu.brand_string"
// (cpuinfo "model name"), "kern.osproductversion" (os-release VERSION_ID), "kern.osrelease"
// (uname -r). Returns false and leaves value empty for an unknown name or a fact that cannot be read.
bool getSystemProperty(const std::string& name, std::string& value,
                       const SystemInfoSources& sources = SystemInfoSources());

}  // namespace zent::pal
