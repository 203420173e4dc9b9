/*
 * Wide-path counterparts of the narrow helpers. Name operations run the same zent::fileops
 * templates directly on wide text, without conversion. File operations first turn the path into
 * multibyte text with narrowPath and then call the narrow function, so their results and side
 * effects match it. When the conversion fails, the file is not touched and the function's usual
 * failure value is returned.
 */
#include "common/FileUtilsWide.h"

#include <unistd.h>

#include <string>

#include "common/FileOpsImpl.h"
#include "common/FileUtils.h"
#include "zent/pal/text.h"

namespace fo = zent::fileops;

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
    // A path that cannot be converted counts as a file that does not exist.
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
    // An empty result can therefore mean a failed conversion, a failed open or an empty file.
    return fo::narrowPath(path, p) ? file2StdString(p.c_str(), withNul) : std::string();
}
// Calls getcwd itself instead of the narrow version, so paths up to 1023 bytes fit here against
// 255 there. The bytes are read as UTF-8, whatever the locale.
std::wstring getCurrProgramDirW() {
    char buf[1024] = {0};
    if (getcwd(buf, sizeof buf) == nullptr) return std::wstring();
    std::wstring out;
    zent::pal::utf8ToWide(buf, out);
    return out;
}
// The caller owns the returned stream and must fclose it. Null means that the path or mode could
// not be converted, or that fopen failed.
FILE* wfopen(const wchar_t* path, const wchar_t* mode) {
    std::string p, m;
    if (!fo::narrowPath(path, p) || !fo::narrowPath(mode, m)) return nullptr;
    return fopen(p.c_str(), m.c_str());
}
