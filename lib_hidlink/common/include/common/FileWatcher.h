// Watches one path (a folder tree or a file) for file-level changes on a thread of its own and
// calls a plain callback once per change with the FSEvents flag word and the full path. Changes
// are delivered in batches: the first change of a batch waits for the stream's latency (3 s),
// and everything that happened meanwhile comes with it, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/common_export.h"

// FSEvents event flags, as the callback receives them.
inline constexpr uint32_t kFSEventStreamEventFlagNone = 0x00000000;
inline constexpr uint32_t kFSEventStreamEventFlagMustScanSubDirs = 0x00000001;
inline constexpr uint32_t kFSEventStreamEventFlagUserDropped = 0x00000002;
inline constexpr uint32_t kFSEventStreamEventFlagKernelDropped = 0x00000004;
inline constexpr uint32_t kFSEventStreamEventFlagEventIdsWrapped = 0x00000008;
inline constexpr uint32_t kFSEventStreamEventFlagHistoryDone = 0x00000010;
inline constexpr uint32_t kFSEventStreamEventFlagRootChanged = 0x00000020;
inline constexpr uint32_t kFSEventStreamEventFlagMount = 0x00000040;
inline constexpr uint32_t kFSEventStreamEventFlagUnmount = 0x00000080;
inline constexpr uint32_t kFSEventStreamEventFlagItemCreated = 0x00000100;
inline constexpr uint32_t kFSEventStreamEventFlagItemRemoved = 0x00000200;
inline constexpr uint32_t kFSEventStreamEventFlagItemInodeMetaMod = 0x00000400;
inline constexpr uint32_t kFSEventStreamEventFlagItemRenamed = 0x00000800;
inline constexpr uint32_t kFSEventStreamEventFlagItemModified = 0x00001000;
inline constexpr uint32_t kFSEventStreamEventFlagItemFinderInfoMod = 0x00002000;
inline constexpr uint32_t kFSEventStreamEventFlagItemChangeOwner = 0x00004000;
inline constexpr uint32_t kFSEventStreamEventFlagItemXattrMod = 0x00008000;
inline constexpr uint32_t kFSEventStreamEventFlagItemIsFile = 0x00010000;
inline constexpr uint32_t kFSEventStreamEventFlagItemIsDir = 0x00020000;
inline constexpr uint32_t kFSEventStreamEventFlagItemIsSymlink = 0x00040000;

// Per-file events (the only stream creation flag the watcher uses).
inline constexpr uint32_t kFSEventStreamCreateFlagFileEvents = 0x00000010;

using FSEventStreamEventFlags = uint32_t;
using FSEventStreamEventId = uint64_t;
struct __FSEventStream;
using ConstFSEventStreamRef = const __FSEventStream*;

// flags: the event's flag word; path: its full path, valid only during the call.
typedef void (*FileWatchCallback)(int flags, char* path);

struct WatchParams {
    int32_t flags = 0;  // as given to start_watch; kept, not applied to the stream
    FileWatchCallback callback = nullptr;
    std::string path;
};

struct FSEventFlagType {
    int32_t flag;
    std::string name;
};

// The flag names, 20 rows in flag order (built when the library is loaded).
ZENT_COMMON_API extern std::vector<FSEventFlagType> event_flag_type;
// The parameters of the most recent start_watch; a watcher's destruction releases them. A running
// watch keeps its own reference to the parameters it started with, so replacing or releasing these
// never pulls them from under it. Never destroyed itself, as watchers may end at exit.
ZENT_COMMON_API extern std::shared_ptr<WatchParams>& wp;

ZENT_COMMON_API std::vector<FSEventFlagType> create_flag_type_vector();
// The names of every table row whose flag shares a bit with flags, in table order (each logged).
ZENT_COMMON_API std::vector<std::string> decode_flags(unsigned flags);

// The stream's callback: eventPaths is an array of eventCount C strings, info the WatchParams.
ZENT_COMMON_API void fsEventCallBack(ConstFSEventStreamRef streamRef, void* info, size_t eventCount,
                                     void* eventPaths, const FSEventStreamEventFlags eventFlags[],
                                     const FSEventStreamEventId eventIds[]);

namespace zent::common {
class FileWatchRunLoop;
}

class ZENT_COMMON_API FileWatcher {
public:
    FileWatcher();
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Starts watching path on a new thread, unless a watch was started and not yet stopped:
    // then only the stored callback and wp change ("thread is running"). When no thread can be
    // started it logs "cannot start thread" with the reason and watches nothing.
    void start_watch(const char* path, int flags, FileWatchCallback callback);
    // Ends the watch: the events still waiting for their batch are delivered, then the thread is
    // joined. No callback runs after it returns. The path is not used.
    void stop_watch(const char* path);

private:
    void fileWatchThreadEntry(void* params);

    FileWatchCallback callback_ = nullptr;
    std::thread watchThread_;
    // The watch thread's loop, made before the thread starts so that a stop which comes before
    // the thread runs it is not lost.
    std::unique_ptr<zent::common::FileWatchRunLoop> runLoop_;
};
