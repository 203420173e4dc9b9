// The session core with real threads: the capture thread framing audio while the link's threads
// switch streams, flip the peer state and report capture errors; the host queue under contention;
// the volume watcher on a private sound server.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CircleQueue.h"
#include "DeviceVolumeReceiver.h"
#include "PulseServerFixture.h"
#include "session_test_support.h"
#include "zent/pal/audio_hardware.h"
#include "zent/pal/pulse_audio_hardware.h"
#include "zent/pal/testing/sim_hal.h"

using namespace sessiontest;

namespace {

TEST_F(SessionTest, UplinkBlocksStayWholeWhileStreamsSwitch) {
    captureAudioData();
    mIsOppositeWorking.store(true);
    const std::string speaker = tonePcm(64000, 440.0);
    const std::string mic = tonePcm(64000, 1000.0);

    std::atomic<bool> done{false};
    std::atomic<int> chunks{0};
    // The capture library's read thread: uneven chunks of whichever stream is running.
    std::thread capture([&] {
        std::mt19937 gen(3);
        std::uniform_int_distribution<int> size(1, 1200);
        for (int round = 0; round < 6; ++round) {
            for (size_t at = 0; at < speaker.size();) {
                const size_t n = std::min<size_t>(static_cast<size_t>(size(gen)), speaker.size() - at);
                onSpeakerAudioDataCapture(speaker.data() + at, static_cast<int>(n));
                onMicAudioDataCapture(mic.data() + at, static_cast<int>(n));
                chunks.fetch_add(1);
                at += n;
            }
        }
        done.store(true);
    });
    // The link's threads: stream switches, peer state, and a capture error now and then, paced by
    // the capture thread's progress so that whole blocks can form in between.
    std::thread link([&] {
        int seen = 0, i = 0;
        while (!done.load()) {
            if (chunks.load() - seen < 40) {
                std::this_thread::yield();
                continue;
            }
            seen = chunks.load();
            ++i;
            cleanupAudioBuffer();
            mIsOppositeWorking.store(i % 7 != 0);
            if (i % 50 == 0) onCaptureError(i % 2, 100 + i % 4, i);
            std::this_thread::yield();
        }
        mIsOppositeWorking.store(true);
    });
    capture.join();
    link.join();

    const std::vector<std::string> blocks = rec().blockBytes();
    ASSERT_FALSE(blocks.empty());
    int err = 0;
    OpusDecoder* decoder = opus_decoder_create(16000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    for (const std::string& block : blocks) {
        ASSERT_EQ(block.size(), 211u);
        ASSERT_TRUE(block[0] == 0 || block[0] == 1);
        for (int offset = 1; offset < 211; offset += 42) {
            ASSERT_EQ(block.substr(static_cast<size_t>(offset), 2), std::string("\x00\x28", 2));
            opus_int16 pcm[320];
            EXPECT_EQ(opus_decode(decoder, reinterpret_cast<const unsigned char*>(block.data() + offset + 2),
                                  40, pcm, 320, 0),
                      320);
        }
    }
    opus_decoder_destroy(decoder);
}

TEST(CircleQueueThreads, NothingIsLostButWhatOverflowDrops) {
    constexpr int kProducers = 3, kPerProducer = 4000;
    std::mutex droppedMutex;
    std::map<int, int> droppedPerProducer;
    zent::core::CircleQueue<std::pair<int, int>> queue(50, [&](std::pair<int, int>& dropped) {
        std::lock_guard<std::mutex> lock(droppedMutex);
        ++droppedPerProducer[dropped.first];
    });
    std::atomic<int> producing{kProducers};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                std::pair<int, int> entry{p, i};
                queue.push(entry);
            }
            producing.fetch_sub(1);
        });
    }
    std::vector<std::map<int, std::vector<int>>> popped(2);
    for (auto& mine : popped) {
        threads.emplace_back([&] {
            std::pair<int, int> entry;
            for (;;) {
                const bool more = producing.load() > 0;
                if (queue.pop(entry)) {
                    mine[entry.first].push_back(entry.second);
                } else if (!more) {
                    break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int p = 0; p < kProducers; ++p) {
        size_t count = static_cast<size_t>(droppedPerProducer[p]);
        for (auto& mine : popped) {
            const auto& seq = mine[p];
            count += seq.size();
            // Each consumer sees one producer's entries in the order they were pushed.
            for (size_t i = 1; i < seq.size(); ++i) ASSERT_LT(seq[i - 1], seq[i]);
        }
        EXPECT_EQ(count, static_cast<size_t>(kPerProducer)) << "producer " << p;
    }
}

TEST_F(SessionTest, RacingStartUpsRunItOnce) {
    auto sim = std::make_shared<zent::pal::testing::SimHal>();
    zent::pal::installAudioHardware(sim);
    zent::session::resetStartUpForTest();
    std::atomic<bool> go{false};
    std::vector<std::thread> hosts;
    for (int i = 0; i < 8; ++i) {
        hosts.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            EXPECT_EQ(bridge_invoke_int("hid_pipe_setup", 0), 0);
        });
    }
    go.store(true);
    for (auto& t : hosts) t.join();
    int setups = 0;
    for (const std::string& c : rec().takeCalls()) setups += c == "link.setup";
    EXPECT_EQ(setups, 1);
    delete volumeReceiverPtr.exchange(nullptr);
    zent::pal::installAudioHardware(nullptr);
    zent::session::resetStartUpForTest();
}

TEST_F(SessionTest, ConcurrentLowVolumeWarningsWithinThreeSecondsSendOne) {
    setClockSec(1000);
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // One from the link's receive thread, one from the audio system's listener thread.
            for (int k = 0; k < 100; ++k) {
                if (i == 0) {
                    notifyPcVolumeIsLow(0.1f);
                } else {
                    onZentAudioVolumeChanged(0.2f, "zENTROK Audio Device");
                }
            }
        });
    }
    go.store(true);
    for (auto& t : callers) t.join();
    EXPECT_EQ(rec().takeCalls().size(), 1u);
}

class VolumeOnSoundServer : public zent::test::PulseServerTest {};

TEST_F(VolumeOnSoundServer, LoopbackVolumeChangeReachesTheCallback) {
    // A layer of this test's own, ended before the server is: the process-wide one would outlive
    // the test and keep reconnecting (reading the environment) while the fixture restores it.
    auto hardware = std::make_shared<zent::pal::PulseAudioHardware>();
    zent::pal::installAudioHardware(hardware);
    struct Uninstall {
        ~Uninstall() { zent::pal::installAudioHardware(nullptr); }
    } uninstall;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<float, std::string>> changes;
    // Kept for the life of the process: the audio system's notifier thread may still be inside
    // the listener when a removal returns.
    static DeviceVolumeReceiver* receiver = new DeviceVolumeReceiver;
    receiver->setVolumeChangedCb([&](float v, std::string name) {
        std::lock_guard<std::mutex> lock(mutex);
        changes.emplace_back(v, std::move(name));
        changed.notify_all();
    });
    ASSERT_NE(receiver->addVolumeChangedListener(zent::pal::kLoopbackDeviceName), 0u);

    ASSERT_EQ(pactl({"set-sink-volume", "zentrok_audio_device", "25%"}).status, 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& c : changes) {
                if (std::abs(c.first - 0.25f) < 0.01f) return true;
            }
            return false;
        })) << "no volume change of 0.25 reported";
        for (const auto& c : changes) EXPECT_EQ(c.second, zent::pal::kLoopbackDeviceName);
    }
    EXPECT_NEAR(receiver->getAudioDeviceVolume(zent::pal::kLoopbackDeviceName), 0.25f, 0.01f);

    receiver->removeVolumeChangedListener(zent::pal::kLoopbackDeviceName);
    receiver->setVolumeChangedCb({});
    EXPECT_FLOAT_EQ(receiver->getAudioDeviceVolume(zent::pal::kLoopbackDeviceName), -1.0f);
}

}  // namespace
