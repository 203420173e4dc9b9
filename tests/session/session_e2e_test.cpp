// The session library end to end: loaded by the host program, talking to the device simulator over
// the virtual HID socket, capturing from and playing to a private sound server. Each test runs a
// whole host process of its own, so each scenario starts from a fresh session library.
#include <SDL3/SDL.h>
#include <speex/speex.h>

#include <cstring>
#include <ctime>

#include "CodecTestSupport.h"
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
    // The link itself never went down.
    for (const auto& n : host_.notificationTexts()) EXPECT_NE(n, exact(pipeText(false)));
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
    // The session ends by itself when the device leaves; the host then lets the writers finish.
    ASSERT_TRUE(host_.waitForNotification(pipeText(false), 90000ms)) << device_.stderrText();
    ASSERT_TRUE(host_.waitFor([](const std::string& l) { return l.rfind("summary: notifications", 0) == 0; },
                              30000ms));
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();
    const time_t ended = time(nullptr);

    const std::string body =
        "你好，欢迎使用翻译机。\nHello, welcome to the translator.\n\n"
        "今天的会议现在开始。\nToday's meeting starts now.\n\n"
        "请大家看屏幕。\nPlease look at the screen.\n\n";
    std::set<std::string> names, goldens;
    for (time_t t = begun - 60; t <= ended + 60; t += 30) {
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
}

// The frames decoded as the player decodes them: one wideband decoder from the start of the speech.
std::vector<int16_t> decodedFrames(const std::vector<devsim::Bytes>& frames) {
    void* dec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> out;
    for (const auto& f : frames) {
        spx_int16_t pcm[320];
        speex_bits_read_from(&bits, reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()));
        speex_decode_int(dec, &bits, pcm);
        out.insert(out.end(), pcm, pcm + 320);
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(dec);
    return out;
}

// The format SDL's disk driver plays the player's stream in (it converts the 16 kHz mono stream
// to its own device format).
SDL_AudioSpec diskDeviceFormat(const std::string& scratchFile) {
    const char* oldDriver = getenv("SDL_AUDIO_DRIVER");
    const std::string saved = oldDriver ? oldDriver : "";
    setenv("SDL_AUDIO_DRIVER", "disk", 1);
    setenv("SDL_AUDIO_DISK_OUTPUT_FILE", scratchFile.c_str(), 1);
    SDL_AudioSpec device{};
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_AUDIO)) {
        const SDL_AudioSpec spec{SDL_AUDIO_S16LE, 1, 16000};
        if (SDL_AudioStream* stream =
                SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr)) {
            int frames = 0;
            SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(stream), &device, &frames);
            SDL_DestroyAudioStream(stream);
        }
        SDL_Quit();
    }
    if (oldDriver) {
        setenv("SDL_AUDIO_DRIVER", saved.c_str(), 1);
    } else {
        unsetenv("SDL_AUDIO_DRIVER");
    }
    unsetenv("SDL_AUDIO_DISK_OUTPUT_FILE");
    return device;
}

TEST_F(SessionE2ETest, SpeechFramesReachThePlayer) {
    std::vector<int16_t> speech;
    std::string error;
    ASSERT_TRUE(devsim::speechPcm16k("Please look at the screen.", speech, error)) << error;
    const std::vector<devsim::Bytes> frames = devsim::speexFrames(speech);
    ASSERT_GT(frames.size(), 50u);
    // "tts" "1", every frame at once (so that the player's stream does not run dry), "tts" "0"
    // once they have played.
    std::string scenario = textStep(500, "{\"tag\":\"tts\",\"data\":{\"state\":\"1\"}}");
    for (const auto& f : frames) scenario += "{\"at\":600,\"type\":4,\"hex\":\"" + devsim::toHex(f) + "\"}\n";
    const uint64_t end = 600 + 20 * frames.size() + 1500;
    scenario += textStep(end, "{\"tag\":\"tts\",\"data\":{\"state\":\"0\"}}");
    ASSERT_TRUE(device_.start(root_.path(), scenario));

    const std::string output = root_.path() + "/player.raw";
    std::vector<std::string> env = hostEnv(device_.socket());
    env.back() = "SDL_AUDIO_DRIVER=disk";
    env.push_back("SDL_AUDIO_DISK_OUTPUT_FILE=" + output);
    ASSERT_TRUE(host_.start(root_.path(), env));
    ASSERT_TRUE(host_.waitForNotification("{\"tag\":\"tts\",\"data\":{\"state\":\"0\"}}", 60000ms));
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();

    // Back to 16 kHz mono with sox, then compared with libspeex's own decoding of the frames.
    const SDL_AudioSpec device = diskDeviceFormat(root_.path() + "/probe.raw");
    ASSERT_GT(device.freq, 0) << SDL_GetError();
    const std::string converted = root_.path() + "/played16k.raw";
    ASSERT_EQ(0, codecs::runProgram({"sox",
                                     "-t",
                                     "raw",
                                     "-e",
                                     SDL_AUDIO_ISFLOAT(device.format)    ? "floating-point"
                                     : SDL_AUDIO_ISSIGNED(device.format) ? "signed-integer"
                                                                         : "unsigned-integer",
                                     "-b",
                                     std::to_string(SDL_AUDIO_BITSIZE(device.format)),
                                     SDL_AUDIO_ISBIGENDIAN(device.format) ? "-B" : "-L",
                                     "-r",
                                     std::to_string(device.freq),
                                     "-c",
                                     std::to_string(device.channels),
                                     output,
                                     "-t",
                                     "raw",
                                     "-e",
                                     "signed-integer",
                                     "-b",
                                     "16",
                                     "-L",
                                     "-r",
                                     "16000",
                                     "-c",
                                     "1",
                                     converted}));
    const std::vector<int16_t> played = codecs::toSamples(codecs::readFile(converted));
    const std::vector<int16_t> expected = decodedFrames(frames);
    auto firstLoud = [](const std::vector<int16_t>& s) {
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] > 2000 || s[i] < -2000) return static_cast<long>(i);
        }
        return -1L;
    };
    const long a = firstLoud(expected), b = firstLoud(played);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0) << "nothing audible was played";
    const auto e = codecs::toDouble(expected), p = codecs::toDouble(played);
    double best = 0;
    for (long lag = b - a - 64; lag <= b - a + 64; ++lag)
        best = std::max(best, codecs::correlation(e, p, lag));
    EXPECT_GT(best, 0.9) << "device format " << SDL_GetAudioFormatName(device.format) << " " << device.freq
                         << " Hz " << static_cast<int>(device.channels) << " ch";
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
