// The "tag"s of device messages that the session core acts on. The dispatcher, the dispatcher's
// fuzzer and the tests read this one table, so a new tag is one line in it (DeviceDispatcher.cpp)
// and a handler of its own.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace neb {
class CJsonObject;
}

namespace zent::session {

// One device text or command: as it came (up to its first NUL), and parsed.
struct DeviceMessage {
    const std::string& text;
    neb::CJsonObject& document;
};

struct DeviceTag {
    std::string_view tag;
    void (*handle)(const DeviceMessage& message);
};

// The first message of the process with this tag hands only its "data" to the host (type 0), before
// anything is queued or forwarded; every later one is an ordinary message and has no handler.
inline constexpr std::string_view kDripTimestampTag = "drip_timestamp";

// The tags with a handler, in the order the dispatcher compares them (exactly, byte for byte); the
// first match runs after the message has been queued and forwarded to the host. Any other tag is
// only forwarded.
std::span<const DeviceTag> deviceTags();

}  // namespace zent::session
