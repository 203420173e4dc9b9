/*
 * Checks where the preferences file lives, what it holds and what survives an interrupted write.
 * Each test runs with HOME set to a temporary folder, and calls without a path argument follow the
 * environment as it is at that moment. Entries are lines of the form key=value, so the tests write
 * through the API and then compare either the value read back or the whole file.
 */
#include "zent/pal/preferences.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "EnvGuard.h"
#include "TempDir.h"

using namespace zent::pal;

namespace {

class Preferences : public testing::Test {
protected:
    void SetUp() override {
        home_ = tmp_.path();
        env_.set("HOME", home_);
        // XDG_CONFIG_HOME wins over HOME, so a value inherited from the session would move the
        // file out of the temporary folder.
        env_.unset("XDG_CONFIG_HOME");
    }
    zent::test::EnvGuard env_;
    zent::test::TempDir tmp_{"zent-prefs"};
    std::string home_;
};

TEST_F(Preferences, PathFollowsXdgConfigHome) {
    EXPECT_EQ(preferencesPath(), home_ + "/.config/zentrok/preferences");
    setenv("XDG_CONFIG_HOME", (home_ + "/cfg").c_str(), 1);
    EXPECT_EQ(preferencesPath(), home_ + "/cfg/zentrok/preferences");
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
    EXPECT_EQ(preferencesPath(), home_ + "/.config/zentrok/preferences");
}

TEST_F(Preferences, WriteCreatesFolderAndKeepsOtherKeys) {
    EXPECT_FALSE(readIntPreference(kSelectedAudioDeviceKey).has_value());
    ASSERT_TRUE(writePreference("other", "kept value"));
    ASSERT_TRUE(writeIntPreference(kSelectedAudioDeviceKey, 16777217));
    ASSERT_TRUE(writeIntPreference(kSelectedAudioDeviceKey, 33554432));
    EXPECT_EQ(readIntPreference(kSelectedAudioDeviceKey), 33554432);
    EXPECT_EQ(readPreference("other"), "kept value");
    std::ifstream in(preferencesPath());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Comparing the whole file shows that the second write replaced the line of the first; a
    // duplicate line could stay hidden behind a correct read.
    EXPECT_EQ(all, "other=kept value\nselected_audio_device=33554432\n");
}

TEST_F(Preferences, RejectsBadKeysValuesAndNumbers) {
    EXPECT_FALSE(writePreference("", "x"));
    EXPECT_FALSE(writePreference("a=b", "x"));
    // A line break in a value would end its entry early, just as "=" in a key would shift where
    // the value begins.
    EXPECT_FALSE(writePreference("key", "two\nlines"));
    // Any one-line text can be stored; the number check comes on reading, where trailing letters
    // give no value, not 12.
    ASSERT_TRUE(writePreference("n", "12abc"));
    EXPECT_FALSE(readIntPreference("n").has_value());
    ASSERT_TRUE(writePreference("n", "-7"));
    EXPECT_EQ(readIntPreference("n"), -7);
    // About 1e20, beyond even an unsigned 64-bit integer (about 1.8e19): the read gives no value,
    // not a clamped one.
    ASSERT_TRUE(writePreference("n", "99999999999999999999"));
    EXPECT_FALSE(readIntPreference("n").has_value());
}

// A writer that dies after writing its temporary file and before the rename leaves the previous
// preferences intact and readable; the next write succeeds.
TEST_F(Preferences, CrashBetweenWriteAndRenameLosesNothing) {
    std::string path = preferencesPath();
    ASSERT_TRUE(writeIntPreference(kSelectedAudioDeviceKey, 42, path));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        detail::writePreferencesFile(path, {{kSelectedAudioDeviceKey, "43"}}, [] { _exit(7); });
        // Reached only if the hook did not end the child; status 0 then fails the check for 7, and
        // the child never runs on into the remaining tests.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7) << "the writer did not reach the point before the rename";
    EXPECT_EQ(readIntPreference(kSelectedAudioDeviceKey, path), 42);
    ASSERT_TRUE(writeIntPreference(kSelectedAudioDeviceKey, 44, path));
    EXPECT_EQ(readIntPreference(kSelectedAudioDeviceKey, path), 44);
}

}  // namespace
