// Device text is outside input. Whatever it holds (not JSON, nesting far past any sane depth, huge
// texts, members of the wrong type or missing), the dispatcher forwards it to the host unchanged,
// queues it, and returns promptly to the link's receive thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTags.h"
#include "session_test_support.h"

using namespace sessiontest;

namespace {

using namespace std::chrono_literals;

// Runs f on a thread of its own (as the receive thread would) and waits for it with a deadline, so
// that a handler that blocks fails the test instead of hanging it.
bool finishesWithin(std::function<void()> f, std::chrono::milliseconds limit) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    std::thread([state, f = std::move(f)] {
        f();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->cv.wait_for(lock, limit, [&] { return state->done; });
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Every tag the dispatcher acts on, and "data" in every shape but the expected one.
std::vector<std::string> handledTags() {
    std::vector<std::string> tags = {std::string(zent::session::kDripTimestampTag)};
    for (const zent::session::DeviceTag& entry : zent::session::deviceTags()) tags.emplace_back(entry.tag);
    return tags;
}
const std::vector<std::string> kDataShapes = {
    "",  // no data member
    R"(,"data":null)",
    R"(,"data":true)",
    R"(,"data":-0.0)",
    R"(,"data":1e308)",
    R"(,"data":-1e308)",
    R"(,"data":18446744073709551615)",
    R"(,"data":-9223372036854775809)",
    R"(,"data":"")",
    R"(,"data":"{\"appId\":[],\"sn\":{\"a\":1}}")",
    R"(,"data":"{\"appId\":null}")",
    R"(,"data":[])",
    R"(,"data":[{"state":"1","streamType":2}])",
    R"(,"data":{})",
    R"(,"data":{"state":["1"],"streamType":"2","pr":{"x":1},"pgs":[true],"micIndex":{},"srcName":[],"dstName":7})",
    R"(,"data":{"streamType":1e300,"state":null})",
    R"(,"data":{"streamType":-1e300})",
    R"(,"data":{"streamType":4294967298})",
    R"(,"data":{"streamType":-2147483649})",
    R"(,"data":{"streamType":1.5e-320})",
    R"(,"data":{"srcName":"a","dstName":"b","src":null,"dst":{}})",
    R"(,"tag":"second tag","data":{})",
};

class HostileInputTest : public SessionTest {
protected:
    // Feeds one text as the link would and checks it was forwarded and queued byte for byte.
    void expectForwardedUnchanged(const std::string& text, int type = 2) {
        rec().takeCalls();
        {
            std::lock_guard<std::mutex> lock(rec().mutex);
            rec().hostTexts.clear();
        }
        ASSERT_TRUE(finishesWithin(
            [&text, type] {
                if (type == 3) {
                    onHidCmdMessageReceived(text.c_str());
                } else {
                    onHidDataMessageReceived(text.c_str());
                }
            },
            30s))
            << "the dispatcher did not return; text starts " << text.substr(0, 80);
        std::string polled;
        ASSERT_TRUE(msgCircularQueue.pop(polled));
        EXPECT_TRUE(polled == text) << "queued text differs; starts " << text.substr(0, 80);
        while (msgCircularQueue.pop(polled)) {  // a source hint may follow
        }
        std::lock_guard<std::mutex> lock(rec().mutex);
        ASSERT_FALSE(rec().hostTexts.empty());
        EXPECT_TRUE(rec().hostTexts[0].first == text)
            << "forwarded text differs; starts " << text.substr(0, 80);
        EXPECT_EQ(rec().hostTexts[0].second, type);
    }
    void SetUp() override {
        SessionTest::SetUp();
        isGotDripTime = true;  // the first drip timestamp is not forwarded whole
    }
};

TEST_F(HostileInputTest, NotJsonAndBrokenJson) {
    const std::vector<std::string> table = {
        "",
        "not json at all",
        "{",
        "}",
        "{\"tag\":\"tts\"",
        "{\"tag\":\"tts\",\"data\":{\"state\":\"1\"}",  // the closing brace is missing
        "{\"tag\":\"tts\",\"data\":{\"state\":\"1\"}}trailing",
        "{\"tag\":\"\\ud800\",\"data\":\"\\u0000\"}",
        "{\"tag\":\"app_info\",\"data\":\"\\udfff\"}",
        "\xff\xfe\xfd{\"tag\":\"tts\"}",
        "{\"tag\":\"tts\xc3\",\"data\":{\"state\":\"1\"}}",
        "[\"tag\",\"tts\"]",
        "\"tts\"",
        "12345",
        "null",
        "{\"tag\":tts}",
        "{'tag':'tts'}",
        "{\"tag\":\"onTransText\",\"data\":{\"pr\":\"\x01\x02\x7f\"}}",
    };
    for (const std::string& text : table) {
        SCOPED_TRACE(text);
        expectForwardedUnchanged(text);
    }
}

TEST_F(HostileInputTest, NestingFarPastTheParsersLimit) {
    const size_t deep = 200000;
    const std::vector<std::string> table = {
        repeat("[", deep),
        repeat("{\"a\":", deep),
        repeat("[", deep) + repeat("]", deep),
        "{\"tag\":\"tts\",\"data\":" + repeat("[", deep) + repeat("]", deep) + "}",
        "{\"tag\":\"app_changeVoiceStreamType\",\"data\":{\"streamType\":2,\"x\":" + repeat("{\"a\":", deep) +
            "1" + repeat("}", deep) + "}}",
        // app_info parses its data string again: nesting inside the string.
        "{\"tag\":\"app_info\",\"data\":\"" + repeat("[", deep) + "\"}",
        "{\"tag\":\"app_info\",\"data\":\"{\\\"appId\\\":" + repeat("[", deep) + "\"}",
        // Just inside the parser's limit: parsed, printed for the log, handled.
        "{\"tag\":\"app_info\",\"data\":" + repeat("[", 998) + repeat("]", 998) + "}",
    };
    for (const std::string& text : table) {
        SCOPED_TRACE(text.substr(0, 40));
        expectForwardedUnchanged(text);
    }
}

TEST_F(HostileInputTest, HugeTexts) {
    const std::string big(1 << 20, 'x');  // the link delivers at most 65462 bytes
    const std::vector<std::string> table = {
        big,
        "{\"tag\":\"onTransSentence\",\"data\":{\"recText\":\"" + big + "\",\"transText\":\"" + big + "\"}}",
        "{\"tag\":\"" + big + "\"}",
        "{\"tag\":\"app_info\",\"data\":\"{\\\"appId\\\":\\\"" + big + "\\\",\\\"sn\\\":\\\"" + big +
            "\\\"}\"}",
        "{\"tag\":\"onTransText\",\"data\":{\"pr\":\"a\",\"endAudioRelativeTime\":\"" + big + "\"}}",
        "{\"tag\":\"app_changeTransLangPair\",\"data\":{\"srcName\":\"" + big + "\",\"dstName\":\"b\"}}",
        "{\"tag\":\"x\",\"data\":[" + repeat("1,", 200000) + "1]}",
    };
    for (const std::string& text : table) {
        SCOPED_TRACE(text.substr(0, 40));
        expectForwardedUnchanged(text);
    }
}

TEST_F(HostileInputTest, EveryHandledTagWithDataOfEveryShape) {
    for (const std::string& tag : handledTags()) {
        for (const std::string& data : kDataShapes) {
            const std::string text = "{\"tag\":\"" + tag + "\"" + data + "}";
            SCOPED_TRACE(text);
            expectForwardedUnchanged(text);
            expectForwardedUnchanged(text, 3);
        }
    }
}

TEST_F(HostileInputTest, MutatedSessionMessages) {
    // Valid messages of every handled kind, each cut, spliced and bit-flipped at random places.
    const std::vector<std::string> seeds = {
        R"({"tag":"app_changeVoiceStreamType","data":{"streamType":2}})",
        R"({"tag":"app_changeTransLangPair","data":{"src":"zh","dst":"en","srcName":"中文","dstName":"英文"}})",
        R"({"tag":"onTransTranslate","data":{"pr":"hello","itsReqText":"你好","langSrc":"zh","langDst":"en","pgs":true,"micIndex":"0"}})",
        R"({"tag":"onTransSentence","data":{"recText":"你好","transText":"hello","micIndex":1}})",
        R"({"tag":"app_info","data":"{\"appId\":\"XSW4CA6R\",\"sn\":\"SN\"}"})",
        R"({"tag":"tts","data":{"state":"1"}})",
        R"({"tag":"mic_connection","data":{"state":"0"}})",
        R"({"tag":"app_transServiceState","data":"2"})",
    };
    std::mt19937 gen(20240601);
    for (int round = 0; round < 1000; ++round) {
        std::string text = seeds[gen() % seeds.size()];
        const int edits = 1 + static_cast<int>(gen() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = gen() % text.size();
            switch (gen() % 4) {
                case 0:
                    text[at] = static_cast<char>(text[at] ^ (1 << (gen() % 8)));
                    break;
                case 1:
                    text.erase(at, 1 + gen() % 8);
                    break;
                case 2:
                    text.insert(at, seeds[gen() % seeds.size()].substr(0, gen() % 40));
                    break;
                default:
                    text.insert(at, 1, "{}[]\",:\\0tn-"[gen() % 13]);
                    break;
            }
        }
        // The link hands texts up to their first NUL.
        text = std::string(text.c_str());
        expectForwardedUnchanged(text);
        if (HasFatalFailure()) return;
    }
}

TEST_F(HostileInputTest, BinaryMessagesOfAnyLengthAndType) {
    mCurrentAppId = "XSW4CA6R";
    std::string big(1 << 20, 'a');
    for (unsigned type : {0u, 1u, 2u, 3u, 4u, 5u, 101u, 255u}) {
        for (int length : {0, 1, 59, 60, 61, 211, 1 << 20}) {
            ASSERT_TRUE(finishesWithin(
                [&] {
                    onHidBinMessageReceived(length == 0 ? nullptr : big.data(), length,
                                            static_cast<unsigned char>(type));
                },
                30s));
        }
    }
    // A negative length (never sent by the link) copies nothing.
    onHidBinMessageReceived(big.data(), -5, 4);
    std::lock_guard<std::mutex> lock(rec().mutex);
    ASSERT_FALSE(rec().playerFrames.empty());
    EXPECT_TRUE(rec().playerFrames.back().empty());
}

}  // namespace
