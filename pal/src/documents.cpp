/*
 * Finds the user's home, configuration and documents folders from the environment, the password
 * database and the user-dirs file. documentsFolder asks homeFolder, then userDirsDocuments, which
 * locates its file through configFolder, and falls back to a Documents folder under home. An empty
 * string means not found, and a returned folder is not checked for existence.
 */
#include "zent/pal/documents.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zent::pal {
namespace {

// Keeps a lone slash, so the root folder does not turn into an empty path.
std::string stripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Reads XDG_DOCUMENTS_DIR from the user-dirs file. Values are "$HOME/..." or absolute paths, in
// double quotes, with backslash escapes; anything else is ignored as xdg-user-dirs does.
std::string userDirsDocuments(const std::string& home) {
    const std::string configHome = configFolder();
    if (configHome.empty()) return {};
    std::ifstream in(configHome + "/user-dirs.dirs");
    std::string line, found;
    while (std::getline(in, line)) {
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#') continue;
        static const std::string key = "XDG_DOCUMENTS_DIR=";
        if (line.compare(p, key.size(), key) != 0) continue;
        p += key.size();
        if (p >= line.size() || line[p] != '"') continue;
        std::string value;
        bool closed = false;
        for (size_t i = p + 1; i < line.size(); ++i) {
            // An escaped character is taken literally, so an escaped quote does not end the value.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed) continue;
        // The character after the name is tested so that $HOMEWORK/x is not taken for $HOME; on a
        // match, substr(5) keeps the slash.
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty()) continue;
            found = home + value.substr(5);
        } else if (!value.empty() && value[0] == '/') {
            found = value;
        }
        // The last valid line wins, as in a shell that sources the file.
    }
    return found.empty() ? std::string() : stripTrailingSlashes(found);
}

}  // namespace

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return stripTrailingSlashes(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit to report.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // A missing entry also returns 0, but with a null result. pw_dir points into buf, so it is
    // copied into a string before buf goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return stripTrailingSlashes(result->pw_dir);
    return {};
}

std::string configFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.config";
}

std::string documentsFolder() {
    const std::string home = homeFolder();
    std::string fromUserDirs = userDirsDocuments(home);
    // An absolute path in the user-dirs file works even when home is empty.
    if (!fromUserDirs.empty()) return fromUserDirs;
    if (home.empty()) return {};
    return home == "/" ? std::string("/Documents") : home + "/Documents";
}

}  // namespace zent::pal
