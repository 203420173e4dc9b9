// A program started in the background without a shell, for as long as a test needs it: its
// standard input and output may be pipes the test holds, its streams may go to files, and it is
// ended by its own pid (its stop signal, then SIGKILL after a grace time) when the object goes.
//
//   zent::test::ChildOptions o;
//   o.pipeStdout = true;
//   zent::test::ChildProcess server({"python3", script}, o);
//   auto port = server.readLine(30s);  // its first line
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zent::test {

struct ChildOptions {
    // NAME=VALUE entries that replace or add to this process's environment; "NAME=" removes NAME.
    std::vector<std::string> env;
    // When set, the child's whole environment instead.
    std::optional<std::vector<std::string>> wholeEnv;
    bool pipeStdin = false;   // the test writes to stdinFd()
    bool pipeStdout = false;  // the test reads with readLine() or from stdoutFd()
    // Files for the streams that are not pipes; "" keeps this process's own.
    std::string stdinFile, stdoutFile, stderrFile;
    bool truncateFiles = false;  // output files start empty, else they are appended to
    int stopSignal = SIGTERM;
    std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
        start(argv, options);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { end(); }

    // False when it could not be started.
    bool start(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
        if (argv.empty()) return false;
        options_ = options;
        std::vector<std::string> envStrings;
        if (options.wholeEnv) {
            envStrings = *options.wholeEnv;
        } else {
            std::set<std::string> replaced;
            for (const auto& e : options.env) replaced.insert(e.substr(0, e.find('=')));
            for (char** e = environ; *e != nullptr; ++e) {
                const std::string entry = *e;
                if (!replaced.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
            }
            for (const auto& e : options.env) {
                if (e.find('=') != std::string::npos && e.back() != '=') envStrings.push_back(e);
            }
        }
        std::vector<char*> envp, args;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argCopy = argv;
        for (auto& a : argCopy) args.push_back(a.data());
        args.push_back(nullptr);

        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if ((options.pipeStdin && pipe2(in, O_CLOEXEC) != 0) ||
            (options.pipeStdout && pipe2(out, O_CLOEXEC) != 0)) {
            for (int fd : {in[0], in[1], out[0], out[1]})
                if (fd >= 0) close(fd);
            return false;
        }
        const int outputFlags = O_WRONLY | O_CREAT | (options.truncateFiles ? O_TRUNC : O_APPEND);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (options.pipeStdin) {
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        } else if (!options.stdinFile.empty()) {
            posix_spawn_file_actions_addopen(&fa, 0, options.stdinFile.c_str(), O_RDONLY, 0);
        }
        if (options.pipeStdout) {
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        } else if (!options.stdoutFile.empty()) {
            posix_spawn_file_actions_addopen(&fa, 1, options.stdoutFile.c_str(), outputFlags, 0644);
        }
        if (!options.stderrFile.empty())
            posix_spawn_file_actions_addopen(&fa, 2, options.stderrFile.c_str(), outputFlags, 0644);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (in[0] >= 0) close(in[0]);
        if (out[1] >= 0) close(out[1]);
        in_ = in[1];
        out_ = out[0];
        status_.reset();
        buffer_.clear();
        if (rc != 0) {
            closeStdin();
            closeStdout();
            pid_ = -1;
            return false;
        }
        pid_ = pid;
        return true;
    }

    bool started() const { return pid_ > 0; }
    // -1 once it has been waited for (or never started).
    pid_t pid() const { return pid_; }
    int stdinFd() const { return in_; }
    int stdoutFd() const { return out_; }
    void closeStdin() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    void closeStdout() {
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    // The next line of its standard output (without its end), waited for at most limit; nullopt at
    // the deadline or at the output's end.
    std::optional<std::string> readLine(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (out_ < 0 || left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Waits for it to end: its exit status (128 + signal when a signal ended it), or nullopt at the
    // deadline.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return status_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(pid_.load(), &status, WNOHANG);
            if (r == pid_.load()) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }

    // Its input closes, then the stop signal; SIGKILL when it has not ended within the grace time.
    std::optional<int> end() { return end(options_.stopGrace); }
    std::optional<int> end(std::chrono::milliseconds grace) {
        closeStdin();
        if (pid_ > 0) {
            kill(pid_, options_.stopSignal);
            if (!wait(grace)) {
                kill(pid_, SIGKILL);
                wait(std::chrono::seconds(10));
            }
        }
        closeStdout();
        return status_;
    }

private:
    ChildOptions options_;
    std::atomic<pid_t> pid_{-1};  // read by a test's own reader threads too
    int in_ = -1, out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace zent::test
