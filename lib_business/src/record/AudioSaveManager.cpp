#include "AudioSaveManager.h"

#include <lame/lame.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "CommonUtils.h"
#include "FileOperate.h"
#include "FileUitls.h"
#include "SessionConstants.h"
#include "logger/logger.h"

namespace {

const char* const kTag = "[AUDIO_SAVE]";

constexpr unsigned kPcBlockBytes = 4096;  // 2048 samples, 128 ms at 16 kHz
constexpr int kEncodeOutBytes = 8192;
constexpr std::chrono::milliseconds kBlockPause{50};

lame_global_struct* (*sEncoderFactory)() = &lame_init;

// LAME's documented worst case for one encode call, so that no block is ever refused for room.
size_t encodeOutSize(int samples) {
    return std::max<size_t>(kEncodeOutBytes, static_cast<size_t>(samples) * 5 / 4 + 7200);
}

}  // namespace

AudioSaveManager* AudioSaveManager::mAudioSaveManager = nullptr;

void AudioSaveManager::LameCloser::operator()(lame_global_struct* gf) const {
    if (gf != nullptr) lame_close(gf);
}

AudioSaveManager::AudioSaveManager() = default;

AudioSaveManager::LameHandle AudioSaveManager::makeEncoder() {
    LameHandle encoder(sEncoderFactory());
    if (encoder) {
        lame_set_in_samplerate(encoder.get(), 16000);
        lame_set_num_channels(encoder.get(), 1);
        lame_set_quality(encoder.get(), 5);
        lame_set_brate(encoder.get(), 16);
        lame_init_params(encoder.get());
    }
    return encoder;
}

AudioSaveManager* AudioSaveManager::getInstance() {
    static std::once_flag once;
    std::call_once(once, [] { mAudioSaveManager = new AudioSaveManager(); });
    return mAudioSaveManager;
}

AudioSaveManager* AudioSaveManager::newInstanceForTest() {
    // Kept reachable for the leak checker: like the process-wide saver, it outlives its worker.
    static std::mutex keepMutex;
    static auto* kept = new std::vector<AudioSaveManager*>();
    auto* saver = new AudioSaveManager();
    std::lock_guard<std::mutex> lock(keepMutex);
    kept->push_back(saver);
    return saver;
}

void AudioSaveManager::setEncoderFactoryForTest(lame_global_struct* (*factory)()) {
    sEncoderFactory = factory != nullptr ? factory : &lame_init;
}

std::string AudioSaveManager::mkStorageRootDir() {
    std::string documents = FileUitls::getDocumentPath();
    // Without a known Documents folder there is nowhere to keep history (never the file system's root).
    if (documents.empty()) return std::string();
    std::string root = documents + "/Zentrok/Quorvane/History/";
    fo_mkDirs(root.c_str());
    return root;
}

void AudioSaveManager::init() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mInitialised) return;
        mInitialised = true;
    }
    // The worker never ends: the saver lives as long as the process.
    try {
        std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: the session goes on without a recording.
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mWorkerOff = true;
        }
        ZENTLOG::logINFO(kTag, "cannot start the worker thread: %s", e.what());
        return;
    }
    flushHistoryAtExit([this] { beginExitFlush(); },
                       [this](std::chrono::steady_clock::time_point deadline) { waitExitFlush(deadline); });

    // The History folder is known before anything else, so a recording named meanwhile has its place.
    std::string root = mkStorageRootDir();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStorageRoot = root;
        mSpeakerBuf = ByteBufOnStdStr(kPcBlockBytes);
        mMicBuf = ByteBufOnStdStr(kPcBlockBytes);
        mDeviceBuf = ByteBufOnStdStr();
    }

    LameHandle encoder = makeEncoder();
    const bool haveEncoder = static_cast<bool>(encoder);
    {
        std::lock_guard<std::mutex> lock(mEncoderMutex);
        mEncoder = std::move(encoder);
    }

    std::shared_ptr<IAudioSaveListener> listener;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        listener = mListener;
    }
    if (!haveEncoder && listener && listener->onAudioSaveError) {
        listener->onAudioSaveError(1000, "lame init failed");
    }
}

std::string AudioSaveManager::getAudioFilePathLocked() const {
    if (mStorageRoot.empty()) return std::string();
    std::string path = mStorageRoot + getCurTime();
    if (isSpeechRecordAppId(mDeviceAppId)) {
        path += "-演讲记录.mp3";
    } else if (isSubtitleAppId(mDeviceAppId)) {
        path += "-同声字幕记录.mp3";
    } else {
        // Still an MP3 file that the worker can append to.
        path += ".mp3";
    }
    return path;
}

std::string AudioSaveManager::getAudioFilePath() {
    std::lock_guard<std::mutex> lock(mMutex);
    return getAudioFilePathLocked();
}

void AudioSaveManager::prepared() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRecordingPath.empty()) mRecordingPath = getAudioFilePathLocked();
}

void AudioSaveManager::start() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mResumeArmed) {
        mResumeArmed = false;
        // Too late to continue the paused stream; the worker, still busy with earlier blocks, has
        // not completed it yet, so that goes ahead of this recording's first block.
        if (std::chrono::steady_clock::now() - mEndedAt >= mResumeWindow) queueFinish(mEndedPath);
        mQueueCv.notify_one();
        mIdleCv.notify_all();
    }
    mAccepting = true;
}

ByteBufOnStdStr* AudioSaveManager::bufferForType(int type) {
    if (type == kRawDeviceAudio) return &mDeviceBuf;
    if (type == kPcMicAudio) return &mMicBuf;
    return &mSpeakerBuf;  // kPcPlaybackAudio and any other value
}

void AudioSaveManager::queueLastBlock(EncoderFlush flush) {
    // The speech-recording app keeps only raw device audio; its file never takes encoder output.
    const bool speechApp = isSpeechRecordAppId(mDeviceAppId);
    ByteBufOnStdStr* buffer = speechApp ? &mDeviceBuf : bufferForType(mAudioType);
    enqueue(buffer, speechApp ? kRawDeviceAudio : mAudioType, flush);
    buffer->resetBuf();
}

void AudioSaveManager::queueFinish(const std::string& path) {
    if (mWorkerOff) return;
    AudioUnitData marker;
    marker.type = kPcPlaybackAudio;
    marker.path = path;
    marker.flush = EncoderFlush::Complete;
    mQueue.push_back(std::move(marker));
    mQueueCv.notify_one();
}

void AudioSaveManager::finishRecordingLocked() {
    if (mWorkerOff) return;
    // Whatever the recording captured goes to its own file, ahead of the encoder's tail: none of it
    // may open the next recording. The device-audio buffer passes every call on at once.
    if (mMicBuf.getCurrSize() > 0) {
        enqueue(&mMicBuf, kPcMicAudio);
        mMicBuf.resetBuf();
    }
    if (mSpeakerBuf.getCurrSize() > 0) {
        enqueue(&mSpeakerBuf, kPcPlaybackAudio);
        mSpeakerBuf.resetBuf();
    }
    mResumeArmed = false;
    queueFinish(mRecordingPath);
    mQueue.back().release = true;
}

void AudioSaveManager::end() {
    std::lock_guard<std::mutex> lock(mMutex);
    mAccepting = false;
    // Only a pause as yet: a start() soon after continues the same stream in the same file.
    queueLastBlock(EncoderFlush::NoGap);
    mResumeArmed = true;
    mEndedAt = std::chrono::steady_clock::now();
    mEndedPath = mRecordingPath;
    mQueueCv.notify_one();
}

void AudioSaveManager::flush() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The recording goes on: the encoder keeps its samples, so the stream has no gap here.
    queueLastBlock(EncoderFlush::None);
}

void AudioSaveManager::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mAccepting = false;
    // Blocks already queued keep their own path and are still written.
    finishRecordingLocked();
    mRecordingPath.clear();
}

void AudioSaveManager::onClientUpdateAppId(std::string& appId) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (appId == mDeviceAppId) return;
    mDeviceAppId = appId;
    mAccepting = false;
    finishRecordingLocked();
    mRecordingPath = getAudioFilePathLocked();
}

void AudioSaveManager::onClientUpdateAudioType(int type) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAudioType = type;
}

void AudioSaveManager::setAudioSaveCb(std::shared_ptr<IAudioSaveListener> listener) {
    std::lock_guard<std::mutex> lock(mMutex);
    mListener = std::move(listener);
}

void AudioSaveManager::saveAudio(const char* data, int length, int type) {
    if (data == nullptr || length <= 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mAccepting || mWorkerOff) return;
    ByteBufOnStdStr* buffer;
    if (isSpeechRecordAppId(mDeviceAppId)) {
        if (type != kRawDeviceAudio) return;
        buffer = &mDeviceBuf;
    } else {
        buffer = type == kPcMicAudio ? &mMicBuf : &mSpeakerBuf;
    }
    // Every byte is kept: a chunk that overflows a block completes it and starts the next one.
    size_t offset = 0;
    const size_t total = static_cast<size_t>(length);
    while (offset < total) {
        const int rest = buffer->getRestCapacity();
        if (rest <= 0) {
            enqueue(buffer, type);
            buffer->resetBuf();
            if (buffer->getRestCapacity() <= 0) return;  // a buffer that can hold nothing
            continue;
        }
        const size_t piece = std::min(total - offset, static_cast<size_t>(rest));
        buffer->append(data + offset, piece);
        offset += piece;
        if (buffer->isFull()) {
            enqueue(buffer, type);
            buffer->resetBuf();
        }
    }
}

void AudioSaveManager::enqueue(ByteBufOnStdStr* buffer, int type, EncoderFlush flush) {
    if (mWorkerOff) return;
    int length = 0;
    const char* content = buffer->getBuf(length);
    AudioUnitData block;
    block.length = length;
    if (length > 0) {
        block.data.reset(new char[static_cast<size_t>(length)]);
        std::copy(content, content + length, block.data.get());
    }
    block.type = type;
    block.path = mRecordingPath;
    block.flush = flush;
    mQueue.push_back(std::move(block));
    mQueueCv.notify_one();
}

int AudioSaveManager::encode(char* left, char* right, int byteCount, unsigned char* out, int outSize) {
    std::lock_guard<std::mutex> lock(mEncoderMutex);
    if (!mEncoder) return -1;
    // These samples belong to no recording: their tail is dropped at the next flush.
    mEncoderHoldsSamples = true;
    mEncodedPath.clear();
    return lame_encode_buffer(mEncoder.get(), reinterpret_cast<short*>(left), reinterpret_cast<short*>(right),
                              byteCount / 2, out, outSize);
}

void AudioSaveManager::pauseStreamInto(const std::string& path) {
    // Called with mEncoderMutex held. Finished frames go out with the bit reservoir padded; the
    // samples held back (LAME's look-ahead, about 90 ms) stay and open the stream's next block.
    // Before its first frame there is nothing finished to put out, and LAME would complain on stderr.
    if (lame_get_frameNum(mEncoder.get()) == 0) return;
    std::vector<unsigned char> out(kEncodeOutBytes);
    const int n = lame_encode_flush_nogap(mEncoder.get(), out.data(), static_cast<int>(out.size()));
    writeEncoded(path, out.data(), n);
}

void AudioSaveManager::completeStreamInto(const std::string& path) {
    // Called with mEncoderMutex held. A full flush puts the whole tail into this recording; the
    // flushed encoder is done, so the next recording gets a fresh one with the same settings.
    std::vector<unsigned char> out(kEncodeOutBytes);
    const int n = lame_encode_flush(mEncoder.get(), out.data(), static_cast<int>(out.size()));
    writeEncoded(path, out.data(), n);
    restartStream();
}

void AudioSaveManager::restartStream() {
    // Called with mEncoderMutex held. A fresh encoder's first frame leans on no earlier one, so
    // the file decodes across the join whatever became of the old stream's frames.
    mFrames.clear();
    mEncoder = makeEncoder();
    mEncoderHoldsSamples = false;
    mEncodedPath.clear();
    mStreamFile = 0;
}

void AudioSaveManager::writeEncoded(const std::string& path, const unsigned char* data, int length) {
    // Called with mEncoderMutex held.
    if (length <= 0) return;
    mFrames.push(data, static_cast<size_t>(length));
    const std::string frames = mFrames.takeWholeFrames();
    if (frames.empty() || path.empty()) return;
    int error = mFile.use(path, !mExiting.load());
    if (error == 0 && mStreamFile != 0 && mStreamFile != mFile.generation()) {
        // The stream's earlier frames went to a file that has since been removed or replaced:
        // frames that draw on them (the bit reservoir) could not be decoded here.
        restartStream();
        return;
    }
    if (error == 0) error = mFile.append(frames.data(), frames.size());
    if (error != 0) {
        // Frames that were not written are gone, and later ones of this stream could lean on
        // them: the stream starts afresh with the next block.
        mHealth.failed(mFile.path(), error);
        restartStream();
        return;
    }
    mHealth.succeeded(mFile.path());
    mStreamFile = mFile.generation();
}

void AudioSaveManager::writeRaw(const std::string& path, const char* data, int length) {
    // Called with mEncoderMutex held. Raw device audio is written whole per block, or not at all.
    if (path.empty() || length <= 0) return;
    int error = mFile.use(path, !mExiting.load());
    if (error == 0) error = mFile.append(data, static_cast<size_t>(length));
    if (error != 0) {
        mHealth.failed(mFile.path(), error);
        return;
    }
    mHealth.succeeded(mFile.path());
}

void AudioSaveManager::writeBlock(AudioUnitData& block) {
    std::lock_guard<std::mutex> lock(mEncoderMutex);
    if (mBlockObserver) mBlockObserver(block);
    // Samples held back for another file end that file's stream before this block is written.
    if (mEncoder && mEncoderHoldsSamples && mEncodedPath != block.path) completeStreamInto(mEncodedPath);
    if (block.type != kRawDeviceAudio) {
        const int samples = block.length / 2;
        if (mEncoder && samples > 0) {
            std::vector<unsigned char> out(encodeOutSize(samples));
            short* pcm = reinterpret_cast<short*>(block.data.get());
            const int n = lame_encode_buffer(mEncoder.get(), pcm, pcm, samples, out.data(),
                                             static_cast<int>(out.size()));
            mEncoderHoldsSamples = true;
            mEncodedPath = block.path;
            writeEncoded(block.path, out.data(), n);
        }
    } else {
        writeRaw(block.path, block.data.get(), block.length);
    }
    if (mEncoder && mEncoderHoldsSamples) {
        if (block.flush == EncoderFlush::NoGap) pauseStreamInto(mEncodedPath);
        if (block.flush == EncoderFlush::Complete) completeStreamInto(mEncodedPath);
    }
    if (block.release) mFile.close();
}

void AudioSaveManager::work() {
    for (;;) {
        AudioUnitData block;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWorkerBusy = false;
            mIdleCv.notify_all();
            for (;;) {
                if (!mQueue.empty()) {
                    block = std::move(mQueue.front());
                    mQueue.pop_front();
                    break;
                }
                if (!mResumeArmed) {
                    mQueueCv.wait(lock);
                    continue;
                }
                const auto deadline = mEndedAt + mResumeWindow;
                if (std::chrono::steady_clock::now() >= deadline) {
                    // No start() came: the recording is over, and its tail must not wait in the
                    // encoder for whatever comes next.
                    mResumeArmed = false;
                    block.type = kPcPlaybackAudio;
                    block.path = mEndedPath;
                    block.flush = EncoderFlush::Complete;
                    break;
                }
                mQueueCv.wait_until(lock, deadline);
            }
            mWorkerBusy = true;
        }
        writeBlock(block);
        block.data.reset();
        std::unique_lock<std::mutex> lock(mMutex);
        mQueueCv.wait_for(lock, kBlockPause, [this] { return mExiting.load(); });
    }
}

void AudioSaveManager::beginExitFlush() {
    std::lock_guard<std::mutex> lock(mMutex);
    mExiting = true;
    // The recording ends with the process: its half-filled block and the encoder's tail go to
    // its file too.
    mAccepting = false;
    finishRecordingLocked();
    mQueueCv.notify_all();
}

void AudioSaveManager::waitExitFlush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    mIdleCv.wait_until(lock, deadline, [this] { return mQueue.empty() && !mWorkerBusy; });
}

bool AudioSaveManager::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mIdleCv.wait_for(lock, timeout,
                            [this] { return mQueue.empty() && !mWorkerBusy && !mResumeArmed; });
}

void AudioSaveManager::setResumeWindowForTest(std::chrono::milliseconds window) {
    std::lock_guard<std::mutex> lock(mMutex);
    mResumeWindow = window;
    mQueueCv.notify_all();
}

void AudioSaveManager::setBlockObserverForTest(std::function<void(const AudioUnitData&)> observer) {
    std::lock_guard<std::mutex> lock(mEncoderMutex);
    mBlockObserver = std::move(observer);
}
