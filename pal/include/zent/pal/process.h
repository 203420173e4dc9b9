// Starting other programs without a shell, opening a folder in the file browser, and the script
// runner (compiled desktop scripts do not exist on Linux).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zent::pal {

// Starts argv[0] (looked up in PATH when it has no '/') with the given arguments through
// posix_spawn: no shell sees them, so blanks, quotes or ';' in an argument stay part of it.
// Returns the child's pid, or -1 (errno set) when it cannot be started.
pid_t spawnProcess(const std::vector<std::string>& argv);

// Runs argv like spawnProcess and waits for it; returns its exit status, or -1 when it could not
// be started or did not exit normally.
int runProcess(const std::vector<std::string>& argv);

// Opens a folder in the user's file browser: starts "xdg-open <path>" and returns without waiting
// for it (it is reaped in the background). True when it could be started.
bool openFolder(const std::string& path);

// Runs a compiled script file. There is no such script host on Linux: always false.
bool runCompiledScript(const std::string& path);

// Test seams: while set, openFolder and runCompiledScript hand their argv (respectively the script
// path) to the hook and return its result instead of starting anything. Pass {} to restore.
using ProcessLauncherHook = std::function<int(const std::vector<std::string>& argv)>;
void setProcessLauncherHookForTest(ProcessLauncherHook hook);
using ScriptRunnerHook = std::function<bool(const std::string& path)>;
void setScriptRunnerHookForTest(ScriptRunnerHook hook);

}  // namespace zent::pal
