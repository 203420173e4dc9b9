// hosttool's labels and typed lines: what a user reads after each notification, and which typed
// lines reach the device, stay in the host, or are refused.
#include <gtest/gtest.h>

#include <string>

#include "host_lines.h"

namespace {

using hosttool::TypedLine;

TEST(HosttoolLines, NotificationLabels) {
    const struct {
        std::string text, label;
    } cases[] = {
        {R"({"tag":"hid_pipe_isWorking","data":true})", "link up"},
        {R"({"tag":"hid_pipe_isWorking","data":false})", "link down"},
        {R"({"tag":"hid_opposite_isWorking","data":true})", "peer ready"},
        {R"({"tag":"hid_opposite_isWorking","data":false})", "peer not ready"},
        // The description before any error, resent at every "peer ready": no failure.
        {R"({"tag": "pc_audio_capture_error","data":"default"})", "capture state: no error"},
        {R"({"tag": "pc_audio_capture_error","data":"streamId: 0, errorCode: 102, platformCode: 1"})",
         "capture error"},
        {"{\n\t\"tag\":\t\"app_tansSrvHint\",\n\t\"data\":\t\"x\"\n}", "source hint"},
        {"{\n\t\"tag\":\t\"pc_volume_notify\",\n\t\"data\":\t\"0.250000\"\n}", "low volume warning"},
        {R"({"tag":"tts","data":{"state":"1"}})", "speech starts"},
        {R"({"tag":"tts","data":{"state":"0"}})", "speech ends"},
        {R"({"tag":"something_else","data":1})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hosttool::label(hosttool::member(c.text, "tag"), c.text), c.label) << c.text;
    }
}

TEST(HosttoolLines, TypedLinesThatAreTaken) {
    const struct {
        std::string line;
        TypedLine::Kind kind;
        std::string text;
        int type;
    } cases[] = {
        {"hello device", TypedLine::Text, "hello device", 0},
        {" /quit", TypedLine::Text, " /quit", 0},  // a line that does not begin with '/' is a text
        {"/cmd start_session", TypedLine::Cmd, "start_session", 0},
        {"/local hid_pipe_setup ", TypedLine::Local, "hid_pipe_setup ", 0},
        {"/invoke 3 start session", TypedLine::Invoke, "start session", 3},
        {"/invoke -1 hid_pipe_giveup", TypedLine::Invoke, "hid_pipe_giveup", -1},
        {"/invoke 5", TypedLine::Invoke, "", 5},
        {"/poll", TypedLine::Poll, "", 0},
        {"/quit", TypedLine::Quit, "", 0},
    };
    for (const auto& c : cases) {
        const TypedLine t = hosttool::parseTypedLine(c.line);
        EXPECT_EQ(t.kind, c.kind) << c.line << ": " << t.refusal;
        EXPECT_EQ(t.text, c.text) << c.line;
        EXPECT_EQ(t.type, c.type) << c.line;
    }
}

// A mistyped command never reaches the device as text: it is refused with the known commands.
TEST(HosttoolLines, TypedLinesThatAreRefused) {
    const std::string known = " (known: /cmd TEXT, /local NAME, /invoke TYPE TEXT, /poll, /quit; other lines go to the device)";
    for (const std::string line : {"/qiut", "/", "/send hello"}) {
        const TypedLine t = hosttool::parseTypedLine(line);
        EXPECT_EQ(t.kind, TypedLine::Refused) << line;
        EXPECT_EQ(t.refusal, "hosttool: unknown command " + line.substr(0, line.find(' ')) + known) << line;
    }
    // A known command with a wrong argument is told how it is used.
    const struct {
        std::string line, refusal;
    } cases[] = {
        {"/quit now", "hosttool: /quit takes nothing after it"},
        {"/poll 3", "hosttool: /poll takes nothing after it"},
        {"/cmd", "hosttool: /cmd wants a text: /cmd TEXT"},
        {"/cmd ", "hosttool: /cmd wants a text: /cmd TEXT"},
        {"/local", "hosttool: /local wants a command name: /local NAME"},
        {"/invoke", "hosttool: /invoke wants a type: /invoke TYPE TEXT"},
        {"/invoke abc text", "hosttool: /invoke: the type is not a whole number from -2147483648 to 2147483647: abc"},
        {"/invoke 3x text", "hosttool: /invoke: the type is not a whole number from -2147483648 to 2147483647: 3x"},
        {"/invoke 99999999999 text", "hosttool: /invoke: the type is not a whole number from -2147483648 to 2147483647: 99999999999"},
    };
    for (const auto& c : cases) {
        const TypedLine t = hosttool::parseTypedLine(c.line);
        EXPECT_EQ(t.kind, TypedLine::Refused) << c.line;
        EXPECT_EQ(t.refusal, c.refusal) << c.line;
    }
}

}  // namespace
