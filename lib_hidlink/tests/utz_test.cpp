/*
 * Checks the utz number, hex, split, UTF-8 and time helpers, and the thread calls qpThread_Go and
 * qpThread_join, mostly by comparing literal input with an exact result. The time tests set TZ
 * through EnvGuard, because parseTimeMs reads its text as local time. The thread tests hand plain
 * functions to qpThread_Go; the detached case shares a static Gate with its thread, and flags
 * under the gate's mutex carry the signals both ways. The failing creation runs in a forked child,
 * so that its lowered limit and changed user never reach the test process.
 */
#include "common/utz.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "EnvGuard.h"
#include "common/qpThread.h"
#include "common/utzStr2long.h"

TEST(Utz, NumbersAndHex) {
    EXPECT_EQ(utz::int2str(-42), "-42");
    // The lowest 64-bit value is built by subtraction, since 9223372036854775808 alone does not
    // fit a long long.
    EXPECT_EQ(utz::long2str(-9223372036854775807LL - 1), "-9223372036854775808");
    EXPECT_EQ(utz::float2str(1.5f), "1.5000");
    EXPECT_EQ(utz::int2wstr(7), L"7");
    EXPECT_EQ(utz::long2wstr(123456789012LL), L"123456789012");
    EXPECT_EQ(utz::int2hex(255, 4), "00FF");
    // The width is a minimum, not a cut: -1 prints all eight digits of its 32-bit pattern although
    // two were asked for.
    EXPECT_EQ(utz::int2hex(-1, 2), "FFFFFFFF");
    EXPECT_EQ(utz::long2hex(0x123456789ALL, 4), "123456789A");
    EXPECT_EQ(utz::long2hex(1, 80).size(), 63u) << "texts are cut at 63 characters";
    EXPECT_EQ(utz::str2int("  -12abc"), -12);
    EXPECT_EQ(utz::str2int("abc"), 0);
    // This is 2^53 + 1, which a double cannot hold; a conversion by way of double would end in
    // 992.
    EXPECT_EQ(utz::str2long("9007199254740993"), 9007199254740993LL);
    EXPECT_THROW(utz::str2long("x"), std::invalid_argument);
    EXPECT_THROW(utz::str2long("99999999999999999999"), std::out_of_range);
}

TEST(Utz, HexDump) {
    const char bytes[] = {0x0A, static_cast<char>(0xFF)};
    // The byte 0xFF is negative where char is signed; it must still print as two digits, not
    // sign-extended.
    EXPECT_EQ(utz::buf2hex(bytes, 2), "0aff");
    EXPECT_EQ(utz::buf2Hex(bytes, 2), "0AFF");
    EXPECT_EQ(utz::buf2hex(bytes, 0), "");
    EXPECT_EQ(utz::buf2hex(nullptr, 2), "");
}

TEST(Utz, UuidIsSixteenUpperCasePairs) {
    const std::regex form("^([0-9A-F]{2}-){15}[0-9A-F]{2}$");
    const std::string a = utz::genUuid(), b = utz::genUuid();
    EXPECT_EQ(a.size(), 47u);
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

TEST(Utz, EndsWith) {
    EXPECT_TRUE(utz::isEndsWith("abc", "bc"));
    EXPECT_FALSE(utz::isEndsWith("c", "bc"));
    EXPECT_TRUE(utz::isEndsWith("abc", ""));
    EXPECT_FALSE(utz::isEndsWith(std::string("ab\0bc", 5), "bc")) << "the text counts up to its first NUL";
}

TEST(Utz, Splitting) {
    struct Case {
        std::string text;
        bool keep;
        std::vector<std::string> want;
    } cases[] = {
        {"a,b,,c", false, {"a", "b", "c"}},
        {"a,b,,c", true, {"a,", "b,", "c"}},
        {"abc", false, {"abc"}},
        {"abc", true, {"abc"}},
        {"", false, {}},
        {",,,", true, {}},
        {",a", false, {"a"}},
    };
    for (const auto& c : cases) {
        // The entry already in the vector shows that splitStr appends and does not clear. With
        // keep, a separator stays on the end of its piece, but empty pieces are dropped either
        // way: "a,b,,c" gives "a,", "b,", "c".
        std::vector<std::string> out{"pre"};
        utz::splitStr(c.text, out, ",", c.keep);
        std::vector<std::string> want{"pre"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(out, want) << c.text << " keep=" << c.keep;
    }
    std::vector<std::wstring> w;
    utz::splitWstr(L"a  b", w, L" ", true);
    EXPECT_EQ(w, (std::vector<std::wstring>{L"a ", L"b"}));
    EXPECT_EQ(utz::splitEnglistStr("hello  big world"),
              (std::vector<std::wstring>{L"hello ", L"big ", L"world"}));
    EXPECT_EQ(utz::splitChineseUtf8Str("\xe4\xbd\xa0\xe5\xa5\xbd!"),
              (std::vector<std::wstring>{L"\u4f60", L"\u597d", L"!"}));
}

TEST(Utz, Utf8ConversionIgnoresTheProcessLocale) {
    // The process stays in the C locale, which knows no multibyte characters.
    const char* text = "\xe4\xb8\xad\xc3\xa9";
    EXPECT_EQ(utz::utf8BufToWstr(text), L"\u4e2d\u00e9");
    EXPECT_EQ(utz::wcharBufToUtf8Str(L"\u4e2d\u00e9"), text);
    // The byte 0xFF occurs nowhere in valid UTF-8; bad input gives an empty string, just as null
    // and empty input do.
    EXPECT_EQ(utz::utf8BufToWstr("\xff"), L"");
    EXPECT_EQ(utz::utf8BufToWstr(nullptr), L"");
    EXPECT_EQ(utz::utf8BufToWstr(""), L"");
}

TEST(Utz, DateFormats) {
    zent::test::EnvGuard env;
    env.set("TZ", "UTC");
    const std::regex ms("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3}$");
    const std::regex s("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$");
    EXPECT_TRUE(std::regex_match(utz::getDateMs(), ms)) << utz::getDateMs();
    EXPECT_TRUE(std::regex_match(utz::getDateGreenwichMs(), ms));
    EXPECT_TRUE(std::regex_match(utz::getDateS(), s));
    // Taken before the text is made, so the gap to the parsed time is only the run time between
    // the two calls, well under the two seconds allowed.
    const long long before = utz::getCurrLongUtcTime();
    const long long parsed = utz::parseTimeMs(utz::getDateGreenwichMs().c_str(), nullptr);
    EXPECT_LE(std::llabs(parsed - before), 2000);
    EXPECT_EQ(utz::getCurrLongUtcTimeStr().size(), 13u);
}

TEST(Utz, ParseTimeMsFollowsTheTimeZoneIncludingSummerTime) {
    struct Case {
        const char* tz;
        const char* text;
        long long want;
    } cases[] = {
        {"UTC", "2024-01-02 03:04:05:678", 1704164645678LL},
        {"Asia/Shanghai", "2024-01-02 03:04:05:678", 1704164645678LL - 8 * 3600 * 1000LL},
        // Berlin in July is on summer time (UTC+2).
        {"Europe/Berlin", "2024-07-01 12:00:00:000", 1719835200000LL - 2 * 3600 * 1000LL},
        {"Europe/Berlin", "2024-01-01 12:00:00:001", 1704110400001LL - 1 * 3600 * 1000LL},
    };
    zent::test::EnvGuard env;
    for (const auto& c : cases) {
        // The zone changes between calls in one process, so a zone remembered from the first row
        // would fail the later ones.
        env.set("TZ", c.tz);
        EXPECT_EQ(utz::parseTimeMs(c.text, nullptr), c.want) << c.tz << " " << c.text;
    }
    env.set("TZ", "UTC");
    // With a date-only format the time of day counts as zero, so the result is midnight.
    EXPECT_EQ(utz::parseTimeMs("2024/01/02", "%d/%d/%d"), 1704153600000LL);
}

namespace {
void* markRan(void* arg) {
    *static_cast<int*>(arg) = 1;
    return nullptr;
}

// Holds a thread until the test has looked at it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    bool done = false;
};

void* holdUntilReleased(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> lock(gate->mutex);
    // The predicate also covers a release set before this thread starts to wait. The time limit
    // lets the thread end even if the test never releases it.
    gate->cv.wait_for(lock, std::chrono::seconds(30), [gate] { return gate->release; });
    gate->done = true;
    gate->cv.notify_all();
    return nullptr;
}
}  // namespace

TEST(QpThread, JoinableAndDetached) {
    int ran = 0;
    pthread_t t = qpThread_Go(markRan, &ran, false);
    ASSERT_NE(t, pthread_t{});
    EXPECT_EQ(qpThread_join(t), 0);
    EXPECT_EQ(ran, 1);
    // A detached thread is asked about while it is held (joining it, or touching it after it
    // ended, would be undefined); its gate outlives it.
    static Gate gate;
    // The gate is static and keeps its flags when the test runs again in one process, so they are
    // cleared before the thread exists.
    gate.release = gate.done = false;
    pthread_t d = qpThread_Go(holdUntilReleased, &gate, true);
    ASSERT_NE(d, pthread_t{});
    pthread_attr_t attr;
    int state = -1;
    if (pthread_getattr_np(d, &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_destroy(&attr);
    }
    // The thread needs this mutex to leave its wait; it gets it when wait_for below gives the lock
    // up.
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.release = true;
    gate.cv.notify_all();
    EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [] { return gate.done; }));
    EXPECT_EQ(state, PTHREAD_CREATE_DETACHED);
}

TEST(QpThread, FailedCreationGivesNullHandle) {
    // An unprivileged process at its thread limit cannot create one more: EAGAIN.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root is exempt from the process limit, so it is dropped first. The group goes before the
        // user, because after setuid the right to change the group is gone. Codes 3 and 4 tell a
        // failed setup from a failed check, which gives 1.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(4);
        int ran = 0;
        _exit(qpThread_Go(markRan, &ran, false) == pthread_t{} ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
