// A file's whole content as a test reads it back: what a program wrote, a recording, a /proc file.
//
//   EXPECT_EQ(zent::test::readFile(dir.path() + "/out.txt"), "expected\n");
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace zent::test {

// The whole file, or what could be read of it; empty when it cannot be opened. Read with plain
// reads: a /proc file of a process that ends while it is read fails with ESRCH, which a filebuf
// would turn into an exception.
inline std::string readFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace zent::test
