// Latency diagnostics of recognition and translation results, and the capture-error texts for the
// host and the device.
#include "LatencyStat.h"

#include <cinttypes>
#include <string>

#include "CJsonObject.h"
#include "SessionPorts.h"
#include "SessionState.h"
#include "business/businessHid.h"
#include "logger/logger.h"

using zent::session::sessionPorts;

namespace {

const char* const kTag = "[business]";

// One of the two measurements: its state and its texts.
struct DelayStat {
    // These two are references, so what measure() writes lasts beyond the temporary DelayStat and
    // is there for the next result.
    int64_t& lastResultTimestamp;
    std::string& lastResultEndTime;
    int64_t thresholdMs;
    const char* eventName;
    const char* startLog;
    const char* resultLog;
    const char* quickLog;
    const char* slowLog;
};

void measure(const DelayStat& stat, neb::CJsonObject& message) {
    ZENTLOG::logINFO(kTag, "%s", stat.startLog);
    const int64_t now = sessionPorts().clock.currentTimeMillis();
    // The first result counts from the start of translation, later ones from the result before.
    // With a start at 1000 and recognition results at 2500 and 5000, the costs are 1500 and 2500
    // ms, and only the second exceeds the 2000 ms limit.
    const int64_t start = stat.lastResultTimestamp != 0 ? stat.lastResultTimestamp : mTransStartTimestamp;
    // Set before the threshold check, so quick results move the starting point as well.
    stat.lastResultTimestamp = now;

    neb::CJsonObject& data = message["data"];
    const std::string sid = data("sid");
    const std::string startTime = data("startAudioRelativeTime");
    const std::string endTime = data("endAudioRelativeTime");
    const std::string pgs = data("pgs");

    // The span runs from the end of the previous result, or from this result's own start when
    // there is none: after an end of "1200", an end of "3400" gives "[1200, 3400]".
    const std::string span =
        "[" + (!stat.lastResultEndTime.empty() ? stat.lastResultEndTime : startTime) + ", " + endTime + "]";
    const int64_t cost = now - start;
    ZENTLOG::logINFO(kTag, stat.resultLog, span.c_str(), pgs.c_str(), static_cast<long>(cost));
    stat.lastResultEndTime = endTime;

    // A cost exactly at the threshold still counts as quick, and nothing is sent for it.
    if (cost <= stat.thresholdMs) {
        ZENTLOG::logINFO(kTag, stat.quickLog, static_cast<int>(stat.thresholdMs));
        return;
    }
    neb::CJsonObject event;
    event.Add("sid", sid);
    event.Add("audioRelativeTimes", span);
    event.Add("delay", std::to_string(cost));
    ZENTLOG::logINFO(kTag, stat.slowLog, event.ToString().c_str());
    monitorLoggerStat("quorlog", stat.eventName, event);
}

}  // namespace

namespace zent::session {

// Zeroing the timestamp makes the next recognition result count from this moment, and clearing the
// end time makes its span begin at its own start.
void markTransStart() {
    mTransStartTimestamp = sessionPorts().clock.currentTimeMillis();
    mLastIatResultEndTime.clear();
    mLastIatResultTimestamp = 0;
}

}  // namespace zent::session

// Wraps the event as the "value" of a "pc_active_notify" message and writes it to the device link,
// not to the host.
void monitorLoggerStat(std::string eventType, std::string eventName, neb::CJsonObject data) {
    neb::CJsonObject value;
    value.Add("eventType", eventType);
    value.Add("eventName", eventName);
    value.Add("data", data);
    neb::CJsonObject event;
    event.Add("tag", std::string("pc_active_notify"));
    event.Add("type", std::string("pc_event_log"));
    event.Add("value", value);
    sessionPorts().link.writeStr(event.ToString().c_str());
}

void iatDelayStat(neb::CJsonObject message) {
    measure({mLastIatResultTimestamp, mLastIatResultEndTime, 2000, "QX914008", "iatDelayStat",
             "iat %s, psg: %s, cost: %ld ms", "iat delay < %dms", "iat delay monitor log: %s"},
            message);
}

void itsDelayStat(neb::CJsonObject message) {
    measure({mLastItsResultTimestamp, mLastItsResultEndTime, 5000, "QX914009", "itsDelayStat",
             "its %s, psg: %s, cost: %ld ms", "its delay < %dms", "its delay monitor log: %s"},
            message);
}

void busnNotifyPcPcMicErrDescrip(std::string description) {
    // The description is our own "code|code" (or "default"): nothing in it needs escaping.
    const std::string text = "{\"tag\": \"pc_audio_capture_error\",\"data\":\"" + description + "\"}";
    // This one goes to the host; busnNotifyAppPcMicErrDescrip() sends the same description to the
    // device in a different layout.
    zent::session::notifyHost(text, BRIDGE_MSG_TYPE_STR);
    ZENTLOG::logINFO(kTag, "businessHid.busnNotifyPcPcMicErrDescrip()");
}

void busnNotifyAppPcMicErrDescrip(std::string description) {
    const std::string text =
        "{\"tag\": \"pc_active_notify\",\"type\": \"pc_audio_capture_error\" ,\"value\": {\"streamId\": 1,"
        "\"errDescrip\": \"" +
        description + "\"}}";
    sessionPorts().link.writeStr(text.c_str());
    ZENTLOG::logINFO(kTag, "businessHid.busnNotifyAppPcMicErrDescrip()");
}
