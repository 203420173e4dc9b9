// A history file (MP3 recording or transcript) that one writer thread appends to, held open
// between writes, and the log lines that tell when writing such files fails and works again.
//
// While a file is open it holds an advisory lock (flock), so that no two processes write into one
// file: two hosts started in the same minute would otherwise build the same names. A writer that
// finds its name taken by another process writes to the same name with " (2)" (then " (3)", ...)
// before the extension. A file nobody holds is continued as it is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

class HistoryFile {
public:
    HistoryFile() = default;
    ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    // Makes `path` the open file: kept when it is open already and still named so, else opened
    // for appending (made when missing, with its folders when makeFolders is set), or the first
    // free one of its numbered names when another process holds it. A file that was removed or
    // replaced meanwhile is opened anew. Returns 0 or the system's error number.
    int use(const std::string& path, bool makeFolders);
    // Appends all of the bytes or none: a write the system cuts short is taken back, so nothing
    // later lands behind a torn piece. Returns 0 or the system's error number.
    int append(const char* data, size_t length);
    void close();

    // The file written to (its numbered name when the name was taken), or the one last tried.
    const std::string& path() const { return mPath; }
    // Counts the files opened, so that a writer can tell when its bytes go to another file than
    // the ones before them.
    unsigned generation() const { return mGeneration; }

private:
    int open(const std::string& path, bool makeFolders);
    int openFree(const std::string& path, bool& taken);
    bool stillNamed() const;

    int mFd = -1;
    dev_t mDevice = 0;
    ino_t mInode = 0;
    std::string mRequested;
    std::string mPath;
    unsigned mGeneration = 0;
    // Where a write that failed half-way began, while that piece could not be taken back yet.
    off_t mTakeBackTo = -1;
};

// One writer's account of its writes: logs a line (naming the file and the system's reason) when
// writing starts to fail and one when it works again, nothing in between.
class WriteHealth {
public:
    explicit WriteHealth(const char* tag) : mTag(tag) {}
    void failed(const std::string& path, int error);
    void succeeded(const std::string& path);

private:
    const char* mTag;
    bool mFailing = false;
};

// At a normal end of the process (exit, or a return from main), each history writer writes what
// it still holds; together they take at most kHistoryExitBound, so an end never hangs on a file
// that cannot be written. `begin` tells a writer to write out without its pauses (and to make no
// folders); `wait` returns once it is done, or at the deadline. A forked child does neither.
inline constexpr std::chrono::milliseconds kHistoryExitBound{2000};
void flushHistoryAtExit(std::function<void()> begin,
                        std::function<void(std::chrono::steady_clock::time_point deadline)> wait);
