/*
 * Checks the small helpers for byte buffers, buffer slices, time texts, sleeping, wide text and
 * files, mostly at their limits. Buffer tests follow the size, the remaining room and the return
 * value together, since callers can rely on any of them. Tests that depend on the clock compare
 * against readings taken around the call, and those that depend on the environment or on disk set
 * up their own variables and temporary folders. Expected texts, printed messages included, are
 * compared exactly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include "BufferUtils.h"
#include "ByteBufOnStdStr.h"
#include "CommonUtils.h"
#include "EnvGuard.h"
#include "FileOperate.h"
#include "FileUitls.h"
#include "TempDir.h"

// The sizes fit without remainder: 1 prefix byte plus 5 packets of 42 bytes make 211. The buffer
// is therefore not full before any of the five appends and exactly full after the last.
TEST(ByteBufOnStdStr, LimitedBufferWithPrefixFillsInUplinkBlocks) {
    ByteBufOnStdStr buf(std::string(1, '\x01'), 211);
    EXPECT_EQ(buf.getCurrSize(), 1u);
    EXPECT_EQ(buf.getRestCapacity(), 210);
    const std::string packet(42, 'p');
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(buf.isFull());
        EXPECT_EQ(buf.append(packet.data(), packet.size()), 42);
    }
    EXPECT_TRUE(buf.isFull());
    EXPECT_EQ(buf.getRestCapacity(), 0);
    // A full buffer takes nothing and reports 0 bytes, leaving its content as it was.
    EXPECT_EQ(buf.append(packet.data(), packet.size()), 0);
    int length = 0;
    const char* data = buf.getBuf(length);
    EXPECT_EQ(length, 211);
    EXPECT_EQ(data[0], '\x01');
    // A reset drops the packets but keeps the prefix, so the next block starts again at size 1.
    buf.resetBuf();
    EXPECT_EQ(buf.getCurrSize(), 1u);
    EXPECT_EQ(buf[0], '\x01');
}

// An append takes what fits and returns that count: with capacity 40, 100 bytes give 40. A prefix
// of 3 over capacity 2 leaves room of -1, which the append returns while the size stays 3. Without
// a limit the room is INT_MAX.
TEST(ByteBufOnStdStr, CapacityPrefixAppendTable) {
    struct Case {
        std::string prefix;
        bool limited;
        unsigned capacity;
        size_t appendLength;
        int wantResult;
        size_t wantSize;
        int wantRest;
        bool wantFull;
    } cases[] = {
        {"", true, 40, 100, 40, 40, 0, true},
        {"", true, 640, 100, 100, 100, 540, false},
        {"abc", true, 2, 5, -1, 3, -1, true},  // prefix longer than the capacity
        {"", false, 0, 100, 100, 100, INT_MAX, true},
        {"pre", false, 0, 0, 0, 3, INT_MAX, true},
        {"", true, 0, 1, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + " cap " + std::to_string(c.capacity));
        // The capacity column is used only for limited cases; the others go through the
        // constructor that takes just a prefix.
        ByteBufOnStdStr buf = c.limited ? ByteBufOnStdStr(c.prefix, c.capacity) : ByteBufOnStdStr(c.prefix);
        const std::string data(c.appendLength, 'x');
        EXPECT_EQ(buf.append(data.data(), data.size()), c.wantResult);
        EXPECT_EQ(buf.getCurrSize(), c.wantSize);
        EXPECT_EQ(buf.getRestCapacity(), c.wantRest);
        EXPECT_EQ(buf.isFull(), c.wantFull);
    }
    ByteBufOnStdStr unlimited;
    EXPECT_TRUE(unlimited.isFull()) << "an unlimited buffer is full even when empty";
    ByteBufOnStdStr capOnly(8u);
    EXPECT_EQ(capOnly.getCurrSize(), 0u);
    EXPECT_FALSE(capOnly.isFull());
}

TEST(ByteBufOnStdStr, IndexCopyAndNewPrefix) {
    ByteBufOnStdStr buf(std::string("ab"), 10);
    // The length is given explicitly, so the zero byte in the middle is stored like any other and
    // the size becomes 5.
    buf.append("c\0d", 3);
    int length = 0;
    char* copy = buf.getBufCopy(length);
    EXPECT_EQ(std::string(copy, static_cast<size_t>(length)), std::string("abc\0d", 5));
    // The copy belongs to the caller and is released as an array.
    delete[] copy;
    try {
        // Five bytes have valid indexes 0 to 4, so 5 is the first one refused.
        buf[5];
        FAIL() << "expected out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "ByteBufOnStdStr[i], i(5) greater than or equal to mStrBuf size(5).");
    }
    EXPECT_THROW(buf[-1], std::out_of_range);
    std::string prefix = "Z";
    // The new prefix replaces "ab" for good: the later reset without an argument returns to "Z".
    buf.resetBuf(prefix);
    EXPECT_EQ(buf.getCurrSize(), 1u);
    buf.append("1", 1);
    buf.resetBuf();
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(buf.getCurrSize(), 1u);
}

TEST(Subbuffer, RangesAndTheirMessages) {
    const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The end is exclusive: 2 to 5 gives the three bytes "234". Comparing four bytes also checks
    // the terminating zero.
    char* part = com::zentrok::core::subbuffer(data, 10, 2, 5);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::string(part, 4), std::string("234\0", 4));
    // The slice is released with free, unlike the buffer copy above, which needs delete[].
    free(part);
    struct Case {
        const char* buffer;
        int start, end;
        const char* message;
    } cases[] = {
        {nullptr, 0, 1, "buffer is NULL\n"},
        {data, 5, 5, "start >= end\n"},
        {data, -1, 3, "start < 0 || start >= size: 10\n"},
        {data, 10, 12, "start < 0 || start >= size: 10\n"},
        {data, 2, 11, "end > size: 10\n"},
    };
    for (const auto& c : cases) {
        // The reason for a refusal goes to standard output, so it is captured around each call.
        testing::internal::CaptureStdout();
        EXPECT_EQ(com::zentrok::core::subbuffer(c.buffer, 10, c.start, c.end), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
}

namespace {

std::string utcText(time_t t, const char* format) {
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, format, &parts);
    return text;
}

}  // namespace

TEST(SessionHelpers, TimeTextsAreByteExact) {
    zent::test::EnvGuard env;
    // Fixes the zone so that the helpers' texts can be compared with utcText, which formats in
    // UTC, wherever the test runs.
    env.set("TZ", "UTC");
    // Both read the clock: each must show a minute between the clock read before and after, so
    // that a minute, hour or day that turns in between fails nothing.
    const time_t before = time(nullptr);
    const std::string t = getCurTime();
    const std::string n = getCurTimeNormal();
    const int64_t ms = currentTimeMillis();
    const time_t after = time(nullptr);
    const std::regex file("^\\d{4}-\\d{2}-\\d{2} \\d{2}-\\d{2}$");
    const std::regex title("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}$");
    EXPECT_TRUE(std::regex_match(t, file)) << t;
    EXPECT_TRUE(std::regex_match(n, title)) << n;
    EXPECT_TRUE(t == utcText(before, "%Y-%m-%d %H-%M") || t == utcText(after, "%Y-%m-%d %H-%M")) << t;
    EXPECT_TRUE(n == utcText(before, "%Y-%m-%d %H:%M") || n == utcText(after, "%Y-%m-%d %H:%M")) << n;
    // time() may read a coarser clock than the milliseconds: a second of slack on each side.
    EXPECT_GE(ms, (static_cast<int64_t>(before) - 1) * 1000);
    // A reading of 100 may stand for almost 101 seconds, so the bound is one second for that
    // fraction plus one of slack: 102000 ms.
    EXPECT_LT(ms, (static_cast<int64_t>(after) + 2) * 1000);
}

TEST(SessionHelpers, SleepMilli) {
    auto start = std::chrono::steady_clock::now();
    sleepMilli(0);
    // Zero and negative times must return at once; a negative value turned unsigned would wait
    // very long.
    sleepMilli(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    start = std::chrono::steady_clock::now();
    sleepMilli(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(SessionHelpers, WideConversionsAreUtf8) {
    const std::string text = "\xef\xbc\x8c\xe4\xbd\xa0\xe5\xa5\xbd";  // ，你好
    std::wstring wide = string2wstring(text);
    EXPECT_EQ(wide, L"\uff0c\u4f60\u597d");
    EXPECT_EQ(wstring2string(wide), text);
    // These bytes can never occur in valid UTF-8, and the whole result is then empty.
    EXPECT_EQ(string2wstring("\xff\xfe"), L"");
    // Conversion ends at the first zero byte, even though the string is longer.
    EXPECT_EQ(string2wstring(std::string("a\0b", 3)), L"a");
}

TEST(SessionHelpers, DocumentPathFollowsHome) {
    zent::test::TempDir home;
    zent::test::EnvGuard env;
    env.set("HOME", home.path());
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(FileUitls::getDocumentPath(), home.path() + "/Documents");
}

TEST(FoFileHelpers, WriteRefusesWhenFoldersCannotBeMade) {
    zent::test::TempDir tmp;
    const std::string dir = tmp.path();
    const std::string file = dir + "/History/2024-05-01 09-07.txt";
    fo_buf2File("ab", 2, file.c_str(), true);
    // The first call creates the History folder and the file; this one appends, giving 4 bytes.
    fo_buf2File("cd", 2, file.c_str(), true);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    // A regular file where a folder should be: nothing may be written anywhere.
    const std::string blocker = dir + "/blocker";
    fo_buf2File("x", 1, blocker.c_str(), false);
    fo_buf2File("y", 1, (blocker + "/sub/f.txt").c_str(), true);
    EXPECT_NE(stat((blocker + "/sub/f.txt").c_str(), &st), 0);
    // The dot belongs to the folder name, so the file has no extension.
    EXPECT_EQ(fo_getFileExt("a.b/c"), "");
    EXPECT_EQ(fo_appendFileName("x.mp3", "_2"), "x_2.mp3");
    EXPECT_EQ(fo_changeFileNameExt("x.txt", ".mp3"), "x.mp3");
    EXPECT_EQ(fo_getFileSimpleName("/a/b.txt"), "b.txt");
    EXPECT_TRUE(fo_isPathWithSlash("/a/"));
}
