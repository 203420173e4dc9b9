// loghaul_console's dialogue: counts the waiting logs, checks the network, asks for the user's
// phone number and uploads everything through libloghaul with a one-line progress bar.
#pragma once

#include <iosfwd>
#include <string>

namespace zent::console {

// Folders as libloghaul wants them (ending with "/").
std::string getLogPath();
std::string getCrashPath();

// Whether the computer is on some network.
bool isNetConnect();

// One or more decimal digits 0 to 9 and nothing else; no length limit.
bool isPhoneAvailable(std::string phone);

// The bar for done of total files, ending with "\r" and no line end.
std::string progressText(int done, int total);
void makeProgress(int done, int total);

// Waits for one key as the shell's `read -n 1 -s -p` would; clears a terminal screen.
void myPause();
void myClear();

// Runs the whole dialogue on the given input; returns the exit status.
int runDialogue(std::istream& in);

}  // namespace zent::console
