#include "zent/base/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace zent::base {

int makeFolders(std::string_view path, mode_t mode, bool backslashSeparates) {
    std::string prefix;
    prefix.reserve(path.size());
    for (char c : path) {
        prefix += c;
        if (c != '/' && !(backslashSeparates && c == '\\')) continue;
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) continue;
        // Someone else may create the same folder meanwhile: that is success too.
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

}  // namespace zent::base
