/*
 * Helpers for local time as text, epoch milliseconds, sleeping and conversion between UTF-8 and
 * wide strings.
 */
#include "CommonUtils.h"

#include <ctime>

#include "zent/base/clock.h"
#include "zent/pal/text.h"

namespace {

std::string formatLocalNow(const char* format) {
    time_t now = time(nullptr);
    // localtime_r writes to this local struct, so threads formatting at once do not share a
    // result.
    tm parts{};
    localtime_r(&now, &parts);
    char buf[64] = {0};
    strftime(buf, sizeof buf, format, &parts);
    return buf;
}

}  // namespace

// A hyphen parts hour and minute here, where getCurTimeNormal has a colon.
std::string getCurTime() { return formatLocalNow("%Y-%m-%d %H-%M"); }

std::string getCurTimeNormal() { return formatLocalNow("%Y-%m-%d %H:%M"); }

int64_t currentTimeMillis() { return zent::base::epochMillis(); }

void sleepMilli(long milliseconds) { zent::base::sleepMillis(milliseconds); }

// A failed conversion gives an empty string, the same as empty input.
std::wstring string2wstring(std::string text) {
    std::wstring out;
    if (!zent::pal::utf8ToWide(text.c_str(), out)) return std::wstring();
    return out;
}

std::string wstring2string(std::wstring& text) {
    std::string out;
    if (!zent::pal::wideToUtf8(text.c_str(), out)) return std::string();
    return out;
}
