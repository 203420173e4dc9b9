// Small string, number, time and conversion helpers. Results are built in 64-byte buffers.
// utz::str2long, which throws, has a header of its own (utzStr2long.h): not every copy carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/common_export.h"

namespace utz {

ZENT_COMMON_API std::string int2str(int value);
ZENT_COMMON_API std::string long2str(long long value);
ZENT_COMMON_API std::string float2str(float value);
ZENT_COMMON_API std::wstring int2wstr(int value);
ZENT_COMMON_API std::wstring long2wstr(long long value);
ZENT_COMMON_API std::string int2hex(int value, unsigned width);
ZENT_COMMON_API std::string long2hex(long long value, unsigned width);
ZENT_COMMON_API int str2int(std::string text);

ZENT_COMMON_API long long getCurrLongUtcTime();
ZENT_COMMON_API std::string getCurrLongUtcTimeStr();
ZENT_COMMON_API std::wstring getCurrLongUtcTimeWstr();
ZENT_COMMON_API std::string genUuid();
ZENT_COMMON_API bool isEndsWith(std::string text, const char* suffix);

// UTF-8 <-> wide text; empty when the text is empty or cannot be converted.
ZENT_COMMON_API std::wstring utf8BufToWstr(const char* text);
ZENT_COMMON_API std::string wcharBufToUtf8Str(const wchar_t* text);

ZENT_COMMON_API std::string getDateS();
ZENT_COMMON_API std::string getDateMs();
ZENT_COMMON_API std::string getDateGreenwichMs();

ZENT_COMMON_API std::string __buf2hex(const char* data, int length, const char* byteFormat);
ZENT_COMMON_API std::string buf2hex(const char* data, int length);
ZENT_COMMON_API std::string buf2Hex(const char* data, int length);

ZENT_COMMON_API void splitStr(const std::string& text, std::vector<std::string>& out,
                              const std::string& delimiters, bool keepDelimiter);
ZENT_COMMON_API void splitWstr(const std::wstring& text, std::vector<std::wstring>& out,
                               const std::wstring& delimiters, bool keepDelimiter);
ZENT_COMMON_API std::vector<std::wstring> splitChineseUtf8Str(const char* text);
ZENT_COMMON_API std::vector<std::wstring> splitEnglistStr(const char* text);

// Milliseconds since the epoch of a local time scanned with format (null: "%d-%d-%d %d:%d:%d:%d"
// for year, month, day, hour, minute, second, milliseconds). Fields not scanned count as 0.
ZENT_COMMON_API long long parseTimeMs(const char* text, const char* format);

}  // namespace utz
