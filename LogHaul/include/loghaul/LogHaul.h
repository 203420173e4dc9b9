// libloghaul: collects the application's log files and crash dumps and uploads them to the
// log-upload server, one file at a time on the caller's thread.
#pragma once

#include <functional>
#include <string>

#define LOGHAUL_API __attribute__((visibility("default")))

// The client's view of a batch. Members run on the thread that called uploadAllLogManually; an
// empty member is skipped.
struct UploadCallBack {
    // Before each file's upload, with its full path.
    std::function<void(std::string& path)> onStart;
    // After each file whose request completed: files confirmed so far, candidates in the batch.
    std::function<void(int successes, int total)> onProgress;
    // Once at the end of every batch.
    std::function<void(int successes, int total)> onFinish;
};

extern "C" {

// Folders end with "/". An empty folder keeps the previous one. Also (re)reads the settings and
// makes a new HTTP engine: call it before uploads, never while a batch runs.
LOGHAUL_API void initLogHaul(std::string logFolder, std::string crashFolder);
// Candidates waiting in each folder now.
LOGHAUL_API int getAppLogNumber();
LOGHAUL_API int getCrashLogNumber();
// Uploads every candidate, most recently changed first, and returns when the batch has ended.
// A non-null callbacks record replaces the previous one and must stay alive as long as a later
// batch may run with null. Batches run one at a time.
LOGHAUL_API void uploadAllLogManually(std::string phoneNumber, UploadCallBack* callbacks);
LOGHAUL_API bool getIsUploading();
// Why uploads cannot be made with the settings initLogHaul read: one line naming the setting or
// the settings file at fault and where settings are read from, or saying that libcurl could not
// be initialised; "" when uploads can be made.
LOGHAUL_API std::string getLogHaulSettingsProblem();

// Optional second progress hook: when set, each progress step also prints "log upload suc=N".
LOGHAUL_API extern std::function<void(int, int)> uploadProgressCallBack;
}
