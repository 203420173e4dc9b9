// Raw file-system events for a folder tree (inotify), delivered on a thread of the watcher's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zent::pal {

struct FileEvent {
    uint32_t mask = 0;    // the inotify mask (IN_CREATE, IN_MODIFY, IN_DELETE, IN_MOVED_FROM/TO, IN_ISDIR...)
    uint32_t cookie = 0;  // pairs IN_MOVED_FROM with its IN_MOVED_TO
    std::string path;     // full path of the entry the event is about
};

// Watches one path (a folder, recursively, or a single file). Events arrive in batches, one batch
// per read of the kernel queue, in the kernel's order. Folders created later are watched too.
class FileEventWatcher {
public:
    using Callback = std::function<void(const std::vector<FileEvent>&)>;

    FileEventWatcher() = default;
    ~FileEventWatcher();
    FileEventWatcher(const FileEventWatcher&) = delete;
    FileEventWatcher& operator=(const FileEventWatcher&) = delete;

    // Starts the watch thread. False when a watch already runs or the path cannot be watched.
    // The watch is in place when start returns: later changes are reported.
    bool start(const std::string& path, Callback callback);
    // Stops the thread (through an eventfd) and waits for it; what the kernel queued before the
    // stop is still delivered, and no callback runs after it returns.
    // Safe when nothing runs; not to be called from the callback itself.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void run();
    void addTree(const std::string& dir, std::vector<FileEvent>* created);

    int inotifyFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
    Callback callback_;
    std::map<int, std::string> watches_;  // watch descriptor -> path; used by the watch thread
    bool singleFile_ = false;
    std::string root_;
};

}  // namespace zent::pal
