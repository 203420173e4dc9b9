#include "common/FileUtils.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/FileOpsImpl.h"

namespace fo = zent::fileops;

bool isPathWithSlash(const char* path) {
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
    if (path == nullptr || stat(path, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

bool isFileExist(const char* path) { return fo::isFileExist(path); }

int resetFile(const char* path) { return fo::resetFile(path); }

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
    if (withNul && !result.empty()) result.push_back('\0');
    return result;
}

#if !defined(ZENT_COMMON_NO_DIR_LISTING)
std::vector<std::string> getFilesInDirA(const std::string& folder) {
    std::vector<std::string> files;
    std::string dirPath = folder;
    if (!isPathWithSlash(dirPath.c_str())) dirPath += '/';
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) return files;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
#if defined(ZENT_COMMON_LOGHAUL_COPY)
        files.emplace_back(entry->d_name);
#else
        files.push_back(dirPath + entry->d_name);
#endif
    }
    closedir(dir);
    return files;
}
#endif

std::string getCurrProgramDir() {
    char buf[256] = {0};
    if (getcwd(buf, sizeof buf) == nullptr) return std::string();
    return buf;
}

#if !defined(ZENT_COMMON_NARROW_ONLY)
std::string changeFileNameExt(const std::string& name, const std::string& newExt) {
    return fo::changeExt(name, newExt);
}

bool isPathWithSlashW(const std::wstring& path) {
    if (path.empty()) return false;
    return path.back() == L'\\' || path.back() == L'/';
}
std::wstring getFileNameWithoutExtW(const std::wstring& name) { return fo::nameWithoutExt(name); }
std::wstring getFileExtW(const std::wstring& name) { return fo::ext(name); }
std::wstring changeFileNameExtW(const std::wstring& name, const std::wstring& newExt) {
    return fo::changeExt(name, newExt);
}
std::wstring getFilePathOrSimpleNameW(const std::wstring& path, bool wantPath) {
    return fo::pathOrSimpleName(path, wantPath);
}
std::wstring getFilePathW(const std::wstring& path) { return fo::pathOrSimpleName(path, true); }
std::wstring getFileSimpleNameW(const std::wstring& path) { return fo::pathOrSimpleName(path, false); }
std::wstring appendFileNameW(const std::wstring& name, const std::wstring& suffix) {
    return fo::appendName(name, suffix);
}

long getFileSizeW(const wchar_t* path) {
    std::string p;
    return fo::narrowPath(path, p) ? getFileSize(p.c_str()) : -1;
}
bool isFileExistW(const wchar_t* path) {
    std::string p;
    return fo::narrowPath(path, p) && isFileExist(p.c_str());
}
int resetFileW(const wchar_t* path) {
    std::string p;
    return fo::narrowPath(path, p) ? resetFile(p.c_str()) : -1;
}
int mkDirsW(const wchar_t* path) {
    std::string p;
    return fo::narrowPath(path, p) ? mkDirs(p.c_str()) : -1;
}
int buf2FileW(const char* data, unsigned length, const wchar_t* path, bool append) {
    std::string p;
    return fo::narrowPath(path, p) ? buf2File(data, length, p.c_str(), append) : -1;
}
std::string file2StdStringW(const wchar_t* path, bool withNul) {
    std::string p;
    return fo::narrowPath(path, p) ? file2StdString(p.c_str(), withNul) : std::string();
}
std::wstring getCurrProgramDirW() {
    char buf[1024] = {0};
    if (getcwd(buf, sizeof buf) == nullptr) return std::wstring();
    std::wstring out;
    zent::pal::utf8ToWide(buf, out);
    return out;
}
FILE* wfopen(const wchar_t* path, const wchar_t* mode) {
    std::string p, m;
    if (!fo::narrowPath(path, p) || !fo::narrowPath(mode, m)) return nullptr;
    return fopen(p.c_str(), m.c_str());
}
#endif

#if defined(ZENT_COMMON_LOGHAUL_COPY)
std::string getStingFromTxtByLine(const char* path, std::ifstream& stream, bool* ok) {
    if (!stream.is_open() && path != nullptr) stream.open(path, std::ios::in);
    if (!stream.is_open()) {
        if (ok) *ok = false;
        return std::string();
    }
    std::string line;
    bool good = static_cast<bool>(std::getline(stream, line));
    if (good && !line.empty() && line.back() == '\r') line.pop_back();
    if (ok) *ok = good;
    return line;
}
#endif

#if defined(ZENT_COMMON_CONSOLE_COPY)
std::string getExecutableFolder() {
    char buf[1024] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(0, sep);
}
#endif
