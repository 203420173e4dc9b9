// Plays the host application for outswitcher's tests: starts the program named by the first
// argument as the capture library does (fork, then exec with the one argument "zENTROK Out
// Switcher"), writes the child's pid on standard output, and lives until its standard input
// reaches its end. With a second argument, the child runs as that user and group id first.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [UID]\n", argv[0]);
        return 2;
    }
    const long uid = argc > 2 ? std::strtol(argv[2], nullptr, 10) : -1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                         setuid(static_cast<uid_t>(uid)) != 0)) {
            _exit(126);
        }
        char name[] = "zENTROK Out Switcher";
        char* childArgv[] = {name, nullptr};
        execv(argv[1], childArgv);
        _exit(127);
    }
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);
    char buf[64];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    return 0;
}
