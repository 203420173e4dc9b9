// Runs a program or script as a user would from a terminal: standard input from /dev/null (or a
// given text), standard output and error kept apart, the environment of the calling process (set
// it with zent::test::EnvGuard), a deadline after which the program is killed.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace zent::test {

struct ProgramRun {
    bool started = false;
    bool timedOut = false;
    int status = -1;  // the wait status
    std::string out, err;

    bool exitedWith(int code) const {
        return started && !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == code;
    }
    std::string describe() const {
        std::string s = !started    ? "did not start"
                        : timedOut  ? "did not end in time"
                        : WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "killed by signal " + std::to_string(WTERMSIG(status));
        return s + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
    }
};

inline ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                             const std::string& input = "") {
    ProgramRun run;
    int outPipe[2], errPipe[2], inPipe[2];
    if (argv.empty() || pipe2(outPipe, O_CLOEXEC) != 0) return run;
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    // Its own process group, so that the deadline ends whatever it started as well.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(outPipe[1]);
    close(errPipe[1]);
    close(inPipe[0]);
    if (rc == 0 && !input.empty()) {
        // Small inputs only: they fit the pipe.
        if (write(inPipe[1], input.data(), input.size()) < 0) {
        }
    }
    close(inPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }
    run.started = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) close(p.fd);
    // The pipes closed (or the deadline passed): the program ends now, if it has not.
    for (;;) {
        const pid_t r = waitpid(pid, &run.status, run.timedOut ? 0 : WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (r == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                run.timedOut = true;
                kill(-pid, SIGKILL);
            } else {
                usleep(2000);
            }
        }
    }
    return run;
}

}  // namespace zent::test
