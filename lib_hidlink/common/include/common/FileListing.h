// Listing of a folder's entries.
#pragma once

#include <string>
#include <vector>

#include "common/common_export.h"

// The entries of folder whose names do not begin with '.', in the order the system returns them;
// empty when the folder cannot be opened. This folder's listing (FileListing.cpp) gives each entry
// as the folder, ending in '/', followed by the name; a copy that wants bare names compiles a
// listing of its own in place of it.
ZENT_COMMON_API std::vector<std::string> getFilesInDirA(const std::string& folder);
