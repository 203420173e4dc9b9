// The automatic crash-dump upload: one file, sent like a manual upload but always to the crash
// pool and under a fixed object prefix instead of a phone number.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "LogFacade.h"
#include "UploadFlow.h"
#include "UrlUtils.h"
#include "ZentLog.h"
#include "loghaul/LogHaul.h"
#include "network/NetworkRequest.h"

namespace {

constexpr const char* kTag = "com.zentrok.pcloghaul";

// The file of the running automatic upload, with what was read of it.
struct FileLogInfo {
    std::string name;
    std::string folder;
    zent::loghaul::FileIdentity identity;
};

// The transfer the uploading thread waits for; guarded by the per-file lock. Reports are matched
// by request id, so a manual upload's reports never end this wait, nor a late one a later wait.
struct Transfer {
    std::string uuid;
    bool ended = false;
    bool completed = false;
    int64_t errorCode = -1;
    long status = 0;
    std::string answerHead;
};
constexpr size_t kAnswerHeadBytes = 64;

zent::network::INetWorkRequestCallBack makeAutomaticCallback() {
    // Bound from the start: without its reports an upload would wait for ever.
    zent::network::INetWorkRequestCallBack callback;
    callback.onResponseData = autoDataReturn;
    callback.onResponse = autoResponseInfo;
    callback.onRequestRemoved = autoRequestRemoved;
    return callback;
}

// The engine's worker may report after static destruction has begun: this state is never freed.
struct AutoUploadState {
    FileLogInfo fileLogInfo;
    Transfer autoCurrent;
    zent::network::INetWorkRequestCallBack automaticCallback = makeAutomaticCallback();
    std::atomic<bool> audoUploadFlag{false};
    std::condition_variable_any autoUploadCond;
};
AutoUploadState& state() {
    static AutoUploadState* s = new AutoUploadState;
    return *s;
}

// Beyond the transfer's own limit the wait gives the engine this long before cancelling, and
// after a cancel this long for its removal report.
constexpr std::chrono::seconds kWaitMargin{10};
constexpr std::chrono::seconds kCancelWait{30};

// The URL without its query: the query carries the signature, which is not for any output.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

void autoDataReturn(char* data, unsigned long length, std::shared_ptr<zent::network::RequestParams> params) {
    AutoUploadState& s = state();
    if (data == nullptr || !params) return;
    std::lock_guard<std::recursive_mutex> lock(zent::loghaul::uploadFileMutex());
    if (s.autoCurrent.ended || params->getRequestUuid() != s.autoCurrent.uuid) return;
    size_t room = kAnswerHeadBytes - std::min(kAnswerHeadBytes, s.autoCurrent.answerHead.size());
    s.autoCurrent.answerHead.append(data, std::min<size_t>(room, length));
}

void autoResponseInfo(std::shared_ptr<zent::network::ResponseInfo> response,
                      std::shared_ptr<zent::network::RequestParams> params) {
    AutoUploadState& s = state();
    if (!params) return;
    std::lock_guard<std::recursive_mutex> lock(zent::loghaul::uploadFileMutex());
    if (s.autoCurrent.ended || params->getRequestUuid() != s.autoCurrent.uuid) return;
    s.autoCurrent.completed = true;
    s.autoCurrent.errorCode = response ? response->errorCode : -1;
    s.autoCurrent.status = response ? response->responseCode : 0;
    if (s.autoCurrent.status != 200) ZENTLOG::logINFO(kTag, "response code %ld", s.autoCurrent.status);
    s.autoCurrent.ended = true;
    s.audoUploadFlag = false;
    s.autoUploadCond.notify_all();
}

void autoRequestRemoved(std::shared_ptr<zent::network::RequestParams> params) {
    AutoUploadState& s = state();
    if (!params) return;
    std::lock_guard<std::recursive_mutex> lock(zent::loghaul::uploadFileMutex());
    if (s.autoCurrent.ended || params->getRequestUuid() != s.autoCurrent.uuid) return;
    s.autoCurrent.ended = true;
    s.audoUploadFlag = false;
    s.autoUploadCond.notify_all();
}

int autoUploadlogResultHandle(const char* folder, const char* name, bool success) {
    AutoUploadState& s = state();
    if (folder == nullptr || name == nullptr) return -1;
    return zent::loghaul::manualUploadlogResultHandle(folder, name, success, s.fileLogInfo.identity);
}

bool uploadCrashLogForAllReason(const char* path) {
    AutoUploadState& s = state();
    if (path == nullptr) return false;
    std::unique_lock<std::recursive_mutex> lock(zent::loghaul::uploadFileMutex());
    std::shared_ptr<zent::network::NetworkRequest> engine = zent::loghaul::uploadEngine();
    if (!engine || !getLogHaulSettingsProblem().empty()) return false;
    const std::string file = path;
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return false;
    s.fileLogInfo = FileLogInfo{};
    s.fileLogInfo.name = file.substr(slash + 1);
    s.fileLogInfo.folder = file.substr(0, slash);

    // Kept until the engine has reported this request: it sends straight from there.
    zent::loghaul::UploadBody body;
    if (!zent::loghaul::buildUploadBody(file, s.fileLogInfo.identity, body)) return false;

    zent::urlUtils url;
    url.setRemoteObject(std::string(kTag) + "/" + s.fileLogInfo.name);
    url.setTimeStamp();
    const std::string target = url.getCrashUrl();
    std::cout << "uploadCrashLogForAllReason url :" << withoutQuery(target) << std::endl;

    const int timeout = zent::loghaul::uploadTimeoutSeconds();
    const std::string id = zent::uuid::DeviceRandomUUID::uuid();
    zent::network::RequestParams params =
        zent::loghaul::uploadRequest(target, timeout, body, s.automaticCallback, id);

    s.autoCurrent = Transfer{};
    s.autoCurrent.uuid = id;
    s.audoUploadFlag = true;
    engine->request(params, false);

    // The wait releases the lock, and it ends: with the engine's report, else after the
    // transfer's own limit and a margin, with a cancel.
    auto ended = [&s] { return !s.audoUploadFlag.load(); };
    if (!s.autoUploadCond.wait_for(lock, std::chrono::seconds(timeout) + kWaitMargin, ended)) {
        lock.unlock();
        engine->cancel(id);
        lock.lock();
        if (!s.autoUploadCond.wait_for(lock, kCancelWait, ended)) {
            // Still unreported: the engine may yet read the body, so it is never freed.
            body.data.release();
            return true;
        }
    }

    if (s.autoCurrent.completed && s.autoCurrent.errorCode == 0 &&
        zent::loghaul::isConfirmation(s.autoCurrent.answerHead)) {
        autoUploadlogResultHandle(s.fileLogInfo.folder.c_str(), s.fileLogInfo.name.c_str(), true);
    }
    return true;
}
