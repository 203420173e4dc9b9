// The console's progress bar, phone-number check and folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Console.h"
#include "EnvGuard.h"
#include "TempDir.h"

using namespace zent::console;

// The eighths are exact halves in percent and pin the rounding to the even neighbour: 12.5 gives
// 12, 37.5 gives 38 and 62.5 gives 62. Cells are cut, not rounded: 3 of 8 is 18.75 cells and shows
// 18.
TEST(ConsoleProgressBar, PercentAndCells) {
    struct Case {
        int done, total;
        const char* percent;
        int cells;
    } cases[] = {
        {1, 3, "33", 16}, {2, 3, "67", 33},  {1, 8, "12", 6}, {3, 8, "38", 18},
        {5, 8, "62", 31}, {2, 2, "100", 50}, {0, 5, "0", 0},  {0, 1, "0", 0},
    };
    for (auto& c : cases) {
        std::string want = "上传进度:[" + std::to_string(c.done) + "/" + std::to_string(c.total) + "][ " +
                           c.percent + "% ]:[" + std::string(c.cells, '#') + std::string(50 - c.cells, ' ') +
                           "]\r";
        EXPECT_EQ(progressText(c.done, c.total), want) << c.done << "/" << c.total;
    }
}

TEST(ConsolePhoneNumber, ExactlyOneOrMoreDigits) {
    for (const char* ok : {"0", "13800138000", "0000"}) EXPECT_TRUE(isPhoneAvailable(ok)) << ok;
    // The full-width digits look like a number but are other characters than 0 to 9, so they are
    // refused.
    for (const char* bad : {"", "abc", "138a", "+86", "１３８", "13 8", "-1", "1.0"}) {
        EXPECT_FALSE(isPhoneAvailable(bad)) << bad;
    }
    // A word far longer than any regex engine's recursion would survive.
    std::string longWord(10'000'000, '5');
    EXPECT_TRUE(isPhoneAvailable(longWord));
    // Only the last of ten million characters changes, so the check has to read the word to its
    // end.
    longWord.back() = 'x';
    EXPECT_FALSE(isPhoneAvailable(longWord));
}

class ConsoleFolders : public ::testing::Test {
protected:
    void SetUp() override {
        home = tmp.path();
        // Both XDG variables are removed so that the folders of whoever runs the tests cannot
        // change the expected paths.
        env.set("HOME", home);
        env.unset("XDG_CONFIG_HOME");
        env.unset("XDG_DOCUMENTS_DIR");
    }
    zent::test::EnvGuard env;
    zent::test::TempDir tmp{"zent-console"};
    std::string home;
};

TEST_F(ConsoleFolders, UnderHomeByDefault) {
    EXPECT_EQ(getLogPath(), home + "/Documents/Zentrok/Quorvane/Log/");
    EXPECT_EQ(getCrashPath(), home + "/Library/Application Support/Lumeret/Crashpad/completed/");
}

TEST_F(ConsoleFolders, LogsFollowTheUsersDocumentsFolder) {
    std::filesystem::create_directories(home + "/.config");
    // $HOME is written to the file as it stands; the path expected below shows that it must be
    // expanded on reading. The crash folder depends on HOME alone and does not move.
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(getLogPath(), home + "/Dokumente/Zentrok/Quorvane/Log/");
    EXPECT_EQ(getCrashPath(), home + "/Library/Application Support/Lumeret/Crashpad/completed/");
}
