/*
 * Checks file-name splitting and the helpers that create, read, write, list and delete files, in
 * their narrow and wide-string forms. The name functions run from one table whose expected values
 * serve both forms. The disk helpers run through a fixture whose boolean parameter picks the form,
 * so each parameterized test body runs twice. Files are made in temporary folders; paths under
 * /proc stand for places where creation must fail. The permission check needs a child process,
 * because dropping user rights cannot be undone in the test process itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "common/FileListing.h"
#include "common/FileUtils.h"
#include "common/FileUtilsWide.h"

namespace {

// Widens byte by byte without decoding, so the round trip through N holds only for ASCII text.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string N(const std::wstring& s) { return std::string(s.begin(), s.end()); }

// A missing path also gives false, so a false result does not tell "absent" from "not a folder".
bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Each name case runs through the narrow and the wide family; both must agree.
TEST(FileNames, NarrowAndWideFamiliesAgree) {
    // The last dot after the last separator starts the extension: "a.tar.gz" splits into "a.tar"
    // and ".gz". The path keeps its trailing separator, and both path and simple name are empty
    // when the input has no separator.
    struct Case {
        std::string in, withoutExt, ext, path, simple, appended;
    } cases[] = {
        {"a.tar.gz", "a.tar", ".gz", "", "", "a.tar_1.gz"},
        {"noext", "", "", "", "", "_1"},
        {"", "", "", "", "", "_1"},
        {"/tmp/docs/a.txt", "/tmp/docs/a", ".txt", "/tmp/docs/", "a.txt", "/tmp/docs/a_1.txt"},
        {"C:\\x\\y.txt", "C:\\x\\y", ".txt", "C:\\x\\", "y.txt", "C:\\x\\y_1.txt"},
        {"mixed/a\\b.c", "mixed/a\\b", ".c", "mixed/a\\", "b.c", "mixed/a\\b_1.c"},
        // A dot in a folder name is not an extension.
        {"/tmp/v1.2/readme", "", "", "/tmp/v1.2/", "readme", "_1"},
        {"dir/", "", "", "dir/", "", "_1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(getFileNameWithoutExt(c.in), c.withoutExt);
        EXPECT_EQ(getFileExt(c.in), c.ext);
        EXPECT_EQ(getFilePath(c.in), c.path);
        EXPECT_EQ(getFileSimpleName(c.in), c.simple);
        EXPECT_EQ(appendFileName(c.in, "_1"), c.appended);
        EXPECT_EQ(N(getFileNameWithoutExtW(W(c.in))), c.withoutExt);
        EXPECT_EQ(N(getFileExtW(W(c.in))), c.ext);
        EXPECT_EQ(N(getFilePathW(W(c.in))), c.path);
        EXPECT_EQ(N(getFileSimpleNameW(W(c.in))), c.simple);
        EXPECT_EQ(N(appendFileNameW(W(c.in), L"_1")), c.appended);
        // Replacing works only on a name that has an extension: "a.tar.gz" becomes "a.tar.mp3",
        // while "noext" gives an empty string.
        const std::string changed = c.ext.empty() ? "" : c.withoutExt + ".mp3";
        EXPECT_EQ(changeFileNameExt(c.in, ".mp3"), changed);
        EXPECT_EQ(N(changeFileNameExtW(W(c.in), L".mp3")), changed);
    }
    EXPECT_TRUE(isPathWithSlash("a/"));
    EXPECT_TRUE(isPathWithSlash("a\\"));
    EXPECT_FALSE(isPathWithSlash("a"));
    EXPECT_FALSE(isPathWithSlash(""));
    EXPECT_TRUE(isPathWithSlashW(L"a/"));
    EXPECT_FALSE(isPathWithSlashW(L""));
}

// The file helpers, run once through the narrow family and once through the wide one.
class FileHelpers : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { dir_ = tmp_.path(); }
    bool wide() const { return GetParam(); }
    int mk(const std::string& p) { return wide() ? mkDirsW(W(p).c_str()) : mkDirs(p.c_str()); }
    // The size is passed explicitly, so data with embedded NUL bytes is written whole.
    int write(const std::string& data, const std::string& p, bool append) {
        return wide() ? buf2FileW(data.data(), static_cast<unsigned>(data.size()), W(p).c_str(), append)
                      : buf2File(data.data(), static_cast<unsigned>(data.size()), p.c_str(), append);
    }
    std::string read(const std::string& p, bool nul) {
        return wide() ? file2StdStringW(W(p).c_str(), nul) : file2StdString(p.c_str(), nul);
    }
    bool exists(const std::string& p) { return wide() ? isFileExistW(W(p).c_str()) : isFileExist(p.c_str()); }
    long size(const std::string& p) { return wide() ? getFileSizeW(W(p).c_str()) : getFileSize(p.c_str()); }
    int reset(const std::string& p) { return wide() ? resetFileW(W(p).c_str()) : resetFile(p.c_str()); }
    zent::test::TempDir tmp_{"zent-files"};
    std::string dir_;
};

TEST_P(FileHelpers, MkDirsCreatesFoldersEndingAtSeparators) {
    EXPECT_EQ(mk(dir_ + "/a/b/"), 0);
    EXPECT_TRUE(isDir(dir_ + "/a/b"));
    // Without a closing separator the last component counts as a file name: "/c/d" creates only
    // "c".
    EXPECT_EQ(mk(dir_ + "/c/d"), 0);
    EXPECT_TRUE(isDir(dir_ + "/c"));
    EXPECT_FALSE(isDir(dir_ + "/c/d"));
    EXPECT_EQ(mk(dir_ + "/a/b/"), 0) << "existing folders are fine";
    // Longer than the old 256-byte limit but within PATH_MAX.
    std::string deep = dir_;
    while (deep.size() < 600) deep += "/0123456789abcdef";
    // Each component has 16 characters, so only the total length is put to the test, not the limit
    // on a single name.
    EXPECT_EQ(mk(deep + "/"), 0);
    EXPECT_TRUE(isDir(deep));
    EXPECT_EQ(mk(std::string(5000, 'x') + "/"), -1);
    // procfs refuses new folders even to root, so this fails whoever runs the test.
    EXPECT_EQ(mk("/proc/zent-no-such/x/"), -1);
}

TEST_P(FileHelpers, WriteAppendReadAndReset) {
    const std::string file = dir_ + "/new/folder/f.bin";
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(size(file), -1);
    // The explicit length 3 keeps the NUL, which a plain literal would lose; with "cd" appended
    // the file holds 5 bytes.
    EXPECT_EQ(write(std::string("ab\0", 3), file, true), 0) << "missing file: folders and file are created";
    EXPECT_EQ(write("cd", file, true), 0);
    EXPECT_EQ(read(file, false), std::string("ab\0cd", 5));
    EXPECT_EQ(size(file), 5);
    EXPECT_EQ(write("xyz", file, false), 0) << "without append the file is replaced";
    // With the flag set, one NUL becomes part of the string itself, so three bytes read back as
    // length 4.
    const std::string withNul = read(file, true);
    EXPECT_EQ(withNul, std::string("xyz\0", 4));
    EXPECT_EQ(reset(file), 0);
    EXPECT_EQ(size(file), 0);
    EXPECT_EQ(read(file, true), "") << "an empty file gives an empty text either way";
    EXPECT_EQ(read(dir_ + "/missing", false), "");
    EXPECT_EQ(write("x", "/proc/zent-no-such/f", false), -1) << "an open failure is not success";
    EXPECT_EQ(reset("/proc/zent-no-such/f"), -1);
}

INSTANTIATE_TEST_SUITE_P(NarrowAndWide, FileHelpers, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wide" : "Narrow"; });

// Run as an unprivileged user: root reads everything, so as root this would prove nothing.
TEST(FileHelpersPermissions, UnreadableFileExistsAndAppendKeepsIt) {
    zent::test::TempDir tmp("zent-files");
    const std::string dir = tmp.path();
    const std::string file = dir + "/secret.txt";
    ASSERT_EQ(buf2File("keep", 4, file.c_str(), false), 0);
    // The child may run as another user and must be able to pass through this folder to reach the
    // file.
    chmod(dir.c_str(), 0777);
    chmod(file.c_str(), 0222);  // writable, not readable
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, since after setuid the process may no longer change it. Each exit
        // code names the step that failed: 3 for dropping rights, 1 for existence, 2 for
        // appending. _exit skips destructors and exit handlers, which belong to the parent.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        if (!isFileExist(file.c_str())) _exit(1);
        if (buf2File("+more", 5, file.c_str(), true) != 0) _exit(2);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Gives reading back, so that a parent not running as root can check the content.
    chmod(file.c_str(), 0644);
    EXPECT_EQ(file2StdString(file.c_str(), false), "keep+more");
}

TEST(FileHelpersListing, ListsFullPathsAndSkipsDotNames) {
    zent::test::TempDir tmp("zent-files");
    const std::string dir = tmp.path();
    for (const char* name : {"b.log", "a.txt", ".hidden"})
        buf2File("x", 1, (dir + "/" + name).c_str(), false);
    mkDirs((dir + "/sub/").c_str());
    auto files = getFilesInDirA(dir);
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{dir + "/a.txt", dir + "/b.log", dir + "/sub"}));
    EXPECT_TRUE(getFilesInDirA(dir + "/missing").empty());
    EXPECT_TRUE(deleteFile(dir + "/a.txt"));
    EXPECT_FALSE(deleteFile(dir + "/a.txt"));
}

TEST(FileHelpersMisc, WorkingDirectoryAndWideOpen) {
    zent::test::TempDir tmp("zent-files");
    const std::string dir = tmp.path();
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working directory is shared by the whole process, so it is put back below before other
    // work goes on.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(getCurrProgramDir(), dir);
    EXPECT_EQ(N(getCurrProgramDirW()), dir);
    ASSERT_EQ(chdir(old), 0);
    const std::wstring name = W(dir) + L"/\u4e2d\u6587.txt";
    FILE* f = wfopen(name.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    fputs("hi", f);
    fclose(f);
    // These bytes are the UTF-8 form of the two wide characters above, so finding the file proves
    // how wfopen encodes names.
    EXPECT_EQ(file2StdString((dir + "/\xe4\xb8\xad\xe6\x96\x87.txt").c_str(), false), "hi");
    // Opening for reading fails with null because the parent folder does not exist.
    EXPECT_EQ(wfopen((W(dir) + L"/missing/x").c_str(), L"rb"), nullptr);
}
