// Every program and script as a newcomer first meets it: --help prints its usage on standard output
// with status 0 and does nothing else (no set-up, no build, no server, no file); a bad argument is
// refused with one line on standard error and status 2, before anything is built or started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EnvGuard.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "TestPaths.h"

namespace {

using namespace std::chrono_literals;

// A folder of stand-ins for every tool a script would go on to run (build, package, sound and
// emulator tools): each notes its call in calls.txt and fails. A call noted means the script did
// more than it was asked.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tool names are appended straight to this text below, so it has to end in a slash.
        const std::string stubs = dir_.folder("stubs");
        calls_ = dir_.path() + "/calls.txt";
        // A tool that a script newly calls needs an entry here. Without one the lookup falls
        // through to the rest of PATH and the machine's real tool runs, with no note of it.
        for (const char* tool : {"cmake", "ctest", "ninja", "apt-get", "apt-cache", "dpkg-query", "valgrind",
                                 "qemu-system-x86_64", "pactl", "pacat", "paplay", "pulseaudio", "pipewire",
                                 "pipewire-pulse", "wireplumber", "espeak-ng", "sudo", "git"}) {
            const std::string path = stubs + tool;
            // For cmake called with "-S ." the script appends the line "cmake -S ." to calls.txt.
            // The single quotes keep a path with spaces in one piece. The stream is a temporary,
            // so the file is written and closed before the chmod.
            std::ofstream(path) << "#!/bin/sh\necho \"" << tool << " $*\" >>'" << calls_ << "'\nexit 1\n";
            chmod(path.c_str(), 0755);
        }
        env_.set("PATH", stubs + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
        env_.set("HOME", dir_.folder("home"));
        env_.set("TMPDIR", dir_.folder("tmp"));
        // Only named here, not created: leftovers() takes the mere existence of this folder as
        // proof of a build.
        env_.set("ZENT_BUILD_ROOT", dir_.path() + "/build");
        // A value from the caller's shell would otherwise decide the outcome, since several
        // scripts refuse a bad ZENT_JOBS. The cases that want one set it themselves.
        env_.unset("ZENT_JOBS");
        // A program that wrongly goes on reaches no sound server, device or settings of the machine.
        env_.set("PULSE_SERVER", "unix:" + dir_.path() + "/no-sound-server");
        env_.set("ZENT_HID_VIRTUAL_SOCKET", dir_.path() + "/no-device");
        // With this unset, a program that follows the XDG convention falls back to .config under
        // HOME, which is the folder that leftovers() searches.
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("LOGHAUL_CONFIG");
    }

    // What the run left behind: tools called, files made in the home or temporary folder, a build.
    std::string leftovers() const {
        // Each finding becomes one line, so comparing the result with an empty text makes a failed
        // check print exactly what was left.
        std::string left;
        std::ifstream calls(calls_);
        for (std::string line; std::getline(calls, line);) left += "called: " + line + "\n";
        for (const char* sub : {"home", "tmp"}) {
            // The iterator throws when the folder is missing, so SetUp has to have made both.
            // Files found here are not removed: one left by an early command shows up again for
            // the later ones, and the first failing trace is the one to look at.
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() + "/" + sub))
                left += "made: " + e.path().string() + "\n";
        }
        if (std::filesystem::exists(dir_.path() + "/build")) left += "made: the build folder\n";
        // Forgets the noted calls, so that the next command in the same test is judged by its own.
        // A missing file is no error for remove.
        std::filesystem::remove(calls_);
        return left;
    }

    // Scripts are run from the source tree, built programs from the output folder.
    std::string src(const std::string& rel) const { return zent::test::sourceDir() + "/" + rel; }
    std::string out(const std::string& name) const { return zent::test::outDir() + "/" + name; }

    // Declared before env_ and therefore destroyed after it: the variables set through env_ point
    // into this folder.
    zent::test::TempDir dir_{"cli-test"};
    zent::test::EnvGuard env_;
    // Lies beside home and tmp, not inside them, so the notes do not count as a file that the
    // program made.
    std::string calls_;
};

// The commands share one fixture, so leftovers() has to be asked after each of them; that also
// clears the notes for the next.
TEST_F(CliTest, HelpPrintsUsageAndDoesNothingElse) {
    const std::vector<std::vector<std::string>> commands = {
        {out("hosttool"), "--help"},
        {out("devsim"), "--help"},
        {out("uhiddev"), "--help"},
        {out("outswitcher"), "--help"},
        {out("loghaul_console"), "--help"},
        {src("scripts/run"), "--help"},
        {src("scripts/setup"), "--help"},
        {src("scripts/test"), "--help"},
        {src("scripts/soak"), "--help"},
        {src("scripts/soak"), "--session", "--help"},
        {src("scripts/bench"), "--help"},
        {src("scripts/memcheck"), "--help"},
        {src("scripts/qemu-hid-test"), "--help"},
        {"python3", src("tools/fakelogserver/fakelogserver.py"), "--help"},
        {"python3", src("tools/httptest/tls_server.py"), "--help"},
        {"python3", src("bench/report.py"), "--help"},
        {src("tests/support/pulse-test-daemon"), "--help"},
        {src("tests/support/pipewire-test-daemon"), "--help"},
        {src("tests/support/test-server-watchdog"), "--help"},
    };
    for (const auto& argv : commands) {
        std::string shown;
        for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
        // Adds the command line to each failure in this round of the loop, as the checks
        // themselves do not say which row they belong to.
        SCOPED_TRACE(shown);
        const auto run = zent::test::runProgram(argv, 30s);
        EXPECT_TRUE(run.exitedWith(0)) << run.describe();
        // Searching backwards from position 0 can match only at the very start, so this tests a
        // prefix and leaves the wording after it free.
        EXPECT_EQ(run.out.rfind("usage: ", 0), 0u) << run.describe();
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(leftovers(), "");
    }
}

TEST_F(CliTest, BadArgumentsAreRefusedBeforeAnythingRuns) {
    // Whatever a program would make lies in the temporary folder, where it shows as a leftover.
    const std::string tmp = dir_.path() + "/tmp";
    // In the searched folder, so a devsim that opened its socket before refusing would be caught
    // by it.
    const std::string sock = tmp + "/hid.sock";
    // The row that pairs this file with --session expects the refusal to name the pairing, not the
    // file.
    const std::string scenario = src("tools/devsim/sample-scenario.jsonl");
    const std::string pulse = src("tests/support/pulse-test-daemon");
    const std::string pipewire = src("tests/support/pipewire-test-daemon");
    const struct {
        std::vector<std::string> argv;
        std::string jobs;  // ZENT_JOBS, when set
        std::string err;
    } cases[] = {
        {{src("scripts/soak"), "abc"}, "", "soak: not a whole number of cycles from 1: abc"},
        {{src("scripts/soak"), "0"}, "", "soak: not a whole number of cycles from 1: 0"},
        {{src("scripts/soak"), "10", "--what"}, "", "soak: unknown argument --what (see --help)"},
        {{src("scripts/soak"), "10", "--rss-allowance-kb", "-5"},
         "",
         "soak: --rss-allowance-kb: not a whole number of kilobytes: -5"},
        {{src("scripts/soak"), "--session", "ten"}, "", "soak: --session: not a whole number of seconds from 1: ten"},
        {{src("scripts/soak"), "--session", "60", "x"}, "", "soak: --session takes one value, SECONDS (see --help)"},
        {{src("scripts/soak"), "10", "--log", "--devsim", "x"}, "", "soak: --log wants a value (see --help)"},
        {{src("scripts/soak")}, "0", "soak: ZENT_JOBS: not a whole number of jobs from 1: 0"},
        {{src("scripts/bench"), "json_bench", "nosuch_bench"},
         "",
         "bench: no benchmark program nosuch_bench; there are: "},
        {{src("scripts/bench"), "--fast"}, "", "bench: unknown option --fast (see --help)"},
        {{src("scripts/bench")}, "many", "bench: ZENT_JOBS: not a whole number of jobs from 1: many"},
        {{src("scripts/memcheck"), "--quick"}, "", "memcheck: takes no arguments: '--quick' (see --help)"},
        {{src("scripts/memcheck")}, "-2", "memcheck: ZENT_JOBS: not a whole number of jobs from 1: -2"},
        {{src("scripts/run"), "--device"}, "", "run: takes no arguments: '--device' (see --help)"},
        {{src("scripts/run"), "", "--device"}, "", "run: takes no arguments: '' (see --help)"},
        {{src("scripts/test"), "json"}, "", "test: takes no arguments: 'json' (see --help)"},
        {{src("scripts/test")}, "abc", "test: ZENT_JOBS: not a whole number of jobs from 1: abc"},
        {{src("scripts/setup"), "--tests"}, "", "setup: unknown argument '--tests' (see --help)"},
        {{src("scripts/setup"), "--test", "now"}, "", "setup: unknown argument 'now' (see --help)"},
        {{src("scripts/qemu-hid-test"), "only-one"},
         "",
         "qemu-hid-test: needs KERNEL_TEST and UHIDDEV (see --help)"},
        {{src("scripts/qemu-hid-test"), "--kvm", "a", "b"},
         "",
         "qemu-hid-test: unknown option '--kvm' (see --help)"},
        {{src("scripts/qemu-hid-test"), "a", "b", "c", "d"},
         "",
         "qemu-hid-test: unexpected argument 'd' (see --help)"},
        {{pulse, "start", "--bogus"}, "", "pulse-test-daemon: unknown option '--bogus' (see --help)"},
        {{pulse, "start", "--owner"}, "", "pulse-test-daemon: --owner needs a value"},
        {{pulse, "start", "--owner", "--shm"}, "", "pulse-test-daemon: --owner needs a value"},
        {{pulse, "start", "--owner", "me"}, "", "pulse-test-daemon: --owner: not a process id: me"},
        {{pulse, "start", tmp + "/a", tmp + "/b"},
         "",
         "pulse-test-daemon: unexpected argument '" + tmp + "/b' (see --help)"},
        {{pulse, "stop"}, "", "pulse-test-daemon: stop needs DIR (see --help)"},
        {{pulse, "stop", tmp, "now"}, "", "pulse-test-daemon: unexpected argument 'now' (see --help)"},
        {{pulse, "restart"}, "", "pulse-test-daemon: unknown command 'restart' (see --help)"},
        {{pipewire, "start", "--shm"}, "", "pipewire-test-daemon: unknown option '--shm' (see --help)"},
        {{pipewire, "start", "--owner"}, "", "pipewire-test-daemon: --owner needs a value"},
        {{pipewire, "kill"}, "", "pipewire-test-daemon: kill needs DIR (see --help)"},
        {{out("hosttool"), "--bogus"}, "", "hosttool: unknown option '--bogus' (see --help)"},
        {{out("hosttool"), "--timestamps", "--library-output"},
         "",
         "hosttool: --library-output needs a value"},
        {{out("hosttool"), "--library-output", "--exact"}, "", "hosttool: --library-output needs a value"},
        {{out("hosttool"), "--library-output", ""}, "", "hosttool: --library-output needs a value"},
        {{out("hosttool"), "session"}, "", "hosttool: unexpected argument 'session' (see --help)"},
        {{out("devsim"), "--socket", sock, "--bogus"}, "", "devsim: unknown option '--bogus' (see --help)"},
        {{out("devsim"), "--socket", sock, "--record"}, "", "devsim: --record needs a value"},
        {{out("devsim"), "--socket", "--session"}, "", "devsim: --socket needs a value"},
        {{out("devsim"), "--socket", sock, "--max-seconds"}, "", "devsim: --max-seconds needs a value"},
        {{out("devsim"), "--session"}, "", "devsim: needs --socket PATH (see --help)"},
        {{out("devsim"), "--socket", sock, "--scenario", scenario, "--session"},
         "",
         "devsim: --scenario and --session exclude each other"},
        {{out("devsim"), "--socket", sock, "now"}, "", "devsim: unexpected argument 'now' (see --help)"},
        {{out("uhiddev"), "--bogus"}, "", "uhiddev: unknown option '--bogus' (see --help)"},
        {{out("uhiddev"), "--silent", "--record"}, "", "uhiddev: --record needs a value"},
        {{out("uhiddev"), "--interval-us"}, "", "uhiddev: --interval-us needs a value"},
        {{out("uhiddev"), "now"}, "", "uhiddev: unexpected argument 'now' (see --help)"},
        // Refused rather than run: the helper would switch the default output once this process
        // ended, the console would upload and delete the user's logs.
        {{out("outswitcher"), "--bogus"}, "", "outswitcher: takes no arguments: '--bogus' (see --help)"},
        {{out("loghaul_console"), "--bogus"},
         "",
         "loghaul_console: takes no arguments: '--bogus' (see --help)"},
        {{out("loghaul_console"), "13800138000"},
         "",
         "loghaul_console: takes no arguments: '13800138000' (see --help)"},
    };
    for (const auto& c : cases) {
        // Makes the trace read like a shell command, such as "ZENT_JOBS=0 .../scripts/soak". An
        // empty argument shows only as a doubled space.
        std::string shown = c.jobs.empty() ? "" : "ZENT_JOBS=" + c.jobs;
        for (const auto& a : c.argv) shown += (shown.empty() ? "" : " ") + a;
        SCOPED_TRACE(shown);
        // Lives for one row: the rows without a jobs value expect ZENT_JOBS to be unset, so a
        // value must not outlast its own row.
        zent::test::EnvGuard jobs;
        if (!c.jobs.empty()) jobs.set("ZENT_JOBS", c.jobs);
        const auto run = zent::test::runProgram(c.argv, 30s);
        EXPECT_TRUE(run.exitedWith(2)) << run.describe();
        // One line, which begins as expected (the list of benchmarks varies).
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.describe();
        // Completes the prefix check above: usage text after the message would raise the count,
        // and a message without its final newline would leave it at 0.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(leftovers(), "");
    }
}

}  // namespace
