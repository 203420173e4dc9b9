// Export macro of the platform layer's audio (libzentaudio.so): what it marks is what the library
// shows the loader; everything else stays inside it. Its static variant marks nothing.
#pragma once

#if defined(ZENT_PAL_AUDIO_EXPORTS)
#define ZENT_PAL_AUDIO_API __attribute__((visibility("default")))
#else
#define ZENT_PAL_AUDIO_API
#endif
