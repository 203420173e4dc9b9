// Runs a program to its end as a user would from a terminal, without a shell: standard input from
// a given text (then its end), standard output and error collected apart (or merged, or error left
// to the caller's), the caller's environment or a whole one of its own, a deadline after which the
// program and whatever it started in its process group are killed.
//
//   auto run = zent::test::runProgram({"sox", in, out});                  // 90 s, this environment
//   auto run = zent::test::runProgram(argv, {.limit = 30s, .mergeErr = true});
//   EXPECT_TRUE(run.exitedWith(0)) << run.describe();
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zent::test {

struct ProgramRun {
    bool started = false;
    bool timedOut = false;
    int waitStatus = -1;  // as waitpid gave it
    int status = -1;      // the exit status; -1 when it did not start, did not end in time or was killed
    std::string out, err;

    bool exitedWith(int code) const { return started && !timedOut && status == code; }
    std::string describe() const {
        std::string s = !started                ? "did not start"
                        : timedOut              ? "did not end in time"
                        : WIFEXITED(waitStatus) ? "exit status " + std::to_string(WEXITSTATUS(waitStatus))
                                                : "killed by signal " + std::to_string(WTERMSIG(waitStatus));
        return s + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
    }
};

struct RunOptions {
    std::chrono::milliseconds limit = std::chrono::seconds(90);
    std::string input;                            // standard input; it ends after this text
    std::optional<std::vector<std::string>> env;  // the whole environment; unset: this process's
    bool mergeErr = false;                        // standard error goes to out
    bool passErr = false;                         // standard error stays the caller's (err stays empty)
    void (*beforeExec)() = nullptr;               // runs in the child just before the program
                                                  // starts; async-signal-safe only
};

namespace detail {

inline void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Starts argv in a process group of its own with the given standard streams; the pid or -1.
inline pid_t spawnInGroup(std::vector<std::string> argv, const RunOptions& options, int in, int out,
                          int err) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = options.env ? *options.env : std::vector<std::string>{};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** environment = options.env ? envp.data() : environ;

    if (options.beforeExec != nullptr) {
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || (err >= 0 && dup2(err, 2) < 0)) _exit(127);
            options.beforeExec();
            execvpe(args[0], args.data(), environment);
            _exit(127);
        }
        return pid;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environment);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

}  // namespace detail

inline ProgramRun runProgram(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    using Clock = std::chrono::steady_clock;
    ProgramRun run;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool errPipe = !options.mergeErr && !options.passErr;
    if (argv.empty() || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        (errPipe && pipe2(err, O_CLOEXEC) != 0)) {
        for (int* p : {in, out, err}) detail::closeFd(p[0]), detail::closeFd(p[1]);
        return run;
    }
    const int errTarget = options.mergeErr ? out[1] : options.passErr ? -1 : err[1];
    const pid_t pid = detail::spawnInGroup(argv, options, in[0], out[1], errTarget);
    detail::closeFd(in[0]);
    detail::closeFd(out[1]);
    detail::closeFd(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]})
            if (fd >= 0) close(fd);
        return run;
    }
    run.started = true;

    // A program that ends without reading all its input must not end this process: SIGPIPE is
    // held back on this thread while the input is written, and one it raised is taken.
    sigset_t pipeSignal, savedMask;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &savedMask);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    if (options.input.empty()) detail::closeFd(in[1]);

    const auto deadline = Clock::now() + options.limit;
    std::string* sinks[3] = {nullptr, &run.out, &run.err};
    pollfd fds[3] = {{in[1], POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (;;) {
        if (fds[1].fd < 0 && fds[2].fd < 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 3; ++i) fds[i].revents = 0;
        if (poll(fds, 3, static_cast<int>(left.count())) < 0) continue;
        if (fds[0].fd >= 0 && fds[0].revents) {
            const ssize_t n =
                write(fds[0].fd, options.input.data() + written, options.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
                close(fds[0].fd);
                fds[0].fd = -1;
            }
        }
        for (int i = 1; i < 3; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) close(p.fd);
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);

    // The outputs closed (or the deadline passed): the program ends now, if it has not.
    for (;;) {
        const pid_t r = waitpid(pid, &run.waitStatus, run.timedOut ? 0 : WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (r == 0) {
            if (Clock::now() >= deadline) {
                run.timedOut = true;
                kill(-pid, SIGKILL);
            } else {
                usleep(2000);
            }
        }
    }
    if (!run.timedOut && WIFEXITED(run.waitStatus)) run.status = WEXITSTATUS(run.waitStatus);
    return run;
}

// The same with a deadline and an input only.
inline ProgramRun runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                             const std::string& input = "") {
    RunOptions options;
    options.limit = limit;
    options.input = input;
    return runProgram(argv, options);
}

}  // namespace zent::test
