#include "Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zent/base/text.h"
#include "zent/pal/documents.h"

namespace zent::loghaul {

namespace {

struct Key {
    const char* file;
    const char* env;
};

constexpr Key kServer{"server", "LOGHAUL_SERVER"};
constexpr Key kAppId{"app_id", "LOGHAUL_APP_ID"};
constexpr Key kAccessKeyId{"access_key_id", "LOGHAUL_ACCESS_KEY_ID"};
constexpr Key kSecret{"access_key_secret", "LOGHAUL_ACCESS_KEY_SECRET"};
constexpr Key kLogPool{"log_pool", "LOGHAUL_LOG_POOL"};
constexpr Key kCrashPool{"crash_pool", "LOGHAUL_CRASH_POOL"};
constexpr Key kScrambleKey{"scramble_key", "LOGHAUL_SCRAMBLE_KEY"};
constexpr Key kTimeout{"timeout", "LOGHAUL_TIMEOUT"};
constexpr Key kAll[] = {kServer, kAppId, kAccessKeyId, kSecret, kLogPool, kCrashPool, kScrambleKey, kTimeout};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Raw values as read (the key still as text), so one validation covers file and environment.
struct Raw {
    std::map<std::string, std::string> values;  // by file key
};

void setRaw(Raw& raw, const std::string& key, const std::string& value) {
    for (const Key& k : kAll) {
        if (key == k.file) raw.values[k.file] = value;
    }
}

void finish(Settings& s, const Raw& raw) {
    auto get = [&](const Key& k, std::string& field) {
        auto it = raw.values.find(k.file);
        if (it != raw.values.end() && !it->second.empty()) field = it->second;
    };
    get(kServer, s.server);
    get(kAppId, s.appId);
    get(kAccessKeyId, s.accessKeyId);
    get(kSecret, s.accessKeySecret);
    get(kLogPool, s.logPool);
    get(kCrashPool, s.crashPool);
    while (!s.server.empty() && s.server.back() == '/') s.server.pop_back();

    auto t = raw.values.find(kTimeout.file);
    if (t != raw.values.end()) {
        char* end = nullptr;
        long v = std::strtol(t->second.c_str(), &end, 10);
        if (end != t->second.c_str() && *end == '\0' && v > 0 && v <= 86400)
            s.timeoutSeconds = static_cast<int>(v);
    }

    auto k = raw.values.find(kScrambleKey.file);
    bool keyGiven = k != raw.values.end() && !k->second.empty();
    if (keyGiven) s.haveKey = parseKey(k->second, s.key);

    auto describe = [](const Key& key, const char* what) {
        return std::string(key.file) + " (" + key.env + ")" + what;
    };
    if (s.server.empty()) {
        s.problem = describe(kServer, " is missing");
    } else if (s.accessKeySecret.empty()) {
        s.problem = describe(kSecret, " is missing");
    } else if (!keyGiven) {
        s.problem = describe(kScrambleKey, " is missing");
    } else if (!s.haveKey) {
        s.problem = describe(kScrambleKey, " is not 32 hexadecimal digits");
    }
}

void parseText(Raw& raw, const std::string& text) {
    for (const auto& [key, value] : zent::base::parseKeyValueLines(text, true)) setRaw(raw, key, value);
}

// Reads the settings file into raw. A file that is not there is no error; one that someone other
// than the user (or root) could have written, or that cannot be read to its end, is refused with
// the reason, and nothing of it is used.
bool readSettingsFile(const std::string& path, Raw& raw, std::string& refusal) {
    // Non-blocking, so a FIFO in its place cannot stall the caller.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        refusal = "cannot be checked";
    } else if (st.st_uid != getuid() && st.st_uid != 0) {
        refusal = "is owned by uid " + std::to_string(st.st_uid) + ", neither this user nor root";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        refusal = std::string("can be written by group or others (mode ") + mode + ")";
    }
    if (!refusal.empty()) {
        close(fd);
        return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Only a part was read: what follows may hold the values that count.
            char reason[256];
            refusal = std::string("cannot be read (") + strerror_r(errno, reason, sizeof reason) + ")";
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    parseText(raw, text);
    return true;
}

}  // namespace

std::string describeProblem(const Settings& settings) {
    if (settings.problem.empty()) return "";
    std::string line = "loghaul: cannot upload: ";
    if (settings.fileRefused) return line + settings.problem;
    line += "setting " + settings.problem + "; settings are read from ";
    if (!settings.file.empty()) line += settings.file + " and ";
    return line + "LOGHAUL_* environment variables";
}

bool parseKey(const std::string& hex, unsigned char out[16]) {
    if (hex.size() != 32) return false;
    unsigned char tmp[16];
    for (int i = 0; i < 16; ++i) {
        int hi = zent::base::hexDigitValue(hex[2 * i]);
        int lo = zent::base::hexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        tmp[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    for (int i = 0; i < 16; ++i) out[i] = tmp[i];
    return true;
}

std::string settingsFilePath() {
    std::string explicitPath = envOrEmpty("LOGHAUL_CONFIG");
    if (!explicitPath.empty()) return explicitPath;
    // Beside the desktop side's preferences, by the same rule.
    const std::string config = zent::pal::configFolder();
    return config.empty() ? std::string() : config + "/zentrok/loghaul.conf";
}

Settings loadSettings() {
    Raw raw;
    Settings s;
    s.file = settingsFilePath();
    std::string refusal;
    if (!s.file.empty() && !readSettingsFile(s.file, raw, refusal)) s.fileRefused = true;
    for (const Key& k : kAll) {
        const char* v = std::getenv(k.env);
        if (v != nullptr && *v != '\0') raw.values[k.file] = trim(v);
    }
    finish(s, raw);
    // A refused file blocks uploads even when the environment supplies every value: whoever could
    // write it meant it to be read.
    if (s.fileRefused) s.problem = "settings file " + s.file + " " + refusal;
    return s;
}

}  // namespace zent::loghaul
