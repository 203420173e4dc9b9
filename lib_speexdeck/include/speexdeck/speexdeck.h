// speexdeck: plays the device's Speex speech frames on the default playback device, and the small
// Speex codec layer it decodes them with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#define SPEEXDECK_API __attribute__((visibility("default")))

extern "C" {

// One Speex encoder or decoder with its bit-packing state; made by SpeexEncodeInit or
// SpeexDecodeInit, freed by the matching Fini function.
typedef struct SpeexCodecHandle SpeexCodecHandle;

#define SPEEX_WRAP_ERR_ALLOC 10101
#define SPEEX_WRAP_ERR_NULL_ARGUMENT 10106
#define SPEEX_WRAP_ERR_BAD_FRAME 10109
#define SPEEX_WRAP_ERR_NO_CODEC 10111
#define SPEEX_WRAP_ERR_OUTPUT_FULL 10117

// wideband 0 selects narrowband, any other value wideband. *out is null unless 0 is returned.
SPEEXDECK_API int SpeexEncodeInit(SpeexCodecHandle** out, short wideband);
// Encodes every whole frame of pcm back to back; *outLen is the capacity on entry and the bytes
// written on return. quality is clamped to 0..10.
SPEEXDECK_API int SpeexEncode(SpeexCodecHandle* handle, const void* pcm, int pcmBytes, void* out, int* outLen,
                              short quality);
SPEEXDECK_API int SpeexEncodeFini(SpeexCodecHandle* handle);
SPEEXDECK_API int SpeexDecodeInit(SpeexCodecHandle** out, short wideband);
// Decodes a run of records (one signed length byte 1..127, then that many frame bytes); *outLen
// is the capacity on entry and the PCM bytes written on return.
SPEEXDECK_API int SpeexDecode(SpeexCodecHandle* handle, const char* data, int length, char* pcmOut,
                              unsigned* outLen);
SPEEXDECK_API int SpeexDecodeFini(SpeexCodecHandle* handle);

}  // extern "C"

class SpeexDecoder;
class AudioStreamer;
struct SpeexDeckTestAccess;

// Plays one speech at a time: Init when the device starts speaking, one FeedSpeexData per 60-byte
// wideband frame, Stop when it stops. Called from one thread; SDL's audio thread pulls the PCM.
// The player's own thread opens and closes the audio device, so that a sound server that is slow,
// gone or not answering never holds up the caller (the link's receive thread): frames that come
// while the device opens wait for it, and a speech whose device did not open is logged as not
// played. After Stop, what the stream still holds plays out on that thread (up to a second; the
// next Init cuts it short), and then the speech's end is logged with how many of its frames played.
class SPEEXDECK_API SpeexDeck {
public:
    SpeexDeck();
    ~SpeexDeck();
    SpeexDeck(const SpeexDeck&) = delete;
    SpeexDeck& operator=(const SpeexDeck&) = delete;

    // Prepares a fresh decoder and the stream and starts playing; false only when already
    // initialised (the running speech is kept).
    bool Init(int sampleRate, int channels);
    void FeedSpeexData(std::vector<char>& frame);
    void Stop();
    void Play();
    void Pause();
    void SetVolume(float volume);
    void SavePcmToFile(std::string path);
    void DecodeThreadFunc();

private:
    friend struct SpeexDeckTestAccess;
    struct Output;
    // Waits until the player's thread has done all it was asked (for tests).
    void SettleOutput();
    bool initialised_ = false;
    std::unique_ptr<SpeexDecoder> decoder_;
    std::unique_ptr<AudioStreamer> streamer_;
    std::atomic<bool> playing_{false};
    // Kept for the player's layout; no operation but Stop (which empties the queue) uses them.
    std::condition_variable pcmReady_;
    std::vector<char> pcm_;
    std::mutex queueMutex_;
    std::queue<std::vector<char>> frameQueue_;
    std::atomic<bool> decoding_{false};
    std::atomic<std::size_t> pcmBytes_{0};
    std::atomic<float> volume_{1.0f};
    // The current speech's way to the device, and the thread that opens and closes it.
    std::unique_ptr<Output> output_;
};
