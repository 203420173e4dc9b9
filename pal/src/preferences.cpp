/*
 * Keeps string preferences as key=value lines in one file under the user's configuration folder.
 * Reads parse the whole file on each call, as nothing is cached here. A write loads the current
 * map, changes one entry and passes the map to detail::writePreferencesFile, which renames a
 * finished temporary over the old file, so a reader finds either the old content or the new.
 * Integers take the same route as decimal text.
 */
#include "zent/pal/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zent/base/folders.h"
#include "zent/base/text.h"
#include "zent/pal/documents.h"

namespace zent::pal {
namespace {

// An accepted key holds no '=' and no line break, so it cannot upset its own key=value line.
bool validKey(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string preferencesPath() {
    const std::string config = configFolder();
    return config.empty() ? std::string() : config + "/zentrok/preferences";
}

// A missing or unreadable file gives an empty map, the same as a file with no entries.
std::map<std::string, std::string> readPreferencesFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Values are kept as written: a preference may begin or end with a blank.
    for (auto& [key, value] : zent::base::parseKeyValueLines(text.str(), false)) {
        if (validKey(key)) values[key] = std::move(value);
    }
    return values;
}

std::optional<std::string> readPreference(const std::string& key, const std::string& path) {
    auto values = readPreferencesFile(path);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::optional<int64_t> readIntPreference(const std::string& key, const std::string& path) {
    auto text = readPreference(key, path);
    if (!text || text->empty()) return std::nullopt;
    int64_t v = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, v);
    // The entire text must be a number in range: "42" gives 42, but "42x" stops at the x, short of
    // end, and gives nothing.
    if (ec != std::errc() || p != end) return std::nullopt;
    return v;
}

namespace detail {

bool writePreferencesFile(const std::string& path, const std::map<std::string, std::string>& values,
                          const std::function<void()>& beforeRename) {
    size_t slash = path.find_last_of('/');
    if (path.empty() || slash == std::string::npos) return false;
    // "/prefs" has its only slash at 0 and gives "/", where substr would give an empty name.
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    // The folder holds what the user chose: private to the user.
    if (zent::base::makeFolders(dir + "/", 0700) != 0) return false;
    std::string text;
    for (const auto& [k, v] : values) text += k + "=" + v + "\n";
    // The temporary sits beside the target because rename cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The data is flushed before the rename, or a crash could leave the final name on incomplete
    // content.
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok && beforeRename) beforeRename();
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace detail

bool writePreference(const std::string& key, const std::string& value, const std::string& path) {
    if (!validKey(key) || value.find_first_of("\r\n") != std::string::npos) return false;
    // The file is rebuilt from what the reader accepted, so lines with invalid keys disappear at
    // the next write.
    auto values = readPreferencesFile(path);
    values[key] = value;
    return detail::writePreferencesFile(path, values);
}

bool writeIntPreference(const std::string& key, int64_t value, const std::string& path) {
    return writePreference(key, std::to_string(value), path);
}

}  // namespace zent::pal
