// The folder of the shared object that holds an address.
#include "zent/pal/library_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "TestPaths.h"

extern "C" const void* zentLibraryProbeAddress();

namespace {

int localFunction() { return 1; }
int localData = 0;

std::string canonical(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

TEST(LibraryFolderOf, NamesTheObjectThatHoldsTheAddress) {
    std::string programFolder = canonical(zent::test::testBinDir());
    ASSERT_FALSE(programFolder.empty());
    // Code and data of the program itself.
    EXPECT_EQ(zent::pal::libraryFolderOf(reinterpret_cast<const void*>(&localFunction)), programFolder);
    EXPECT_EQ(zent::pal::libraryFolderOf(&localData), programFolder);
    // Code of a library in another folder: that folder, not the program's.
    EXPECT_EQ(zent::pal::libraryFolderOf(zentLibraryProbeAddress()), programFolder + "/probe-lib");
    // An address in no loaded object.
    EXPECT_EQ(zent::pal::libraryFolderOf(nullptr), "");
    EXPECT_EQ(zent::pal::libraryFolderOf(reinterpret_cast<const void*>(uintptr_t(16))), "");
}

}  // namespace
