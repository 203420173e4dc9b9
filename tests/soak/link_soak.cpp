// Soak of the device link: many connect/disconnect cycles of libhidlink.so, loaded as a host loads
// it, against the device simulator on the virtual HID socket. The cycles take turns:
//   sending     the host streams binary blocks while the device unplugs;
//   receiving   the device sends large frames, speech frames and a text, and unplugs right behind
//               them (what was in flight may be lost) or once they have arrived (nothing may be);
//   silent      the device answers no heartbeat: the link reports the peer missing, then unplug;
//   heartbeats  the device only answers heartbeats: the link reports the peer ready, then unplug.
// Every cycle must connect, report what its kind implies, deliver every frame the device sent
// whole and in order, and report the disconnection. The host process's open descriptors, threads
// and resident memory are measured at the start, every 100 cycles and at the end, each time with
// the link idle between two connections; they must not grow.
//
//   link_soak [--cycles N] [--devsim PATH] [--log FILE] [--rss-allowance-kb K]
// Prints the table on standard output; the link's own chatter goes to FILE or nowhere.
// Exit status 0 when every cycle passed and nothing grew.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "TestPaths.h"
#include "hidlink/hid_pipe.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers hold freed memory back in quarantine: resident memory says nothing there.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

FILE* out = stdout;  // the table; standard output itself carries the link's chatter

// ---- What the link reports, checked as it arrives (nothing is kept: the soak measures memory) ----

// The simulator's generated payload: byte i is (i * 7 + 3) mod 256.
bool isPattern(const char* d, int n) {
    for (int i = 0; i < n; ++i)
        if (static_cast<uint8_t>(d[i]) != static_cast<uint8_t>(i * 7 + 3)) return false;
    return true;
}

const char* const kDeviceText = "{\"tag\":\"onTransSentence\",\"data\":{\"src\":\"soak\"}}";

struct Record {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> events;  // of this cycle; cleared with its capacity kept
    int bigFrames = 0;        // type 1, 65462 bytes, the pattern
    int speechFrames = 0;     // type 4, 60 bytes, the pattern
    int texts = 0;            // the scenario's text
    int misfits = 0;          // anything else, or out of order
    std::string misfit;

    void clearCycle() {
        std::lock_guard<std::mutex> g(mu);
        events.clear();
        bigFrames = speechFrames = texts = 0;
    }
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, timeout, pred);
    }
    // Index of the first event id after position from, or -1.
    int find(int id, size_t from = 0) const {
        for (size_t i = from; i < events.size(); ++i)
            if (events[i] == id) return static_cast<int>(i);
        return -1;
    }
    void bad(const std::string& what) {
        ++misfits;
        if (misfit.empty()) misfit = what;
    }
};
// Callbacks can run until the daemon has ended: never destroyed.
Record& rec = *new Record();

void onEvent(int id) {
    std::lock_guard<std::mutex> g(rec.mu);
    rec.events.push_back(id);
    rec.cv.notify_all();
}
void onBin(char* d, int n, unsigned char type) {
    std::lock_guard<std::mutex> g(rec.mu);
    // The scenario sends its large frames first, then the speech frames.
    if (type == 1 && n == 65462 && isPattern(d, n) && rec.speechFrames == 0 && rec.texts == 0)
        ++rec.bigFrames;
    else if (type == 4 && n == 60 && isPattern(d, n) && rec.texts == 0)
        ++rec.speechFrames;
    else
        rec.bad("binary frame of type " + std::to_string(type) + ", " + std::to_string(n) + " bytes");
    rec.cv.notify_all();
}
void onText(const char* t) {
    std::lock_guard<std::mutex> g(rec.mu);
    if (t && strcmp(t, kDeviceText) == 0)
        ++rec.texts;
    else
        rec.bad("text " + std::string(t ? t : "(null)"));
    rec.cv.notify_all();
}
void onCmd(const char* t) {
    std::lock_guard<std::mutex> g(rec.mu);
    rec.bad("command " + std::string(t ? t : "(null)"));
}

// ---- The host's uplink during the sending cycles ----

struct Writer {
    std::mutex mu;
    std::condition_variable cv;
    bool on = false;
    bool quit = false;
    long blocks = 0;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            std::vector<char> block(211), large(20000);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i);
            for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 3);
            std::unique_lock<std::mutex> l(mu);
            for (;;) {
                cv.wait(l, [this] { return on || quit; });
                if (quit) return;
                l.unlock();
                // An uplink block every millisecond, a larger one now and then.
                hid_pipe_writeBin(block.data(), static_cast<int>(block.size()));
                if (++blocks % 40 == 0) hid_pipe_writeBin(large.data(), static_cast<int>(large.size()));
                std::this_thread::sleep_for(1ms);
                l.lock();
            }
        });
    }
    void set(bool value) {
        std::lock_guard<std::mutex> g(mu);
        on = value;
        cv.notify_all();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> g(mu);
            quit = true;
            cv.notify_all();
        }
        if (thread.joinable()) thread.join();
    }
};

// ---- The simulator ----

class Simulator {
public:
    Simulator(const std::string& exe, const std::string& socket, const std::string& scenario, bool silent) {
        std::vector<std::string> args = {exe,      "--socket",      socket, "--scenario",
                                         scenario, "--max-seconds", "120"};
        if (silent) args.push_back("--silent");
        zent::test::ChildOptions options;
        options.stopGrace = std::chrono::seconds(60);
        child_.start(args, options);
    }
    bool running() const { return child_.started(); }
    // Like the scenario's unplug: the simulator closes the connection and removes its socket.
    void stop() { child_.end(); }

private:
    zent::test::ChildProcess child_;
};

// ---- Measurements of this process ----

struct Sample {
    long cycle;
    int fds;
    int threads;
    long rssKb;
    double seconds;
};

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the listing's own
}

long statusField(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string k;
    long v = -1;
    while (in >> k) {
        if (k == key) {
            in >> v;
            break;
        }
        in.ignore(4096, '\n');
    }
    return v;
}

// ---- The run ----

enum Kind { Sending, Receiving, Silent, Heartbeats, kKinds };
const char* const kKindNames[] = {"sending", "receiving", "silent", "heartbeats"};

struct Options {
    long cycles = 1000;
    std::string devsim;
    std::string log = "/dev/null";
    long rssAllowanceKb = 2048;
};

bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        char* end = nullptr;
        if (a == "--cycles") {
            o.cycles = strtol(v.c_str(), &end, 10);
            if (*end || o.cycles < 1) return false;
        } else if (a == "--devsim") {
            o.devsim = v;
        } else if (a == "--log") {
            o.log = v;
        } else if (a == "--rss-allowance-kb") {
            o.rssAllowanceKb = strtol(v.c_str(), &end, 10);
            if (*end || o.rssAllowanceKb < 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

class Soak {
public:
    explicit Soak(const Options& o) : opt_(o) {}

    bool prepare() {
        try {
            tmp_ = std::make_unique<zent::test::TempDir>("link-soak");
        } catch (const std::exception&) {
            return false;
        }
        dir_ = tmp_->path();
        socket_ = dir_ + "/hid.sock";
        // A few variants per kind, so that the unplug does not always fall on the same moment.
        for (int v = 0; v < kVariants; ++v) {
            std::ofstream(scenario(Sending, v)) << "{\"at\":" << 80 + 60 * v << ",\"unplug\":true}\n";
            // Even variants unplug right behind the data, while the host still reads it; odd ones
            // are unplugged by the soak once everything has arrived.
            std::ofstream r(scenario(Receiving, v));
            for (int i = 0; i < 3; ++i) r << "{\"at\":" << 10 * v << ",\"type\":1,\"pattern\":65462}\n";
            for (int i = 0; i < 20; ++i) r << "{\"at\":" << 10 * v << ",\"type\":4,\"pattern\":60}\n";
            r << "{\"at\":" << 10 * v << ",\"type\":2,\"text\":\"{\\\"tag\\\":\\\"onTransSentence\\\","
              << "\\\"data\\\":{\\\"src\\\":\\\"soak\\\"}}\"}\n";
            if (unplugsMidReception(v)) r << "{\"at\":" << 10 * v << ",\"unplug\":true}\n";
            // The other two kinds are unplugged by the soak once the link has reported the peer.
            std::ofstream(scenario(Silent, v)) << "";
            std::ofstream(scenario(Heartbeats, v)) << "";
        }
        setenv("ZENT_HID_VIRTUAL_SOCKET", socket_.c_str(), 1);
        return true;
    }

    void cleanup() { tmp_.reset(); }

    // The link is idle, between two connections, once it has found the device absent after the
    // close: the daemon sleeps until its next attempt.
    static bool settled() {
        return rec.waitFor(
            [] {
                int c = rec.find(HID_PIPE_EVENT_ID_CONNECTED);
                int d = std::max(rec.find(HID_PIPE_EVENT_ID_DISCONNECT_AND_UNMOUNT, c),
                                 rec.find(HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT, c));
                return d > c && rec.find(HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_UNMOUNT, d) > d;
            },
            10s);
    }

    // One connection from start to end; false with a reason when anything was amiss. With settle,
    // returns only once the link is idle again, ready to be measured.
    bool cycle(long n, bool settle, std::string& why) {
        Kind kind = static_cast<Kind>(n % kKinds);
        int variant = static_cast<int>((n / kKinds) % kVariants);
        rec.clearCycle();
        Simulator sim(opt_.devsim, socket_, scenario(kind, variant), kind == Silent);
        if (!sim.running()) return fail(why, "the simulator did not start");

        if (!rec.waitFor([] { return rec.find(HID_PIPE_EVENT_ID_CONNECTED) >= 0; }, 10s))
            return fail(why, "no connection");
        if (kind == Sending) writer_.set(true);

        auto disconnected = [] {
            int c = rec.find(HID_PIPE_EVENT_ID_CONNECTED);
            return rec.find(HID_PIPE_EVENT_ID_DISCONNECT_AND_UNMOUNT, c) > c ||
                   rec.find(HID_PIPE_EVENT_ID_DISCONNECT_AND_MOUNT, c) > c;
        };
        if (kind == Receiving && !unplugsMidReception(variant)) {
            if (!rec.waitFor([] { return rec.texts > 0 || rec.misfits > 0; }, 10s))
                return fail(why, "the device's data did not arrive");
            sim.stop();
        }
        if (kind == Silent || kind == Heartbeats) {
            int want = kind == Silent ? HID_PIPE_EVENT_ID_OPPOSITE_MISS : HID_PIPE_EVENT_ID_OPPOSITE_READY;
            if (!rec.waitFor([&] { return rec.find(want) >= 0; }, 10s))
                return fail(why,
                            kind == Silent ? "peer never reported missing" : "peer never reported ready");
            sim.stop();
        }
        bool gone = rec.waitFor(disconnected, 10s);
        writer_.set(false);
        if (!gone) return fail(why, "no disconnection");
        sim.stop();
        if (settle && !settled()) return fail(why, "the link did not find the device gone");

        std::lock_guard<std::mutex> g(rec.mu);
        if (rec.misfits) return fail(why, "unexpected delivery: " + rec.misfit);
        // Whole and in order (checked on arrival). With the device unplugged once everything had
        // arrived, that is everything; unplugged right behind the data, the tail may be lost: the
        // link ends the connection as soon as its writes to the vanished device fail, without
        // reading on, as it would with the cable pulled.
        if (kind == Receiving && !unplugsMidReception(variant) &&
            (rec.bigFrames != 3 || rec.speechFrames != 20 || rec.texts != 1))
            return fail(why, "received " + std::to_string(rec.bigFrames) + " large, " +
                                 std::to_string(rec.speechFrames) + " speech frames and " +
                                 std::to_string(rec.texts) + " texts of 3, 20 and 1");
        if (kind == Receiving && unplugsMidReception(variant)) {
            ++cutCycles_;
            cutDelivered_ += rec.bigFrames + rec.speechFrames + rec.texts;
        }
        if (kind != Receiving && (rec.bigFrames || rec.speechFrames || rec.texts))
            return fail(why, "received data the device did not send");
        if (kind == Silent && rec.find(HID_PIPE_EVENT_ID_OPPOSITE_READY) >= 0)
            return fail(why, "a silent peer was reported ready");
        return true;
    }

    Sample sample(long cycle) {
        return {cycle, openDescriptors(), static_cast<int>(statusField("Threads:")), statusField("VmRSS:"),
                std::chrono::duration<double>(Clock::now() - start_).count()};
    }

    void printRow(const Sample& s, const char* label = nullptr) {
        if (label)
            fprintf(out, "%-10s", label);
        else
            fprintf(out, "%-10ld", s.cycle);
        fprintf(out, " %6d %8d %10ld %9.1f\n", s.fds, s.threads, s.rssKb, s.seconds);
        fflush(out);
    }

    int run() {
        if (!prepare()) {
            fprintf(out, "link_soak: no temporary folder\n");
            return 1;
        }
        hid_pipe_setCallbackEventNotify(onEvent);
        hid_pipe_setCallbackReadBin(onBin);
        hid_pipe_setCallbackReadStr(onText);
        hid_pipe_setCallbackReadCmd(onCmd);
        writer_.start();
        start_ = Clock::now();
        hid_pipe_setup();
        // Idle: the daemon runs and finds no device.
        bool idle =
            rec.waitFor([] { return rec.find(HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_UNMOUNT) >= 0; }, 10s);

        fprintf(out, "link soak: %ld cycles (%s, %s, %s, %s in turn)\n", opt_.cycles, kKindNames[0],
                kKindNames[1], kKindNames[2], kKindNames[3]);
        fprintf(out, "%-10s %6s %8s %10s %9s\n", "cycle", "fds", "threads", "rss_kb", "seconds");
        std::vector<Sample> samples;
        samples.push_back(sample(0));
        printRow(samples.back(), "start");

        long done = 0;
        std::string why;
        bool ok = idle;
        if (!idle) why = "the link never looked for the device";
        for (long n = 1; ok && n <= opt_.cycles; ++n) {
            bool measure = n % 100 == 0 || n == opt_.cycles;
            if (!cycle(n - 1, measure, why)) {
                why = "cycle " + std::to_string(n) + " (" + kKindNames[(n - 1) % kKinds] + "): " + why;
                ok = false;
                break;
            }
            done = n;
            if (measure) {
                samples.push_back(sample(n));
                printRow(samples.back());
            }
        }

        writer_.stop();
        size_t before = rec.events.size();
        hid_pipe_giveup();
        // The daemon's last act is its close event; its thread is gone soon after.
        rec.waitFor([&] { return rec.events.size() > before; }, 10s);
        // Without the daemon and the writer (a sanitizer may run a thread of its own all along).
        const int baseThreads = samples.front().threads - 2;
        int threadsAfter = -1;
        for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
            threadsAfter = static_cast<int>(statusField("Threads:"));
            if (threadsAfter == baseThreads) break;
        }
        Sample last = sample(done);
        last.threads = threadsAfter;
        printRow(last, "given up");
        hid_pipe_setCallbackEventNotify(nullptr);
        hid_pipe_setCallbackReadBin(nullptr);
        hid_pipe_setCallbackReadStr(nullptr);
        hid_pipe_setCallbackReadCmd(nullptr);
        unsetenv("ZENT_HID_VIRTUAL_SOCKET");
        cleanup();

        // Growth: descriptors and threads not at all; memory within the allowance after the first
        // hundred cycles (or the first sample after the start on shorter runs) have warmed up.
        const Sample& first = samples.front();
        const Sample& end = samples.back();
        const Sample& warm = samples.size() > 2 ? samples[1] : first;
        std::vector<std::string> growth;
        if (end.fds != first.fds)
            growth.push_back("descriptors " + std::to_string(first.fds) + " -> " + std::to_string(end.fds));
        if (end.threads != first.threads)
            growth.push_back("threads " + std::to_string(first.threads) + " -> " +
                             std::to_string(end.threads));
        if (kMeasureMemory && end.rssKb - warm.rssKb > opt_.rssAllowanceKb)
            growth.push_back("resident memory " + std::to_string(warm.rssKb) + " kB -> " +
                             std::to_string(end.rssKb) + " kB");
        if (threadsAfter != baseThreads)
            growth.push_back("threads left after giving up: " + std::to_string(threadsAfter));

        fprintf(out, "cycles passed: %ld of %ld\n", done, opt_.cycles);
        if (cutCycles_)
            fprintf(out,
                    "unplugged while receiving: %ld cycles, %ld of %ld frames arrived before the unplug\n",
                    cutCycles_, cutDelivered_, cutCycles_ * 24);
        if (!ok) fprintf(out, "FAILED: %s\n", why.c_str());
        for (auto& g : growth) fprintf(out, "GREW: %s\n", g.c_str());
        if (!kMeasureMemory) fprintf(out, "(resident memory not judged under a sanitizer)\n");
        return ok && growth.empty() ? 0 : 1;
    }

private:
    static constexpr int kVariants = 5;
    static bool unplugsMidReception(int variant) { return variant % 2 == 0; }
    long cutCycles_ = 0;
    long cutDelivered_ = 0;
    std::string scenario(Kind k, int v) const {
        return dir_ + "/" + kKindNames[k] + std::to_string(v) + ".jsonl";
    }
    static bool fail(std::string& why, const std::string& what) {
        why = what;
        return false;
    }

    Options opt_;
    std::unique_ptr<zent::test::TempDir> tmp_;
    std::string dir_, socket_;
    Writer writer_;
    Clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parseArgs(argc, argv, opt)) {
        fprintf(stderr,
                "usage: link_soak [--cycles N] [--devsim PATH] [--log FILE] [--rss-allowance-kb K]\n");
        return 2;
    }
    if (opt.devsim.empty()) opt.devsim = zent::test::outDir() + "/devsim";
    // The table goes where standard output went; the link prints and logs every step to
    // standard output and standard error, which go to the log.
    int table = dup(1);
    int log = open(opt.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (table < 0 || log < 0) {
        fprintf(stderr, "link_soak: cannot open %s\n", opt.log.c_str());
        return 2;
    }
    fcntl(table, F_SETFD, FD_CLOEXEC);
    out = fdopen(table, "w");
    fflush(stdout);
    fflush(stderr);
    dup2(log, 1);
    dup2(log, 2);
    close(log);
    signal(SIGPIPE, SIG_IGN);
    return Soak(opt).run();
}
