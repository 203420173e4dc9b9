/*
 * Turns numbers, bytes, times and UUIDs into text and back, and splits text into pieces. The wide
 * number functions widen the result of their narrow counterparts, so each format is set in one
 * place, and the date getters and both splitters likewise share one private routine each. The
 * functions keep no state between calls; beyond their arguments they depend on the system clock,
 * the time zone and the UUID generator.
 */
#include "common/utz.h"

#include <sys/time.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "zent/base/clock.h"
#include "zent/pal/text.h"

namespace utz {
namespace {

constexpr size_t kBuf = 64;

// Makes one wide character of each byte without decoding UTF-8, so it suits ASCII alone; its
// callers here pass digits and a minus sign.
std::wstring widen(const std::string& narrow) { return std::wstring(narrow.begin(), narrow.end()); }

// The clock is read once, so date and milliseconds belong to the same instant. Microseconds are
// cut, not rounded: 45678 gives ":045".
std::string formatDate(bool local, bool withMs) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    tm parts{};
    if (local)
        localtime_r(&seconds, &parts);
    else
        gmtime_r(&seconds, &parts);
    char date[kBuf] = {0};
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
    if (!withMs) return date;
    char out[kBuf] = {0};
    snprintf(out, sizeof out, "%s:%03d", date, static_cast<int>(tv.tv_usec / 1000));
    return out;
}

// Treats delimiters as a set of single characters and appends to out without clearing it. Runs of
// delimiters yield no empty pieces: "a,,b;c" split at ",;" without keeping gives a, b, c. Empty
// delimiters return a non-empty text whole.
template <typename Str>
void split(const Str& text, std::vector<Str>& out, const Str& delimiters, bool keepDelimiter) {
    const size_t d = keepDelimiter ? delimiters.size() : 0;
    size_t pos = 0;
    while (true) {
        size_t start = text.find_first_not_of(delimiters, pos);
        size_t end = start == Str::npos ? Str::npos : text.find_first_of(delimiters, start);
        if (start == Str::npos && end == Str::npos) return;
        if (end == Str::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, end - start + d));
        // Resuming on the delimiter itself is enough, as the next find_first_not_of skips it and
        // any that follow.
        pos = end;
    }
}

}  // namespace

std::string int2str(int value) {
    char buf[kBuf];
    snprintf(buf, sizeof buf, "%d", value);
    return buf;
}

std::string long2str(long long value) {
    char buf[kBuf];
    snprintf(buf, sizeof buf, "%lld", value);
    return buf;
}

std::string float2str(float value) {
    char buf[kBuf];
    snprintf(buf, sizeof buf, "%.4f", static_cast<double>(value));
    return buf;
}

std::wstring int2wstr(int value) { return widen(int2str(value)); }
std::wstring long2wstr(long long value) { return widen(long2str(value)); }

// The width is a minimum: 10 at width 4 gives "000A", while a longer number keeps all its digits.
// Negative values print as two's complement, so -1 becomes FFFFFFFF.
std::string int2hex(int value, unsigned width) {
    const std::string format = "%0" + std::to_string(width) + "X";
    char buf[kBuf] = {0};
    snprintf(buf, sizeof buf, format.c_str(), static_cast<unsigned>(value));
    return buf;
}

std::string long2hex(long long value, unsigned width) {
    const std::string format = "%0" + std::to_string(width) + "llX";
    char buf[kBuf] = {0};
    snprintf(buf, sizeof buf, format.c_str(), static_cast<unsigned long long>(value));
    return buf;
}

// Reads a leading number and ignores what follows, so "12ab" gives 12; text without a number gives
// 0. The number must fit an int.
int str2int(std::string text) { return atoi(text.c_str()); }

long long getCurrLongUtcTime() { return zent::base::epochMillis(); }

std::string getCurrLongUtcTimeStr() { return long2str(getCurrLongUtcTime()); }
std::wstring getCurrLongUtcTimeWstr() { return widen(getCurrLongUtcTimeStr()); }

// Puts a hyphen between all 16 bytes, not in the usual 8-4-4-4-12 grouping, so the result has 32
// digits and 15 hyphens, 47 characters.
std::string genUuid() {
    uuid_t id;
    uuid_generate(id);
    char buf[kBuf] = {0};
    int used = 0;
    for (int i = 0; i < 16; ++i) {
        int n =
            snprintf(buf + used, sizeof buf - static_cast<size_t>(used), i < 15 ? "%02X-" : "%02X", id[i]);
        if (n < 0) return std::string();
        used += n;
    }
    return buf;
}

bool isEndsWith(std::string text, const char* suffix) {
    if (suffix == nullptr) return true;
    const size_t textLength = strlen(text.c_str());
    const size_t suffixLength = strlen(suffix);
    // Without this check the subtraction below would point before the start of the text. A null or
    // empty suffix counts as a match.
    if (textLength < suffixLength) return false;
    return memcmp(text.c_str() + textLength - suffixLength, suffix, suffixLength) == 0;
}

// Null input and a failed conversion both give an empty string, which callers cannot tell from
// empty text.
std::wstring utf8BufToWstr(const char* text) {
    std::wstring out;
    if (text == nullptr || !zent::pal::utf8ToWide(text, out)) return std::wstring();
    return out;
}

std::string wcharBufToUtf8Str(const wchar_t* text) {
    std::string out;
    if (text == nullptr || !zent::pal::wideToUtf8(text, out)) return std::string();
    return out;
}

std::string getDateS() { return formatDate(true, false); }
std::string getDateMs() { return formatDate(true, true); }
std::string getDateGreenwichMs() { return formatDate(false, true); }

std::string __buf2hex(const char* data, int length, const char* byteFormat) {
    std::string out;
    if (data == nullptr || length <= 0 || byteFormat == nullptr) return out;
    out.reserve(static_cast<size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        char two[3] = {0};
        // The unsigned char step stops sign extension: where char is signed, byte 0xAB would
        // otherwise print as ffffffab and be cut to "ff".
        snprintf(two, sizeof two, byteFormat, static_cast<unsigned>(static_cast<unsigned char>(data[i])));
        out += two;
    }
    return out;
}

std::string buf2hex(const char* data, int length) { return __buf2hex(data, length, "%02x"); }
std::string buf2Hex(const char* data, int length) { return __buf2hex(data, length, "%02X"); }

void splitStr(const std::string& text, std::vector<std::string>& out, const std::string& delimiters,
              bool keepDelimiter) {
    split(text, out, delimiters, keepDelimiter);
}

void splitWstr(const std::wstring& text, std::vector<std::wstring>& out, const std::wstring& delimiters,
               bool keepDelimiter) {
    split(text, out, delimiters, keepDelimiter);
}

// Gives each wide character its own string, spaces and Latin letters included.
std::vector<std::wstring> splitChineseUtf8Str(const char* text) {
    std::vector<std::wstring> out;
    for (wchar_t c : utf8BufToWstr(text)) out.emplace_back(1, c);
    return out;
}

// Each word keeps the one space behind it: "to be" gives "to " and "be".
std::vector<std::wstring> splitEnglistStr(const char* text) {
    std::vector<std::wstring> out;
    splitWstr(utf8BufToWstr(text), out, L" ", true);
    return out;
}

// Reads the text as local time and returns milliseconds since the epoch. The default format
// matches what getDateMs writes, with a colon before the milliseconds. A caller's format must
// store ints in the order year to milliseconds; fields the text lacks stay 0.
long long parseTimeMs(const char* text, const char* format) {
    if (text == nullptr) return 0;
    if (format == nullptr) format = "%d-%d-%d %d:%d:%d:%d";
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    sscanf(text, format, &year, &month, &day, &hour, &minute, &second, &ms);
    tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;  // let the time zone rules decide, so summer times are right
    return static_cast<long long>(mktime(&parts)) * 1000 + ms;
}

}  // namespace utz
