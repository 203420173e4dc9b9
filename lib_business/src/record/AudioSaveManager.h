// Records a session's audio under the History folder: PC audio is gathered into blocks and encoded
// to MP3, raw device audio is appended as it came. One instance per process, one worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ByteBufOnStdStr.h"

struct lame_global_struct;

struct IAudioSaveListener {
    // Called once with (1000, "lame init failed") when the encoder cannot be made.
    std::function<void(int code, std::string message)> onAudioSaveError;
};

// One queued block; it keeps the recording path it was queued for, so later path changes cannot
// move it to another file.
struct AudioUnitData {
    int length = 0;
    std::unique_ptr<char[]> data;
    int type = 0;  // 0 raw device audio, any other value PCM to encode
    std::string path;
    // Ends a recording: after this block the encoder's held-back samples go to the recording.
    bool flushEncoder = false;
};

class AudioSaveManager {
public:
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
    // Waits until every queued block has been written; false on timeout.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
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
    void enqueue(ByteBufOnStdStr* buffer, int type, bool flushEncoder = false);
    void queueLastBlock(bool endsRecording);
    ByteBufOnStdStr* bufferForType(int type);
    void work();
    void writeBlock(AudioUnitData& block);
    void flushEncoderInto(const std::string& path);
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
    bool mWorkerBusy = false;
    std::mutex mMutex;
    std::condition_variable mQueueCv;
    std::condition_variable mIdleCv;

    // Guarded by mEncoderMutex: only the worker and encode() touch the encoder.
    LameHandle mEncoder;
    bool mEncoderHoldsSamples = false;  // PCM went in since the last flush
    std::string mEncodedPath;           // the recording those samples belong to
    std::function<void(const AudioUnitData&)> mBlockObserver;
    std::mutex mEncoderMutex;
};
