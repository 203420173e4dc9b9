// Helpers shared by the recording tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "OutputCapture.h"
#include "ProgramRun.h"

namespace recordtest {

// Local time now, formatted as the savers name their files and title lines.
inline std::string localNow(const char* format) {
    time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    char buf[64];
    strftime(buf, sizeof buf, format, &parts);
    return buf;
}

// Whether got equals golden where each "<T>" in golden stands for a time text shaped like
// `earliest` (digits where it has digits, its other characters as they are) that lies between
// earliest and latest, both read from the clock around the call. Each marker is matched on its
// own, so a minute, hour or day that turns during the call fails nothing.
inline bool matchesAroundNow(const std::string& got, const std::string& golden, const std::string& earliest,
                             const std::string& latest) {
    size_t at = 0;
    for (size_t pos = 0;;) {
        const size_t marker = golden.find("<T>", pos);
        const std::string fixed =
            golden.substr(pos, marker == std::string::npos ? std::string::npos : marker - pos);
        if (got.compare(at, fixed.size(), fixed) != 0) return false;
        at += fixed.size();
        if (marker == std::string::npos) return at == got.size();
        if (got.size() - at < earliest.size()) return false;
        const std::string t = got.substr(at, earliest.size());
        for (size_t i = 0; i < t.size(); ++i) {
            const bool digit = earliest[i] >= '0' && earliest[i] <= '9';
            if (digit ? !(t[i] >= '0' && t[i] <= '9') : t[i] != earliest[i]) return false;
        }
        if (t < earliest || t > latest) return false;
        at += t.size();
        pos = marker + 3;
    }
}

// The lines of a captured log that contain `needle`, without their line ends.
inline std::vector<std::string> linesWith(const std::string& log, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
}

// What the process writes to standard error (every thread's log lines).
using StderrCapture = zent::test::OutputCapture;

// A full disk as this process sees it: cap(n) limits the size any file may grow to, so a write
// that crosses it is cut short and the next one fails with EFBIG (SIGXFSZ is ignored meanwhile).
// The limit and the signal's handling are put back by lift() and when the object goes.
class FileSizeCap {
public:
    FileSizeCap() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &savedAction_);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;
    ~FileSizeCap() {
        lift();
        sigaction(SIGXFSZ, &savedAction_, nullptr);
    }
    bool cap(rlim_t bytes) {
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
    struct sigaction savedAction_ {};
};

// A folder nothing can be written into: a plain file takes its place (an empty folder there is
// removed first). unblock() removes the file again.
inline bool blockFolder(const std::string& folder) {
    rmdir(folder.c_str());
    std::ofstream(folder) << "blocker";
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
inline void unblockFolder(const std::string& folder) { unlink(folder.c_str()); }

// What mpg123 complains of when it only decodes the file (-t): its notes, warnings and errors
// (torn frames, illegal headers, resyncs, data it cannot place), one per line; empty for a clean
// stream. Without -q, which would silence them.
inline std::string mpg123Complaints(const std::string& path) {
    zent::test::RunOptions options;
    options.mergeErr = true;
    const zent::test::ProgramRun run = zent::test::runProgram({"mpg123", "-t", path}, options);
    if (!run.started) return "(mpg123 did not start)";
    const std::string& out = run.out;
    const int status = run.status;
    std::string complaints;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        for (const char* mark : {"Note:", "arning", "rror", "llegal", "rewind", "esync", "kipped"}) {
            if (line.find(mark) != std::string::npos) {
                complaints += line + "\n";
                break;
            }
        }
    }
    if (status != 0) complaints += "(mpg123 status " + std::to_string(status) + ")\n" + out;
    return complaints;
}

}  // namespace recordtest
