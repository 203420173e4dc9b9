// Pushes PCM into an SDL audio stream bound to the default playback device (internal).
#pragma once

#include <SDL3/SDL_audio.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

struct AudioStreamerTestAccess;

class AudioStreamer {
public:
    AudioStreamer() = default;
    ~AudioStreamer();
    AudioStreamer(const AudioStreamer&) = delete;
    AudioStreamer& operator=(const AudioStreamer&) = delete;

    // Opens and starts a stream from (sampleRate, channels, format) to the default playback
    // device; SDL converts to the device's own format. SDL's audio is brought up for the stream
    // and shut down again by Close, so that each stream opens on the sound server that answers
    // then: SDL never reconnects a driver whose server went away, and a driver it fell back to
    // would stay chosen. With `output`, the name of the output that is the default now, the
    // stream is bound to that device itself and stays there when the default changes later (SDL
    // moves a stream opened on "the default" to a new default, the loopback device among them,
    // which would send the speech back up to the device); without it, or when SDL does not list
    // that name exactly once, the stream follows SDL's default.
    bool Init(int sampleRate, int channels, SDL_AudioFormat format, const std::string& output = {});
    void FeedData(const unsigned char* data, size_t length);
    // Lets out what SDL's resampler holds back for the next data: the stream can play to its end.
    void Flush();
    void Close();
    void SetVolume(float volume);
    // Bytes fed that the device has not taken yet (0 without a stream).
    size_t GetQueuedSize();
    // The name of the device the stream plays on (empty without a stream).
    std::string DeviceName();
    // How long the device's own buffers take to play what the stream has handed them (0 without
    // a stream).
    int DeviceBufferMs();

private:
    friend struct AudioStreamerTestAccess;
    void failed();
    struct StreamDeleter {
        void operator()(SDL_AudioStream* s) const { SDL_DestroyAudioStream(s); }
    };
    static SDL_AudioDeviceID playbackDeviceNamed(const std::string& name);

    SDL_AudioSpec deviceSpec_{};  // the device side of the stream, as SDL reports it
    std::unique_ptr<SDL_AudioStream, StreamDeleter> stream_;
    std::atomic<float> volume_{1.0f};
    size_t queuedSize_ = 0;
    bool sdlAudio_ = false;  // this streamer holds one of SDL's audio initialisations
};
