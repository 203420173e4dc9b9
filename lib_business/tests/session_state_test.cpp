// The host message queue and its bounded queue type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "CircleQueue.h"
#include "session_test_support.h"

using namespace sessiontest;

namespace {

// Checks, after every static object of the program has been destroyed, that the session core's
// process-wide state is still whole and usable: capture and link threads may still call in then.
std::atomic<bool> checkAfterStaticDestruction{false};

// Does nothing unless the exit test has set the flag, so an ordinary run of the test program ends
// with its usual status. With the flag set, each check has its own exit code (2 to 5), which tells
// from the status alone which piece of state was lost.
void afterStaticDestruction() {
    if (!checkAfterStaticDestruction.load()) return;
    int code = 0;
    std::string polled;
    int frameBytes = 0;
    const char* frame = byteBufPcmOutput.getBuf(frameBytes);
    if (!msgCircularQueue.pop(polled) || polled != "kept") {
        code = 2;
    } else if (frameBytes != 600 || std::string(frame, 600) != std::string(600, 'a')) {
        code = 3;
    } else if (lastPcMicErrDescrip != "102|-1") {
        code = 4;
    } else {
        // The rest of the frame arrives: encoded and framed as ever.
        const std::string rest(40, 'b');
        // The 600 bytes kept from before exit plus these 40 make one 640-byte frame. Its 42-byte
        // record joins the leading stream byte, hence 1 + 42 = 43.
        onSpeakerAudioDataCapture(rest.data(), 40);
        if (byteBufOpusOutput.getCurrSize() != 43) code = 5;
    }
    // Ends the process here with the verdict, replacing the status given to std::exit and skipping
    // any exit handlers still to run.
    _exit(code);
}

// Registered before any static object is built, so it runs after all of them are destroyed.
__attribute__((constructor(101))) void registerAfterStaticDestruction() { atexit(afterStaticDestruction); }

using ProcessExitTest = SessionTest;

TEST_F(ProcessExitTest, StateOutlivesStaticDestruction) {
    // The statement runs in a child process, so its static destruction and its flag leave the
    // parent's tests untouched. The 600 bytes stay below one 640-byte frame, so they must still be
    // waiting when the handler looks.
    EXPECT_EXIT(
        {
            captureAudioData();
            mIsOppositeWorking.store(true);
            std::string text = "kept";
            msgCircularQueue.push(text);
            const std::string pcm(600, 'a');
            onSpeakerAudioDataCapture(pcm.data(), 600);
            onCaptureError(1, 102, -1);
            checkAfterStaticDestruction.store(true);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// With room for 50, the 51st push drops "entry 1" and the rest come out in push order. A failed
// pop returns false and leaves the caller's string as it was.
TEST(CircleQueue, DropsTheOldestWhenFull) {
    zent::core::CircleQueue<std::string> queue(50);
    for (int i = 1; i <= 51; ++i) {
        std::string entry = "entry " + std::to_string(i);
        queue.push(entry);
    }
    for (int i = 2; i <= 51; ++i) {
        std::string out;
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out, "entry " + std::to_string(i));
    }
    std::string out = "untouched";
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(out, "untouched");
}

TEST(CircleQueue, OverflowCallbackGetsEachDroppedEntry) {
    std::vector<int> dropped;
    // Room for two: pushing 3 drops 1, pushing 4 drops 2 and pushing 5 drops 3, so 4 is the oldest
    // one left.
    zent::core::CircleQueue<int> queue(2, [&](int& v) { dropped.push_back(v); });
    for (int i = 1; i <= 5; ++i) queue.push(i);
    EXPECT_EQ(dropped, (std::vector<int>{1, 2, 3}));
    int out = 0;
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, 4);
}

TEST(CircleQueue, QueueWithoutRoomKeepsNothing) {
    // A capacity of zero is valid: the push is discarded and the pop fails without writing to its
    // argument.
    zent::core::CircleQueue<int> queue(0);
    int v = 1;
    queue.push(v);
    int out = -1;
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(out, -1);
}

using HostQueueTest = SessionTest;

TEST_F(HostQueueTest, HoldsTheLast50TextsForThePoll) {
    std::string out = "untouched";
    EXPECT_FALSE(msgCircularQueue.pop(out));
    // One text more than the queue holds, so the poll starts at 2 and ends at 51.
    for (int i = 1; i <= 51; ++i) {
        std::string text = "{\"n\":" + std::to_string(i) + "}";
        msgCircularQueue.push(text);
    }
    std::vector<std::string> polled;
    while (msgCircularQueue.pop(out)) polled.push_back(out);
    ASSERT_EQ(polled.size(), 50u);
    EXPECT_EQ(polled.front(), "{\"n\":2}");
    EXPECT_EQ(polled.back(), "{\"n\":51}");
}

TEST_F(HostQueueTest, StateAtLoad) {
    // What the rest of the session core relies on before anything has happened.
    EXPECT_EQ(lastPcMicErrDescrip, "default");
    EXPECT_FALSE(mIsOppositeWorking.load());
    EXPECT_EQ(lastNotifyJsHidPipeWorkingStatus, -1);
    EXPECT_EQ(lastNotifyJsHidOppositeWorkingStatus, -1);
    EXPECT_EQ(pOutputEncoderHandle, nullptr);
    EXPECT_EQ(volumeReceiverPtr.load(), nullptr);
    const std::pair<ByteBufOnStdStr*, int> blocks[] = {
        {&byteBufOpusOutput, 0}, {&byteBufOpusMic, 1}, {&byteBufOpusMix, 2}};
    for (const auto& [buffer, streamByte] : blocks) {
        // An empty block already holds its stream byte. The 210 bytes left take exactly five
        // 42-byte records, which gives the 211-byte block.
        EXPECT_EQ(buffer->getCurrSize(), 1u);
        EXPECT_EQ((*buffer)[0], static_cast<char>(streamByte));
        EXPECT_EQ(buffer->getRestCapacity(), 210);
    }
    for (ByteBufOnStdStr* frame : {&byteBufPcmOutput, &byteBufPcmMic, &byteBufPcmMix}) {
        EXPECT_EQ(frame->getCurrSize(), 0u);
        // One frame is 20 ms at 16 kHz mono: 320 samples of 2 bytes.
        EXPECT_EQ(frame->getRestCapacity(), 640);
    }
}

TEST_F(HostQueueTest, NotificationsReachOnlyARegisteredCallback) {
    zent::session::notifyHost("one", BRIDGE_MSG_TYPE_STR);
    // A text sent while no callback is set is dropped, not kept: "two" does not turn up once the
    // callback is back.
    js_callback.store(nullptr);
    zent::session::notifyHost("two", BRIDGE_MSG_TYPE_STR);
    js_callback.store(hostCallback);
    zent::session::notifyHost("three", BRIDGE_MSG_TYPE_LOCAL);
    EXPECT_EQ(rec().hostTexts, (std::vector<std::pair<std::string, int>>{{"one", BRIDGE_MSG_TYPE_STR},
                                                                         {"three", BRIDGE_MSG_TYPE_LOCAL}}));
}

}  // namespace
