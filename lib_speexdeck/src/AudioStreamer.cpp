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

bool AudioStreamer::Init(int sampleRate, int channels, SDL_AudioFormat format) {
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
    stream_.reset(SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &source, nullptr, this));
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

void AudioStreamer::Close() {
    queuedSize_ = 0;
    stream_.reset();
    if (sdlAudio_) {
        // The next stream finds the server anew (SDL counts its initialisations: this undoes ours).
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdlAudio_ = false;
    }
}

void AudioStreamer::SetVolume(float volume) { volume_.store(volume); }

size_t AudioStreamer::GetQueuedSize() {
    if (!stream_) return queuedSize_;
    const int queued = SDL_GetAudioStreamQueued(stream_.get());
    return queued > 0 ? static_cast<size_t>(queued) : 0;
}

std::string AudioStreamer::DeviceName() {
    const char* name = stream_ ? SDL_GetAudioDeviceName(SDL_GetAudioStreamDevice(stream_.get())) : nullptr;
    return name != nullptr ? name : "";
}
