#include "CommonUtils.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "zent/pal/text.h"

namespace {

std::string formatLocalNow(const char* format) {
    time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    char buf[64] = {0};
    strftime(buf, sizeof buf, format, &parts);
    return buf;
}

}  // namespace

std::string getCurTime() { return formatLocalNow("%Y-%m-%d %H-%M"); }

std::string getCurTimeNormal() { return formatLocalNow("%Y-%m-%d %H:%M"); }

int64_t currentTimeMillis() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void sleepMilli(long milliseconds) {
    if (milliseconds <= 0) return;
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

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
