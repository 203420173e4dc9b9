#include "LogFacade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "ZentLog.h"
#include "common/FileListing.h"
#include "common/FileUtils.h"
#include "common/FileWatcher.h"

namespace zent::log {

std::string mPackageName;
std::string mLogPath;
std::mutex mLogMutex;
std::shared_ptr<FileWatcher> fileWatch;

namespace {

// Empty when the working folder cannot be read (longer than its buffer): the name is then kept
// nowhere, rather than in the root folder.
std::string logConfPath() {
    const std::string folder = getCurrProgramDir();
    return folder.empty() ? std::string() : folder + "/" + kLogConfName;
}

struct Entry {
    std::string path;
    bool haveTime = false;
    time_t changed = 0;
};

}  // namespace

bool initLogger(const std::string& applicationName, const std::string& logFolder) {
    return initLogger(applicationName, logFolder, false, false);
}

bool initLogger(const std::string&, const std::string&, bool, bool) { return true; }

void setLogDestinationName(std::string name) {
    if (getLogFromLocal() == name) return;
    if (!name.empty()) saveToLocal(name);
}

std::string getLogFromLocal() { return file2StdString(logConfPath().c_str(), false); }

void saveToLocal(std::string& name) {
    const std::string path = logConfPath();
    if (path.empty()) return;
    // Written beside it and put in its place only when whole: a write that fails (a full disk)
    // leaves the name stored before, not a part of the new one.
    const std::string temporary = path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    bool written = true;
    for (size_t done = 0; written && done < name.size();) {
        ssize_t n = write(fd, name.data() + done, name.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<size_t>(n);
    }
    int error = written ? 0 : errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        ZENTLOG::logINFO("com.zentrok.pcloghaul", "cannot write %s: %d", path.c_str(), error);
    }
}

bool FileCreateTimeCompare(const std::string& first, const std::string& second) {
    struct stat a, b;
    if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
    return a.st_ctim.tv_sec > b.st_ctim.tv_sec;
}

void deleteExpireFile() {
    // No folder set: the listing would fall back to "/" and the deletions to the working folder.
    if (mLogPath.empty()) return;
    const std::string folder = mLogPath.empty() || mLogPath.back() == '/' ? mLogPath : mLogPath + "/";
    std::vector<std::string> names = getFilesInDirA(mLogPath);
    if (names.size() <= kKeptLogFiles) return;
    // The times are read once: a file that changes or goes while the list is sorted must not
    // make the order inconsistent. Entries whose time cannot be read count as the oldest.
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (const std::string& name : names) {
        Entry e;
        e.path = folder + name;
        struct stat st;
        if (stat(e.path.c_str(), &st) == 0) {
            e.haveTime = true;
            e.changed = st.st_ctim.tv_sec;
        }
        entries.push_back(std::move(e));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.haveTime != b.haveTime) return a.haveTime;
        return a.changed > b.changed;
    });
    while (entries.size() > kKeptLogFiles) {
        deleteFile(entries.back().path);
        entries.pop_back();
    }
}

int fileWatcherCallBack(int flags, char*) {
    if (flags & static_cast<int>(kFSEventStreamEventFlagItemCreated)) deleteExpireFile();
    return 0;
}

void initFileWatcher() {
    fileWatch = std::make_shared<FileWatcher>();
    fileWatch->start_watch(mLogPath.c_str(), 256,
                           [](int flags, char* path) { fileWatcherCallBack(flags, path); });
}

void destroyLogger() {
    std::lock_guard<std::mutex> lock(mLogMutex);
    if (mPackageName.empty()) return;
    if (fileWatch) fileWatch->stop_watch(mLogPath.c_str());
    mPackageName.clear();
}

}  // namespace zent::log

std::string getTime(const char* path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        const int err = path == nullptr ? EINVAL : errno;
        char text[256];
        std::fprintf(stderr, "getTime error: %s\n", strerror_r(err, text, sizeof text));
        return {};
    }
    struct tm local;
    localtime_r(&st.st_atime, &local);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &local);
    return out;
}

void destroy() {}
