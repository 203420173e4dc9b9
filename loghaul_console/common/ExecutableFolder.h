// The console's own addition to its copy of the common file helpers.
#pragma once

#include <string>

// The running program's folder, without the final separator; the whole path when it holds none.
std::string getExecutableFolder();
