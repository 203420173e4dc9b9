// Where our own installed files are: the folder of the shared library (or program) that holds a
// given address. Helpers installed beside a library are found from here, never from the working
// directory or from the host program's location.
#pragma once

#include <string>

namespace zent::pal {

// The folder (absolute, symbolic links resolved, no trailing '/') of the shared object that
// contains `address`: a shared library, or the program itself for an address in the program.
// Empty when the address lies in no loaded object.
std::string libraryFolderOf(const void* address);

}  // namespace zent::pal
