// Stands in for the output switcher in the start-up test: reports how it was started (its
// argument vector and its open descriptors) into the file named by ZENT_TEST_HELPER_REPORT.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

int main(int argc, char** argv) {
    const char* report = getenv("ZENT_TEST_HELPER_REPORT");
    if (!report) return 2;
    std::string fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
            fds += (fds.empty() ? "" : " ") + std::string(e->d_name);
        }
        closedir(dir);
    }
    std::string text =
        "argc=" + std::to_string(argc) + "\nargv0=" + (argc > 0 ? argv[0] : "") + "\nfds=" + fds + "\n";
    // Written whole, then renamed: the test never reads half a report.
    std::string temp = std::string(report) + ".part";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f) return 3;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return rename(temp.c_str(), report) == 0 ? 0 : 4;
}
