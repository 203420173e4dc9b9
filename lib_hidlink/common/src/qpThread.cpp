/*
 * Thin wrapper over POSIX threads that starts a thread, joinable or detached, and joins it.
 */
#include "common/qpThread.h"

extern "C" {

pthread_t qpThread_Go(void* (*start)(void*), void* arg, bool detached) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return pthread_t{};
    pthread_attr_setdetachstate(&attr, (static_cast<unsigned>(detached) & 1U) ? PTHREAD_CREATE_DETACHED
                                                                              : PTHREAD_CREATE_JOINABLE);
    pthread_t thread{};
    // A failed pthread_create leaves the handle undefined, so it is set back to null.
    if (pthread_create(&thread, &attr, start, arg) != 0) thread = pthread_t{};
    pthread_attr_destroy(&attr);
    return thread;
}

// Only for joinable threads, once each; joining a detached one is undefined.
int qpThread_join(pthread_t thread) { return pthread_join(thread, nullptr); }

}  // extern "C"
