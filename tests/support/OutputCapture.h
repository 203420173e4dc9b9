// Collects what the process writes to standard output or standard error (every thread's writes)
// through a pipe, which no file size limit can cut short; text() puts the stream back and returns
// what was written meanwhile.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace zent::test {

class OutputCapture {
public:
    explicit OutputCapture(int fd = STDERR_FILENO) : fd_(fd) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        flush();
        saved_ = dup(fd_);
        dup2(fds[1], fd_);
        close(fds[1]);
        reader_ = std::thread([this, in = fds[0]] {
            char buf[4096];
            for (ssize_t n; (n = read(in, buf, sizeof buf)) != 0;) {
                if (n > 0) text_.append(buf, static_cast<size_t>(n));
            }
            close(in);
        });
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    ~OutputCapture() { text(); }

    std::string text() {
        if (saved_ >= 0) {
            flush();
            dup2(saved_, fd_);  // the pipe's last write end goes: the reader sees its end
            close(saved_);
            saved_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        return text_;
    }

private:
    void flush() {
        if (fd_ == STDOUT_FILENO) std::fflush(stdout);
        if (fd_ == STDERR_FILENO) std::fflush(stderr);
    }

    int fd_;
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

}  // namespace zent::test
