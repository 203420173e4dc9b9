// Internals of the upload flow, open to the unit tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loghaul/LogHaul.h"
#include "network/RequestParams.h"
#include "network/ResponseInfo.h"

namespace zent::network {
class NetworkRequest;
}

namespace zent::loghaul {

// Whether a name marks a candidate (".log.INFO." or ".dmp" anywhere in it).
bool fileNameFilter(const std::string& name);
// Regular files among the candidates of one folder, in alphasort order, as folder + name.
std::vector<std::string> getDirLogsPath(const std::string& folder);
// Both folders' candidates, most recently changed (ctime, whole seconds) first.
std::vector<std::string> getDirLogsSortedPath(const std::string& logFolder, const std::string& crashFolder);
std::vector<std::string> getAllUploadLogVectors();

// A path with its status-change time, read once for sorting.
struct SortEntry {
    std::string path;
    bool haveTime = false;
    time_t changeTime = 0;
};
// Later change time first; a file whose status could not be read sorts last.
bool FileCompare(const SortEntry& a, const SortEntry& b);
// The paths by FileCompare; entries that compare equal keep their order.
std::vector<std::string> sortedByChangeTime(std::vector<SortEntry> entries);

// The text from the name's last "." on; "" without ".".
std::string getFileSuffix(const std::string& name);
// ".dmp" and ".log" go to the crash pool, everything else to the log pool.
bool goesToCrashPool(const std::string& name);
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
// The server's confirmation: the first comma-separated field has "000000" at characters 9..14.
bool isConfirmation(const std::string& answer);

// Identity of the bytes that were read: a file is deleted only while it still matches. The
// status-change time is part of it because a rewrite can keep the size and put the
// modification time back, but cannot set the status-change time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};
FileIdentity identityOf(const struct stat& st);
// Whether a ".log.INFO." name ends in ".<pid>" of a process that still exists: the logger keeps
// that file open and goes on writing to it, so it must not be deleted yet.
bool writerStillRunning(const std::string& name);
bool sameFile(const FileIdentity& read, const struct stat& now);

void manualUploadLogs();
// One file: read, pack, sign, PUT, wait. True when the request ended (confirmed or not).
bool uploadAllLogManual(const std::string& path);
void manualDataReturn(char* data, unsigned long length, std::shared_ptr<network::RequestParams> params);
void manualResponseInfo(std::shared_ptr<network::ResponseInfo> response,
                        std::shared_ptr<network::RequestParams> params);
void manualRequestRemoved(std::shared_ptr<network::RequestParams> params);
// Deletes a confirmed file that is still the one that was read and that no running writer still
// holds open; 0 when deleted.
int manualUploadlogResultHandle(const std::string& folder, const std::string& name, bool success,
                                const FileIdentity& readIdentity);

// What the automatic crash upload shares with this flow: the per-file lock (one file in flight
// at a time), the engine and the transfer limit that initLogHaul set up.
std::recursive_mutex& uploadFileMutex();
std::shared_ptr<network::NetworkRequest> uploadEngine();
int uploadTimeoutSeconds();
// Reads a whole regular file without following a link or blocking on a FIFO; false when it
// cannot be opened, is empty or too large, or cannot be read whole (a read error, or fewer bytes
// than its size): a part of a file is never sent in its place.
bool readWholeFile(const std::string& path, std::string& data, FileIdentity& identity);
// The read call of readWholeFile: tests put one in its place that fails as a disk can. Null
// restores the system's read.
using FileReadFunction = ssize_t (*)(int fd, void* buffer, size_t count);
void setFileReadFunction(FileReadFunction read);

// One log file ready to send: its body (header, gzip, scramble) and the request headers that
// sign it. The body is sent straight from here, so it must outlive the request's report.
struct UploadBody {
    std::unique_ptr<char[]> data;
    int length = 0;
    std::map<std::string, std::string> header;
};
// Reads `path` whole (readWholeFile; `identity` is what was read) and builds its body; false when
// the file cannot be read, the body cannot be built, or it does not fit in the memory at hand.
bool buildUploadBody(const std::string& path, FileIdentity& identity, UploadBody& body);
// The PUT of a built body to `url`, as every upload sends it.
network::RequestParams uploadRequest(const std::string& url, int timeoutSeconds, const UploadBody& body,
                                     const network::INetWorkRequestCallBack& callback, const std::string& id);

// Largest file the 32-bit lengths of the body path can carry.
constexpr long long kMaxUploadFileSize = 0x7F000000LL;

}  // namespace zent::loghaul
