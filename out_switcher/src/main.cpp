// outswitcher: waits for its parent (the host application) to end, then restores the saved
// default output device. It reads no command-line arguments, but --help, which only describes it;
// any other is refused before the helper starts, as a helper started by hand would switch the
// default output once the shell that started it ended.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "outswitcher.h"

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf(
            "usage: outswitcher\n"
            "Started by the capture library, once per host process. Waits for its parent (the host)\n"
            "to end, checking once a second, then makes the output device saved under\n"
            "\"selected_audio_device\" (~/.config/zentrok/preferences) the default output again. Writes\n"
            "its session log to ~/Desktop/out_switcher_debug.log only when ~/Desktop exists.\n");
        return 0;
    }
    if (argc > 1) {
        fprintf(stderr, "outswitcher: takes no arguments: '%s' (see --help)\n", argv[1]);
        return 2;
    }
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
    restore_default_output(last);
    recoverPlayVol(static_cast<int>(current), last);
    logLine("[MAIN] Session ended");
    logLine("==================== END SESSION ====================");
    return 0;
}
