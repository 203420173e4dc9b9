// Records a session's audio under the History folder: PC audio is gathered into blocks and encoded
// to MP3, raw device audio is appended as it came. One instance per process, one worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ByteBufOnStdStr.h"
#include "HistoryFile.h"
#include "Mp3Frames.h"

struct lame_global_struct;

struct IAudioSaveListener {
    // Called once with (1000, "lame init failed") when the encoder cannot be made.
    std::function<void(int code, std::string message)> onAudioSaveError;
};

// What the worker asks of the encoder once a block's audio is in.
enum class EncoderFlush {
    None,
    // A pause: every finished frame goes out, the samples LAME holds back stay in the encoder, so
    // the stream can go on in the same file without a gap.
    NoGap,
    // The recording is over: the held-back samples are padded into the last frames and go out too;
    // the next recording begins a new stream.
    Complete,
};

// One queued block; it keeps the recording path it was queued for, so later path changes cannot
// move it to another file.
struct AudioUnitData {
    int length = 0;
    std::unique_ptr<char[]> data;
    int type = 0;  // one of the audio kinds below; every kind but raw device audio is encoded
    std::string path;
    EncoderFlush flush = EncoderFlush::None;
    // The recording is over: once this block is written, its file is let go.
    bool release = false;
};

class AudioSaveManager {
public:
    // The kinds of audio that saveAudio takes and that a block carries (end() gives its block the
    // current audio type, so the device's own sources map onto these too).
    static constexpr int kRawDeviceAudio = 0;   // written as it came, into the device-audio buffer
    static constexpr int kPcMicAudio = 1;       // the PC microphone, encoded
    static constexpr int kPcPlaybackAudio = 2;  // the PC's sound output; every other value counts as it

    // How long after end() the stream waits for a start() that continues it in the same file.
    static constexpr std::chrono::milliseconds kResumeWindow{2000};

    static AudioSaveManager* getInstance();

    void init();
    void prepared();
    void start();
    void end();
    void flush();
    void reset();
    void onClientUpdateAppId(std::string& appId);
    void onClientUpdateAudioType(int type);
    void saveAudio(const char* data, int length, int type);
    void setAudioSaveCb(std::shared_ptr<IAudioSaveListener> listener);
    int encode(char* left, char* right, int byteCount, unsigned char* out, int outSize);
    std::string getAudioFilePath();

    // Seams for tests and benchmarks.
    // A further, independent saver (never destroyed, like the process-wide one).
    static AudioSaveManager* newInstanceForTest();
    // Replaces lame_init for the encoders made by later init() calls.
    static void setEncoderFactoryForTest(lame_global_struct* (*factory)());
    // Waits until every queued block has been written and no ended recording waits for its
    // resume window; false on timeout.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    // Replaces kResumeWindow, also for an end() already made (the window counts from that end()).
    void setResumeWindowForTest(std::chrono::milliseconds window);
    // Sees each block on the worker thread just before it is written.
    void setBlockObserverForTest(std::function<void(const AudioUnitData&)> observer);

    AudioSaveManager(const AudioSaveManager&) = delete;
    AudioSaveManager& operator=(const AudioSaveManager&) = delete;

private:
    struct LameCloser {
        void operator()(lame_global_struct* gf) const;
    };
    using LameHandle = std::unique_ptr<lame_global_struct, LameCloser>;

    AudioSaveManager();
    ~AudioSaveManager() = delete;  // lives until the process ends, as its worker does

    static AudioSaveManager* mAudioSaveManager;

    static LameHandle makeEncoder();
    std::string getAudioFilePathLocked() const;
    void enqueue(ByteBufOnStdStr* buffer, int type, EncoderFlush flush = EncoderFlush::None);
    void queueLastBlock(EncoderFlush flush);
    void finishRecordingLocked();
    void queueFinish(const std::string& path);
    ByteBufOnStdStr* bufferForType(int type);
    void work();
    void writeBlock(AudioUnitData& block);
    void pauseStreamInto(const std::string& path);
    void completeStreamInto(const std::string& path);
    void restartStream();
    void writeEncoded(const std::string& path, const unsigned char* data, int length);
    void writeRaw(const std::string& path, const char* data, int length);
    void beginExitFlush();
    void waitExitFlush(std::chrono::steady_clock::time_point deadline);
    static std::string mkStorageRootDir();

    // Guarded by mMutex.
    std::string mStorageRoot;
    std::string mRecordingPath;
    int mAudioType = -1;
    std::deque<AudioUnitData> mQueue;
    ByteBufOnStdStr mSpeakerBuf;
    ByteBufOnStdStr mMicBuf;
    ByteBufOnStdStr mDeviceBuf;
    bool mAccepting = false;
    std::string mDeviceAppId;
    std::shared_ptr<IAudioSaveListener> mListener;
    bool mInitialised = false;
    // The worker could not be started: nothing is kept, so that nothing piles up unwritten.
    bool mWorkerOff = false;
    bool mWorkerBusy = false;
    // The last end() and the recording it paused; while armed, a start() within the window
    // continues that stream, and past it the recording is completed.
    bool mResumeArmed = false;
    std::chrono::steady_clock::time_point mEndedAt;
    std::string mEndedPath;
    std::chrono::milliseconds mResumeWindow = kResumeWindow;
    std::mutex mMutex;
    // The process is ending: what is queued is written without pauses, and no folder is made.
    std::atomic<bool> mExiting{false};
    std::condition_variable mQueueCv;
    std::condition_variable mIdleCv;

    // Guarded by mEncoderMutex: only the worker and encode() touch the encoder.
    LameHandle mEncoder;
    bool mEncoderHoldsSamples = false;  // PCM went in since the stream was completed
    std::string mEncodedPath;           // the recording those samples belong to
    // The file being written, the encoder's output not yet cut into whole frames, and the file
    // (by its generation) that holds the current stream's earlier frames (0: none yet).
    HistoryFile mFile;
    Mp3FrameSplitter mFrames;
    unsigned mStreamFile = 0;
    WriteHealth mHealth{"[AUDIO_SAVE]"};
    std::function<void(const AudioUnitData&)> mBlockObserver;
    std::mutex mEncoderMutex;
};
