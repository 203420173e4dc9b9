// outswitcher: waits for its parent (the host application) to end, then restores the saved
// default output device. It reads no command-line arguments.
#include <signal.h>
#include <unistd.h>

#include "outswitcher.h"

int main() {
    glogstream_subprocess.open(sessionLogPath(), std::ios::out | std::ios::app);
    logLine("==================== NEW SESSION ====================");

    // SIGALRM stays blocked except while waiting, so an alarm that comes between the test of the
    // flags and the wait ends that wait instead of being lost.
    sigset_t alarmOnly, waitMask;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarmOnly, &waitMask);
    sigdelset(&waitMask, SIGALRM);
    struct sigaction action = {};
    action.sa_handler = alarm_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);

    ppid = getppid();
    logLine("ppid: ", ppid);
    alarm(1);

    for (;;) {
        if (parent_alive_seen) {
            parent_alive_seen = 0;
            logLine("parent is running");
        }
        if (!running) break;
        sigsuspend(&waitMask);
    }

    unsigned current = get_selected_audio_device_id();
    int last = get_last_selected_audio_device_id();
    logLine("[MAIN] About to switch devices - current: ", current, ", last: ", last);
    set_device_as_default(last);
    recoverPlayVol(static_cast<int>(current), last);
    logLine("[MAIN] Session ended");
    logLine("==================== END SESSION ====================");
    return 0;
}
