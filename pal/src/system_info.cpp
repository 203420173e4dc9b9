/*
 * Answers sysctl-style property names from Linux sources: uname for machine and kernel release,
 * and text files named by the caller for model, processor and system version. getSystemProperty
 * picks the source by name, and the helpers scan their file line by line until the wanted key
 * appears. A missing file, an unknown name and an empty value all end the same way, as false with
 * an empty value.
 */
#include "zent/pal/system_info.h"

#include <sys/utsname.h>

#include <fstream>

namespace zent::pal {
namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // Blank input must leave here, since substr would throw with npos as its start.
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool cpuModelName(const std::string& path, std::string& value) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The whole key is compared, so the "model" line doesn't match. The first match decides,
        // even when its value is empty.
        if (trim(line.substr(0, colon)) == "model name") {
            value = trim(line.substr(colon + 1));
            return !value.empty();
        }
    }
    return false;
}

// os-release values may be quoted with ' or " and use backslash escapes inside double quotes.
bool osReleaseValue(const std::string& path, const std::string& key, std::string& value) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Including the "=" in the comparison keeps longer keys with the same beginning from
        // matching.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string raw = trim(line.substr(key.size() + 1));
        std::string out;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            char q = raw[0];
            // Stops at the closing quote and ignores what follows; without one, it takes the rest
            // of the line. An escaped quote is skipped over, so "a\"b" gives a"b.
            for (size_t i = 1; i < raw.size() && raw[i] != q; ++i) {
                if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                out += raw[i];
            }
        } else {
            out = raw;
        }
        value = out;
        return !value.empty();
    }
    return false;
}

}  // namespace

bool getSystemProperty(const std::string& name, std::string& value, const SystemInfoSources& sources) {
    value.clear();
    bool ok = false;
    if (name == "hw.machine" || name == "kern.osrelease") {
        utsname u{};
        if (uname(&u) == 0) {
            value = name == "hw.machine" ? u.machine : u.release;
            ok = !value.empty();
        }
    } else if (name == "hw.model") {
        std::ifstream in(sources.dmiProductName);
        std::string line;
        if (std::getline(in, line)) value = trim(line);
        ok = !value.empty();
    } else if (name == "machdep.cpu.brand_string") {
        ok = cpuModelName(sources.cpuinfo, value);
    } else if (name == "kern.osproductversion") {
        ok = osReleaseValue(sources.osRelease, "VERSION_ID", value);
    }
    if (!ok) value.clear();
    return ok;
}

}  // namespace zent::pal
