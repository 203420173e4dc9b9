// The audio hardware on a real (private) PulseAudio daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "PulseServerFixture.h"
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
        return cv.wait_for(lock, 10s, [&] { return calls >= n; });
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
    void TearDown() override { hal_.reset(); }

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
    EXPECT_EQ(out & 0xFF000000u, kPulseSinkIdBase);
    EXPECT_EQ(loop & 0xFF000000u, kPulseSinkIdBase);
    EXPECT_EQ(mic & 0xFF000000u, kPulseSourceIdBase);

    // Ids are the same for another client (another process sees the same server indexes).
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
    AudioStreamBasicDescription f{};
    ASSERT_EQ(hal_->getStreamFormat(loop, kAudioObjectPropertyScopeInput, f), 0);
    EXPECT_EQ(f.mSampleRate, 44100.0);
    EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(f.mFormatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    EXPECT_EQ(f.mBitsPerChannel, 16u);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    EXPECT_EQ(f.mBytesPerFrame, 4u);
    EXPECT_EQ(f.mBytesPerPacket, 4u);
    EXPECT_EQ(f.mFramesPerPacket, 1u);
    EXPECT_EQ(hal_->getStreamFormat(mic, kAudioObjectPropertyScopeOutput, f),
              kAudioHardwareUnknownPropertyError);
    double rate = 0;
    EXPECT_EQ(hal_->getNominalSampleRate(mic, rate), 0);
    EXPECT_EQ(rate, 44100.0);
    std::vector<SampleRateRange> rates;
    ASSERT_EQ(hal_->getAvailableSampleRates(out, kAudioObjectPropertyScopeOutput, rates), 0);
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0].mMinimum, 44100.0);
    EXPECT_EQ(rates[0].mMaximum, 44100.0);
    std::string name;
    EXPECT_EQ(hal_->getDeviceName(0x01000099, name), kAudioHardwareBadObjectError);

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
    auto r =
        pactl({"load-module", "module-null-sink", "sink_name=acme",
               "sink_properties='device.description=\"Acme Speakers\" device.vendor.name=\"Acme Inc.\"'"});
    ASSERT_EQ(r.status, 0) << r.out;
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

TEST_F(PulseHal, DefaultOutputListenerHearsPactlOnceOnTheNotifierThread) {
    ListenerProbe& probe = newProbe();
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    ASSERT_EQ(pactl({"set-default-sink", "zentrok_audio_device"}).status, 0);
    ASSERT_TRUE(probe.waitCalls(1));
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 1);
    EXPECT_NE(probe.thread, std::this_thread::get_id());
    EXPECT_EQ(probe.objects[0], kAudioObjectSystemObject);
    EXPECT_EQ(probe.addresses[0].mSelector, kAudioHardwarePropertyDefaultOutputDevice);
    // Unrelated changes (a volume) and setting the same default again raise nothing.
    ASSERT_EQ(pactl({"set-sink-volume", "builtin_output", "40%"}).status, 0);
    ASSERT_EQ(pactl({"set-default-sink", "zentrok_audio_device"}).status, 0);
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 1);
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
}

TEST_F(PulseHal, DefaultInputListenerHearsANewSource) {
    ListenerProbe& probe = newProbe();
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Input, &ListenerProbe::proc, &probe), 0);
    ASSERT_EQ(pactl({"set-default-source", "zentrok_audio_device.monitor"}).status, 0);
    ASSERT_TRUE(probe.waitCalls(1));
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
    ListenerProbe& probe = newProbe();
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe),
              kAudioHardwareIllegalOperationError);
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    ASSERT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe),
              kAudioHardwareIllegalOperationError);
    ASSERT_EQ(pactl({"set-default-sink", "zentrok_audio_device"}).status, 0);
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 0);
}

// A listener call blocked on the remover's lock must not make the removal wait.
TEST_F(PulseHal, RemovalDoesNotWaitForACallInProgress) {
    ListenerProbe& probe = newProbe();
    std::mutex& controllerLock = probe.ownGate;  // stands for the caller's own lock
    probe.gate = &controllerLock;
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    std::unique_lock lock(controllerLock);
    ASSERT_EQ(pactl({"set-default-sink", "zentrok_audio_device"}).status, 0);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!probe.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(probe.entered);
    EXPECT_EQ(hal_->removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
    lock.unlock();
    ASSERT_TRUE(probe.waitCalls(1));
    ASSERT_EQ(pactl({"set-default-sink", "builtin_output"}).status, 0);
    ASSERT_TRUE(hal_->settle());
    EXPECT_EQ(probe.count(), 1) << "a removed listener is not called again";
}

// Each registration is its own. While the notifier is held up in an earlier listener's call for
// a change, one of two registrations of another listener is removed: once the removal has
// returned, that registration is not called, the other one is.
TEST_F(PulseHal, RemovedRegistrationIsNotCalledAfterRemovalReturned) {
    ListenerProbe& first = newProbe();
    std::mutex& gate = first.ownGate;
    first.gate = &gate;
    ListenerProbe& twice = newProbe();
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &first), 0);
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &twice), 0);
    ASSERT_EQ(hal_->addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &twice), 0);
    std::unique_lock hold(gate);
    ASSERT_EQ(pactl({"set-default-sink", "zentrok_audio_device"}).status, 0);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!first.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(first.entered);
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
    std::atomic<int> calls{0};
    std::vector<uint8_t> bytes;
    std::thread::id thread;
    uint64_t phase = 0;  // output: frames written so far

    static OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                           const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<IOProbe*>(data);
        EXPECT_EQ(out, nullptr);
        std::lock_guard lock(self->m);
        if (in && in->mNumberBuffers >= 1) {
            auto* p = static_cast<const uint8_t*>(in->mBuffers[0].mData);
            self->bytes.insert(self->bytes.end(), p, p + in->mBuffers[0].mDataByteSize);
        }
        self->thread = std::this_thread::get_id();
        ++self->calls;
        self->cv.notify_all();
        return 0;
    }
    // 1 kHz at half of full scale, 16-bit stereo at 44.1 kHz (the test daemon's sink format).
    static OSStatus tone(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<IOProbe*>(data);
        EXPECT_EQ(in, nullptr);
        auto* p = static_cast<int16_t*>(out->mBuffers[0].mData);
        size_t frames = out->mBuffers[0].mDataByteSize / 4;
        for (size_t i = 0; i < frames; ++i, ++self->phase) {
            auto v = int16_t(
                std::lround(0.5 * 32767.0 * std::sin(2 * M_PI * 1000.0 * double(self->phase) / 44100.0)));
            p[2 * i] = p[2 * i + 1] = v;
        }
        ++self->calls;
        return 0;
    }
};

struct ByteFeed {
    const std::vector<uint8_t>* data;
    size_t pos = 0;
    static OSStatus proc(AudioConverterRef, uint32_t* packets, AudioBufferList* list, void**, void* user) {
        auto* f = static_cast<ByteFeed*>(user);
        size_t n = std::min<size_t>(4096, (f->data->size() - f->pos) / 4);
        *packets = uint32_t(n);
        list->mBuffers[0].mData = const_cast<uint8_t*>(f->data->data() + f->pos);
        list->mBuffers[0].mDataByteSize = uint32_t(n * 4);
        f->pos += n * 4;
        return 0;
    }
};

// A tone played into the loopback device comes back from its input side and, converted, is
// 16 kHz mono at the same frequency and level. After stop returns, a procedure never runs again.
TEST_F(PulseHal, ToneThroughTheLoopbackDeviceAndTheConverter) {
    AudioObjectID loop = idOf("zENTROK Audio Device");
    AudioStreamBasicDescription deviceFormat{};
    ASSERT_EQ(hal_->getStreamFormat(loop, kAudioObjectPropertyScopeInput, deviceFormat), 0);
    ASSERT_EQ(deviceFormat.mBytesPerFrame, 4u);
    IOProbe player, recorder, later;
    AudioDeviceIOProcID playId = nullptr, recId = nullptr, laterId = nullptr;
    // Whatever happens below, no procedure outlives the probes it writes to.
    struct Cleanup {
        PulseAudioHardware* hal;
        AudioObjectID device;
        std::vector<AudioDeviceIOProcID*> ids;
        ~Cleanup() {
            for (auto* id : ids) {
                if (*id) hal->destroyIOProcID(device, *id);
            }
        }
    } cleanup{hal_.get(), loop, {&playId, &recId, &laterId}};
    ASSERT_EQ(hal_->createIOProcID(loop, AudioDirection::Output, &IOProbe::tone, &player, playId), 0);
    ASSERT_EQ(hal_->createIOProcID(loop, AudioDirection::Input, &IOProbe::record, &recorder, recId), 0);
    ASSERT_EQ(hal_->startIOProc(loop, recId), 0);
    ASSERT_EQ(hal_->startIOProc(loop, playId), 0);

    // Wait for 0.25 s of sound without a gap. A gap (an underrun of the player when the machine is
    // busy, as under a sanitizer) shows as a run of near-zero samples, which a 1 kHz sine at this
    // level never has; only a clean stretch is measured.
    const size_t want = 44100 / 4;  // frames
    size_t start = 0;
    auto cleanStretch = [&](const std::vector<uint8_t>& bytes, size_t& from) {
        auto* s = reinterpret_cast<const int16_t*>(bytes.data());
        size_t frames = bytes.size() / 4, run = 0, best = 0, cur = 0, curFrom = 0;
        for (size_t i = 0; i < frames; ++i) {
            if (std::abs(s[2 * i]) < 100) {
                if (++run >= 3) cur = 0, curFrom = i + 1;
                continue;
            }
            run = 0;
            if (++cur > best) best = cur, from = curFrom;
        }
        return best;
    };
    {
        std::unique_lock lock(recorder.m);
        ASSERT_TRUE(recorder.cv.wait_for(lock, 30s,
                                         [&] { return cleanStretch(recorder.bytes, start) >= want + 10; }));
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
        ASSERT_TRUE(later.cv.wait_for(lock, 10s, [&] { return later.calls >= 10; }));
    }
    EXPECT_EQ(recorder.calls, recCalls);
    EXPECT_EQ(player.calls, playCalls);
    for (auto* id : {&playId, &recId, &laterId}) {
        EXPECT_EQ(hal_->destroyIOProcID(loop, *id), 0);
    }
    EXPECT_EQ(hal_->destroyIOProcID(loop, recId), kAudioHardwareBadObjectError);
    playId = recId = laterId = nullptr;

    std::vector<uint8_t> sound(recorder.bytes.begin() + long(start * 4),
                               recorder.bytes.begin() + long((start + want) * 4));
    AudioStreamBasicDescription required = makeLinearPCMFormat(16000, 1, 16, false);
    AudioConverterRef conv = nullptr;
    ASSERT_EQ(AudioConverterNew(&deviceFormat, &required, &conv), 0);
    ByteFeed feed{&sound};
    std::vector<int16_t> out(16000);
    AudioBufferList list{1, {{1, uint32_t(out.size() * 2), out.data()}}};
    uint32_t packets = uint32_t(out.size());
    ASSERT_EQ(AudioConverterFillComplexBuffer(conv, &ByteFeed::proc, &feed, &packets, &list, nullptr), 0);
    AudioConverterDispose(conv);
    EXPECT_NEAR(double(packets), 16000 * 0.25, 2.0);

    // Frequency from zero crossings and RMS, over the middle.
    size_t a = packets / 5, b = packets - packets / 5;
    double sum = 0, first = -1, last = -1;
    int crossings = 0;
    for (size_t i = a; i < b; ++i) {
        double x = out[i] / 32768.0, prev = out[i - 1] / 32768.0;
        sum += x * x;
        if (prev < 0 && x >= 0) {
            double t = double(i - 1) + prev / (prev - x);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    ASSERT_GT(crossings, 10);
    EXPECT_NEAR(double(crossings - 1) * 16000.0 / (last - first), 1000.0, 2.0);
    EXPECT_NEAR(std::sqrt(sum / double(b - a)), 0.5 / std::sqrt(2.0), 0.01);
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
    struct Cleanup {
        PulseAudioHardware* hal;
        AudioObjectID device;
        AudioDeviceIOProcID* id;
        ~Cleanup() {
            if (*id) hal->destroyIOProcID(device, *id);
        }
    } cleanup{hal_.get(), mic, &id};
    EXPECT_EQ(hal_->startIOProc(idOf("Built-in Output"), id), kAudioHardwareBadObjectError)
        << "another device";
    ASSERT_EQ(hal_->startIOProc(mic, id), 0);
    {
        std::unique_lock lock(probe.m);
        ASSERT_TRUE(probe.cv.wait_for(lock, 10s, [&] { return probe.calls >= 3; }));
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

// A socket that accepts and never answers: calls fail after the timeout instead of hanging.
TEST(PulseHalNoServer, SilentOrMissingServerGivesErrors) {
    char tmpl[] = "/tmp/zent-mute-XXXXXX";
    std::string dir = mkdtemp(tmpl);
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
        AudioObjectID d;
        EXPECT_NE(hal.getDefaultDevice(AudioDirection::Output, d), 0);
        ListenerProbe probe;
        EXPECT_NE(hal.addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &probe), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << server;
    }
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// The server goes away: errors, not hangs; when it is back, the next request reconnects.
TEST_F(PulseHal, ReconnectsAfterTheServerRestarts) {
    PulseAudioHardware hal(PulseAudioHardware::Options{2000ms, {}});
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hal.getDevices(ids), 0);
    pid_t pid = std::stoi(server().pid());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_NE(hal.getDevices(ids), 0);
    auto r = zent::test::runCommand(
        {"/bin/bash", zent::test::sourceDir() + "/tests/support/pulse-test-daemon", "start", server().dir()});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(hal.getDevices(ids), 0);
    EXPECT_EQ(ids.size(), 3u);
}

// Listeners outlive a lost connection: once the next request has reconnected, a default or volume
// that changed while the server was away is reported (once), and later changes are heard again.
TEST_F(PulseHal, ListenersKeepWorkingAcrossAServerRestart) {
    PulseAudioHardware hal(PulseAudioHardware::Options{2000ms, {}});
    AudioObjectID loop = kAudioDeviceNotFound;
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hal.getDevices(ids), 0);
    for (auto id : ids) {
        std::string n;
        if (hal.getDeviceName(id, n) == 0 && n == "zENTROK Audio Device") loop = id;
    }
    ASSERT_NE(loop, kAudioDeviceNotFound);
    ListenerProbe& defaults = newProbe();
    ListenerProbe& volume = newProbe();
    ASSERT_EQ(hal.addDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &defaults), 0);
    ASSERT_EQ(hal.addVolumeListener(loop, kAudioObjectPropertyScopeOutput, &ListenerProbe::proc, &volume), 0);
    ASSERT_EQ(pactl({"set-default-sink", "zentrok_audio_device"}).status, 0);
    ASSERT_EQ(pactl({"set-sink-volume", "zentrok_audio_device", "30%"}).status, 0);
    ASSERT_TRUE(defaults.waitCalls(1));
    ASSERT_TRUE(volume.waitCalls(1));
    ASSERT_TRUE(hal.settle());

    // The restarted server comes back with "Built-in Output" as default and full volume.
    pid_t pid = std::stoi(server().pid());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    auto r = zent::test::runCommand(
        {"/bin/bash", zent::test::sourceDir() + "/tests/support/pulse-test-daemon", "start", server().dir()});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(hal.getDevices(ids), 0);
    ASSERT_TRUE(defaults.waitCalls(2)) << "the default changed while the server was away";
    ASSERT_TRUE(volume.waitCalls(2)) << "the volume changed while the server was away";
    ASSERT_TRUE(hal.settle());
    EXPECT_EQ(defaults.count(), 2);
    EXPECT_EQ(volume.count(), 2);

    ASSERT_EQ(pactl({"set-default-sink", "zentrok_audio_device"}).status, 0);
    ASSERT_EQ(pactl({"set-sink-volume", "zentrok_audio_device", "60%"}).status, 0);
    ASSERT_TRUE(defaults.waitCalls(3));
    ASSERT_TRUE(volume.waitCalls(3));
    ASSERT_TRUE(hal.settle());
    EXPECT_EQ(defaults.count(), 3);
    EXPECT_EQ(volume.count(), 3);
    EXPECT_EQ(hal.removeDefaultDeviceListener(AudioDirection::Output, &ListenerProbe::proc, &defaults), 0);
    EXPECT_EQ(hal.removeVolumeListener(loop, kAudioObjectPropertyScopeOutput, &ListenerProbe::proc, &volume),
              0);
}

}  // namespace
