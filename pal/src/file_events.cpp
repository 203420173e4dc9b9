/*
 * Watches one file or a whole folder tree with inotify and passes changes to a callback in
 * batches. start sets the watches and launches a thread in run, which turns kernel events into
 * full paths through watches_ and adds folders as they appear; stop signals an eventfd, joins the
 * thread and closes both descriptors. watches_ has no lock: start fills it before the thread
 * exists, only run touches it while the thread lives, and stop clears it after the join.
 */
#include "zent/pal/file_events.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zent::pal {
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE;

}  // namespace

FileEventWatcher::~FileEventWatcher() { stop(); }

void FileEventWatcher::addTree(const std::string& dir, std::vector<FileEvent>* created) {
    // The watch is set before the folder is read, so an entry made in between is not missed,
    // though it can show up both in the listing and as an event. Not following links keeps cycles
    // out.
    int wd = inotify_add_watch(inotifyFd_, dir.c_str(), kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    // A folder moved within the tree keeps its descriptor, so adding it again replaces the old
    // path here.
    watches_[wd] = dir;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = dir + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        bool isDir = S_ISDIR(st.st_mode);
        // Entries that appeared in a new folder before its watch existed would be missed otherwise.
        if (created) created->push_back({IN_CREATE | (isDir ? IN_ISDIR : 0u), 0, full});
        if (isDir) addTree(full, created);
    }
    closedir(d);
}

bool FileEventWatcher::start(const std::string& path, Callback callback) {
    if (thread_.joinable() || path.empty()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotifyFd_ < 0 || stopFd_ < 0) {
        stop();
        return false;
    }
    root_ = path;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    watches_.clear();
    singleFile_ = !S_ISDIR(st.st_mode);
    if (singleFile_) {
        int wd = inotify_add_watch(inotifyFd_, root_.c_str(), kWatchMask);
        if (wd >= 0) watches_[wd] = root_;
    } else {
        addTree(root_, nullptr);
    }
    if (watches_.empty()) {
        stop();
        return false;
    }
    callback_ = std::move(callback);
    thread_ = std::thread([this] { run(); });
    return true;
}

// Can be called repeatedly, but not from the callback, since the thread would then join itself.
void FileEventWatcher::stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (stopFd_ >= 0) close(stopFd_);
    inotifyFd_ = stopFd_ = -1;
    watches_.clear();
}

void FileEventWatcher::run() {
    alignas(inotify_event) char buf[64 * 1024];
    long drainLeft = -1;  // bytes still to read after a stop; -1 before it
    for (;;) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A stop still hands over what the kernel had queued when it came (the stop stays
        // signalled, so the loop reads on until that much is read): a change made before the stop
        // is not lost, and a writer that never pauses cannot hold the stop up.
        const bool stopping = fds[0].revents != 0;
        if (stopping && drainLeft < 0) {
            int queued = 0;
            drainLeft = ioctl(inotifyFd_, FIONREAD, &queued) == 0 ? queued : 0;
        }
        if (stopping && drainLeft <= 0) return;
        ssize_t n = read(inotifyFd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || (errno == EAGAIN && !stopping)) continue;
            return;
        }
        // A read can take more than was counted if newer events came in; zero or less ends the
        // loop on the next round.
        if (stopping) drainLeft -= n;
        std::vector<FileEvent> batch;
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // The kernel sends this once a watch is gone, for instance because its folder was
            // deleted, so the path is dropped too.
            if (ev->mask & IN_IGNORED) {
                watches_.erase(ev->wd);
                continue;
            }
            std::string full;
            if (ev->mask & IN_Q_OVERFLOW) {
                // An overflow belongs to no watch and the lost events are unknown, so the root
                // stands for everything watched.
                full = root_;
            } else {
                auto it = watches_.find(ev->wd);
                if (it == watches_.end()) continue;
                full = it->second;
                // Events on the watched item itself carry no name, and its path is then used as it
                // is.
                if (ev->len > 0 && ev->name[0]) full += std::string("/") + ev->name;
            }
            batch.push_back({ev->mask, ev->cookie, full});
            // The contents of a new folder join the same batch, right after the folder's own
            // event.
            if (!singleFile_ && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
                addTree(full, &batch);
            }
        }
        if (!batch.empty() && callback_) callback_(batch);
    }
}

}  // namespace zent::pal
