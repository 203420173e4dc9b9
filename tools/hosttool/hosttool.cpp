// hosttool: a small host for the session library, in place of the desktop application.
//
//   hosttool [--library-output FILE] [--end-when-device-leaves]
//            [--timestamps] [--exact] [--progress]
//
// Loads libbusiness.so (the one beside this program) with dlopen, registers its
// callback, sends "hid_pipe_setup", and prints every notification as one line:
//
//   host <- [2] {"tag":"hid_pipe_isWorking","data":true}   # link up
//
// (a line feed or tab inside a text is printed as \n or \t). Lines typed on standard input go to
// the device as text messages; "/cmd TEXT" sends a command message, "/local NAME" runs a local
// command of the bridge and prints its result, "/invoke TYPE TEXT" calls the bridge with any type
// and prints the result, "/poll" prints the texts queued for polling, and "/quit" ends the
// session. --timestamps starts every line with the monotonic clock in milliseconds; --exact
// escapes texts so that they can be told apart byte for byte (a backslash as \\, control bytes as
// \n, \t, \r or \xNN) and leaves out the labels. At the end (Ctrl-C, SIGTERM, "/quit", the device
// leaving when --end-when-device-leaves is given) the link is given up and the process ends through
// exit(), as a desktop application does: the session library then writes what its history writers
// still hold (within its own bound of two seconds), and a summary follows: what the host received
// and the history files this session wrote. The end of standard input does not end the session.
//
// --progress prints, every two seconds while it changes, how many Opus blocks went to the device
// and how many speech frames played (both read from the session library's log; the player tells
// at each speech's end how many of its frames its audio device took, so frames of a speech whose
// device did not open count for nothing).
//
// --library-output sends what the libraries print to standard output and standard error (the
// link's "[hidlink]" lines, queue traces, early log lines) to FILE, so that only this program's
// lines reach the terminal.
//
// Exit status: 0 after an end the program made (also the second Ctrl-C: 130); 1 when the library
// could not be loaded, or when the session library ended the process by itself (it does when it
// cannot set up the loopback device): one line on standard error then gives the reason found in
// the library's log; 2 for a bad option.
#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_lines.h"
#include "zent/pal/documents.h"

namespace {

using InvokeInt = int (*)(const std::string&, int);
using InvokeStr = std::string (*)(const std::string&, int);
using Callback = void (*)(std::string, int);
using SetCallback = int (*)(Callback);

InvokeInt invokeInt = nullptr;
InvokeStr invokeStr = nullptr;

FILE* out = stdout;  // this program's lines
std::mutex outMutex;
bool timestamps = false;
bool exact = false;

int wakePipe[2] = {-1, -1};
std::atomic<int> signals{0};
std::atomic<bool> quitRequested{false};

// What the host has seen, for the summary. Never destroyed: the libraries' threads still call
// onNotification while the process ends.
struct Seen {
    std::mutex mutex;
    std::map<std::string, int> byTag;
    int notifications = 0;
    int linkUp = 0;
    int peerReady = 0;
    bool linkWorking = false;
    bool everConnected = false;
    bool deviceLeft = false;
};
Seen& seen = *new Seen;

// Ends of the process. The session library ends the process by itself when it cannot go on (it
// cannot set up the loopback device, say), with exit or _exit and status 0; a user would see the
// program stop without a word. hosttool marks its own ends: they go through exit (finishProcess),
// so that the session library's exit handlers write its history, or at once through _exit
// (endProcess) for the second Ctrl-C and after an unasked end was reported. Any other end of this
// process is reported with the reason found in the library's log, and the status becomes 1.
using ExitFunction = void (*)(int);
ExitFunction libcExit = nullptr;  // the C library's _exit, found before the library is loaded
pid_t hostPid = 0;
int errFd = 2;                              // this program's standard error, kept apart from the libraries'
std::string& logFolder = *new std::string;  // the session library's log folder; never destroyed
std::atomic<bool> endingOnPurpose{false};
std::atomic<bool> watchingEnds{false};

[[noreturn]] void endProcess(int status) {
    endingOnPurpose.store(true);
    if (libcExit != nullptr) libcExit(status);
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

[[noreturn]] void finishProcess(int status) {
    endingOnPurpose.store(true);
    exit(status);
}

// The message of a log line ("I20260101 10:00:00.000000 123 [tag]:0] message").
std::string logMessage(const std::string& line) {
    const size_t at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// Why the library ended the process, as far as its log of this process tells.
std::string endReason(int status) {
    const std::string suffix = "." + std::to_string(hostPid);
    std::string last, reason;
    if (DIR* dir = opendir(logFolder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.find(".log.INFO.") == std::string::npos || name.size() < suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            FILE* f = fopen((logFolder + name).c_str(), "rb");
            if (f == nullptr) continue;
            char buf[4096];
            while (fgets(buf, sizeof buf, f) != nullptr) {
                std::string line = buf;
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                // An entry starts with its severity and date; other lines continue an entry.
                if (line.size() < 9 || strchr("IWEF", line[0]) == nullptr ||
                    !isdigit(static_cast<unsigned char>(line[1])))
                    continue;
                const std::string message = logMessage(line);
                last = message;
                if (message.find("install BlackHole.driver error, quit app") != std::string::npos)
                    reason = "the loopback device could not be set up; is a sound server running?";
            }
            fclose(f);
        }
        closedir(dir);
    }
    if (!reason.empty()) return ": " + reason;
    const std::string how = " (status " + std::to_string(status) + ")";
    if (!last.empty()) return how + "; its last log line: " + last;
    return how + "; no log of this process in " + logFolder;
}

void reportUnaskedEnd(int status) {
    if (!watchingEnds.load() || endingOnPurpose.exchange(true) || getpid() != hostPid) return;
    fflush(nullptr);
    const std::string line = "hosttool: the session library ended the process" + endReason(status) + "\n";
    if (write(errFd, line.data(), line.size()) < 0) {
        // Nowhere left to say it.
    }
}

void onExit() {
    if (!watchingEnds.load() || endingOnPurpose.load() || getpid() != hostPid) return;
    reportUnaskedEnd(0);
    endProcess(1);
}

void wake() {
    const char c = 1;
    if (write(wakePipe[1], &c, 1) < 0) {
        // The pipe is full: the main loop is awake already.
    }
}

void onSignal(int) {
    if (signals.fetch_add(1) >= 1) endProcess(130);  // a second Ctrl-C ends at once
    wake();
}

std::string printable(const std::string& text) {
    std::string s;
    for (char c : text) {
        if (exact && c == '\\') {
            s += "\\\\";
        } else if (exact && static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            s += hex;
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\r') {
            s += "\\r";
        } else {
            s += c;
        }
    }
    return s;
}

void printLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(outMutex);
    if (timestamps) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        fprintf(out, "%lld.%03ld ", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000,
                (ts.tv_nsec / 1000) % 1000);
    }
    fwrite(line.data(), 1, line.size(), out);
    fputc('\n', out);
    fflush(out);
}

void onNotification(std::string message, int type) {
    const std::string tag = hosttool::member(message, "tag");
    const std::string what = hosttool::label(tag, message);
    std::string line = "host <- [" + std::to_string(type) + "] " + printable(message);
    if (!what.empty() && !exact) line += "   # " + what;
    printLine(line);

    std::lock_guard<std::mutex> lock(seen.mutex);
    ++seen.notifications;
    if (!tag.empty()) ++seen.byTag[tag];
    if (tag == "hid_pipe_isWorking") {
        const bool working = hosttool::member(message, "data") == "true";
        if (working) {
            ++seen.linkUp;
            seen.everConnected = true;
        } else if (seen.everConnected) {
            seen.deviceLeft = true;
            wake();
        }
        seen.linkWorking = working;
    } else if (tag == "hid_opposite_isWorking" && hosttool::member(message, "data") == "true") {
        ++seen.peerReady;
    }
}

void readInput() {
    std::string line;
    char buf[4096];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) return;  // no more input: the session goes on
        line.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = line.find('\n')) != std::string::npos) {
            std::string cmd = line.substr(0, end);
            line.erase(0, end + 1);
            if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
            if (cmd.empty()) continue;
            const hosttool::TypedLine typed = hosttool::parseTypedLine(cmd);
            switch (typed.kind) {
                case hosttool::TypedLine::Quit:
                    quitRequested.store(true);
                    wake();
                    return;
                case hosttool::TypedLine::Poll: {
                    int count = 0;
                    for (std::string text; !(text = invokeStr("GetHidMsg()", 0)).empty(); ++count) {
                        printLine("poll <- " + printable(text));
                    }
                    printLine("poll: " + std::to_string(count) + " queued text(s)");
                    break;
                }
                case hosttool::TypedLine::Local:
                    printLine("local " + typed.text + " -> " + std::to_string(invokeInt(typed.text, 0)));
                    break;
                case hosttool::TypedLine::Invoke:
                    printLine("invoke " + std::to_string(typed.type) + " " + typed.text + " -> " +
                              std::to_string(invokeInt(typed.text, typed.type)));
                    break;
                case hosttool::TypedLine::Cmd:
                    invokeInt(typed.text, 3);
                    printLine("device <- [3] " + typed.text);
                    break;
                case hosttool::TypedLine::Text:
                    invokeInt(typed.text, 2);
                    printLine("device <- [2] " + typed.text);
                    break;
                case hosttool::TypedLine::Refused:
                    printLine(typed.refusal);
                    break;
            }
        }
    }
}

std::string programFolder() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// The player's line at a speech's end: "... speech ended: PLAYED of FRAMES frames played".
const char* const kSpeechEnded = "[speexdeck] speech ended: ";

// Counts lines of the session's own log files (this process's, in the Documents log folder) as
// they grow: what the link sent and what the player played.
class LogCounter {
public:
    explicit LogCounter(std::string folder)
        : folder_(std::move(folder)), suffix_("." + std::to_string(getpid())) {}

    void update() {
        DIR* dir = opendir(folder_.c_str());
        if (dir == nullptr) return;
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.find(".log.INFO.") == std::string::npos || name.size() < suffix_.size() ||
                name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0) {
                continue;
            }
            scan(folder_ + name);
        }
        closedir(dir);
    }
    int blocksSent() const { return blocks_; }
    int framesPlayed() const { return frames_; }

private:
    void scan(const std::string& path) {
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr) return;
        File& state = files_[path];
        fseek(f, static_cast<long>(state.offset), SEEK_SET);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            state.pending.append(buf, n);
            state.offset += n;
            size_t nl;
            while ((nl = state.pending.find('\n')) != std::string::npos) {
                const std::string line = state.pending.substr(0, nl);
                state.pending.erase(0, nl + 1);
                if (line.find("发送二进制数据，大小: 211字节") != std::string::npos) ++blocks_;
                const size_t ended = line.find(kSpeechEnded);
                if (ended != std::string::npos) frames_ += atoi(line.c_str() + ended + strlen(kSpeechEnded));
            }
        }
        fclose(f);
    }
    struct File {
        size_t offset = 0;
        std::string pending;
    };
    std::string folder_, suffix_;
    std::map<std::string, File> files_;
    int blocks_ = 0, frames_ = 0;
};

struct HistoryFile {
    std::string path;
    off_t size;
    time_t mtime;
};

// Files of the History folder written since `since`.
std::vector<HistoryFile> historyFiles(const std::string& folder, time_t since) {
    std::vector<HistoryFile> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return files;
    while (dirent* e = readdir(dir)) {
        std::string path = folder + e->d_name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime < since) continue;
        files.push_back({path, st.st_size, st.st_mtime});
    }
    closedir(dir);
    return files;
}

const char kUsage[] =
    "usage: hosttool [--library-output FILE] [--end-when-device-leaves] [--timestamps] [--exact] "
    "[--progress]\n";

const char kHelp[] =
    "Loads libbusiness.so (beside this program) as the desktop application would, starts the\n"
    "session (\"hid_pipe_setup\") and prints every notification as one line. Needs a sound server\n"
    "(PULSE_SERVER, or the user's own); the device, or the simulator when ZENT_HID_VIRTUAL_SOCKET\n"
    "names its socket (see devsim --help).\n"
    "  --library-output FILE     what the libraries print goes to FILE, not to the terminal\n"
    "  --end-when-device-leaves  ends the session when the link goes down after it was up\n"
    "  --timestamps              starts every line with the monotonic clock in milliseconds\n"
    "  --exact                   texts escaped byte for byte, without labels\n"
    "  --progress                every two seconds: Opus blocks sent and speech frames played\n"
    "Typed lines: a plain line goes to the device as a text message, /cmd TEXT as a command\n"
    "message. /local NAME runs a local command of the bridge, /invoke TYPE TEXT calls the bridge\n"
    "with any type (2 and 3 reach the device), both print the result; /poll prints the texts\n"
    "queued for polling; /quit ends the session. Another line that begins with '/' is refused.\n"
    "Ends with /quit, Ctrl-C, SIGTERM or the device leaving (with --end-when-device-leaves), not at\n"
    "the end of input; the session library then writes what its history writers hold (at most two\n"
    "seconds), and a summary follows.\n"
    "Exit status: 0 after such an end (130 after a second Ctrl-C); 1 when the library cannot be\n"
    "loaded, or when the session library ended the process itself (a line on standard error gives\n"
    "the reason from its log, e.g. no sound server); 2 for a bad option.\n";

struct Options {
    std::string libraryOutput;
    bool endWhenDeviceLeaves = false;
    bool progress = false;
};

constexpr int kGoOn = -1;

// Reads the command line into options (--timestamps and --exact into the printing's own flags).
// Returns kGoOn, or the exit status when the program ends here (--help, or a bad option with one
// line naming it).
int parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that follows is not a file name: "--library-output --exact" lost its value.
        auto value = [&](std::string& v) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0' || strncmp(argv[i + 1], "--", 2) == 0) {
                fprintf(stderr, "hosttool: %s needs a value\n", a.c_str());
                return false;
            }
            v = argv[++i];
            return true;
        };
        if (a == "--library-output") {
            if (!value(options.libraryOutput)) return 2;
        } else if (a == "--end-when-device-leaves") {
            options.endWhenDeviceLeaves = true;
        } else if (a == "--timestamps") {
            timestamps = true;
        } else if (a == "--exact") {
            exact = true;
        } else if (a == "--progress") {
            options.progress = true;
        } else if (a == "--help" || a == "-h") {
            printf("%s%s", kUsage, kHelp);
            return 0;
        } else {
            fprintf(stderr, "hosttool: %s '%s' (see --help)\n",
                    a[0] == '-' ? "unknown option" : "unexpected argument", a.c_str());
            return 2;
        }
    }
    return kGoOn;
}

// The wake pipe of the main loop and the signals that end the session.
bool setUpSignals() {
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Our own lines keep the terminal (`out`, and `err` for our errors); with libraryOutput, the
// libraries' prints go to that file.
bool setUpOutput(const std::string& libraryOutput, FILE*& err) {
    int outFd = dup(1);
    errFd = dup(2);
    if (outFd < 0 || errFd < 0) return false;
    fcntl(outFd, F_SETFD, FD_CLOEXEC);
    fcntl(errFd, F_SETFD, FD_CLOEXEC);
    out = fdopen(outFd, "w");
    err = fdopen(errFd, "w");
    if (out == nullptr || err == nullptr) return false;
    if (!libraryOutput.empty()) {
        int fd = open(libraryOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            fprintf(err, "hosttool: cannot open %s: %s\n", libraryOutput.c_str(), strerror(errno));
            return false;
        }
        fflush(stdout);
        fflush(stderr);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        setvbuf(stdout, nullptr, _IOLBF, 0);  // whole lines, as they come
    }
    return true;
}

// Loads the session library and finds the bridge: its callback setter, or null after a line on err.
SetCallback loadBridge(const std::string& libPath, FILE* err) {
    void* lib = dlopen(libPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(err, "hosttool: cannot load %s: %s\n", libPath.c_str(), dlerror());
        return nullptr;
    }
    auto setCallback = reinterpret_cast<SetCallback>(dlsym(lib, "bridge_set_callback_func"));
    invokeInt = reinterpret_cast<InvokeInt>(dlsym(lib, "bridge_invoke_int"));
    invokeStr = reinterpret_cast<InvokeStr>(dlsym(lib, "bridge_invoke_str"));
    if (setCallback == nullptr || invokeInt == nullptr || invokeStr == nullptr) {
        fprintf(err, "hosttool: %s lacks the bridge functions\n", libPath.c_str());
        return nullptr;
    }
    fprintf(err, "hosttool: loaded %s\n", libPath.c_str());
    fflush(err);
    return setCallback;
}

void printSummaryAtExit();

// Registers the callback, starts the session and reads typed lines from here on.
void startSession(SetCallback setCallback) {
    logFolder = zent::pal::documentsFolder() + "/Zentrok/Quorvane/Log/";
    // Exit handlers run in the reverse order of their registration: these two run after the
    // session library's, which it registers from the start-up on, so the summary tells what its
    // history writers wrote at the end.
    atexit(printSummaryAtExit);
    // From here on, an end this program does not make is the library's: report it.
    atexit(onExit);
    watchingEnds.store(true);

    setCallback(onNotification);
    invokeInt("hid_pipe_setup", 0);
    printLine("hosttool: session started (type a line to send it to the device; /quit ends)");
    std::thread(readInput).detach();
}

// Prints what went to the device and what the player took, when it changed since the last time.
class ProgressReport {
public:
    explicit ProgressReport(LogCounter& counter) : counter_(counter) {}
    void print() {
        counter_.update();
        if (counter_.blocksSent() == blocks_ && counter_.framesPlayed() == frames_) return;
        blocks_ = counter_.blocksSent();
        frames_ = counter_.framesPlayed();
        char text[160];
        snprintf(text, sizeof text,
                 "progress: %d Opus blocks sent to the device (%.1f s of audio), %d speech frames played",
                 blocks_, blocks_ * 0.1, frames_);
        printLine(text);
    }

private:
    LogCounter& counter_;
    int blocks_ = 0, frames_ = 0;
};

// Until Ctrl-C, /quit or (when asked) the device leaving; with progress, a report every two seconds.
void waitForEnd(const Options& options, LogCounter& counter) {
    ProgressReport report(counter);
    auto nextReport = std::chrono::steady_clock::now();
    for (;;) {
        if (options.progress && std::chrono::steady_clock::now() >= nextReport) {
            report.print();
            nextReport += std::chrono::seconds(2);
        }
        pollfd p{wakePipe[0], POLLIN, 0};
        poll(&p, 1, 100);
        char drain[64];
        while (read(wakePipe[0], drain, sizeof drain) > 0) {
        }
        if (signals.load() > 0 || quitRequested.load()) break;
        if (options.endWhenDeviceLeaves) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            if (seen.deviceLeft) break;
        }
    }
}

// What the host received, what went to the device and the history files this session wrote.
void printSummary(LogCounter& counter, const std::string& history, time_t started) {
    counter.update();
    std::unique_lock<std::mutex> lock(seen.mutex);
    auto count = [&](const char* tag) {
        auto it = seen.byTag.find(tag);
        return it == seen.byTag.end() ? 0 : it->second;
    };
    const int results = count("onTransText") + count("onTransTranslate") + count("onTransSentence");
    printLine("summary: notifications " + std::to_string(seen.notifications) + ", link up " +
              std::to_string(seen.linkUp) + ", peer ready " + std::to_string(seen.peerReady) +
              ", results received " + std::to_string(results) + " (recognition " +
              std::to_string(count("onTransText")) + ", translation " +
              std::to_string(count("onTransTranslate")) + ", sentence " +
              std::to_string(count("onTransSentence")) + "), speech messages " +
              std::to_string(count("tts")) + ", source hints " + std::to_string(count("app_tansSrvHint")));
    char uplink[160];
    snprintf(uplink, sizeof uplink,
             "summary: %d Opus blocks sent to the device (%.1f s of audio), %d speech frames played",
             counter.blocksSent(), counter.blocksSent() * 0.1, counter.framesPlayed());
    printLine(uplink);
    const auto files = historyFiles(history, started);
    if (files.empty()) printLine("summary: no history file written in " + history);
    for (const auto& f : files) {
        printLine("summary: history file " + f.path + " (" + std::to_string(f.size) + " bytes)");
    }
}

// What the summary needs once the session has ended. Never destroyed: it is printed while the
// process ends.
struct SummaryState {
    LogCounter* counter = nullptr;
    std::string history;
    time_t started = 0;
    std::atomic<bool> due{false};
};
SummaryState& summary = *new SummaryState;

void printSummaryAtExit() {
    if (!summary.due.load() || getpid() != hostPid) return;
    printSummary(*summary.counter, summary.history, summary.started);
}

// Gives the link up; the session library's exit handlers then write what its history writers
// hold, and the summary follows them.
void endSession() {
    printLine("hosttool: ending the session");
    // The link stops: the peer is no longer ready, so no more audio reaches the recording.
    invokeInt("hid_pipe_giveup", 0);
    summary.due.store(true);
}

}  // namespace

// Takes the place of the C library's _exit for every library this program loads (the program
// exports it), so that an end the session library makes with _exit is seen. A process forked by a
// library ends as it asked; only the host process reports.
extern "C" void _exit(int status) {
    if (watchingEnds.load() && !endingOnPurpose.load() && getpid() == hostPid) {
        reportUnaskedEnd(status);
        endProcess(1);
    }
    endProcess(status);
}

int main(int argc, char** argv) {
    libcExit = reinterpret_cast<ExitFunction>(dlsym(RTLD_NEXT, "_exit"));
    hostPid = getpid();
    Options options;
    if (const int status = parseOptions(argc, argv, options); status != kGoOn) return status;
    if (!setUpSignals()) return 1;
    FILE* err = nullptr;
    if (!setUpOutput(options.libraryOutput, err)) return 1;

    const time_t started = time(nullptr);
    const SetCallback setCallback = loadBridge(programFolder() + "/libbusiness.so", err);
    if (setCallback == nullptr) return 1;
    startSession(setCallback);

    summary.counter = new LogCounter(logFolder);
    summary.history = zent::pal::documentsFolder() + "/Zentrok/Quorvane/History/";
    summary.started = started;
    waitForEnd(options, *summary.counter);
    endSession();
    // As a desktop application ends: the exit handlers write the history and print the summary.
    finishProcess(0);
}
