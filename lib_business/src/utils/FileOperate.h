// The session library's own copy of the file helpers (prefix fo_).
#pragma once

#include <string>

bool fo_isPathWithSlash(const char* path);
std::string fo_getFileNameWithoutExt(const std::string& name);
std::wstring fo_getFileNameWithoutExtW(const std::wstring& name);
std::string fo_getFileExt(const std::string& name);
std::wstring fo_getFileExtW(const std::wstring& name);
std::string fo_changeFileNameExt(const std::string& name, const std::string& newExt);
std::wstring fo_changeFileNameExtW(const std::wstring& name, const std::wstring& newExt);
// Writes or appends; a missing file whose folders cannot be made is not written.
void fo_buf2File(const char* data, unsigned length, const char* path, bool append);
bool fo_isFileExist(const char* path);
std::string fo_getFilePath(const std::string& path);
int fo_mkDirs(const char* path);
int fo_resetFile(const char* path);
std::string fo_getFilePathOrSimpleName(const std::string& path, bool wantPath);
std::string fo_getFileSimpleName(const std::string& path);
std::string fo_appendFileName(const std::string& name, const std::string& suffix);
