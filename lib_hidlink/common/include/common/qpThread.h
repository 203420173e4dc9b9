// Thread starter of the device link.
#pragma once

#include <pthread.h>

#include "common/common_export.h"

extern "C" {
// Starts start(arg) on a new POSIX thread, detached when the lowest bit of detached is set.
// Returns the thread handle, or a null handle when the thread cannot be created.
ZENT_COMMON_API pthread_t qpThread_Go(void* (*start)(void*), void* arg, bool detached);
// Joins the thread without reading its result; returns the join status (0 on success).
ZENT_COMMON_API int qpThread_join(pthread_t thread);
}
