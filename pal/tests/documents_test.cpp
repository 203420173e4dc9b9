/*
 * Checks how the documents folder is worked out from HOME, XDG_CONFIG_HOME and a user-dirs.dirs
 * file. The fixture points HOME at a temporary folder and clears XDG_CONFIG_HOME; a test then
 * writes settings or changes the environment before asking. Several answers are asked for within
 * one process, so the settings must be read afresh.
 */
#include "zent/pal/documents.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "EnvGuard.h"
#include "TempDir.h"

namespace {

class DocumentsFolder : public testing::Test {
protected:
    void SetUp() override {
        home_ = tmp_.path();
        env_.set("HOME", home_);
        env_.unset("XDG_CONFIG_HOME");
    }
    void writeUserDirs(const std::string& dir, const std::string& text) {
        // The result is ignored because the folder already exists from the second case on.
        mkdir(dir.c_str(), 0700);
        // The temporary stream closes at the end of the statement, so the text, replacing any
        // earlier one, is there to be read.
        std::ofstream(dir + "/user-dirs.dirs") << text;
    }
    zent::test::EnvGuard env_;
    zent::test::TempDir tmp_{"zent-docs"};
    std::string home_;
};

TEST_F(DocumentsFolder, DefaultsToHomeDocumentsAndCreatesNothing) {
    EXPECT_EQ(zent::pal::documentsFolder(), home_ + "/Documents");
    struct stat st;
    EXPECT_NE(stat((home_ + "/Documents").c_str(), &st), 0);
}

TEST_F(DocumentsFolder, UserDirsSettingIsHonoured) {
    struct Case {
        const char* fileText;
        std::string want;  // relative to home when it starts with '~'
    } cases[] = {
        {"# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "~/Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n", "/srv/docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My\\\"Docs\"\n", "~/My\"Docs"},
        {"XDG_DOCUMENTS_DIR=\"relative/path\"\n", "~/Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOMEX/docs\"\n", "~/Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", "~/Documents"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "~/Documents"},
    };
    // A trailing slash is dropped and an escaped quote unescaped. A relative path, $HOMEX, a
    // missing closing quote or another key falls back to the default.
    for (const auto& c : cases) {
        writeUserDirs(home_ + "/.config", c.fileText);
        std::string want = c.want[0] == '~' ? home_ + c.want.substr(1) : c.want;
        EXPECT_EQ(zent::pal::documentsFolder(), want) << c.fileText;
    }
}

TEST_F(DocumentsFolder, XdgConfigHomeIsWhereTheSettingLives) {
    const std::string config = home_ + "/cfg";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    writeUserDirs(config, "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    EXPECT_EQ(zent::pal::documentsFolder(), home_ + "/Docs");
}

TEST_F(DocumentsFolder, WithoutHomeThePasswordEntryIsUsed) {
    unsetenv("HOME");
    const std::string docs = zent::pal::documentsFolder();
    ASSERT_FALSE(docs.empty());
    // The real home is unknown here, so just the ends of the path are checked.
    EXPECT_EQ(docs.front(), '/');
    EXPECT_EQ(docs.substr(docs.size() - 10), "/Documents");
}

}  // namespace
