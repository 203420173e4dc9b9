// Module initialisation: the inventory log, the loopback device, and the start of the output
// switcher that restores the user's default output once the host process has ended.
#include "init_module.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "OsInfoUtils.h"
#include "logger/logger.h"
#include "soundtap/soundtap.h"
#include "zent/pal/audio_hardware.h"
#include "zent/pal/library_path.h"

unsigned char subprocess_created = 0;

namespace {

const char* const kTag = "[soundtap]";
const char* const kHelperName = "outswitcher";

// In the forked child, before exec: no descriptor of the host reaches the helper. Only
// async-signal-safe calls.
void markInheritedDescriptorsCloseOnExec(int highestFd) {
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd <= highestFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int highestDescriptor() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65535;
    return int(std::min<rlim_t>(limit.rlim_cur, INT_MAX) - 1);
}

}  // namespace

int InstallDriver(std::string) {
    // The loopback device is a null sink of the sound server, loaded for this server session; the
    // driver bundle of the source path has no part in it here.
    auto& driver = zent::pal::loopbackDriver();
    const char* device = zent::pal::kLoopbackDeviceName;
    if (driver.isInstalled()) {
        ZENTLOG::logINFO(kTag, "%s exist", device);
        return 0;
    }
    ZENTLOG::logINFO(kTag, "%s not exist", device);
    int status = driver.install();
    ZENTLOG::logINFO(kTag, "load module-null-sink %s result: %d", device, status);
    return status;
}

int fork_subprocess() {
    // Everything the child needs is made before the fork: it only execs.
    // The helper is installed beside this library, whatever the host's working directory.
    const std::string path =
        zent::pal::libraryFolderOf(reinterpret_cast<const void*>(&fork_subprocess)) + "/" + kHelperName;
    char name[] = "zENTROK Out Switcher";
    char* argv[] = {name, nullptr};
    const int highestFd = highestDescriptor();
    // Closed by a successful exec; a failed one writes its errno into it.
    int report[2];
    bool haveReport = pipe2(report, O_CLOEXEC) == 0;

    pid_t pid = fork();
    if (pid == 0) {
        markInheritedDescriptorsCloseOnExec(highestFd);
        execv(path.c_str(), argv);
        int error = errno;
        if (haveReport) {
            ssize_t ignored = write(report[1], &error, sizeof error);
            (void)ignored;
        }
        _exit(127);
    }
    if (haveReport) close(report[1]);
    if (pid < 0) {
        if (haveReport) close(report[0]);
        subprocess_created = 0;
        ZENTLOG::logINFO(kTag, "fork() error, pid: ");
        return 0;
    }
    subprocess_created = 1;
    ZENTLOG::logINFO(kTag, "fork /Applications/Lumeret.app/Contents/PlugIns/outswitcher, subpid: %d", pid);
    if (haveReport) {
        int error = 0;
        ssize_t got;
        do {
            got = read(report[0], &error, sizeof error);
        } while (got < 0 && errno == EINTR);
        close(report[0]);
        if (got == ssize_t(sizeof error)) {
            // The child ended without becoming the helper: collect it rather than leave a zombie.
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            ZENTLOG::logINFO(kTag, "exec %s error: %s", path.c_str(), std::strerror(error));
        }
    }
    return pid;
}

void init_module() {
    ZENTLOG::logINFO(kTag, "init audio capture module, pid: %d", getpid());
    OsInfoUtils::printOsInfo();
    if (InstallDriver("../../PlugIns/BlackHole.driver") != 0) {
        ZENTLOG::logINFO(kTag, "install BlackHole.driver error, quit app");
        // Other threads of the host (the device link's) are running: end at once, without static
        // destructors racing them, once what was logged has left the process.
        std::fflush(nullptr);
        _exit(0);
    }
    if (subprocess_created) {
        ZENTLOG::logINFO(kTag, "subprocess already created");
    } else {
        fork_subprocess();
    }
}
