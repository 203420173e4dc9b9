/*
 * Starts child processes without a shell and collects their exit status, either blocking in
 * runProcess or on a detached thread in openFolder. Hooks held behind one mutex can take over
 * opening a folder, and running a script depends on one entirely.
 */
#include "zent/pal/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

extern char** environ;

namespace zent::pal {
namespace {

std::mutex& hookMutex() {
    static auto* m = new std::mutex;  // outlives static destruction: hooks may run from any thread
    return *m;
}
ProcessLauncherHook& launcherHook() {
    static auto* h = new ProcessLauncherHook;
    return *h;
}
ScriptRunnerHook& scriptHook() {
    static auto* h = new ScriptRunnerHook;
    return *h;
}

}  // namespace

// The caller owns the returned pid and must wait for it, or the ended child stays a zombie.
pid_t spawnProcess(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        // posix_spawnp returns its error code, which is moved to errno for callers.
        errno = rc;
        return -1;
    }
    return pid;
}

int runProcess(const std::vector<std::string>& argv) {
    pid_t pid = spawnProcess(argv);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // An exit code of 3 returns 3; a child ended by a signal returns -1, as a failed start does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool openFolder(const std::string& path) {
    std::vector<std::string> argv{"xdg-open", path};
    ProcessLauncherHook hook;
    {
        std::lock_guard lock(hookMutex());
        // The hook is copied and called after unlocking, so it may itself set a hook without
        // deadlocking.
        hook = launcherHook();
    }
    if (hook) return hook(argv) == 0;
    pid_t pid = spawnProcess(argv);
    if (pid < 0) return false;
    // Some xdg-open fallbacks keep running as long as the file browser does: do not hold the
    // caller up; reap the child on a thread of its own.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool runCompiledScript(const std::string& path) {
    ScriptRunnerHook hook;
    {
        std::lock_guard lock(hookMutex());
        hook = scriptHook();
    }
    if (hook) return hook(path);
    return false;
}

// An empty hook brings back the real launch.
void setProcessLauncherHookForTest(ProcessLauncherHook hook) {
    std::lock_guard lock(hookMutex());
    launcherHook() = std::move(hook);
}

void setScriptRunnerHookForTest(ScriptRunnerHook hook) {
    std::lock_guard lock(hookMutex());
    scriptHook() = std::move(hook);
}

}  // namespace zent::pal
