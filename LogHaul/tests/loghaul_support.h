// Small helpers shared by the log upload tests: files, a Python oracle, a program run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "EnvGuard.h"
#include "TempDir.h"

extern char** environ;

namespace zent::test {

inline void writeBytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Deterministic bytes that compress somewhat, like a log.
inline std::string sampleBytes(size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (i % 7 == 0) ? static_cast<char>(x >> 24) : "INFO log line\n"[i % 14];
    }
    return s;
}

// Runs a Python 3 program with a file argument and returns its standard output.
inline std::string runPython(const std::string& program, const std::string& argPath) {
    TempDir dir;
    std::string script = dir.path() + "/oracle.py";
    writeBytes(script, program);
    std::string cmd = "python3 '" + script + "' '" + argPath + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("popen");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

struct ProgramRun {
    std::string out, err;
    int status = -1;  // exit status, or -1 when it did not exit normally
};

// Runs argv with only the given environment (plus what sanitizers need), feeding input and
// collecting both outputs; killed after a generous deadline. beforeExec, when given, runs in the
// child just before the program is started (it must be async-signal-safe).
inline ProgramRun runProgram(std::vector<std::string> argv, const std::vector<std::string>& envIn,
                             const std::string& input, void (*beforeExec)() = nullptr) {
    std::vector<std::string> env = envIn;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        for (const char* keep :
             {"PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="}) {
            if (v.rfind(keep, 0) == 0) env.push_back(v);
        }
    }
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    pid_t pid = -1;
    int rc = 0;
    if (beforeExec != nullptr) {
        pid = fork();
        if (pid == 0) {
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
            beforeExec();
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        rc = pid < 0 ? errno : 0;
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // The program may end without reading; what it printed still tells.
    }
    close(in[1]);

    ProgramRun run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    if (open > 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace zent::test
