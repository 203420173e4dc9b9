#include "common/FileWatcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>

#include "FileWatchRunLoop.h"
#include "common/FileWatcherTesting.h"
// The logger of the copy being built: the logging framework's, unless the copy's own include
// folder carries a logger/logger.h of its own.
#include "logger/logger.h"
#include "zent/pal/file_events.h"

namespace {

// A plain text: a watcher destroyed at exit may still log after other statics have gone.
constexpr const char* kTag = "FileWatcher";

// The stream's latency: how long the first change of a batch waits for the ones that follow.
constexpr std::chrono::milliseconds kStreamLatency{3000};
std::atomic<long long> latencyMs{kStreamLatency.count()};

// wp is replaced by whichever watcher starts next; owners may live on different threads. Never
// destroyed, like wp itself: a watcher destroyed at exit may still release it.
std::mutex& wpMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// The FSEvents view of one inotify event; 0 for events FSEvents has no counterpart for.
// Events about the watched path itself come as "self" events; those of a subfolder are dropped,
// as the folder holding it reports the same change.
FSEventStreamEventFlags toFSEventFlags(const zent::pal::FileEvent& event, const std::string& root,
                                       bool rootIsDir) {
    const uint32_t m = event.mask;
    FSEventStreamEventFlags kind = 0;
    if (m & IN_Q_OVERFLOW)
        return kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped;
    if (m & IN_UNMOUNT) return kFSEventStreamEventFlagUnmount;
    if (m & IN_CREATE) kind |= kFSEventStreamEventFlagItemCreated;
    if (m & (IN_DELETE | IN_DELETE_SELF)) kind |= kFSEventStreamEventFlagItemRemoved;
    if (m & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) kind |= kFSEventStreamEventFlagItemRenamed;
    if (m & IN_MODIFY) kind |= kFSEventStreamEventFlagItemModified;
    if (m & IN_ATTRIB) kind |= kFSEventStreamEventFlagItemInodeMetaMod;
    if (kind == 0) return 0;  // a close after writing: the writes were reported already

    if (m & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (event.path != root) return 0;
        return kind | (rootIsDir ? kFSEventStreamEventFlagItemIsDir : kFSEventStreamEventFlagItemIsFile);
    }
    if (m & IN_ISDIR) return kind | kFSEventStreamEventFlagItemIsDir;
    struct stat st;
    if (!(m & (IN_DELETE | IN_MOVED_FROM)) && lstat(event.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return kind | kFSEventStreamEventFlagItemIsSymlink;
    }
    return kind | kFSEventStreamEventFlagItemIsFile;
}

}  // namespace

namespace zent::common {

void setFileWatchLatencyForTest(std::chrono::milliseconds latency) { latencyMs = latency.count(); }

}  // namespace zent::common

std::vector<FSEventFlagType> create_flag_type_vector() {
    return {
        {0x0, "PlatformSpecific"},
        {0x1, "PlatformSpecific"},
        {0x2, "PlatformSpecific"},
        {0x4, "PlatformSpecific"},
        {0x8, "PlatformSpecific"},
        {0x10, "PlatformSpecific"},
        {0x20, "PlatformSpecific"},
        {0x40, "PlatformSpecific"},
        {0x80, "PlatformSpecific"},
        {0x100, "Created"},
        {0x200, "Removed"},
        {0x400, "PlatformSpecific"},
        {0x800, "Renamed"},
        {0x1000, "Updated"},
        {0x2000, "PlatformSpecific"},
        {0x4000, "OwnerModified"},
        {0x8000, "AttributeModified"},
        {0x10000, "IsFile"},
        {0x20000, "IsDir"},
        {0x40000, "IsSymLink"},
    };
}

std::vector<FSEventFlagType> event_flag_type = create_flag_type_vector();
std::shared_ptr<WatchParams>& wp = *new std::shared_ptr<WatchParams>();

std::vector<std::string> decode_flags(unsigned flags) {
    std::vector<std::string> names;
    for (const FSEventFlagType& row : event_flag_type) {
        if ((static_cast<unsigned>(row.flag) & flags) == 0) continue;
        names.push_back(row.name);
        ZENTLOG::logINFO(kTag, "type:%s", row.name.c_str());
    }
    return names;
}

void fsEventCallBack(ConstFSEventStreamRef, void* info, size_t eventCount, void* eventPaths,
                     const FSEventStreamEventFlags eventFlags[], const FSEventStreamEventId[]) {
    auto* params = static_cast<WatchParams*>(info);
    if (params == nullptr || params->callback == nullptr) return;
    char** paths = static_cast<char**>(eventPaths);
    for (size_t i = 0; i < eventCount; ++i) {
        params->callback(static_cast<int>(eventFlags[i]), paths[i]);
    }
}

FileWatcher::FileWatcher() = default;

FileWatcher::~FileWatcher() {
    if (runLoop_) runLoop_->stop();
    {
        std::lock_guard<std::mutex> lock(wpMutex());
        wp.reset();
    }
    // The thread holds its own parameters and is joined before anything it uses goes away.
    if (watchThread_.joinable()) watchThread_.join();
    runLoop_.reset();
}

void FileWatcher::start_watch(const char* path, int flags, FileWatchCallback callback) {
    callback_ = callback;
    auto params = std::make_shared<WatchParams>();
    params->flags = flags;
    params->callback = callback;
    params->path = path ? path : "";
    {
        std::lock_guard<std::mutex> lock(wpMutex());
        wp = params;
    }
    if (watchThread_.joinable()) {
        ZENTLOG::logINFO(kTag, "thread is running");
        return;
    }
    runLoop_ = std::make_unique<zent::common::FileWatchRunLoop>(std::chrono::milliseconds(latencyMs.load()));
    // The thread holds its parameters for as long as it runs.
    try {
        watchThread_ = std::thread([this, params] { fileWatchThreadEntry(params.get()); });
    } catch (const std::system_error& e) {
        // No thread to be had: nothing is watched, and a later start_watch may try again.
        runLoop_.reset();
        ZENTLOG::logINFO(kTag, "cannot start thread: %s", e.what());
        return;
    }
    ZENTLOG::logINFO(kTag, "start thread ...");
}

void FileWatcher::stop_watch(const char*) {
    ZENTLOG::logINFO(kTag, " stop watch");
    if (runLoop_) runLoop_->stop();
    if (watchThread_.joinable()) watchThread_.join();
    runLoop_.reset();
}

void FileWatcher::fileWatchThreadEntry(void* info) {
    auto* params = static_cast<WatchParams*>(info);
    zent::common::FileWatchRunLoop* loop = runLoop_.get();
    ZENTLOG::logINFO(kTag, "%s", params->path.c_str());

    struct stat st;
    const bool rootIsDir = stat(params->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::string root = params->path;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    zent::pal::FileEventWatcher stream;
    auto post = [loop, root, rootIsDir](const std::vector<zent::pal::FileEvent>& raw) {
        std::vector<zent::common::WatchEvent> events;
        events.reserve(raw.size());
        for (const auto& e : raw) {
            FSEventStreamEventFlags f = toFSEventFlags(e, root, rootIsDir);
            if (f != 0) events.push_back({f, e.path});
        }
        loop->post(std::move(events));
    };
    bool watching = false;
    try {
        watching = stream.start(params->path, post);
    } catch (const std::system_error& e) {
        // The stream's own thread could not be started: an exception here would end the process.
        ZENTLOG::logINFO(kTag, "cannot start the stream's thread: %s", e.what());
    }
    if (!watching) {
        ZENTLOG::logINFO(kTag, "cannot watch %s", params->path.c_str());
        return;
    }

    FSEventStreamEventId nextId = 1;
    auto deliver = [&](std::vector<zent::common::WatchEvent>& batch) {
        if (batch.empty()) return;
        std::vector<char*> paths;
        std::vector<FSEventStreamEventFlags> flags;
        std::vector<FSEventStreamEventId> ids;
        for (auto& e : batch) {
            paths.push_back(e.path.data());
            flags.push_back(e.flags);
            ids.push_back(nextId++);
        }
        fsEventCallBack(nullptr, params, batch.size(), paths.data(), flags.data(), ids.data());
    };
    loop->run(deliver);

    // Stopped: no further events, then what still waited for its batch is delivered.
    stream.stop();
    std::vector<zent::common::WatchEvent> rest = loop->takePending();
    deliver(rest);
}
