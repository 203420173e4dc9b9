// Signed upload URLs (golden signatures computed with Python's hashlib), request ids, settings.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "Settings.h"
#include "UrlUtils.h"
#include "loghaul_support.h"

using zent::urlUtils;
using zent::loghaul::describeProblem;
using zent::loghaul::loadSettings;
using zent::loghaul::settingsFilePath;
using zent::test::EnvGuard;
using zent::test::TempDir;
using zent::test::writeBytes;

namespace {

// The fields set here are static, so all `urlUtils` objects share them and a value changed by one
// test would still be there in the next. Each test of this fixture therefore starts by writing all
// of them again. The golden signatures below hold only for exactly these values.
class LoghaulUrl : public ::testing::Test {
protected:
    void SetUp() override {
        urlUtils::appId = "ZWKYSPE7";
        urlUtils::accesskeyId = "ZWKYSPE7";
        urlUtils::accessKeySecret = "0123456789abcdef0123456789abcdef";
        urlUtils::LogPoolName = "pc_console_log";
        urlUtils::CrashPoolName = "pc_ts_dump";
        urlUtils::setUrlIp("http://127.0.0.1:9");
    }
};

// Relies on the signature being the last query parameter and holding no '=' itself. A URL with no
// '=' at all comes back whole, because npos + 1 wraps to 0.
std::string signatureOf(const std::string& url) { return url.substr(url.rfind('=') + 1); }

}  // namespace

TEST_F(LoghaulUrl, LogAndCrashUrlsAreSignedAsTheServerChecks) {
    urlUtils u;
    u.setRemoteObject("13800138000/app.log.INFO.20261217-1");
    u.setTimeStamp("1781234567");
    // The path is base address, app id, pool and remote object, in that order. The time stamp is
    // fixed, so the signature is the same on every run.
    EXPECT_EQ(u.getLogUrl(),
              "http://127.0.0.1:9/ZWKYSPE7/pc_console_log/13800138000/app.log.INFO.20261217-1"
              "?mode=0&timestamp=1781234567&accessKeyId=ZWKYSPE7&signature=9d16dcbefcab9c48dd8543787c1dab1c");
    // Nothing is escaped.
    u.setRemoteObject("13800138000/a+b%c.dmp");
    // Only the object changed, and the time stamp set above still applies. An escaping builder
    // would turn '+' into %2B and '%' into %25, and this comparison would fail.
    EXPECT_EQ(u.getCrashUrl(),
              "http://127.0.0.1:9/ZWKYSPE7/pc_ts_dump/13800138000/a+b%c.dmp"
              "?mode=0&timestamp=1781234567&accessKeyId=ZWKYSPE7&signature=49136965a224ff3eb33106b1b21733e5");
    EXPECT_EQ(u.getSignature(), "");  // the builders keep the signature to themselves
    // The secret goes into the signature but must not be readable in the URL that is sent.
    EXPECT_EQ(u.getLogUrl().find(urlUtils::accessKeySecret), std::string::npos);
}

TEST_F(LoghaulUrl, EverySignedValueAndTheSecretChangeTheSignature) {
    // Builds a fresh object on each call with the same object name and time stamp, so two results
    // can differ only through the static fields. Just the signature is compared: the rest of the
    // URL changes with most of these values anyway and would prove nothing.
    auto sign = [] {
        urlUtils u;
        u.setRemoteObject("1/x.dmp");
        u.setTimeStamp("100");
        return signatureOf(u.getLogUrl());
    };
    const std::string base = sign();
    // Starts with the unchanged signature, so an insert below fails when a change has no effect
    // and also when two different changes give the same signature.
    std::set<std::string> seen{base};
    struct Change {
        const char* name;
        // Points at the static field itself, which lets one loop change and restore four different
        // settings.
        std::string* field;
        const char* value;
    } changes[] = {{"a", &urlUtils::appId, "OTHERAPP"},
                   {"b", &urlUtils::LogPoolName, "other_pool"},
                   {"k", &urlUtils::accesskeyId, "OTHERKEY"},
                   {"secret", &urlUtils::accessKeySecret, "ffffffffffffffffffffffffffffffff"}};
    for (auto& c : changes) {
        // Put back at the end of each round, so that each signature differs from the base by one
        // value only.
        std::string saved = *c.field;
        *c.field = c.value;
        EXPECT_TRUE(seen.insert(sign()).second) << c.name;
        *c.field = saved;
    }
    // The object name and the time stamp belong to the instance, not to the static fields, so they
    // are varied here by hand.
    urlUtils u;
    u.setRemoteObject("2/x.dmp");
    u.setTimeStamp("100");
    EXPECT_TRUE(seen.insert(signatureOf(u.getLogUrl())).second) << "o";
    // Back to the base object, so that 100 becoming 101 is the only difference.
    u.setRemoteObject("1/x.dmp");
    u.setTimeStamp("101");
    EXPECT_TRUE(seen.insert(signatureOf(u.getLogUrl())).second) << "t";
    // Fails if a field was not restored, or if signing the same values twice gave two results.
    EXPECT_EQ(sign(), base);
}

TEST_F(LoghaulUrl, TimeStampIsNowInWholeSeconds) {
    urlUtils u;
    // The clock may tick between the calls, so the stamp is held between two readings and not
    // compared with one. A stamp in milliseconds would land far above the upper bound.
    long long before = static_cast<long long>(time(nullptr));
    u.setTimeStamp();
    long long after = static_cast<long long>(time(nullptr));
    std::string t = u.getTimeStamp();
    // An empty string would pass the digit check below, since there is no wrong character to find,
    // and would then make stoll throw.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(std::stoll(t), before);
    EXPECT_LE(std::stoll(t), after);
}

TEST(LoghaulRequestId, ShapeAndVariety) {
    std::set<std::string> ids;
    for (int i = 0; i < 2000; ++i) {
        std::string id = zent::uuid::DeviceRandomUUID::uuid();
        // Must stop the test on failure: the fixed positions read below need all 36 characters.
        ASSERT_EQ(id.size(), 36u) << id;
        for (size_t p = 0; p < id.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                ASSERT_EQ(id[p], '-') << id;
            } else {
                ASSERT_NE(std::string("0123456789abcdef").find(id[p]), std::string::npos) << id;
            }
        }
        // The version digit of a random (version 4) UUID. The digit at 19 carries the variant,
        // whose top two bits are 10, which leaves 8, 9, a or b.
        ASSERT_EQ(id[14], '4') << id;
        ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2000u);
}

TEST(LoghaulSettings, DefaultsFileAndEnvironmentInThatOrder) {
    TempDir dir;
    EnvGuard env;
    // Clears what the machine running the test may have set, which would otherwise hide the
    // defaults.
    for (const char* v :
         {"LOGHAUL_SERVER", "LOGHAUL_APP_ID", "LOGHAUL_ACCESS_KEY_ID", "LOGHAUL_ACCESS_KEY_SECRET",
          "LOGHAUL_LOG_POOL", "LOGHAUL_CRASH_POOL", "LOGHAUL_SCRAMBLE_KEY", "LOGHAUL_TIMEOUT"}) {
        env.unset(v);
    }
    env.set("LOGHAUL_CONFIG", dir.path() + "/none.conf");
    auto s = loadSettings();
    EXPECT_EQ(s.appId, "ZWKYSPE7");
    EXPECT_EQ(s.accessKeyId, "ZWKYSPE7");
    EXPECT_EQ(s.logPool, "pc_console_log");
    EXPECT_EQ(s.crashPool, "pc_ts_dump");
    EXPECT_EQ(s.timeoutSeconds, 60);
    // The secret and the scramble key are missing too, but one problem is reported, and the server
    // comes first. The absent settings file is not a problem in itself.
    EXPECT_EQ(s.problem, "server (LOGHAUL_SERVER) is missing");

    // Covers a comment, spaces around name and value, no spaces, an unknown name and a line
    // without '='. The last two are passed over without a problem.
    writeBytes(dir.path() + "/l.conf",
               "# upload service\n"
               "server = http://127.0.0.1:8080/\n"
               "access_key_secret=fromfile\n"
               "  app_id = FILEAPP  \n"
               "scramble_key = 000102030405060708090a0b0c0d0e0f\n"
               "timeout = 5\n"
               "unknown = ignored\n"
               "no equals sign here\n");
    // The umask could leave a new file writable by the group, and such a file is refused.
    ASSERT_EQ(chmod((dir.path() + "/l.conf").c_str(), 0644), 0);
    env.set("LOGHAUL_CONFIG", dir.path() + "/l.conf");
    env.set("LOGHAUL_APP_ID", "ENVAPP");
    s = loadSettings();
    // The final slash is dropped, as the URL path adds its own.
    EXPECT_EQ(s.server, "http://127.0.0.1:8080");
    EXPECT_EQ(s.accessKeySecret, "fromfile");
    // Set in both places: the environment's ENVAPP wins over the file's FILEAPP.
    EXPECT_EQ(s.appId, "ENVAPP");
    EXPECT_EQ(s.timeoutSeconds, 5);
    EXPECT_TRUE(s.haveKey);
    // 32 digits make 16 bytes, so the last pair, "0f", lands in key[15].
    EXPECT_EQ(s.key[15], 0x0f);
    EXPECT_EQ(s.problem, "");
}

TEST(LoghaulSettings, MissingOrBadRequiredSettingsAreNamedNotShown) {
    TempDir dir;
    EnvGuard env;
    env.set("LOGHAUL_CONFIG", dir.path() + "/none.conf");
    env.set("LOGHAUL_SERVER", "http://127.0.0.1:1");
    env.unset("LOGHAUL_ACCESS_KEY_SECRET");
    env.set("LOGHAUL_SCRAMBLE_KEY", "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(loadSettings().problem, "access_key_secret (LOGHAUL_ACCESS_KEY_SECRET) is missing");
    env.set("LOGHAUL_ACCESS_KEY_SECRET", "s3cr3t");
    env.unset("LOGHAUL_SCRAMBLE_KEY");
    EXPECT_EQ(loadSettings().problem, "scramble_key (LOGHAUL_SCRAMBLE_KEY) is missing");
    // Too short, the right length with two characters that are not hexadecimal, and two digits too
    // long.
    for (const char* bad :
         {"00010203", "zz0102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f00"}) {
        env.set("LOGHAUL_SCRAMBLE_KEY", bad);
        auto s = loadSettings();
        EXPECT_EQ(s.problem, "scramble_key (LOGHAUL_SCRAMBLE_KEY) is not 32 hexadecimal digits") << bad;
        EXPECT_EQ(s.problem.find("s3cr3t"), std::string::npos);
    }
    // A bad timeout falls back to 60 and is not an error. "12x" is rejected as a whole, not read
    // as 12.
    env.set("LOGHAUL_TIMEOUT", "-3");
    EXPECT_EQ(loadSettings().timeoutSeconds, 60);
    env.set("LOGHAUL_TIMEOUT", "12x");
    EXPECT_EQ(loadSettings().timeoutSeconds, 60);
}

TEST(LoghaulSettings, FileLocation) {
    EnvGuard env;
    env.set("LOGHAUL_CONFIG", "/somewhere/my.conf");
    EXPECT_EQ(settingsFilePath(), "/somewhere/my.conf");
    env.unset("LOGHAUL_CONFIG");
    env.set("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(settingsFilePath(), "/xdg/zentrok/loghaul.conf");
    env.set("XDG_CONFIG_HOME", "relative");  // not absolute: ignored, as XDG says
    env.set("HOME", "/home/u");
    EXPECT_EQ(settingsFilePath(), "/home/u/.config/zentrok/loghaul.conf");
    // Without HOME, the user's home from the password database, as for the preferences.
    env.unset("HOME");
    // XDG_CONFIG_HOME is still the ignored relative path, so the lookup goes on to the home
    // folder.
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(settingsFilePath(), std::string(pw->pw_dir) + "/.config/zentrok/loghaul.conf");
}

// Whoever can write the settings file decides where uploads go and signs them: a file that is not
// the user's (or root's) or that group or others can write is refused, with the environment too.
TEST(LoghaulSettings, FileOthersCouldHaveWrittenIsRefused) {
    TempDir dir;
    EnvGuard env;
    const std::string file = dir.path() + "/loghaul.conf";
    env.set("LOGHAUL_CONFIG", file);
    // The environment supplies all the required settings, so a refusal can come only from the
    // file.
    env.set("LOGHAUL_SERVER", "http://127.0.0.1:1");
    env.set("LOGHAUL_ACCESS_KEY_SECRET", "s3cr3t");
    env.set("LOGHAUL_SCRAMBLE_KEY", "000102030405060708090a0b0c0d0e0f");
    writeBytes(file, "app_id = FILEAPP\n");
    struct Case {
        mode_t mode;
        std::string reason;  // "" when the file is read
    } cases[] = {
        {0600, ""},
        {0644, ""},
        {0400, ""},
        {0620, "can be written by group or others (mode 0620)"},
        {0602, "can be written by group or others (mode 0602)"},
        {0666, "can be written by group or others (mode 0666)"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        auto s = loadSettings();
        if (c.reason.empty()) {
            EXPECT_EQ(s.problem, "") << c.mode;
            // FILEAPP stands only in the file, which shows that the file was read and not merely
            // tolerated.
            EXPECT_EQ(s.appId, "FILEAPP") << c.mode;
            EXPECT_EQ(describeProblem(s), "") << c.mode;
        } else {
            EXPECT_TRUE(s.fileRefused) << c.mode;
            EXPECT_EQ(describeProblem(s), "loghaul: cannot upload: settings file " + file + " " + c.reason);
        }
    }

    // Owned by someone else: root can make such a file; others cannot, and skip this half.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // The mode is 0644 again, which passed above, so the owner is the only reason left to refuse.
    // A group of -1 leaves the group unchanged.
    if (chown(file.c_str(), 4242, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "cannot give a file to another user here";
    }
    auto s = loadSettings();
    EXPECT_TRUE(s.fileRefused);
    EXPECT_EQ(describeProblem(s), "loghaul: cannot upload: settings file " + file +
                                      " is owned by uid 4242, neither this user nor root");
}

TEST(LoghaulSettings, ProblemLineNamesTheSettingAndWhereSettingsComeFrom) {
    TempDir dir;
    EnvGuard env;
    env.set("LOGHAUL_CONFIG", dir.path() + "/none.conf");
    env.set("LOGHAUL_SERVER", "http://127.0.0.1:1");
    env.unset("LOGHAUL_ACCESS_KEY_SECRET");
    env.set("LOGHAUL_SCRAMBLE_KEY", "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(describeProblem(loadSettings()),
              "loghaul: cannot upload: setting access_key_secret (LOGHAUL_ACCESS_KEY_SECRET) is missing; "
              "settings are read from " +
                  dir.path() + "/none.conf and LOGHAUL_* environment variables");
    env.unset("LOGHAUL_CONFIG");
    env.set("XDG_CONFIG_HOME", dir.path());
    // The same setting is missing as before, but the path now comes from XDG_CONFIG_HOME: the line
    // names the place looked up for this call, even though no file exists there.
    EXPECT_EQ(describeProblem(loadSettings()),
              "loghaul: cannot upload: setting access_key_secret (LOGHAUL_ACCESS_KEY_SECRET) is missing; "
              "settings are read from " +
                  dir.path() + "/zentrok/loghaul.conf and LOGHAUL_* environment variables");
}
