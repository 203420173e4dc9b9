// Wall-clock milliseconds and a sleep that signals do not cut short.
#pragma once

#include <cstdint>

namespace zent::base {

// Milliseconds since the Unix epoch from the system time of day: seconds * 1000 plus
// microseconds / 1000 (truncated).
int64_t epochMillis();

// Sleeps the calling thread for ms milliseconds; 0 or less returns at once. A signal that
// interrupts the sleep does not shorten it: the rest is slept.
void sleepMillis(int64_t ms);

}  // namespace zent::base
