// Latency diagnostics: recognition and translation delays, measured on an injected clock, and the
// exact events sent to the device when they are slow.
#include <gtest/gtest.h>

#include <string>

#include "CJsonObject.h"
#include "LatencyStat.h"
#include "session_test_support.h"

using namespace sessiontest;

namespace {

constexpr int64_t kT0 = 1700000000000;  // ms since the epoch

// The arguments are spliced into the JSON without escaping, so they must hold no quotes or
// backslashes. Both times arrive as JSON strings; the test for numeric members builds its own text
// instead.
neb::CJsonObject result(const std::string& tag, const std::string& sid, const std::string& start,
                        const std::string& end) {
    return neb::CJsonObject("{\"tag\":\"" + tag + "\",\"data\":{\"sid\":\"" + sid +
                            "\",\"startAudioRelativeTime\":\"" + start + "\",\"endAudioRelativeTime\":\"" +
                            end + "\",\"pgs\":\"false\"}}");
}

// The event text, written out by hand.
std::string event(const char* name, const std::string& sid, const std::string& span,
                  const std::string& delay) {
    // Compared as a whole string, so member order and the absence of spaces count. The span and
    // the delay are quoted texts, not an array and a number.
    return "{\"tag\":\"pc_active_notify\",\"type\":\"pc_event_log\",\"value\":{\"eventType\":\"quorlog\","
           "\"eventName\":\"" +
           std::string(name) + "\",\"data\":{\"sid\":\"" + sid + "\",\"audioRelativeTimes\":\"" + span +
           "\",\"delay\":\"" + delay + "\"}}}";
}

using LatencyTest = SessionTest;

TEST_F(LatencyTest, ThresholdsAreExclusive) {
    struct Case {
        bool iat;
        int64_t cost;
        bool reported;
    };
    // Recognition is reported above 2000 ms and translation above 5000 ms: a cost equal to the
    // limit stays silent and one millisecond more is sent.
    const Case table[] = {
        {true, 1500, false}, {true, 2000, false},  {true, 2001, true},
        {true, 2500, true},  {false, 5000, false}, {false, 5001, true},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(std::string(c.iat ? "iat " : "its ") + std::to_string(c.cost));
        // Without the reset a case would be measured from the previous case's result instead of
        // from its own session start.
        zent::session::resetSessionStateForTest();
        rec().clear();
        setClock(kT0);
        // The start is taken from the injected clock, so the clock has to be set before this call
        // and moved on after it.
        zent::session::markTransStart();
        setClock(kT0 + c.cost);
        if (c.iat) {
            iatDelayStat(result("onTransText", "s1", "100", "900"));
        } else {
            itsDelayStat(result("onTransTranslate", "s1", "100", "900"));
        }
        if (!c.reported) {
            EXPECT_TRUE(rec().deviceTexts.empty());
            continue;
        }
        ASSERT_EQ(rec().deviceTexts.size(), 1u);
        EXPECT_EQ(rec().deviceTexts[0],
                  event(c.iat ? "QX914008" : "QX914009", "s1", "[100, 900]", std::to_string(c.cost)));
    }
}

TEST_F(LatencyTest, LaterRecognitionResultsMeasureFromThePreviousOne) {
    setClock(kT0);
    zent::session::markTransStart();
    setClock(kT0 + 100);
    // Only 100 ms after the start, so nothing is sent, yet this result becomes the reference: the
    // next delay is 2700 - 100 = 2600, and its span opens at this result's end, 900.
    iatDelayStat(result("onTransText", "s1", "0", "900"));
    setClock(kT0 + 100 + 2600);
    iatDelayStat(result("onTransText", "s1", "950", "1800"));
    ASSERT_EQ(rec().deviceTexts.size(), 1u);
    EXPECT_EQ(rec().deviceTexts[0], event("QX914008", "s1", "[900, 1800]", "2600"));

    // A new session measures from its start again, with the span from the result itself.
    setClock(kT0 + 10000);
    // Drops the earlier reference: the delay is 12500 - 10000 = 2500, where measuring from the
    // last result would give 9800 and a span opening at 1800.
    zent::session::markTransStart();
    setClock(kT0 + 12500);
    iatDelayStat(result("onTransText", "s2", "40", "700"));
    ASSERT_EQ(rec().deviceTexts.size(), 2u);
    EXPECT_EQ(rec().deviceTexts[1], event("QX914008", "s2", "[40, 700]", "2500"));
}

TEST_F(LatencyTest, ResultBeforeAnySessionStartMeasuresFromZero) {
    setClock(kT0);
    // With no start marked the reference time is 0, so the delay is the whole clock value, far
    // over the limit.
    iatDelayStat(result("onTransText", "s1", "100", "900"));
    ASSERT_EQ(rec().deviceTexts.size(), 1u);
    EXPECT_EQ(rec().deviceTexts[0], event("QX914008", "s1", "[100, 900]", std::to_string(kT0)));
}

TEST_F(LatencyTest, TranslationMeasurementOutlivesTheSession) {
    setClock(kT0);
    zent::session::markTransStart();
    setClock(kT0 + 1000);
    itsDelayStat(result("onTransTranslate", "s1", "0", "900"));
    EXPECT_TRUE(rec().deviceTexts.empty());
    // The next session's first translation is measured from the previous translation.
    setClock(kT0 + 10000);
    zent::session::markTransStart();
    setClock(kT0 + 10500);
    // Only 500 ms after its own session start, but 10500 - 1000 = 9500 after the previous
    // translation, which is over 5000. The span joins the end from s1 with the end from s2, hence
    // 900 before 300.
    itsDelayStat(result("onTransTranslate", "s2", "0", "300"));
    ASSERT_EQ(rec().deviceTexts.size(), 1u);
    EXPECT_EQ(rec().deviceTexts[0], event("QX914009", "s2", "[900, 300]", "9500"));
}

TEST_F(LatencyTest, MissingAndNumericMembersReadAsText) {
    setClock(kT0);
    zent::session::markTransStart();
    setClock(kT0 + 3000);
    // A result without data is still timed and reported, with empty texts in place of the id and
    // both times. It also moves the reference, so the next delay is 6000 - 3000 = 3000.
    iatDelayStat(neb::CJsonObject("{\"tag\":\"onTransText\"}"));
    setClock(kT0 + 6000);
    iatDelayStat(
        neb::CJsonObject("{\"tag\":\"onTransText\",\"data\":{\"sid\":7,\"startAudioRelativeTime\":1,"
                         "\"endAudioRelativeTime\":2.5}}"));
    ASSERT_EQ(rec().deviceTexts.size(), 2u);
    EXPECT_EQ(rec().deviceTexts[0], event("QX914008", "", "[, ]", "3000"));
    // The previous end was empty, so the span starts at this result's own start.
    EXPECT_EQ(rec().deviceTexts[1], event("QX914008", "7", "[1, 2.500000]", "3000"));
}

TEST_F(LatencyTest, MonitorEventWrapsAnyData) {
    neb::CJsonObject data("{\"a\":1,\"b\":[true,null],\"c\":\"\\u00e9\\\"\"}");
    monitorLoggerStat("kind", "NAME", data);
    ASSERT_EQ(rec().deviceTexts.size(), 1u);
    EXPECT_EQ(rec().deviceTexts[0],
              "{\"tag\":\"pc_active_notify\",\"type\":\"pc_event_log\",\"value\":{\"eventType\":\"kind\","
              "\"eventName\":\"NAME\",\"data\":{\"a\":1,\"b\":[true,null],\"c\":\"\xc3\xa9\\\"\"}}}");
}

}  // namespace
