// The shared helpers: folders and their modes, the clock and the sleep, the text checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "zent/base/clock.h"
#include "zent/base/folders.h"
#include "zent/base/text.h"

using zent::test::TempDir;

namespace {

// False for a missing path as well as for a plain file, so one check covers both.
bool isFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// missing path gives 0, which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The process's umask for one test, put back afterwards.
struct UmaskGuard {
    // umask() sets the new mask and returns the old one in the same call. The mask belongs to the
    // whole process, so it must be put back even when an ASSERT leaves the test early; the
    // destructor sees to that.
    explicit UmaskGuard(mode_t mask) : old(umask(mask)) {}
    ~UmaskGuard() { umask(old); }
    mode_t old;
};

}  // namespace

TEST(BaseFolders, CreatesEachFolderThatEndsAtASeparator) {
    TempDir dir;
    struct Case {
        const char* path;
        bool backslash;
        const char* made;     // exists as a folder afterwards
        const char* notMade;  // does not exist afterwards
    } cases[] = {
        {"a/b/", false, "a/b", nullptr},
        {"c/d", false, "c", "c/d"},  // d names a file
        {"e//f/", false, "e/f", nullptr},
        // On this system a backslash is part of a name: separating there makes a folder "g\\".
        {"g\\h/", true, "g\\", nullptr},
        {"i\\j/", false, "i\\j", "i\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // For "e//f/" the prefixes tried are "e/", "e//" and "e//f/"; the second already exists
        // and is passed over. With backslashes separating, "g\\h/" gives "g\\" and then "g\\h/",
        // two folders side by side.
        EXPECT_EQ(zent::base::makeFolders(dir.path() + "/" + c.path, 0775, c.backslash), 0);
        EXPECT_TRUE(isFolder(dir.path() + "/" + c.made));
        if (c.notMade) {
            EXPECT_FALSE(isFolder(dir.path() + "/" + c.notMade));
        }
    }
    // Everything there already: nothing to do, still success.
    EXPECT_EQ(zent::base::makeFolders(dir.path() + "/a/b/", 0775), 0);
}

TEST(BaseFolders, KeepsTheModeItIsGiven) {
    // With mask 022 the mode 0775 becomes 0755, while 0700 has no bits to lose.
    UmaskGuard mask(022);
    TempDir dir;
    ASSERT_EQ(zent::base::makeFolders(dir.path() + "/private/inner/", 0700), 0);
    ASSERT_EQ(zent::base::makeFolders(dir.path() + "/shared/", 0775), 0);
    EXPECT_EQ(modeOf(dir.path() + "/private"), 0700u);
    EXPECT_EQ(modeOf(dir.path() + "/private/inner"), 0700u);
    EXPECT_EQ(modeOf(dir.path() + "/shared"), 0755u);
}

TEST(BaseFolders, AFileInTheWayFails) {
    TempDir dir;
    std::ofstream(dir.path() + "/plain") << "x";
    // mkdir on "plain/" reports that the name exists, which counts as made. The failure comes one
    // step later, at "plain/sub/", because a file cannot hold a folder.
    EXPECT_EQ(zent::base::makeFolders(dir.path() + "/plain/sub/", 0775), -1);
    EXPECT_FALSE(isFolder(dir.path() + "/plain/sub"));
}

TEST(BaseClock, EpochMillisIsTheSystemClock) {
    using namespace std::chrono;
    // All three readings drop the fraction of a millisecond, so the middle one may equal either
    // neighbour but not lie outside them, as long as the clock is not set back meanwhile.
    const int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const int64_t ms = zent::base::epochMillis();
    const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
}

namespace {
// Does nothing, but has to be installed: by default SIGALRM ends the process, and an ignored
// signal would not interrupt the sleep.
void onAlarm(int) {}
}  // namespace

// A signal that lands during the sleep must not shorten it.
TEST(BaseClock, SleepLastsThroughASignal) {
    struct sigaction action {};
    action.sa_handler = onAlarm;  // no SA_RESTART: the signal interrupts nanosleep
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 20 * 1000;
    // The timer repeats every 20 ms, so about seven signals land in the 150 ms sleep. The
    // remaining time has to be carried over again and again, not just once.
    timer.it_interval.tv_usec = 20 * 1000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    zent::base::sleepMillis(150);
    const auto slept = std::chrono::steady_clock::now() - start;

    // An all-zero value disarms the timer. This comes before the old handler is restored, since a
    // late signal could otherwise meet the default action and end the test program.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    // Only a lower bound: a busy machine may wake the thread later.
    EXPECT_GE(slept, std::chrono::milliseconds(150));

    const auto zeroStart = std::chrono::steady_clock::now();
    zent::base::sleepMillis(0);
    zent::base::sleepMillis(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - zeroStart, std::chrono::milliseconds(50));
}

TEST(BaseText, HexDigits) {
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(zent::base::hexDigitValue(digits[i]), values[i]) << digits[i];
    // Holds the neighbours of the valid ranges, such as '/' before '0', ':' after '9', '@' before
    // 'A' and '`' before 'a'. The explicit length keeps the bytes after the embedded zero; 11 also
    // takes in the literal's own terminator.
    for (char c : std::string("gG/:@`x \0\xff", 11)) EXPECT_EQ(zent::base::hexDigitValue(c), -1) << int(c);
}

TEST(BaseText, PhoneNumberIsDigitsOnlyWithNoLengthLimit) {
    for (const char* ok : {"0", "13800138000", "007"}) EXPECT_TRUE(zent::base::isPhoneNumber(ok)) << ok;
    // The wide digits are several bytes each in UTF-8, none of them in '0' to '9', so they are
    // refused like letters.
    for (const char* bad : {"", "138 0013", "+86138", "12a", "１２３", "12/../x", "1\n"}) {
        EXPECT_FALSE(zent::base::isPhoneNumber(bad)) << bad;
    }
    // The literal is split so that the 3 does not become part of the octal escape. The length of 4
    // carries the zero byte into the check.
    EXPECT_FALSE(
        zent::base::isPhoneNumber(std::string("12\0"
                                              "3",
                                              4)));
    EXPECT_TRUE(zent::base::isPhoneNumber(std::string(5'000'000, '7')));
    // The only wrong character is the last one, so the check has to read the whole text.
    EXPECT_FALSE(zent::base::isPhoneNumber(std::string(5'000'000, '7') + "x"));
}

TEST(BaseText, KeyValueLines) {
    using Lines = std::vector<std::pair<std::string, std::string>>;
    // One text for both modes. Comment lines are skipped in either, even with blanks before the
    // '#', and "key=a=b" keeps its second '=' in the value. The first line ends in CR LF, so its
    // carriage return stays in the value when nothing is trimmed.
    const std::string text =
        "server = http://h \r\n"
        "# comment=ignored\n"
        "   #indented=also ignored\n"
        "no equals sign\n"
        "\n"
        "key=a=b\n"
        " spaced key =  v \n"
        "empty=\n"
        "last=without line end";
    EXPECT_EQ(zent::base::parseKeyValueLines(text, true), (Lines{{"server", "http://h"},
                                                                 {"key", "a=b"},
                                                                 {"spaced key", "v"},
                                                                 {"empty", ""},
                                                                 {"last", "without line end"}}));
    // Untrimmed: blanks belong to the key and the value.
    EXPECT_EQ(zent::base::parseKeyValueLines(text, false), (Lines{{"server ", " http://h \r"},
                                                                  {"key", "a=b"},
                                                                  {" spaced key ", "  v "},
                                                                  {"empty", ""},
                                                                  {"last", "without line end"}}));
    EXPECT_TRUE(zent::base::parseKeyValueLines("", true).empty());
}
