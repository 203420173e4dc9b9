// Everything the device link delivers: text and command messages (forwarded to the host, then acted
// on by their "tag"), speech frames and raw device audio, and the link's events.
//
// Device text is outside input: whatever it holds (not JSON, too deep, members of the wrong type or
// missing), each handler reads what it can and goes on; nothing here may stop the receive thread.
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "AudioSaveManager.h"
#include "CJsonObject.h"
#include "DeviceTags.h"
#include "DeviceVolumeReceiver.h"
#include "LatencyStat.h"
#include "SessionConstants.h"
#include "SessionPorts.h"
#include "SessionState.h"
#include "business/businessHid.h"
#include "cJSON.h"
#include "cJSONInternal.h"
#include "hidlink/hid_pipe.h"
#include "logger/logger.h"
#include "zent/pal/audio_hardware.h"

using zent::session::DeviceMessage;
using zent::session::DeviceTag;
using zent::session::sessionPorts;

namespace {

// Prefix of the log lines written here; the message itself follows as a separate argument.
const char* const kTag = "[business]";

// Tells the user that the current source is the sound the computer plays; kMicHint says it is the
// user's own voice speaking to the computer. Either text goes out only with a change, through
// busnNotifyJsAppHint().
const char* const kSpeakerHint = "当前声源为：电脑播放的声音";
const char* const kMicHint = "当前声源为：你对电脑说话的声音";

// Both forms switch capture in the same way. They differ only at the end of switchAudioSource():
// which record call gets the type, and whether a hint follows.
enum class SwitchForm { Change, Inquiry };

// Text read of a member of the message's "data" object: empty when either is missing.
std::string dataText(neb::CJsonObject& message, const std::string& key) { return message["data"](key); }

// Restarts capture for the source named in "data". A type that is neither playback nor microphone
// leaves capture and the volume listener as they are, yet the saver and the record are still given
// it.
void switchAudioSource(neb::CJsonObject& message, SwitchForm form) {
    neb::CJsonObject data;
    message.Get("data", data);
    int streamType = -1;
    data.Get("streamType", streamType);
    ZENTLOG::logINFO(kTag, "streamType: %d", streamType);

    const auto& ports = sessionPorts();
    std::string hint;
    if (streamType == AUDIO_SOURCE_PC_PLAYBACK) {
        ZENTLOG::logINFO(kTag, "start capture speaker audio");
        hint = kSpeakerHint;
        cleanupAudioBuffer();
        // Both captures are stopped, whichever was running, so that the newly selected source does
        // not start beside the old one.
        ports.capture.stopCapture(0);
        ports.capture.stopCapture(1);
        captureSpeakerAudioData();
        // The listener has to be added before the volume is read, because getAudioDeviceVolume()
        // answers -1 for a device that is not watched. The pointer is loaded once, so the null
        // check and both calls see the same receiver.
        if (DeviceVolumeReceiver* receiver = volumeReceiverPtr.load()) {
            receiver->addVolumeChangedListener(zent::pal::kLoopbackDeviceName);
            const float volume = receiver->getAudioDeviceVolume(zent::pal::kLoopbackDeviceName);
            // The lower bound keeps out the -1 of a failed read. 0.39 warns, while 0.4f, slightly
            // above 0.4 once widened to double, does not. This check covers a volume that is low
            // already, as the listener reports only later changes.
            if (static_cast<double>(volume) >= 0.0 && static_cast<double>(volume) < 0.4) {
                notifyPcVolumeIsLow(volume);
            }
        }
    } else if (streamType == AUDIO_SOURCE_PC_MIC) {
        ZENTLOG::logINFO(kTag, "start capture mic audio");
        hint = kMicHint;
        cleanupAudioBuffer();
        ports.capture.stopCapture(0);
        ports.capture.stopCapture(1);
        captureMicAudioData();
        if (DeviceVolumeReceiver* receiver = volumeReceiverPtr.load()) {
            // Once the listener is gone, getAudioDeviceVolume() gives -1 for the loopback device,
            // so judgeVolumeLevelIsLow() stays quiet too while the microphone is the source.
            receiver->removeVolumeChangedListener(zent::pal::kLoopbackDeviceName);
        }
    }

    // Reached for every stream type, and only after capture has been switched.
    ports.saver.onClientUpdateAudioType(streamType);
    if (form == SwitchForm::Inquiry) {
        ports.record.inquireClientAudioSource(streamType);
    } else {
        ports.record.onClientUpdateAudioSource(streamType);
        busnNotifyJsAppHint(hint);
    }
}

// Shared by the change and the inquiry of the language pair. Only the two names are required; the
// codes src and dst are passed on even when empty. An inquiry without names is dropped silently, a
// change without them is logged.
void languagePair(neb::CJsonObject& message, bool change) {
    std::string srcName = dataText(message, "srcName");
    std::string dstName = dataText(message, "dstName");
    std::string src = dataText(message, "src");
    std::string dst = dataText(message, "dst");
    if (srcName.empty() || dstName.empty()) {
        if (change) ZENTLOG::logINFO(kTag, "srcLangName or dstLangName empty");
        return;
    }
    if (change) {
        sessionPorts().record.onClientUpdateLanguagePair(src, dst, srcName, dstName);
    } else {
        sessionPorts().record.inquireClientLanguagePair(src, dst, srcName, dstName);
    }
}

void onTransServiceState(const DeviceMessage& message) {
    std::string state;
    message.document.Get("data", state);
    const auto& ports = sessionPorts();
    // "2" is the one state that starts saving: the record gets its new file first, then the saver
    // is prepared and started. Any other text, the empty one included, ends saving.
    if (state == "2") {
        ports.record.creatNewFile();
        ports.saver.prepared();
        ports.saver.start();
    } else {
        ports.saver.end();
    }
}

// Microphone index of a translation result as the transcript numbers it.
int translateMicIndex(const std::string& micIndex) {
    // Empty gives 0, "0" gives 1, and any other text gives 2, so "1" becomes 2.
    if (micIndex.empty()) return 0;
    return micIndex == "0" ? 1 : 2;
}
// Has no case of its own for an empty index: it gives 2 here, where translateMicIndex() gives 0.
int sentenceMicIndex(const std::string& micIndex) { return micIndex == "0" ? 1 : 2; }

// Stores recognised text alone: the translation and both languages stay empty and the microphone
// is 0. The third argument is true only here; the two functions below pass false. "pgs" counts as
// set only when it reads exactly "true".
void storeRecognition(neb::CJsonObject& message) {
    sessionPorts().record.storageResult(dataText(message, "pr"), std::string(), true,
                                        dataText(message, "pgs") == "true", std::string(), std::string(), 0);
}

// Here "pr" holds the translation and "itsReqText" the text it was made from, whereas in
// storeRecognition() "pr" is the recognised text itself.
void storeTranslation(neb::CJsonObject& message) {
    sessionPorts().record.storageResult(dataText(message, "itsReqText"), dataText(message, "pr"), false,
                                        dataText(message, "pgs") == "true", dataText(message, "langSrc"),
                                        dataText(message, "langDst"),
                                        translateMicIndex(dataText(message, "micIndex")));
}

// A sentence brings both texts in one message. No "pgs" is read for it; that argument is fixed to
// true.
void storeSentence(neb::CJsonObject& message) {
    sessionPorts().record.storageResult(dataText(message, "recText"), dataText(message, "transText"), false,
                                        true, dataText(message, "langSrc"), dataText(message, "langDst"),
                                        sentenceMicIndex(dataText(message, "micIndex")));
}

// The string value of a member that is a JSON string; null otherwise.
const char* stringMember(cJSON* object, const char* key) {
    // The mask keeps the low byte, where cJSON has the type proper; the bits above it are flags
    // such as "is a reference", which would make a plain comparison fail. A null object is
    // accepted, so callers can pass the result of a failed parse straight in.
    if (object == nullptr || (object->type & 0xFF) != cJSON_Object) return nullptr;
    cJSON* item = cJSON_GetObjectItem(object, key);
    if (item == nullptr || (item->type & 0xFF) != cJSON_String) return nullptr;
    return item->stringValue != nullptr ? item->stringValue : "";
}

// "app_info": "data" is a string that holds a JSON object with the device app id and serial number.
void onAppInfo(const DeviceMessage& message) {
    // Parses twice: the message first, then the text inside its "data", as in
    // {"tag":"app_info","data":"{\"appId\":\"x\"}"}. If either parse fails, nothing is updated.
    cJSON* root = cJSON_Parse(message.text.c_str());
    char* printed = root != nullptr ? cJSON_Print(root) : nullptr;
    ZENTLOG::logINFO(kTag, "app_info: %s", printed != nullptr ? printed : "");
    if (printed != nullptr) cjson_internal::freeText(printed);

    // Points into root, which therefore has to stay alive until the inner text has been parsed.
    const char* data = stringMember(root, "data");
    cJSON* inner = data != nullptr ? cJSON_Parse(data) : nullptr;
    if (inner != nullptr) {
        const auto& ports = sessionPorts();
        // The app id and the serial number are independent: either may be missing and the other is
        // still taken. The id is copied, since the pointer belongs to inner, which is deleted
        // below.
        if (const char* appId = stringMember(inner, "appId")) {
            std::string id = appId;
            ports.record.onClientUpdateAppId(id);
            ports.saver.onClientUpdateAppId(id);
            // onHidBinMessageReceived() decides by this id whether raw device audio is saved.
            mCurrentAppId = id;
        }
        if (const char* sn = stringMember(inner, "sn")) ports.logger.saveSN(sn);
    }
    // Reached on every path, also with null trees, which cJSON_Delete() accepts.
    cJSON_Delete(inner);
    cJSON_Delete(root);
}

// "1" opens playback and "0" closes it; other states are ignored. The speech frames in between
// arrive as binary messages through onHidBinMessageReceived().
void onTts(const DeviceMessage& message) {
    const std::string state = dataText(message.document, "state");
    if (state == "1") {
        on_tts_send_start();
    } else if (state == "0") {
        on_tts_send_end();
    }
}

void onMicConnection(const DeviceMessage& message) {
    std::string arg;
    message.document.Get("data", arg);
    const std::string state = dataText(message.document, "state");
    if (state == "1") {
        on_mic_connected(arg);
    } else if (state == "0") {
        on_mic_disconnected(arg);
    }
}

void onTransStart(const DeviceMessage&) { zent::session::markTransStart(); }

void onChangeVoiceStreamType(const DeviceMessage& m) { switchAudioSource(m.document, SwitchForm::Change); }

void onCurrVoiceStreamType(const DeviceMessage& m) { switchAudioSource(m.document, SwitchForm::Inquiry); }

void onTransSessionBegin(const DeviceMessage&) {
    ZENTLOG::logINFO(kTag, "app_transSessionBegin()");
    sessionPorts().saver.reset();
    sessionPorts().record.reset();
}

void onCurrTransLangPair(const DeviceMessage& m) { languagePair(m.document, false); }

void onChangeTransLangPair(const DeviceMessage& m) { languagePair(m.document, true); }

// The delay is measured before the result is stored, so the time spent storing is not part of it.
void onTransText(const DeviceMessage& m) {
    iatDelayStat(m.document);
    storeRecognition(m.document);
}

// Stored first and measured afterwards, so the delay reported for a translation includes the time
// storing it took.
void onTransTranslate(const DeviceMessage& m) {
    ZENTLOG::logINFO(kTag, "onTransTranslate %s", m.text.c_str());
    storeTranslation(m.document);
    itsDelayStat(m.document);
}

void onTransSentence(const DeviceMessage& m) {
    ZENTLOG::logINFO(kTag, "onTransSentence %s", m.text.c_str());
    storeSentence(m.document);
}

void onTransError(const DeviceMessage&) { sessionPorts().record.flushSave(); }

// The tags acted on, in the order they are compared.
constexpr DeviceTag kDeviceTags[] = {
    {"onTransStart", onTransStart},
    {"app_changeVoiceStreamType", onChangeVoiceStreamType},
    {"app_currVoiceStreamType", onCurrVoiceStreamType},
    {"app_transSessionBegin", onTransSessionBegin},
    {"app_currTransLangPair", onCurrTransLangPair},
    {"app_changeTransLangPair", onChangeTransLangPair},
    {"app_transServiceState", onTransServiceState},
    {"onTransText", onTransText},
    {"onTransTranslate", onTransTranslate},
    {"onTransSentence", onTransSentence},
    {"onTransError", onTransError},
    {"app_info", onAppInfo},
    {"tts", onTts},
    {"mic_connection", onMicConnection},
};

// A tag listed twice would leave its second handler dead; the drip timestamp is handled before
// the table and must not appear in it.
constexpr bool tagsAreDistinct() {
    // Evaluated by the compiler, so a bad table stops the build. The inner loop starts at i + 1 to
    // compare each pair once: 14 entries make 91 comparisons.
    for (size_t i = 0; i < std::size(kDeviceTags); ++i) {
        if (kDeviceTags[i].tag.empty() || kDeviceTags[i].tag == zent::session::kDripTimestampTag)
            return false;
        for (size_t j = i + 1; j < std::size(kDeviceTags); ++j) {
            if (kDeviceTags[i].tag == kDeviceTags[j].tag) return false;
        }
    }
    return true;
}
static_assert(tagsAreDistinct(), "every device tag once, none empty, the drip timestamp apart");

// The pointer leads into the constant table and stays valid for the whole process. An empty tag,
// as left by a message without one, matches nothing because the table holds no empty entry.
const DeviceTag* findDeviceTag(const std::string& tag) {
    for (const DeviceTag& entry : kDeviceTags) {
        if (entry.tag == tag) return &entry;
    }
    return nullptr;
}

// The first "drip_timestamp" of the process: only its data goes to the host, as a local message.
void firstDripTimestamp(neb::CJsonObject& document) {
    std::string data;
    document.Get("data", data);
    zent::session::notifyHost(data, BRIDGE_MSG_TYPE_LOCAL);
    ZENTLOG::logINFO(kTag, "receive drip timestamp");
    // From now on a drip timestamp takes the ordinary path in onHidMessageReceived(): queued and
    // forwarded, with no handler to run.
    isGotDripTime = true;
}

}  // namespace

void onHidDataMessageReceived(const char* text) { onHidMessageReceived(text, HID_PIPE_MSG_TYPE_STR); }

void onHidCmdMessageReceived(const char* text) { onHidMessageReceived(text, HID_PIPE_MSG_TYPE_CMD); }

std::span<const DeviceTag> zent::session::deviceTags() { return kDeviceTags; }

// Common path of text and command messages; the type matters only for the log and for what the
// host is told. Text that is not JSON is still queued and forwarded, and simply finds no handler.
void onHidMessageReceived(const char* text, int type) {
    // Null becomes an empty message. The copy also gives push() the modifiable string it takes by
    // reference.
    std::string message = text != nullptr ? text : "";
    ZENTLOG::logINFO(kTag, "[rev] msgType: %d, msgStr: %s", type, message.c_str());
    neb::CJsonObject document(message);
    std::string tag;
    document.Get("tag", tag);

    if (!isGotDripTime && tag == zent::session::kDripTimestampTag) {
        firstDripTimestamp(document);
        return;
    }

    // Queued and forwarded before the handler runs, so that whatever a handler sends to the host,
    // such as the source hint, comes after the message that caused it.
    msgCircularQueue.push(message);
    zent::session::notifyHost(message, type);

    // The handler gets references to the two locals above, valid only during this call; one that
    // needs the text or the document later has to copy it.
    if (const DeviceTag* entry = findDeviceTag(tag)) entry->handle({message, document});
}

// Raw device audio is saved only while the current app id is a speech-record one, and is dropped
// otherwise. Speech frames go to the player whatever the app id. Other types are ignored.
void onHidBinMessageReceived(char* data, int length, unsigned char type) {
    if (type == HID_PIPE_MSG_TYPE_BIN && isSpeechRecordAppId(mCurrentAppId)) {
        const auto& saver = sessionPorts().saver;
        saver.onClientUpdateAppId(mCurrentAppId);
        ZENTLOG::logINFO(kTag, "onHidBinMessageReceived(), raw audio revceived: %d", length);
        saver.saveAudio(data, length, AudioSaveManager::kRawDeviceAudio);
    } else if (type == HID_PIPE_MSG_TYPE_TTS_AUDIO) {
        on_tts_data_received(data, length);
    }
}

void on_tts_data_received(const char* data, int length) {
    ZENTLOG::logINFO(kTag, "on_tts_data_received(), len=%d", length);
    std::vector<char> frame;
    // Null data or a length below 1 leaves the frame empty, which avoids an invalid range; the
    // empty frame is still fed to the player.
    if (data != nullptr && length > 0) frame.assign(data, data + length);
    sessionPorts().player.feed(frame);
}

void on_tts_send_start() {
    ZENTLOG::logINFO(kTag, "on_tts_send_start()");
    const auto& ports = sessionPorts();
    // Both captures are stopped before the player is set up, so neither is left running when
    // speech playback begins.
    ports.capture.stopCapture(0);
    ports.capture.stopCapture(1);
    // Capture starts again only when the device selects an audio source.
    ports.player.init(16000, 1);
}

void on_tts_send_end() {
    ZENTLOG::logINFO(kTag, "on_tts_send_end()");
    sessionPorts().player.stop();
}

void on_mic_connected(std::string) { ZENTLOG::logINFO(kTag, "on_mic_connected()"); }

// Stops playback as well, so a lost microphone ends speech even if no "tts" end message arrives.
void on_mic_disconnected(std::string) {
    ZENTLOG::logINFO(kTag, "on_mic_disconnected()");
    sessionPorts().player.stop();
}

// Turns link events into two separate states for the host: the pipe and the peer behind it.
// Repeated events are harmless, as the notify functions send a state only when it differs from the
// last one sent.
void busnHidPipeOnEventNotify(int eventId) {
    ZENTLOG::logINFO(kTag, "busnHidPipeOnEventNotify(), eventId: %d", eventId);
    switch (eventId) {
        // Says nothing about the peer, which counts as working only after its own ready event.
        case HID_PIPE_EVENT_ID_CONNECTED:
            busnNotifyJsHidPipeWorking(true);
            break;
        case HID_PIPE_EVENT_ID_DISCONNECT_AND_UNMOUNT:
            busnNotifyJsHidPipeWorking(false);
            busnNotifyJsHidOppositeWorking(false);
            mIsOppositeWorking.store(false);
            break;
        case HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_UNMOUNT:
            busnNotifyJsHidPipeWorking(false);
            break;
        case HID_PIPE_EVENT_ID_OPPOSITE_MISS:
            busnNotifyJsHidOppositeWorking(false);
            mIsOppositeWorking.store(false);
            break;
        case HID_PIPE_EVENT_ID_OPPOSITE_READY:
            // Set after the host has been told, so no audio goes up before that.
            busnNotifyJsHidOppositeWorking(true);
            mIsOppositeWorking.store(true);
            break;
        // With the device still mounted the pipe is reported as working even though the connection
        // is gone or failed; only the peer is reported as not working.
        case HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT:
        case HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_MOUNT:
            busnNotifyJsHidPipeWorking(true);
            busnNotifyJsHidOppositeWorking(false);
            mIsOppositeWorking.store(false);
            break;
        default:
            break;
    }
}
