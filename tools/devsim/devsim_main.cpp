// Device simulator: plays the hand-held device on the link's virtual HID socket.
//   devsim --socket PATH [--scenario FILE | --session] [--record FILE] [--silent] [--max-seconds N]
//          [--summary] [--exit-when-done]
// Listens on a Unix SOCK_SEQPACKET socket (one 64-byte report per packet), answers heartbeats,
// sends the frames of the scenario (JSON lines, see scenario.h) and records every frame it
// receives. A faulty scenario, or one that cannot be read, is refused before listening: one line on
// standard error naming the line and the field (or the system's reason), exit status 2; so is a
// bad option value.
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
}  // namespace

int main(int argc, char** argv) {
    std::string socketPath, scenarioPath, recordPath;
    bool silent = false, session = false, summary = false, exitWhenDone = false;
    long maxSeconds = 600;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--socket" && value(socketPath)) {
        } else if (a == "--scenario" && value(scenarioPath)) {
        } else if (a == "--record" && value(recordPath)) {
        } else if (a == "--silent") {
            silent = true;
        } else if (a == "--session") {
            session = true;
        } else if (a == "--summary") {
            summary = true;
        } else if (a == "--exit-when-done") {
            exitWhenDone = true;
        } else if (a == "--max-seconds" && value(v)) {
            if (!parseSeconds(v, maxSeconds)) {
                fprintf(stderr,
                        "devsim: --max-seconds: not a whole number of seconds from 1 to 1000000000: %s\n",
                        v.c_str());
                return 2;
            }
        } else if (a == "--help" || a == "-h") {
            printf("%s%s", kUsage, kHelp);
            return 0;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (socketPath.empty() || (session && !scenarioPath.empty())) {
        fputs(kUsage, stderr);
        return 2;
    }
    std::string sessionText;
    if (session) {
        devsim::SessionScript script = devsim::buildSessionScenario();
        if (!script.error.empty()) {
            fprintf(stderr, "devsim: session: %s\n", script.error.c_str());
            return 2;
        }
        sessionText = std::move(script.text);
        exitWhenDone = true;
    }
    // The whole scenario is checked before the device shows up: a faulty one sends nothing.
    std::vector<devsim::Step> steps;
    if (!scenarioPath.empty() || session) {
        devsim::Scenario scenario =
            session ? devsim::parseScenario(sessionText) : devsim::loadScenario(scenarioPath);
        if (!scenario.ok()) {
            fprintf(stderr, "devsim: scenario: %s\n", scenario.error.c_str());
            return 2;
        }
        steps = std::move(scenario.steps);
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGPIPE, SIG_IGN);

    int listener = listenOn(socketPath);
    if (listener < 0) {
        fprintf(stderr, "devsim: cannot listen on %s: %s\n", socketPath.c_str(), strerror(errno));
        return 1;
    }
    fprintf(stderr, "devsim: listening on %s\n", socketPath.c_str());
    int conn = -1;
    auto sendFrame = [&conn](const devsim::Bytes& frame) {
        if (conn < 0) return false;
        for (size_t off = 0; off < frame.size(); off += devsim::kReport) {
            if (send(conn, frame.data() + off, devsim::kReport, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(devsim::kReport))
                return false;
        }
        return true;
    };
    devsim::Device device(sendFrame, recordPath);
    device.setSilent(silent);

    uint64_t start = devsim::monoMs();
    uint64_t firstConnection = 0;
    uint64_t replugAt = 0;
    size_t nextStep = 0;
    int sentOfType[256] = {};
    uint64_t doneAt = 0;
    while (!gStop && devsim::monoMs() - start < static_cast<uint64_t>(maxSeconds) * 1000) {
        pollfd fds[2];
        int n = 0;
        if (listener >= 0) fds[n++] = {listener, POLLIN, 0};
        if (conn >= 0) fds[n++] = {conn, POLLIN, 0};
        poll(fds, static_cast<nfds_t>(n), 5);
        uint64_t now = devsim::monoMs();

        if (listener >= 0 && (fds[0].revents & POLLIN)) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                if (conn >= 0) close(conn);  // the link reconnected: the old one is stale
                conn = c;
                if (!firstConnection) firstConnection = now;
                fprintf(stderr, "devsim: host connected\n");
            }
        }
        if (conn >= 0) {
            unsigned char buf[512];
            for (;;) {
                ssize_t r = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) {
                    device.onHostBytes(buf, static_cast<size_t>(r));
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    close(conn);
                    conn = -1;
                    fprintf(stderr, "devsim: host disconnected\n");
                }
                break;
            }
        }
        while (firstConnection && nextStep < steps.size() && now - firstConnection >= steps[nextStep].atMs) {
            const devsim::Step& st = steps[nextStep++];
            switch (st.kind) {
                case devsim::Step::Send:
                    if (device.send(st.type, st.payload)) ++sentOfType[st.type];
                    break;
                case devsim::Step::Silent:
                    device.setSilent(true);
                    break;
                case devsim::Step::Speak:
                    device.setSilent(false);
                    break;
                case devsim::Step::Unplug:
                    if (conn >= 0) close(conn);
                    conn = -1;
                    if (listener >= 0) close(listener);
                    listener = -1;
                    unlink(socketPath.c_str());
                    replugAt = st.replugAfterMs ? now + st.replugAfterMs : 0;
                    fprintf(stderr, "devsim: unplugged\n");
                    break;
            }
        }
        if (exitWhenDone && firstConnection && nextStep == steps.size() && !replugAt) {
            if (!doneAt) doneAt = now;
            if (now - doneAt >= 500) break;
        }
        if (listener < 0 && replugAt && now >= replugAt) {
            listener = listenOn(socketPath);
            replugAt = 0;
            fprintf(stderr, "devsim: plugged in again\n");
        }
    }
    if (conn >= 0) close(conn);
    if (listener >= 0) close(listener);
    unlink(socketPath.c_str());
    if (summary) {
        const int blocks = device.framesReceived(1);
        fprintf(stderr,
                "devsim: summary: received %d uplink blocks (%.1f s of audio), %d texts, %d commands, "
                "%d heartbeats; sent %d texts, %d commands, %d speech frames, %d raw audio blocks\n",
                blocks, blocks * 0.1, device.framesReceived(2), device.framesReceived(3),
                device.heartbeatsReceived(), sentOfType[2], sentOfType[3], sentOfType[4], sentOfType[1]);
    }
    return 0;
}
