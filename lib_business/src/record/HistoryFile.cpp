/*
 * Keeps one history file open between writes and checks on each request that its path still leads
 * to that same file. A writer calls use() before append(): use() leaves a locked descriptor
 * behind, or none on failure, and append() then answers EBADF. The rest serves the end of the
 * process, where writers register a pair of callbacks and a single exit handler runs them all
 * against one deadline.
 */
#include "HistoryFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "FileOperate.h"
#include "logger/logger.h"

HistoryFile::~HistoryFile() { close(); }

void HistoryFile::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    // The offset belongs to the file just closed; kept, it would cut the next one.
    mTakeBackTo = -1;
}

// A file deleted and made again, or replaced by a rename, has the same path but another device and
// inode pair.
bool HistoryFile::stillNamed() const {
    struct stat st {};
    return stat(mPath.c_str(), &st) == 0 && st.st_dev == mDevice && st.st_ino == mInode;
}

namespace {

// How many numbered names are tried before the folder counts as unwritable for this file.
constexpr unsigned kMaxNames = 100;

// The path with " (n)" before the extension of its file name.
std::string numberedName(const std::string& path, unsigned n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    const std::string ext = fo_getFileExt(path);
    if (ext.empty()) return path + suffix;
    return fo_getFileNameWithoutExt(path) + suffix + ext;
}

}  // namespace

int HistoryFile::use(const std::string& path, bool makeFolders) {
    // Compared with the name asked for, not mPath: a writer moved to a numbered name keeps it
    // while it asks for the plain one.
    if (mFd >= 0 && path == mRequested && stillNamed()) return 0;
    close();
    mRequested = path;
    mPath = path;
    return open(path, makeFolders);
}

int HistoryFile::open(const std::string& path, bool makeFolders) {
    struct stat st {};
    if (makeFolders && stat(path.c_str(), &st) != 0) {
        // As the file helpers do: a missing file whose folders cannot be made is not written.
        errno = 0;
        // A zero errno here would read as success, so EIO stands in for it.
        if (fo_mkDirs(fo_getFilePath(path).c_str()) != 0) return errno != 0 ? errno : EIO;
    }
    int error = 0;
    // Only a name locked elsewhere leads to the next one; success or another error ends the
    // search.
    for (unsigned n = 1; n <= kMaxNames; ++n) {
        mPath = n == 1 ? path : numberedName(path, n);
        bool taken = false;
        error = openFree(mPath, taken);
        if (!taken) return error;
    }
    return error;
}

int HistoryFile::openFree(const std::string& path, bool& taken) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // Held until the file is closed. A file system without locks is written all the same.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // flock locks go with the open file description, so a second HistoryFile in this process
        // is turned away as well.
        taken = true;
        ::close(fd);
        return EWOULDBLOCK;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    mFd = fd;
    mDevice = st.st_dev;
    mInode = st.st_ino;
    // Reopening the same file counts too. The first open gives 1, which leaves 0 to mean no file
    // yet.
    ++mGeneration;
    return 0;
}

int HistoryFile::append(const char* data, size_t length) {
    if (mFd < 0) return EBADF;
    // An earlier torn piece has to go first; until that succeeds, nothing is appended.
    if (mTakeBackTo >= 0) {
        if (ftruncate(mFd, mTakeBackTo) != 0) return errno;
        mTakeBackTo = -1;
    }
    if (length == 0) return 0;
    const off_t start = lseek(mFd, 0, SEEK_END);
    if (start < 0) return errno;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(mFd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : EIO;
        // With 1000 bytes in the file and 300 of 500 written, this cuts back to 1000, or leaves
        // 1000 for the next append() to retry.
        if (done > 0 && ftruncate(mFd, start) != 0) mTakeBackTo = start;
        return error;
    }
    return 0;
}

void WriteHealth::failed(const std::string& path, int error) {
    if (mFailing) return;
    mFailing = true;
    const std::string reason = std::generic_category().message(error);
    ZENTLOG::logINFO(mTag, "cannot write %s: %s", path.c_str(), reason.c_str());
}

void WriteHealth::succeeded(const std::string& path) {
    if (!mFailing) return;
    mFailing = false;
    ZENTLOG::logINFO(mTag, "%s is written again", path.c_str());
}

namespace {

struct ExitFlush {
    std::function<void()> begin;
    std::function<void(std::chrono::steady_clock::time_point)> wait;
};

struct ExitFlushes {
    std::mutex mutex;
    std::vector<ExitFlush> writers;
    pid_t pid = 0;
};

// Never destroyed: the exit handler runs among the static destructors.
ExitFlushes& exitFlushes() {
    static ExitFlushes* flushes = new ExitFlushes();
    return *flushes;
}

void flushAllAtExit() {
    ExitFlushes& flushes = exitFlushes();
    std::vector<ExitFlush> writers;
    {
        std::lock_guard<std::mutex> lock(flushes.mutex);
        // A child forked without exec has the writers' state but not their threads.
        if (getpid() != flushes.pid) return;
        // Copied so that the callbacks run without the mutex held.
        writers = flushes.writers;
    }
    const auto deadline = std::chrono::steady_clock::now() + kHistoryExitBound;
    // All writers start before the first wait, so they share the bound instead of adding theirs
    // up.
    for (const auto& w : writers) w.begin();
    for (const auto& w : writers) w.wait(deadline);
}

}  // namespace

void flushHistoryAtExit(std::function<void()> begin,
                        std::function<void(std::chrono::steady_clock::time_point deadline)> wait) {
    ExitFlushes& flushes = exitFlushes();
    static std::once_flag registered;
    std::call_once(registered, [&flushes] {
        {
            std::lock_guard<std::mutex> lock(flushes.mutex);
            flushes.pid = getpid();
        }
        std::atexit(flushAllAtExit);
    });
    std::lock_guard<std::mutex> lock(flushes.mutex);
    flushes.writers.push_back({std::move(begin), std::move(wait)});
}
