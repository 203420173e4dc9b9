/*
 * Narrow-path helpers in two groups: text operations on names, which never touch the disk, and
 * operations on files. Most forward to templates in zent::fileops that the wide family shares, so
 * a change there reaches both. The rest call stdio or POSIX directly and turn failures into plain
 * results such as -1, false or an empty string.
 */
#include "common/FileUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/FileOpsImpl.h"

namespace fo = zent::fileops;

bool isPathWithSlash(const char* path) {
    // An empty path has no last character, so strlen - 1 would wrap around.
    if (path == nullptr || path[0] == '\0') return false;
    char last = path[strlen(path) - 1];
    return last == '\\' || last == '/';
}

std::string getFileNameWithoutExt(const std::string& name) { return fo::nameWithoutExt(name); }
std::string getFileExt(const std::string& name) { return fo::ext(name); }
std::string getFilePathOrSimpleName(const std::string& path, bool wantPath) {
    return fo::pathOrSimpleName(path, wantPath);
}
std::string getFilePath(const std::string& path) { return fo::pathOrSimpleName(path, true); }
std::string getFileSimpleName(const std::string& path) { return fo::pathOrSimpleName(path, false); }
std::string appendFileName(const std::string& name, const std::string& suffix) {
    return fo::appendName(name, suffix);
}

long getFileSize(const char* path) {
    struct stat st;
    // The null test must come first, as it keeps stat from running.
    if (path == nullptr || stat(path, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

bool isFileExist(const char* path) { return fo::isFileExist(path); }

int resetFile(const char* path) { return fo::resetFile(path); }

// remove also deletes an empty folder.
bool deleteFile(const std::string& path) { return remove(path.c_str()) == 0; }

int mkDirs(const char* path) { return fo::mkDirs(path); }

int buf2File(const char* data, unsigned length, const char* path, bool append) {
    return fo::buf2File(data, length, path, append);
}

std::string file2StdString(const char* path, bool withNul) {
    std::string result;
    if (path == nullptr) return result;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return result;
    // Read what is really there: the file may change size between a status call and the read.
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) result.append(chunk, n);
    fclose(f);
    // The NUL counts in the size: a 3-byte file gives 4. An empty file gets none and so looks like
    // a failed read.
    if (withNul && !result.empty()) result.push_back('\0');
    return result;
}

// Gives the working directory, not the executable's folder; a path over 255 bytes gives an empty
// string.
std::string getCurrProgramDir() {
    char buf[256] = {0};
    if (getcwd(buf, sizeof buf) == nullptr) return std::string();
    return buf;
}
