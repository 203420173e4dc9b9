// The host bridge: the three functions the host calls, the local commands and the start-up of the
// whole desktop side.
#include "business/businessHid.h"

#include <atomic>
#include <cstring>
#include <string>

#include "AppleScriptUtils.h"
#include "DeviceVolumeReceiver.h"
#include "FileUitls.h"
#include "SessionPorts.h"
#include "SessionState.h"
#include "logger/logger.h"
#include "zent/pal/library_path.h"
#include "zent/pal/process.h"

using zent::session::sessionPorts;

namespace {

const char* const kTag = "[business]";

const char* const kApplicationName = "com.zentrok.marlivox.macos.lumeret.desk";
const char* const kLogFolder = "/Zentrok/Quorvane/Log/";
const char* const kHistoryFolder = "/Zentrok/Quorvane/History/";
// The collect script sits in the application's resources, beside the folder of its libraries.
const char* const kCollectScript = "/../Resources/osascript.scpt";

std::atomic<bool> setupDone{false};

void startUp() {
    const auto& ports = sessionPorts();
    ports.logger.initLogger(kApplicationName, FileUitls::getDocumentPath() + kLogFolder);

    ports.link.setCallbackReadStr(onHidDataMessageReceived);
    ports.link.setCallbackReadCmd(onHidCmdMessageReceived);
    ports.link.setCallbackEventNotify(busnHidPipeOnEventNotify);
    ports.link.setCallbackReadBin(onHidBinMessageReceived);
    ports.link.setup();

    ports.capture.init();
    captureAudioData();
    ports.saver.init();

    // The callback is in place before anyone can reach the watcher through the pointer.
    auto* receiver = new DeviceVolumeReceiver();
    receiver->setVolumeChangedCb([](float volume, std::string deviceName) {
        onZentAudioVolumeChanged(volume, std::move(deviceName));
    });
    volumeReceiverPtr.store(receiver);
}

// Local commands (type 0); the first whose name equals the message up to its first NUL runs.
int runLocalCommand(const char* command) {
    const auto& ports = sessionPorts();
    if (std::strcmp(command, "TestObtainHidMsg") == 0) return 0;
    if (std::strcmp(command, "hid_pipe_setup") == 0) {
        // Once per process: a later call, also one racing the first, does nothing.
        if (!setupDone.exchange(true)) startUp();
        return 0;
    }
    if (std::strcmp(command, "hid_pipe_giveup") == 0) {
        ports.link.giveup();
        return 0;
    }
    if (std::strcmp(command, "hid_pipe_isWorking") == 0) return ports.link.isWorking() ? 1 : 0;
    if (std::strcmp(command, "hid_opposite_isWorking") == 0) return ports.link.oppositeIsWorking() ? 1 : 0;
    if (std::strcmp(command, "go_to_win_microphone_setting_page") == 0) return 0;
    if (std::strcmp(command, "history") == 0) {
        // The folder goes to the file browser as one argument, never through a shell: the
        // Documents path may hold blanks, quotes or anything else.
        zent::pal::openFolder(FileUitls::getDocumentPath() + kHistoryFolder);
        return 0;
    }
    if (std::strcmp(command, "jump_to_exe") == 0) return 0;
    if (std::strcmp(command, "pc_agree_agreementPolicy") == 0) return 0;
    if (std::strcmp(command, "collapse_to_collect") == 0) {
        // Found from where this library is installed, never from the working directory.
        std::string script =
            zent::pal::libraryFolderOf(reinterpret_cast<const void*>(&bridge_invoke_int)) + kCollectScript;
        AppleScriptUtils::executeScript(script);
        return 0;
    }
    return 0;
}

}  // namespace

namespace zent::session {

void resetStartUpForTest() { setupDone.store(false); }

}  // namespace zent::session

int bridge_invoke_int(const std::string& message, int type) {
    if (type == BRIDGE_MSG_TYPE_QUIET) return 0;
    ZENTLOG::logINFO(kTag, "bridge_invoke_int() msgType: %d, msgStr: %s", type, message.c_str());
    switch (type) {
        case BRIDGE_MSG_TYPE_CMD:
            sessionPorts().link.writeCmd(message.c_str());
            return 0;
        case BRIDGE_MSG_TYPE_STR:
            sessionPorts().link.writeStr(message.c_str());
            return 0;
        case BRIDGE_MSG_TYPE_LOCAL:
            return runLocalCommand(message.c_str());
        default:
            return 0;
    }
}

std::string bridge_invoke_str(const std::string& message, int type) {
    ZENTLOG::logINFO(kTag, "businessHid.bridge_invoke_str() msgType: %d, msgStr: %s", type, message.c_str());
    std::string polled;
    if (std::strcmp(message.c_str(), "GetHidMsg()") == 0) msgCircularQueue.pop(polled);
    return polled;
}

int bridge_set_callback_func(bridge_callback_func callback) {
    js_callback.store(callback);
    return 0;
}

void doJsCallback(std::string text, int type) { zent::session::notifyHost(text, type); }

std::string strToUTF8(const std::string& text) { return text; }

bool isGreaterThanWin7() { return false; }
