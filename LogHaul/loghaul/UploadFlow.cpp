/*
 * Sends the log and crash files of two folders to the server one at a time and deletes a file only
 * after the server has confirmed it. initLogHaul has to run first, since it fills the settings,
 * the URL data, the key and the engine. uploadAllLogManually then runs one batch: it lists the
 * candidates newest first and, for each, builds the body, hands a request to the engine and waits.
 * The engine's reports arrive through the three manual callbacks, which fill the shared Transfer
 * under autoMutexUpload and wake the waiting thread.
 */
#include "UploadFlow.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include "Md5.h"
#include "Settings.h"
#include "UploadBody.h"
#include "UrlUtils.h"
#include "ZentLog.h"
#include "common/FileUtils.h"
#include "network/NetworkRequest.h"
#include "zent/base/text.h"

// Optional second progress hook, called with the confirmed count and the batch total right after
// the callback object's own onProgress.
std::function<void(int, int)> uploadProgressCallBack;

namespace zent::loghaul {

namespace {

const std::string kTag = "com.zentrok.pcloghaul";

std::string logRootDir;
std::string crashRootDir;
std::string phoneNumber;
// Not owned, and kept between batches: a later call that passes null uses the previous object
// again, so it must stay alive as long as batches may run.
UploadCallBack* mCallback = nullptr;
std::atomic<bool> logUpload{false};
// Counts files the server confirmed, including those then kept on disk; uploadAllNumber counts
// files whose request was handed to the engine.
int uploadSuccessNumber = 0;
int uploadAllNumber = 0;

struct FileLogInfo {
    std::string name;
    std::string folder;
};
// The file in flight, split at the last slash: "/a/b/x.dmp" gives folder "/a/b" and name "x.dmp",
// while "/x.dmp" gives an empty folder.
FileLogInfo manualFileLogInfo;

// Never destroyed: the engine's worker thread may still be running when the process exits.
std::shared_ptr<network::NetworkRequest>& netWorkRequestPointer =
    *new std::shared_ptr<network::NetworkRequest>();
network::INetWorkRequestCallBack manualCallback;
Settings settings;

// The transfer the uploading thread waits for; guarded by autoMutexUpload. The engine's reports
// are matched by request id, so a late report of an earlier request changes nothing.
struct Transfer {
    std::string uuid;
    bool ended = false;      // onResponse or onRequestRemoved came
    bool completed = false;  // onResponse came
    // Stays -1 unless a response object came, so a removed or empty transfer cannot pass for error
    // code 0.
    int64_t errorCode = -1;
    long status = 0;
    std::string answerHead;  // the start of the answer body: enough for the confirmation test
};
// isConfirmation looks no further than the 15th character, so 64 bytes are ample and a long answer
// uses no more memory.
constexpr size_t kAnswerHeadBytes = 64;
Transfer current;
// True from just before the request is handed over until its report; it is the condition the
// uploading thread waits on.
std::atomic<bool> manualUploadFlag{false};
// The _any variant is needed because std::condition_variable only works with std::mutex, and
// autoMutexUpload is recursive.
std::condition_variable_any manualUploadCond;
// Held for a whole batch, so a second call to uploadAllLogManually waits for the first to finish.
std::mutex autoMutexNewFile;
// Recursive: the engine reports a request it has no thread for at once, on the thread that hands
// it over, which holds this lock then.
std::recursive_mutex autoMutexUpload;

// Beyond the transfer's own limit the wait gives the engine this long before cancelling.
constexpr std::chrono::seconds kWaitMargin{10};
// After a cancel the removal report comes within about 100 ms; this is only a last guard.
constexpr std::chrono::seconds kCancelWait{30};

bool isRegularFile(const std::string& path) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link is no regular file here, in line with
    // O_NOFOLLOW in readWholeFile.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int scanFilter(const struct dirent* entry) { return fileNameFilter(entry->d_name) ? 1 : 0; }

std::atomic<FileReadFunction> fileRead{nullptr};

ssize_t readSome(int fd, void* buffer, size_t count) {
    FileReadFunction f = fileRead.load();
    return f ? f(fd, buffer, count) : read(fd, buffer, count);
}

void reportNoUpload(int total) {
    if (mCallback && mCallback->onFinish) mCallback->onFinish(0, total);
}

}  // namespace

bool readWholeFile(const std::string& path, std::string& data, FileIdentity& identity) {
    // O_NONBLOCK lets the open of a FIFO return at once; the S_ISREG test on the descriptor then
    // turns it away.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ZENTLOG::logINFO(kTag, "open file error!!! %s", path.c_str());
        return false;
    }
    struct stat st;
    // The upper limit, 0x7F000000 or 2130706432 bytes, keeps the size within an int; empty files
    // are refused because there would be nothing to compress.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxUploadFileSize) {
        close(fd);
        return false;
    }
    // Taken before the first read, so that a write made during reading shows up as a difference
    // when sameFile is asked before the deletion.
    identity = identityOf(st);
    try {
        data.resize(static_cast<size_t>(st.st_size));
    } catch (...) {
        close(fd);
        throw;
    }
    size_t got = 0;
    int error = 0;
    while (got < data.size()) {
        ssize_t n = readSome(fd, &data[got], data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        // Zero means the file has become shorter since fstat; error stays 0 then, which selects
        // the second message below.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < data.size()) {
        // Sent, the part would be confirmed and the file deleted: the rest would be lost.
        if (error != 0) {
            ZENTLOG::logINFO(kTag, "read error %d after %zu of %zu bytes: %s", error, got, data.size(),
                             path.c_str());
        } else {
            ZENTLOG::logINFO(kTag, "file ended after %zu of %zu bytes: %s", got, data.size(), path.c_str());
        }
        data.clear();
        return false;
    }
    return true;
}

void setFileReadFunction(FileReadFunction read) { fileRead.store(read); }

bool buildUploadBody(const std::string& path, FileIdentity& identity, UploadBody& body) {
    try {
        std::string file;
        if (!readWholeFile(path, file, identity)) return false;
        const unsigned long head = static_cast<unsigned long>(fileUtils::getHeadSize());
        // Room for data that does not compress: a 1-byte file gets (1 + 7) * 4 = 32 bytes, of
        // which 25 are left for a gzip stream of 21.
        const unsigned long capacity = (file.size() + head) * 4;
        // Not zero-filled: deflate writes only a fraction of four times the file.
        body.data = std::make_unique_for_overwrite<char[]>(capacity);
        body.length = fileUtils::generateUploadFileData(file.data(), static_cast<unsigned int>(file.size()),
                                                        body.data.get(), capacity);
        if (body.length <= 0) return false;
        body.header["Content-Type"] = "application/octet-stream";
        // Computed over the packed body, after the XOR and with the tag in place, because those
        // are the bytes that are sent.
        body.header["Content-MD5"] = md5(std::string(body.data.get(), static_cast<size_t>(body.length)));
        return true;
    } catch (const std::bad_alloc&) {
        // Too large for the memory at hand: its body cannot be built, and nothing may throw out
        // of the library's entry points.
        ZENTLOG::logINFO(kTag, "out of memory for %s", path.c_str());
        return false;
    }
}

network::RequestParams uploadRequest(const std::string& url, int timeoutSeconds, const UploadBody& body,
                                     const network::INetWorkRequestCallBack& callback,
                                     const std::string& id) {
    network::RequestParams params;
    params.url(url)
        .timeOut(timeoutSeconds)
        .needProgress(true)
        .header(body.header)
        .needCert(false)
        .needVerbose(false)
        .put(body.data.get(), static_cast<unsigned long>(body.length))
        .needThirdParyErrorCode(true)
        .callback(callback)
        .uuid(id);
    return params;
}

std::recursive_mutex& uploadFileMutex() { return autoMutexUpload; }

// Null until initLogHaul has run. The caller's copy keeps the engine alive even if a later
// initLogHaul puts a new one in its place.
std::shared_ptr<network::NetworkRequest> uploadEngine() { return netWorkRequestPointer; }

int uploadTimeoutSeconds() { return settings.timeoutSeconds; }

bool fileNameFilter(const std::string& name) {
    // "app.log.INFO.4711" and "x.dmp.old" match; a plain "app.log" does not.
    return name.find(".log.INFO.") != std::string::npos || name.find(".dmp") != std::string::npos;
}

std::vector<std::string> getDirLogsPath(const std::string& folder) {
    std::vector<std::string> paths;
    struct dirent** entries = nullptr;
    int n = scandir(folder.c_str(), &entries, scanFilter, alphasort);
    // A folder that cannot be read counts as one without candidates.
    if (n < 0) return paths;
    for (int i = 0; i < n; ++i) {
        // No separator is added, so the folder has to end in "/".
        std::string path = folder + entries[i]->d_name;
        if (isRegularFile(path)) paths.push_back(std::move(path));
        // scandir allocates each entry as well as the array, so both are freed, whether or not the
        // path was taken.
        free(entries[i]);
    }
    free(entries);
    return paths;
}

bool FileCompare(const SortEntry& a, const SortEntry& b) {
    // This test must come first: for two entries without a time it gives false both ways, so they
    // count as equal, as stable_sort requires of a consistent order.
    if (!a.haveTime) return false;
    if (!b.haveTime) return true;
    return a.changeTime > b.changeTime;
}

std::vector<std::string> sortedByChangeTime(std::vector<SortEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), FileCompare);
    std::vector<std::string> sorted;
    sorted.reserve(entries.size());
    for (auto& e : entries) sorted.push_back(std::move(e.path));
    return sorted;
}

std::vector<std::string> getDirLogsSortedPath(const std::string& logFolder, const std::string& crashFolder) {
    std::vector<std::string> paths = getDirLogsPath(logFolder);
    std::vector<std::string> crashes = getDirLogsPath(crashFolder);
    // Logs go in before crashes, so files changed in the same second keep logs ahead of crashes
    // after the stable sort.
    paths.insert(paths.end(), crashes.begin(), crashes.end());
    if (paths.size() <= 1) return paths;
    std::vector<SortEntry> entries;
    entries.reserve(paths.size());
    for (auto& p : paths) {
        SortEntry e;
        struct stat st;
        // A file that vanished since the listing stays in the list without a time; opening it
        // fails later and the batch moves on.
        if (stat(p.c_str(), &st) == 0) {
            e.haveTime = true;
            e.changeTime = st.st_ctim.tv_sec;
        }
        e.path = std::move(p);
        entries.push_back(std::move(e));
    }
    return sortedByChangeTime(std::move(entries));
}

std::vector<std::string> getAllUploadLogVectors() { return getDirLogsSortedPath(logRootDir, crashRootDir); }

std::string getFileSuffix(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Only the last suffix decides: "x.dmp" goes to the crash pool, while "app.log.INFO.4711" has the
// suffix ".4711" and goes to the log pool.
bool goesToCrashPool(const std::string& name) {
    std::string suffix = getFileSuffix(name);
    return suffix == ".dmp" || suffix == ".log";
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> fields;
    // An empty delimiter is found at every position without moving start, so the loop would never
    // end; the text is returned as one field instead.
    if (delimiter.empty()) {
        fields.push_back(text);
        return fields;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(delimiter, start);
        if (pos == std::string::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        // Empty fields are kept: "a,,b" split at "," gives "a", "" and "b", and "a," gives "a" and
        // "".
        fields.push_back(text.substr(start, pos - start));
        start = pos + delimiter.size();
    }
}

bool isConfirmation(const std::string& answer) {
    std::string first = answer.substr(0, answer.find(','));
    // "123456789000000,ok" is a confirmation, "000000,ok" is not, as its first field has 6
    // characters. The size test also protects compare, which throws when the position lies beyond
    // the end.
    return first.size() >= 15 && first.compare(9, 6, "000000") == 0;
}

FileIdentity identityOf(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

bool sameFile(const FileIdentity& read, const struct stat& now) {
    auto same = [](const timespec& a, const timespec& b) {
        // Nanoseconds count too, so a second write within the same second can still be noticed,
        // unlike in the sort, which uses whole seconds.
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return read.device == now.st_dev && read.inode == now.st_ino && read.size == now.st_size &&
           same(read.modified, now.st_mtim) && same(read.changed, now.st_ctim);
}

bool writerStillRunning(const std::string& name) {
    if (name.find(".log.INFO.") == std::string::npos) return false;
    const std::string suffix = name.substr(name.rfind('.') + 1);
    // Ten digits are enough for the largest 32-bit pid, 2147483647, and keep the sum below far
    // inside a long long.
    if (suffix.empty() || suffix.size() > 10) return false;
    long long pid = 0;
    for (char c : suffix) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    // 0 would address our own process group, not one process.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // Signal 0 sends nothing and only asks whether the process exists. Any error but ESRCH, such
    // as EPERM for another user's process, means it does; a pid since reused by another program
    // also keeps the file.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

int manualUploadlogResultHandle(const std::string& folder, const std::string& name, bool success,
                                const FileIdentity& readIdentity) {
    if (!success) return -1;
    // An empty folder stands for the root, since the path was cut before its last slash; the join
    // below then gives "/" + name again.
    DIR* dir = opendir(folder.empty() ? "/" : folder.c_str());
    if (dir == nullptr) return -1;
    closedir(dir);
    std::string path = folder + "/" + name;
    struct stat now;
    if (lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !sameFile(readIdentity, now)) {
        // Written to since it was read (a log still in use): keep it for a later batch.
        ZENTLOG::logINFO(kTag, "file changed since upload, kept: %s", name.c_str());
        return -1;
    }
    if (writerStillRunning(name)) {
        // Still the logger's current file: deleting it would lose every line written after this.
        ZENTLOG::logINFO(kTag, "log still being written, kept: %s", name.c_str());
        return -1;
    }
    if (!deleteFile(path)) {
        ZENTLOG::logINFO(kTag, "delete error");
        return -1;
    }
    return 0;
}

void manualDataReturn(char* data, unsigned long length, std::shared_ptr<network::RequestParams> params) {
    if (data == nullptr || !params) return;
    std::lock_guard<std::recursive_mutex> lock(autoMutexUpload);
    // Once ended is set, further reports are dropped even for the same id, so a removal after a
    // response cannot alter the result.
    if (current.ended || params->getRequestUuid() != current.uuid) return;
    // With 60 bytes held, room is 4 and the rest of this piece is dropped; with 64 held nothing
    // more is added.
    size_t room = kAnswerHeadBytes - std::min(kAnswerHeadBytes, current.answerHead.size());
    current.answerHead.append(data, std::min<size_t>(room, length));
}

void manualResponseInfo(std::shared_ptr<network::ResponseInfo> response,
                        std::shared_ptr<network::RequestParams> params) {
    if (!params) return;
    std::lock_guard<std::recursive_mutex> lock(autoMutexUpload);
    if (current.ended || params->getRequestUuid() != current.uuid) return;
    current.completed = true;
    // A missing response object still ends the transfer, with error code -1 and status 0, so the
    // file is not taken as confirmed.
    current.errorCode = response ? response->errorCode : -1;
    current.status = response ? response->responseCode : 0;
    if (current.status != 200) ZENTLOG::logINFO(kTag, "response code %ld", current.status);
    current.ended = true;
    manualUploadFlag = false;
    manualUploadCond.notify_one();
}

// Ends the wait without setting completed, so a request that was cancelled or dropped leaves its
// file on disk.
void manualRequestRemoved(std::shared_ptr<network::RequestParams> params) {
    if (!params) return;
    std::lock_guard<std::recursive_mutex> lock(autoMutexUpload);
    if (current.ended || params->getRequestUuid() != current.uuid) return;
    current.ended = true;
    manualUploadFlag = false;
    manualUploadCond.notify_one();
}

// False means no request was made: the path has no slash, there is no engine, or the body could
// not be built. manualUploadLogs then skips the file without reporting progress.
bool uploadAllLogManual(const std::string& path) {
    // The wait gives up one level of this recursive lock, so a caller must not hold it already:
    // the engine's thread could then not deliver its report.
    std::unique_lock<std::recursive_mutex> lock(autoMutexUpload);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || !netWorkRequestPointer) return false;
    manualFileLogInfo.name = path.substr(slash + 1);
    manualFileLogInfo.folder = path.substr(0, slash);

    FileIdentity identity;
    // Kept alive until the engine has reported this request.
    UploadBody body;
    if (!buildUploadBody(path, identity, body)) return false;

    urlUtils url;
    // Object name and time stamp are both part of the signature, so they must be set before the
    // URL is asked for; the object is, for example, "123/x.dmp".
    url.setRemoteObject(phoneNumber + "/" + manualFileLogInfo.name);
    url.setTimeStamp();
    std::string target = goesToCrashPool(manualFileLogInfo.name) ? url.getCrashUrl() : url.getLogUrl();

    std::string id = uuid::DeviceRandomUUID::uuid();
    network::RequestParams params = uploadRequest(target, settings.timeoutSeconds, body, manualCallback, id);

    // The transfer and the flag are set up before the hand-over because the report may come inside
    // request(); set afterwards, they would wipe it out and the wait would run to its limit.
    current = Transfer{};
    current.uuid = id;
    manualUploadFlag = true;
    netWorkRequestPointer->request(params, false);

    auto ended = [] { return !manualUploadFlag.load(); };
    // With a transfer limit of 60 seconds the wait lasts at most 70 before the request is
    // cancelled.
    auto limit = std::chrono::seconds(settings.timeoutSeconds) + kWaitMargin;
    if (!manualUploadCond.wait_for(lock, limit, ended)) {
        // The engine did not report in time: cancel, and free the body only after its removal
        // report. The lock is released first because a queued request is reported on this thread.
        lock.unlock();
        netWorkRequestPointer->cancel(id);
        lock.lock();
        if (!manualUploadCond.wait_for(lock, kCancelWait, ended)) {
            // Still no report: the engine may yet read the body, so it is never freed.
            body.data.release();
            // Counts as attempted but not as confirmed, and the file stays for a later batch.
            return true;
        }
    }

    if (current.completed && current.errorCode == 0 && isConfirmation(current.answerHead)) {
        ++uploadSuccessNumber;
        // The result is not needed: the count stands for the server's confirmation, whether or not
        // the file could be deleted.
        manualUploadlogResultHandle(manualFileLogInfo.folder, manualFileLogInfo.name, true, identity);
    }
    return true;
}

void manualUploadLogs() {
    uploadSuccessNumber = 0;
    uploadAllNumber = 0;
    // The list is taken once, so files that appear during the batch wait for the next one and
    // total stays fixed.
    std::vector<std::string> paths = getAllUploadLogVectors();
    const int total = static_cast<int>(paths.size());
    for (const std::string& path : paths) {
        if (mCallback && mCallback->onStart) {
            std::string copy = path;
            mCallback->onStart(copy);
        }
        // A skipped file has had its onStart and still counts in total: with three files, one
        // unreadable and two confirmed, onFinish gets 2 and 3.
        if (!uploadAllLogManual(path)) continue;
        ++uploadAllNumber;
        if (mCallback && mCallback->onProgress) mCallback->onProgress(uploadSuccessNumber, total);
        if (uploadProgressCallBack) {
            std::cout << "log upload suc=" << uploadSuccessNumber << std::endl;
            uploadProgressCallBack(uploadSuccessNumber, total);
        }
    }
    if (mCallback && mCallback->onFinish) mCallback->onFinish(uploadSuccessNumber, total);
}

}  // namespace zent::loghaul

using namespace zent::loghaul;

// Call this before any batch runs, as it replaces the settings, the key and the engine without
// taking the upload locks. An empty folder argument leaves the earlier folder in place.
void initLogHaul(std::string logFolder, std::string crashFolder) {
    if (logFolder.empty()) {
        ZENTLOG::logINFO(kTag, "log path is null");
    } else {
        logRootDir = logFolder;
    }
    if (crashFolder.empty()) {
        ZENTLOG::logINFO(kTag, "crash path is null");
    } else {
        crashRootDir = crashFolder;
    }

    settings = loadSettings();
    zent::urlUtils::appId = settings.appId;
    zent::urlUtils::accesskeyId = settings.accessKeyId;
    zent::urlUtils::accessKeySecret = settings.accessKeySecret;
    zent::urlUtils::LogPoolName = settings.logPool;
    zent::urlUtils::CrashPoolName = settings.crashPool;
    zent::urlUtils::setUrlIp(settings.server);
    std::memcpy(KEY, settings.key, sizeof KEY);

    // A failure does not stop the set-up; getLogHaulSettingsProblem asks for the result later and
    // the batch then sends nothing.
    zent::network::NetworkRequest::initCurl();
    netWorkRequestPointer = std::make_shared<zent::network::NetworkRequest>();
    manualCallback = zent::network::INetWorkRequestCallBack();
    manualCallback.onResponseData = manualDataReturn;
    manualCallback.onResponse = manualResponseInfo;
    manualCallback.onRequestRemoved = manualRequestRemoved;
}

int getAppLogNumber() { return static_cast<int>(getDirLogsPath(logRootDir).size()); }

int getCrashLogNumber() { return static_cast<int>(getDirLogsPath(crashRootDir).size()); }

// Runs the batch on the calling thread and returns when it is over. When nothing can be sent,
// onFinish still comes, with 0 and the number of files found, so the caller learns of the end
// either way.
void uploadAllLogManually(std::string phone, UploadCallBack* callbacks) {
    std::lock_guard<std::mutex> batch(autoMutexNewFile);
    if (callbacks != nullptr) mCallback = callbacks;
    phoneNumber = phone;
    logUpload = true;
    const std::string problem = getLogHaulSettingsProblem();
    if (!problem.empty()) {
        // Nothing can be sent; say why once (the console's dialogue owns standard output).
        std::fprintf(stderr, "%s\n", problem.c_str());
        reportNoUpload(static_cast<int>(getAllUploadLogVectors().size()));
    } else if (!zent::base::isPhoneNumber(phoneNumber)) {
        // The number becomes part of every URL: anything but digits makes no request.
        ZENTLOG::logINFO(kTag, "phone number rejected");
        reportNoUpload(static_cast<int>(getAllUploadLogVectors().size()));
    } else {
        manualUploadLogs();
    }
    ZENTLOG::logINFO(kTag, "upload finished: %d of %d", uploadSuccessNumber, uploadAllNumber);
    logUpload = false;
    uploadSuccessNumber = 0;
}

bool getIsUploading() { return logUpload.load(); }

// Returns the first obstacle found, or an empty string when uploads can go ahead. The engine comes
// first, as without initLogHaul the settings have not been loaded either.
std::string getLogHaulSettingsProblem() {
    if (!netWorkRequestPointer) return "loghaul: cannot upload: initLogHaul has not been called";
    if (int rc = zent::network::NetworkRequest::lastInitCurlResult(); rc != 0) {
        // Without its set-up libcurl may not work at all: every request would fail without a reason.
        return std::string("loghaul: cannot upload: libcurl could not be initialised (") +
               curl_easy_strerror(static_cast<CURLcode>(rc)) + ")";
    }
    return describeProblem(settings);
}
