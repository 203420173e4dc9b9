#include "speexdeck/speexdeck.h"

#include <SDL3/SDL_audio.h>
#include <SDL3/SDL_thread.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <system_error>
#include <thread>

#include "AudioStreamer.h"
#include "SpeexCodec.h"
#include "logger/logger.h"
#include "zent/pal/audio_hardware.h"

namespace {
const char* const kTag = "[SpeexDeck]";
constexpr unsigned kDecodeCapacity = 1280;
// The system's own loopback device is the default output while the computer's sound is captured.
// Speech that starts as capture stops may find it still the default for a moment: the device is
// opened a little later, on the real output once that is the default again (SDL would move a
// stream there by itself, but a stream it moves has been seen to play nothing).
constexpr int kLoopbackRetries = 20;
constexpr auto kLoopbackPause = std::chrono::milliseconds(50);

// What the stream still holds when a speech ends plays out, on the output it was playing on, for
// at most this long after the end; a new speech cuts it short. (The device sends a speech's end
// about 100 ms after its last frame: a stream that started later than that still holds the end.)
constexpr auto kTailLimit = std::chrono::milliseconds(1000);
// Once SDL has taken the last of it, the device's own buffers and the sound server still hold it
// for a while: two of the device's buffers and this much of the server's.
constexpr auto kServerLatency = std::chrono::milliseconds(400);
constexpr auto kTailPoll = std::chrono::milliseconds(10);

// The name of the output the platform layer sees as the default: empty when it knows none (no
// server). Asked before SDL's audio comes up: a stream SDL opens on the loopback device cannot be
// closed before that device next asks for data, which an idle loopback device may do only seconds
// later.
std::string defaultOutputName() {
    auto& hardware = zent::pal::audioHardware();
    zent::pal::AudioObjectID device = 0;
    std::string name;
    if (hardware.getDefaultDevice(zent::pal::AudioDirection::Output, device) != 0 ||
        hardware.getDeviceName(device, name) != 0)
        name.clear();
    return name;
}

// The output a stream is bound to: the default output, but never the loopback device by name (a
// stream bound to it would stay there); empty, SDL's own default, while that is the default.
std::string outputToBind(std::string name) {
    if (name == zent::pal::kLoopbackDeviceName) name.clear();
    return name;
}
}  // namespace

// The current speech's way from decoded PCM to the device. The caller's thread takes `mutex` only
// for short steps; opening and closing the device, which wait for the sound server, run on
// `thread`, one job after the other, so a close always comes before the next speech's open.
struct SpeexDeck::Output {
    enum class Sound { None, Opening, Open, Failed };
    struct Job {
        bool open;
        uint64_t speech;
        int sampleRate = 0;
        int channels = 0;
        // A close after a speech that played: its account, and when it ended.
        bool tail = false;
        int frames = 0;
        int played = 0;
        size_t frameBytes = 0;
        std::chrono::steady_clock::time_point ended{};
    };

    void run(AudioStreamer& streamer);
    void open(AudioStreamer& streamer, const Job& job, std::unique_lock<std::mutex>& lock);
    void close(AudioStreamer& streamer, const Job& job, std::unique_lock<std::mutex>& lock);

    std::mutex mutex;
    std::condition_variable wake;  // a job, or the end
    std::condition_variable idle;  // nothing left to do
    std::deque<Job> jobs;
    bool busy = false;
    bool quit = false;
    std::thread thread;

    uint64_t speech = 0;  // the current speech's number: an open for an ended speech is skipped
    Sound sound = Sound::None;
    std::vector<char> pending;  // PCM that came while the device opened
    int pendingFrames = 0;
    int frames = 0;  // frames of the speech decoded
    int played = 0;  // of them, put on the open stream
    size_t frameBytes = 0;
};

void SpeexDeck::Output::run(AudioStreamer& streamer) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return quit || !jobs.empty(); });
        if (jobs.empty()) {
            // SDL keeps data per thread (its error text) that only this call frees for a thread
            // that SDL did not start.
            SDL_CleanupTLS();
            return;
        }
        const Job job = jobs.front();
        jobs.pop_front();
        busy = true;
        if (job.open) {
            open(streamer, job, lock);
        } else {
            close(streamer, job, lock);
        }
        busy = false;
        if (jobs.empty()) idle.notify_all();
    }
}

// Called and returns with the lock held.
void SpeexDeck::Output::open(AudioStreamer& streamer, const Job& job, std::unique_lock<std::mutex>& lock) {
    if (job.speech != speech || sound != Sound::Opening) return;
    // One pause while the loopback device is the default; true when the speech ended meanwhile.
    const auto pause = [&] {
        lock.lock();
        const bool over = wake.wait_for(
            lock, kLoopbackPause, [&] { return quit || job.speech != speech || sound != Sound::Opening; });
        lock.unlock();
        return over;
    };
    int retry = 0;
    bool ended = false;
    lock.unlock();
    std::string output = defaultOutputName();
    for (; retry < kLoopbackRetries && output == zent::pal::kLoopbackDeviceName; ++retry) {
        if ((ended = pause())) break;
        output = defaultOutputName();
    }
    if (retry > 0 && !ended)
        ZENTLOG::logINFO(kTag, "[speexdeck] waited %d ms for the real output to be the default",
                         retry * static_cast<int>(kLoopbackPause.count()));
    bool ok = !ended && streamer.Init(job.sampleRate, job.channels, SDL_AUDIO_S16LE, outputToBind(output));
    // Where SDL chose the device itself, it may still have found the loopback device the default.
    for (; ok && retry < kLoopbackRetries && streamer.DeviceName() == zent::pal::kLoopbackDeviceName;
         ++retry) {
        streamer.Close();
        ended = pause();
        ok = !ended &&
             streamer.Init(job.sampleRate, job.channels, SDL_AUDIO_S16LE, outputToBind(defaultOutputName()));
        if (ended) break;
    }
    if (!ok && !ended) ZENTLOG::logERROR(kTag, "audio player init fail\n");
    lock.lock();
    // A speech that ended meanwhile has its close queued behind this job.
    // What came while the device opened goes first, without the lock (SDL takes its own): frames
    // that come meanwhile wait in turn, until none is left and the stream is open.
    while (ok && job.speech == speech && sound == Sound::Opening && !pending.empty()) {
        std::vector<char> first;
        first.swap(pending);
        played += pendingFrames;
        pendingFrames = 0;
        lock.unlock();
        streamer.FeedData(reinterpret_cast<const unsigned char*>(first.data()), first.size());
        lock.lock();
    }
    if (job.speech == speech && sound == Sound::Opening) {
        sound = ok ? Sound::Open : Sound::Failed;
        std::vector<char>().swap(pending);
        pendingFrames = 0;
    }
}

// Called and returns with the lock held. A speech that played lets its stream play out first.
void SpeexDeck::Output::close(AudioStreamer& streamer, const Job& job, std::unique_lock<std::mutex>& lock) {
    const auto cutShort = [&] { return quit || speech != job.speech; };
    size_t left = 0;
    if (job.tail) {
        lock.unlock();
        streamer.Flush();
        const int bufferMs = streamer.DeviceBufferMs();
        const auto limit = job.ended + kTailLimit;
        lock.lock();
        // Until SDL has taken all of it, then while the device and the server play what they hold.
        std::chrono::steady_clock::time_point heard{};
        for (;;) {
            lock.unlock();
            left = streamer.GetQueuedSize();
            lock.lock();
            const auto now = std::chrono::steady_clock::now();
            if (left == 0 && heard == std::chrono::steady_clock::time_point{})
                heard = now + 2 * std::chrono::milliseconds(bufferMs) + kServerLatency;
            if (cutShort() || (left == 0 && now >= heard) || (left > 0 && now >= limit)) break;
            wake.wait_for(lock, kTailPoll, cutShort);
        }
    }
    lock.unlock();
    streamer.Close();
    lock.lock();
    if (!job.tail) return;
    // A frame counts as played when any of it did.
    const int cut = job.frameBytes == 0 ? 0 : static_cast<int>(left / job.frameBytes);
    const int played = job.played - std::min(job.played, cut);
    if (played == job.frames) {
        ZENTLOG::logINFO(kTag, "[speexdeck] speech ended: %d of %d frames played", played, job.frames);
    } else {
        ZENTLOG::logERROR(kTag, "[speexdeck] speech ended: %d of %d frames played, %s", played, job.frames,
                          "cut off at the speech's end");
    }
}

SpeexDeck::SpeexDeck()
    : decoder_(std::make_unique<SpeexDecoder>()),
      streamer_(std::make_unique<AudioStreamer>()),
      output_(std::make_unique<Output>()) {}

SpeexDeck::~SpeexDeck() {
    Stop();
    if (output_->thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(output_->mutex);
            output_->quit = true;
        }
        output_->wake.notify_all();
        output_->thread.join();
    }
    streamer_.reset();
    decoder_.reset();
}

bool SpeexDeck::Init(int sampleRate, int channels) {
    if (initialised_) return false;
    // Every speech starts from a fresh decoder state.
    if (decoder_->Init() != 0) ZENTLOG::logERROR(kTag, "speex decoder init fail\n");
    bool started = true;
    if (!output_->thread.joinable()) {
        try {
            output_->thread =
                std::thread([out = output_.get(), streamer = streamer_.get()] { out->run(*streamer); });
        } catch (const std::system_error&) {
            started = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(output_->mutex);
        // A new speech: the last one's tail, if it still plays, is cut short.
        ++output_->speech;
        output_->sound = started ? Output::Sound::Opening : Output::Sound::Failed;
        output_->frames = output_->played = 0;
        if (started) output_->jobs.push_back({true, output_->speech, sampleRate, channels});
    }
    if (started) {
        output_->wake.notify_all();
    } else {
        ZENTLOG::logERROR(kTag, "audio player init fail\n");
    }
    playing_ = true;
    initialised_ = true;
    return true;
}

void SpeexDeck::FeedSpeexData(std::vector<char>& frame) {
    ZENTLOG::logINFO(kTag, "[speexdeck] FeedSpeexData size=%d", static_cast<int>(frame.size()));
    if (frame.empty() || !playing_ || !streamer_ || !decoder_) return;
    unsigned outLen = kDecodeCapacity;
    std::vector<char> pcm = decoder_->DecodeFrame(frame, &outLen);
    if (outLen != 0 && !pcm.empty()) {
        bool play = false;
        {
            std::lock_guard<std::mutex> lock(output_->mutex);
            Output& out = *output_;
            if (out.sound != Output::Sound::None) {
                ++out.frames;
                out.frameBytes = outLen;
                if (out.sound == Output::Sound::Open) {
                    play = true;
                    ++out.played;
                } else if (out.sound == Output::Sound::Opening) {
                    out.pending.insert(out.pending.end(), pcm.begin(), pcm.begin() + outLen);
                    ++out.pendingFrames;
                }
            }
        }
        // An open stream stays until this thread's Stop queues its close: SDL is called without
        // the player's lock, which SDL's own locks must never wait behind.
        if (play) streamer_->FeedData(reinterpret_cast<const unsigned char*>(pcm.data()), outLen);
        ZENTLOG::logERROR(kTag, "[speexdeck] DecodeFrame over bytes = %d", static_cast<int>(outLen));
    } else {
        ZENTLOG::logERROR(kTag, "[speexdeck] DecodeFrame failed out_len %d pcm_data.size()=%d",
                          static_cast<int>(outLen), static_cast<int>(pcm.size()));
    }
}

void SpeexDeck::Stop() {
    ZENTLOG::logINFO(kTag, "speex player start stop\n");
    // Only the link's receive thread drives the player, so the queue is emptied without a lock.
    std::queue<std::vector<char>>().swap(frameQueue_);
    playing_ = false;
    bool ended = false;
    int frames = 0, played = 0;
    const char* why = "";
    {
        std::lock_guard<std::mutex> lock(output_->mutex);
        Output& out = *output_;
        if (out.sound != Output::Sound::None) {
            Output::Job close{false, out.speech};
            if (out.sound == Output::Sound::Open) {
                // The player's thread lets the stream play out what it holds, then says how much
                // of the speech played; this thread goes on at once.
                close.tail = true;
                close.frames = out.frames;
                close.played = out.played;
                close.frameBytes = out.frameBytes;
                close.ended = std::chrono::steady_clock::now();
            } else {
                ended = true;
                why = out.sound == Output::Sound::Opening ? "the audio device was still opening"
                                                          : "no audio device opened";
                frames = out.frames;
                played = out.played;
            }
            out.sound = Output::Sound::None;
            std::vector<char>().swap(out.pending);
            out.pendingFrames = 0;
            // Also after a failed or skipped open: closing is harmless and keeps the jobs paired.
            if (out.thread.joinable()) out.jobs.push_back(close);
        }
    }
    output_->wake.notify_all();
    if (ended) {
        if (played == frames) {
            ZENTLOG::logINFO(kTag, "[speexdeck] speech ended: %d of %d frames played", played, frames);
        } else {
            ZENTLOG::logERROR(kTag, "[speexdeck] speech ended: %d of %d frames played, %s", played, frames,
                              why);
        }
    }
    initialised_ = false;
}

void SpeexDeck::SettleOutput() {
    std::unique_lock<std::mutex> lock(output_->mutex);
    output_->idle.wait(lock, [this] { return output_->jobs.empty() && !output_->busy; });
}

void SpeexDeck::Play() {
    ZENTLOG::logINFO(kTag, "speex player start play\n");
    if (!playing_) playing_ = true;
}

void SpeexDeck::Pause() {
    ZENTLOG::logINFO(kTag, "speex player pause\n");
    if (playing_) playing_ = false;
}

void SpeexDeck::SetVolume(float volume) {
    ZENTLOG::logINFO(kTag, "speex player set volume %f\n", static_cast<double>(volume));
    if (streamer_) streamer_->SetVolume(volume);
}

void SpeexDeck::SavePcmToFile(std::string /*path*/) {}

void SpeexDeck::DecodeThreadFunc() {}
