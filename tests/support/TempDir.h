// A temporary folder for one test: made fresh under $TMPDIR (else /tmp), removed with all it holds
// when the object goes, also when the test fails an assertion. Nothing runs through a shell.
//
//   zent::test::TempDir dir;                       // e.g. /tmp/zent-test-Ab12Cd
//   std::string logs = dir.folder("Log");          // <dir>/Log/, created
//   writeFile(dir.path() + "/a.txt", ...);
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zent::test {

class TempDir {
public:
    // prefix names the folder ("<prefix>-XXXXXX"), so that a leftover says whose it was.
    explicit TempDir(const std::string& prefix = "zent-test") {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
        path_ = pattern;
    }
    ~TempDir() { remove(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // A folder below this one (intermediate folders too), with a trailing "/".
    std::string folder(const std::string& name) const {
        std::filesystem::create_directories(path_ + "/" + name);
        return path_ + "/" + name + "/";
    }

    // Removes the folder now (the destructor then has nothing left to do).
    void remove() {
        if (path_.empty()) return;
        std::error_code ec;
        // A test may have taken the write or search permission away from a folder it made
        // (a non-root run could not empty it then): give it back first, each folder before it is
        // entered.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
            }
        }
        ec.clear();
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }

private:
    std::string path_;
};

}  // namespace zent::test
