// Test seam of FileWatcher: the batching latency (3 s in use) for watches started afterwards.
#pragma once

#include <chrono>

namespace zent::common {

void setFileWatchLatencyForTest(std::chrono::milliseconds latency);

}  // namespace zent::common
