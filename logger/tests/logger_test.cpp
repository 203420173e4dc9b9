/*
 * Drives the process-wide logger through its public calls and checks what comes out: text on
 * standard error before set-up, whole lines in files after it, and a plain false when the folder
 * cannot be made. The order matters, as the first test needs a logger that nothing has set up yet.
 * The two helpers gather a folder's INFO files and join their contents, so the thread test does
 * not depend on how many files the lines are spread over.
 */
#include "logger/logger.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "TempDir.h"

namespace {

// A folder that cannot be opened gives an empty list, which the thread test's ASSERT_FALSE then
// reports.
std::vector<std::string> infoFiles(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.find(".log.INFO.") != std::string::npos) out.push_back(folder + "/" + name);
    }
    closedir(d);
    return out;
}

std::string readAll(const std::vector<std::string>& files) {
    std::string all;
    for (const auto& f : files) all += zent::test::readFile(f);
    return all;
}

}  // namespace

TEST(Logger, LinesBeforeInitGoToStandardError) {
    testing::internal::CaptureStderr();
    ZENTLOG::logINFO("[business]", "before init %d %s\n", 42, "x");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[business] before init 42 x"), std::string::npos) << err;
}

TEST(Logger, ManyThreadsLoseNothingAndFilesCarryInfoMarker) {
    // The log stays open until the process ends; lines after this test go to removed files.
    zent::test::TempDir tmp("zent-logger");
    const std::string folder = tmp.path() + "/Zentrok/Quorvane/Log/";
    ASSERT_TRUE(com::zentrok::log::initLogger("com.zentrok.test", folder));
    // A second initialisation is harmless and keeps the first folder.
    EXPECT_TRUE(com::zentrok::log::initLogger("com.zentrok.other", folder + "other/"));

    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Odd lines end in a wide string, even ones in zero-padded hex: "t3-line5 设备" but
                // "t3-line4 00000abc". Both levels are expected in the INFO files.
                if (i % 2)
                    ZENTLOG::logINFO("[hidlink]", "t%d-line%d %ls", t, i, L"设备");
                else
                    ZENTLOG::logERROR("[speexdeck]", "t%d-line%d %08x", t, i, 0xabcU);
            }
        });
    }
    for (auto& th : threads) th.join();

    const auto files = infoFiles(folder);
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_NE(f.find("com.zentrok.test.log.INFO."), std::string::npos) << f;
    const std::string all = readAll(files);
    std::istringstream lines(all);
    std::set<std::string> seen;
    std::string line;
    while (std::getline(lines, line)) {
        auto pos = line.find(" t");
        if (pos == std::string::npos) continue;
        // Keeps the text from the first " t" on, without the logger's prefix. The set hides
        // repeats, so the check below finds lost or damaged lines, not doubled ones.
        seen.insert(line.substr(pos + 1));
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            std::string want =
                "t" + std::to_string(t) + "-line" + std::to_string(i) + (i % 2 ? " 设备" : " 00000abc");
            EXPECT_TRUE(seen.count(want)) << want;
        }
    }
}

// In a process of its own: the logger is set up once per process, so after another test has
// set it up a second set-up succeeds whatever the folder.
TEST(Logger, UncreatableFolderIsReportedNotFatal) {
    // The threadsafe style runs the test program afresh for the child, so no set-up is inherited
    // from the thread test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool ok = com::zentrok::log::initLogger("com.zentrok.test", "/proc/zent-no-such/Log/");
            ZENTLOG::logINFO("[business]", "%s", "still fine");
            std::exit(ok ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}
