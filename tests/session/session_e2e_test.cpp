// The session library end to end: loaded by the host program, talking to the device simulator over
// the virtual HID socket, capturing from and playing to a private sound server. Each test runs a
// whole host process of its own, so each scenario starts from a fresh session library.
#include <limits.h>
#include <opus/opus.h>
#include <signal.h>

#include <cstring>
#include <ctime>
#include <sstream>

#include "CodecTestSupport.h"
#include "OutputMonitor.h"
#include "scenario.h"
#include "session_e2e_support.h"
#include "session_scenario.h"

namespace sessione2e {
namespace {

namespace codecs = zent::test::codecs;

std::vector<std::string> texts(const std::vector<std::string>& plain) {
    std::vector<std::string> out;
    for (const auto& p : plain) out.push_back(exact(p));
    return out;
}

// Counts the occurrences of needle in haystack.
size_t occurrences(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Every log file the session library wrote into the Documents log folder, joined.
std::string sessionLog(const std::string& home) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home + "/Documents/Zentrok/Quorvane/Log", ec)) {
        if (e.path().filename().string().find(".log.INFO.") != std::string::npos)
            all += readFile(e.path().string());
    }
    return all;
}

// The output switchers among the host's children (the capture library starts one per process).
size_t switchersOf(pid_t host) {
    size_t n = 0;
    for (pid_t pid : childrenOf(host)) {
        char exe[PATH_MAX] = {};
        const ssize_t len = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (len > 0 && std::string(exe, static_cast<size_t>(len)).find("/outswitcher") != std::string::npos)
            ++n;
    }
    return n;
}

// Every packet of the blocks, decoded in order by libopus (an independent decoder).
std::vector<double> decodeBlocks(const std::vector<DeviceFrame>& blocks) {
    int err = 0;
    OpusDecoder* decoder = opus_decoder_create(16000, 1, &err);
    std::vector<double> samples;
    for (const auto& block : blocks) {
        for (size_t offset = 1; offset + 42 <= block.payload.size(); offset += 42) {
            const int length = block.payload[offset] << 8 | block.payload[offset + 1];
            opus_int16 pcm[320];
            const int n = opus_decode(decoder, block.payload.data() + offset + 2, length, pcm, 320, 0);
            for (int i = 0; i < n; ++i) samples.push_back(pcm[i]);
        }
    }
    opus_decoder_destroy(decoder);
    return samples;
}

using zent::test::audible;

TEST_F(SessionE2ETest, StartUpWithTheDeviceAbsentThenPresent) {
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(socketPath())));
    // No device: every 500 ms the link closes its failed attempt (2) and fails to open (3); the
    // host hears the first states only.
    ASSERT_TRUE(eventually(
        [&] { return occurrences(host_.libraryOutput(), "HID_PIPE_EVENT_ID_CONNECT_FAIL_AND_UNMOUNT") >= 3; },
        30000ms))
        << host_.libraryOutput().substr(0, 2000);
    EXPECT_EQ(host_.notificationTexts(), texts({pipeText(false), peerText(false)}));

    ASSERT_TRUE(device_.start(root_.path(), ""));
    ASSERT_TRUE(host_.waitForNotification(hostCaptureError("default"), 30000ms));
    EXPECT_EQ(host_.notificationTexts(), texts({pipeText(false), peerText(false), pipeText(true),
                                                peerText(true), hostCaptureError("default")}));
    // The device heard the capture state too.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& f : device_.framesOfType(2)) {
                if (f.text() == deviceCaptureError("default")) return true;
            }
            return false;
        },
        10000ms));

    // A second start-up does nothing: result 0, no notification, the link stays up.
    const size_t before = host_.notifications().size();
    host_.send("/local hid_pipe_setup");
    host_.send("/local hid_pipe_isWorking");
    host_.send("/local hid_opposite_isWorking");
    ASSERT_TRUE(host_.waitFor([](const std::string& l) { return l == "local hid_opposite_isWorking -> 1"; },
                              10000ms));
    ASSERT_TRUE(host_.waitFor([](const std::string& l) { return l == "local hid_pipe_setup -> 0"; }, 0ms));
    ASSERT_TRUE(
        host_.waitFor([](const std::string& l) { return l == "local hid_pipe_isWorking -> 1"; }, 0ms));
    EXPECT_EQ(host_.notifications().size(), before);
    // The capture library was started once: one output switcher.
    EXPECT_EQ(switchersOf(host_.pid()), 1u);
    // One log folder set-up, one link daemon.
    EXPECT_EQ(occurrences(host_.libraryOutput(), "HID管道已经设置，忽略此调用"), 0u);
    EXPECT_EQ(occurrences(host_.libraryOutput(), "启动HID管道守护线程"), 1u);
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
}

TEST_F(SessionE2ETest, PeerIsLostAfterThreeSecondsOfSilenceAndComesBack) {
    ASSERT_TRUE(
        device_.start(root_.path(), "{\"at\":1500,\"silent\":true}\n{\"at\":7500,\"silent\":false}\n"));
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(device_.socket())));
    const auto up = host_.waitForNotification(pipeText(true), 30000ms);
    ASSERT_TRUE(up);
    const auto ready = host_.waitForNotification(peerText(true), 10000ms);
    ASSERT_TRUE(ready);
    // (The first connected cycle already told the host "false": the state was unknown.)
    const auto lost = host_.waitForNotification(peerText(false), 20000ms, host_.lineCount());
    ASSERT_TRUE(lost);
    // The device answered heartbeats (about one a second) until 1.5 s after connecting; the link
    // gives up on it 3 s after the last answer.
    const double silentFrom = up->t + 1500;
    EXPECT_GE(lost->t - silentFrom, 3000 - 1300);
    EXPECT_LE(lost->t - silentFrom, 3000 + 1000);
    // The device speaks again: ready once more, and the capture state is resent.
    const size_t at = host_.lineCount();
    const auto back = host_.waitForNotification(peerText(true), 20000ms, at);
    ASSERT_TRUE(back);
    EXPECT_GE(back->t - up->t, 7500 - 100);
    ASSERT_TRUE(host_.waitForNotification(hostCaptureError("default"), 5000ms, at));
    // Audio went up while the peer was ready, none once the host was told it was not (allowing
    // for blocks already on their way), and it goes up again after.
    ASSERT_TRUE(eventually([&] { return !blocksBetween(device_.frames(), back->t, 1e18).empty(); }, 20000ms));
    const auto frames = device_.frames();
    EXPECT_FALSE(blocksBetween(frames, ready->t, lost->t).empty());
    EXPECT_TRUE(blocksBetween(frames, lost->t + 500, back->t).empty());
    // The link itself never went down.
    for (const auto& n : host_.notificationTexts()) EXPECT_NE(n, exact(pipeText(false)));
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
}

TEST_F(SessionE2ETest, UplinkBlocksDecodeToTheTonePlayedIntoTheLoopback) {
    ASSERT_TRUE(device_.start(root_.path(), ""));
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(device_.socket())));
    ASSERT_TRUE(host_.waitForNotification(peerText(true), 30000ms));
    // The start-up's capture of the sound output is running once blocks arrive.
    ASSERT_TRUE(eventually([&] { return device_.framesOfType(1).size() >= 3; }, 30000ms));
    const std::string tone = root_.path() + "/tone.raw";
    std::ofstream(tone, std::ios::binary) << tonePcm(3.0, 440.0);
    const double playFrom = monoMs();
    { SinkPlayer player(server().server(), "zentrok_audio_device", tone, false); }
    ASSERT_TRUE(
        eventually([&] { return blocksBetween(device_.frames(), playFrom, 1e18).size() >= 35; }, 30000ms));
    const auto blocks = blocksBetween(device_.frames(), playFrom, 1e18);
    for (const auto& b : blocks) {
        ASSERT_EQ(b.payload.size(), 211u);
        EXPECT_EQ(b.payload[0], 0);  // the computer's sound output
        for (size_t offset = 1; offset < 211; offset += 42) {
            EXPECT_EQ(b.payload[offset], 0x00);
            EXPECT_EQ(b.payload[offset + 1], 0x28);
        }
    }
    const std::vector<double> heard = audible(decodeBlocks(blocks));
    ASSERT_GT(heard.size(), 16000u) << "less than a second of the tone came up";
    EXPECT_NEAR(zent::test::dominantFrequency(heard, 16000), 440.0, 20.0);
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
}

// The session library and the capture library both use the sound server (the output-volume watcher,
// the capture): one connection of the host process between them, the one audio layer they share.
TEST_F(SessionE2ETest, TheHostHoldsOneSoundServerConnection) {
    ASSERT_TRUE(device_.start(root_.path(), ""));
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(device_.socket())));
    ASSERT_TRUE(host_.waitForNotification(peerText(true), 30000ms));
    // The session's set-up has read the devices; the start-up's capture runs once blocks arrive.
    ASSERT_TRUE(eventually([&] { return device_.framesOfType(1).size() >= 3; }, 30000ms))
        << hostDiagnostics();
    const auto clients = pactl({"list", "clients"});
    ASSERT_EQ(clients.status, 0) << clients.out;
    const std::string ofHost = "application.process.id = \"" + std::to_string(host_.pid()) + "\"";
    EXPECT_EQ(occurrences(clients.out, ofHost), 1u) << clients.out;
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
}

TEST_F(SessionE2ETest, StreamTypeSwitchToTheMicrophoneAndBack) {
    const auto change = [](uint64_t at, int type) {
        return textStep(at, "{\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":" +
                                std::to_string(type) + "}}");
    };
    ASSERT_TRUE(
        device_.start(root_.path(), change(1500, 1) + change(6000, 2) + change(16000, 1) + change(19000, 2)));
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(device_.socket())));
    const std::string micHint = hintText("当前声源为：你对电脑说话的声音");
    const std::string speakerHint = hintText("当前声源为：电脑播放的声音");
    const auto toMic = host_.waitForNotification(micHint, 30000ms);
    ASSERT_TRUE(toMic);
    const auto toSpeaker = host_.waitForNotification(speakerHint, 30000ms, host_.lineCount());
    ASSERT_TRUE(toSpeaker);
    // Each start of the sound-output capture sets the loopback's volume (to 0.8): lower it only
    // once this start has done so (the start-up's capture was the first).
    ASSERT_TRUE(eventually(
        [&] { return occurrences(sessionLog(home_), "set record device volume to a fixed value") >= 2; },
        30000ms));
    auto setVolume = [&](const char* raw) {
        ASSERT_EQ(pactl({"set-sink-volume", "zentrok_audio_device", raw}).status, 0);
    };
    const auto volumeText = [](const char* v) {
        return "{\n\t\"tag\":\t\"pc_volume_notify\",\n\t\"data\":\t\"" + std::string(v) + "\"\n}";
    };
    setVolume("16384");  // 25 %
    const auto first = host_.waitForNotification(volumeText("0.250000"), 10000ms);
    ASSERT_TRUE(first) << hostDiagnostics();
    const time_t firstAt = time(nullptr);
    setVolume("8192");  // within three seconds: no second warning
    while (time(nullptr) - firstAt < 4) std::this_thread::sleep_for(100ms);
    setVolume("12288");  // 18.75 %, three seconds later: warned again
    ASSERT_TRUE(host_.waitForNotification(volumeText("0.187500"), 10000ms));
    // Back to the microphone: the volume is no longer watched.
    const auto toMicAgain = host_.waitForNotification(micHint, 30000ms, host_.lineCount());
    ASSERT_TRUE(toMicAgain);
    setVolume("4096");
    const auto backToSpeaker = host_.waitForNotification(speakerHint, 30000ms, host_.lineCount());
    ASSERT_TRUE(backToSpeaker);

    // The hints, in order, and the warnings: one at 25 %, none at 12.5 % (too soon), one at
    // 18.75 %, none while the microphone was captured.
    std::vector<std::string> hints, warnings;
    const std::string lastSwitch =
        "host <- [2] {\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":2}}";
    const auto lines = host_.lines();
    size_t lastSwitchAt = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text == lastSwitch) lastSwitchAt = i;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find("app_tansSrvHint") != std::string::npos)
            hints.push_back(lines[i].text.substr(12));
        // Up to the last switch: whether that one warns depends on whether the capture's start has
        // already set the volume when the switch reads it.
        if (i < lastSwitchAt && lines[i].text.find("pc_volume_notify") != std::string::npos) {
            warnings.push_back(lines[i].text.substr(12));
        }
    }
    EXPECT_EQ(hints, texts({micHint, speakerHint, micHint, speakerHint}));
    EXPECT_EQ(warnings, texts({volumeText("0.250000"), volumeText("0.187500")}));
    // The capture followed: microphone blocks (stream byte 1) while the microphone was selected,
    // sound-output blocks (0) after the switch back.
    ASSERT_TRUE(eventually(
        [&] { return !blocksBetween(device_.frames(), backToSpeaker->t + 1000, 1e18).empty(); }, 20000ms));
    const auto frames = device_.frames();
    const auto micBlocks = blocksBetween(frames, toMic->t + 1500, toSpeaker->t - 100);
    ASSERT_FALSE(micBlocks.empty()) << blocksBetween(frames, toMic->t, 1e18).size()
                                    << " blocks after the switch, the first "
                                    << (blocksBetween(frames, toMic->t, 1e18).empty()
                                            ? -1
                                            : blocksBetween(frames, toMic->t, 1e18)[0].t - toMic->t)
                                    << " ms after it";
    for (const auto& b : micBlocks) EXPECT_EQ(b.payload[0], 1);
    const auto speakerBlocks = blocksBetween(frames, toSpeaker->t + 1000, toMicAgain->t - 100);
    ASSERT_FALSE(speakerBlocks.empty());
    for (const auto& b : speakerBlocks) EXPECT_EQ(b.payload[0], 0);
    for (const auto& b : blocksBetween(frames, backToSpeaker->t + 1000, 1e18)) EXPECT_EQ(b.payload[0], 0);
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
}

// The device asks for the microphone while the sound server is away: the host hears of the failed
// start, and once the server is back the microphone's audio goes up without another request.
TEST_F(SessionE2ETest, MicrophoneAskedForWhileTheServerIsAwayGoesUpOnceItIsBack) {
    ASSERT_TRUE(device_.start(
        root_.path(),
        textStep(12000, "{\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":1}}")));
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(device_.socket())));
    ASSERT_TRUE(host_.waitForNotification(peerText(true), 30000ms)) << hostDiagnostics();
    server().crash();
    const double crashedAt = monoMs();
    const auto toMic = host_.waitForNotification(hintText("当前声源为：你对电脑说话的声音"), 30000ms);
    ASSERT_TRUE(toMic);
    ASSERT_GT(toMic->t, crashedAt) << "the request came before the server went away";
    // 100 with kAudioHardwareNotRunningError ('stop').
    ASSERT_TRUE(host_.waitForNotification(hostCaptureError("100|1937010544"), 20000ms)) << hostDiagnostics();

    std::string error;
    ASSERT_TRUE(server().restart(true, &error)) << error;
    const double backAt = monoMs();
    // From the server's readiness: at least two seconds of microphone audio (20 blocks).
    EXPECT_TRUE(
        eventually([&] { return blocksBetween(device_.frames(), backAt, 1e18).size() >= 20; }, 30000ms))
        << blocksBetween(device_.frames(), backAt, 1e18).size() << " blocks since the server came back\n"
        << hostDiagnostics();
    for (const auto& b : blocksBetween(device_.frames(), backAt, 1e18)) EXPECT_EQ(b.payload[0], 1);
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
}

TEST_F(SessionE2ETest, BridgeCommandsAndPassThrough) {
    // A Documents folder whose path holds blanks, quotes and shell syntax, and a file browser that
    // writes down its arguments.
    const std::string home = root_.path() + "/it's a \"home\" $(touch pwned) ; touch pwned2";
    std::filesystem::create_directories(home);
    const std::string bin = root_.path() + "/bin";
    std::filesystem::create_directories(bin);
    const std::string argvFile = root_.path() + "/xdg-open-argv";
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                                     << argvFile << ".part\"\nmv \"" << argvFile << ".part\" \"" << argvFile
                                     << "\"\n";
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    std::vector<std::string> env = hostEnv(socketPath());
    env[0] = "HOME=" + home;
    env[1] = "XDG_CONFIG_HOME=" + home + "/.config";
    env.push_back("PATH=" + bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));

    ASSERT_TRUE(device_.start(root_.path(), ""));
    ASSERT_TRUE(host_.start(root_.path(), env));
    ASSERT_TRUE(host_.waitForNotification(peerText(true), 30000ms));

    struct Row {
        std::string line;      // what the host types
        std::string expected;  // what hosttool prints back
    };
    const std::vector<Row> table = {
        {"/local TestObtainHidMsg", "local TestObtainHidMsg -> 0"},
        {"/local hid_pipe_isWorking", "local hid_pipe_isWorking -> 1"},
        {"/local hid_opposite_isWorking", "local hid_opposite_isWorking -> 1"},
        {"/local go_to_win_microphone_setting_page", "local go_to_win_microphone_setting_page -> 0"},
        {"/local jump_to_exe", "local jump_to_exe -> 0"},
        {"/local pc_agree_agreementPolicy", "local pc_agree_agreementPolicy -> 0"},
        {"/local collapse_to_collect", "local collapse_to_collect -> 0"},
        {"/local history", "local history -> 0"},
        {"/local hid_pipe_setup ", "local hid_pipe_setup  -> 0"},
        {"/local HID_PIPE_ISWORKING", "local HID_PIPE_ISWORKING -> 0"},
        {"/invoke 1 hid_pipe_isWorking", "invoke 1 hid_pipe_isWorking -> 0"},
        {"/invoke 4 hid_pipe_giveup", "invoke 4 hid_pipe_giveup -> 0"},
        {"/invoke -1 hid_pipe_giveup", "invoke -1 hid_pipe_giveup -> 0"},
        {"/invoke 5 hid_pipe_giveup", "invoke 5 hid_pipe_giveup -> 0"},
        {"/invoke 2 {\"tag\":\"pc_host_text\",\"data\":\"你好\"}",
         "invoke 2 {\"tag\":\"pc_host_text\",\"data\":\"你好\"} -> 0"},
        {"/invoke 3 start_session", "invoke 3 start_session -> 0"},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.line);
        const size_t from = host_.lineCount();
        host_.send(r.line);
        EXPECT_TRUE(host_.waitFor([&](const std::string& l) { return l == r.expected; }, 10000ms, from));
    }
    // Types 2 and 3 reach the device unread, with their terminator; the link is still up after
    // the ignored types.
    ASSERT_TRUE(eventually([&] { return !device_.framesOfType(3).empty(); }, 10000ms));
    bool sawText = false;
    for (const auto& f : device_.framesOfType(2)) {
        if (f.text() == "{\"tag\":\"pc_host_text\",\"data\":\"你好\"}") sawText = f.payload.back() == 0;
    }
    EXPECT_TRUE(sawText);
    EXPECT_EQ(device_.framesOfType(3)[0].payload,
              (devsim::Bytes{'s', 't', 'a', 'r', 't', '_', 's', 'e', 's', 's', 'i', 'o', 'n', 0}));

    // The history folder went to the file browser as one argument, and nothing else ran.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(argvFile); }, 10000ms));
    EXPECT_EQ(readFile(argvFile), home + "/Documents/Zentrok/Quorvane/History/\n");
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/pwned2"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned2"));

    // Type 5 is ignored without a log line; the others are logged.
    const std::string log = sessionLog(home);
    EXPECT_EQ(occurrences(log, "bridge_invoke_int() msgType: 5,"), 0u);
    EXPECT_EQ(occurrences(log, "bridge_invoke_int() msgType: 4, msgStr: hid_pipe_giveup"), 1u);
    EXPECT_EQ(occurrences(log, "bridge_invoke_int() msgType: -1, msgStr: hid_pipe_giveup"), 1u);

    // Giving up stops the link for good: the device is still there (7), so the link state stays
    // true and the peer goes; a later start-up does not bring it back.
    const size_t from = host_.lineCount();
    host_.send("/local hid_pipe_giveup");
    ASSERT_TRUE(host_.waitForNotification(peerText(false), 10000ms, from));
    host_.send("/local hid_pipe_setup");
    host_.send("/local hid_pipe_isWorking");
    ASSERT_TRUE(host_.waitFor([](const std::string& l) { return l == "local hid_pipe_isWorking -> 0"; },
                              10000ms, from));
    const std::string devsimLog = device_.stderrText();
    EXPECT_EQ(occurrences(devsimLog, "host connected"), 1u) << devsimLog;
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
}

TEST_F(SessionE2ETest, QueuedTextsArePolledOldestFirst) {
    // 51 device texts and a stream-type change that also queues its hint: 53 entries, of which the
    // newest 50 are kept.
    std::string scenario;
    for (int i = 1; i <= 51; ++i)
        scenario += textStep(300 + 10 * i, "{\"tag\":\"dev_" + std::to_string(i) + "\"}", i % 2 ? 2 : 3);
    const std::string change = "{\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":0}}";
    scenario += textStep(1000, change);
    ASSERT_TRUE(device_.start(root_.path(), scenario));
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(device_.socket())));
    ASSERT_TRUE(host_.waitForNotification(hintText(""), 30000ms));
    const size_t from = host_.lineCount();
    host_.send("/poll");
    ASSERT_TRUE(host_.waitFor([](const std::string& l) { return l.rfind("poll: ", 0) == 0; }, 10000ms, from));
    std::vector<std::string> polled;
    for (const auto& l : host_.lines()) {
        if (l.text.rfind("poll <- ", 0) == 0) polled.push_back(l.text.substr(8));
    }
    std::vector<std::string> expected;
    for (int i = 4; i <= 51; ++i) expected.push_back("{\"tag\":\"dev_" + std::to_string(i) + "\"}");
    expected.push_back(change);
    expected.push_back(exact(hintText("")));
    EXPECT_EQ(polled, expected);
    // Taken: a second poll finds nothing.
    host_.send("/poll");
    ASSERT_TRUE(host_.waitFor([](const std::string& l) { return l == "poll: 0 queued text(s)"; }, 10000ms));
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
}

TEST_F(SessionE2ETest, HostileDeviceInputIsForwardedAndNeverStopsTheLink) {
    const std::string deep = std::string(65000, '[');
    std::string big = "{\"tag\":\"onTransSentence\",\"data\":{\"recText\":\"" + std::string(32000, 'a') +
                      "\",\"transText\":\"" + std::string(32000, 'b') + "\"}}";
    const std::vector<std::string> hostile = {
        deep,
        "{\"tag\":\"app_info\",\"data\":\"" + std::string(60000, '{') + "\"}",
        "not json {{{",
        big,
        "{\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":1e308}}",
        "{\"tag\":\"tts\",\"data\":[[[[[{\"state\":\"1\"}]]]]]}",
        "{\"tag\":\"app_transServiceState\",\"data\":{\"x\":[1,2,{\"y\":null}]}}",
        "{\"tag\":\"onTransTranslate\",\"data\":{\"pr\":[],\"itsReqText\":{},\"micIndex\":true,\"pgs\":null}"
        "}",
        "{\"tag\":\"drip_timestamp\",\"data\":{\"nested\":true}}",
        "{\"tag\":\"x\",\"data\":\"\\u0000\\ud800\"}",
        "{\"tag\":\"line\\nbreak\\t\\\\\",\"data\":\"\x01\x02\x1f\"}",
    };
    std::string scenario;
    uint64_t at = 300;
    for (const auto& h : hostile) scenario += textStep(at += 100, h, 2);
    // Invalid UTF-8 and raw bytes as a text; binary messages of every odd length and type.
    scenario += "{\"at\":" + std::to_string(at += 100) + ",\"type\":2,\"hex\":\"fffec3287b2274616700\"}\n";
    for (const char* b :
         {"{\"type\":4,\"pattern\":1}", "{\"type\":4,\"pattern\":59}", "{\"type\":4,\"pattern\":61}",
          "{\"type\":4,\"pattern\":65000}", "{\"type\":1,\"pattern\":7}", "{\"type\":9,\"pattern\":100}",
          "{\"type\":200,\"pattern\":0}", "{\"type\":3,\"pattern\":0}"}) {
        scenario += "{\"at\":" + std::to_string(at += 100) + "," + std::string(b + 1) + "\n";
    }
    const std::string alive = "{\"tag\":\"still_alive\"}";
    scenario += textStep(at += 200, alive);
    ASSERT_TRUE(device_.start(root_.path(), scenario)) << device_.stderrText();
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(device_.socket())));
    ASSERT_TRUE(host_.waitForNotification(alive, 60000ms)) << device_.stderrText();

    std::vector<std::string> forwarded;
    for (const auto& n : host_.notifications()) {
        if (n.second.rfind("{\"tag\":\"hid_", 0) == 0 || n.second.rfind("{\"tag\": \"pc_audio", 0) == 0 ||
            n.second.rfind("{\\n", 0) == 0) {
            continue;  // the session core's own notifications
        }
        forwarded.push_back(n.second);
    }
    std::vector<std::string> expected;
    for (const auto& h : hostile) {
        // The first drip timestamp goes to the host as its data only (here not a string: empty).
        expected.push_back(h.rfind("{\"tag\":\"drip_timestamp\"", 0) == 0 ? "" : exact(h));
    }
    expected.push_back(exact("\xff\xfe\xc3\x28{\"tag"));
    expected.push_back(exact(""));  // the empty command
    expected.push_back(exact(alive));
    EXPECT_EQ(forwarded, expected);
    for (const auto& n : host_.notificationTexts()) EXPECT_NE(n, exact(pipeText(false)));
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
}

// "%Y-%m-%d %H:%M" (with sep ':') or "%Y-%m-%d %H-%M" of a time in the pinned zone.
std::string zonedTime(time_t when, const char* format) {
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", SessionE2ETest::kTz, 1);
    tzset();
    tm local{};
    localtime_r(&when, &local);
    char buf[64];
    strftime(buf, sizeof buf, format, &local);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    return buf;
}

TEST_F(SessionE2ETest, TranscriptOfASessionMatchesItsGoldenText) {
    const time_t begun = time(nullptr);
    ASSERT_TRUE(device_.start(root_.path(), "--session")) << device_.stderrText();
    ASSERT_TRUE(host_.start(root_.path(), hostEnv(device_.socket()), {"--end-when-device-leaves"}));
    // A tone sounds through the loopback for the whole session, so that the recording holds it.
    const std::string tone = root_.path() + "/tone.raw";
    std::ofstream(tone, std::ios::binary) << tonePcm(2.0, 440.0);
    auto player = std::make_unique<SinkPlayer>(server().server(), "zentrok_audio_device", tone, true);
    // The session ends by itself when the device leaves; the host then lets the writers finish.
    ASSERT_TRUE(host_.waitForNotification(pipeText(false), 90000ms)) << device_.stderrText();
    player.reset();
    ASSERT_TRUE(host_.waitFor([](const std::string& l) { return l.rfind("summary: notifications", 0) == 0; },
                              30000ms));
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
    const time_t ended = time(nullptr);

    const std::string body =
        "你好，欢迎使用翻译机。\nHello, welcome to the translator.\n\n"
        "今天的会议现在开始。\nToday's meeting starts now.\n\n"
        "请大家看屏幕。\nPlease look at the screen.\n\n";
    std::set<std::string> names, goldens;
    for (time_t t = begun; t <= ended; ++t) {
        names.insert(zonedTime(t, "%Y-%m-%d %H-%M") + "-同声字幕记录.txt");
        goldens.insert("\n\n" + zonedTime(t, "%Y-%m-%d %H:%M") +
                       "   语种方向：中文-英语   声源:电脑播放的声音\n\n\n" + body);
    }
    std::vector<std::pair<std::string, std::string>> transcripts;
    for (const auto& [name, content] : historyFiles()) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".txt")
            transcripts.emplace_back(name, content);
    }
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_TRUE(names.count(transcripts[0].first)) << transcripts[0].first;
    EXPECT_TRUE(goldens.count(transcripts[0].second)) << transcripts[0].second;

    // The recording beside it decodes (mpg123), and holds the tone.
    const std::string base = transcripts[0].first.substr(0, transcripts[0].first.size() - 4);
    ASSERT_EQ(historyFiles().count(base + ".mp3"), 1u);
    const std::string decoded = root_.path() + "/recording.raw";
    const auto decoding = zent::test::runProgram(
        {"mpg123", "-q", "-e", "s16", "-m", "-r", "16000", "-O", decoded, history() + base + ".mp3"});
    ASSERT_TRUE(decoding.exitedWith(0)) << decoding.describe();
    std::vector<int16_t> pcm = zent::test::readSamples16(decoded);
    const std::vector<double> heard = audible(codecs::toDouble(pcm));
    EXPECT_GT(heard.size(), 5u * 16000) << "less than five seconds of the session were recorded";
    EXPECT_NEAR(zent::test::dominantFrequency(heard, 16000), 440.0, 20.0);
}

const std::string kTtsOn = "{\"tag\":\"tts\",\"data\":{\"state\":\"1\"}}";
const std::string kTtsOff = "{\"tag\":\"tts\",\"data\":{\"state\":\"0\"}}";

// One speech as scenario lines: "tts" "1" at `at`, every frame at once 100 ms later (so that the
// player's stream does not run dry), "tts" "0" once they have played; `end` is that last time.
std::string speechSteps(uint64_t at, const std::vector<devsim::Bytes>& frames, uint64_t& end) {
    std::string steps = textStep(at, kTtsOn);
    for (const auto& f : frames)
        steps +=
            "{\"at\":" + std::to_string(at + 100) + ",\"type\":4,\"hex\":\"" + devsim::toHex(f) + "\"}\n";
    end = at + 100 + 20 * frames.size() + 1500;
    return steps + textStep(end, kTtsOff);
}

// The speech frames hosttool's summary says were played, or -1 without a summary.
long framesPlayed(Host& host) {
    for (const HostLine& l : host.lines()) {
        const size_t at = l.text.find("), ");
        if (l.text.rfind("summary: ", 0) == 0 && at != std::string::npos &&
            l.text.find(" speech frames played") != std::string::npos) {
            return atol(l.text.c_str() + at + 3);
        }
    }
    return -1;
}

// The player's own log lines (its speeches' ends, its device's opening), for a failure message.
std::string playerLog(const std::string& home) {
    std::string lines, line;
    std::istringstream in(sessionLog(home));
    while (std::getline(in, line)) {
        if (line.find("[AudioStreamer]") != std::string::npos ||
            line.find("speech ended") != std::string::npos || line.find("player") != std::string::npos)
            lines += line + "\n";
    }
    return lines;
}

// What the output's monitor recorded since `from`, for a failure message.
std::string heardText(zent::test::OutputMonitor& monitor, double from, const std::vector<double>& played) {
    const auto rec = monitor.between(from);
    return std::to_string(rec.size() / 16) + " ms recorded, " +
           std::to_string(zent::test::loudSamples(rec) / 16) + " ms of it loud, share of the speech heard " +
           std::to_string(zent::test::heardShare(played, rec));
}

bool speechHeard(zent::test::OutputMonitor& monitor, double from, const std::vector<double>& played) {
    return monitor.waitFor(from, 60000ms, [&](const std::vector<double>& rec) {
        return zent::test::heardShare(played, rec) >= 0.15;
    });
}

// The player plays on the test's sound server (SDL's driver left to the player's choice).
std::vector<std::string> playingEnv(std::vector<std::string> env) {
    env.back() = "SDL_AUDIO_DRIVER=";
    return env;
}

// The speech is judged by what reaches the output device: its monitor holds the frames' sound, and
// hosttool counts them as played.
TEST_F(SessionE2ETest, SpeechIsHeardOnTheOutputDevice) {
    std::vector<int16_t> speech;
    std::string error;
    ASSERT_TRUE(devsim::speechPcm16k("Please look at the screen.", speech, error)) << error;
    const std::vector<devsim::Bytes> frames = devsim::speexFrames(speech);
    ASSERT_GT(frames.size(), 50u);
    const std::vector<double> played = codecs::toDouble(decodedFrames(frames));
    // Two seconds after the speech, the stream-type inquiry that brings capture back.
    uint64_t end = 0;
    std::string scenario = speechSteps(3000, frames, end);
    const std::string resume = "{\"tag\":\"app_currVoiceStreamType\",\"data\":{\"streamType\":2}}";
    scenario += textStep(end + 2000, resume);
    ASSERT_TRUE(device_.start(root_.path(), scenario));

    zent::test::OutputMonitor monitor(server().server());
    ASSERT_TRUE(host_.start(root_.path(), playingEnv(hostEnv(device_.socket()))));
    const auto ready = host_.waitForNotification(peerText(true), 30000ms);
    ASSERT_TRUE(ready);
    const auto speaking = host_.waitForNotification(kTtsOn, 60000ms);
    ASSERT_TRUE(speaking);
    const bool heard = speechHeard(monitor, speaking->t, played);
    ASSERT_TRUE(host_.waitForNotification(kTtsOff, 60000ms));
    const auto resumed = host_.waitForNotification(resume, 60000ms);
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(
        eventually([&] { return blocksBetween(device_.frames(), resumed->t, 1e18).size() >= 5; }, 30000ms));
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
    EXPECT_TRUE(heard) << heardText(monitor, speaking->t, played) << "\n" << playerLog(home_);
    // What the device had not played when the speech ended is cut off, as the player's end says: a
    // loaded machine leaves a few tens of frames so; a count of decoded frames would be all of them
    // even when nothing played, which the monitor above rules out.
    const long playedFrames = framesPlayed(host_);
    EXPECT_GE(playedFrames, static_cast<long>(frames.size()) / 2) << playerLog(home_);
    EXPECT_LE(playedFrames, static_cast<long>(frames.size())) << playerLog(home_);
    // Capture stopped for the speech (blocks already on their way aside) and came back only with
    // the stream-type message.
    const auto deviceFrames = device_.frames();
    EXPECT_FALSE(blocksBetween(deviceFrames, ready->t, speaking->t).empty());
    EXPECT_TRUE(blocksBetween(deviceFrames, speaking->t + 500, resumed->t).empty());
}

// A speech while the sound server cannot be reached (gone, or taking connections without ever
// answering): the link goes on (the device's next text arrives in time), the speech is logged and
// counted as not played, and the next speech once the server is back is heard.
class SpeechWhileAwayTest : public SessionE2ETest {
protected:
    void speakWhileTheServerIsAway(bool answersNever);
};

void SpeechWhileAwayTest::speakWhileTheServerIsAway(bool answersNever) {
    std::vector<int16_t> speech;
    std::string error;
    ASSERT_TRUE(devsim::speechPcm16k("Please look at the screen.", speech, error)) << error;
    const std::vector<devsim::Bytes> frames = devsim::speexFrames(speech);
    const std::vector<double> played = codecs::toDouble(decodedFrames(frames));
    uint64_t endA = 0, endB = 0;
    // Ten seconds in: time enough to take the server away once the peer is ready.
    std::string scenario = speechSteps(10000, frames, endA);
    const std::string marker = "{\"tag\":\"onTransText\",\"data\":{\"pr\":\"still here\",\"pgs\":true}}";
    scenario += textStep(endA + 1000, marker);
    // Time enough for a server that takes ten seconds to start on a busy machine.
    scenario += speechSteps(endA + 16000, frames, endB);
    ASSERT_TRUE(device_.start(root_.path(), scenario));
    zent::test::OutputMonitor monitor(server().server());
    Host& host = host_;
    ASSERT_TRUE(host.start(root_.path(), playingEnv(hostEnv(device_.socket()))));
    ASSERT_TRUE(host.waitForNotification(peerText(true), 30000ms)) << hostDiagnostics();

    const pid_t serverPid = static_cast<pid_t>(std::stol(server().pid()));
    if (answersNever) {
        ASSERT_EQ(0, kill(serverPid, SIGSTOP));
    } else {
        server().crash();
    }
    const double away = monoMs();
    const auto speaking = host.waitForNotification(kTtsOn, 30000ms);
    const auto marked = host.waitForNotification(marker, 30000ms);
    if (answersNever) kill(serverPid, SIGCONT);
    ASSERT_TRUE(speaking) << hostDiagnostics();
    ASSERT_GT(speaking->t, away) << "the speech began before the server was taken away";
    ASSERT_TRUE(marked) << "the link stopped while the speech waited for the server\n" << hostDiagnostics();
    const size_t afterMarker = host.lineCount();
    // The marker comes about 3.5 s after the speech's start; the link may not wait for the server.
    EXPECT_LT(marked->t - away, 15000) << hostDiagnostics();
    if (!answersNever) {
        ASSERT_TRUE(server().restart(true, &error)) << error;
    }

    const auto second = host.waitFor([](const std::string& l) { return l == "host <- [2] " + exact(kTtsOn); },
                                     60000ms, afterMarker);
    ASSERT_TRUE(second) << hostDiagnostics();
    const bool heard = speechHeard(monitor, second->t, played);
    ASSERT_TRUE(host.waitFor([](const std::string& l) { return l == "host <- [2] " + exact(kTtsOff); },
                             60000ms, afterMarker));
    // The player gives its account of a speech once what its stream held at the end has played.
    EXPECT_TRUE(eventually(
        [&] {
            const std::string log = sessionLog(home_);
            return log.find("speech ended: ") != log.rfind("speech ended: ");
        },
        30000ms))
        << playerLog(home_);
    EXPECT_EQ(host.quit(), 0) << hostDiagnostics();
    EXPECT_TRUE(heard) << heardText(monitor, second->t, played) << "\n" << playerLog(home_);
    const std::string log = sessionLog(home_);
    EXPECT_NE(log.find("speech ended: 0 of " + std::to_string(frames.size()) + " frames played, "),
              std::string::npos)
        << playerLog(home_);
    // Only the second speech played: some of it, no more than its own frames.
    EXPECT_GE(framesPlayed(host), static_cast<long>(frames.size()) / 2) << playerLog(home_);
    EXPECT_LE(framesPlayed(host), static_cast<long>(frames.size())) << playerLog(home_);
}

TEST_F(SpeechWhileAwayTest, WhileTheServerIsGoneItIsNotPlayedAndTheNextIsHeard) {
    speakWhileTheServerIsAway(false);
}

TEST_F(SpeechWhileAwayTest, WhileTheServerDoesNotAnswerItNeverHoldsUpTheLink) {
    speakWhileTheServerIsAway(true);
}

TEST(SessionScenario, BuiltInSessionIsAValidScenarioWithSpeech) {
    const devsim::SessionScript script = devsim::buildSessionScenario();
    ASSERT_TRUE(script.error.empty()) << script.error;
    const devsim::Scenario scenario = devsim::parseScenario(script.text);
    ASSERT_TRUE(scenario.ok()) << scenario.error;
    size_t frames = 0, texts = 0;
    uint64_t last = 0;
    for (const auto& st : scenario.steps) {
        EXPECT_GE(st.atMs, last);
        last = st.atMs;
        if (st.kind != devsim::Step::Send) continue;
        if (st.type == 4) {
            ++frames;
            EXPECT_EQ(st.payload.size(), 60u);
        } else {
            ++texts;
            EXPECT_EQ(st.payload.back(), 0);
        }
    }
    EXPECT_EQ(frames, script.speechFrames);
    // About a second and a half of speech or more, 20 ms per frame; the session stays well under a minute.
    EXPECT_GT(frames, 60u);
    EXPECT_LT(script.endsAtMs, 40000u);
    EXPECT_EQ(scenario.steps.back().kind, devsim::Step::Unplug);
}

}  // namespace
}  // namespace sessione2e
