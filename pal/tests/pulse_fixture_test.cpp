// The test sound server itself: the devices other tests rely on, and a clean stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "PulseServerFixture.h"

namespace {

class PulseFixture : public zent::test::PulseServerTest {};

TEST_F(PulseFixture, OffersTheTestDevicesAndDefaults) {
    auto info = pactl({"info"});
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Default Sink: builtin_output"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Default Source: builtin_microphone"), std::string::npos) << info.out;
    auto sinks = pactl({"list", "sinks"});
    EXPECT_NE(sinks.out.find("Description: Built-in Output"), std::string::npos);
    EXPECT_NE(sinks.out.find("Description: zENTROK Audio Device"), std::string::npos);
    auto sources = pactl({"list", "sources"});
    EXPECT_NE(sources.out.find("Description: Built-in Microphone"), std::string::npos) << sources.out;
    EXPECT_EQ(std::string(getenv("PULSE_SERVER")), server().server());
}

TEST(PulseServerLifetime, StopEndsTheDaemonAndRemovesItsFolder) {
    zent::test::PulseServer s;
    std::string error;
    ASSERT_TRUE(s.start(&error)) << error;
    std::string dir = s.dir();
    pid_t pid = std::stoi(s.pid());
    s.stop();
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    // Gone, or a zombie until whoever adopted it reaps it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    if (stat >> pidText >> comm >> state) {
        EXPECT_EQ(state, "Z") << "daemon still running";
    }
}

}  // namespace
