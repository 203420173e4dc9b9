// The audio hardware on a real (private) PulseAudio daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "Eventually.h"
#include "PulseClient.h"
#include "PulseServerFixture.h"
#include "TempDir.h"
#include "zent/pal/audio_converter.h"
#include "zent/pal/pulse_audio_hardware.h"

using namespace zent::pal;
using namespace std::chrono_literals;

namespace {

// Records listener calls; optionally blocks each call on a mutex the test holds.
struct ListenerProbe {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::vector<AudioObjectID> objects;
    std::vector<AudioObjectPropertyAddress> addresses;
    std::thread::id thread;
    std::mutex* gate = nullptr;  // taken inside the call when set
    std::mutex ownGate;
    std::atomic<bool> entered{false};

    static OSStatus proc(AudioObjectID object, uint32_t count, const AudioObjectPropertyAddress* addr,
                         void* data) {
        auto* self = static_cast<ListenerProbe*>(data);
        self->entered = true;
        std::unique_lock<std::mutex> g;
        if (self->gate) g = std::unique_lock<std::mutex>(*self->gate);
        std::lock_guard lock(self->m);
        ++self->calls;
        self->objects.push_back(object);
        if (count >= 1) self->addresses.push_back(addr[0]);
        self->thread = std::this_thread::get_id();
        self->cv.notify_all();
        return 0;
    }
    bool waitCalls(int n) {
        std::unique_lock lock(m);
        // Generous: the notifier of a sanitizer build on a loaded machine may take seconds.
        return cv.wait_for(lock, 30s, [&] { return calls >= n; });
    }
    int count() {
        std::lock_guard lock(m);
        return calls;
    }
};

class PulseHal : public zent::test::PulseServerTest {
protected:
    void SetUp() override {
        PulseServerTest::SetUp();
        hal_ = std::make_unique<PulseAudioHardware>();
    }
    void TearDown() override {
        mixer_.reset();
        hal_.reset();
        PulseServerTest::TearDown();  // each test's server goes with it, also in a whole-program run
    }

    // Another client of the server, connected well before the test changes defaults through it,
    // as a user's sound settings are. Defaults whose change a listener must hear are set from it,
    // never by pactl: PipeWire now and then reports a default set by a client that has only just
    // connected to none of the connections already open, a fault of that server no client can see.
    // Call it at the start of the test.
    PulseAudioHardware& mixer() {
        if (!mixer_) {
            mixer_ = std::make_unique<PulseAudioHardware>();
            std::vector<AudioObjectID> ids;
            EXPECT_EQ(mixer_->getDevices(ids), 0) << "the other client connects";
            mixerSince_ = std::chrono::steady_clock::now();
        }
        return *mixer_;
    }
    // After a server restart: the other client has reconnected by itself (it retries every 500 ms).
    bool mixerReconnected() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::vector<AudioObjectID> ids;
        while (mixer().getDevices(ids) != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        mixerSince_ = std::chrono::steady_clock::now();
        return true;
    }
    // Sets a default from the other client, once it has been connected for a second (sets made
    // sooner after the connection were the ones PipeWire failed to report).
    OSStatus setDefaultElsewhere(AudioDirection direction, AudioObjectID device) {
        PulseAudioHardware& client = mixer();
        std::this_thread::sleep_until(mixerSince_ + 1s);
        return client.setDefaultDevice(direction, device);
    }

    // What a listener test saw when a call did not come: the default as the listening client and
    // as the server report it.
    std::string defaultsSeen(PulseAudioHardware& listener, AudioDirection direction) {
        const bool output = direction == AudioDirection::Output;
        AudioObjectID d = 0;
        std::string name = "none";
        if (listener.getDefaultDevice(direction, d) == 0) listener.getDeviceName(d, name);
        std::string server = pactl({output ? "get-default-sink" : "get-default-source"}).out;
        while (!server.empty() && server.back() == '\n') server.pop_back();
        return std::string("default ") + (output ? "output" : "input") +
               " as the listening client sees it: " + name + "; as the server reports it: " + server;
    }

    // Probes live as long as the fixture, so a test that stops early leaves no listener pointing
    // at a dead probe while the hardware object still runs.
    ListenerProbe& newProbe() { return probes_.emplace_back(); }

    AudioObjectID idOf(const std::string& name) {
        std::vector<AudioObjectID> ids;
        EXPECT_EQ(hal_->getDevices(ids), 0);
        for (auto id : ids) {
            std::string n;
            if (hal_->getDeviceName(id, n) == 0 && n == name) return id;
        }
        return kAudioDeviceNotFound;
    }

    std::deque<ListenerProbe> probes_;
    std::unique_ptr<PulseAudioHardware> hal_;
    std::unique_ptr<PulseAudioHardware> mixer_;
    std::chrono::steady_clock::time_point mixerSince_;
};

TEST_F(PulseHal, DeviceListNamesAndFormats) {
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hal_->getDevices(ids), 0);
    ASSERT_EQ(ids.size(), 3u) << "two sinks and one source (monitors are not devices)";
    for (auto id : ids) {
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, 0xFFFFFFFFu);
    }
    AudioObjectID out = idOf("Built-in Output"), loop = idOf("zENTROK Audio Device"),
                  mic = idOf("Built-in Microphone");
    // Ids come from the server names, whatever the server's indexes.
    EXPECT_EQ(out, pulseDeviceId(true, "builtin_output"));
    EXPECT_EQ(loop, pulseDeviceId(true, "zentrok_audio_device"));
    EXPECT_EQ(mic, pulseDeviceId(false, "builtin_microphone"));

    // Ids are the same for another client.
    PulseAudioHardware other;
    std::vector<AudioObjectID> again;
    ASSERT_EQ(other.getDevices(again), 0);
    EXPECT_EQ(again, ids);

    std::string vendor = "x";
    EXPECT_EQ(hal_->getManufacturer(loop, vendor), 0);
    EXPECT_EQ(vendor, "");

    struct Case {
        AudioObjectID id;
        AudioScope scope;
        uint32_t channels;
    } cases[] = {{out, kAudioObjectPropertyScopeOutput, 2},
                 {out, kAudioObjectPropertyScopeInput, 2},
                 {mic, kAudioObjectPropertyScopeInput, 2},
                 {mic, kAudioObjectPropertyScopeOutput, 0}};
    for (const auto& c : cases) {
        uint32_t ch = 99;
        EXPECT_EQ(hal_->getChannelCount(c.id, c.scope, ch), 0);
        EXPECT_EQ(ch, c.channels);
    }
    // The servers' own formats: PulseAudio's s16le 44.1 kHz, PipeWire's float32le 48 kHz.
    const bool pw = server().isPipeWire();
    const double serverRate = pw ? 48000.0 : 44100.0;
    AudioStreamBasicDescription f{};
    ASSERT_EQ(hal_->getStreamFormat(loop, kAudioObjectPropertyScopeInput, f), 0);
    EXPECT_EQ(f.mSampleRate, serverRate);
    EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(f.mFormatFlags,
              (pw ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked);
    EXPECT_EQ(f.mBitsPerChannel, pw ? 32u : 16u);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    EXPECT_EQ(f.mBytesPerFrame, pw ? 8u : 4u);
    EXPECT_EQ(f.mBytesPerPacket, f.mBytesPerFrame);
    EXPECT_EQ(f.mFramesPerPacket, 1u);
    EXPECT_EQ(hal_->getStreamFormat(mic, kAudioObjectPropertyScopeOutput, f),
              kAudioHardwareUnknownPropertyError);
    double rate = 0;
    EXPECT_EQ(hal_->getNominalSampleRate(mic, rate), 0);
    EXPECT_EQ(rate, serverRate);
    std::vector<SampleRateRange> rates;
    ASSERT_EQ(hal_->getAvailableSampleRates(out, kAudioObjectPropertyScopeOutput, rates), 0);
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0].mMinimum, serverRate);
    EXPECT_EQ(rates[0].mMaximum, serverRate);
    std::string name;
    EXPECT_EQ(hal_->getDeviceName(0x01000099, name), kAudioHardwareBadObjectError);
    EXPECT_EQ(hal_->getDeviceName(kAudioObjectSystemObject, name), kAudioHardwareBadObjectError);

    // Sound files can hold 16-bit little-endian integers (the capture format), among others.
    uint32_t size = 0;
    std::vector<AudioStreamBasicDescription> writable;
    ASSERT_EQ(hal_->getWritableLinearPCMFormatsSize(size), 0);
    ASSERT_EQ(hal_->getWritableLinearPCMFormats(writable), 0);
    EXPECT_EQ(size, writable.size() * 40);
    EXPECT_TRUE(std::any_of(writable.begin(), writable.end(), [](const AudioStreamBasicDescription& w) {
        return w.mFormatID == kAudioFormatLinearPCM && w.mBitsPerChannel == 16 &&
               (w.mFormatFlags & kAudioFormatFlagIsSignedInteger) &&
               !(w.mFormatFlags & kAudioFormatFlagIsBigEndian);
    }));
}

TEST_F(PulseHal, ManufacturerComesFromTheVendorProperty) {
    auto r = pactl({"load-module", "module-null-sink", "sink_name=acme",
                    "sink_properties=\"device.description='Acme Speakers' device.vendor.name='Acme Inc.'\""});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(hal_->settle());
    AudioObjectID acme = idOf("Acme Speakers");
    ASSERT_NE(acme, kAudioDeviceNotFound);
    std::string vendor;
    EXPECT_EQ(hal_->getManufacturer(acme, vendor), 0);
    EXPECT_EQ(vendor, "Acme Inc.");
}

TEST_F(PulseHal, DefaultDevicesGetAndSet) {
    AudioObjectID out = idOf("Built-in Output"), loop = idOf("zENTROK Audio Device"),
                  mic = idOf("Built-in Microphone");
    AudioObjectID d = 0;
    ASSERT_EQ(hal_->getDefaultDevice(AudioDirection::Output, d), 0);
    EXPECT_EQ(d, out);
    ASSERT_EQ(hal_->getDefaultDevice(AudioDirection::Input, d), 0);
    EXPECT_EQ(d, mic);
    ASSERT_EQ(hal_->setDefaultDevice(AudioDirection::Output, loop), 0);
    ASSERT_EQ(hal_->getDefaultDevice(AudioDirection::Output, d), 0);
    EXPECT_EQ(d, loop);
    EXPECT_NE(pactl({"info"}).out.find("Default Sink: zentrok_audio_device"), std::string::npos);
    for (AudioObjectID bad : {0u, 0xFFFFFFFFu, 0x01000099u, mic}) {
        EXPECT_EQ(hal_->setDefaultDevice(AudioDirection::Output, bad), kAudioHardwareBadObjectError) << bad;
    }
    ASSERT_EQ(hal_->getDefaultDevice(AudioDirection::Output, d), 0);
    EXPECT_EQ(d, loop);
    // A sink as default input means its monitor.
    ASSERT_EQ(hal_->setDefaultDevice(AudioDirection::Input, loop), 0);
    ASSERT_EQ(hal_->getDefaultDevice(AudioDirection::Input, d), 0);
    EXPECT_EQ(d, loop);
    EXPECT_NE(pactl({"info"}).out.find("Default Source: zentrok_audio_device.monitor"), std::string::npos);
}

// When this process makes the loopback device the default output, its own playback stays on the
// output it plays on (its speech would otherwise be captured and sent back up to the device), while
// what other programs play follows the default, to be captured.
TEST_F(PulseHal, MakingTheLoopbackTheDefaultMovesOtherProgramsPlaybackButNotOurOwn) {
    zent::test::PulseClient app;
    ASSERT_TRUE(app.connected()) << app.error();
    const uint32_t own = app.play("builtin_output");
    ASSERT_NE(own, PA_INVALID_INDEX) << app.error();
    zent::test::ChildOptions quiet;
    quiet.stopSignal = SIGKILL;
    zent::test::ChildProcess other({"pacat", "--device=builtin_output", "--raw", "/dev/zero"}, quiet);
    ASSERT_TRUE(other.started());
    // Where each stream plays: sink-input index to sink name.
    auto placed = [&] {
        std::map<std::string, std::string> sinkNames, where;
        std::istringstream sinks(pactl({"list", "short", "sinks"}).out);
        for (std::string line; std::getline(sinks, line);) {
            std::istringstream f(line);
            std::string index, name;
            f >> index >> name;
            sinkNames[index] = name;
        }
        std::istringstream inputs(pactl({"list", "short", "sink-inputs"}).out);
        for (std::string line; std::getline(inputs, line);) {
            std::istringstream f(line);
            std::string index, sink;
            f >> index >> sink;
            where[index] = sinkNames[sink];
        }
        return where;
    };
    auto seen = [&] {
        std::string s;
        for (const auto& [input, sink] : placed()) s += " " + input + "->" + sink;
        return "sink inputs:" + s + " (this process's: " + std::to_string(own) + ")";
    };
    ASSERT_TRUE(zent::test::eventually([&] { return placed().size() == 2; }, 30s)) << seen();
    ASSERT_EQ(hal_->setDefaultDevice(AudioDirection::Output, idOf("zENTROK Audio Device")), 0);
    // Once the other program's stream has followed, this process's is still where it was.
    EXPECT_TRUE(zent::test::eventually(
        [&] {
            for (const auto& [input, sink] : placed())
                if (input != std::to_string(own) && sink == "zentrok_audio_device") return true;
            return false;
        },
        30s))
        << seen();
    EXPECT_EQ(placed()[std::to_string(own)], "builtin_output") << seen();
}

// A get right after a set returns the device just set, every time (some servers acknowledge a set
// before the default has changed).
TEST_F(PulseHal, SetThenGetOfTheDefaultsTwentyTimes) {
    AudioObjectID out = idOf("Built-in Output"), loop = idOf("zENTROK Audio Device"),
                  mic = idOf("Built-in Microphone");
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        AudioObjectID wantOut = i % 2 ? out : loop, wantIn = i % 2 ? mic : loop, d = 0;
        ASSERT_EQ(hal_->setDefaultDevice(AudioDirection::Output, wantOut), 0);
        ASSERT_EQ(hal_->getDefaultDevice(AudioDirection::Output, d), 0);
        EXPECT_EQ(d, wantOut);
        ASSERT_EQ(hal_->setDefaultDevice(AudioDirection::Input, wantIn), 0);
        ASSERT_EQ(hal_->getDefaultDevice(AudioDirection::Input, d), 0);
        EXPECT_EQ(d, wantIn);
    }
}

// Other clients connecting all the while (as the capture's helpers and the user's tools do): on
// PipeWire a connection can then keep the old default after a set, with no change event; the set
// must still return once the new default holds, in time, and listeners hear every change.
TEST_F(PulseHal, SetsOfTheDefaultsWhileOtherClientsConnect) {
    AudioObjectID out = idOf("Built-in Output"), loop = idOf("zENTROK Audio Device"),
                  mic = idOf("Built-in Microphone");
    ListenerProbe& probe = newProbe();
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    int sets = 0;
    std::atomic<bool> running{true};
    std::thread others([&] {
        while (running.load()) pactl({"info"});
    });
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        AudioObjectID wantOut = i % 2 ? out : loop, wantIn = i % 2 ? mic : loop, d = 0;
        EXPECT_EQ(hal_->setDefaultDevice(AudioDirection::Output, wantOut), 0);
        ++sets;
        EXPECT_EQ(hal_->getDefaultDevice(AudioDirection::Output, d), 0);
        EXPECT_EQ(d, wantOut);
        EXPECT_EQ(hal_->setDefaultDevice(AudioDirection::Input, wantIn), 0);
        EXPECT_EQ(hal_->getDefaultDevice(AudioDirection::Input, d), 0);
        EXPECT_EQ(d, wantIn);
        if (HasFailure()) break;
    }
    running = false;
    others.join();
    // Each set changed the default output: one call each.
    EXPECT_TRUE(probe.waitCalls(sets));
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), sets);
    // What this connection reports is what the server holds.
    std::string info = pactl({"info"}).out;
    EXPECT_NE(info.find("Default Sink: builtin_output"), std::string::npos) << info;
    EXPECT_NE(info.find("Default Source: builtin_microphone"), std::string::npos) << info;
}

TEST_F(PulseHal, DefaultOutputListenerHearsAnotherClientOnceOnTheNotifierThread) {
    mixer();
    const AudioObjectID loop = pulseDeviceId(true, "zentrok_audio_device");
    ListenerProbe& probe = newProbe();
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Output, loop), 0);
    ASSERT_TRUE(probe.waitCalls(1)) << "no call; " << defaultsSeen(*hal_, AudioDirection::Output);
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 1);
    EXPECT_NE(probe.thread, std::this_thread::get_id());
    EXPECT_EQ(probe.objects[0], kAudioObjectSystemObject);
    EXPECT_EQ(probe.addresses[0].mSelector, kAudioHardwarePropertyDefaultOutputDevice);
    // Unrelated changes (a volume) and setting the same default again raise nothing.
    ASSERT_EQ(pactl({"set-sink-volume", "builtin_output", "40%"}).status, 0);
    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Output, loop), 0);
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 1);
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
}

TEST_F(PulseHal, DefaultInputListenerHearsANewSource) {
    mixer();
    ListenerProbe& probe = newProbe();
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Input, &ListenerProbe::proc, &probe), 0);
    // The loopback device as input: its monitor.
    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Input, pulseDeviceId(true, "zentrok_audio_device")), 0);
    ASSERT_TRUE(probe.waitCalls(1)) << "no call; " << defaultsSeen(*hal_, AudioDirection::Input);
    EXPECT_EQ(probe.addresses[0].mSelector, kAudioHardwarePropertyDefaultInputDevice);
    AudioObjectID d = 0;
    ASSERT_EQ(hal_->getDefaultDevice(AudioDirection::Input, d), 0);
    EXPECT_EQ(d, idOf("zENTROK Audio Device"));
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 1);
}

// The caller holds its own lock around the set, and the listener takes that lock: a listener run
// inside the set call would deadlock. The change made by this process is still heard, once.
TEST_F(PulseHal, OwnSetRaisesTheListenerAsynchronously) {
    ListenerProbe& probe = newProbe();
    std::mutex& controllerLock = probe.ownGate;  // stands for the caller's own lock
    probe.gate = &controllerLock;
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    ListenerProbe& inputProbe = newProbe();
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Input, &ListenerProbe::proc, &inputProbe), 0);
    {
        std::lock_guard lock(controllerLock);
        ASSERT_EQ(hal_->setDefaultDevice(AudioDirection::Output, idOf("zENTROK Audio Device")), 0);
        EXPECT_EQ(probe.count(), 0);
    }
    ASSERT_TRUE(probe.waitCalls(1));
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 1);
    EXPECT_NE(probe.thread, std::this_thread::get_id());
    EXPECT_EQ(inputProbe.count(), 0) << "the default input did not change";
}

TEST_F(PulseHal, RemovingListeners) {
    mixer();
    ListenerProbe& probe = newProbe();
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe),
              kAudioHardwareIllegalOperationError);
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    ASSERT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe),
              kAudioHardwareIllegalOperationError);
    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Output, pulseDeviceId(true, "zentrok_audio_device")), 0);
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 0);
}

// A listener call blocked on the remover's lock must not make the removal wait.
TEST_F(PulseHal, RemovalDoesNotWaitForACallInProgress) {
    mixer();
    ListenerProbe& probe = newProbe();
    std::mutex& controllerLock = probe.ownGate;  // stands for the caller's own lock
    probe.gate = &controllerLock;
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    std::unique_lock lock(controllerLock);
    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Output, pulseDeviceId(true, "zentrok_audio_device")), 0);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!probe.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(probe.entered) << "no call; " << defaultsSeen(*hal_, AudioDirection::Output);
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    lock.unlock();
    ASSERT_TRUE(probe.waitCalls(1));
    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Output, pulseDeviceId(true, "builtin_output")), 0);
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 1) << "a removed listener is not called again";
}

// Each registration is its own. While the notifier is held up in an earlier listener's call for
// a change, one of two registrations of another listener is removed: once the removal has
// returned, that registration is not called, the other one is.
TEST_F(PulseHal, RemovedRegistrationIsNotCalledAfterRemovalReturned) {
    mixer();
    ListenerProbe& first = newProbe();
    std::mutex& gate = first.ownGate;
    first.gate = &gate;
    ListenerProbe& twice = newProbe();
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &first), 0);
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &twice), 0);
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &twice), 0);
    std::unique_lock hold(gate);
    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Output, pulseDeviceId(true, "zentrok_audio_device")), 0);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!first.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(first.entered) << "no call; " << defaultsSeen(*hal_, AudioDirection::Output);
    ASSERT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &twice), 0);
    hold.unlock();
    ASSERT_TRUE(twice.waitCalls(1));
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(twice.count(), 1);
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &twice), 0);
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &first), 0);
}

TEST_F(PulseHal, VolumeReadWriteAndItsListener) {
    AudioObjectID loop = idOf("zENTROK Audio Device");
    const AudioScope out = kAudioObjectPropertyScopeOutput;
    float v = -1;
    ASSERT_EQ(hal_->getVolume(loop, out, 0, VolumeKind::VirtualMain, v), 0);
    EXPECT_FLOAT_EQ(v, 1.0f);
    ASSERT_EQ(hal_->getVolume(loop, out, 0, VolumeKind::Decibels, v), 0);
    EXPECT_FLOAT_EQ(v, 0.0f);
    bool settable = false;
    EXPECT_EQ(hal_->isVolumeSettable(loop, out, 0, VolumeKind::Decibels, settable), 0);
    EXPECT_TRUE(settable);
    EXPECT_TRUE(hal_->hasVolume(loop, out, 2, VolumeKind::Scalar));
    EXPECT_FALSE(hal_->hasVolume(loop, out, 3, VolumeKind::Scalar));
    EXPECT_FALSE(hal_->hasVolume(loop, out, 1, VolumeKind::VirtualMain));
    EXPECT_FALSE(hal_->hasVolume(idOf("Built-in Microphone"), out, 0, VolumeKind::Scalar));

    ListenerProbe& probe = newProbe();
    ASSERT_EQ(hal_->addVolumeListener(loop, out, &ListenerProbe::proc, &probe), 0);
    ASSERT_EQ(pactl({"set-sink-volume", "zentrok_audio_device", "50%"}).status, 0);
    ASSERT_TRUE(probe.waitCalls(1));
    EXPECT_EQ(probe.objects[0], loop);
    EXPECT_EQ(probe.addresses[0].mSelector, kAudioHardwareServiceDeviceProperty_VirtualMainVolume);
    EXPECT_EQ(probe.addresses[0].mScope, uint32_t(out));
    ASSERT_EQ(hal_->getVolume(loop, out, 0, VolumeKind::Scalar, v), 0);
    EXPECT_NEAR(v, 0.5f, 0.001f);

    // Per channel, then decibels; out-of-range values are clamped.
    ASSERT_EQ(hal_->setVolume(loop, out, 1, VolumeKind::Scalar, 0.25f), 0);
    ASSERT_EQ(hal_->getVolume(loop, out, 1, VolumeKind::Scalar, v), 0);
    EXPECT_NEAR(v, 0.25f, 0.001f);
    ASSERT_EQ(hal_->getVolume(loop, out, 2, VolumeKind::Scalar, v), 0);
    EXPECT_NEAR(v, 0.5f, 0.001f);
    ASSERT_EQ(hal_->setVolume(loop, out, 0, VolumeKind::Decibels, -20.0f), 0);
    ASSERT_EQ(hal_->getVolume(loop, out, 0, VolumeKind::Decibels, v), 0);
    EXPECT_NEAR(v, -20.0f, 0.1f);
    ASSERT_EQ(hal_->setVolume(loop, out, 0, VolumeKind::Decibels, 0.8f), 0);
    ASSERT_EQ(hal_->getVolume(loop, out, 0, VolumeKind::Scalar, v), 0);
    EXPECT_FLOAT_EQ(v, 1.0f);
    ASSERT_EQ(hal_->setVolume(loop, out, 0, VolumeKind::VirtualMain, 1.5f), 0);
    ASSERT_EQ(hal_->getVolume(loop, out, 0, VolumeKind::VirtualMain, v), 0);
    EXPECT_FLOAT_EQ(v, 1.0f);
    EXPECT_EQ(hal_->setVolume(loop, out, 3, VolumeKind::Scalar, 0.5f), kAudioHardwareUnknownPropertyError);
    ASSERT_TRUE(hal_->settle());
    int calls = probe.count();
    EXPECT_GE(calls, 4);
    // Setting the volume it already has is no change.
    ASSERT_EQ(hal_->setVolume(loop, out, 0, VolumeKind::VirtualMain, 1.0f), 0);
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), calls);
    ASSERT_EQ(hal_->removeVolumeListener(loop, out, &ListenerProbe::proc, &probe), 0);
    EXPECT_EQ(hal_->removeVolumeListener(loop, out, &ListenerProbe::proc, &probe),
              kAudioHardwareIllegalOperationError);
}

// What an IO procedure sees: counts and, for input, the bytes.
struct IOProbe {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::vector<uint8_t> bytes;
    // input: when each piece came and how many bytes had come with it
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> arrivals;
    std::thread::id thread;
    uint64_t phase = 0;                 // output: frames written so far
    AudioStreamBasicDescription fmt{};  // output: the device's format (16-bit or float samples)

    static OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                           const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<IOProbe*>(data);
        EXPECT_EQ(out, nullptr);
        std::lock_guard lock(self->m);
        if (in && in->mNumberBuffers >= 1) {
            auto* p = static_cast<const uint8_t*>(in->mBuffers[0].mData);
            self->bytes.insert(self->bytes.end(), p, p + in->mBuffers[0].mDataByteSize);
            self->arrivals.emplace_back(std::chrono::steady_clock::now(), self->bytes.size());
        }
        self->thread = std::this_thread::get_id();
        ++self->calls;
        self->cv.notify_all();
        return 0;
    }
    // 1 kHz at half of full scale on every channel, in the device's format.
    static OSStatus tone(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<IOProbe*>(data);
        EXPECT_EQ(in, nullptr);
        const auto& f = self->fmt;
        bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
        size_t frames = out->mBuffers[0].mDataByteSize / f.mBytesPerFrame;
        for (size_t i = 0; i < frames; ++i, ++self->phase) {
            double x = 0.5 * std::sin(2 * M_PI * 1000.0 * double(self->phase) / f.mSampleRate);
            for (uint32_t c = 0; c < f.mChannelsPerFrame; ++c) {
                if (isFloat) {
                    static_cast<float*>(out->mBuffers[0].mData)[i * f.mChannelsPerFrame + c] = float(x);
                } else {
                    static_cast<int16_t*>(out->mBuffers[0].mData)[i * f.mChannelsPerFrame + c] =
                        int16_t(std::lround(32767.0 * x));
                }
            }
        }
        ++self->calls;
        return 0;
    }
};

struct ByteFeed {
    const std::vector<uint8_t>* data;
    uint32_t frameBytes;
    size_t pos = 0;
    static OSStatus proc(AudioConverterRef, uint32_t* packets, AudioBufferList* list, void**, void* user) {
        auto* f = static_cast<ByteFeed*>(user);
        size_t n = std::min<size_t>(4096, (f->data->size() - f->pos) / f->frameBytes);
        *packets = uint32_t(n);
        list->mBuffers[0].mData = const_cast<uint8_t*>(f->data->data() + f->pos);
        list->mBuffers[0].mDataByteSize = uint32_t(n * f->frameBytes);
        f->pos += n * f->frameBytes;
        return 0;
    }
};

// Recorded device bytes as the capture delivers them: 16 kHz mono 16-bit.
std::vector<int16_t> toCaptureFormat(const std::vector<uint8_t>& bytes,
                                     const AudioStreamBasicDescription& from) {
    AudioStreamBasicDescription required = makeLinearPCMFormat(16000, 1, 16, false);
    AudioConverterRef conv = nullptr;
    EXPECT_EQ(AudioConverterNew(&from, &required, &conv), 0);
    if (!conv) return {};
    ByteFeed feed{&bytes, from.mBytesPerFrame};
    std::vector<int16_t> out(size_t(double(bytes.size() / from.mBytesPerFrame) * 16000 / from.mSampleRate) +
                             64);
    AudioBufferList list{1, {{1, uint32_t(out.size() * 2), out.data()}}};
    uint32_t packets = uint32_t(out.size());
    EXPECT_EQ(AudioConverterFillComplexBuffer(conv, &ByteFeed::proc, &feed, &packets, &list, nullptr), 0);
    AudioConverterDispose(conv);
    out.resize(packets);
    return out;
}

// The longest stretch without a gap (a player underrun on a busy machine shows as a run of
// near-zero samples, which a 1 kHz sine at this level never has): its start and length.
size_t cleanStretch(const std::vector<int16_t>& s, size_t& from) {
    size_t run = 0, best = 0, cur = 0, curFrom = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::abs(s[i]) < 300) {
            if (++run >= 3) cur = 0, curFrom = i + 1;
            continue;
        }
        run = 0;
        if (++cur > best) best = cur, from = curFrom;
    }
    return best;
}

// Frequency from zero crossings and RMS level of a stretch of 16 kHz samples.
void measureTone(const int16_t* s, size_t n, double& freq, double& rms) {
    double sum = 0, first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < n; ++i) {
        double x = s[i] / 32768.0, prev = s[i - 1] / 32768.0;
        sum += x * x;
        if (prev < 0 && x >= 0) {
            double t = double(i - 1) + prev / (prev - x);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    rms = std::sqrt(sum / double(n - 1));
    freq = crossings > 2 ? double(crossings - 1) * 16000.0 / (last - first) : 0;
}

// Waits until the recorder holds `seconds` of clean tone (converted to 16 kHz) past byte `fromByte`.
// The conversion runs without the recorder's lock (its IO procedure must not wait) on the last
// second recorded, a few times a second.
bool waitForTone(IOProbe& recorder, const AudioStreamBasicDescription& deviceFormat, size_t fromByte,
                 double seconds, std::chrono::milliseconds timeout, std::vector<int16_t>& tone) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const size_t window = size_t(deviceFormat.mSampleRate) * deviceFormat.mBytesPerFrame;
    for (;;) {
        std::vector<uint8_t> bytes;
        {
            std::unique_lock lock(recorder.m);
            recorder.cv.wait_for(lock, 200ms);
            size_t from =
                std::max(fromByte, recorder.bytes.size() > window ? recorder.bytes.size() - window : 0);
            from -= (from - fromByte) % deviceFormat.mBytesPerFrame;
            if (from < recorder.bytes.size())
                bytes.assign(recorder.bytes.begin() + long(from), recorder.bytes.end());
        }
        bytes.resize(bytes.size() - bytes.size() % deviceFormat.mBytesPerFrame);
        auto pcm = toCaptureFormat(bytes, deviceFormat);
        size_t start = 0;
        size_t want = size_t(16000 * seconds);
        if (cleanStretch(pcm, start) >= want + 40) {
            tone.assign(pcm.begin() + long(start + 20), pcm.begin() + long(start + 20 + want));
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

// Destroys, when it goes, the procedures still named (non-null) by the ids it points to.
struct DestroyProcedures {
    PulseAudioHardware* hal;
    AudioObjectID device;
    std::vector<AudioDeviceIOProcID*> ids;
    ~DestroyProcedures() {
        for (auto* id : ids) {
            if (*id) hal->destroyIOProcID(device, *id);
        }
    }
};

// Makes and starts two procedures on the device: one that plays the player's tone into it and one
// that records its input side (started first). Each id is set as soon as its procedure exists.
void playAndRecord(PulseAudioHardware& hal, AudioObjectID device, IOProbe& player, IOProbe& recorder,
                   AudioDeviceIOProcID& playId, AudioDeviceIOProcID& recId) {
    ASSERT_EQ(hal.createIOProcID(device, AudioDirection::Output, &IOProbe::tone, &player, playId), 0);
    ASSERT_EQ(hal.createIOProcID(device, AudioDirection::Input, &IOProbe::record, &recorder, recId), 0);
    ASSERT_EQ(hal.startIOProc(device, recId), 0);
    ASSERT_EQ(hal.startIOProc(device, playId), 0);
}

// A tone played into the loopback device comes back from its input side and, converted, is
// 16 kHz mono at the same frequency and level. After stop returns, a procedure never runs again.
TEST_F(PulseHal, ToneThroughTheLoopbackDeviceAndTheConverter) {
    AudioObjectID loop = idOf("zENTROK Audio Device");
    AudioStreamBasicDescription deviceFormat{};
    ASSERT_EQ(hal_->getStreamFormat(loop, kAudioObjectPropertyScopeInput, deviceFormat), 0);
    IOProbe player, recorder, later;
    ASSERT_EQ(hal_->getStreamFormat(loop, kAudioObjectPropertyScopeOutput, player.fmt), 0);
    AudioDeviceIOProcID playId = nullptr, recId = nullptr, laterId = nullptr;
    // Whatever happens below, no procedure outlives the probes it writes to.
    DestroyProcedures cleanup{hal_.get(), loop, {&playId, &recId, &laterId}};
    ASSERT_NO_FATAL_FAILURE(playAndRecord(*hal_, loop, player, recorder, playId, recId));

    std::vector<int16_t> tone;
    ASSERT_TRUE(waitForTone(recorder, deviceFormat, 0, 0.25, 30s, tone));
    {
        std::lock_guard lock(recorder.m);
        EXPECT_NE(recorder.thread, std::this_thread::get_id());
    }
    ASSERT_EQ(hal_->stopIOProc(loop, playId), 0);
    ASSERT_EQ(hal_->stopIOProc(loop, recId), 0);
    ASSERT_EQ(hal_->stopIOProc(loop, recId), 0) << "stopping twice is harmless";
    int recCalls = recorder.calls, playCalls = player.calls;

    // Another procedure on the same device runs for a while: the stopped ones stay silent.
    ASSERT_EQ(hal_->createIOProcID(loop, AudioDirection::Input, &IOProbe::record, &later, laterId), 0);
    ASSERT_EQ(hal_->startIOProc(loop, laterId), 0);
    {
        std::unique_lock lock(later.m);
        ASSERT_TRUE(later.cv.wait_for(lock, 30s, [&] { return later.calls >= 10; }));
    }
    EXPECT_EQ(recorder.calls, recCalls);
    EXPECT_EQ(player.calls, playCalls);
    for (auto* id : {&playId, &recId, &laterId}) {
        EXPECT_EQ(hal_->destroyIOProcID(loop, *id), 0);
    }
    EXPECT_EQ(hal_->destroyIOProcID(loop, recId), kAudioHardwareBadObjectError);
    playId = recId = laterId = nullptr;

    double freq, rms;
    measureTone(tone.data(), tone.size(), freq, rms);
    EXPECT_NEAR(freq, 1000.0, 2.0);
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(PulseHal, IOProcErrors) {
    AudioObjectID mic = idOf("Built-in Microphone");
    IOProbe probe;
    AudioDeviceIOProcID id = nullptr;
    EXPECT_EQ(hal_->createIOProcID(0x01000099, AudioDirection::Input, &IOProbe::record, &probe, id),
              kAudioHardwareBadDeviceError);
    EXPECT_EQ(hal_->createIOProcID(mic, AudioDirection::Output, &IOProbe::tone, &probe, id),
              kAudioHardwareIllegalOperationError)
        << "an input-only device has no output side";
    ASSERT_EQ(hal_->createIOProcID(mic, AudioDirection::Input, &IOProbe::record, &probe, id), 0);
    DestroyProcedures cleanup{hal_.get(), mic, {&id}};
    EXPECT_EQ(hal_->startIOProc(idOf("Built-in Output"), id), kAudioHardwareBadObjectError)
        << "another device";
    ASSERT_EQ(hal_->startIOProc(mic, id), 0);
    {
        std::unique_lock lock(probe.m);
        ASSERT_TRUE(probe.cv.wait_for(lock, 30s, [&] { return probe.calls >= 3; }));
    }
    EXPECT_EQ(hal_->destroyIOProcID(mic, id), 0) << "destroy also stops";
    id = nullptr;
}

TEST_F(PulseHal, LoopbackDeviceIsLoadedWhenMissing) {
    EXPECT_TRUE(hal_->isInstalled());
    EXPECT_EQ(hal_->install(), 0);  // present: nothing loaded
    auto modules = pactl({"list", "short", "modules"});
    std::string index;
    size_t count = 0;
    for (size_t pos = 0; pos < modules.out.size();) {
        size_t end = modules.out.find('\n', pos);
        std::string line = modules.out.substr(pos, end - pos);
        pos = end == std::string::npos ? modules.out.size() : end + 1;
        if (line.find("sink_name=zentrok_audio_device") != std::string::npos) {
            index = line.substr(0, line.find('\t'));
            ++count;
        }
    }
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(pactl({"unload-module", index}).status, 0);
    ASSERT_TRUE(hal_->settle());
    EXPECT_FALSE(hal_->isInstalled());
    EXPECT_EQ(idOf("zENTROK Audio Device"), kAudioDeviceNotFound);
    ASSERT_EQ(hal_->install(), 0);
    EXPECT_TRUE(hal_->isInstalled());
    EXPECT_NE(idOf("zENTROK Audio Device"), kAudioDeviceNotFound);
    auto sinks = pactl({"list", "sinks"});
    EXPECT_NE(sinks.out.find("Description: zENTROK Audio Device"), std::string::npos);
}

// Several threads make the first connection and their requests at the same time.
TEST_F(PulseHal, ConcurrentCallersShareOneConnection) {
    PulseAudioHardware hal;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::vector<AudioObjectID> ids;
                AudioObjectID d;
                if (hal.getDevices(ids) != 0 || ids.size() != 3) ++failures;
                if (hal.getDefaultDevice(t % 2 ? AudioDirection::Input : AudioDirection::Output, d) != 0)
                    ++failures;
                float v;
                if (hal.getVolume(ids.empty() ? 0 : ids[0], kAudioObjectPropertyScopeOutput, 0,
                                  VolumeKind::Scalar, v))
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

// A socket that accepts and never answers: calls fail after the timeout instead of hanging, and
// after that first time-out they fail at once.
TEST(PulseHalNoServer, SilentOrMissingServerGivesErrors) {
    zent::test::TempDir tmp("zent-mute");
    const std::string dir = tmp.path();
    std::string path = dir + "/native";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    for (const std::string& server : {"unix:" + path, "unix:" + dir + "/absent"}) {
        PulseAudioHardware hal(PulseAudioHardware::Options{300ms, server});
        auto t0 = std::chrono::steady_clock::now();
        std::vector<AudioObjectID> ids;
        EXPECT_EQ(hal.getDevices(ids), kAudioHardwareNotRunningError) << server;
        auto t1 = std::chrono::steady_clock::now();
        AudioObjectID d;
        EXPECT_EQ(hal.getDefaultDevice(AudioDirection::Output, d), kAudioHardwareNotRunningError);
        ListenerProbe probe;
        EXPECT_NE(hal.addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms) << "after a time-out, calls fail at once";
        EXPECT_LT(t1 - t0, 2s) << server;
    }
    close(fd);
}

// A stopped (not dead) server: lookups cost no round trip, so they still answer; the first call
// that waits on the server times out, later calls fail at once; once the server runs again the
// layer is back by itself.
TEST_F(PulseHal, StoppedServerCostsOneTimeOut) {
    PulseAudioHardware hal(PulseAudioHardware::Options{1000ms, {}});
    AudioObjectID loop = kAudioDeviceNotFound;
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hal.getDevices(ids), 0);
    for (auto id : ids) {
        std::string n;
        if (hal.getDeviceName(id, n) == 0 && n == "zENTROK Audio Device") loop = id;
    }
    pid_t pid = std::stoi(server().pid());
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{pid};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        std::string name;
        ASSERT_EQ(hal.getDeviceName(loop, name), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms) << "lookups need no round trip";
    EXPECT_EQ(hal.setVolume(loop, kAudioObjectPropertyScopeOutput, 0, VolumeKind::Scalar, 0.5f),
              kAudioHardwareNotRunningError);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        AudioObjectID d;
        EXPECT_EQ(hal.getDefaultDevice(AudioDirection::Output, d), kAudioHardwareNotRunningError);
        EXPECT_EQ(hal.setVolume(loop, kAudioObjectPropertyScopeOutput, 0, VolumeKind::Scalar, 0.5f),
                  kAudioHardwareNotRunningError);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 200ms) << "after one time-out, calls fail at once";
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (hal.getDevices(ids) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(hal.getDevices(ids), 0);
    EXPECT_EQ(hal.setVolume(loop, kAudioObjectPropertyScopeOutput, 0, VolumeKind::Scalar, 0.5f), 0);
}

// The server goes away: errors, not hangs; when it is back, the layer reconnects by itself and
// the ids name the same devices.
TEST_F(PulseHal, ReconnectsAfterTheServerRestarts) {
    PulseAudioHardware hal(PulseAudioHardware::Options{2000ms, {}});
    std::vector<AudioObjectID> before, ids;
    ASSERT_EQ(hal.getDevices(before), 0);
    server().crash();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (hal.getDevices(ids) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(hal.getDevices(ids), kAudioHardwareNotRunningError);
    std::string error;
    ASSERT_TRUE(server().restart(true, &error)) << error;
    // Counted from the restarted server's readiness; the layer retries every 500 ms.
    deadline = std::chrono::steady_clock::now() + 30s;
    while (hal.getDevices(ids) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(hal.getDevices(ids), 0);
    std::sort(ids.begin(), ids.end());
    std::sort(before.begin(), before.end());
    EXPECT_EQ(ids, before) << "ids come from names, not from the restarted server's indexes";
}

// While a capture runs (a tone played into the loopback device and recorded from it) and listeners
// are registered, the server is replaced by a fresh one without the loopback device. With no call
// from the test the layer reconnects, loads the loopback device again (this object had loaded it),
// restarts both procedures, and hears a default change made afterwards.
TEST_F(PulseHal, CaptureAndListenersSurviveAServerRestart) {
    std::string error;
    ASSERT_TRUE(server().restart(false, &error)) << error;
    mixer();
    PulseAudioHardware hal(PulseAudioHardware::Options{2000ms, {}});
    EXPECT_FALSE(hal.isInstalled());
    ASSERT_EQ(hal.install(), 0);
    AudioObjectID loop = pulseDeviceId(true, "zentrok_audio_device");
    std::string name;
    ASSERT_EQ(hal.getDeviceName(loop, name), 0);
    EXPECT_EQ(name, "zENTROK Audio Device");
    AudioStreamBasicDescription deviceFormat{};
    ASSERT_EQ(hal.getStreamFormat(loop, kAudioObjectPropertyScopeInput, deviceFormat), 0);
    ListenerProbe& defaults = newProbe();
    ListenerProbe& volume = newProbe();
    ASSERT_EQ(hal.addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &defaults), 0);
    ASSERT_EQ(hal.addVolumeListener(loop, kAudioObjectPropertyScopeOutput, &ListenerProbe::proc, &volume), 0);

    IOProbe player, recorder;
    ASSERT_EQ(hal.getStreamFormat(loop, kAudioObjectPropertyScopeOutput, player.fmt), 0);
    AudioDeviceIOProcID playId = nullptr, recId = nullptr;
    DestroyProcedures cleanup{&hal, loop, {&playId, &recId}};
    ASSERT_NO_FATAL_FAILURE(playAndRecord(hal, loop, player, recorder, playId, recId));
    std::vector<int16_t> tone;
    ASSERT_TRUE(waitForTone(recorder, deviceFormat, 0, 0.25, 30s, tone)) << "before the restart";
    double freq, rms;
    measureTone(tone.data(), tone.size(), freq, rms);
    EXPECT_NEAR(freq, 1000.0, 2.0);

    ASSERT_TRUE(server().restart(false, &error)) << error;
    auto restarted = std::chrono::steady_clock::now();
    size_t mark;
    {
        std::lock_guard lock(recorder.m);
        mark = recorder.bytes.size();
    }
    ASSERT_TRUE(waitForTone(recorder, deviceFormat, mark, 0.25, 30s, tone)) << "after the restart";
    auto resumed = std::chrono::steady_clock::now() - restarted;
    measureTone(tone.data(), tone.size(), freq, rms);
    EXPECT_NEAR(freq, 1000.0, 2.0);
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.02);
    // The tone is back within 3 s of the server's return (0.25 s of it measured on top). The
    // sanitizer builds run every call of the layer several times slower, so they get more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_LT(resumed, 13s);
#else
    EXPECT_LT(resumed, 3250ms);
#endif
    auto sinks = pactl({"list", "sinks"});
    EXPECT_NE(sinks.out.find("Description: zENTROK Audio Device"), std::string::npos) << "loaded again";

    int before = defaults.count();
    ASSERT_TRUE(mixerReconnected());
    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Output, loop), 0);
    ASSERT_TRUE(defaults.waitCalls(before + 1))
        << "heard with no request made since the restart; " << defaultsSeen(hal, AudioDirection::Output);
    ASSERT_TRUE(hal.settle());
    EXPECT_EQ(defaults.count(), before + 1);
    EXPECT_EQ(hal.removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &defaults), 0);
    EXPECT_EQ(hal.removeVolumeListener(loop, kAudioObjectPropertyScopeOutput, &ListenerProbe::proc, &volume),
              0);
}

// Listeners outlive a lost connection: once the layer has reconnected by itself, a default or
// volume that changed while the server was away is reported (once), and later changes are heard.
TEST_F(PulseHal, ListenersKeepWorkingAcrossAServerRestart) {
    mixer();
    PulseAudioHardware hal(PulseAudioHardware::Options{2000ms, {}});
    AudioObjectID loop = pulseDeviceId(true, "zentrok_audio_device");
    ListenerProbe& defaults = newProbe();
    ListenerProbe& volume = newProbe();
    ASSERT_EQ(hal.addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &defaults), 0);
    ASSERT_EQ(hal.addVolumeListener(loop, kAudioObjectPropertyScopeOutput, &ListenerProbe::proc, &volume), 0);
    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Output, loop), 0);
    ASSERT_EQ(pactl({"set-sink-volume", "zentrok_audio_device", "30%"}).status, 0);
    ASSERT_TRUE(defaults.waitCalls(1)) << defaultsSeen(hal, AudioDirection::Output);
    ASSERT_TRUE(volume.waitCalls(1));
    ASSERT_TRUE(hal.settle());

    // The restarted server comes back with "Built-in Output" as default and full volume. (A
    // PipeWire server may pass through other defaults while it sets itself up: each is a change.)
    std::string error;
    ASSERT_TRUE(server().restart(true, &error)) << error;
    ASSERT_TRUE(mixerReconnected());
    ASSERT_TRUE(defaults.waitCalls(2))
        << "the default changed while the server was away; " << defaultsSeen(hal, AudioDirection::Output);
    ASSERT_TRUE(volume.waitCalls(2)) << "the volume changed while the server was away";
    ASSERT_TRUE(hal.settle());
    EXPECT_EQ(volume.count(), 2);
    AudioObjectID d = 0;
    ASSERT_EQ(hal.getDefaultDevice(AudioDirection::Output, d), 0);
    EXPECT_EQ(d, pulseDeviceId(true, "builtin_output"));
    int seen = defaults.count();

    ASSERT_EQ(setDefaultElsewhere(AudioDirection::Output, loop), 0);
    ASSERT_EQ(pactl({"set-sink-volume", "zentrok_audio_device", "60%"}).status, 0);
    ASSERT_TRUE(defaults.waitCalls(seen + 1)) << defaultsSeen(hal, AudioDirection::Output);
    ASSERT_TRUE(volume.waitCalls(3));
    ASSERT_TRUE(hal.settle());
    EXPECT_EQ(defaults.count(), seen + 1);
    EXPECT_EQ(volume.count(), 3);
    EXPECT_EQ(hal.removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &defaults), 0);
    EXPECT_EQ(hal.removeVolumeListener(loop, kAudioObjectPropertyScopeOutput, &ListenerProbe::proc, &volume),
              0);
}

// Frames per second at which an input procedure received its bytes past byte fromByte: the slope of
// bytes over arrival time (least squares), so that one late wake-up does not skew it.
double framesPerSecond(IOProbe& probe, size_t fromByte, uint32_t frameBytes, double& spanSeconds) {
    std::lock_guard lock(probe.m);
    double n = 0, st = 0, sf = 0, stt = 0, stf = 0, t = 0;
    std::chrono::steady_clock::time_point t0{};
    for (const auto& [when, total] : probe.arrivals) {
        if (total <= fromByte) continue;
        if (n == 0) t0 = when;
        t = std::chrono::duration<double>(when - t0).count();
        double f = double(total - fromByte) / frameBytes;
        n += 1, st += t, sf += f, stt += t * t, stf += t * f;
    }
    spanSeconds = t;
    double den = n * stt - st * st;
    return n > 2 && den > 0 ? (n * stf - st * sf) / den : 0;
}

// A device comes back after a server restart under the same name (so with the same id) at another
// sample rate. The procedures made before keep the format their owners were set up with, the
// server converting: the 1 kHz tone that the output procedure writes sounds at 1 kHz on the device,
// and the input procedure's bytes, read in the old format, hold 1 kHz and come at real-time speed.
TEST_F(PulseHal, ProceduresKeepTheirFormatWhenTheirDeviceReturnsAtAnotherRate) {
    const double before = 44100, after = 48000;
    auto loadSink = [](const zent::test::PulseServer& s, double rate) {
        return s.pactl({"load-module", "module-null-sink", "sink_name=zent_rate_test",
                        "rate=" + std::to_string(int(rate)),
                        "sink_properties=\"device.description='Rate Test'\""});
    };
    ASSERT_EQ(loadSink(server(), before).status, 0);
    zent::test::PulseServer next;
    std::string error;
    ASSERT_TRUE(next.start(&error)) << error;
    ASSERT_EQ(loadSink(next, after).status, 0);
    // The layer reaches the first server through a link that is later pointed at the second one:
    // the address stays and the server behind it is new, as after a restart with another
    // configuration.
    zent::test::TempDir tmp("zent-rate");
    const std::string link = tmp.path() + "/native";
    ASSERT_EQ(symlink((server().dir() + "/native").c_str(), link.c_str()), 0);
    PulseAudioHardware hal(PulseAudioHardware::Options{2000ms, "unix:" + link});
    const AudioObjectID device = pulseDeviceId(true, "zent_rate_test");
    AudioStreamBasicDescription format{};
    ASSERT_EQ(hal.getStreamFormat(device, kAudioObjectPropertyScopeInput, format), 0);
    ASSERT_EQ(format.mSampleRate, before);
    IOProbe player, recorder, heard;
    ASSERT_EQ(hal.getStreamFormat(device, kAudioObjectPropertyScopeOutput, player.fmt), 0);
    AudioDeviceIOProcID playId = nullptr, recId = nullptr;
    DestroyProcedures cleanup{&hal, device, {&playId, &recId}};
    ASSERT_NO_FATAL_FAILURE(playAndRecord(hal, device, player, recorder, playId, recId));
    {
        std::unique_lock lock(recorder.m);
        ASSERT_TRUE(recorder.cv.wait_for(lock, 30s, [&] { return recorder.calls >= 10; }));
    }

    const std::string swap = tmp.path() + "/next";
    ASSERT_EQ(symlink((next.dir() + "/native").c_str(), swap.c_str()), 0);
    ASSERT_EQ(rename(swap.c_str(), link.c_str()), 0);
    server().crash();
    // Back once the layer reports the device at its new rate.
    AudioStreamBasicDescription now{};
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (
        (hal.getStreamFormat(device, kAudioObjectPropertyScopeInput, now) != 0 || now.mSampleRate != after) &&
        std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(now.mSampleRate, after) << "the layer never read the new server";
    size_t mark;
    {
        std::lock_guard lock(recorder.m);
        mark = recorder.bytes.size();
    }

    // What the device plays, heard by a client of the new server in the device's own format.
    PulseAudioHardware observer(PulseAudioHardware::Options{2000ms, next.server()});
    AudioStreamBasicDescription observed{};
    ASSERT_EQ(observer.getStreamFormat(device, kAudioObjectPropertyScopeInput, observed), 0);
    AudioDeviceIOProcID heardId = nullptr;
    ASSERT_EQ(observer.createIOProcID(device, AudioDirection::Input, &IOProbe::record, &heard, heardId), 0);
    DestroyProcedures destroyHeard{&observer, device, {&heardId}};
    ASSERT_EQ(observer.startIOProc(device, heardId), 0);
    std::vector<int16_t> tone;
    double freq = 0, rms = 0;
    ASSERT_TRUE(waitForTone(heard, observed, 0, 0.25, 30s, tone)) << "no tone on the device";
    measureTone(tone.data(), tone.size(), freq, rms);
    // A rate taken as another shows as 80 Hz or more off; a short window measures within a few Hz.
    EXPECT_NEAR(freq, 1000.0, 10.0) << "the output procedure's tone on the device";

    ASSERT_TRUE(waitForTone(recorder, format, mark, 0.25, 30s, tone)) << "no tone recorded since the restart";
    measureTone(tone.data(), tone.size(), freq, rms);
    EXPECT_NEAR(freq, 1000.0, 10.0) << "the input procedure's bytes read in the format it was made with";
    // Ten seconds of arrivals from here give the speed: past the restart's first deliveries, which
    // a loaded machine hands over unevenly (0.73-1.25 of real time seen over the first 3 s, 1.097
    // over 5 s: a backlog handed over at once weighs less the longer the window).
    {
        std::lock_guard lock(recorder.m);
        mark = recorder.bytes.size();
    }
    double span = 0, fps = 0;
    deadline = std::chrono::steady_clock::now() + 30s;
    while ((fps = framesPerSecond(recorder, mark, format.mBytesPerFrame, span), span < 10.0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(span, 10.0) << "the recording stopped";
    // A rate taken as another runs 8 % off; a loaded machine's arrivals over ten seconds stay
    // within a few per cent.
    EXPECT_NEAR(fps / before, 1.0, 0.05) << fps << " frames per second over " << span << " s";
}

// A procedure whose device went away stays stopped, also when the layer later reconnects to a
// server that has the device again: a procedure started there runs, and the old one runs once its
// owner starts it again. The device goes either from the running server (its module unloaded) or
// with the server (the layer reconnects to one without it). As above, the layer reaches the
// servers through a link that is pointed at the next one before the current one ends.
TEST_F(PulseHal, ProceduresOfAGoneDeviceStayStoppedAcrossReconnections) {
    const std::string sink = "zent_gone_test";
    const AudioObjectID device = pulseDeviceId(true, sink);
    auto loadSink = [&](const zent::test::PulseServer& s) {
        return s.pactl({"load-module", "module-null-sink", "sink_name=" + sink,
                        "sink_properties=\"device.description='Gone Test'\""});
    };
    auto within30s = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    for (bool unloaded : {true, false}) {
        SCOPED_TRACE(unloaded ? "unloaded from the running server" : "missing on the server reconnected to");
        std::string error;
        zent::test::PulseServer first, middle, last;
        ASSERT_TRUE(first.start(&error)) << error;
        auto loaded = loadSink(first);
        ASSERT_EQ(loaded.status, 0) << loaded.out;
        const std::string module = loaded.out.substr(0, loaded.out.find_first_of("\r\n"));
        ASSERT_TRUE(last.start(&error)) << error;
        ASSERT_EQ(loadSink(last).status, 0);
        if (!unloaded) {
            ASSERT_TRUE(middle.start(&error)) << error;
        }

        zent::test::TempDir tmp("zent-gone");
        const std::string link = tmp.path() + "/native";
        ASSERT_EQ(symlink((first.dir() + "/native").c_str(), link.c_str()), 0);
        // The layer's next connection goes to `to`; `from`, the server it is on, ends.
        auto moveTo = [&](zent::test::PulseServer& from, const zent::test::PulseServer& to) {
            const std::string swap = tmp.path() + "/next";
            ASSERT_EQ(symlink((to.dir() + "/native").c_str(), swap.c_str()), 0);
            ASSERT_EQ(rename(swap.c_str(), link.c_str()), 0);
            from.crash();
        };
        PulseAudioHardware hal(PulseAudioHardware::Options{2000ms, "unix:" + link});
        AudioStreamBasicDescription format{};
        ASSERT_EQ(hal.getStreamFormat(device, kAudioObjectPropertyScopeInput, format), 0);
        IOProbe player, recorder, fresh;
        ASSERT_EQ(hal.getStreamFormat(device, kAudioObjectPropertyScopeOutput, player.fmt), 0);
        AudioDeviceIOProcID playId = nullptr, recId = nullptr, freshId = nullptr;
        DestroyProcedures cleanup{&hal, device, {&playId, &recId, &freshId}};
        ASSERT_NO_FATAL_FAILURE(playAndRecord(hal, device, player, recorder, playId, recId));
        std::vector<int16_t> tone;
        ASSERT_TRUE(waitForTone(recorder, format, 0, 0.25, 30s, tone)) << "both procedures run";

        if (unloaded) {
            ASSERT_EQ(first.pactl({"unload-module", module}).status, 0);
        } else {
            moveTo(first, middle);
        }
        std::string name;
        ASSERT_TRUE(within30s([&] {
            return hal.getDeviceName(device, name) == kAudioHardwareBadObjectError;
        })) << "the layer, connected, no longer has the device";
        // The layer's lock, taken by the call above, orders these reads after the procedures' last
        // calls.
        int recCalls, playCalls = player.calls;
        {
            std::lock_guard lock(recorder.m);
            recCalls = recorder.calls;
        }

        moveTo(unloaded ? first : middle, last);
        ASSERT_TRUE(within30s([&] { return hal.getDeviceName(device, name) == 0; })) << "the device is back";
        ASSERT_EQ(hal.createIOProcID(device, AudioDirection::Input, &IOProbe::record, &fresh, freshId), 0);
        ASSERT_EQ(hal.startIOProc(device, freshId), 0);
        {
            std::unique_lock lock(fresh.m);
            ASSERT_TRUE(fresh.cv.wait_for(lock, 30s, [&] { return fresh.calls >= 10; }));
        }
        {
            std::lock_guard lock(recorder.m);
            EXPECT_EQ(recorder.calls, recCalls) << "the input procedure ran again by itself";
        }
        EXPECT_EQ(player.calls, playCalls) << "the output procedure ran again by itself";

        ASSERT_EQ(hal.startIOProc(device, recId), 0) << "its owner starts it again";
        {
            std::unique_lock lock(recorder.m);
            EXPECT_TRUE(recorder.cv.wait_for(lock, 30s, [&] { return recorder.calls >= recCalls + 3; }));
        }
    }
}

// An input procedure receives what its device records from its start on: the first audio soon
// after the start (an idle PulseAudio null sink renders blocks of seconds, and its input side would
// hand over nothing until the block ends), and never more audio than the time since the start (an
// idle null source hands over the seconds it was idle all at once, which makes a recorder that
// converts whatever it finds wait for that much more). Each start follows half a second without a
// procedure, as a capture that starts again after a pause does. The first pieces are short (they
// set how soon a recorder has audio to convert); after the first tenth of a second the pieces are
// longer, as each one costs a wake-up of the process.
TEST_F(PulseHal, InputProceduresGetTheirFirstAudioSoonAndNoBacklog) {
    for (const char* name : {"zENTROK Audio Device", "Built-in Microphone"}) {
        SCOPED_TRACE(name);
        const AudioObjectID device = idOf(name);
        AudioStreamBasicDescription format{};
        ASSERT_EQ(hal_->getStreamFormat(device, kAudioObjectPropertyScopeInput, format), 0);
        const double bytesPerMs = format.mSampleRate * format.mBytesPerFrame / 1000.0;
        std::vector<double> firstMs, aheadMs, firstPieceMs, laterPieceMs;
        for (int start = 0; start < 8; ++start) {
            std::this_thread::sleep_for(500ms);  // idle, not a wait for something
            IOProbe probe;
            AudioDeviceIOProcID id = nullptr;
            ASSERT_EQ(hal_->createIOProcID(device, AudioDirection::Input, &IOProbe::record, &probe, id), 0);
            DestroyProcedures destroy{hal_.get(), device, {&id}};
            const auto started = std::chrono::steady_clock::now();
            ASSERT_EQ(hal_->startIOProc(device, id), 0);
            // Half a second of arrivals after the first.
            std::unique_lock lock(probe.m);
            ASSERT_TRUE(probe.cv.wait_for(
                lock, 20s,
                [&] {
                    return !probe.arrivals.empty() &&
                           probe.arrivals.back().first - probe.arrivals.front().first >= 500ms;
                }))
                << "start " << start << ": " << probe.arrivals.size() << " pieces of audio";
            auto ms = [&](std::chrono::steady_clock::time_point t) {
                return std::chrono::duration<double, std::milli>(t - started).count();
            };
            firstMs.push_back(ms(probe.arrivals.front().first));
            double ahead = -1e9;
            for (const auto& [when, total] : probe.arrivals)
                ahead = std::max(ahead, double(total) / bytesPerMs - ms(when));
            aheadMs.push_back(ahead);
            firstPieceMs.push_back(double(probe.arrivals.front().second) / bytesPerMs);
            // After the first 250 ms of audio: the audio per delivery (pieces that come within 2 ms
            // of each other come with one wake-up).
            double laterAudio = 0;
            int deliveries = 0;
            for (size_t i = 1; i < probe.arrivals.size(); ++i) {
                if (double(probe.arrivals[i - 1].second) / bytesPerMs < 250) continue;
                laterAudio += double(probe.arrivals[i].second - probe.arrivals[i - 1].second) / bytesPerMs;
                deliveries += probe.arrivals[i].first - probe.arrivals[i - 1].first > 2ms;
            }
            if (deliveries > 0) laterPieceMs.push_back(laterAudio / deliveries);
        }
        std::string seen;
        for (size_t i = 0; i < firstMs.size(); ++i)
            seen += " " + std::to_string(int(firstMs[i])) + "/" + std::to_string(int(aheadMs[i]));
        std::vector<double> sorted = firstMs;
        std::sort(sorted.begin(), sorted.end());
        // Bounds far above what an idle machine shows (tens of milliseconds), for a loaded one.
        EXPECT_LT(sorted[sorted.size() / 2], 600)
            << "first audio after the start / audio ahead of the time since the start, ms:" << seen;
        EXPECT_LT(*std::max_element(aheadMs.begin(), aheadMs.end()), 100)
            << "first audio after the start / audio ahead of the time since the start, ms:" << seen;
        std::string pieces;
        for (size_t i = 0; i < firstPieceMs.size(); ++i)
            pieces += " " + std::to_string(int(firstPieceMs[i])) + "/" +
                      (i < laterPieceMs.size() ? std::to_string(int(laterPieceMs[i])) : "-");
        std::sort(firstPieceMs.begin(), firstPieceMs.end());
        std::sort(laterPieceMs.begin(), laterPieceMs.end());
        ASSERT_EQ(laterPieceMs.size(), firstPieceMs.size())
            << "first piece / later audio per delivery, ms:" << pieces;
        EXPECT_LE(firstPieceMs[firstPieceMs.size() / 2], 20)
            << "first piece / later audio per delivery, ms:" << pieces;
        EXPECT_GE(laterPieceMs[laterPieceMs.size() / 2], 30)
            << "first piece / later audio per delivery, ms:" << pieces;
    }
}

// Starting a recorder on the loopback device's input side (which wakes the device on PulseAudio)
// leaves what another program plays into the device whole: another recorder of the input side
// hears the tone without a gap or a jump, at its frequency.
TEST_F(PulseHal, StartsOnTheLoopbackDeviceLeaveWhatPlaysIntoItWhole) {
    // PipeWire's device needs no waking, and its graph, as any client joins, may drop a few
    // milliseconds of what plays: nothing of this layer to check there.
    if (server().isPipeWire()) GTEST_SKIP() << "the device is woken on PulseAudio only";
    zent::test::TempDir tmp("zent-whole");
    const std::string wav = tmp.path() + "/tone.wav";
    ASSERT_EQ(zent::test::runCommand({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "20",
                                      "sine", "1000", "vol", "0.5"})
                  .status,
              0);
    const AudioObjectID loop = idOf("zENTROK Audio Device");
    AudioStreamBasicDescription format{};
    ASSERT_EQ(hal_->getStreamFormat(loop, kAudioObjectPropertyScopeInput, format), 0);
    IOProbe heard;
    AudioDeviceIOProcID heardId = nullptr;
    ASSERT_EQ(hal_->createIOProcID(loop, AudioDirection::Input, &IOProbe::record, &heard, heardId), 0);
    DestroyProcedures destroyHeard{hal_.get(), loop, {&heardId}};
    ASSERT_EQ(hal_->startIOProc(loop, heardId), 0);
    // paplay keeps seconds of the tone buffered in the server: no underrun of its own on a busy
    // machine.
    zent::test::ChildOptions playerOptions;
    playerOptions.stopSignal = SIGKILL;
    zent::test::ChildProcess player({"paplay", "--device=zentrok_audio_device", wav}, playerOptions);
    ASSERT_TRUE(player.started());
    std::vector<int16_t> tone;
    ASSERT_TRUE(waitForTone(heard, format, 0, 0.25, 30s, tone)) << "the tone never came";
    size_t mark;
    {
        std::lock_guard lock(heard.m);
        mark = heard.bytes.size();
    }
    for (int start = 0; start < 5; ++start) {
        IOProbe probe;
        AudioDeviceIOProcID id = nullptr;
        ASSERT_EQ(hal_->createIOProcID(loop, AudioDirection::Input, &IOProbe::record, &probe, id), 0);
        DestroyProcedures destroy{hal_.get(), loop, {&id}};
        ASSERT_EQ(hal_->startIOProc(loop, id), 0);
        std::unique_lock lock(probe.m);
        ASSERT_TRUE(probe.cv.wait_for(lock, 20s, [&] { return probe.calls >= 3; }));
    }
    // Everything heard since the first start, a second at least.
    const size_t second = size_t(format.mSampleRate) * format.mBytesPerFrame;
    std::vector<uint8_t> bytes;
    {
        std::unique_lock lock(heard.m);
        ASSERT_TRUE(heard.cv.wait_for(lock, 30s, [&] { return heard.bytes.size() >= mark + second; }));
        bytes.assign(heard.bytes.begin() + long(mark), heard.bytes.end());
    }
    bytes.resize(bytes.size() - bytes.size() % format.mBytesPerFrame);
    auto pcm = toCaptureFormat(bytes, format);
    // No gap (a run of near-zero samples, which the tone never has) and zero crossings a period
    // apart throughout (a piece lost or repeated would shift one); the converter's first and last
    // few samples are its own ramp.
    std::string gaps, jumps;
    size_t quiet = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (std::abs(pcm[i]) < 300) {
            ++quiet;
            continue;
        }
        if (quiet >= 3 && i > 64) gaps += " " + std::to_string(i / 16) + " ms";
        quiet = 0;
    }
    double last = -1;
    int crossings = 0, jumpCount = 0;
    for (size_t i = 1; i < pcm.size(); ++i) {
        if (pcm[i - 1] >= 0 || pcm[i] < 0) continue;
        double at = double(i - 1) + pcm[i - 1] / double(pcm[i - 1] - pcm[i]);
        if (last >= 0 && i > 64 && i + 64 < pcm.size() && std::abs(at - last - 16.0) > 0.5) {
            jumps += " " + std::to_string(i / 16) + " ms";
            ++jumpCount;
        }
        last = at;
        ++crossings;
    }
    // A second of a 1 kHz tone holds 999 or 1000 of them, less the converter's ramp.
    EXPECT_GE(crossings, 990) << "a second of tone or more";
    EXPECT_EQ(gaps, "") << "gaps in " << pcm.size() << " samples at";
    // A start that disturbed the sink would show at each of the five starts; one lone slip is a
    // busy machine's (the recording stream falling behind once).
    EXPECT_LE(jumpCount, 1) << "zero crossings off their period at" << jumps;
}

}  // namespace
