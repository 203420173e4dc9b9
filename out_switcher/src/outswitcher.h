// outswitcher: gives the user's real output device back once the host application has ended.
// The capture library starts it once per host process; the program waits for its parent to end,
// then makes the device saved under "selected_audio_device" the default output again. Its session
// log is $HOME/Desktop/out_switcher_debug.log.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>

// The main loop waits while this is 1; the alarm handler sets 0 once the parent is gone.
extern volatile sig_atomic_t running;
// Set by the alarm handler when it found the parent alive; main writes the log line for it, as a
// handler must not touch a stream.
extern volatile sig_atomic_t parent_alive_seen;
extern pid_t ppid;
extern std::ofstream glogstream_subprocess;

// Writes one line to the session log and flushes it; dropped when the log could not be opened.
template <typename... Parts>
void logLine(const Parts&... parts) {
    (glogstream_subprocess << ... << parts) << std::endl;
}

// $HOME/Desktop/out_switcher_debug.log, with the password database's home when HOME is unset.
std::string sessionLogPath();

void alarm_handler(int signal);
// True when the process is gone (kill says there is no such process). The name reads the other
// way round; callers rely on true meaning gone.
bool is_process_running(int pid);

unsigned get_selected_audio_device_id();
int get_last_selected_audio_device_id();
void set_device_as_default(int id);
// Makes the saved device the default output again; a saved 0 names no device and changes nothing;
// for a saved device that is gone, an existing real output device becomes the default.
void restore_default_output(int last);
bool recoverPlayVol(int current, int last);

// Offered, not called by the program.
int getDeviceName(unsigned id, char* name);
void showCurrentlySelectedDevice();
int get_audio_device_id(const char* name);
bool getDevVol(int id, int channels, float& volume);
bool setDevVol(int id, int channels, float volume);
int get_dev_channel(int id);
