/*
 * Forwards the fo_ functions to the templates and functions in zent::fileops, so narrow and wide
 * callers share one set of rules for names and extensions. Apart from the trailing slash test, the
 * work and the results come from there. The functions here keep no state of their own and can be
 * called in any order.
 */
#include "FileOperate.h"

#include "common/FileOpsImpl.h"

namespace fo = zent::fileops;

bool fo_isPathWithSlash(const char* path) {
    // Rejecting null and empty text first keeps strlen off a null pointer and stops the index
    // length - 1 from wrapping at zero.
    if (path == nullptr || path[0] == '\0') return false;
    const char last = path[strlen(path) - 1];
    return last == '\\' || last == '/';
}
std::string fo_getFileNameWithoutExt(const std::string& name) { return fo::nameWithoutExt(name); }
std::wstring fo_getFileNameWithoutExtW(const std::wstring& name) { return fo::nameWithoutExt(name); }
std::string fo_getFileExt(const std::string& name) { return fo::ext(name); }
std::wstring fo_getFileExtW(const std::wstring& name) { return fo::ext(name); }
std::string fo_changeFileNameExt(const std::string& name, const std::string& newExt) {
    return fo::changeExt(name, newExt);
}
std::wstring fo_changeFileNameExtW(const std::wstring& name, const std::wstring& newExt) {
    return fo::changeExt(name, newExt);
}
void fo_buf2File(const char* data, unsigned length, const char* path, bool append) {
    // The last flag is fixed to true here, so callers choose just between append and overwrite.
    fo::buf2File(data, length, path, append, true);
}
bool fo_isFileExist(const char* path) { return fo::isFileExist(path); }
std::string fo_getFilePath(const std::string& path) { return fo::pathOrSimpleName(path, true); }
int fo_mkDirs(const char* path) { return fo::mkDirs(path); }
int fo_resetFile(const char* path) { return fo::resetFile(path); }
std::string fo_getFilePathOrSimpleName(const std::string& path, bool wantPath) {
    return fo::pathOrSimpleName(path, wantPath);
}
std::string fo_getFileSimpleName(const std::string& path) { return fo::pathOrSimpleName(path, false); }
std::string fo_appendFileName(const std::string& name, const std::string& suffix) {
    return fo::appendName(name, suffix);
}
