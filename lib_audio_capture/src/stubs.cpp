// Placeholder until the controller lands.
#include "capture_controller.h"
#include "init_module.h"

// Registered callbacks are kept in atomics while start, stop and initialisation do nothing, so
// queued capture tasks end at once without calling back.
std::atomic<AudioDataCaptureCb> g_callback{nullptr};
std::atomic<CaptureErrorCb> gErrorCallback{nullptr};
int g_stream_id = 0;
zent::pal::AudioStreamBasicDescription recordFormat{};
uint32_t realOutputAudioDeviceId = 0;
uint32_t virtualOutputAudioDeviceId = 0;
uint32_t defaultInputAudioDeviceId = 0;
AQRecorderState aqr{};
unsigned char subprocess_created = 0;

void request_microphone_permission(int) {}
void stop_capture(int) {}
// Runs on the caller's thread, not the command queue's worker, hence the atomic; null restores the
// initial state.
void setoutputcallback(void (*callback)(const char*, int)) { g_callback.store(callback); }
void setCaptureErrorCallback(void (*callback)(int, long, int)) { gErrorCallback.store(callback); }
void init_module() {}
