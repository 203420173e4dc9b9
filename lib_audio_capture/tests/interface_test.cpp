// The exported capture interface: its log lines, the command queue between it and the controller,
// and the stream id read when a start runs.
#include <gtest/gtest.h>

#include <future>

#include "capture_test_support.h"
#include "soundtap/ThreadMsgQueue.h"
#include "thread_text.h"

namespace {

using namespace soundtap_test;

class InterfaceTest : public SimAudioTest {
protected:
    void SetUp() override {
        SimAudioTest::SetUp();
        // Quiet the queue's own traces on standard output for the whole test.
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        EXPECT_TRUE(drain());
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        gStreamId = 0;
        SimAudioTest::TearDown();
    }
    // Waits until the worker has run every task posted so far.
    static bool drain() {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        threadQueue.post([done] { done->set_value(); });
        return f.wait_for(10s) == std::future_status::ready;
    }
    // Holds the worker until the returned promise is set.
    static std::shared_ptr<std::promise<void>> holdWorker() {
        auto release = std::make_shared<std::promise<void>>();
        auto entered = std::make_shared<std::promise<void>>();
        threadQueue.post([release, entered] {
            entered->set_value();
            release->get_future().wait();
        });
        entered->get_future().wait();
        return release;
    }
};

TEST_F(InterfaceTest, HandlesAreNullAndTheStreamIdIsKept) {
    EXPECT_EQ(obtainCapturer(1), nullptr);
    EXPECT_EQ(getStreamId(), 1);
    EXPECT_EQ(obtainCapturer(0), nullptr);
    EXPECT_EQ(getStreamId(), 0);
}

TEST_F(InterfaceTest, AStartTaskReadsTheStreamIdWhenItRuns) {
    setAudioDataCaptureCb(nullptr, Sink::onPcm);
    auto release = holdWorker();
    startLogCapture();
    obtainCapturer(0);
    startCapture(nullptr);
    obtainCapturer(1);
    startCapture(nullptr);
    release->set_value();
    ASSERT_TRUE(drain());
    std::string log = stopLogCapture();
    std::string tid = soundtap::threadIdText();
    EXPECT_TRUE(hasLine(log, "[SoundtapLib]", "startCapture from business streamType: 0, tid: " + tid));
    EXPECT_TRUE(hasLine(log, "[SoundtapLib]", "startCapture from business streamType: 1, tid: " + tid));
    EXPECT_EQ(countLines(log, "[soundtap]", "request_microphone_permission stream_id: 1"), 2u);
    EXPECT_TRUE(hasLine(log, "[soundtap]", "capture STREAM_MIC  started already"));
    EXPECT_EQ(hal->runningIOProcs(mic), 1u);
    EXPECT_EQ(hal->ioProcCount(loopback), 0u);
    EXPECT_TRUE(feedTone(mic, 3200));
}

TEST_F(InterfaceTest, AStopLogsTheSelectedStreamAndStopsTheOneItNames) {
    obtainCapturer(1);
    startCapture(nullptr);
    ASSERT_TRUE(drain());
    ASSERT_EQ(hal->runningIOProcs(mic), 1u);
    obtainCapturer(0);
    startLogCapture();
    stopCapture(1);
    ASSERT_TRUE(drain());
    std::string log = stopLogCapture();
    EXPECT_TRUE(hasLine(log, "[SoundtapLib]",
                        "stopCapture from business streamType: 0, tid: " + soundtap::threadIdText()));
    EXPECT_TRUE(hasLine(log, "[soundtap]", "stop recorder"));
    EXPECT_EQ(hal->ioProcCount(mic), 0u);
}

TEST_F(InterfaceTest, ErrorsOfAQueuedStartReachTheRegisteredCallback) {
    setCaptureErrorCb(nullptr, Sink::onError);
    hal->failNext(SimOp::StartIOProc, zent::pal::kAudioHardwareNotRunningError);
    obtainCapturer(1);
    startCapture(nullptr);
    ASSERT_TRUE(drain());
    EXPECT_EQ(Sink::get().errors(),
              (std::vector<std::tuple<int, long, int>>{{1, 102, zent::pal::kAudioHardwareNotRunningError}}));
    // Without a callback the error is only logged.
    setCaptureErrorCb(nullptr, nullptr);
    Sink::get().clear();
    stopCapture(1);
    hal->failNext(SimOp::StartIOProc, zent::pal::kAudioHardwareNotRunningError);
    startCapture(nullptr);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(Sink::get().errors().empty());
}

TEST_F(InterfaceTest, ANewDataCallbackReceivesTheRunningStreamUntilItsStopHasRun) {
    obtainCapturer(1);
    setAudioDataCaptureCb(nullptr, Sink::onPcm);
    startCapture(nullptr);
    ASSERT_TRUE(drain());
    auto release = holdWorker();
    // The host switches streams: the stop is queued behind the held task, the callback is set at once.
    stopCapture(0);
    stopCapture(1);
    obtainCapturer(0);
    setAudioDataCaptureCb(nullptr, nullptr);
    setAudioDataCaptureCb(nullptr, Sink::onPcm);
    Sink::get().clear();
    EXPECT_TRUE(feedTone(mic, 3200)) << "the microphone's chunks still arrive";
    release->set_value();
    ASSERT_TRUE(drain());
    EXPECT_EQ(hal->ioProcCount(mic), 0u);
}

}  // namespace
