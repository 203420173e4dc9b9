/*
 * Lists the direct entries of one folder as full paths, in whatever order readdir yields them; a
 * folder that cannot be opened gives an empty list.
 */
#include "common/FileListing.h"

#include <dirent.h>

#include <string>
#include <vector>

#include "common/FileUtils.h"

std::vector<std::string> getFilesInDirA(const std::string& folder) {
    std::vector<std::string> files;
    std::string dirPath = folder;
    if (!isPathWithSlash(dirPath.c_str())) dirPath += '/';
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) return files;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and ".." along with hidden entries; subfolders stay in.
        if (entry->d_name[0] == '.') continue;
        files.push_back(dirPath + entry->d_name);
    }
    closedir(dir);
    return files;
}
