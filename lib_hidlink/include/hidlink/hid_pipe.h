// The device link: a framed pipe to the hand-held device over USB HID.
// Everything libhidlink exports besides the common utilities is declared here, unmangled; the
// header serves C hosts as well as C++ ones.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#if defined(HIDLINK_EXPORTS)
#define HIDLINK_API __attribute__((visibility("default")))
#else
#define HIDLINK_API
#endif

typedef struct hid_device_ hid_device;

#ifdef __cplusplus
extern "C" {
#endif

// ---- Message types (the type byte of every frame) ----
enum {
    HID_PIPE_MSG_TYPE_BIN = 1,
    HID_PIPE_MSG_TYPE_STR = 2,
    HID_PIPE_MSG_TYPE_CMD = 3,
    HID_PIPE_MSG_TYPE_TTS_AUDIO = 4,
    HID_PIPE_MSG_TYPE_ALIVE = 101,
};

// ---- Link events (argument of the event callback; there is no event 4) ----
enum {
    HID_PIPE_EVENT_ID_CONNECTED = 1,
    HID_PIPE_EVENT_ID_DISCONNECT_AND_UNMOUNT = 2,
    HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_UNMOUNT = 3,
    HID_PIPE_EVENT_ID_OPPOSITE_MISS = 5,
    HID_PIPE_EVENT_ID_OPPOSITE_READY = 6,
    HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT = 7,
    HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_MOUNT = 8,
};

// An empty payload arrives as a null pointer (binary: with length 0). Data is valid during the call.
typedef void (*hid_pipe_read_bin_cb_t)(char* data, int length, unsigned char type);
typedef void (*hid_pipe_read_text_cb_t)(const char* text);
typedef void (*hid_pipe_event_cb_t)(int eventId);

// ---- Frames ----
#define HID_FRAME_START_FLAG 0xFFAA5500u

#pragma pack(push, 1)
typedef struct frame_header_t {
    uint32_t startFlag;
    uint8_t fixed;
    uint8_t type;
    uint16_t length;  // body length: payload + padding + pad count + CRC
} frame_header_t;
#pragma pack(pop)

// What the parser hands to the business callback; data points into the parser's private copy.
typedef struct protocol_message_t {
    uint8_t type;
    uint16_t length;
    char* data;
} protocol_message_t;

typedef struct thread_manager_t thread_manager_t;
typedef struct protocal_service protocal_service;

typedef int (*protocol_send_fn)(thread_manager_t* threadManager, unsigned char* buffer, int length);
typedef int (*protocol_recv_fn)(thread_manager_t* threadManager);
typedef int (*protocol_business_fn)(protocol_message_t message);
typedef void (*protocol_error_fn)(int code);

// ---- Pipe interface ----
HIDLINK_API void hid_pipe_setCallbackReadBin(hid_pipe_read_bin_cb_t cb);
HIDLINK_API void hid_pipe_setCallbackReadStr(hid_pipe_read_text_cb_t cb);
HIDLINK_API void hid_pipe_setCallbackReadCmd(hid_pipe_read_text_cb_t cb);
HIDLINK_API void hid_pipe_setCallbackEventNotify(hid_pipe_event_cb_t cb);
HIDLINK_API void hid_pipe_setup(void);
HIDLINK_API void hid_pipe_giveup(void);
HIDLINK_API bool hid_pipe_isWorking(void);
HIDLINK_API bool hid_opposite_isWorking(void);
HIDLINK_API void hid_pipe_writeBin(const char* data, int length);
HIDLINK_API void hid_pipe_writeStr(const char* text);
HIDLINK_API void hid_pipe_writeCmd(const char* text);
HIDLINK_API void hid_pipe_writeConstCharPointer(const char* text, int type);
HIDLINK_API void hid_pipe_on_recv_alive_msg(const char* data, int length);
HIDLINK_API bool hid_core_isRecving(void);
HIDLINK_API bool hid_device_is_plugin(void);
HIDLINK_API bool isUsbDevicePlugin(void);
HIDLINK_API void zentrok_hid_close(void);
HIDLINK_API void onRecvProtocolData(void);
HIDLINK_API int business_proc_cb(protocol_message_t message);
HIDLINK_API void parse_error_cb(int code);
HIDLINK_API void hid_pipe_test_5s5time_callback(void);
HIDLINK_API void launch_callback(int durationMs);
HIDLINK_API void* hid_pipe_daemon(void* arg);

// ---- USB transport and protocol service ----
HIDLINK_API bool zentrok_hid_open(unsigned short vendorId, unsigned short productId);
HIDLINK_API hid_device* _winusb_hid_open(unsigned short vendorId, unsigned short productId);
HIDLINK_API int zentrok_hid_write(thread_manager_t* threadManager, unsigned char* buffer, int length);
HIDLINK_API int send_to_usb_device(thread_manager_t* threadManager, unsigned char* buffer, int length);
HIDLINK_API int _winusb_hid_write(thread_manager_t* threadManager, unsigned char* buffer, int length);
HIDLINK_API int recv_from_usb_device(thread_manager_t* threadManager);
HIDLINK_API int _winusb_hid_read(thread_manager_t* threadManager);
HIDLINK_API void _winusb_hid_close(void);
HIDLINK_API int protocol_proc_init(protocol_send_fn sendMsg, protocol_recv_fn recvMsg,
                                   protocol_business_fn businessProcCb, protocol_error_fn errorCb);
HIDLINK_API int start_protocol_service(protocal_service* service);
HIDLINK_API void stop_protocol_service(protocal_service* service);
HIDLINK_API void* send_thread(void* service);
HIDLINK_API void* recv_thread(void* service);
// Milliseconds since the Unix epoch (time of day).
HIDLINK_API int64_t GetTickCount(void);
HIDLINK_API void coreHidLogFileV(const char* text);
HIDLINK_API void coreHidLogFileV_w(const wchar_t* text);

// ---- Queue library ----
enum {
    QUEUE_OK = 0,
    QUEUE_ERR_NULL = -1,
    QUEUE_ERR_LOCK = -2,
    QUEUE_ERR_NOMEM = -3,
    QUEUE_ERR_CLOSED = -4,
    QUEUE_ERR_NO_MATCH = -5,
    QUEUE_ERR_WOULD_BLOCK = -7,
};

typedef struct queue_node {
    void* data;
    struct queue_node* next;
} queue_node;

typedef struct queue_object queue_object;
typedef int (*queue_compare_fn)(void* a, void* b);
typedef void (*queue_free_fn)(void* data);
// Receives the element record (its first member is the data pointer); 0 selects the element.
typedef int (*queue_filter_fn)(void* element, void* userValue);

HIDLINK_API queue_object* queue_create(void);
HIDLINK_API queue_object* queue_create_limited(uint32_t max);
HIDLINK_API queue_object* queue_create_sorted(int8_t ascending, queue_compare_fn compare);
HIDLINK_API queue_object* queue_create_limited_sorted(uint32_t max, int8_t ascending,
                                                      queue_compare_fn compare);
HIDLINK_API int queue_destroy(queue_object* queue);
HIDLINK_API int queue_destroy_complete(queue_object* queue, queue_free_fn freeFunction);
HIDLINK_API int queue_put(queue_object* queue, void* data);
HIDLINK_API int queue_put_wait(queue_object* queue, void* data);
HIDLINK_API int queue_flush_put(queue_object* queue, queue_free_fn ignoredFunction, void* data);
HIDLINK_API int queue_flush_complete_put(queue_object* queue, queue_free_fn freeFunction, void* data);
HIDLINK_API int queue_get(queue_object* queue, void** data);
HIDLINK_API int queue_get_wait(queue_object* queue, void** data);
HIDLINK_API int queue_get_filtered(queue_object* queue, void** data, queue_filter_fn filter, void* userValue);
HIDLINK_API int queue_flush(queue_object* queue);
HIDLINK_API int queue_flush_complete(queue_object* queue, queue_free_fn freeFunction);
HIDLINK_API int64_t queue_elements(queue_object* queue);
HIDLINK_API int queue_empty(queue_object* queue);
HIDLINK_API int queue_set_new_data(queue_object* queue, uint8_t accept);
HIDLINK_API uint8_t queue_get_new_data(queue_object* queue);

#ifdef __cplusplus
}  // extern "C"
#endif
