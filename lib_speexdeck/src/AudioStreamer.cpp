#include "AudioStreamer.h"

#include <SDL3/SDL_error.h>
#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>

#include <string>

#include "logger/logger.h"

namespace {
const char* const kTag = "[AudioStreamer]";
}

AudioStreamer::~AudioStreamer() {
    ZENTLOG::logINFO(kTag, "[speexdeck]: ~AudioStreamer");
    Close();
}

// The playback device SDL lists under `name`, when it lists exactly one; else the default.
SDL_AudioDeviceID AudioStreamer::playbackDeviceNamed(const std::string& name) {
    SDL_AudioDeviceID found = SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
    if (name.empty()) return found;
    int count = 0;
    SDL_AudioDeviceID* devices = SDL_GetAudioPlaybackDevices(&count);
    int matches = 0;
    for (int i = 0; devices != nullptr && i < count; ++i) {
        const char* listed = SDL_GetAudioDeviceName(devices[i]);
        if (listed != nullptr && name == listed && ++matches == 1) found = devices[i];
    }
    SDL_free(devices);
    return matches == 1 ? found : SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
}

bool AudioStreamer::Init(int sampleRate, int channels, SDL_AudioFormat format, const std::string& output) {
    Close();
    // The library lives inside a host process: SIGINT and SIGTERM stay the host's.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The sound server is where the rest of the system's audio goes; a fallback straight to ALSA
    // would play past it, or hold the card the server needs when it comes back. SDL_AUDIO_DRIVER
    // still decides when it is set.
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "pulseaudio");
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        ZENTLOG::logERROR(kTag, "[speexdeck]: SDL initialization failed: %s\n", SDL_GetError());
        return false;
    }
    sdlAudio_ = true;
    ZENTLOG::logINFO(kTag, "[speexdeck]: Opening audio device with SDL_OpenAudioDeviceStream...\n");
    SDL_AudioSpec source{};
    source.format = format;
    source.channels = channels & 0xFF;
    source.freq = sampleRate;
    stream_.reset(SDL_OpenAudioDeviceStream(playbackDeviceNamed(output), &source, nullptr, this));
    if (!stream_) {
        ZENTLOG::logERROR(kTag, "[speexdeck]: Failed to open audio device: %s\n", SDL_GetError());
        failed();
        return false;
    }
    ZENTLOG::logINFO(kTag, "[speexdeck]: open audop success\n");
    SDL_GetAudioStreamFormat(stream_.get(), nullptr, &deviceSpec_);
    if (!SDL_ResumeAudioStreamDevice(stream_.get())) {
        ZENTLOG::logERROR(kTag, "[speexdeck]: Failed to resume audio: %s", SDL_GetError());
        failed();
        return false;
    }
    ZENTLOG::logINFO(kTag, "[speexdeck]: Audio streamer initialized successfully");
    return true;
}

void AudioStreamer::failed() {
    // SDL's error text stays the failure's, not whatever shutting SDL down leaves behind.
    const std::string error = SDL_GetError();
    Close();
    SDL_SetError("%s", error.c_str());
}

void AudioStreamer::FeedData(const unsigned char* data, size_t length) {
    if (data == nullptr || length == 0 || !stream_) return;
    // SDL takes an int length; a speech frame is far below that.
    if (length > static_cast<size_t>(SDL_MAX_SINT32)) return;
    SDL_PutAudioStreamData(stream_.get(), data, static_cast<int>(length));
}

void AudioStreamer::Flush() {
    if (stream_) SDL_FlushAudioStream(stream_.get());
}

void AudioStreamer::Close() {
    queuedSize_ = 0;
    if (sdlAudio_) {
        // SDL's audio goes first (SDL counts its initialisations: this undoes ours), so that the
        // next stream finds the server anew. Its shutdown wakes a device thread that waits for a
        // server that went away, which closing the stream alone would wait for, for ever; and it
        // frees the streams it still has, this one among them.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdlAudio_ = false;
        if (!SDL_WasInit(SDL_INIT_AUDIO)) {
            (void)stream_.release();
            return;
        }
    }
    // Someone else keeps SDL's audio up: the stream is still ours to destroy.
    stream_.reset();
}

void AudioStreamer::SetVolume(float volume) { volume_.store(volume); }

size_t AudioStreamer::GetQueuedSize() {
    if (!stream_) return queuedSize_;
    const int queued = SDL_GetAudioStreamQueued(stream_.get());
    return queued > 0 ? static_cast<size_t>(queued) : 0;
}

int AudioStreamer::DeviceBufferMs() {
    SDL_AudioSpec spec{};
    int frames = 0;
    if (!stream_ || !SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(stream_.get()), &spec, &frames) ||
        spec.freq <= 0)
        return 0;
    return static_cast<int>(static_cast<long long>(frames) * 1000 / spec.freq);
}

std::string AudioStreamer::DeviceName() {
    const char* name = stream_ ? SDL_GetAudioDeviceName(SDL_GetAudioStreamDevice(stream_.get())) : nullptr;
    return name != nullptr ? name : "";
}
