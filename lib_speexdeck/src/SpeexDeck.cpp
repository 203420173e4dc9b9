#include "speexdeck/speexdeck.h"

#include <SDL3/SDL_audio.h>

#include "AudioStreamer.h"
#include "SpeexCodec.h"
#include "logger/logger.h"

namespace {
const char* const kTag = "[SpeexDeck]";
constexpr unsigned kDecodeCapacity = 1280;
}  // namespace

SpeexDeck::SpeexDeck()
    : decoder_(std::make_unique<SpeexDecoder>()), streamer_(std::make_unique<AudioStreamer>()) {}

SpeexDeck::~SpeexDeck() {
    Stop();
    streamer_.reset();
    decoder_.reset();
}

bool SpeexDeck::Init(int sampleRate, int channels) {
    if (initialised_) return false;
    // Every speech starts from a fresh decoder state.
    if (decoder_->Init() != 0) ZENTLOG::logERROR(kTag, "speex decoder init fail\n");
    if (!streamer_->Init(sampleRate, channels, SDL_AUDIO_S16LE))
        ZENTLOG::logERROR(kTag, "audio player init fail\n");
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
        streamer_->FeedData(reinterpret_cast<const unsigned char*>(pcm.data()), outLen);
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
    if (streamer_) streamer_->Close();
    initialised_ = false;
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
