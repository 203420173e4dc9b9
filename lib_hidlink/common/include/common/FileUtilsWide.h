// File and path helpers, wide family (wchar_t paths, suffix W), with changeFileNameExt. Wide paths
// are converted to multibyte text under the current locale; otherwise they behave as the narrow
// helpers of FileUtils.h.
#pragma once

#include <cstdio>
#include <string>

#include "common/common_export.h"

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
