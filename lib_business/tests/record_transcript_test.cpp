// Transcript records and writer: title blocks, file names and record contents byte for byte.
// Golden texts are written out by hand here; time fields come from a clock read around the call.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EnvGuard.h"
#include "RecordSave.h"
#include "TempDir.h"
#include "record_test_support.h"

namespace {

using namespace std::chrono_literals;

using recordtest::localNow;
using zent::test::readFile;

class TranscriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Asia/Shanghai differs from UTC, so a name made from UTC would not match.
        env_.set("TZ", "Asia/Shanghai");
        home_ = tmp_.path();
        pointHomeAt(home_);
        RecordSave::clearStateForTest();
        minuteBefore_ = localNow("%Y-%m-%d %H:%M");
    }

    void TearDown() override {
        // The folder goes with the fixture, once the writer is done with it.
        ASSERT_TRUE(RecordSave::waitWriterIdleForTest(10s));
    }

    void pointHomeAt(const std::string& home) {
        env_.set("HOME", home);
        env_.set("XDG_CONFIG_HOME", home + "/config");
        env_.unset("XDG_DOCUMENTS_DIR");
    }

    std::string historyDir() const { return home_ + "/Documents/Zentrok/Quorvane/History/"; }

    // The file's content once the writer is idle; each title time is checked against the minutes
    // read before the test and now, so a minute boundary cannot fail the test.
    void expectFile(const std::string& path, const std::string& goldenWithTimeMarker) {
        ASSERT_TRUE(RecordSave::waitWriterIdleForTest(10s));
        const std::string got = readFile(path);
        const std::string after = localNow("%Y-%m-%d %H:%M");
        EXPECT_TRUE(recordtest::matchesAroundNow(got, goldenWithTimeMarker, minuteBefore_, after))
            << got << "\nvs\n"
            << goldenWithTimeMarker;
    }

    std::string expectedPath(const std::string& suffix) {
        const std::string path = RecordSave::currentFilePathForTest();
        const std::string after = localNow("%Y-%m-%d %H-%M");
        EXPECT_TRUE(recordtest::matchesAroundNow(path, historyDir() + "<T>" + suffix,
                                                 minuteToName(minuteBefore_), after))
            << path << " vs " << minuteToName(minuteBefore_) << suffix;
        return path;
    }

    static std::string minuteToName(std::string minute) {
        minute[minute.size() - 3] = '-';
        return minute;
    }

    void reportLanguages() {
        std::string en = "en", zh = "zh", enName = "英语", zhName = "中文";
        RecordSave::inquireClientLanguagePair(en, zh, enName, zhName);
    }

    zent::test::EnvGuard env_;
    zent::test::TempDir tmp_{"zent-transcript"};
    std::string home_;
    std::string minuteBefore_;
};

// The file name for each app id: only the three subtitle apps take the subtitle suffix; ids
// compare whole, so a shorter id or one that differs in a character takes the speech suffix.
TEST_F(TranscriptTest, FileNamePerAppId) {
    struct Case {
        std::string appId;
        std::string suffix;
    } cases[] = {
        {"J2TWAV7Z", "-同声字幕记录.txt"}, {"ZWKYSPE7", "-同声字幕记录.txt"},
        {"LUPGG0KX", "-同声字幕记录.txt"}, {"XSW4CA6R", "-演讲记录.txt"},
        {"ZWKYSPE", "-演讲记录.txt"},      {"ZWKYSPE8", "-演讲记录.txt"},
        {"ZWKYSPE7 ", "-演讲记录.txt"},    {"ABCDEFGH", "-演讲记录.txt"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.appId);
        RecordSave::onClientUpdateAppId(c.appId);
        expectedPath(c.suffix);
    }
    RecordSave::clearStateForTest();
    RecordSave::creatNewFile();  // no id reported at all
    expectedPath("-演讲记录.txt");
}

// One record per audio source: the whole file, title block included, byte for byte.
TEST_F(TranscriptTest, TitleBlockPerAudioSource) {
    struct Case {
        int source;
        int micIndex;
        const char* sourceText;
    } cases[] = {
        {-1, 1, "未知"},          {0, 0, "领夹麦"},       {0, 1, "领夹麦1"},
        {0, 2, "领夹麦2"},        {0, 5, "领夹麦2"},      {1, 1, "你对电脑说话的声音"},
        {2, 1, "电脑播放的声音"}, {3, 1, "电脑混音模式"}, {4, 1, "未知"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sourceText + std::string(" mic ") + std::to_string(c.micIndex));
        // A fresh Documents folder per case, so each case has a file of its own.
        pointHomeAt(home_ + "/case" + std::to_string(n++));
        RecordSave::clearStateForTest();
        std::string appId = "ZWKYSPE7";
        RecordSave::onClientUpdateAppId(appId);
        reportLanguages();
        RecordSave::inquireClientAudioSource(c.source);
        RecordSave::storageResult("Good morning.", "早上好。", false, true, "en", "zh", c.micIndex);
        const std::string path = RecordSave::currentFilePathForTest();
        expectFile(path, std::string("\n\n<T>   语种方向：英语-中文   声源:") + c.sourceText +
                             "\n\n\nGood morning.\n早上好。\n\n");
    }
}

// A session: the first record carries the title (new file), the second none, and each change of
// source, language pair or microphone brings one back.
TEST_F(TranscriptTest, TitlesFollowChanges) {
    std::string appId = "J2TWAV7Z";
    RecordSave::onClientUpdateAppId(appId);
    reportLanguages();
    RecordSave::storageResult("One.", "一。", false, true, "en", "zh", 1);
    RecordSave::storageResult("Two.", "二。", false, true, "en", "zh", 1);
    RecordSave::onClientUpdateAudioSource(2);
    RecordSave::storageResult("Three.", "三。", false, true, "en", "zh", 1);
    RecordSave::onClientUpdateAudioSource(2);  // the current source: no title
    RecordSave::storageResult("Four.", "四。", false, true, "en", "zh", 1);
    std::string zh = "zh", en = "en", zhName = "中文", enName = "英语";
    RecordSave::onClientUpdateLanguagePair(zh, en, zhName, enName);
    RecordSave::storageResult("五。", "Five.", false, true, "zh", "en", 1);
    RecordSave::onClientUpdateAudioSource(0);
    RecordSave::storageResult("六。", "Six.", false, true, "zh", "en", 2);
    RecordSave::storageResult("七。", "Seven.", false, true, "zh", "en", 2);
    RecordSave::storageResult("八。", "Eight.", false, true, "zh", "en", 1);
    const std::string path = expectedPath("-同声字幕记录.txt");
    expectFile(path,
               "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\nOne.\n一。\n\n"
               "Two.\n二。\n\n"
               "\n\n<T>   语种方向：英语-中文   声源:电脑播放的声音\n\n\nThree.\n三。\n\n"
               "Four.\n四。\n\n"
               "\n\n<T>   语种方向：中文-英语   声源:电脑播放的声音\n\n\n五。\nFive.\n\n"
               "\n\n<T>   语种方向：中文-英语   声源:领夹麦2\n\n\n六。\nSix.\n\n"
               "七。\nSeven.\n\n"
               "\n\n<T>   语种方向：中文-英语   声源:领夹麦1\n\n\n八。\nEight.\n\n");
}

// How recognition and translation results fold into one record.
TEST_F(TranscriptTest, RecordFolding) {
    std::string appId = "ZWKYSPE7";
    RecordSave::onClientUpdateAppId(appId);
    reportLanguages();
    // The final translation's text replaces what recognition gathered.
    RecordSave::storageResult("hel", "", true, false, "", "", 1);
    RecordSave::storageResult("hello there", "", true, true, "", "", 1);
    RecordSave::storageResult("Hello there.", "你好。", false, true, "en", "zh", 1);
    // Final recognition, pending translation, then an explicit flush: the pending translation is kept.
    RecordSave::storageResult("How are you", "", true, true, "", "", 1);
    RecordSave::storageResult("", "你好吗", false, false, "en", "zh", 1);
    RecordSave::flushSave();
    // Pending recognition of punctuation only: an empty first line, the record is still written.
    RecordSave::storageResult("。", "", true, false, "", "", 1);
    RecordSave::storageResult("", "，好的", false, false, "en", "zh", 1);
    RecordSave::flushSave();
    // Texts with line ends are written as they come; leading punctuation and blanks go.
    RecordSave::storageResult("，  a\nb", "  甲\n乙", false, true, "en", "zh", 1);
    RecordSave::flushSave();  // nothing being built: only a log line
    expectFile(expectedPath("-同声字幕记录.txt"),
               "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\nHello there.\n你好。\n\n"
               "How are you\n你好吗\n\n"
               "\n好的\n\n"
               "a\nb\n甲\n乙\n\n");
}

// A record without translation is dropped; the change flags stay, so the next record has the title.
TEST_F(TranscriptTest, EmptyRecordDroppedTitleKept) {
    std::string appId = "ZWKYSPE7";
    RecordSave::onClientUpdateAppId(appId);
    reportLanguages();
    RecordSave::storageResult("lost", "", false, true, "en", "zh", 1);
    RecordSave::storageResult("", "丢", false, true, "en", "zh", 1);
    EXPECT_TRUE(RecordSave::isNeedWriteTitle());
    RecordSave::storageResult("Kept.", "留。", false, true, "en", "zh", 1);
    EXPECT_FALSE(RecordSave::isNeedWriteTitle());
    expectFile(expectedPath("-同声字幕记录.txt"),
               "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\nKept.\n留。\n\n");
}

// A language code never reported shows an empty display name.
TEST_F(TranscriptTest, UnknownLanguageCodeShowsEmptyName) {
    std::string appId = "ZWKYSPE7";
    RecordSave::onClientUpdateAppId(appId);
    reportLanguages();
    RecordSave::storageResult("Hola.", "你好。", false, true, "es", "zh", 1);
    expectFile(expectedPath("-同声字幕记录.txt"),
               "\n\n<T>   语种方向：-中文   声源:未知\n\n\nHola.\n你好。\n\n");
}

// The change flag follows each report: set when the source differs from the one held, cleared by a
// change report of the source already held, never touched by an inquiry.
TEST_F(TranscriptTest, AudioSourceReportsAndFlags) {
    struct Step {
        bool inquiry;
        int source;
        bool flagAfter;
    } steps[] = {
        // An inquiry never sets a flag; the source already held is no change.
        {true, 2, false},
        {false, 2, false},
        {false, 1, true},
        // The same source again: no change since the last report.
        {false, 1, false},
        {false, 3, true},
        // An inquiry leaves a pending change alone.
        {true, 0, true},
        {false, 0, false},
        {false, -1, true},
    };
    int i = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (step.inquiry) {
            RecordSave::inquireClientAudioSource(step.source);
        } else {
            RecordSave::onClientUpdateAudioSource(step.source);
        }
        EXPECT_EQ(RecordSave::isNeedWriteTitle(), step.flagAfter);
    }
    RecordSave::onClientUpdateAudioSource(2);
    RecordSave::resetOnce();
    EXPECT_FALSE(RecordSave::isNeedWriteTitle());
}

// Every log line of the transcript state, byte for byte, as the logger writes them before it has a
// log folder ("I ", the tag, a blank, the text).
TEST_F(TranscriptTest, LogLines) {
    struct Step {
        const char* name;
        std::function<void()> action;
        std::string lines;  // <T> stands for the title's minute
    };
    const std::string p = "I [RECORD_SAVE] ";
    std::string zwk = "ZWKYSPE7", en = "en", zh = "zh", enName = "英语", zhName = "中文";
    auto titleLine = [](const std::string& mic) {
        return "build title:\n\n<T>   语种方向：英语-中文   声源:你对电脑说话的声音\n\n\n srcCode= en, "
               "dstCode= zh, micIndex= " +
               mic + "\n";
    };
    const Step steps[] = {
        {"new app id", [&] { RecordSave::onClientUpdateAppId(zwk); },
         p + "updateAppId= ZWKYSPE7\n" + p + "createNewFile\n"},
        {"same app id", [&] { RecordSave::onClientUpdateAppId(zwk); }, p + "updateAppId= ZWKYSPE7\n"},
        {"language inquiry", [&] { RecordSave::inquireClientLanguagePair(en, zh, enName, zhName); },
         p + "inquireClientLanguage:en -- zh\n"},
        {"source inquiry", [] { RecordSave::inquireClientAudioSource(2); },
         p + "inquireClientAudioSource:-1\n"},
        {"source change", [] { RecordSave::onClientUpdateAudioSource(1); }, p + "UpdateAudioSource:1\n"},
        {"pending recognition", [] { RecordSave::storageResult("hi", "", true, false, "", "", 1); },
         p + "storageResult: --  --  -- \n"},
        {"final translation", [] { RecordSave::storageResult("Hi.", "你好。", false, true, "en", "zh", 1); },
         p + "storageResult:en -- zh --  -- \n" + p + titleLine("1") + p + "flushSave\n"},
        {"flush without record", [] { RecordSave::flushSave(); },
         p + "flushSave\n" + p + "uncertainRecords empty\n"},
        {"record without translation",
         [] { RecordSave::storageResult("lost", "", false, true, "en", "zh", 2); },
         p + "storageResult:en -- zh -- en -- zh\n" + p + titleLine("2") + p + "flushSave\n" + p +
             "record has empty result not save, record:lost--  --  -- \n"},
        {"language change", [&] { RecordSave::onClientUpdateLanguagePair(zh, en, zhName, enName); },
         p + "UpdateLanguagePair,newSrc:zh,newdst:en\n" + p + "flushSave\n" + p + "uncertainRecords empty\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::string before = localNow("%Y-%m-%d %H:%M");
        ::testing::internal::CaptureStderr();
        step.action();
        const std::string got = ::testing::internal::GetCapturedStderr();
        const std::string after = localNow("%Y-%m-%d %H:%M");
        EXPECT_TRUE(recordtest::matchesAroundNow(got, step.lines, before, after)) << got << "\nvs\n"
                                                                                  << step.lines;
    }
}

// The same id keeps the file; a new id drops the record being built and names a new file at
// once, while records already completed still reach the file they were completed for.
TEST_F(TranscriptTest, AppIdChangeKeepsCompletedRecords) {
    std::string subtitle = "ZWKYSPE7", speech = "XSW4CA6R";
    RecordSave::onClientUpdateAppId(subtitle);
    reportLanguages();
    const std::string first = expectedPath("-同声字幕记录.txt");
    RecordSave::storageResult("A1.", "甲一。", false, true, "en", "zh", 1);
    RecordSave::storageResult("A2.", "甲二。", false, true, "en", "zh", 1);
    RecordSave::storageResult("half", "半", false, false, "en", "zh", 1);
    RecordSave::onClientUpdateAppId(subtitle);
    EXPECT_EQ(RecordSave::currentFilePathForTest(), first);
    RecordSave::onClientUpdateAppId(speech);
    const std::string second = expectedPath("-演讲记录.txt");
    RecordSave::storageResult("B1.", "乙一。", false, true, "en", "zh", 1);
    expectFile(first, "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\nA1.\n甲一。\n\nA2.\n甲二。\n\n");
    expectFile(second, "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\nB1.\n乙一。\n\n");
}

// reset, then a result: a new file is named (in the same minute and kind it continues the file)
// with a title; a record completed before the reset is still written. Should the minute turn
// between the two records, they lie in two files: the files are read in name order.
TEST_F(TranscriptTest, ResetThenResultStartsNewFile) {
    std::string appId = "ZWKYSPE7";
    RecordSave::onClientUpdateAppId(appId);
    reportLanguages();
    RecordSave::storageResult("Before.", "之前。", false, true, "en", "zh", 1);
    RecordSave::storageResult("dropped", "丢", false, false, "en", "zh", 1);
    RecordSave::reset();
    EXPECT_EQ(RecordSave::currentFilePathForTest(), "");
    RecordSave::storageResult("After.", "之后。", false, true, "en", "zh", 1);
    expectedPath("-同声字幕记录.txt");
    ASSERT_TRUE(RecordSave::waitWriterIdleForTest(10s));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(historyDir())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 1u);
    ASSERT_LE(files.size(), 2u);
    std::string all;
    for (const auto& f : files) all += readFile(f);
    EXPECT_TRUE(
        recordtest::matchesAroundNow(all,
                                     "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\nBefore.\n之前。\n\n"
                                     "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\nAfter.\n之后。\n\n",
                                     minuteBefore_, localNow("%Y-%m-%d %H:%M")))
        << all;
}

// Writing fails for a while: the History folder cannot hold files, or the disk fills up so that a
// write is cut short. One log line names the file and the reason when writing starts to fail, one
// says when it works again; nothing half written stays in the file, and a file whose first records
// were lost still begins with its title block.
TEST_F(TranscriptTest, WriteFailuresAreLoggedOnceAndTheFileKeepsItsTitle) {
    recordtest::FileSizeCap sizeCap;
    struct Case {
        const char* name;
        std::function<bool(const std::string& historyFolder)> breakWriting;
        std::function<void(const std::string& historyFolder)> repair;
        const char* reason;
    } cases[] = {
        {"History folder unusable", [](const std::string& f) { return recordtest::blockFolder(f); },
         [](const std::string& f) { recordtest::unblockFolder(f); }, "Not a directory"},
        // The first record's title is cut short after 10 bytes.
        {"disk full", [&](const std::string&) { return sizeCap.cap(10); },
         [&](const std::string&) { sizeCap.lift(); }, "File too large"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home_ = tmp_.path() + "/case" + std::to_string(n++);
        pointHomeAt(home_);
        RecordSave::clearStateForTest();
        std::string appId = "ZWKYSPE7";
        RecordSave::onClientUpdateAppId(appId);
        reportLanguages();
        const std::string path = expectedPath("-同声字幕记录.txt");
        const std::string folder = historyDir().substr(0, historyDir().size() - 1);
        recordtest::StderrCapture capture;
        const bool broken = c.breakWriting(folder);
        RecordSave::storageResult("Lost one.", "丢一。", false, true, "en", "zh", 1);
        RecordSave::storageResult("Lost two.", "丢二。", false, true, "en", "zh", 1);
        const bool idle = RecordSave::waitWriterIdleForTest(10s);
        c.repair(folder);
        RecordSave::storageResult("Kept one.", "留一。", false, true, "en", "zh", 1);
        RecordSave::storageResult("Kept two.", "留二。", false, true, "en", "zh", 1);
        ASSERT_TRUE(RecordSave::waitWriterIdleForTest(10s));
        const std::string log = capture.text();
        ASSERT_TRUE(broken);
        ASSERT_TRUE(idle);
        EXPECT_EQ(recordtest::linesWith(log, path),
                  (std::vector<std::string>{"I [RECORD_SAVE] cannot write " + path + ": " + c.reason,
                                            "I [RECORD_SAVE] " + path + " is written again"}))
            << log;
        expectFile(
            path,
            "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\nKept one.\n留一。\n\nKept two.\n留二。\n\n");
    }
}

TEST(RemoveFirstPunctAndBlank, Table) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"，。  你好，世界。 ", "你好，世界。 "},
        {"。", ""},
        {"，a", ""},
        {" a", " a"},  // two characters starting with a blank are kept
        {"a。", "a。"},
        {"", ""},
        {"...abc", "abc"},
        {"\t abc", "abc"},
        {"\u3000\u3000你好", "你好"},  // ideographic spaces
        {"“引号”", "引号”"},
        {"，。！", ""},
        {"\xff\xfe"
         "abc",
         "\xff\xfe"
         "abc"},  // not UTF-8: kept as it is
        {"，\xff"
         "abc",
         "\xff"
         "abc"},
        {"\xe4\xbd", "\xe4\xbd"},  // a cut sequence
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        RecordSave::removeFirstPunctAndBlank(text);
        EXPECT_EQ(text, c.out);
    }
}

// Stripping never touches the process's locale, which other threads rely on.
TEST(RemoveFirstPunctAndBlank, LeavesProcessLocaleAlone) {
    const std::string before = setlocale(LC_ALL, nullptr);
    std::string text = "，你好";
    RecordSave::removeFirstPunctAndBlank(text);
    EXPECT_EQ(text, "你好");
    EXPECT_EQ(std::string(setlocale(LC_ALL, nullptr)), before);
}

// The receive thread builds records while the writer writes: nothing lost, nothing reordered.
TEST_F(TranscriptTest, ManyRecordsAllWrittenInOrder) {
    std::string appId = "LUPGG0KX";
    RecordSave::onClientUpdateAppId(appId);
    reportLanguages();
    std::string golden = "\n\n<T>   语种方向：英语-中文   声源:未知\n\n\n";
    std::thread producer([&] {
        for (int i = 0; i < 12; ++i) {
            RecordSave::storageResult("s" + std::to_string(i), "", true, true, "", "", 1);
            RecordSave::storageResult("S" + std::to_string(i), "译" + std::to_string(i), false, true, "en",
                                      "zh", 1);
        }
    });
    for (int i = 0; i < 12; ++i) golden += "S" + std::to_string(i) + "\n译" + std::to_string(i) + "\n\n";
    producer.join();
    expectFile(expectedPath("-同声字幕记录.txt"), golden);
}

}  // namespace
