// Plays the hand-held device through the kernel's HID stack (/dev/uhid): a USB HID device with
// vendor 0x05C6, product 0xF001 and unnumbered 64-byte input and output reports, speaking the link
// protocol as the device simulator does.
//   uhiddev [--record FILE] [--silent] [--interval-us N]
// Commands, one per line on standard input (each answered "ok <command>" on standard output):
//   unplug | replug | silent on|off | send TYPE TEXT | pattern TYPE SIZE | quit
#include <errno.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "device_protocol.h"

namespace {

// Vendor-defined collection: 64 bytes in, 64 bytes out, no report id.
const uint8_t kDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x02,        //   Usage (2)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x09, 0x03,        //   Usage (3)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x91, 0x02,        //   Output (Data, Var, Abs)
    0xC0,              // End Collection
};

bool writeEvent(int fd, const uhid_event& ev) {
    ssize_t w;
    do {
        w = write(fd, &ev, sizeof ev);
    } while (w < 0 && errno == EINTR);
    return w == static_cast<ssize_t>(sizeof ev);
}

bool create(int fd) {
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "Zentrok translator");
    snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "uhiddev/0");
    snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "UHID0001");
    memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
    ev.u.create2.rd_size = sizeof kDescriptor;
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = 0x05C6;
    ev.u.create2.product = 0xF001;
    ev.u.create2.version = 0x0100;
    return writeEvent(fd, ev);
}

bool destroy(int fd) {
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    return writeEvent(fd, ev);
}

void reply(const std::string& text) {
    printf("ok %s\n", text.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string recordPath;
    bool silent = false;
    long intervalUs = 1000;  // full-speed USB, bInterval 1
    const char* usage = "usage: uhiddev [--record FILE] [--silent] [--interval-us N]\n";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // No value, an empty path or an option in its place is a missing value; an empty number is
        // --interval-us' own fault to name.
        auto hasValue = [&](bool emptyIsMissing) {
            if (i + 1 < argc && !(emptyIsMissing && argv[i + 1][0] == '\0') &&
                strncmp(argv[i + 1], "--", 2) != 0)
                return true;
            fprintf(stderr, "uhiddev: %s needs a value\n", a.c_str());
            return false;
        };
        if (a == "--record") {
            if (!hasValue(true)) return 2;
            recordPath = argv[++i];
        } else if (a == "--interval-us") {
            if (!hasValue(false)) return 2;
            const std::string v = argv[++i];
            errno = 0;
            intervalUs = strtol(v.c_str(), nullptr, 10);
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
                intervalUs > 1000000) {
                fprintf(stderr,
                        "uhiddev: --interval-us: not a whole number of microseconds from 0 to 1000000: %s\n",
                        v.c_str());
                return 2;
            }
        } else if (a == "--silent") {
            silent = true;
        } else if (a == "--help" || a == "-h") {
            printf(
                "%s"
                "Plays the hand-held device through the kernel's HID stack (/dev/uhid: the uhid module and\n"
                "the right to write there), as devsim does on the virtual socket.\n"
                "  --record FILE      appends every frame received from the host to FILE\n"
                "  --silent           does not answer heartbeats\n"
                "  --interval-us N    the pause between two input reports (1000 by default)\n"
                "Commands on standard input, one per line, each answered \"ok <command>\":\n"
                "  unplug | replug | silent on|off | send TYPE TEXT | pattern TYPE SIZE | quit\n",
                usage);
            return 0;
        } else {
            fprintf(stderr, "uhiddev: %s '%s' (see --help)\n",
                    a[0] == '-' ? "unknown option" : "unexpected argument", a.c_str());
            return 2;
        }
    }
    int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "uhiddev: cannot open /dev/uhid: %s\n", strerror(errno));
        return 1;
    }
    bool plugged = false;
    auto sendFrame = [&](const devsim::Bytes& frame) {
        if (!plugged) return false;
        for (size_t off = 0; off < frame.size(); off += devsim::kReport) {
            uhid_event ev{};
            ev.type = UHID_INPUT2;
            ev.u.input2.size = devsim::kReport;
            memcpy(ev.u.input2.data, frame.data() + off, devsim::kReport);
            if (!writeEvent(fd, ev)) return false;
            // A USB device sends one report per interrupt poll; hidraw keeps only 64 reports per
            // reader and drops what comes faster than the reader takes it.
            if (intervalUs > 0 && off + devsim::kReport < frame.size())
                usleep(static_cast<useconds_t>(intervalUs));
        }
        return true;
    };
    devsim::Device device(sendFrame, recordPath);
    device.setSilent(silent);
    if (!create(fd)) {
        fprintf(stderr, "uhiddev: UHID_CREATE2 failed: %s\n", strerror(errno));
        return 1;
    }
    plugged = true;
    reply("ready");

    std::string pending;
    bool quit = false;
    while (!quit) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uhid_event ev{};
            ssize_t r = read(fd, &ev, sizeof ev);
            if (r > 0 && ev.type == UHID_OUTPUT) {
                const uint8_t* data = ev.u.output.data;
                size_t size = ev.u.output.size;
                // The hidraw write's report id byte reaches uhid too; a USB device never sees it.
                if (size % devsim::kReport == 1 && data[0] == 0) {
                    ++data;
                    --size;
                }
                device.onHostBytes(data, size);
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
            if (r <= 0) break;
            pending.append(buf, static_cast<size_t>(r));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::istringstream in(line);
                std::string cmd;
                in >> cmd;
                if (cmd == "unplug") {
                    if (plugged) destroy(fd);
                    plugged = false;
                } else if (cmd == "replug") {
                    if (!plugged) plugged = create(fd);
                } else if (cmd == "silent") {
                    std::string v;
                    in >> v;
                    device.setSilent(v == "on");
                } else if (cmd == "send") {
                    int type = 2;
                    in >> type;
                    std::string text;
                    std::getline(in, text);
                    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
                    devsim::Bytes p(text.begin(), text.end());
                    p.push_back(0);
                    device.send(static_cast<uint8_t>(type), p);
                } else if (cmd == "pattern") {
                    int type = 1;
                    size_t size = 0;
                    in >> type >> size;
                    devsim::Bytes p(size);
                    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
                    device.send(static_cast<uint8_t>(type), p);
                } else if (cmd == "quit") {
                    quit = true;
                }
                reply(line);
            }
        }
    }
    if (plugged) destroy(fd);
    close(fd);
    return 0;
}
