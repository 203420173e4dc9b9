// The device simulator's scenario reader: every malformed scenario is refused with one line naming
// the line and the field, exit status 2 and nothing sent; good scenarios give the steps they say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"
#include "TempDir.h"
#include "TestPaths.h"
#include "scenario.h"

namespace {

using namespace std::chrono_literals;
using devsim::Bytes;
using devsim::Step;

// Checks the scenario reader twice over: in this process through parseScenario, and from outside
// by running the devsim program. One table of malformed scenarios, each with its exact error text,
// serves both ways, so the message a caller gets and the line on stderr cannot drift apart.
// Accepted scenarios are checked step by step, in a text written here and in the repository's
// sample file. The tests that run the program give it a socket path in a temporary folder, and for
// refused input they check the exit status, the whole of stderr and that nothing exists at that
// path.
struct BadCase {
    std::string scenario;
    std::string error;
};

// Error texts are compared whole, so a change of wording in the reader has to be made here too.
// The sizes turn on the largest payload of 65462 bytes: the oversized cases go over it by exactly
// one byte, which catches a limit that is off by one.
std::vector<BadCase> badCases() {
    // These 65462 letters would fit by themselves; the NUL that ends a text makes them 65463.
    const std::string big(65462, 'a');
    std::string hex65463;
    // Two digits make one byte, so 65463 rounds give 130926 digits and a payload one byte too
    // large.
    for (int i = 0; i < 65463; ++i) hex65463 += "0f";
    return {
        {R"({"at":"soon","text":"x"})", R"(line 1: field "at": not a whole number of milliseconds: "soon")"},
        {R"({"at":10,"text":"\uZZZZ"})", R"(line 1: field "text": invalid \u escape "\uZZZZ")"},
        {R"({"at":10,"type":1,"pattern":"many"})",
         R"(line 1: field "pattern": not a payload size from 0 to 65462: "many")"},
        {R"({"type":1,"hex":"-1"})", R"(line 1: field "hex": not an even number of hex digits: "-1")"},
        {R"({"type":1,"pattern":65463})",
         R"(line 1: field "pattern": not a payload size from 0 to 65462: 65463)"},
        {R"({"type":1,"pattern":18446744073709551617})",
         R"(line 1: field "pattern": not a payload size from 0 to 65462: 18446744073709551617)"},
        {R"({"type":1,"hex":")" + hex65463 + R"("})", R"(line 1: field "hex": 65463 bytes, more than 65462)"},
        {R"({"text":")" + big + R"("})",
         R"(line 1: field "text": 65463 bytes with its NUL, more than 65462)"},
        {"# comment\n\n{\"at\":1}\r\n{\"at\":-5}\n",
         R"(line 4: field "at": not a whole number of milliseconds: -5)"},
        {R"({"at":1.5})", R"(line 1: field "at": not a whole number of milliseconds: 1.5)"},
        {R"({"type":300,"text":"x"})", R"(line 1: field "type": not a message type from 0 to 255: 300)"},
        {R"({"at":1,"silent":"yes"})", R"(line 1: field "silent": not true or false: "yes")"},
        {R"({"at":1,"unplug":false})", R"(line 1: field "unplug": not true: false)"},
        {R"({"at":1,"unplug":true,"text":"x"})", R"(line 1: field "text": not allowed with "unplug")"},
        {R"({"replug_after":5})", R"(line 1: field "replug_after": only with "unplug")"},
        {R"({"at":1,"text":"a","hex":"00"})",
         R"(line 1: field "hex": only one of "text", "hex" and "pattern")"},
        {R"({"at":1,"patern":5})", R"(line 1: unknown field "patern")"},
        {R"({"at":1,"at":2})", R"(line 1: field "at" given twice)"},
        {R"({"at":soon})", R"(line 1: field "at": invalid value soon)"},
        {R"({"text":"\q"})", R"(line 1: field "text": invalid escape "\q")"},
        {R"({"text":"\uD800x"})", R"(line 1: field "text": invalid \u escape "\uD800")"},
        {R"({"text":"abc)", R"(line 1: field "text": unterminated text)"},
        {R"({"at":1)", R"(line 1: field "at": expected ',' or '}' after the value)"},
        {R"({"at":1} x)", R"(line 1: text after the closing '}')"},
        {"[1]", "line 1: not a JSON object"},
    };
}

TEST(DevsimScenario, MalformedScenariosNameLineAndField) {
    for (const BadCase& c : badCases()) {
        devsim::Scenario sc = devsim::parseScenario(c.scenario);
        // Some scenarios are over 65000 characters long, so a failure shows only the first 80.
        EXPECT_EQ(sc.error, c.error) << c.scenario.substr(0, 80);
        EXPECT_TRUE(sc.steps.empty());
    }
}

// Builds the payload expected for a text step: the bytes of the text and a closing NUL, so "ab"
// gives three bytes.
Bytes textBytes(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Puts the permitted variations into one scenario: both line endings, a comment, a blank line,
// spaces around the punctuation, hex digits in either case and a last line without a newline. Its
// eleven lines give nine steps, since the comment and the blank line give none.
TEST(DevsimScenario, WellFormedScenariosGiveTheirSteps) {
    const std::string longest(65461, 'z');  // with its NUL, the largest payload
    devsim::Scenario sc = devsim::parseScenario(
        "# a device that talks, then falls silent and is unplugged\r\n"
        "{\"at\":200,\"type\":2,\"text\":\"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\"\\n\"}\r\n"
        "\n"
        "{ \"at\" : 250 , \"type\" : 1 , \"hex\" : \"0A0b\" }\n"
        "{\"at\":300,\"type\":4,\"pattern\":65462}\n"
        "{\"text\":\"" +
        longest +
        "\"}\n"
        "{}\n"
        "{\"at\":400,\"silent\":true}\n"
        "{\"at\":450,\"silent\":false}\n"
        "{\"at\":500,\"unplug\":true,\"replug_after\":1200}\n"
        "{\"at\":18446744073709551615,\"unplug\":true}");
    ASSERT_TRUE(sc.ok()) << sc.error;
    // Stops the test on a wrong count, because the checks below index the steps up to s[8].
    ASSERT_EQ(sc.steps.size(), 9u);
    const std::vector<Step>& s = sc.steps;
    EXPECT_EQ(s[0].atMs, 200u);
    EXPECT_EQ(s[0].kind, Step::Send);
    EXPECT_EQ(s[0].type, 2);
    EXPECT_EQ(s[0].payload, textBytes("caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"\n"));
    EXPECT_EQ(s[1].type, 1);
    EXPECT_EQ(s[1].payload, (Bytes{0x0A, 0x0B}));
    ASSERT_EQ(s[2].payload.size(), 65462u);
    EXPECT_EQ(s[2].type, 4);
    // Byte i of a pattern is i * 7 + 3 cut to 8 bits: 3, 10, 17 and so on, with byte 37 wrapping
    // from 262 to 6. ASSERT ends the test at the first wrong byte instead of reporting thousands.
    for (size_t i = 0; i < s[2].payload.size(); ++i)
        ASSERT_EQ(s[2].payload[i], static_cast<uint8_t>(i * 7 + 3));
    EXPECT_EQ(s[3].payload, textBytes(longest));
    // A step without "at" gets 0; it does not take over the 300 of the step before it.
    EXPECT_EQ(s[3].atMs, 0u);
    EXPECT_EQ(s[4].kind, Step::Send);  // an empty step sends an empty text message
    EXPECT_EQ(s[4].type, 2);
    // Not even a NUL is sent here, unlike the steps that give a text.
    EXPECT_TRUE(s[4].payload.empty());
    EXPECT_EQ(s[5].kind, Step::Silent);
    EXPECT_EQ(s[6].kind, Step::Speak);
    EXPECT_EQ(s[7].kind, Step::Unplug);
    EXPECT_EQ(s[7].replugAfterMs, 1200u);
    // The largest 64-bit number is still a valid time, so the reader has to refuse overflow
    // without refusing this value.
    EXPECT_EQ(s[8].atMs, UINT64_MAX);
    EXPECT_EQ(s[8].replugAfterMs, 0u);
}

// The sample scenario of the repository stays valid and shows every kind of step.
TEST(DevsimScenario, SampleScenarioIsValidAndShowsEveryStep) {
    const std::string path = zent::test::sourceDir() + "/tools/devsim/sample-scenario.jsonl";
    devsim::Scenario sc = devsim::loadScenario(path);
    ASSERT_TRUE(sc.ok()) << sc.error;
    // A set, so the sample may send each type as often as it likes and in any order.
    std::set<int> sentTypes;
    bool silent = false, speak = false, replug = false, unplug = false;
    for (const Step& st : sc.steps) {
        if (st.kind == Step::Send) sentTypes.insert(st.type);
        silent |= st.kind == Step::Silent;
        speak |= st.kind == Step::Speak;
        replug |= st.kind == Step::Unplug && st.replugAfterMs > 0;
        // An unplug without "replug_after" has 0 there, which is how a final unplug is told from
        // one that is followed by a replug.
        unplug |= st.kind == Step::Unplug && st.replugAfterMs == 0;
    }
    // The match is exact: a sample that sends a further type fails here as well as one that lacks
    // a type.
    EXPECT_EQ(sentTypes, (std::set<int>{1, 2, 3}));
    EXPECT_TRUE(silent && speak && replug && unplug);
}

using zent::test::ProgramRun;

// Runs devsim with these arguments to its end (10 s at most).
ProgramRun runDevsimWith(std::vector<std::string> args) {
    // The program's path goes in front, as the first element of the command line that runProgram
    // gets.
    args.insert(args.begin(), zent::test::outDir() + "/devsim");
    return zent::test::runProgram(args, 10s);
}

// Runs devsim on a scenario.
ProgramRun runDevsim(const std::string& dir, const std::string& scenario) {
    const std::string scenarioPath = dir + "/scenario.jsonl";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before devsim opens it. Binary mode keeps the CR LF endings as the test wrote them.
    std::ofstream(scenarioPath, std::ios::binary) << scenario;
    // The limit of 5 seconds lets a simulator that wrongly accepts a scenario end by itself,
    // before the 10 seconds given to the run are over.
    return runDevsimWith({"--socket", dir + "/hid.sock", "--scenario", scenarioPath, "--max-seconds", "5"});
}

bool socketExists(const std::string& dir) {
    struct stat st {};
    return stat((dir + "/hid.sock").c_str(), &st) == 0;
}

TEST(DevsimScenario, SimulatorRefusesMalformedScenarioBeforeListening) {
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.scenario.substr(0, 80));
        // Each case gets a folder of its own, so a socket left by one case cannot be taken for
        // that of the next.
        zent::test::TempDir dir("devsim-scenario");
        const ProgramRun run = runDevsim(dir.path(), c.scenario);
        EXPECT_TRUE(run.exitedWith(2)) << run.describe();
        // Comparing all of stderr also proves that no second line, such as the "listening on" one,
        // was printed.
        EXPECT_EQ(run.err, "devsim: scenario: " + c.error + "\n");
        // It never listened, so no host could connect and nothing was sent.
        struct stat st {};
        EXPECT_NE(stat((dir.path() + "/hid.sock").c_str(), &st), 0);
    }
}

// A scenario path that names no readable file (a folder, nothing at all) is refused the same way:
// one line with the system's reason, status 2, never listening.
TEST(DevsimScenario, SimulatorRefusesScenarioItCannotRead) {
    zent::test::TempDir dir("devsim-scenario");
    const std::string folder = dir.folder("a-folder");
    const struct {
        std::string path, reason;
    } cases[] = {
        {folder, "Is a directory"},
        {dir.path() + "/missing.jsonl", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ProgramRun run = runDevsimWith({"--socket", dir.path() + "/hid.sock", "--scenario", c.path});
        EXPECT_TRUE(run.exitedWith(2)) << run.describe();
        EXPECT_EQ(run.err, "devsim: scenario: cannot read " + c.path + ": " + c.reason + "\n");
        EXPECT_FALSE(socketExists(dir.path()));
    }
}

// A bad --max-seconds is refused before listening, not taken as 0 or wrapped to no limit.
TEST(DevsimScenario, SimulatorRefusesBadMaxSeconds) {
    // Common number parsers would let several of these through: strtoull skips the leading space,
    // takes the plus sign, negates "-1" into a huge value and stops quietly at the "s" of "10s".
    // The last value is larger than 64 bits can hold.
    for (const std::string value : {"abc", "-1", "0", "1.5", "10s", "", " 5", "+5", "99999999999999999999"}) {
        SCOPED_TRACE("--max-seconds \"" + value + "\"");
        zent::test::TempDir dir("devsim-options");
        // No scenario is given, so only the option can be the reason for the refusal.
        const ProgramRun run = runDevsimWith({"--socket", dir.path() + "/hid.sock", "--max-seconds", value});
        EXPECT_TRUE(run.exitedWith(2)) << run.describe();
        EXPECT_EQ(run.err, "devsim: --max-seconds: not a whole number of seconds from 1 to 1000000000: " +
                               value + "\n");
        EXPECT_FALSE(socketExists(dir.path()));
    }
    // A good value is taken: the simulator listens and ends by itself after that time.
    zent::test::TempDir dir("devsim-options");
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = runDevsimWith({"--socket", dir.path() + "/hid.sock", "--max-seconds", "1"});
    // Only the lower bound is checked, because starting the program adds time that depends on the
    // machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(run.err, "devsim: listening on " + dir.path() + "/hid.sock\n");
    EXPECT_TRUE(run.exitedWith(0)) << run.describe();
}

}  // namespace
