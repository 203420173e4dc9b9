// What the capture benchmarks need to run against a private sound server: the checkout's folder,
// programs run without a shell, and the test support's server scripts.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace benchsound {

// The checkout, as the build wrote it beside the test programs.
inline std::string sourceDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe(buf, size_t(n > 0 ? n : 0));
    std::ifstream in(exe.substr(0, exe.rfind('/')) + "/../tests-bin/zent_paths.txt");
    std::string line;
    std::getline(in, line);
    return line;
}

// Starts a program (no shell), its standard output into a file; -1 when it could not start.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutFile = "/dev/null") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Its exit status; -1 when it did not start or did not exit.
inline int wait(pid_t pid) {
    int status = 0;
    if (pid <= 0) return -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private server ("pulse" or "pipewire") of the test support's scripts, stopped by stop(); on
// start, PULSE_SERVER names it and XDG_CONFIG_HOME is its folder (the capture's preference file).
class Server {
public:
    bool start(const std::string& kind) {
        script_ = sourceDir() + "/tests/support/" + kind + "-test-daemon";
        char outName[] = "/tmp/zent-bench-server-XXXXXX";
        int fd = mkstemp(outName);
        if (fd < 0) return false;
        close(fd);
        // A desktop's PulseAudio shares memory with its clients; the tests' servers do not.
        std::vector<std::string> args{"/bin/bash", script_, "start", "--owner", std::to_string(getpid())};
        if (kind == "pulse") args.push_back("--shm");
        const int rc = wait(spawn(args, outName));
        std::string address;
        std::ifstream in(outName);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("PULSE_SERVER=", 0) == 0) address = line.substr(13);
            if (line.rfind("PULSE_TEST_DAEMON_DIR=", 0) == 0) dir_ = line.substr(22);
        }
        unlink(outName);
        if (rc != 0 || address.empty()) return false;
        setenv("PULSE_SERVER", address.c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        return true;
    }
    void stop() {
        if (!dir_.empty()) wait(spawn({"/bin/bash", script_, "stop", dir_}));
        dir_.clear();
    }
    const std::string& dir() const { return dir_; }

private:
    std::string script_, dir_;
};

}  // namespace benchsound
