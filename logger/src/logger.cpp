/*
 * Turns printf-style calls into single log entries and sends them to glog's files, or to standard
 * error while no log folder is set. Both log calls format first and then pass through one writer,
 * which picks the destination from an atomic flag. Setup runs under a mutex and raises that flag
 * last, so a thread that sees it set also sees glog configured. The flag never goes back, so the
 * first successful setup holds for the life of the process.
 */
#include "logger/logger.h"

#include <glog/logging.h>
#include <locale.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zent/base/folders.h"

namespace {

std::mutex initMutex;
std::atomic<bool> fileLogging{false};

// State that logging threads may still touch while the process exits: never destroyed.
struct LoggerState {
    std::string applicationName;
    std::string logFolder;
    // Guarded by serialMutex; the two strings above are written only under initMutex.
    std::string lastSerial;
    std::mutex serialMutex;
};
LoggerState& state() {
    static LoggerState* s = new LoggerState;
    return *s;
}

// glibc's %ls needs a UTF-8 character locale; the process's global locale is left alone.
locale_t utf8Locale() {
    // Created once. If that fails the null handle is kept, and messages are formatted in the
    // thread's current locale.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

// Formats into a stack buffer first and goes to the heap only for long messages. The locale is
// switched for the calling thread alone and put back before returning.
std::string formatMessage(const char* format, va_list args) {
    if (format == nullptr) return {};
    locale_t loc = utf8Locale();
    locale_t previous = loc ? uselocale(loc) : static_cast<locale_t>(0);
    char small[512];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass works on a copy and leaves args
    // for a second one.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string out;
    // On a formatting error the raw format is logged, so the entry is not lost.
    if (n < 0) {
        out = "(unformattable log line) ";
        out += format;
    } else if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        // n leaves out the terminating zero: 511 characters still fit the 512-byte buffer, 512
        // need this one of 513.
        std::vector<char> big(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), format, args);
        out.assign(big.data(), static_cast<size_t>(n));
    }
    if (previous) uselocale(previous);
    // Some callers end their formats with a line end; the log adds its own.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

void writeEntry(google::LogSeverity severity, const std::string& tag, const std::string& message) {
    if (!fileLogging.load(std::memory_order_acquire)) {
        // Before the log folder is known the line goes to standard error, in one write.
        std::string line = (severity == google::GLOG_ERROR ? "E " : "I ") + tag + " " + message + "\n";
        fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    // The tag stands where glog prints the source file name, with line number 0. The temporary
    // hands the entry to glog when it is destroyed at the end of this statement.
    google::LogMessage(tag.c_str(), 0, severity).stream() << message;
}

}  // namespace

namespace com::zentrok::log {

// A failed call leaves the flag down, so a later call may try another folder.
bool initLogger(const std::string& applicationName, const std::string& logFolder) {
    std::lock_guard<std::mutex> lock(initMutex);
    if (fileLogging.load()) return true;
    // The empty name is turned away first, since with the added slash it would mean the root
    // folder.
    if (logFolder.empty() || zent::base::makeFolders(logFolder + "/", 0775) != 0) {
        writeEntry(google::GLOG_ERROR, "[logger]", "cannot create log folder " + logFolder);
        return false;
    }
    LoggerState& s = state();
    s.applicationName = applicationName.empty() ? std::string("zentrok") : applicationName;
    s.logFolder = logFolder;
    if (s.logFolder.back() != '/') s.logFolder += '/';

    FLAGS_logbufsecs = 0;  // entries reach the file at once
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    FLAGS_max_log_size = 50;  // MB per file before glog starts the next one
    FLAGS_log_dir = s.logFolder;
    // glog aborts on a second initialisation, so one already done in this process is respected. It
    // keeps a pointer to the name, which is why the never-destroyed state holds that string.
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(s.applicationName.c_str());
    // File names: <app>.log.INFO.<date>-<time>.<pid>; the upload picks files by ".log.INFO.".
    const std::string base = s.logFolder + s.applicationName;
    google::SetLogDestination(google::GLOG_INFO, (base + ".log.INFO.").c_str());
    // An empty destination means no separate file for this severity; glog also writes an entry to
    // the files of the lower severities.
    google::SetLogDestination(google::GLOG_WARNING, "");
    google::SetLogDestination(google::GLOG_ERROR, (base + ".log.ERROR.").c_str());
    google::SetLogDestination(google::GLOG_FATAL, "");
    google::SetLogSymlink(google::GLOG_INFO, "");
    google::SetLogSymlink(google::GLOG_ERROR, "");
    // Must stay last: the release pairs with the acquire in writeEntry.
    fileLogging.store(true, std::memory_order_release);
    return true;
}

// Compares with the last serial only: A, A, B, A gives three entries. An empty serial before any
// other gives none, as lastSerial starts empty. The lock is released before writing, so other
// callers do not wait for the log.
void saveSN(std::string serialNumber) {
    LoggerState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.serialMutex);
        if (serialNumber == s.lastSerial) return;
        s.lastSerial = serialNumber;
    }
    writeEntry(google::GLOG_INFO, "[logger]", "device serial number: " + serialNumber);
}

}  // namespace com::zentrok::log

void ZENTLOG::logINFO(const std::string& tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    writeEntry(google::GLOG_INFO, tag, message);
}

void ZENTLOG::logERROR(const std::string& tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    writeEntry(google::GLOG_ERROR, tag, message);
}
