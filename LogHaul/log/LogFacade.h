// The library's small logging facade and its other entry points beside the manual upload.
// Nothing in the desktop side calls them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "network/RequestParams.h"
#include "network/ResponseInfo.h"

class FileWatcher;

namespace zent::log {

extern std::string mPackageName;  // nothing sets it
extern std::string mLogPath;      // the watched log folder; nothing sets it
extern std::mutex mLogMutex;      // guards destroyLogger
extern std::shared_ptr<FileWatcher> fileWatch;

// Name of the facade's configuration file, in the current working directory.
inline constexpr const char* kLogConfName = "LogConf";
// How many entries of the log folder deleteExpireFile keeps.
inline constexpr size_t kKeptLogFiles = 200;

bool initLogger(const std::string& applicationName, const std::string& logFolder);
// Returns true and stores nothing.
bool initLogger(const std::string& applicationName, const std::string& logFolder, bool, bool);
// Writes the name into "LogConf" unless it is empty or already stored there.
void setLogDestinationName(std::string name);
// The whole content of "LogConf"; empty when missing.
std::string getLogFromLocal();
// Replaces "LogConf" with the name; a write that fails leaves the file as it was.
void saveToLocal(std::string& name);
// Keeps the newest 200 entries of the log folder (by status-change time) and deletes the rest.
void deleteExpireFile();
// The watcher's callback: a created item prunes the folder. Returns 0.
int fileWatcherCallBack(int flags, char* path);
// Watches mLogPath (a previous watcher is stopped and released).
void initFileWatcher();
void destroyLogger();
// True when both status-change times can be read and the first is later (whole seconds).
bool FileCreateTimeCompare(const std::string& first, const std::string& second);

}  // namespace zent::log

// Uploads one crash dump (or any file) to the crash pool under "com.zentrok.pcloghaul", on the
// caller's thread; true once the request has ended, false when nothing could be sent. Shares the
// per-file lock and the engine with the manual upload, so the two never overlap; initLogHaul must
// have been called.
bool uploadCrashLogForAllReason(const char* path);
void autoDataReturn(char* data, unsigned long length, std::shared_ptr<zent::network::RequestParams> params);
void autoResponseInfo(std::shared_ptr<zent::network::ResponseInfo> response,
                      std::shared_ptr<zent::network::RequestParams> params);
void autoRequestRemoved(std::shared_ptr<zent::network::RequestParams> params);
// Deletes the confirmed file of the running automatic upload; 0 when deleted.
int autoUploadlogResultHandle(const char* folder, const char* name, bool success);

// The file's last access time as local "%Y%m%d%H%M%S"; empty (and a line on standard error) when
// its status cannot be read.
std::string getTime(const char* path);
void destroy();
