// Host notifications: link and peer state, the audio source the device selected, and a low
// volume of the loopback output device.
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>

#include "DeviceVolumeReceiver.h"
#include "SessionPorts.h"
#include "SessionState.h"
#include "business/businessHid.h"
#include "cJSON.h"
#include "cJSONInternal.h"
#include "logger/logger.h"
#include "zent/pal/audio_hardware.h"

using zent::session::sessionPorts;

namespace {

const char* const kTag = "[business]";

// Below this the loopback device's volume is too low for the device to hear the sound output.
constexpr double kLowVolume = 0.4;
// At most one low-volume warning in this many seconds.
constexpr int32_t kVolumeWarningGapSec = 3;

bool isLowVolume(float volume) {
    const double v = static_cast<double>(volume);
    return v >= 0.0 && v < kLowVolume;
}

// {"tag":"<tag>","data":true|false}, built by hand: no blanks, bare literals.
std::string stateText(const char* tag, bool working) {
    return std::string("{\"tag\":\"") + tag + "\",\"data\":" + (working ? "true" : "false") + "}";
}

// A formatted print of {"tag": tag, "data": data}; empty when the tree cannot be built or printed.
std::string taggedText(const char* tag, const std::string& data) {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return std::string();
    cJSON* tagItem = cJSON_CreateString(tag);
    cJSON* dataItem = cJSON_CreateString(data.c_str());
    const bool tagAdded = tagItem != nullptr && cjson_internal::addItemToObject(root, "tag", tagItem);
    const bool dataAdded =
        tagAdded && dataItem != nullptr && cjson_internal::addItemToObject(root, "data", dataItem);
    if (!tagAdded || !dataAdded) {
        if (!tagAdded) cJSON_Delete(tagItem);
        if (!dataAdded) cJSON_Delete(dataItem);
        cJSON_Delete(root);
        return std::string();
    }
    std::string text = cjson_internal::takeText(cJSON_Print(root));
    cJSON_Delete(root);
    return text;
}

// Sends the state text when it differs from the last one sent; true when it was sent.
bool notifyStateChange(int32_t& last, const char* tag, const char* logFormat, bool working) {
    const int32_t now = working ? 1 : 0;
    if (last != -1 && last == now) return false;
    const std::string text = stateText(tag, working);
    ZENTLOG::logINFO(kTag, logFormat, text.c_str());
    zent::session::notifyHost(text, BRIDGE_MSG_TYPE_STR);
    last = now;
    return true;
}

}  // namespace

void busnNotifyJsHidPipeWorking(bool working) {
    notifyStateChange(lastNotifyJsHidPipeWorkingStatus, "hid_pipe_isWorking",
                      "businessHid.busnNotifyJsHidPipeWorking()=%s", working);
}

void busnNotifyJsHidOppositeWorking(bool working) {
    if (!notifyStateChange(lastNotifyJsHidOppositeWorkingStatus, "hid_opposite_isWorking",
                           "businessHid.busnNotifyJsHidOppositeWorking()=%s", working)) {
        return;
    }
    if (!working) return;
    // Each time the peer becomes ready, device and host hear the last capture error again.
    std::string description;
    {
        std::lock_guard<std::mutex> lock(errDescripMutex);
        description = lastPcMicErrDescrip;
    }
    busnNotifyAppPcMicErrDescrip(description);
    busnNotifyPcPcMicErrDescrip(description);
}

void busnNotifyJsAppHint(std::string hint) {
    ZENTLOG::logINFO(kTag, "busnNotifyJsAppHint(), msg: %s", hint.c_str());
    std::string text = taggedText("app_tansSrvHint", hint);
    if (text.empty()) return;
    msgCircularQueue.push(text);
    zent::session::notifyHost(text, BRIDGE_MSG_TYPE_STR);
}

void notifyPcVolumeIsLow(float volume) {
    const int64_t now = sessionPorts().clock.currentTimeSeconds();
    {
        std::lock_guard<std::mutex> lock(volumeNotifyMutex);
        if (mLastShowVolumeIsLowTimeSec != 0 &&
            static_cast<int32_t>(static_cast<uint32_t>(now - mLastShowVolumeIsLowTimeSec)) <
                kVolumeWarningGapSec) {
            return;
        }
        mLastShowVolumeIsLowTimeSec = now;
    }
    // Six decimals of the single-precision value, whatever the process's locale.
    char digits[64];
    const auto printed = std::to_chars(digits, digits + sizeof digits, volume, std::chars_format::fixed, 6);
    const std::string text =
        taggedText("pc_volume_notify", std::string(digits, printed.ec == std::errc() ? printed.ptr : digits));
    if (text.empty()) return;
    zent::session::notifyHost(text, BRIDGE_MSG_TYPE_STR);
}

void onZentAudioVolumeChanged(float volume, std::string) {
    // Only the loopback device is watched, whatever name the watcher passes.
    if (isLowVolume(volume)) notifyPcVolumeIsLow(volume);
}

void judgeVolumeLevelIsLow() {
    DeviceVolumeReceiver* receiver = volumeReceiverPtr.load();
    if (receiver == nullptr) return;
    const float volume = receiver->getAudioDeviceVolume(zent::pal::kLoopbackDeviceName);
    if (isLowVolume(volume)) notifyPcVolumeIsLow(volume);
}

void busnNotifyAppPcInfo() {}
