// File and path helpers, narrow family (char paths), as every copy of the common utilities has
// them. Both '\\' and '/' separate folders. Failures are reported only through the results.
// The wide family, the folder listing and the line reader have headers of their own, as not every
// copy carries them.
#pragma once

#include <string>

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
