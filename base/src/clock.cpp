#include "zent/base/clock.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

namespace zent::base {

int64_t epochMillis() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void sleepMillis(int64_t ms) {
    if (ms <= 0) return;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep leaves what is still to sleep in `left` when a signal wakes it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace zent::base
