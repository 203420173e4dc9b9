// File and path helpers: a narrow family (char paths) and a wide family (wchar_t paths, suffix W).
// Both '\\' and '/' separate folders. Failures are reported only through the results.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/common_export.h"

// Name helpers.
ZENT_COMMON_API bool isPathWithSlash(const char* path);
ZENT_COMMON_API std::string getFileNameWithoutExt(const std::string& name);
ZENT_COMMON_API std::string getFileExt(const std::string& name);
ZENT_COMMON_API std::string getFilePathOrSimpleName(const std::string& path, bool wantPath);
ZENT_COMMON_API std::string getFilePath(const std::string& path);
ZENT_COMMON_API std::string getFileSimpleName(const std::string& path);
ZENT_COMMON_API std::string appendFileName(const std::string& name, const std::string& suffix);

// File helpers.
ZENT_COMMON_API long getFileSize(const char* path);
ZENT_COMMON_API bool isFileExist(const char* path);
ZENT_COMMON_API int resetFile(const char* path);
ZENT_COMMON_API bool deleteFile(const std::string& path);
ZENT_COMMON_API int mkDirs(const char* path);
ZENT_COMMON_API int buf2File(const char* data, unsigned length, const char* path, bool append);
ZENT_COMMON_API std::string file2StdString(const char* path, bool withNul);
ZENT_COMMON_API std::string getCurrProgramDir();

#if !defined(ZENT_COMMON_NO_DIR_LISTING)
ZENT_COMMON_API std::vector<std::string> getFilesInDirA(const std::string& folder);
#endif

#if !defined(ZENT_COMMON_NARROW_ONLY)
ZENT_COMMON_API std::string changeFileNameExt(const std::string& name, const std::string& newExt);

ZENT_COMMON_API bool isPathWithSlashW(const std::wstring& path);
ZENT_COMMON_API std::wstring getFileNameWithoutExtW(const std::wstring& name);
ZENT_COMMON_API std::wstring getFileExtW(const std::wstring& name);
ZENT_COMMON_API std::wstring changeFileNameExtW(const std::wstring& name, const std::wstring& newExt);
ZENT_COMMON_API std::wstring getFilePathOrSimpleNameW(const std::wstring& path, bool wantPath);
ZENT_COMMON_API std::wstring getFilePathW(const std::wstring& path);
ZENT_COMMON_API std::wstring getFileSimpleNameW(const std::wstring& path);
ZENT_COMMON_API std::wstring appendFileNameW(const std::wstring& name, const std::wstring& suffix);

ZENT_COMMON_API long getFileSizeW(const wchar_t* path);
ZENT_COMMON_API bool isFileExistW(const wchar_t* path);
ZENT_COMMON_API int resetFileW(const wchar_t* path);
ZENT_COMMON_API int mkDirsW(const wchar_t* path);
ZENT_COMMON_API int buf2FileW(const char* data, unsigned length, const wchar_t* path, bool append);
ZENT_COMMON_API std::string file2StdStringW(const wchar_t* path, bool withNul);
ZENT_COMMON_API std::wstring getCurrProgramDirW();
ZENT_COMMON_API FILE* wfopen(const wchar_t* path, const wchar_t* mode);
#endif

#if defined(ZENT_COMMON_LOGHAUL_COPY)
// Reads a text file line by line through a stream the caller keeps between calls.
std::string getStingFromTxtByLine(const char* path, std::ifstream& stream, bool* ok);
#endif
#if defined(ZENT_COMMON_CONSOLE_COPY)
// The running program's folder, without the final separator.
std::string getExecutableFolder();
#endif
