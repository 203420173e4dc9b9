// Creating the folders on the way to a path.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace zent::base {

// Creates every missing folder whose path ends at a separator of `path`, with `mode` (less the
// umask): "a/b/" makes a/ and a/b/, "a/b" makes only a/ (b names a file). '/' always separates;
// '\\' too when backslashSeparates. A folder that exists already, or that another process creates
// meanwhile, counts as made. Returns 0, or -1 at the first folder that could not be made.
int makeFolders(std::string_view path, mode_t mode, bool backslashSeparates = false);

}  // namespace zent::base
