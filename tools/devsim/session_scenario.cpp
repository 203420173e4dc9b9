/*
 * Writes the built-in translation session as scenario text, the same JSON lines a scenario file
 * holds, which the simulator then runs through parseScenario. buildSessionScenario first turns the
 * last sentence's translation into sound: speechPcm16k has espeak-ng write a WAV file in a
 * temporary folder, reads it back and resamples it to 16 kHz, and speexFrames encodes it in 20 ms
 * frames. It then lays out the session's messages on one running clock and places the frames on
 * it. Speech comes first, so a failure there returns an error with no text.
 */
#include "session_scenario.h"

#include <fcntl.h>
#include <spawn.h>
#include <speex/speex.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

// POSIX leaves this declaration to the program; run passes it on so that the child gets the
// simulator's own environment.
extern char** environ;

namespace devsim {
namespace {

constexpr int kRate = 16000;
constexpr int kFrameSamples = 320;  // 20 ms
constexpr size_t kSpeexFrameBytes = 60;

// A folder removed with what it holds.
struct TempFolder {
    // Empty when the folder could not be made; the destructor then does nothing.
    std::string path;
    TempFolder() {
        std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/devsim-XXXXXX";
        // mkdtemp replaces the XXXXXX inside pattern itself, so path must be taken from it after
        // the call.
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempFolder() {
        if (path.empty()) return;
        // rmdir removes only an empty folder, so a further file written here needs its own unlink
        // before it.
        unlink((path + "/speech.wav").c_str());
        rmdir(path.c_str());
    }
};

// Runs argv without a shell, its output silenced; the exit status, or -1.
int run(const std::vector<std::string>& args) {
    // The pointers borrow the strings in args, which outlive the call, and the list must end with
    // a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno; no child exists then, so
    // there is nothing to wait for.
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal has no exit status and gives -1, which callers treat like any
    // other failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t le32(const std::string& b, size_t at) {
    // Each char goes through uint8_t first: where char is signed, a byte such as 0xFF would
    // otherwise spread ones over the higher bytes. The caller makes sure that at + 3 lies inside
    // b.
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// The samples of a mono 16-bit PCM WAV file, and its rate.
bool readWav(const std::string& path, std::vector<int16_t>& samples, int& rate, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing or unreadable file leaves b empty and is caught here as well.
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        error = "espeak-ng wrote no WAV file";
        return false;
    }
    bool haveFormat = false;
    // Walks the chunks, each an id of 4 bytes, a size of 4 and the body. With a 16-byte "fmt "
    // chunk at 12, the next chunk starts at 36 and its body at 44. The loop condition guarantees a
    // whole header, so the subtraction for size cannot wrap below zero.
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        // A streaming writer may leave the data size unset: take what is there.
        const size_t size = std::min<size_t>(le32(b, at + 4), b.size() - at - 8);
        if (id == "fmt " && size >= 16) {
            // Counted from the chunk's start: format tag at 8, channels at 10, rate at 12, bits
            // per sample at 22. The check for 16 bytes of body covers them all.
            if (le16(b, at + 8) != 1 || le16(b, at + 10) != 1 || le16(b, at + 22) != 16) {
                error = "espeak-ng wrote other than mono 16-bit PCM";
                return false;
            }
            rate = static_cast<int>(le32(b, at + 12));
            haveFormat = true;
        } else if (id == "data" && haveFormat) {
            // An odd last byte is half a sample and is dropped.
            samples.resize(size / 2);
            std::memcpy(samples.data(), b.data() + at + 8, samples.size() * 2);
            return true;
        }
        // Chunks are padded to an even length, and the padding byte is not part of the size.
        at += 8 + size + (size & 1);
    }
    error = "the WAV file has no audio";
    return false;
}

// Windowed-sinc conversion to 16 kHz, low-passed below the new Nyquist frequency.
std::vector<int16_t> resampleTo16k(const std::vector<int16_t>& in, int rate) {
    if (rate == kRate) return in;
    // Input samples per output sample; rate must be above zero, which speechPcm16k checks. At
    // 22050 Hz the step is about 1.378, and the cutoff is about 0.689 of the input's Nyquist
    // frequency, that is 7600 Hz, a little under the 8000 Hz the output can hold.
    const double step = static_cast<double>(rate) / kRate;
    const double cutoff = 0.95 * std::min(1.0, kRate / static_cast<double>(rate));
    constexpr int kHalf = 24;
    const size_t n = static_cast<size_t>(static_cast<double>(in.size()) / step);
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * step;
        const long centre = static_cast<long>(t);
        double acc = 0;
        // Takes the 48 input samples around t. The distance x stays within -24 to 24, where the
        // window falls to zero, so samples enter and leave the sum without a jump. Positions
        // outside the input count as silence.
        for (long k = centre - kHalf + 1; k <= centre + kHalf; ++k) {
            if (k < 0 || k >= static_cast<long>(in.size())) continue;
            const double x = t - static_cast<double>(k);
            const double sinc = x == 0 ? 1.0 : std::sin(M_PI * cutoff * x) / (M_PI * cutoff * x);
            const double window = 0.5 + 0.5 * std::cos(M_PI * x / kHalf);
            acc += in[static_cast<size_t>(k)] * cutoff * sinc * window;
        }
        // The filter can overshoot near full scale, and without the clamp the value would not fit
        // 16 bits.
        out[i] = static_cast<int16_t>(std::lround(std::clamp(acc, -32768.0, 32767.0)));
    }
    return out;
}

std::string line(uint64_t at, const std::string& text) {
    // The message is JSON itself but travels as a text value, so it is escaped once more here;
    // callers pass it unescaped.
    return "{\"at\":" + std::to_string(at) + ",\"type\":2,\"text\":\"" + jsonEscape(text) + "\"}\n";
}

std::string resultData(int sentence, const std::string& pairs) {
    // The sentence counts from 0 and its id from 1: sentence 1 gives "sim-2" with times 2500 to
    // 4500. The 2500 matches the spacing of sentences in buildSessionScenario. pairs goes in as it
    // is, so its values must already be quoted.
    const int start = sentence * 2500;
    return "{\"sid\":\"sim-" + std::to_string(sentence + 1) + "\",\"startAudioRelativeTime\":\"" +
           std::to_string(start) + "\",\"endAudioRelativeTime\":\"" + std::to_string(start + 2000) + "\"," +
           pairs + "}";
}

std::string quoted(const std::string& s) { return "\"" + jsonEscape(s) + "\""; }

}  // namespace

const std::vector<SessionSentence>& sessionSentences() {
    // The last entry is the one spoken, by an English voice. The others are also sent cut short,
    // at 6 bytes of text and 5 of translation, so those cuts must fall between characters.
    static const std::vector<SessionSentence> sentences = {
        {"你好，欢迎使用翻译机。", "Hello, welcome to the translator."},
        {"今天的会议现在开始。", "Today's meeting starts now."},
        {"请大家看屏幕。", "Please look at the screen."},
    };
    return sentences;
}

bool speechPcm16k(const std::string& text, std::vector<int16_t>& pcm, std::string& error) {
    // Has to live until readWav is done, since its destructor deletes the WAV file on every
    // return.
    TempFolder dir;
    if (dir.path.empty()) {
        error = "cannot make a temporary folder";
        return false;
    }
    const std::string wav = dir.path + "/speech.wav";
    if (run({"espeak-ng", "-v", "en", "-s", "150", "-w", wav, text}) != 0) {
        error = "espeak-ng could not be run (is it installed?)";
        return false;
    }
    std::vector<int16_t> samples;
    int rate = 0;
    if (!readWav(wav, samples, rate, error)) return false;
    if (rate <= 0 || samples.empty()) {
        error = "espeak-ng gave no speech";
        return false;
    }
    pcm = resampleTo16k(samples, rate);
    return true;
}

std::vector<Bytes> speexFrames(const std::vector<int16_t>& pcm) {
    std::vector<Bytes> frames;
    void* encoder = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    if (encoder == nullptr) return frames;
    // Quality 7 of the wideband mode: 23.8 kbit/s, 60 bytes per 20 ms frame.
    int quality = 7;
    speex_encoder_ctl(encoder, SPEEX_SET_QUALITY, &quality);
    SpeexBits bits;
    speex_bits_init(&bits);
    // The last frame is filled up with silence: 16100 samples give 51 frames, the last with 100
    // samples and 220 zeros.
    for (size_t at = 0; at < pcm.size(); at += kFrameSamples) {
        spx_int16_t frame[kFrameSamples] = {};
        std::memcpy(frame, pcm.data() + at, std::min<size_t>(kFrameSamples, pcm.size() - at) * 2);
        // Clears the bits of the previous frame, while the encoder itself keeps its state from
        // frame to frame.
        speex_bits_reset(&bits);
        speex_encode_int(encoder, frame, &bits);
        char out[200];
        const int n = speex_bits_write(&bits, out, sizeof out);
        Bytes b(out, out + n);
        // 23.8 kbit/s over 20 ms is 476 bits, or 59.5 bytes, hence 60; the resize holds every
        // frame to that size.
        b.resize(kSpeexFrameBytes, 0);
        frames.push_back(std::move(b));
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(encoder);
    return frames;
}

SessionScript buildSessionScenario() {
    SessionScript s;
    const auto& sentences = sessionSentences();
    std::vector<int16_t> speech;
    if (!speechPcm16k(sentences.back().translation, speech, s.error)) return s;
    const std::vector<Bytes> frames = speexFrames(speech);

    std::string& t = s.text;
    t += "# One translation session, generated by devsim --session.\n";
    // Here "data" is a text that itself holds JSON, so its quotes are already escaped once before
    // line escapes the whole message.
    t += line(300,
              "{\"tag\":\"app_info\",\"data\":\"{\\\"appId\\\":\\\"ZWKYSPE7\\\",\\\"sn\\\":\\\"ZT-SIM-"
              "0001\\\"}\"}");
    t += line(
        400,
        "{\"tag\":\"app_currTransLangPair\",\"data\":{\"src\":\"zh\",\"dst\":\"en\",\"srcName\":\"中文\","
        "\"dstName\":\"英语\"}}");
    t += line(500, "{\"tag\":\"app_transSessionBegin\"}");
    t += line(600, "{\"tag\":\"app_transServiceState\",\"data\":\"2\"}");
    t += line(700, "{\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":2}}");
    t += line(800, "{\"tag\":\"onTransStart\"}");
    uint64_t at = 2000;
    // Sentences start at 2000, 4500 and 7000 ms; the step is also added after the last one, so at
    // leaves the loop at 9500.
    for (size_t i = 0; i < sentences.size(); ++i, at += 2500) {
        const std::string& text = sentences[i].text;
        const std::string& translation = sentences[i].translation;
        const int n = static_cast<int>(i);
        if (i + 1 < sentences.size()) {
            // The first characters first, then the whole sentence; the translation likewise.
            const std::string head = text.substr(0, 6);  // two characters of three bytes
            t += line(at, "{\"tag\":\"onTransText\",\"data\":" +
                              resultData(n, "\"pr\":" + quoted(head) + ",\"pgs\":false") + "}");
            // All four messages of a sentence share the id from resultData; "pgs" is false with a
            // cut text and true with the whole one.
            t += line(at + 400, "{\"tag\":\"onTransText\",\"data\":" +
                                    resultData(n, "\"pr\":" + quoted(text) + ",\"pgs\":true") + "}");
            const std::string lang = "\"itsReqText\":" + quoted(text) +
                                     ",\"langSrc\":\"zh\",\"langDst\":\"en\",\"micIndex\":\"0\"";
            t += line(at + 700, "{\"tag\":\"onTransTranslate\",\"data\":" +
                                    resultData(n, "\"pr\":" + quoted(translation.substr(0, 5)) + "," + lang +
                                                      ",\"pgs\":false") +
                                    "}");
            t +=
                line(at + 1000,
                     "{\"tag\":\"onTransTranslate\",\"data\":" +
                         resultData(n, "\"pr\":" + quoted(translation) + "," + lang + ",\"pgs\":true") + "}");
        } else {
            t += line(at, "{\"tag\":\"onTransSentence\",\"data\":" +
                              resultData(n, "\"recText\":" + quoted(text) +
                                                ",\"transText\":" + quoted(translation) +
                                                ",\"langSrc\":\"zh\",\"langDst\":\"en\",\"micIndex\":\"0\"") +
                              "}");
        }
    }
    // The device speaks the last translation: capture stops, the frames play, capture resumes
    // with the next stream-type message.
    at += 500;
    // With three sentences this falls at 10000 ms and the first frame at 10050.
    t += line(at, "{\"tag\":\"tts\",\"data\":{\"state\":\"1\"}}");
    at += 50;
    for (const Bytes& f : frames) {
        // Written without line, which makes type 2 texts; as hex the payload is exactly the frame,
        // with no NUL added.
        t += "{\"at\":" + std::to_string(at) + ",\"type\":4,\"hex\":\"" + toHex(f) + "\"}\n";
        // One frame holds 20 ms of sound, so the frames go out at the pace they play.
        at += 20;
    }
    at += 100;
    t += line(at, "{\"tag\":\"tts\",\"data\":{\"state\":\"0\"}}");
    at += 200;
    t += line(at, "{\"tag\":\"app_currVoiceStreamType\",\"data\":{\"streamType\":2}}");
    at += 2000;
    t += line(at, "{\"tag\":\"app_transServiceState\",\"data\":\"0\"}");
    at += 3000;
    // Without "replug_after" the device stays away, no replug is pending, and the simulator can
    // end half a second later. With 100 frames this step falls at 17350 ms.
    t += "{\"at\":" + std::to_string(at) + ",\"unplug\":true}\n";
    s.speechFrames = frames.size();
    s.endsAtMs = at;
    return s;
}

}  // namespace devsim
