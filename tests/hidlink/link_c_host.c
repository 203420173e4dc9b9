// A host of libhidlink written in C: the public header must serve a C program as it serves C++,
// with the same layout of what travels between them.
#include "link_c_host.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "hidlink/hid_pipe.h"

_Static_assert(sizeof(frame_header_t) == 8, "the frame header is 8 bytes on the wire");
_Static_assert(HID_PIPE_MSG_TYPE_STR == 2 && HID_PIPE_MSG_TYPE_ALIVE == 101, "message types");
_Static_assert(HID_PIPE_EVENT_ID_CONNECTED == 1 && HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_MOUNT == 8, "events");
_Static_assert(QUEUE_ERR_WOULD_BLOCK == -7, "queue codes");

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static char gLastText[256];
static int gTextCount;

static void onText(const char* text) {
    const char* t = text ? text : "";
    pthread_mutex_lock(&gLock);
    snprintf(gLastText, sizeof gLastText, "%s", t);
    ++gTextCount;
    pthread_mutex_unlock(&gLock);
    // Answered from the receive callback, as a host does.
    char reply[300];
    snprintf(reply, sizeof reply, "echo:%s", t);
    hid_pipe_writeStr(reply);
}

void cHostRegisterText(void) {
    pthread_mutex_lock(&gLock);
    gLastText[0] = 0;
    gTextCount = 0;
    pthread_mutex_unlock(&gLock);
    hid_pipe_setCallbackReadStr(onText);
}

int cHostTexts(char* out, size_t size) {
    pthread_mutex_lock(&gLock);
    int n = gTextCount;
    if (size > 0) snprintf(out, size, "%s", gLastText);
    pthread_mutex_unlock(&gLock);
    return n;
}

bool cHostLinkWorks(void) { return hid_pipe_isWorking() && hid_opposite_isWorking(); }
