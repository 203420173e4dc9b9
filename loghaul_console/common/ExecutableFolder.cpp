/*
 * Reads the /proc/self/exe link and cuts the path at its last separator; a failed read gives an
 * empty string.
 */
#include "ExecutableFolder.h"

#include <unistd.h>

#include <string>

std::string getExecutableFolder() {
    char buf[1024] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(0, sep);
}
