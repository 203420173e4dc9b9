// Soak of a whole session: the host program with the session library, the device simulator and a
// private sound server, for a given time (ZENT_SESSION_SOAK_SECONDS, default 50; scripts/soak
// --session runs ten minutes). Audio flows both ways all along: a tone sounds into the loopback
// device, so captured audio goes up as Opus blocks, and in every cycle the device speaks (Speex
// frames to the player). The sound server is killed and started again twice on the way.
//
// Each cycle of ten seconds (times after the cycle's start):
//   0      stream-type message: capture of the computer's sound output (re)starts
//   1000   a sentence as recognition and translation results (partial, then final)
//   3000   a sentence as one onTransSentence
//   5000   another sentence as recognition and translation
//   6000   (the test samples the host process here, from the second cycle on)
//   6500   "tts" "1" (capture stops), then the speech frames, 20 ms apart; "tts" "0" at 8500
// A cycle with a restart lasts fifteen seconds: the server is killed at 1000 and started again,
// and the speech comes five seconds later (11500 to 13500), so that the capture's return is seen
// even when the server takes seconds to start on a busy machine (PulseAudio has been seen to take
// ten seconds there).
//
// Checked: every sentence the device sent is in the transcript, once; blocks reach the device in
// every cycle before its speech, and in a cycle with a restart after the server is back (unless
// the server came back too close to the speech for that to show); every cycle's speech is heard
// on the output device (its monitor, recorded all along, holds the speech's sound), also the
// speech after each restart, and hosttool counts it as played; and the host process's open
// descriptors, threads and own memory (resident, less files and shared memory) at the end are not
// above those at the start (memory within an allowance, ZENT_SESSION_SOAK_ANON_KB, default
// 8192 kB). The figures go to standard output as a table.

#include <cstdio>
#include <iomanip>
#include <sstream>

#include "OutputMonitor.h"
#include "scenario.h"
#include "session_e2e_support.h"
#include "session_scenario.h"

namespace sessione2e {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers hold freed memory back in quarantine: resident memory says nothing there.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

constexpr uint64_t kFirstCycleMs = 1000;
constexpr uint64_t kCycleMs = 10000;
constexpr uint64_t kRestartCycleMs = 15000;
constexpr uint64_t kRestartAfterMs = 1000;  // into the cycle, with capture running
constexpr uint64_t kSpeechAtMs = 6500;      // "tts" "1"; in a cycle with a restart 5000 later
constexpr size_t kSpeechFrames = 75;        // 1.5 s
// Where a cycle's speech is looked for on the output's monitor: from "tts" "1" on, long enough for
// the device to open, the speech to play and the plain recorder's pieces of up to two seconds to
// arrive.
constexpr double kSpeechHeardWithinMs = 6000;
// The tone that sounds into the loopback device all along. Played through to the output while
// capture runs, it may still sound there as a speech begins: the speech is looked for without it.
constexpr double kToneHz = 440;
// A capture is back within 3 s of the server's return; then a second of blocks shows it.
constexpr double kResumeShowsMs = 4000;

long envNumber(const char* name, long fallback) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const long n = strtol(v, &end, 10);
    return *end == '\0' && n > 0 ? n : fallback;
}

struct Sample {
    std::string when;
    int fds = 0;
    int threads = 0;
    long rssKb = 0;   // resident memory
    long anonKb = 0;  // of it, the process's own (heap, stacks), not the sound server's shared pools
    long shmKb = 0;
};

long statusField(pid_t pid, const char* field) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return strtol(line.c_str() + strlen(field), nullptr, 10);
    }
    return -1;
}

Sample readOnce(pid_t pid, const std::string& when) {
    Sample s{when,
             0,
             static_cast<int>(statusField(pid, "Threads:")),
             statusField(pid, "VmRSS:"),
             statusField(pid, "RssAnon:"),
             statusField(pid, "RssShmem:")};
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++s.fds;
    }
    return s;
}

// The least of five readings 100 ms apart: a file the transcript writer has open for a moment, or
// a thread on its way out, is not what the process holds.
Sample sample(pid_t pid, const std::string& when) {
    Sample least = readOnce(pid, when);
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(100ms);
        const Sample s = readOnce(pid, when);
        least.fds = std::min(least.fds, s.fds);
        least.threads = std::min(least.threads, s.threads);
        least.rssKb = std::min(least.rssKb, s.rssKb);
        least.anonKb = std::min(least.anonKb, s.anonKb);
        least.shmKb = std::min(least.shmKb, s.shmKb);
    }
    return least;
}

struct Sentence {
    std::string text, translation;
};

Sentence sentenceNumber(size_t n) {
    return {"第" + std::to_string(n) + "句话，会议继续。",
            "Sentence number " + std::to_string(n) + " of the meeting."};
}

std::string quoted(const std::string& s) { return "\"" + devsim::jsonEscape(s) + "\""; }

std::string translation(const Sentence& s, bool final) {
    return "{\"tag\":\"onTransTranslate\",\"data\":{\"pr\":" +
           quoted(final ? s.translation : s.translation.substr(0, 4)) + ",\"itsReqText\":" + quoted(s.text) +
           ",\"langSrc\":\"zh\",\"langDst\":\"en\",\"micIndex\":\"0\",\"pgs\":" + (final ? "true" : "false") +
           "}}";
}

// Recognition (partial, final) and translation (partial, final) of one sentence, from `at`.
std::string resultSteps(uint64_t at, const Sentence& s) {
    return textStep(at, "{\"tag\":\"onTransText\",\"data\":{\"pr\":" + quoted(s.text.substr(0, 3)) +
                            ",\"pgs\":false}}") +
           textStep(at + 300,
                    "{\"tag\":\"onTransText\",\"data\":{\"pr\":" + quoted(s.text) + ",\"pgs\":true}}") +
           textStep(at + 600, translation(s, false)) + textStep(at + 900, translation(s, true));
}

std::string sentenceStep(uint64_t at, const Sentence& s) {
    return textStep(at, "{\"tag\":\"onTransSentence\",\"data\":{\"recText\":" + quoted(s.text) +
                            ",\"transText\":" + quoted(s.translation) +
                            ",\"langSrc\":\"zh\",\"langDst\":\"en\",\"micIndex\":\"0\"}}");
}

std::string streamMessage(size_t cycle) {
    return cycle == 0 ? "{\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":2}}"
                      : "{\"tag\":\"app_currVoiceStreamType\",\"data\":{\"streamType\":2}}";
}
const char* const kTtsOn = "{\"tag\":\"tts\",\"data\":{\"state\":\"1\"}}";
const char* const kTtsOff = "{\"tag\":\"tts\",\"data\":{\"state\":\"0\"}}";

// Plays a tone file into the loopback device again and again until stopped, also across restarts
// of the server (a play that fails is tried again a little later; its complaints are dropped).
class TonePlayer {
public:
    TonePlayer(const std::string& server, const std::string& file)
        : thread_([this, server, file] {
              while (!stop_.load()) {
                  const auto r = zent::test::runCommand(
                      {"pacat", "--server=" + server, "--device=zentrok_audio_device", "--raw",
                       "--rate=16000", "--channels=1", "--format=s16le", file},
                      true, 20000);
                  if (r.status != 0) {
                      std::unique_lock<std::mutex> lock(mutex_);
                      cv_.wait_for(lock, 200ms, [this] { return stop_.load(); });
                  }
              }
          }) {}
    ~TonePlayer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

class SessionSoakTest : public SessionE2ETest {};

TEST_F(SessionSoakTest, AudioBothWaysThroughTwoSoundServerRestarts) {
    const long seconds = envNumber("ZENT_SESSION_SOAK_SECONDS", 50);
    const size_t cycles = std::max<size_t>(5, static_cast<size_t>(seconds) * 1000 / kCycleMs);
    const size_t restartAt[2] = {std::max<size_t>(2, cycles / 3), std::max<size_t>(3, 2 * cycles / 3)};
    const size_t middleCycle = cycles / 2;

    std::vector<int16_t> speech;
    std::string error;
    ASSERT_TRUE(devsim::speechPcm16k("Sentence number one of the meeting.", speech, error)) << error;
    std::vector<devsim::Bytes> frames = devsim::speexFrames(speech);
    ASSERT_GE(frames.size(), kSpeechFrames);
    frames.resize(kSpeechFrames);
    // What the player makes of them.
    const std::vector<int16_t> decoded = decodedFrames(frames);
    const std::vector<double> spoken(decoded.begin(), decoded.end());

    std::string scenario =
        textStep(300,
                 "{\"tag\":\"app_info\",\"data\":\"{\\\"appId\\\":\\\"ZWKYSPE7\\\",\\\"sn\\\":\\\"ZT-"
                 "SOAK\\\"}\"}") +
        textStep(
            400,
            "{\"tag\":\"app_currTransLangPair\",\"data\":{\"src\":\"zh\",\"dst\":\"en\",\"srcName\":\"中文\","
            "\"dstName\":\"英语\"}}") +
        textStep(500, "{\"tag\":\"app_transSessionBegin\"}") +
        textStep(600, "{\"tag\":\"app_transServiceState\",\"data\":\"2\"}") +
        textStep(800, "{\"tag\":\"onTransStart\"}");
    auto restartsIn = [&](size_t c) { return c == restartAt[0] || c == restartAt[1]; };
    std::vector<Sentence> sentences;
    uint64_t t = kFirstCycleMs;
    for (size_t c = 0; c < cycles; ++c) {
        const uint64_t speechAt = t + kSpeechAtMs + (restartsIn(c) ? kRestartCycleMs - kCycleMs : 0);
        scenario += textStep(t, streamMessage(c));
        for (int k = 0; k < 3; ++k) sentences.push_back(sentenceNumber(sentences.size() + 1));
        const size_t s = sentences.size();
        scenario += resultSteps(t + 1000, sentences[s - 3]) + sentenceStep(t + 3000, sentences[s - 2]) +
                    resultSteps(t + 5000, sentences[s - 1]);
        scenario += textStep(speechAt, kTtsOn);
        for (size_t f = 0; f < frames.size(); ++f) {
            scenario += "{\"at\":" + std::to_string(speechAt + 50 + 20 * f) + ",\"type\":4,\"hex\":\"" +
                        devsim::toHex(frames[f]) + "\"}\n";
        }
        scenario += textStep(speechAt + 2000, kTtsOff);
        t += restartsIn(c) ? kRestartCycleMs : kCycleMs;
    }
    const uint64_t end = t;
    scenario += textStep(end, "{\"tag\":\"app_transServiceState\",\"data\":\"0\"}");
    scenario += "{\"at\":" + std::to_string(end + 2000) + ",\"unplug\":true}\n";
    const long deviceSeconds = static_cast<long>(end / 1000) + 120;
    ASSERT_TRUE(device_.start(root_.path(), scenario, {"--max-seconds", std::to_string(deviceSeconds)}))
        << device_.stderrText();

    const std::string tone = root_.path() + "/tone.raw";
    std::ofstream(tone, std::ios::binary) << tonePcm(2.0, kToneHz);
    auto player = std::make_unique<TonePlayer>(server().server(), tone);
    // What reaches the output device, all along (also across the restarts), recorded as a plain
    // recorder does: the speech must be heard whatever a listener asks of the server.
    zent::test::OutputMonitor monitor(server().server(), "builtin_output",
                                      zent::test::OutputMonitor::Latency::ServerDefault);
    // The player plays on the server (SDL's driver is the player's choice).
    std::vector<std::string> env = hostEnv(device_.socket());
    env.back() = "SDL_AUDIO_DRIVER=";
    ASSERT_TRUE(host_.start(root_.path(), env, {"--end-when-device-leaves"}));

    // Host times of each cycle's stream-type message and speech start.
    std::vector<double> cycleStart(cycles), speechStart(cycles);
    std::vector<double> serverGone(cycles, 0), serverBack(cycles, 0);  // a restart's kill and return
    std::vector<Sample> samples;
    size_t from = 0;
    for (size_t c = 0; c < cycles; ++c) {
        const auto started = host_.waitForNotification(streamMessage(c), 60000ms, from);
        ASSERT_TRUE(started) << "cycle " << c << " did not begin\n" << hostDiagnostics();
        cycleStart[c] = started->t;
        if (restartsIn(c)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kRestartAfterMs));
            serverGone[c] = monoMs();
            ASSERT_TRUE(server().restart(true, &error)) << error;
            serverBack[c] = monoMs();
        }
        // The quiet point after the cycle's last sentence: the same state of the session each time.
        const auto quiet = host_.waitForNotification(translation(sentences[3 * c + 2], true), 60000ms, from);
        ASSERT_TRUE(quiet) << "cycle " << c << " lost its last sentence\n" << hostDiagnostics();
        // Every cycle from the second on (the first one warms up): start, middle and end are
        // compared, the rest shows the course.
        if (c >= 1) {
            const std::string when = c == 1             ? "start"
                                     : c == middleCycle ? "middle"
                                     : c == cycles - 1  ? "end"
                                                        : "";
            samples.push_back(sample(host_.pid(), when.empty() ? "cycle " + std::to_string(c) : when));
        }
        const auto speaking = host_.waitForNotification(kTtsOn, 60000ms, from);
        ASSERT_TRUE(speaking);
        speechStart[c] = speaking->t;
        // The next cycle is looked for after this speech's start, not after whatever arrived since:
        // on a busy machine the next cycle's lines may be in already.
        const std::vector<HostLine> lines = host_.lines();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].t == speaking->t && lines[i].text == "host <- [2] " + exact(kTtsOn)) {
                from = i + 1;
                break;
            }
        }
    }
    ASSERT_TRUE(
        host_.waitFor([](const std::string& l) { return l.rfind("summary: history file", 0) == 0; }, 60000ms))
        << hostDiagnostics();
    player.reset();
    std::string summary;
    for (const HostLine& l : host_.lines()) {
        if (l.text.rfind("summary: ", 0) == 0) summary += l.text + "\n";
    }
    EXPECT_EQ(host_.quit(), 0) << hostDiagnostics();

    printf(
        "session soak: %zu cycles of %llu s (%llu s with a restart), %s server restarted in cycles %zu and "
        "%zu\n",
        cycles, static_cast<unsigned long long>(kCycleMs / 1000),
        static_cast<unsigned long long>(kRestartCycleMs / 1000), server().kind().c_str(), restartAt[0],
        restartAt[1]);
    printf("%-9s %6s %8s %10s %10s %10s\n", "sample", "fds", "threads", "rss_kb", "anon_kb", "shmem_kb");
    for (const Sample& s : samples) {
        printf("%-9s %6d %8d %10ld %10ld %10ld\n", s.when.c_str(), s.fds, s.threads, s.rssKb, s.anonKb,
               s.shmKb);
    }
    printf("%s", summary.c_str());
    fflush(stdout);

    // Uplink in every cycle before its speech; in a cycle with a restart, after the server is back.
    // (PulseAudio's null sink, while nothing asks it for a short latency, renders two seconds at a
    // time, and a recording that starts then hears nothing until that block ends: a capture
    // (re)started then takes up to two seconds to see data.)
    const auto deviceFrames = device_.frames();
    printf("blocks up before the speech, per cycle:");
    for (size_t c = 0; c < cycles; ++c)
        printf(" %zu", blocksBetween(deviceFrames, cycleStart[c], speechStart[c]).size());
    printf("\n");
    for (size_t c = 0; c < cycles; ++c) {
        if (!restartsIn(c)) {
            EXPECT_GE(blocksBetween(deviceFrames, cycleStart[c], speechStart[c]).size(), 10u)
                << "no audio went up in cycle " << c;
            continue;
        }
        const auto blocks = blocksBetween(deviceFrames, serverBack[c], speechStart[c]);
        std::ostringstream line;
        line << std::fixed << std::setprecision(0) << "cycle " << c << ": server away for "
             << serverBack[c] - serverGone[c] << " ms";
        if (!blocks.empty())
            line << ", first block " << blocks.front().t - serverBack[c] << " ms after its return";
        const bool judged = speechStart[c] - serverBack[c] >= kResumeShowsMs;
        if (!judged) line << ", back too close to the speech to judge the capture";
        printf("%s\n", line.str().c_str());
        if (judged) {
            EXPECT_GE(blocks.size(), 10u)
                << "no audio went up in cycle " << c << " after the server came back";
        }
    }
    fflush(stdout);
    // Every speech the player played was heard on the output device; the first speech after each
    // restart too. Only a speech while the server was still away may go unplayed, and then the
    // player says so. (The last speech's sound may still be on its way from the monitor.)
    monitor.waitFor(speechStart[cycles - 1] + kSpeechHeardWithinMs, 30000ms,
                    [](const std::vector<double>& s) { return !s.empty(); });
    std::vector<double> heard(cycles);
    const std::vector<double> spokenWithoutTone = zent::test::withoutTone(spoken, kToneHz);
    printf("speech heard on the output, per cycle (share of the speech heard):");
    for (size_t c = 0; c < cycles; ++c) {
        heard[c] = zent::test::heardShare(
            spokenWithoutTone,
            zent::test::withoutTone(monitor.between(speechStart[c], speechStart[c] + kSpeechHeardWithinMs),
                                    kToneHz));
        printf(" %.2f%s", heard[c], restartsIn(c) ? " (restart)" : "");
    }
    printf("\n");
    // The player's own account of each speech, in order.
    std::vector<std::string> ends;
    // And what the capture and the player logged up to each speech's end, for a speech that failed.
    std::vector<std::string> audioLog(cycles);
    std::error_code ec;
    std::vector<std::string> logs;
    for (const auto& e : std::filesystem::directory_iterator(home_ + "/Documents/Zentrok/Quorvane/Log", ec)) {
        if (e.path().filename().string().find(".log.INFO.") != std::string::npos)
            logs.push_back(e.path().string());
    }
    std::sort(logs.begin(), logs.end());
    for (const std::string& file : logs) {
        std::istringstream in(readFile(file));
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("speech ended: ");
            if (ends.size() < cycles && line.find("FeedSpeexData") == std::string::npos &&
                line.find("DecodeFrame") == std::string::npos &&
                (line.find("[soundtap]") != std::string::npos ||
                 line.find("[SoundtapLib]") != std::string::npos ||
                 line.find("[SpeexDeck]") != std::string::npos ||
                 line.find("[AudioStreamer]") != std::string::npos))
                audioLog[ends.size()] += line + "\n";
            if (at != std::string::npos) ends.push_back(line.substr(at + 14));
        }
    }
    for (const std::string& e : ends) printf("player: speech ended: %s\n", e.c_str());
    fflush(stdout);
    ASSERT_EQ(ends.size(), cycles);
    long playedFrames = 0;
    for (size_t c = 0; c < cycles; ++c) {
        const long played = atol(ends[c].c_str());
        playedFrames += played;
        if (played > 0) {
            EXPECT_GE(heard[c], 0.15) << "the speech of cycle " << c << " played (" << ends[c]
                                      << ") but was not heard on the output device";
        } else {
            // Unplayed only while the server restarts: its open failed, or still waited on the
            // server when the speech ended.
            EXPECT_TRUE(restartsIn(c) &&
                        (ends[c].find("no audio device opened") != std::string::npos ||
                         ends[c].find("the audio device was still opening") != std::string::npos))
                << "the speech of cycle " << c << " did not play with the server there: " << ends[c]
                << "\nwhat the capture and the player logged since the speech before:\n"
                << audioLog[c];
        }
    }
    for (size_t r : restartAt) {
        size_t next = r + 1;
        while (next < cycles && restartsIn(next)) ++next;
        ASSERT_LT(next, cycles) << "no speech after the restart in cycle " << r;
        EXPECT_GE(heard[next], 0.15) << "the speech after the restart in cycle " << r << " was not heard";
    }
    // hosttool counts what the player played.
    const std::string count = std::to_string(playedFrames) + " speech frames played";
    EXPECT_NE(summary.find(count), std::string::npos) << summary;

    // Every sentence is in the transcript, once, its translation under it.
    std::string transcript;
    for (const auto& [name, content] : historyFiles()) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".txt") transcript += content;
    }
    size_t missing = 0;
    for (const Sentence& s : sentences) {
        const std::string record = s.text + "\n" + s.translation + "\n";
        size_t n = 0;
        for (size_t at = transcript.find(record); at != std::string::npos;
             at = transcript.find(record, at + 1))
            ++n;
        if (n != 1) {
            ++missing;
            ADD_FAILURE() << "sentence \"" << s.text << "\" is in the transcript " << n << " times";
        }
    }
    printf("transcript: %zu of %zu sentences\n", sentences.size() - missing, sentences.size());

    ASSERT_EQ(samples.size(), cycles - 1);
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    EXPECT_LE(last.fds, first.fds) << "open descriptors grew";
    // The capture's threads live from a cycle's start to its speech; now and then one of them is
    // still on its way at the start's quiet point (seen once in 24 loaded runs: 12 threads for the
    // whole sample, then 13 from the middle to the end). A thread left behind by each restart or
    // each speech still shows against the most of the first two samples.
    const int before = std::max(first.threads, samples[1].threads);
    EXPECT_LE(last.threads, before) << "threads grew: " << first.threads << " at the start, "
                                    << samples[1].threads << " next, " << last.threads << " at the end";
    // Memory: the process's own; the sound server's shared pools (shmem) come and go with its
    // connections and are bounded by the pool size.
    if (kMeasureMemory) {
        EXPECT_LE(last.anonKb - first.anonKb, envNumber("ZENT_SESSION_SOAK_ANON_KB", 8192))
            << "the process's own memory grew";
    }
}

}  // namespace
}  // namespace sessione2e
