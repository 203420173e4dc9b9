// Pushes PCM into an SDL audio stream bound to the default playback device (internal).
#pragma once

#include <SDL3/SDL_audio.h>

#include <atomic>
#include <cstddef>
#include <memory>

struct AudioStreamerTestAccess;

class AudioStreamer {
public:
    AudioStreamer() = default;
    ~AudioStreamer();
    AudioStreamer(const AudioStreamer&) = delete;
    AudioStreamer& operator=(const AudioStreamer&) = delete;

    // Opens and starts a stream from (sampleRate, channels, format) to the default playback
    // device; SDL converts to the device's own format.
    bool Init(int sampleRate, int channels, SDL_AudioFormat format);
    void FeedData(const unsigned char* data, size_t length);
    void Close();
    void SetVolume(float volume);
    size_t GetQueuedSize();

private:
    friend struct AudioStreamerTestAccess;
    struct StreamDeleter {
        void operator()(SDL_AudioStream* s) const { SDL_DestroyAudioStream(s); }
    };

    SDL_AudioSpec deviceSpec_{};  // the device side of the stream, as SDL reports it
    std::unique_ptr<SDL_AudioStream, StreamDeleter> stream_;
    std::atomic<float> volume_{1.0f};
    size_t queuedSize_ = 0;
};
