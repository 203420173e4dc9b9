// Device simulator: plays the hand-held device on the link's virtual HID socket.
//   devsim --socket PATH [--scenario FILE | --session] [--record FILE] [--silent] [--max-seconds N]
//          [--summary] [--exit-when-done]
// Listens on a Unix SOCK_SEQPACKET socket (one 64-byte report per packet), answers heartbeats,
// sends the frames of the scenario (JSON lines, see scenario.h) and records every frame it
// receives. A faulty scenario, or one that cannot be read, is refused before listening: one line on
// standard error naming the line and the field (or the system's reason), exit status 2; so is a
// bad option, a missing value or --scenario with --session.
// --session plays the built-in translation session (session_scenario.h). --summary prints, at the end, one
// line of what the device sent and received. --exit-when-done ends the simulator half a second after the last
// step of the scenario (--session implies it).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device_protocol.h"
#include "scenario.h"
#include "session_scenario.h"

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

int listenOn(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

const char kUsage[] =
    "usage: devsim --socket PATH [--scenario FILE | --session] [--record FILE] [--silent]\n"
    "              [--max-seconds N] [--summary] [--exit-when-done]\n";

const char kHelp[] =
    "Plays the hand-held device on the link's virtual HID socket: set ZENT_HID_VIRTUAL_SOCKET=PATH\n"
    "for the host, and the link talks to this simulator instead of a USB device.\n"
    "  --socket PATH      the socket to listen on (one 64-byte report per packet)\n"
    "  --scenario FILE    what the device sends, one JSON object per line, timed from the first\n"
    "                     connection (tools/devsim/sample-scenario.jsonl shows every kind of step)\n"
    "  --session          the built-in translation session (its reply spoken by espeak-ng);\n"
    "                     implies --exit-when-done\n"
    "  --record FILE      appends every frame received from the host to FILE, one JSON line each\n"
    "                     (monotonic ms, type, length, payload in hex)\n"
    "  --silent           does not answer heartbeats (the host sees its peer missing)\n"
    "  --max-seconds N    ends after N seconds (a whole number from 1 to 1000000000; 600 by default)\n"
    "  --summary          prints at the end one line of what the device sent and received\n"
    "  --exit-when-done   ends half a second after the last step of the scenario\n"
    "Exit status: 0 at the end; 1 when it cannot listen; 2 for a bad option or scenario.\n";

// A whole number of seconds from 1 to 10^9, written as plain digits.
bool parseSeconds(const std::string& text, long& seconds) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > 1000000000) return false;
    seconds = value;
    return true;
}

struct Options {
    std::string socketPath, scenarioPath, recordPath;
    bool silent = false, session = false, summary = false, exitWhenDone = false;
    long maxSeconds = 600;
};

constexpr int kGoOn = -1;

// Reads the command line into options. Returns kGoOn, or the exit status when the program ends here
// (--help, or a bad option with one line on standard error naming it).
int parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // No value, an empty path or an option in its place ("--socket --session" lost its path) is a
        // missing value; an empty number is --max-seconds' own fault to name.
        auto value = [&](std::string& out, bool emptyIsMissing = true) {
            if (i + 1 >= argc || (emptyIsMissing && argv[i + 1][0] == '\0') ||
                strncmp(argv[i + 1], "--", 2) == 0) {
                fprintf(stderr, "devsim: %s needs a value\n", a.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--socket") {
            if (!value(options.socketPath)) return 2;
        } else if (a == "--scenario") {
            if (!value(options.scenarioPath)) return 2;
        } else if (a == "--record") {
            if (!value(options.recordPath)) return 2;
        } else if (a == "--silent") {
            options.silent = true;
        } else if (a == "--session") {
            options.session = true;
        } else if (a == "--summary") {
            options.summary = true;
        } else if (a == "--exit-when-done") {
            options.exitWhenDone = true;
        } else if (a == "--max-seconds") {
            if (!value(v, false)) return 2;
            if (!parseSeconds(v, options.maxSeconds)) {
                fprintf(stderr,
                        "devsim: --max-seconds: not a whole number of seconds from 1 to 1000000000: %s\n",
                        v.c_str());
                return 2;
            }
        } else if (a == "--help" || a == "-h") {
            printf("%s%s", kUsage, kHelp);
            return 0;
        } else {
            fprintf(stderr, "devsim: %s '%s' (see --help)\n",
                    a[0] == '-' ? "unknown option" : "unexpected argument", a.c_str());
            return 2;
        }
    }
    if (options.socketPath.empty()) {
        fputs("devsim: needs --socket PATH (see --help)\n", stderr);
        return 2;
    }
    if (options.session && !options.scenarioPath.empty()) {
        fputs("devsim: --scenario and --session exclude each other\n", stderr);
        return 2;
    }
    return kGoOn;
}

// The steps the device plays: the built-in session's, the scenario file's, or none. The whole
// scenario is checked before the device shows up, so a faulty one sends nothing: false after one
// line on standard error.
bool loadSteps(Options& options, std::vector<devsim::Step>& steps) {
    std::string sessionText;
    if (options.session) {
        devsim::SessionScript script = devsim::buildSessionScenario();
        if (!script.error.empty()) {
            fprintf(stderr, "devsim: session: %s\n", script.error.c_str());
            return false;
        }
        sessionText = std::move(script.text);
        options.exitWhenDone = true;
    }
    if (!options.scenarioPath.empty() || options.session) {
        devsim::Scenario scenario =
            options.session ? devsim::parseScenario(sessionText) : devsim::loadScenario(options.scenarioPath);
        if (!scenario.ok()) {
            fprintf(stderr, "devsim: scenario: %s\n", scenario.error.c_str());
            return false;
        }
        steps = std::move(scenario.steps);
    }
    return true;
}

// The device on the socket: takes the host's connections, answers it, plays the steps timed from
// the first connection, and is unplugged and plugged in again as they say.
class Simulator {
public:
    Simulator(const Options& options, const std::vector<devsim::Step>& steps, int listener)
        : options_(options),
          steps_(steps),
          listener_(listener),
          device_([this](const devsim::Bytes& frame) { return sendFrame(frame); }, options.recordPath) {
        device_.setSilent(options.silent);
    }

    // Until a signal, the time limit, or (with --exit-when-done) the end of the steps; then the
    // socket is gone.
    void run() {
        const uint64_t start = devsim::monoMs();
        while (!gStop && devsim::monoMs() - start < static_cast<uint64_t>(options_.maxSeconds) * 1000) {
            waitForHost();
            const uint64_t now = devsim::monoMs();
            if (listenerReady_) acceptHost(now);
            if (conn_ >= 0) readHost();
            playDueSteps(now);
            if (doneSinceHalfASecond(now)) break;
            replugWhenDue(now);
        }
        if (conn_ >= 0) close(conn_);
        if (listener_ >= 0) close(listener_);
        unlink(options_.socketPath.c_str());
    }

    void printSummary() const {
        const int blocks = device_.framesReceived(1);
        fprintf(stderr,
                "devsim: summary: received %d uplink blocks (%.1f s of audio), %d texts, %d commands, "
                "%d heartbeats; sent %d texts, %d commands, %d speech frames, %d raw audio blocks\n",
                blocks, blocks * 0.1, device_.framesReceived(2), device_.framesReceived(3),
                device_.heartbeatsReceived(), sentOfType_[2], sentOfType_[3], sentOfType_[4], sentOfType_[1]);
    }

private:
    bool sendFrame(const devsim::Bytes& frame) {
        if (conn_ < 0) return false;
        for (size_t off = 0; off < frame.size(); off += devsim::kReport) {
            if (send(conn_, frame.data() + off, devsim::kReport, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(devsim::kReport))
                return false;
        }
        return true;
    }

    // At most 5 ms, so that steps keep their times.
    void waitForHost() {
        pollfd fds[2];
        int n = 0;
        if (listener_ >= 0) fds[n++] = {listener_, POLLIN, 0};
        if (conn_ >= 0) fds[n++] = {conn_, POLLIN, 0};
        poll(fds, static_cast<nfds_t>(n), 5);
        listenerReady_ = listener_ >= 0 && (fds[0].revents & POLLIN);
    }

    void acceptHost(uint64_t now) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (conn_ >= 0) close(conn_);  // the link reconnected: the old one is stale
        conn_ = c;
        if (!firstConnection_) firstConnection_ = now;
        fprintf(stderr, "devsim: host connected\n");
    }

    void readHost() {
        unsigned char buf[512];
        for (;;) {
            ssize_t r = recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                device_.onHostBytes(buf, static_cast<size_t>(r));
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                close(conn_);
                conn_ = -1;
                fprintf(stderr, "devsim: host disconnected\n");
            }
            break;
        }
    }

    void playDueSteps(uint64_t now) {
        while (firstConnection_ && nextStep_ < steps_.size() &&
               now - firstConnection_ >= steps_[nextStep_].atMs) {
            const devsim::Step& st = steps_[nextStep_++];
            switch (st.kind) {
                case devsim::Step::Send:
                    if (device_.send(st.type, st.payload)) ++sentOfType_[st.type];
                    break;
                case devsim::Step::Silent:
                    device_.setSilent(true);
                    break;
                case devsim::Step::Speak:
                    device_.setSilent(false);
                    break;
                case devsim::Step::Unplug:
                    unplug(st, now);
                    break;
            }
        }
    }

    // The device leaves: the connection and the socket go; it comes back after replugAfterMs.
    void unplug(const devsim::Step& st, uint64_t now) {
        if (conn_ >= 0) close(conn_);
        conn_ = -1;
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        unlink(options_.socketPath.c_str());
        replugAt_ = st.replugAfterMs ? now + st.replugAfterMs : 0;
        fprintf(stderr, "devsim: unplugged\n");
    }

    // With --exit-when-done: every step played, no replug pending, for half a second.
    bool doneSinceHalfASecond(uint64_t now) {
        if (!options_.exitWhenDone || !firstConnection_ || nextStep_ != steps_.size() || replugAt_)
            return false;
        if (!doneAt_) doneAt_ = now;
        return now - doneAt_ >= 500;
    }

    void replugWhenDue(uint64_t now) {
        if (listener_ >= 0 || !replugAt_ || now < replugAt_) return;
        listener_ = listenOn(options_.socketPath);
        replugAt_ = 0;
        fprintf(stderr, "devsim: plugged in again\n");
    }

    const Options& options_;
    const std::vector<devsim::Step>& steps_;
    int listener_;
    bool listenerReady_ = false;
    int conn_ = -1;
    devsim::Device device_;
    uint64_t firstConnection_ = 0;
    uint64_t replugAt_ = 0;
    uint64_t doneAt_ = 0;
    size_t nextStep_ = 0;
    int sentOfType_[256] = {};
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parseOptions(argc, argv, options); status != kGoOn) return status;
    std::vector<devsim::Step> steps;
    if (!loadSteps(options, steps)) return 2;

    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGPIPE, SIG_IGN);
    const int listener = listenOn(options.socketPath);
    if (listener < 0) {
        fprintf(stderr, "devsim: cannot listen on %s: %s\n", options.socketPath.c_str(), strerror(errno));
        return 1;
    }
    fprintf(stderr, "devsim: listening on %s\n", options.socketPath.c_str());

    Simulator simulator(options, steps, listener);
    simulator.run();
    if (options.summary) simulator.printSummary();
    return 0;
}
