// Which files a batch picks up, in what order, where each goes, and what counts as the server's
// confirmation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "UploadFlow.h"
#include "loghaul_support.h"

using namespace zent::loghaul;
using zent::test::TempDir;
using zent::test::writeBytes;

TEST(LoghaulListing, CandidateNamesAndPools) {
    struct Case {
        const char* name;
        bool candidate;
        bool crashPool;
    } cases[] = {
        {"app.log.INFO.20261217-101010.1234", true, false},
        {"app.log.INFO.20261217.log", true, true},  // holds ".log.INFO." and ends in ".log"
        {"0f3c.dmp", true, true},
        {"0f3c.dmp.bak", true, false},  // ".dmp" inside, another extension
        {"app.log", false, true},
        {"app.log.WARNING.1", false, false},
        {"notes.txt", false, false},
        {"dmp", false, false},
    };
    // The two questions are independent. "app.log" is not picked up, yet its name would map to the
    // crash pool, while "0f3c.dmp.bak" is picked up for the ".dmp" inside but its last extension
    // sends it to the other pool.
    for (auto& c : cases) {
        EXPECT_EQ(fileNameFilter(c.name), c.candidate) << c.name;
        EXPECT_EQ(goesToCrashPool(c.name), c.crashPool) << c.name;
    }
    // The suffix starts at the last dot and includes it. A name without a dot has none, which is
    // why plain "dmp" does not count as a crash file.
    EXPECT_EQ(getFileSuffix("noext"), "");
    EXPECT_EQ(getFileSuffix("a.b.dmp"), ".dmp");
}

TEST(LoghaulListing, OnlyRegularFilesInAlphabeticalOrder) {
    TempDir dir;
    std::string f = dir.folder("logs");
    // Written out of order, so that the expected list cannot result from the order of creation.
    writeBytes(f + "b.log.INFO.2", "b");
    writeBytes(f + "a.log.INFO.1", "a");
    writeBytes(f + "c.dmp", "c");
    writeBytes(f + "readme.txt", "x");
    // These three names pass the name filter, so only the file type can exclude them. The link
    // points to a regular file and is still left out, which means that links are not followed.
    mkdir((f + "dir.log.INFO.x").c_str(), 0755);
    ASSERT_EQ(mkfifo((f + "fifo.dmp").c_str(), 0644), 0);
    ASSERT_EQ(symlink((f + "a.log.INFO.1").c_str(), (f + "link.dmp").c_str()), 0);
    std::vector<std::string> want = {f + "a.log.INFO.1", f + "b.log.INFO.2", f + "c.dmp"};
    EXPECT_EQ(getDirLogsPath(f), want);
    // A missing folder and an empty path both give an empty list, not an error.
    EXPECT_TRUE(getDirLogsPath(dir.path() + "/missing/").empty());
    EXPECT_TRUE(getDirLogsPath("").empty());
}

TEST(LoghaulListing, MostRecentlyChangedFirstEqualTimesInListingOrder) {
    // Listing order: the log folder's files, then the crash folder's.
    std::vector<SortEntry> entries = {
        {"logs/a", true, 200},  {"logs/b", false, 0},   {"logs/c", true, 100},
        {"crash/d", true, 300}, {"crash/e", true, 200}, {"crash/f", false, 0},
    };
    // "logs/a" and "crash/e" share the time 200 and keep their listing order, as do the two
    // entries without a time at the end. This needs a stable sort.
    const std::vector<std::string> want = {"crash/d", "logs/a", "crash/e", "logs/c", "logs/b", "crash/f"};
    EXPECT_EQ(sortedByChangeTime(entries), want);
    EXPECT_TRUE(sortedByChangeTime({}).empty());
}

// The listing merges both folders and orders them by the files' own status-change times.
TEST(LoghaulListing, BothFoldersSortedByTheirFilesChangeTimes) {
    TempDir dir;
    std::string logs = dir.folder("logs");
    std::string crashes = dir.folder("crashes");
    const std::vector<std::string> listed = {logs + "a.log.INFO.1", logs + "b.log.INFO.2", crashes + "c.dmp",
                                             crashes + "d.dmp"};
    for (const auto& p : listed) writeBytes(p, "x");
    // A modification time far from the change time: the order must not follow it.
    timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    // Setting a time also updates the file's status-change time, so this must come before the stat
    // calls that collect the expected values.
    ASSERT_EQ(utimensat(AT_FDCWD, listed[1].c_str(), times, 0), 0);
    std::vector<SortEntry> entries;
    for (const auto& p : listed) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        entries.push_back({p, true, st.st_ctim.tv_sec});
    }
    // The expected order comes from sortedByChangeTime because files written this quickly often
    // share a second, and a fixed list would then be wrong.
    EXPECT_EQ(getDirLogsSortedPath(logs, crashes), sortedByChangeTime(entries));
}

// Standard sorting needs a strict weak ordering: an entry must not come before itself, and two
// unreadable ones must not come before each other.
TEST(LoghaulListing, UnreadableStatusSortsLastAndTheOrderIsStrict) {
    SortEntry newer{"n", true, 200}, older{"o", true, 100}, unknown{"u", false, 0}, unknown2{"v", false, 0};
    EXPECT_TRUE(FileCompare(newer, older));
    EXPECT_FALSE(FileCompare(older, newer));
    EXPECT_TRUE(FileCompare(older, unknown));
    EXPECT_FALSE(FileCompare(unknown, older));
    EXPECT_FALSE(FileCompare(unknown, unknown2));
    EXPECT_FALSE(FileCompare(unknown2, unknown));
    EXPECT_FALSE(FileCompare(newer, newer));
}

TEST(LoghaulConfirmation, FirstFieldWithSixZerosAtNineToFourteen) {
    // In a confirming answer "abcdefghi" fills positions 0 to 8 and the zeros 9 to 14, so the
    // first field needs at least 15 characters. What follows the zeros or the first comma does not
    // matter. The explicit length 17 keeps the NUL byte and the character after it in the string.
    struct Case {
        std::string answer;
        bool confirms;
    } cases[] = {
        {"abcdefghi000000", true},
        {"abcdefghi000000,anything", true},
        {"abcdefghi000000xyz,more", true},
        {"abcdefghi00000", false},  // 14 characters
        {"abcdefghi00000,0", false},
        {"abcdefgh", false},
        {"", false},
        {",abcdefghi000000", false},
        {"abcdefghi000001", false},
        {std::string("abcdefghi000000\0x", 17), true},
    };
    for (auto& c : cases) EXPECT_EQ(isConfirmation(c.answer), c.confirms) << c.answer;
    // Empty fields are kept, the last one too, and an empty text gives one empty field. The result
    // thus has a first field even for an empty answer.
    EXPECT_EQ(split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
}

TEST(LoghaulDeletion, OnlyTheFileThatWasRead) {
    TempDir dir;
    std::string f = dir.folder("logs");
    writeBytes(f + "a.dmp", "content");
    struct stat st;
    ASSERT_EQ(stat((f + "a.dmp").c_str(), &st), 0);
    // Records which file was read, to be compared with the file found under that name at deletion
    // time.
    FileIdentity id = identityOf(st);
    // The handler takes the folder and the name separately, so the trailing slash is cut off.
    std::string folder = f.substr(0, f.size() - 1);

    // Grown since it was read: kept.
    writeBytes(f + "a.dmp", "content and more");
    EXPECT_NE(manualUploadlogResultHandle(folder, "a.dmp", true, id), 0);
    EXPECT_TRUE(zent::test::exists(f + "a.dmp"));

    ASSERT_EQ(stat((f + "a.dmp").c_str(), &st), 0);
    // Takes a fresh identity of the grown file, so the next two refusals come from the missing
    // confirmation and the missing folder, not from the size. With all conditions met, the last
    // call returns 0 and deletes.
    id = identityOf(st);
    EXPECT_NE(manualUploadlogResultHandle(folder, "a.dmp", false, id), 0);
    EXPECT_NE(manualUploadlogResultHandle(dir.path() + "/gone", "a.dmp", true, id), 0);
    EXPECT_TRUE(zent::test::exists(f + "a.dmp"));
    EXPECT_EQ(manualUploadlogResultHandle(folder, "a.dmp", true, id), 0);
    EXPECT_FALSE(zent::test::exists(f + "a.dmp"));
}

// Only a ".log.INFO." name whose last part is the pid of a process that exists marks a file that
// its writer still has open.
TEST(LoghaulDeletion, WriterStillRunningOnlyForTheLogOfALiveProcess) {
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    // _exit ends the child at once, without running the test program's exit handlers or flushing
    // its copied output buffers.
    if (gone == 0) _exit(0);
    // Reaping the child matters: until then it remains as a zombie whose pid still counts as
    // existing.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string live = std::to_string(getpid());
    const std::string dead = std::to_string(gone);
    struct Case {
        std::string name;
        bool running;
    } cases[] = {
        {"app.host.user.log.INFO.20261217-101010." + live, true},
        {"app.host.user.log.INFO.20261217-101010." + dead, false},
        {"app.log.INFO.20261217-101010", false},  // no pid part
        {"app.log.INFO.20261217-1", false},
        {"crash." + live + ".dmp", false},
        {"crash.dmp." + live, false},  // not a log of the logger
        {"app.log.INFO." + live + "x", false},
        {"app.log.INFO.0", false},  // would address the process group
        {"app.log.INFO.99999999999999999999", false},
        {"app.log.INFO.", false},
    };
    // The last part must be a whole positive number that fits a pid. Trailing letters, an empty
    // part, 0 and a 20-digit number all give false, as does a live pid in a name without
    // ".log.INFO.".
    for (const auto& c : cases) EXPECT_EQ(writerStillRunning(c.name), c.running) << c.name;
}
