// libFuzzer target: the session core's handling of everything the device link delivers. Device
// texts and commands (raw bytes, or messages built from the tags and members the dispatcher reads),
// binary messages, link events, captured PCM, capture errors, host polls, clock steps and changes
// of the loopback volume go into the session core, with stand-ins behind every port and a
// simulated audio system behind the volume watcher.
//
// Besides crashes, leaks and undefined behaviour, every step is checked against what the host,
// the device and the other libraries must see:
// - a text or command reaches the host as it came (up to its first NUL) before anything acts on it,
//   and is queued for polling, except the first "drip_timestamp", whose data alone goes to the host
//   with type 0; polls return the queued texts in order, the last 50 at most;
// - the session core's own host texts are exactly the link and peer states (changes only), the
//   source hints, the low-volume warnings (at most one in three seconds) and the capture errors;
// - a tag acts only on the libraries its handling names, and a source switch restarts capture in
//   its fixed order;
// - link events give their notifications and the peer-ready flag;
// - captured PCM becomes 211-byte blocks of the frames that went in, only while the peer is ready;
// - speech frames reach the player byte for byte; raw device audio reaches the recording only
//   while the speech-recording app runs;
// - no lock of the session core is held while the host or another library is called, except the
//   uplink's own lock around an encode and a block write.
//
// Input: a list of steps, each an opcode byte and its operands (see runStep).
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DeviceTags.h"
#include "DeviceVolumeReceiver.h"
#include "SessionPorts.h"
#include "SessionState.h"
#include "business/businessHid.h"
#include "cJSON.h"
#include "zent/pal/audio_hardware.h"
#include "zent/pal/testing/sim_hal.h"

// The harness's own code takes no part in coverage: only the session core's branches guide the
// fuzzer.
#define HARNESS __attribute__((no_sanitize("coverage")))

namespace {

using zent::session::SessionPorts;

[[noreturn]] HARNESS void fail(const std::string& what) {
    fprintf(stderr, "dispatch_fuzz: %s\n", what.c_str());
    abort();
}

HARNESS void expect(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

// ---- What the stand-ins see ----

enum class Kind { Host, DeviceText, Block, Saved, Player, Port };

struct Call {
    Kind kind;
    std::string text;  // the text, the bytes, or the port call as one line
    int type = 0;      // host: bridge message type; saved: audio type
};

std::vector<Call> gCalls;
int64_t gClockMs = 0;
bool gHostRegistered = true;

// Encoder outcomes the next frames get: 0 a whole 42-byte record, else a failure.
std::deque<int> gEncodePlan;
constexpr int kEncodeError = 1;
constexpr int kEncodeShort = 2;

// Fake encoder handles: addresses only, never dereferenced.
char gEncoderStorage[4];
int gEncodersLive = 0;

// Only this thread ever runs the session core here, so a lock that cannot be taken is one that
// the caller of the stand-in holds.
HARNESS void probe(std::mutex& mutex, const char* name, const char* where) {
    if (!mutex.try_lock()) fail(std::string(name) + " held while calling " + where);
    mutex.unlock();
}

HARNESS void probeLocks(const char* where, bool uplinkAllowed = false) {
    probe(errDescripMutex, "errDescripMutex", where);
    probe(volumeNotifyMutex, "volumeNotifyMutex", where);
    if (!uplinkAllowed) probe(uplinkMutex, "uplinkMutex", where);
}

HARNESS void port(const std::string& line) {
    probeLocks(line.c_str());
    gCalls.push_back({Kind::Port, line, 0});
}

HARNESS std::string bytes(const char* data, int length) {
    return data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

HARNESS void hostCallback(std::string message, int type) {
    probeLocks("the host");
    gCalls.push_back({Kind::Host, std::move(message), type});
}

// The device link.
HARNESS void linkWriteBin(const char* data, int length) {
    probeLocks("hid_pipe_writeBin", true);
    gCalls.push_back({Kind::Block, bytes(data, length), 0});
}
HARNESS void linkWriteStr(const char* text) {
    probeLocks("hid_pipe_writeStr");
    gCalls.push_back({Kind::DeviceText, text != nullptr ? text : "", 0});
}
HARNESS void linkWriteCmd(const char* text) { port(std::string("link.writeCmd ") + (text ? text : "")); }
HARNESS void linkSetup() { port("link.setup"); }
HARNESS void linkGiveup() { port("link.giveup"); }
HARNESS bool linkIsWorking() {
    port("link.isWorking");
    return false;
}
HARNESS bool linkOppositeIsWorking() {
    port("link.oppositeIsWorking");
    return false;
}
zent::session::LinkTextCb gReadStr = nullptr;
zent::session::LinkTextCb gReadCmd = nullptr;
zent::session::LinkEventCb gEvent = nullptr;
zent::session::LinkBinCb gReadBin = nullptr;
HARNESS void linkSetReadStr(zent::session::LinkTextCb cb) { gReadStr = cb; }
HARNESS void linkSetReadCmd(zent::session::LinkTextCb cb) { gReadCmd = cb; }
HARNESS void linkSetEvent(zent::session::LinkEventCb cb) { gEvent = cb; }
HARNESS void linkSetReadBin(zent::session::LinkBinCb cb) { gReadBin = cb; }

// The capture library.
HARNESS zent::session::CapturerHandle handleFor(int streamType) {
    return reinterpret_cast<zent::session::CapturerHandle>(static_cast<uintptr_t>(0x1000 + streamType));
}
HARNESS std::string handleName(zent::session::CapturerHandle handle) {
    return std::to_string(static_cast<long long>(reinterpret_cast<uintptr_t>(handle)) - 0x1000);
}
HARNESS zent::session::CapturerHandle captureObtain(int streamType) {
    port("capture.obtain " + std::to_string(streamType));
    return handleFor(streamType);
}
HARNESS void captureSetData(zent::session::CapturerHandle handle, zent::session::AudioDataCaptureCb cb) {
    const char* name = cb == onSpeakerAudioDataCapture ? "speaker"
                       : cb == onMicAudioDataCapture   ? "mic"
                                                       : "other";
    port("capture.setData " + handleName(handle) + " " + name);
}
HARNESS void captureSetError(zent::session::CapturerHandle handle, zent::session::CaptureErrorCb cb) {
    port("capture.setError " + handleName(handle) + (cb == onCaptureError ? " onCaptureError" : " other"));
}
HARNESS void captureStart(zent::session::CapturerHandle handle) {
    port("capture.start " + handleName(handle));
}
HARNESS void captureStop(int streamType) { port("capture.stop " + std::to_string(streamType)); }
HARNESS void captureInit() { port("capture.init"); }

// The Opus wrapper.
HARNESS int opusInit(int, int, int, int, int, int, int, int, int, int, int, int, int, int,
                     OpusEncodeHandle** handle) {
    if (gEncodersLive >= static_cast<int>(sizeof gEncoderStorage))
        fail("more encoders than the session keeps");
    *handle = reinterpret_cast<OpusEncodeHandle*>(&gEncoderStorage[gEncodersLive++]);
    return 0;
}
// A whole record is the 2-byte length 40 and the frame's first 40 bytes, so that each block shows
// which frames went into it.
HARNESS int opusEncode(OpusEncodeHandle* handle, const void* pcm, int pcmBytes, unsigned char* out,
                       int outCapacity) {
    probe(errDescripMutex, "errDescripMutex", "the encoder");
    probe(volumeNotifyMutex, "volumeNotifyMutex", "the encoder");
    expect(handle != nullptr && handle == pOutputEncoderHandle,
           "a frame encoded without the session's encoder");
    expect(pcmBytes == 640 && outCapacity >= 42, "an encode of other than one 20 ms frame");
    const int outcome = gEncodePlan.empty() ? 0 : gEncodePlan.front();
    if (!gEncodePlan.empty()) gEncodePlan.pop_front();
    if (outcome == kEncodeError) return -1;
    out[0] = 0;
    out[1] = 40;
    std::memcpy(out + 2, pcm, 40);
    return outcome == kEncodeShort ? 41 : 42;
}
HARNESS int opusRelease(OpusEncodeHandle*) {
    --gEncodersLive;
    return 0;
}

// The MP3 saver.
HARNESS void saverSave(const char* data, int length, int type) {
    probeLocks("the MP3 saver");
    gCalls.push_back({Kind::Saved, bytes(data, length), type});
}
HARNESS void saverInit() { port("saver.init"); }
HARNESS void saverReset() { port("saver.reset"); }
HARNESS void saverPrepared() { port("saver.prepared"); }
HARNESS void saverStart() { port("saver.start"); }
HARNESS void saverEnd() { port("saver.end"); }
HARNESS void saverAudioType(int type) { port("saver.audioType " + std::to_string(type)); }
HARNESS void saverAppId(std::string& id) { port("saver.appId " + id); }

// The transcript writer.
HARNESS void recordReset() { port("record.reset"); }
HARNESS void recordNewFile() { port("record.creatNewFile"); }
HARNESS void recordInquireSource(int s) { port("record.inquireAudioSource " + std::to_string(s)); }
HARNESS void recordUpdateSource(int s) { port("record.updateAudioSource " + std::to_string(s)); }
HARNESS void recordInquirePair(std::string& src, std::string& dst, std::string& srcName,
                               std::string& dstName) {
    expect(!srcName.empty() && !dstName.empty(), "a language pair without both names");
    port("record.inquireLangPair " + src + "|" + dst + "|" + srcName + "|" + dstName);
}
HARNESS void recordUpdatePair(std::string& src, std::string& dst, std::string& srcName,
                              std::string& dstName) {
    expect(!srcName.empty() && !dstName.empty(), "a language pair without both names");
    port("record.updateLangPair " + src + "|" + dst + "|" + srcName + "|" + dstName);
}
HARNESS void recordStore(std::string, std::string, bool isIat, bool, std::string, std::string, int micIndex) {
    expect(micIndex >= 0 && micIndex <= 2, "a microphone index outside 0..2");
    port(std::string("record.storageResult ") + (isIat ? "iat" : "its"));
}
HARNESS void recordFlush() { port("record.flushSave"); }
HARNESS void recordAppId(std::string& id) { port("record.appId " + id); }

// The speech player.
HARNESS bool playerInit(int rate, int channels) {
    port("player.init " + std::to_string(rate) + " " + std::to_string(channels));
    return true;
}
HARNESS void playerFeed(std::vector<char>& frame) {
    probeLocks("the player");
    gCalls.push_back({Kind::Player, std::string(frame.begin(), frame.end()), 0});
}
HARNESS void playerStop() { port("player.stop"); }

// The logger's set-up.
HARNESS bool loggerInit(const std::string& app, const std::string&) {
    port("logger.init " + app);
    return true;
}
HARNESS void loggerSaveSN(std::string sn) { port("logger.saveSN " + sn); }

HARNESS int64_t clockMs() { return gClockMs; }
HARNESS int64_t clockSec() { return gClockMs / 1000; }

}  // namespace

// In this program the session core's ports lead to the stand-ins above.
zent::session::SessionPorts zent::session::realSessionPorts() {
    SessionPorts p{};
    p.link = {linkWriteBin,   linkWriteStr,  linkWriteCmd,          linkSetup,
              linkGiveup,     linkIsWorking, linkOppositeIsWorking, linkSetReadStr,
              linkSetReadCmd, linkSetEvent,  linkSetReadBin};
    p.capture = {captureObtain, captureSetData, captureSetError, captureStart, captureStop, captureInit};
    p.opus = {opusInit, opusEncode, opusRelease};
    p.saver = {saverSave,  saverInit, saverReset,     saverPrepared,
               saverStart, saverEnd,  saverAudioType, saverAppId};
    p.clock = {clockMs, clockSec};
    p.record = {recordReset,      recordNewFile, recordInquireSource, recordUpdateSource, recordInquirePair,
                recordUpdatePair, recordStore,   recordFlush,         recordAppId};
    p.player = {playerInit, playerFeed, playerStop};
    p.logger = {loggerInit, loggerSaveSN};
    return p;
}

namespace {

// ---- The expected texts ----

const std::string kSpeakerHint = "当前声源为：电脑播放的声音";
const std::string kMicHint = "当前声源为：你对电脑说话的声音";
constexpr std::string_view kSpeechRecordApp = "XSW4CA6R";
constexpr int64_t kClockStart = 1700000000000;

HARNESS std::string stateText(const char* tag, bool working) {
    return std::string("{\"tag\":\"") + tag + "\",\"data\":" + (working ? "true" : "false") + "}";
}
HARNESS std::string treeText(const char* tag, const std::string& data) {
    return std::string("{\n\t\"tag\":\t\"") + tag + "\",\n\t\"data\":\t\"" + data + "\"\n}";
}
HARNESS std::string volumeText(float volume) {
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.6f", static_cast<double>(volume));
    return treeText("pc_volume_notify", digits);
}
HARNESS std::string hostErrorText(const std::string& description) {
    return "{\"tag\": \"pc_audio_capture_error\",\"data\":\"" + description + "\"}";
}
HARNESS std::string deviceErrorText(const std::string& description) {
    return "{\"tag\": \"pc_active_notify\",\"type\": \"pc_audio_capture_error\" ,\"value\": {\"streamId\": 1,"
           "\"errDescrip\": \"" +
           description + "\"}}";
}
HARNESS bool startsWith(const std::string& s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// ---- The model of what the session core holds ----

struct Model {
    int linkState = -1;  // -1 none told yet
    int peerState = -1;
    bool peerReady = false;
    std::string lastError = "default";
    int64_t lastWarningSec = 0;
    bool gotDrip = false;
    std::string appId;
    // The host's poll queue: it fills whether or not a callback is registered.
    std::deque<std::string> queue;
    struct Stream {
        std::string pcm;    // the partial frame
        std::string block;  // the records of the block being filled
    } streams[2];           // 0 sound output, 1 microphone
};

Model gModel;
std::shared_ptr<zent::pal::testing::SimHal> gSim;
zent::pal::AudioObjectID gLoopback = 0;
DeviceVolumeReceiver* gReceiver = nullptr;
uint8_t gPcmCounter = 0;

HARNESS std::string where(size_t step, const std::string& what) {
    return "step " + std::to_string(step) + ": " + what;
}

HARNESS void queuePush(const std::string& text) {
    gModel.queue.push_back(text);
    if (gModel.queue.size() > 50) gModel.queue.pop_front();
}

// A warning about the loopback volume may go out now: none yet, or three seconds since the last.
HARNESS bool warningAllowed() {
    const int64_t now = clockSec();
    return gModel.lastWarningSec == 0 ||
           static_cast<int32_t>(static_cast<uint32_t>(now - gModel.lastWarningSec)) >= 3;
}

HARNESS float loopbackVolume() {
    float v = -1.0f;
    if (gSim->getVolume(gLoopback, zent::pal::kAudioObjectPropertyScopeOutput,
                        zent::pal::kAudioObjectPropertyElementMain, zent::pal::VolumeKind::VirtualMain,
                        v) != zent::pal::kAudioHardwareNoError) {
        return -1.0f;
    }
    return v;
}

// The expected calls of a low-volume check at the current volume (the device is watched).
HARNESS void expectVolumeCheck(std::vector<Call>& out) {
    const float v = loopbackVolume();
    if (!(static_cast<double>(v) >= 0.0 && static_cast<double>(v) < 0.4) || !warningAllowed()) return;
    gModel.lastWarningSec = clockSec();
    if (gHostRegistered) out.push_back({Kind::Host, volumeText(v), 2});
}

HARNESS std::string describe(const Call& c) {
    static const char* const names[] = {"host", "device", "block", "saved", "player", "port"};
    std::string text;
    for (unsigned char ch : c.text.substr(0, 120)) {
        if (ch >= 0x20 && ch != 0x7F) {
            text += static_cast<char>(ch);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            text += esc;
        }
    }
    if (c.text.size() > 120) text += "...";
    return std::string(names[static_cast<int>(c.kind)]) + "(" + std::to_string(c.type) + ", " +
           std::to_string(c.text.size()) + " bytes) " + text;
}

HARNESS void expectCalls(size_t step, const std::vector<Call>& want) {
    bool same = want.size() == gCalls.size();
    for (size_t i = 0; same && i < want.size(); ++i) {
        same = want[i].kind == gCalls[i].kind && want[i].text == gCalls[i].text &&
               want[i].type == gCalls[i].type;
    }
    if (same) return;
    std::string report = "calls differ\n  expected:";
    for (const Call& c : want) report += "\n    " + describe(c);
    report += "\n  seen:";
    for (const Call& c : gCalls) report += "\n    " + describe(c);
    fail(where(step, report));
}

// ---- Input reading ----

struct Reader {
    const uint8_t* p;
    size_t left;
    HARNESS bool empty() const { return left == 0; }
    HARNESS uint8_t u8() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    HARNESS uint16_t u16() {
        const uint16_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    HARNESS uint32_t u32() {
        const uint32_t low = u16();
        return low | (static_cast<uint32_t>(u16()) << 16);
    }
    HARNESS std::string take(size_t n) {
        n = n < left ? n : left;
        std::string out(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return out;
    }
};

// ---- Messages built from the tags and members the dispatcher reads ----

// The dispatcher's own tags, then the drip timestamp, a tag of the session core's own texts, an
// empty one and one that differs only in case.
HARNESS const std::vector<std::string>& messageTags() {
    static const std::vector<std::string> tags = [] {
        std::vector<std::string> out;
        for (const zent::session::DeviceTag& entry : zent::session::deviceTags()) out.emplace_back(entry.tag);
        for (std::string_view extra : {zent::session::kDripTimestampTag, std::string_view("pc_active_notify"),
                                       std::string_view(""), std::string_view("TTS")}) {
            out.emplace_back(extra);
        }
        return out;
    }();
    return tags;
}

const char* const kKeys[] = {"streamType",
                             "src",
                             "dst",
                             "srcName",
                             "dstName",
                             "pr",
                             "pgs",
                             "itsReqText",
                             "langSrc",
                             "langDst",
                             "micIndex",
                             "recText",
                             "transText",
                             "state",
                             "sid",
                             "startAudioRelativeTime",
                             "endAudioRelativeTime",
                             "appId",
                             "sn",
                             "data"};
const char* const kWords[] = {"0",       "1",         "2", "3",    "true",     "True",    "XSW4CA6R",
                              "XSW4CA6", "XSW4CA6RR", "",  "中文", "J2TWAV7Z", "a\"b\\c", "\xe4\xb8"};
const char* const kNumbers[] = {"0",
                                "1",
                                "2",
                                "3",
                                "-1",
                                "2.7",
                                "-0",
                                "1e308",
                                "-1e308",
                                "1e999",
                                "0.4",
                                "2e0",
                                "18446744073709551615",
                                "-9223372036854775809",
                                "2147483648",
                                "-2147483649",
                                "4294967298"};

HARNESS void jsonString(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

HARNESS void jsonValue(Reader& in, std::string& out, int depth);

HARNESS std::string keyName(Reader& in) {
    const uint8_t k = in.u8();
    std::string key = kKeys[(k & 0x3F) % (sizeof kKeys / sizeof kKeys[0])];
    if (k & 0x40) {  // member names match without regard to case
        for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    if ((k & 0x80) && !in.empty() && (in.u8() & 7) == 0) key = in.take(in.u8() % 12);
    return key;
}

HARNESS void jsonObject(Reader& in, std::string& out, int depth) {
    const int members = in.u8() % 7;
    out += '{';
    for (int i = 0; i < members; ++i) {
        if (i) out += ',';
        jsonString(out, keyName(in));
        out += ':';
        jsonValue(in, out, depth + 1);
    }
    out += '}';
}

HARNESS void jsonValue(Reader& in, std::string& out, int depth) {
    const uint8_t kind = in.u8() % 10;
    switch (depth > 4 && kind >= 8 ? 7 : kind) {
        case 0:
            jsonString(out, in.take(in.u8() % 48));
            break;
        case 1:
            jsonString(out, kWords[in.u8() % (sizeof kWords / sizeof kWords[0])]);
            break;
        case 2:
            out += std::to_string(static_cast<int>(in.u8() % 5) - 1);
            break;
        case 3:
            out += std::to_string(static_cast<int32_t>(in.u32()));
            break;
        case 4:
            out += kNumbers[in.u8() % (sizeof kNumbers / sizeof kNumbers[0])];
            break;
        case 5:
            out += "true";
            break;
        case 6:
            out += (in.u8() & 1) ? "false" : "null";
            break;
        case 7:
            out += "null";
            break;
        case 8:
            jsonObject(in, out, depth);
            break;
        default: {
            const int n = in.u8() % 4;
            out += '[';
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                jsonValue(in, out, depth + 1);
            }
            out += ']';
        }
    }
}

// {"tag": <tag>, "data": <data>} with the variations a device (or a broken one) may send.
HARNESS std::string buildMessage(Reader& in) {
    const uint8_t t = in.u8();
    const uint8_t form = in.u8();
    std::string tagMember = "\"";
    tagMember += (t & 0x80) ? "TAG" : "tag";
    tagMember += "\":";
    if (t & 0x40) {
        tagMember += "17";  // not a string: no tag
    } else {
        jsonString(tagMember, messageTags()[(t & 0x3F) % messageTags().size()]);
    }
    std::string dataMember;
    switch (form % 6) {
        case 0:
            break;
        case 1:
            dataMember = "\"data\":";
            jsonValue(in, dataMember, 1);
            break;
        case 2:
        case 5:
            dataMember = "\"data\":";
            jsonObject(in, dataMember, 1);
            break;
        case 3: {  // a string that holds an object ("app_info")
            std::string inner;
            jsonObject(in, inner, 1);
            dataMember = "\"data\":";
            jsonString(dataMember, inner);
            break;
        }
        case 4:
            dataMember = "\"data\":";
            jsonString(dataMember, in.take(in.u8() % 48));
            break;
    }
    std::string text = "{";
    if (form & 0x80) {
        text += dataMember.empty() ? tagMember : dataMember + "," + tagMember;
    } else {
        text += tagMember + (dataMember.empty() ? "" : "," + dataMember);
    }
    if (form & 0x40) {  // a second tag: the first one counts
        text += ",\"tag\":";
        jsonString(text, messageTags()[in.u8() % messageTags().size()]);
    }
    text += '}';
    if ((form & 0x38) == 0x38) text += in.take(in.u8() % 8);  // trailing bytes
    return text;
}

// ---- Checks of one device text ----

// The tag and "data" as the JSON tree reads them.
struct Parsed {
    std::string tag;
    bool dataIsString = false;
    std::string data;
};

HARNESS Parsed parseMessage(const std::string& text) {
    Parsed out;
    cJSON* root = cJSON_Parse(text.c_str());
    if (root != nullptr && (root->type & 0xFF) == cJSON_Object) {
        cJSON* tag = cJSON_GetObjectItem(root, "tag");
        if (tag != nullptr && (tag->type & 0xFF) == cJSON_String && tag->stringValue)
            out.tag = tag->stringValue;
        cJSON* data = cJSON_GetObjectItem(root, "data");
        if (data != nullptr && (data->type & 0xFF) == cJSON_String) {
            out.dataIsString = true;
            out.data = data->stringValue ? data->stringValue : "";
        }
    }
    cJSON_Delete(root);
    return out;
}

// What a tag may call in the other libraries (port lines by prefix) and send.
struct TagRule {
    const char* tag;
    std::vector<std::string_view> ports;
    bool deviceTexts;  // latency diagnostics to the device
    bool hostTexts;    // hints and volume warnings
};

const std::vector<TagRule>& tagRules() {
    static const std::vector<TagRule> rules = {
        {"onTransStart", {}, false, false},
        {"app_changeVoiceStreamType",
         {"capture.", "saver.audioType ", "record.updateAudioSource "},
         false,
         true},
        {"app_currVoiceStreamType",
         {"capture.", "saver.audioType ", "record.inquireAudioSource "},
         false,
         true},
        {"app_transSessionBegin", {"saver.reset", "record.reset"}, false, false},
        {"app_currTransLangPair", {"record.inquireLangPair "}, false, false},
        {"app_changeTransLangPair", {"record.updateLangPair "}, false, false},
        {"app_transServiceState",
         {"record.creatNewFile", "saver.prepared", "saver.start", "saver.end"},
         false,
         false},
        {"onTransText", {"record.storageResult iat"}, true, false},
        {"onTransTranslate", {"record.storageResult its"}, true, false},
        {"onTransSentence", {"record.storageResult its"}, false, false},
        {"onTransError", {"record.flushSave"}, false, false},
        {"app_info", {"record.appId ", "saver.appId ", "logger.saveSN "}, false, false},
        {"tts", {"capture.stop ", "player.init 16000 1", "player.stop"}, false, false},
        {"mic_connection", {"player.stop"}, false, false},
    };
    return rules;
}

HARNESS const TagRule* ruleFor(const std::string& tag) {
    for (const TagRule& r : tagRules()) {
        if (tag == r.tag) return &r;
    }
    return nullptr;
}

// A source switch: the buffers were reset and capture restarted in its fixed order, the hint and
// the volume warning are the ones that source gives.
HARNESS void checkSwitch(size_t step, const std::vector<Call>& acts, bool change) {
    std::vector<std::string> capture;
    for (const Call& c : acts) {
        if (c.kind == Kind::Port && startsWith(c.text, "capture.")) capture.push_back(c.text);
    }
    int stream = -1;
    if (!capture.empty()) {
        expect(capture.size() == 6,
               where(step, "a source switch made " + std::to_string(capture.size()) + " capture calls"));
        stream = capture[2] == "capture.obtain 0" ? 0 : capture[2] == "capture.obtain 1" ? 1 : -1;
        expect(stream >= 0, where(step, "a switch started " + capture[2]));
        const std::string s = std::to_string(stream);
        const std::vector<std::string> order = {"capture.stop 0",
                                                "capture.stop 1",
                                                "capture.obtain " + s,
                                                "capture.setData " + s + (stream == 0 ? " speaker" : " mic"),
                                                "capture.setError " + s + " onCaptureError",
                                                "capture.start " + s};
        expect(capture == order, where(step, "capture restarted out of order"));
        // The uplink starts over: both streams' partial frames and blocks are gone.
        for (auto& st : gModel.streams) st = {};
        expect(byteBufPcmOutput.getCurrSize() == 0 && byteBufPcmMic.getCurrSize() == 0 &&
                   byteBufOpusOutput.getCurrSize() == 1 && byteBufOpusMic.getCurrSize() == 1,
               where(step, "uplink buffers not reset by the switch"));
        expect((stream == 0 ? handleCapturerSpeaker.load() : handleCapturerMic.load()) == handleFor(stream),
               where(step, "the capture handle was not kept"));
        const size_t watchers = gSim->listenerCount();
        expect(watchers == (stream == 0 ? 1u : 0u),
               where(step, "loopback watched " + std::to_string(watchers) + " times after a switch"));
    }

    // The host texts after the forward: the volume warning (sound output only), then the hint.
    std::vector<Call> want;
    if (stream == 0) expectVolumeCheck(want);
    const std::string hint = stream == 0 ? kSpeakerHint : stream == 1 ? kMicHint : "";
    if (change) {
        const std::string text = treeText("app_tansSrvHint", hint);
        queuePush(text);
        if (gHostRegistered) want.push_back({Kind::Host, text, 2});
    }
    std::vector<Call> seen;
    for (const Call& c : acts) {
        if (c.kind == Kind::Host) seen.push_back(c);
    }
    bool same = seen.size() == want.size();
    for (size_t i = 0; same && i < want.size(); ++i) same = seen[i].text == want[i].text && seen[i].type == 2;
    if (!same) {
        std::string report = "host texts of a switch differ\n  expected:";
        for (const Call& c : want) report += "\n    " + describe(c);
        report += "\n  seen:";
        for (const Call& c : seen) report += "\n    " + describe(c);
        fail(where(step, report));
    }
}

HARNESS void deliverText(size_t step, const std::string& raw, bool command) {
    // The link hands the text over NUL-terminated; what follows a NUL is not part of it.
    const std::string text(raw.c_str());
    const int type = command ? 3 : 2;
    const Parsed parsed = parseMessage(text);
    const bool firstDrip = !gModel.gotDrip && parsed.tag == "drip_timestamp";
    const int64_t clockAtStart = gClockMs;

    gCalls.clear();
    if (command) {
        gReadCmd(raw.c_str());
    } else {
        gReadStr(raw.c_str());
    }

    if (firstDrip) {
        gModel.gotDrip = true;
        std::vector<Call> want;
        if (gHostRegistered) want.push_back({Kind::Host, parsed.dataIsString ? parsed.data : "", 0});
        expectCalls(step, want);
        expect(isGotDripTime, where(step, "the first drip timestamp was not marked"));
        return;
    }
    queuePush(text);
    size_t first = 0;
    if (gHostRegistered) {
        expect(!gCalls.empty() && gCalls[0].kind == Kind::Host && gCalls[0].text == text &&
                   gCalls[0].type == type,
               where(step, "the message was not forwarded first, as it came"));
        first = 1;
    }
    const std::vector<Call> acts(gCalls.begin() + static_cast<long>(first), gCalls.end());

    const TagRule* rule = ruleFor(parsed.tag);
    for (const Call& c : acts) {
        if (c.kind == Kind::Port) {
            bool allowed = false;
            for (std::string_view prefix : rule ? rule->ports : std::vector<std::string_view>{}) {
                allowed = allowed || startsWith(c.text, prefix);
            }
            expect(allowed, where(step, "tag \"" + parsed.tag + "\" made the call " + c.text));
        } else if (c.kind == Kind::DeviceText) {
            expect(rule && rule->deviceTexts,
                   where(step, "tag \"" + parsed.tag + "\" sent the device " + c.text));
            // Latency diagnostics: an event for the device.
            cJSON* event = cJSON_Parse(c.text.c_str());
            cJSON* tag = event ? cJSON_GetObjectItem(event, "tag") : nullptr;
            const bool ok = tag && (tag->type & 0xFF) == cJSON_String && tag->stringValue &&
                            std::strcmp(tag->stringValue, "pc_active_notify") == 0;
            cJSON_Delete(event);
            expect(ok, where(step, "a device text that is not a session event: " + c.text));
        } else if (c.kind == Kind::Host) {
            expect(rule && rule->hostTexts,
                   where(step, "tag \"" + parsed.tag + "\" told the host " + c.text));
        } else {
            fail(where(step, "tag \"" + parsed.tag + "\" sent audio: " + describe(c)));
        }
    }

    if (parsed.tag == "app_changeVoiceStreamType" || parsed.tag == "app_currVoiceStreamType") {
        checkSwitch(step, acts, parsed.tag == "app_changeVoiceStreamType");
    }
    if (parsed.tag == "onTransStart") {
        expect(mTransStartTimestamp == clockAtStart && mLastIatResultTimestamp == 0 &&
                   mLastIatResultEndTime.empty(),
               where(step, "the translation start was not marked"));
    }
    for (const Call& c : acts) {
        if (c.kind == Kind::Port && startsWith(c.text, "record.appId ")) gModel.appId = c.text.substr(13);
    }
    expect(mCurrentAppId == gModel.appId,
           where(step, "the device app is \"" + mCurrentAppId + "\", not \"" + gModel.appId + "\""));
    expect(isGotDripTime == gModel.gotDrip, where(step, "the drip timestamp flag changed"));
}

// ---- The other steps ----

HARNESS void deliverBinary(size_t step, Reader& in) {
    const uint8_t t = in.u8();
    const unsigned char type = t < 0xF0 ? static_cast<unsigned char>(t % 6) : t;
    const uint16_t n = in.u16() % 600;
    std::string payload = in.take(n);
    const bool empty = payload.empty();
    std::vector<char> buffer(payload.begin(), payload.end());
    gCalls.clear();
    gReadBin(empty ? nullptr : buffer.data(), static_cast<int>(buffer.size()), type);

    std::vector<Call> want;
    if (type == 1 && gModel.appId == kSpeechRecordApp) {
        want.push_back({Kind::Port, "saver.appId " + gModel.appId, 0});
        want.push_back({Kind::Saved, payload, 0});
    } else if (type == 4) {
        want.push_back({Kind::Player, payload, 0});
    }
    expectCalls(step, want);
}

HARNESS void linkEvent(size_t step, int id) {
    gCalls.clear();
    gEvent(id);
    std::vector<Call> want;
    auto link = [&](bool working) {
        if (gModel.linkState == (working ? 1 : 0)) return;
        gModel.linkState = working ? 1 : 0;
        if (gHostRegistered) want.push_back({Kind::Host, stateText("hid_pipe_isWorking", working), 2});
    };
    auto peer = [&](bool working) {
        if (gModel.peerState == (working ? 1 : 0)) return;
        gModel.peerState = working ? 1 : 0;
        if (gHostRegistered) want.push_back({Kind::Host, stateText("hid_opposite_isWorking", working), 2});
        if (!working) return;
        want.push_back({Kind::DeviceText, deviceErrorText(gModel.lastError), 0});
        if (gHostRegistered) want.push_back({Kind::Host, hostErrorText(gModel.lastError), 2});
    };
    switch (id) {
        case 1:
            link(true);
            break;
        case 2:
            link(false);
            peer(false);
            gModel.peerReady = false;
            break;
        case 3:
            link(false);
            break;
        case 5:
            peer(false);
            gModel.peerReady = false;
            break;
        case 6:
            peer(true);
            gModel.peerReady = true;
            break;
        case 7:
        case 8:
            link(true);
            peer(false);
            gModel.peerReady = false;
            break;
        default:
            break;
    }
    expectCalls(step, want);
    expect(mIsOppositeWorking.load() == gModel.peerReady,
           where(step, "peer-ready flag differs after event " + std::to_string(id)));
}

HARNESS void capturedPcm(size_t step, Reader& in) {
    const uint8_t how = in.u8();
    const int stream = how & 1;
    // Outcomes of the next encodes: up to three failures of either kind, then whole records.
    for (int i = 0; i < ((how >> 1) & 3); ++i)
        gEncodePlan.push_back((how & 0x08) ? kEncodeShort : kEncodeError);
    const int length = in.u16() % 4000;
    std::string pcm(static_cast<size_t>(length), '\0');
    const uint8_t seed = in.u8();
    for (char& c : pcm) c = static_cast<char>(seed + 31 * gPcmCounter++);
    const bool nullData = length == 0 && (how & 0x10);

    std::deque<int> plan = gEncodePlan;  // the model's own copy: the encoder stand-in uses up the other
    gCalls.clear();
    (stream == 0 ? onSpeakerAudioDataCapture : onMicAudioDataCapture)(nullData ? nullptr : pcm.data(),
                                                                      length);

    std::vector<Call> want;
    if (gModel.peerReady) {
        want.push_back({Kind::Saved, pcm, stream == 0 ? 2 : 1});
        Model::Stream& s = gModel.streams[stream];
        s.pcm += pcm;
        while (s.pcm.size() >= 640) {
            const int outcome = plan.empty() ? 0 : plan.front();
            if (!plan.empty()) plan.pop_front();
            if (outcome == 0) {
                s.block += std::string("\x00\x28", 2) + s.pcm.substr(0, 40);
                if (s.block.size() == 210) {
                    want.push_back({Kind::Block, std::string(1, static_cast<char>(stream)) + s.block, 0});
                    s.block.clear();
                }
            }
            s.pcm.erase(0, 640);
        }
    }
    expectCalls(step, want);
    // What the plan did not use stays for later frames of either stream.
    expect(plan == gEncodePlan, where(step, "the encoder ran for other frames than the whole ones"));
}

HARNESS void captureError(size_t step, Reader& in) {
    static const long kCodes[] = {100, 101, 102, 103, 200, 201, 202, 203};
    const uint8_t c = in.u8();
    const long code = c < 0xF0 ? kCodes[c % 8] : static_cast<long>(static_cast<int32_t>(in.u32()));
    const int platform = static_cast<int16_t>(in.u16());
    gCalls.clear();
    onCaptureError(c & 1, code, platform);
    const std::string description = std::to_string(code) + "|" + std::to_string(platform);
    std::vector<Call> want;
    if (description != gModel.lastError) {
        gModel.lastError = description;
        if (gHostRegistered) want.push_back({Kind::Host, hostErrorText(description), 2});
        want.push_back({Kind::DeviceText, deviceErrorText(description), 0});
    }
    expectCalls(step, want);
}

HARNESS void poll(size_t step, Reader& in) {
    const bool realPoll = (in.u8() & 3) != 0;
    gCalls.clear();
    const std::string got = bridge_invoke_str(realPoll ? "GetHidMsg()" : "GetHidMsg", 0);
    expect(gCalls.empty(), where(step, "a poll called out"));
    if (!realPoll) {
        expect(got.empty(), where(step, "a text given out without a poll"));
        return;
    }
    const std::string want = gModel.queue.empty() ? std::string() : gModel.queue.front();
    if (!gModel.queue.empty()) gModel.queue.pop_front();
    expect(got == want,
           where(step, "polled \"" + got.substr(0, 80) + "\", expected \"" + want.substr(0, 80) + "\""));
}

HARNESS void clockAndVolume(size_t step, Reader& in) {
    const int16_t delta = static_cast<int16_t>(in.u16());
    gClockMs += static_cast<int64_t>(delta) * 16;  // about nine minutes either way
    if (gClockMs < kClockStart) gClockMs = kClockStart;
    const uint8_t v = in.u8();
    if (v == 0xFF) return;  // the clock only
    static const float kSpecial[] = {0.0f, 0.4f, 0.39999f, 1.0f, 0.25f, 0.1f};
    const float volume = v >= 0xF0 ? kSpecial[v % 6] : static_cast<float>(v) / 300.0f;
    gSim->userChangesVolume(gLoopback, zent::pal::kAudioObjectPropertyScopeOutput, volume);
    const bool watched = gSim->listenerCount() > 0;
    gCalls.clear();
    gSim->drainNotifications();
    std::vector<Call> want;
    if (watched) expectVolumeCheck(want);
    expectCalls(step, want);
}

HARNESS void switchHost(Reader& in) {
    gHostRegistered = (in.u8() & 3) != 0;
    bridge_set_callback_func(gHostRegistered ? hostCallback : nullptr);
}

// One step; the opcode's low bits choose it.
HARNESS void runStep(size_t step, Reader& in) {
    const uint8_t op = in.u8();
    switch (op % 10) {
        case 0:  // a raw text or command from the device
        case 1: {
            const std::string raw = in.take(in.u16() % 2048);
            deliverText(step, raw, op % 10 == 1);
            break;
        }
        case 2:  // a message built from the dispatcher's tags and members
        case 3:
            deliverText(step, buildMessage(in), op % 10 == 3);
            break;
        case 4:
            deliverBinary(step, in);
            break;
        case 5: {
            const uint8_t e = in.u8();
            linkEvent(step, e < 0xF0 ? e % 10 : static_cast<int8_t>(e));
            break;
        }
        case 6:
            capturedPcm(step, in);
            break;
        case 7:
            (op & 0x80) ? captureError(step, in) : poll(step, in);
            break;
        case 8:
            clockAndVolume(step, in);
            break;
        default:
            (op & 0x80) ? switchHost(in) : poll(step, in);
            break;
    }
}

// The session core as after the host's start-up, with nothing received yet.
HARNESS void startOver() {
    gSim->userChangesVolume(gLoopback, zent::pal::kAudioObjectPropertyScopeOutput, 1.0f);
    gSim->drainNotifications();
    zent::session::resetSessionStateForTest();
    if (gEncodersLive != 0) fail("encoders left after a reset");
    captureAudioData();
    volumeReceiverPtr.store(gReceiver);
    gHostRegistered = true;
    bridge_set_callback_func(hostCallback);
    gClockMs = kClockStart;
    gModel = Model{};
    gPcmCounter = 0;
    gCalls.clear();
}

// Everything a run left in the session core and the harness is released within the run: libFuzzer
// looks for leaks after each run that allocated more than it freed, and that search is slow.
HARNESS void finishRun() {
    gReceiver->removeVolumeChangedListener(zent::pal::kLoopbackDeviceName);
    gSim->drainNotifications();
    gSim->clearCallLog();  // the simulated audio system logs every call it serves
    zent::session::resetSessionStateForTest();
    for (std::string* text :
         {&mCurrentAppId, &mLastIatResultEndTime, &mLastItsResultEndTime, &lastPcMicErrDescrip}) {
        std::string().swap(*text);
    }
    gModel = Model{};
    std::deque<int>().swap(gEncodePlan);
    std::vector<Call>().swap(gCalls);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gSim = std::make_shared<zent::pal::testing::SimHal>();
    zent::pal::installAudioHardware(gSim);
    zent::pal::testing::SimDeviceSpec spec;
    spec.name = "Built-in Output";
    gSim->addDevice(spec);
    spec.name = zent::pal::kLoopbackDeviceName;
    gLoopback = gSim->addDevice(spec);

    // The host's start-up, once: it registers the dispatcher with the link and makes the watcher.
    gClockMs = kClockStart;
    bridge_set_callback_func(hostCallback);
    bridge_invoke_int("hid_pipe_setup", 0);
    if (gReadStr != onHidDataMessageReceived || gReadCmd != onHidCmdMessageReceived ||
        gEvent != busnHidPipeOnEventNotify || gReadBin != onHidBinMessageReceived) {
        fail("the start-up did not register the dispatcher");
    }
    gReceiver = volumeReceiverPtr.load();
    if (gReceiver == nullptr) fail("the start-up made no volume watcher");

    // What each tag may do is this harness's own knowledge: a tag new to the dispatcher needs its
    // rule here, and a rule whose tag has gone is stale.
    for (const zent::session::DeviceTag& entry : zent::session::deviceTags()) {
        if (ruleFor(std::string(entry.tag)) == nullptr) fail("no rule for the tag " + std::string(entry.tag));
    }
    for (const TagRule& rule : tagRules()) {
        bool known = false;
        for (const zent::session::DeviceTag& entry : zent::session::deviceTags()) {
            known = known || entry.tag == rule.tag;
        }
        if (!known) fail(std::string("a rule for the tag ") + rule.tag + ", which the dispatcher lacks");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startOver();
    Reader in{data, size};
    for (size_t step = 0; !in.empty() && step < 256; ++step) runStep(step, in);
    finishRun();
    return 0;
}
