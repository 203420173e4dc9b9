#include "zent/pal/library_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

namespace zent::pal {
namespace {

std::string folderOf(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return {};
    std::string p(resolved);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

}  // namespace

std::string libraryFolderOf(const void* address) {
    if (!address) return {};
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return {};
    // The program itself has an empty name in the link map (dli_fname is then whatever argv[0]
    // was, possibly relative): the kernel's link names the program exactly.
    if (!map || !map->l_name || !*map->l_name) {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        return folderOf(std::string(buf, size_t(n)));
    }
    return folderOf(map->l_name);
}

}  // namespace zent::pal
