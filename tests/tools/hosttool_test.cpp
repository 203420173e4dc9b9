// hosttool as a user meets it at the end of a session: every end it makes writes what the session
// library's history writers hold, and an end of the process that hosttool did not ask for is
// reported with its reason and a non-zero status.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "EnvGuard.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "TestPaths.h"
#include "session_e2e_support.h"

namespace {

using namespace std::chrono_literals;

std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// No sound server: the session library cannot set up the loopback device and ends the process
// during the start-up. hosttool says so, with the reason from the library's log, and fails.
TEST(HosttoolEnd, EndByTheSessionLibraryIsReportedWithItsReason) {
    zent::test::TempDir dir("hosttool-end");
    zent::test::EnvGuard env;
    env.set("HOME", dir.folder("home"));
    env.set("XDG_CONFIG_HOME", dir.folder("home/.config"));
    env.unset("XDG_DOCUMENTS_DIR");
    env.set("XDG_RUNTIME_DIR", dir.folder("run"));
    env.set("PULSE_SERVER", "unix:" + dir.path() + "/no-server");
    env.set("ZENT_HID_VIRTUAL_SOCKET", dir.path() + "/no-device.sock");
    env.set("SDL_AUDIO_DRIVER", "dummy");
    auto run = zent::test::runProgram(
        {zent::test::outDir() + "/hosttool", "--library-output", dir.path() + "/library.txt"}, 60s);
    ASSERT_TRUE(run.started && !run.timedOut) << run.describe();
    EXPECT_TRUE(run.exitedWith(1)) << run.describe();
    EXPECT_EQ(lastLine(run.err),
              "hosttool: the session library ended the process: the loopback device could not be set "
              "up; is a sound server running?")
        << run.describe();
}

// Ends of a session, each after a thousand sentences that came 2 ms apart (the transcript writer's
// own pace is one record per 100 ms, so nearly all of them still wait in its queue): hosttool ends
// as a desktop application does, through exit, and the session library's exit handlers write every
// queued record and the recording's tail within their bound of two seconds. The summary tells the
// files as that left them.
enum class End { DeviceLeaves, Quit, Interrupt, Terminate };

struct EndCase {
    const char* name;
    End end;
    bool inputEndsFirst;  // standard input ends right at the start: the session goes on
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class HosttoolEndTest : public sessione2e::SessionE2ETest, public ::testing::WithParamInterface<EndCase> {};

constexpr int kSentences = 1000;
// SIGTERM's end within three seconds; the rest is room for a loaded machine or a sanitizer's
// checks at exit. The fault this catches is an end that waits on the writers' own pace.
constexpr auto kTerminateBound = 5000ms;

std::string sentenceStep(uint64_t at, int i) {
    char text[16], translation[24];
    snprintf(text, sizeof text, "sentence %04d", i);
    snprintf(translation, sizeof translation, "translation %04d", i);
    return sessione2e::textStep(at, std::string("{\"tag\":\"onTransSentence\",\"data\":{\"sid\":\"s-") +
                                        std::to_string(i) + "\",\"recText\":\"" + text +
                                        "\",\"transText\":\"" + translation +
                                        "\",\"langSrc\":\"zh\",\"langDst\":\"en\",\"micIndex\":\"0\"}}");
}

TEST_P(HosttoolEndTest, EveryQueuedRecordIsWritten) {
    using sessione2e::textStep;
    const EndCase& c = GetParam();
    // Once this text has reached the host, the one before it, the last sentence, has been stored:
    // the link hands device texts on one at a time, and each reaches the host first.
    const std::string allSent = "{\"tag\":\"all_sent\"}";
    std::string scenario =
        textStep(300, "{\"tag\":\"app_info\",\"data\":\"{\\\"appId\\\":\\\"ZWKYSPE7\\\"}\"}") +
        textStep(400,
                 "{\"tag\":\"app_currTransLangPair\",\"data\":{\"src\":\"zh\",\"dst\":\"en\",\"srcName\":"
                 "\"中文\",\"dstName\":\"英语\"}}") +
        textStep(500, "{\"tag\":\"app_transServiceState\",\"data\":\"2\"}") +
        textStep(600, "{\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":2}}");
    std::string body;
    for (int i = 0; i < kSentences; ++i) {
        scenario += sentenceStep(1000 + 2 * static_cast<uint64_t>(i), i);
        char record[48];
        snprintf(record, sizeof record, "sentence %04d\ntranslation %04d\n\n", i, i);
        body += record;
    }
    const uint64_t last = 1000 + 2 * kSentences;
    scenario += textStep(last + 100, allSent);
    if (c.end == End::DeviceLeaves)
        scenario += "{\"at\":" + std::to_string(last + 600) + ",\"unplug\":true}\n";

    ASSERT_TRUE(device_.start(root_.path(), scenario)) << device_.stderrText();
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(device_.socket()), {"--end-when-device-leaves"}));
    if (c.inputEndsFirst) host_.closeInput();
    ASSERT_TRUE(host_.waitForNotification(allSent, 120000ms)) << hostDiagnostics();

    const auto endAt = sessione2e::Clock::now();
    switch (c.end) {
        case End::DeviceLeaves:
            break;
        case End::Quit:
            host_.send("/quit");
            break;
        case End::Interrupt:
            host_.signal(SIGINT);
            break;
        case End::Terminate:
            host_.signal(SIGTERM);
            break;
    }
    const auto status = host_.wait(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(sessione2e::Clock::now() - endAt);
    ASSERT_TRUE(status) << "hosttool still runs " << took.count() << " ms after the end\n"
                        << hostDiagnostics();
    EXPECT_EQ(*status, 0) << hostDiagnostics();
    if (c.end == End::Terminate) {
        EXPECT_LT(took, kTerminateBound) << "SIGTERM's end took " << took.count() << " ms";
    }

    // One transcript: one title block, then every sentence in order.
    const auto files = historyFiles();
    std::string transcript, recording;
    for (const auto& [name, content] : files) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) transcript = name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mp3") == 0) recording = name;
    }
    ASSERT_FALSE(transcript.empty()) << "no transcript in " << history();
    const std::string& got = files.at(transcript);
    size_t records = 0;
    for (size_t at = got.find("\ntranslation "); at != std::string::npos;
         at = got.find("\ntranslation ", at + 1))
        ++records;
    const bool whole =
        got.size() > body.size() && got.compare(got.size() - body.size(), body.size(), body) == 0;
    EXPECT_TRUE(whole) << records << " of " << kSentences << " records written; the transcript ends with:\n"
                       << got.substr(got.size() > 200 ? got.size() - 200 : 0);
    if (whole) {
        const std::string title = got.substr(0, got.size() - body.size());
        const std::string titleEnd = "   语种方向：中文-英语   声源:电脑播放的声音\n\n\n";
        EXPECT_TRUE(title.rfind("\n\n", 0) == 0 && title.size() == 2 + 16 + titleEnd.size() &&
                    title.compare(title.size() - titleEnd.size(), titleEnd.size(), titleEnd) == 0)
            << title;
    }

    // The recording decodes, and the summary names the files with the sizes they ended with.
    ASSERT_FALSE(recording.empty()) << "no recording in " << history();
    const auto decoding = zent::test::runProgram({"mpg123", "-q", "-s", history() + recording});
    EXPECT_TRUE(decoding.exitedWith(0) && !decoding.out.empty()) << decoding.describe();
    for (const std::string& name : {transcript, recording}) {
        const std::string line = "summary: history file " + history() + name + " (" +
                                 std::to_string(files.at(name).size()) + " bytes)";
        EXPECT_TRUE(host_.waitFor([&](const std::string& l) { return l == line; }, 0ms))
            << "no line: " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HosttoolEndTest,
    ::testing::Values(EndCase{"DeviceLeaves", End::DeviceLeaves, false}, EndCase{"Quit", End::Quit, false},
                      EndCase{"SigInt", End::Interrupt, false}, EndCase{"SigTerm", End::Terminate, false},
                      EndCase{"InputEndsThenDeviceLeaves", End::DeviceLeaves, true},
                      EndCase{"InputEndsThenSigTerm", End::Terminate, true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
