// The capture controller: microphone permission, the required format, sound-output capture through
// the loopback device with play-through to the real output device, microphone capture, the
// default-device listeners, stop and restore, and the "selected_audio_device" preference.
#include "capture_controller.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "AudioPlayer.h"
#include "AudioRecorder.h"
#include "AudioUtils.h"
#include "logger/logger.h"
#include "thread_text.h"
#include "zent/pal/microphone.h"
#include "zent/pal/preferences.h"

using com::zentrok::audio::AudioRecorder;
using com::zentrok::audio::AudioUtils;
using zent::pal::AudioObjectID;
using zent::pal::AudioObjectPropertyAddress;
using zent::pal::OSStatus;

// Who writes what:
// - g_callback and gErrorCallback: the host, from any thread; atomics, loaded at each call (the data
//   callback on the recorder's read thread).
// - g_stream_id, recordFormat, the three device ids and aqr.mRecorder: the controller's steps, all
//   under captureControlMutex (the command-queue worker, the listeners, a permission completion).
//   The recorder and the player get copies in setUp; the error callbacks run inside setUp.
// - aqr.mPlayer: stored under captureControlMutex, loaded on the recorder's read thread. That thread
//   is joined before a player is released, so it never holds one being deleted.
std::atomic<AudioDataCaptureCb> g_callback{nullptr};
std::atomic<CaptureErrorCb> gErrorCallback{nullptr};
int g_stream_id = 0;
zent::pal::AudioStreamBasicDescription recordFormat{};
uint32_t realOutputAudioDeviceId = 0;
uint32_t virtualOutputAudioDeviceId = 0;
uint32_t defaultInputAudioDeviceId = 0;
AQRecorderState aqr{};

namespace {

const char* const kTag = "[soundtap]";
const char* const kBuiltInMicrophone = "Built-in Microphone";
const char* const kBuiltInOutput = "Built-in Output";

// Never destroyed: the command-queue worker, a listener or a permission completion may still run a
// controller step while the process exits.
std::mutex& captureControlMutex = *new std::mutex;

// Which default-device listeners are registered (controller lock).
struct RegisteredListeners {
    bool input = false;
    bool output = false;
};
RegisteredListeners registeredListeners;

// Results that keep failing are logged once, not at every capture start: the preference write
// again only after it has worked, a default-output change again after a success or for another
// device (controller lock).
struct FailingResults {
    bool preference = false;
    bool defaultOutput = false;
    AudioObjectID defaultOutputDevice = 0;
};
FailingResults failing;

// The capture the session asked for and has not stopped (controller lock).
struct WantedCapture {
    bool active = false;
    int stream = 0;
    int sampleRate = 16000;
};
WantedCapture wanted;

// Set by the error callbacks when a setUp failed for want of a sound server, or of the device to
// record while a server sets itself up (controller lock).
bool failedForServer = false;
// Set when the play-through's setUp failed because the server did not have its device at that
// moment (a device it shows again a moment later, as PipeWire's server may): the output watch then
// watches that device without a player, and plays through once it is there again or follows to
// another output once it has stayed away (controller lock).
bool playerDeviceMissing = false;

// A thread of its own watches what the sound server alone can tell: a wanted capture that failed
// for want of the server starts again once the server answers and has the device to record, and
// during sound-output capture the play-through follows when its output device goes away. Never
// destroyed, as the thread may be waiting when the process exits.
struct ServerWatch {
    std::mutex mutex;  // taken after the controller lock, never before
    std::condition_variable cv;
    bool armed = false;  // a wanted capture waits for the server
    int stream = 0;
    AudioObjectID output = 0;  // the play-through's device, while it plays; 0: not watched
    bool threadStarted = false;
    // Held by the thread while it asks the server, so that a test's reset can wait for that.
    std::mutex pollMutex;
};
ServerWatch& serverWatch = *new ServerWatch;
constexpr auto kServerPollInterval = std::chrono::milliseconds(250);
// How long the play-through's device must stay gone before the play-through leaves it: a server
// that restarts brings its devices back one by one, and the user's device must not be given up then.
constexpr auto kOutputGoneFor = std::chrono::seconds(2);

void startCaptureLocked(int streamId, int sampleRate, bool resume);
void watchServer();
const char* streamName(int streamId);

void saveSelectedDevice(AudioObjectID device) {
    const bool saved = zent::pal::writeIntPreference(zent::pal::kSelectedAudioDeviceKey, int64_t(device));
    if (!saved && !failing.preference) {
        ZENTLOG::logINFO(kTag, "cannot save %s = %d", zent::pal::kSelectedAudioDeviceKey,
                         static_cast<int>(device));
    }
    failing.preference = !saved;
}

void setDefaultOutput(AudioObjectID device) {
    const bool set = AudioUtils::setAsDefaultOutputAudioDevice(device);
    if (!set && !(failing.defaultOutput && failing.defaultOutputDevice == device)) {
        ZENTLOG::logINFO(kTag, "cannot make device %d the default output", static_cast<int>(device));
    }
    failing.defaultOutput = !set;
    failing.defaultOutputDevice = device;
}

// The sound server answers (a failing query while it is away names no device).
bool serverAnswers() {
    std::vector<AudioObjectID> devices;
    return zent::pal::audioHardware().getDevices(devices) == zent::pal::kAudioHardwareNoError;
}

// The server answers and has no such device (while it is away nothing is known to be gone).
bool deviceGone(AudioObjectID device) {
    std::string name;
    const OSStatus status = zent::pal::audioHardware().getDeviceName(device, name);
    return status == zent::pal::kAudioHardwareBadObjectError ||
           status == zent::pal::kAudioHardwareBadDeviceError;
}

bool isOutputDevice(AudioObjectID device) {
    uint32_t channels = 0;
    return zent::pal::audioHardware().getChannelCount(device, zent::pal::kAudioObjectPropertyScopeOutput,
                                                      channels) == zent::pal::kAudioHardwareNoError &&
           channels > 0;
}

// An output device that exists and is not the loopback device, for when the real one is gone: the
// default output if it is such a device, else the built-in output, else the first other; 0 if none.
AudioObjectID existingRealOutput() {
    const AudioObjectID loopback = AudioUtils::getAudioDeviceId(zent::pal::kLoopbackDeviceName);
    auto real = [&](AudioObjectID device) {
        return device != 0 && device != zent::pal::kAudioDeviceNotFound && device != loopback &&
               isOutputDevice(device);
    };
    if (AudioObjectID current = AudioUtils::getDefaultOutputAudioDeviceId(); real(current)) return current;
    if (AudioObjectID builtin = AudioUtils::getAudioDeviceId(kBuiltInOutput); real(builtin)) return builtin;
    std::vector<AudioObjectID> devices;
    if (zent::pal::audioHardware().getDevices(devices) != zent::pal::kAudioHardwareNoError) return 0;
    for (AudioObjectID device : devices) {
        if (real(device)) return device;
    }
    return 0;
}

// The capture could start now: the server answers and has the device that is recorded.
bool captureCanStart(int streamId) {
    if (!serverAnswers()) return false;
    if (streamId == STREAM_SPEAKER)
        return AudioUtils::getAudioDeviceId(zent::pal::kLoopbackDeviceName) !=
               zent::pal::kAudioDeviceNotFound;
    return AudioUtils::getDefaultInputAudioDeviceId() != 0;
}

// Starts the thread on first need (serverWatch.mutex held).
void startWatchThread() {
    if (serverWatch.threadStarted) return;
    try {
        std::thread(watchServer).detach();
        serverWatch.threadStarted = true;
    } catch (const std::system_error&) {
        ZENTLOG::logINFO(kTag, "cannot watch the sound server");
        serverWatch.armed = false;
        serverWatch.output = 0;
    }
}

void disarmServerWatch() {
    std::lock_guard lock(serverWatch.mutex);
    serverWatch.armed = false;
    serverWatch.cv.notify_all();
}

void armServerWatch(int streamId) {
    std::lock_guard lock(serverWatch.mutex);
    serverWatch.armed = true;
    serverWatch.stream = streamId;
    startWatchThread();
    serverWatch.cv.notify_all();
}

// The play-through's device to watch, 0 for none (controller lock).
void watchOutput(AudioObjectID device) {
    std::lock_guard lock(serverWatch.mutex);
    serverWatch.output = device;
    if (device != 0) startWatchThread();
    serverWatch.cv.notify_all();
}

// After a start (controller lock): a wanted capture that lacks its recorder, or its play-through
// on a known device, because the server was away waits for the server; any other outcome ends the
// wait.
void watchServerIfNeeded() {
    const bool incomplete = !aqr.mRecorder || (g_stream_id == STREAM_SPEAKER && !aqr.mPlayer.load() &&
                                               realOutputAudioDeviceId != 0);
    if (wanted.active && wanted.stream == g_stream_id && failedForServer && incomplete) {
        armServerWatch(g_stream_id);
    } else {
        disarmServerWatch();
    }
}

// The play-through's device went away (controller lock): the play-through moves to an output that
// exists, which becomes the saved real device.
void followGoneOutput() {
    if (g_stream_id != STREAM_SPEAKER || !(aqr.mPlayer.load() || playerDeviceMissing) ||
        !deviceGone(realOutputAudioDeviceId))
        return;
    const AudioObjectID gone = realOutputAudioDeviceId;
    const AudioObjectID next = existingRealOutput();
    if (next == 0) {
        ZENTLOG::logINFO(kTag, "real output audio device %d is gone and no other output device exists",
                         static_cast<int>(gone));
        watchOutput(0);
        return;
    }
    ZENTLOG::logINFO(kTag, "real output audio device %d is gone, play-through moves to %d",
                     static_cast<int>(gone), static_cast<int>(next));
    realOutputAudioDeviceId = next;
    if (wanted.active && wanted.stream == STREAM_SPEAKER &&
        AudioUtils::getAudioDeviceId(zent::pal::kLoopbackDeviceName) == zent::pal::kAudioDeviceNotFound) {
        // Nothing can be recorded yet either: the capture starts on it once the loopback device is there.
        saveSelectedDevice(next);
        watchOutput(0);
        armServerWatch(STREAM_SPEAKER);
        return;
    }
    startSpeakerCapture();
}

void watchServer() {
    AudioObjectID goneDevice = 0;  // the play-through's device, found gone since goneSince
    std::chrono::steady_clock::time_point goneSince;
    for (;;) {
        int stream;
        bool resume;
        AudioObjectID output;
        {
            std::unique_lock lock(serverWatch.mutex);
            auto idle = [] { return !serverWatch.armed && serverWatch.output == 0; };
            serverWatch.cv.wait(lock, [&] { return !idle(); });
            if (serverWatch.cv.wait_for(lock, kServerPollInterval, idle)) continue;
            stream = serverWatch.stream;
            resume = serverWatch.armed;
            output = serverWatch.output;
        }
        bool ready = false, gone = false;
        {
            std::lock_guard poll(serverWatch.pollMutex);
            if (resume) ready = captureCanStart(stream);
            if (output != 0) gone = deviceGone(output);
        }
        if (!gone) {
            goneDevice = 0;
        } else if (goneDevice != output) {
            goneDevice = output;
            goneSince = std::chrono::steady_clock::now();
            gone = false;
        } else {
            gone = std::chrono::steady_clock::now() - goneSince >= kOutputGoneFor;
        }
        if (!ready && !gone) {
            if (output == 0 || goneDevice != 0) continue;
            // The play-through's device is there: a player that could not be set up for want of it
            // starts now.
            std::lock_guard control(captureControlMutex);
            if (playerDeviceMissing && g_stream_id == STREAM_SPEAKER && !aqr.mPlayer.load() &&
                realOutputAudioDeviceId == output && wanted.active && wanted.stream == STREAM_SPEAKER) {
                ZENTLOG::logINFO(kTag, "output audio device %d is there again, start play-through",
                                 static_cast<int>(output));
                startSpeakerCapture();
            }
            continue;
        }
        std::lock_guard control(captureControlMutex);
        if (ready) {
            {
                std::lock_guard lock(serverWatch.mutex);
                if (!serverWatch.armed) continue;  // stopped or started meanwhile
                serverWatch.armed = false;
            }
            if (!wanted.active) continue;
            ZENTLOG::logINFO(kTag, "sound server answers again, start capture %s", streamName(wanted.stream));
            startCaptureLocked(wanted.stream, wanted.sampleRate, true);
        } else {
            followGoneOutput();
        }
    }
}

const char* streamName(int streamId) { return streamId == STREAM_SPEAKER ? "STREAM_SPEAKER" : "STREAM_MIC"; }

// A recorder is always stopped (its read thread joined) before the player goes, so the read thread
// never hands a chunk to a released player.
void releaseRecorder() {
    if (AudioRecorder* recorder = aqr.mRecorder) {
        recorder->stop();
        aqr.mRecorder = nullptr;
        delete recorder;
    }
}

void releasePlayer() {
    if (AudioPlayer* player = aqr.mPlayer.load()) {
        player->stop();
        aqr.mPlayer.store(nullptr);
        delete player;
    }
}

void buildRecordFormat(int sampleRate) {
    recordFormat = {};
    std::memset(aqr.mDataFormat, 0, sizeof aqr.mDataFormat);
    double rate = sampleRate;
    if (sampleRate == 0) {
        rate = 0;
        MyGetDefaultInputDeviceSampleRate(&rate);
    }
    recordFormat.mSampleRate = rate;
    recordFormat.mFormatID = zent::pal::kAudioFormatLinearPCM;
    recordFormat.mChannelsPerFrame = 1;
    // Signed, packed, little-endian: callers read the PCM as 16-bit little-endian whatever sound-file
    // formats the system lists.
    recordFormat.mFormatFlags =
        zent::pal::kAudioFormatFlagIsSignedInteger | zent::pal::kAudioFormatFlagIsPacked;
    recordFormat.mBitsPerChannel = 16;
    recordFormat.mBytesPerPacket = recordFormat.mBytesPerFrame =
        recordFormat.mChannelsPerFrame * (recordFormat.mBitsPerChannel / 8);
    recordFormat.mFramesPerPacket = 1;
    recordFormat.mReserved = 0;
    AudioUtils::printAudioStreamBasicDescription("required", recordFormat);
}

}  // namespace

void setoutputcallback(void (*callback)(const char*, int)) { g_callback.store(callback); }

void setCaptureErrorCallback(void (*callback)(int, long, int)) { gErrorCallback.store(callback); }

OSStatus MyGetDefaultInputDeviceSampleRate(double* rate) {
    auto& hardware = zent::pal::audioHardware();
    AudioObjectID device = 0;
    OSStatus status = hardware.getDefaultDevice(zent::pal::AudioDirection::Input, device);
    if (status != 0) return status;
    return hardware.getNominalSampleRate(device, *rate);
}

void do_request_microphone_permission(int streamId) {
    zent::pal::microphonePermission().requestAccess([streamId](bool granted) {
        if (granted) {
            ZENTLOG::logINFO(kTag, "micphone permission granted.");
            start_capture(streamId, 16000);
        } else {
            ZENTLOG::logINFO(kTag, "micphone permission denied.");
        }
    });
}

void request_microphone_permission(int streamId) {
    ZENTLOG::logINFO(kTag, "request_microphone_permission stream_id: %d", streamId);
    // Recording the loopback device is audio input too: both streams ask.
    switch (zent::pal::microphonePermission().authorizationStatus()) {
        case zent::pal::kMicrophoneAuthorized:
            ZENTLOG::logINFO(kTag, "you already have micphone permission");
            start_capture(streamId, 16000);
            break;
        case zent::pal::kMicrophoneNotDetermined:
            ZENTLOG::logINFO(kTag, "The app hasn't yet asked the user for audio access");
            do_request_microphone_permission(streamId);
            break;
        case zent::pal::kMicrophoneRestricted:
            ZENTLOG::logINFO(kTag, "The user can't grant access due to restrictions");
            do_request_microphone_permission(streamId);
            break;
        case zent::pal::kMicrophoneDenied:
            ZENTLOG::logINFO(kTag, "The user has previously denied access");
            do_request_microphone_permission(streamId);
            break;
        default:
            break;
    }
}

void start_capture(int streamId, int sampleRate, int, int) {
    std::lock_guard lock(captureControlMutex);
    wanted = {true, streamId, sampleRate};
    startCaptureLocked(streamId, sampleRate, false);
}

namespace {

// One start, the controller lock held; a resume after the server's return starts afresh even when
// the recorder runs (its play-through may have failed).
void startCaptureLocked(int streamId, int sampleRate, bool resume) {
    if (!resume && streamId == g_stream_id && aqr.mRecorder && aqr.mRecorder->getRecordingState() == 3) {
        ZENTLOG::logINFO(kTag, "capture %s  started already", streamName(streamId));
        return;
    }
    releaseRecorder();
    releasePlayer();
    watchOutput(0);
    g_stream_id = streamId;

    virtualOutputAudioDeviceId = AudioUtils::getAudioDeviceId(zent::pal::kLoopbackDeviceName);
    ZENTLOG::logINFO(kTag, "%s id: %d", zent::pal::kLoopbackDeviceName,
                     static_cast<int>(virtualOutputAudioDeviceId));
    defaultInputAudioDeviceId = AudioUtils::getAudioDeviceId(kBuiltInMicrophone);
    ZENTLOG::logINFO(kTag, "default input audio device id: %d", static_cast<int>(defaultInputAudioDeviceId));

    if (streamId == STREAM_SPEAKER && !registeredListeners.output) {
        registeredListeners.output =
            AudioUtils::registerOutputAudioDeviceChangedListener(onOutputAudioDeviceChanged);
        ZENTLOG::logINFO(kTag, "registerOutputAudioDeviceChangedListener result: %s",
                         registeredListeners.output ? "success" : "failed");
    }
    if (!registeredListeners.input) {
        registeredListeners.input =
            AudioUtils::registerInputAudioDeviceChangedListener(onInputAudioDeviceChanged);
        ZENTLOG::logINFO(kTag, "registerInputAudioDeviceChangedListener result: %s",
                         registeredListeners.input ? "success" : "failed");
    }

    buildRecordFormat(sampleRate);

    if (streamId != STREAM_SPEAKER) {
        startMicCapture();
    } else if (AudioUtils::getDefaultOutputAudioDeviceId() != virtualOutputAudioDeviceId) {
        startSpeakerCapture();
    } else {
        // The loopback device is still the default output (an earlier run did not restore it):
        // the output listener starts the capture once the built-in output is the default.
        setDefaultOutput(AudioUtils::getAudioDeviceId(kBuiltInOutput));
    }
}

}  // namespace

void startSpeakerCapture() {
    ZENTLOG::logINFO(kTag, "start speaker capture, tid: %s", soundtap::threadIdText().c_str());
    releaseRecorder();
    releasePlayer();
    failedForServer = false;
    playerDeviceMissing = false;
    // Looked up while the server was away: look again.
    if (virtualOutputAudioDeviceId == zent::pal::kAudioDeviceNotFound)
        virtualOutputAudioDeviceId = AudioUtils::getAudioDeviceId(zent::pal::kLoopbackDeviceName);

    // No default output (a server setting itself up) or no answer names no device: the real device
    // known so far stays, and only a device that exists is ever saved.
    // Nor is the loopback device ever the real one (a fresh server may start with it as default).
    if (AudioObjectID current = AudioUtils::getDefaultOutputAudioDeviceId();
        current != 0 && current != virtualOutputAudioDeviceId)
        realOutputAudioDeviceId = current;
    ZENTLOG::logINFO(kTag, "current selected output audio device id: %d",
                     static_cast<int>(realOutputAudioDeviceId));
    if (realOutputAudioDeviceId != 0) saveSelectedDevice(realOutputAudioDeviceId);
    setDefaultOutput(virtualOutputAudioDeviceId);

    auto* recorder = new AudioRecorder;
    aqr.mRecorder = recorder;
    recorder->setErrorCallback(onRecorderError);
    if (!recorder->setUp(int(virtualOutputAudioDeviceId), g_stream_id, recordFormat, NewInputBufferHandler,
                         &aqr)) {
        releaseRecorder();
        ZENTLOG::logINFO(kTag, "AudioRecorder setUp error");
    }

    // With no real device known yet there is nothing to play on: the output listener starts the
    // play-through once the server names a default output.
    if (realOutputAudioDeviceId == 0 && serverAnswers()) {
        watchOutput(0);
        watchServerIfNeeded();
        return;
    }
    auto* player = new AudioPlayer;
    player->setErrorCallback(onPlayerError);
    if (player->setUp(int(realOutputAudioDeviceId), int(virtualOutputAudioDeviceId), recordFormat)) {
        // Handed to the recorder's read thread only once it plays: a player that failed is released
        // while that thread runs, so it must never have seen it.
        aqr.mPlayer.store(player);
    } else {
        player->stop();
        delete player;
        ZENTLOG::logINFO(kTag, "AudioPlayer setUp error");
    }
    watchOutput(aqr.mPlayer.load() || playerDeviceMissing ? realOutputAudioDeviceId : 0);
    watchServerIfNeeded();
}

void startMicCapture() {
    ZENTLOG::logINFO(kTag, "start mic capture");
    releaseRecorder();
    failedForServer = false;
    AudioObjectID input = AudioUtils::getDefaultInputAudioDeviceId();
    auto* recorder = new AudioRecorder;
    aqr.mRecorder = recorder;
    recorder->setErrorCallback(onRecorderError);
    if (recorder->setUp(int(input), g_stream_id, recordFormat, NewInputBufferHandler, &aqr)) {
        ZENTLOG::logINFO(kTag, "AudioRecorder setUp success, input audio device id: %d",
                         static_cast<int>(input));
    } else {
        ZENTLOG::logINFO(kTag, "AudioRecorder setUp error");
        releaseRecorder();
    }
    watchServerIfNeeded();
}

void stop_capture(int streamId) {
    std::lock_guard lock(captureControlMutex);
    if (streamId != g_stream_id) {
        ZENTLOG::logINFO(kTag,
                         "can't stop recorder, cause stream_id(%d) is not equals with current stream_id(%d)",
                         streamId, g_stream_id);
        return;
    }
    ZENTLOG::logINFO(kTag, "stop recorder");
    wanted.active = false;
    disarmServerWatch();
    watchOutput(0);
    releaseRecorder();
    releasePlayer();
    if (registeredListeners.input) {
        AudioUtils::unregisterInputAudioDeviceChangedListener(onInputAudioDeviceChanged);
        registeredListeners.input = false;
    }
    if (streamId == STREAM_SPEAKER) {
        bool removed = AudioUtils::unregisterOutputAudioDeviceChangedListener(onOutputAudioDeviceChanged);
        registeredListeners.output = false;
        ZENTLOG::logINFO(kTag, "unregisterOutputAudioDeviceChangedListener result: %s",
                         removed ? "success" : "failed");
        if (realOutputAudioDeviceId != 0 && deviceGone(realOutputAudioDeviceId)) {
            // Restoring a device that is gone would leave the loopback device as the default
            // output: the user would hear nothing after the session.
            const AudioObjectID next = existingRealOutput();
            if (next == 0) {
                ZENTLOG::logINFO(kTag,
                                 "real output audio device %d is gone and no other output device exists",
                                 static_cast<int>(realOutputAudioDeviceId));
            } else {
                ZENTLOG::logINFO(kTag, "real output audio device %d is gone, default output set to %d",
                                 static_cast<int>(realOutputAudioDeviceId), static_cast<int>(next));
                realOutputAudioDeviceId = next;
                saveSelectedDevice(next);
            }
        }
        if (realOutputAudioDeviceId != 0) setDefaultOutput(realOutputAudioDeviceId);
    }
}

OSStatus onOutputAudioDeviceChanged(AudioObjectID, uint32_t, const AudioObjectPropertyAddress*, void*) {
    std::lock_guard lock(captureControlMutex);
    AudioObjectID device = AudioUtils::getDefaultOutputAudioDeviceId();
    ZENTLOG::logINFO(kTag, "output audio device changed to: %d, tid: %s", static_cast<int>(device),
                     soundtap::threadIdText().c_str());
    // A call that waited for the lock while a stop removed this listener must not restart anything;
    // nor does a default that names no device (a server restarting): the capture goes on as it is.
    if (!registeredListeners.output || device == 0) return 0;
    if (virtualOutputAudioDeviceId == zent::pal::kAudioDeviceNotFound)
        virtualOutputAudioDeviceId = AudioUtils::getAudioDeviceId(zent::pal::kLoopbackDeviceName);
    // The device just chosen becomes the real one; the switch back to the loopback device calls
    // this listener again, which then only logs.
    if (device == virtualOutputAudioDeviceId) return 0;
    if (wanted.active && wanted.stream == STREAM_SPEAKER &&
        AudioUtils::getAudioDeviceId(zent::pal::kLoopbackDeviceName) == zent::pal::kAudioDeviceNotFound) {
        // No loopback device yet (a restarted server still setting itself up): nothing can be
        // recorded, and a device the server shows meanwhile may go again. The choice is kept as the
        // real device; the capture starts once the loopback device is there.
        realOutputAudioDeviceId = device;
        ZENTLOG::logINFO(kTag, "current selected output audio device id: %d", static_cast<int>(device));
        saveSelectedDevice(device);
        armServerWatch(STREAM_SPEAKER);
        return 0;
    }
    startSpeakerCapture();
    return 0;
}

OSStatus onInputAudioDeviceChanged(AudioObjectID, uint32_t, const AudioObjectPropertyAddress*, void*) {
    std::lock_guard lock(captureControlMutex);
    AudioObjectID device = AudioUtils::getDefaultInputAudioDeviceId();
    std::string line = "input audio device changed to: " + std::to_string(device) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (!registeredListeners.input || device == 0) return 0;
    if (g_stream_id != STREAM_SPEAKER) {
        startMicCapture();
    } else if (device == defaultInputAudioDeviceId) {
        // The built-in microphone is back (a headset was unplugged): its output is too.
        setDefaultOutput(AudioUtils::getAudioDeviceId(kBuiltInOutput));
    }
    return 0;
}

void NewInputBufferHandler(char* data, int length, void* userData) {
    auto* state = static_cast<AQRecorderState*>(userData);
    if (AudioPlayer* player = state->mPlayer.load())
        player->onRecord(data, static_cast<unsigned int>(length));
    if (AudioDataCaptureCb callback = g_callback.load()) callback(data, length);
}

namespace {
// A setUp that failed because the server is away, or (recorder) because its device is not there,
// as while a restarted server is still setting itself up. Runs inside setUp, under the controller
// lock.
void noteServerFailure(int platformErrorCode, bool deviceMissingCounts) {
    if (platformErrorCode == zent::pal::kAudioHardwareNotRunningError ||
        (deviceMissingCounts && (platformErrorCode == zent::pal::kAudioHardwareBadObjectError ||
                                 platformErrorCode == zent::pal::kAudioHardwareBadDeviceError)))
        failedForServer = true;
}
}  // namespace

void onRecorderError(long errorCode, int platformErrorCode) {
    noteServerFailure(platformErrorCode, true);
    ZENTLOG::logINFO(kTag, "onRecorderError() streamId: %d, errorCode: %ld, platformErrorCode: %d",
                     g_stream_id, errorCode, platformErrorCode);
    if (CaptureErrorCb callback = gErrorCallback.load()) callback(g_stream_id, errorCode, platformErrorCode);
}

void onPlayerError(long errorCode, int platformErrorCode) {
    noteServerFailure(platformErrorCode, false);
    if (platformErrorCode == zent::pal::kAudioHardwareBadObjectError ||
        platformErrorCode == zent::pal::kAudioHardwareBadDeviceError)
        playerDeviceMissing = true;
    ZENTLOG::logINFO(kTag, "onPlayerError() streamId: %d, errorCode: %ld, platformErrorCode: %d", g_stream_id,
                     errorCode, platformErrorCode);
    if (CaptureErrorCb callback = gErrorCallback.load()) callback(g_stream_id, errorCode, platformErrorCode);
}

void soundtap::resetCaptureControllerForTest() {
    std::lock_guard lock(captureControlMutex);
    releaseRecorder();
    releasePlayer();
    if (registeredListeners.input)
        AudioUtils::unregisterInputAudioDeviceChangedListener(onInputAudioDeviceChanged);
    if (registeredListeners.output)
        AudioUtils::unregisterOutputAudioDeviceChangedListener(onOutputAudioDeviceChanged);
    registeredListeners = {};
    failing = {};
    wanted = {};
    failedForServer = false;
    disarmServerWatch();
    watchOutput(0);
    // A check of the server in progress uses the hardware the test is about to remove.
    { std::lock_guard poll(serverWatch.pollMutex); }
    g_stream_id = 0;
    recordFormat = {};
    realOutputAudioDeviceId = virtualOutputAudioDeviceId = defaultInputAudioDeviceId = 0;
    g_callback.store(nullptr);
    gErrorCallback.store(nullptr);
}
