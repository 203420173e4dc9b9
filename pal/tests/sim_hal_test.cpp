// The simulated audio hardware that other areas' unit tests drive.
#include "zent/pal/testing/sim_hal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "zent/pal/audio_converter.h"
#include "zent/pal/testing/sim_loopback_driver.h"

using namespace zent::pal;
using zent::pal::testing::SimDeviceSpec;
using zent::pal::testing::SimHal;
using zent::pal::testing::SimOp;

namespace {

// Listener that logs the object and the first address of each call. The data pointer is the Calls
// object itself, so separate objects tell separate registrations apart. Set hal before
// removeSelfOutput, because the removal goes through it.
struct Calls {
    std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> seen;
    SimHal* hal = nullptr;
    bool removeSelfOutput = false;
    static OSStatus proc(AudioObjectID object, uint32_t, const AudioObjectPropertyAddress* a, void* data) {
        auto* self = static_cast<Calls*>(data);
        self->seen.push_back({object, a[0]});
        if (self->removeSelfOutput)
            self->hal->removeDefaultDeviceListener(AudioDirection::Output, &Calls::proc, data);
        return 0;
    }
};

// Gives each test a fresh simulation with an output-only, a two-way and an input-only device. The
// numbers in a device description are input channels, output channels and sample rate, so the
// microphone has 1, 0 and 44100.
class SimHalTest : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = hal_.addDevice({"Built-in Output", "Apple Inc.", 0, 2, 48000});
        loop_ = hal_.addDevice({"zENTROK Audio Device", "Existential Audio Inc.", 2, 2, 48000});
        mic_ = hal_.addDevice({"Built-in Microphone", "", 1, 0, 44100});
        // The quiet form leaves no change queued. Tests that count pending notifications rely on
        // starting from zero.
        hal_.setDefaultQuietly(AudioDirection::Output, out_);
        hal_.setDefaultQuietly(AudioDirection::Input, mic_);
    }
    SimHal hal_;
    AudioObjectID out_, loop_, mic_;
};

TEST_F(SimHalTest, DeviceTableAndDefaults) {
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hal_.getDevices(ids), 0);
    // Devices are listed in the order they were added, which also decides who takes over when a
    // default is removed.
    EXPECT_EQ(ids, (std::vector<AudioObjectID>{out_, loop_, mic_}));
    std::string s;
    EXPECT_EQ(hal_.getDeviceName(loop_, s), 0);
    EXPECT_EQ(s, "zENTROK Audio Device");
    EXPECT_EQ(hal_.getManufacturer(mic_, s), 0);
    EXPECT_EQ(s, "");
    AudioStreamBasicDescription f{};
    ASSERT_EQ(hal_.getStreamFormat(mic_, kAudioObjectPropertyScopeInput, f), 0);
    EXPECT_EQ(f.mSampleRate, 44100.0);
    EXPECT_EQ(f.mChannelsPerFrame, 1u);
    // The microphone has no output channels, so the output side has no format to report, although
    // the device itself exists.
    EXPECT_EQ(hal_.getStreamFormat(mic_, kAudioObjectPropertyScopeOutput, f),
              kAudioHardwareUnknownPropertyError);
    // The first three are not devices. The microphone is one, but it cannot be the default output
    // and gets the same status; the default stays as it was.
    for (AudioObjectID bad : {0u, 0xFFFFFFFFu, 0x0BADu, mic_}) {
        EXPECT_EQ(hal_.setDefaultDevice(AudioDirection::Output, bad), kAudioHardwareBadObjectError) << bad;
    }
    AudioObjectID d = 0;
    ASSERT_EQ(hal_.getDefaultDevice(AudioDirection::Output, d), 0);
    EXPECT_EQ(d, out_);
}

// Every operation can be made to fail with a chosen status, once or always.
TEST_F(SimHalTest, ScriptedFailures) {
    const OSStatus bad = kAudioDeviceUnsupportedFormatError;
    hal_.failNext(SimOp::GetStreamFormat, bad);
    AudioStreamBasicDescription f{};
    EXPECT_EQ(hal_.getStreamFormat(loop_, kAudioObjectPropertyScopeInput, f), bad);
    EXPECT_EQ(hal_.getStreamFormat(loop_, kAudioObjectPropertyScopeInput, f), 0) << "failNext fails once";
    // Unlike failNext, this holds for every start until clearFailures, so both starts below fail
    // and the third works.
    hal_.failAlways(SimOp::StartIOProc, kAudioHardwareNotRunningError);
    AudioDeviceIOProcID id = nullptr;
    auto proc = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return 0; };
    ASSERT_EQ(hal_.createIOProcID(loop_, AudioDirection::Input, proc, nullptr, id), 0);
    EXPECT_EQ(hal_.startIOProc(loop_, id), kAudioHardwareNotRunningError);
    EXPECT_EQ(hal_.startIOProc(loop_, id), kAudioHardwareNotRunningError);
    hal_.clearFailures();
    EXPECT_EQ(hal_.startIOProc(loop_, id), 0);
    uint32_t size = 0;
    ASSERT_EQ(hal_.getWritableLinearPCMFormatsSize(size), 0);
    // The size is in bytes: 8 formats of 40 bytes each, 320 in total. Asking for the size and
    // fetching the list are separate operations and fail separately.
    EXPECT_EQ(size, 8u * 40u);
    hal_.failNext(SimOp::GetWritableFormatsSize, kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(hal_.getWritableLinearPCMFormatsSize(size), kAudioHardwareUnknownPropertyError);
    hal_.failNext(SimOp::GetWritableFormats, kAudioHardwareUnspecifiedError);
    std::vector<AudioStreamBasicDescription> formats;
    EXPECT_EQ(hal_.getWritableLinearPCMFormats(formats), kAudioHardwareUnspecifiedError);
    ASSERT_EQ(hal_.getWritableLinearPCMFormats(formats), 0);
    bool littleInt16 = false;
    for (const auto& w : formats) {
        // Little-endian has no flag of its own; it is the absence of the big-endian flag.
        if (w.mBitsPerChannel == 16 && !(w.mFormatFlags & kAudioFormatFlagIsBigEndian)) littleInt16 = true;
    }
    EXPECT_TRUE(littleInt16);
    auto log = hal_.callLog();
    // Two failed starts and one good one make 3, so a call is logged even when a scripted failure
    // answers it.
    EXPECT_EQ(std::count(log.begin(), log.end(), "startIOProc " + std::to_string(loop_)), 3);
}

// A failure scripted for one device leaves the same call on other devices alone, and is served
// before a failure scripted for every device.
TEST_F(SimHalTest, FailuresScriptedPerDevice) {
    const AudioScope in = kAudioObjectPropertyScopeInput, out = kAudioObjectPropertyScopeOutput;
    AudioStreamBasicDescription f{};
    // The call on the other device must neither fail nor use up the failure, which then waits for
    // the loopback device.
    hal_.failNext(SimOp::GetStreamFormat, loop_, kAudioDeviceUnsupportedFormatError);
    EXPECT_EQ(hal_.getStreamFormat(out_, out, f), 0);
    EXPECT_EQ(hal_.getStreamFormat(loop_, in, f), kAudioDeviceUnsupportedFormatError);
    EXPECT_EQ(hal_.getStreamFormat(loop_, in, f), 0);

    auto proc = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return 0; };
    // The loopback device meets its own lasting failure first, which leaves the one-time general
    // failure unspent. The output device then spends it, and its second attempt succeeds while the
    // loopback device goes on failing.
    hal_.failAlways(SimOp::CreateIOProcID, loop_, kAudioHardwareBadDeviceError);
    hal_.failNext(SimOp::CreateIOProcID, kAudioHardwareUnspecifiedError);
    AudioDeviceIOProcID id = nullptr;
    EXPECT_EQ(hal_.createIOProcID(loop_, AudioDirection::Input, proc, nullptr, id),
              kAudioHardwareBadDeviceError);
    EXPECT_EQ(hal_.createIOProcID(out_, AudioDirection::Output, proc, nullptr, id),
              kAudioHardwareUnspecifiedError)
        << "the failure for every device, once";
    ASSERT_EQ(hal_.createIOProcID(out_, AudioDirection::Output, proc, nullptr, id), 0);
    EXPECT_EQ(hal_.createIOProcID(loop_, AudioDirection::Input, proc, nullptr, id),
              kAudioHardwareBadDeviceError);
    // The last argument is the number of failures. The device that counts is the one being made
    // default, so choosing the loopback device is not affected.
    hal_.failNext(SimOp::SetDefaultDevice, out_, kAudioHardwareIllegalOperationError, 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(hal_.setDefaultDevice(AudioDirection::Output, out_), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(hal_.setDefaultDevice(AudioDirection::Output, loop_), 0);
    hal_.clearFailures();
    EXPECT_EQ(hal_.createIOProcID(loop_, AudioDirection::Input, proc, nullptr, id), 0);
}

// The converter is real code; its failures are scripted here with the status a test chooses.
TEST_F(SimHalTest, ConverterFailuresWithAChosenStatus) {
    AudioStreamBasicDescription from = makeLinearPCMFormat(48000, 2, 32, true);
    AudioStreamBasicDescription to = makeLinearPCMFormat(16000, 1, 16, false);
    // A status made up for this test shows that the scripted value is passed through as it is.
    const OSStatus chosen = OSStatus(fourCC("cnv!"));
    hal_.failNext(SimOp::ConverterNew, chosen);
    AudioConverterRef conv = nullptr;
    EXPECT_EQ(AudioConverterNew(&from, &to, &conv), chosen);
    EXPECT_EQ(conv, nullptr);
    ASSERT_EQ(AudioConverterNew(&from, &to, &conv), 0);

    // Input source for the converter: 480 silent stereo frames per request. Going from 48000 to
    // 16000 Hz divides the frame count by 3, so one request matches the 160 frames wanted. The
    // samples live in the object because the converter reads them after the callback has returned.
    struct Silence {
        float samples[2 * 480] = {};
        static OSStatus proc(AudioConverterRef, uint32_t* packets, AudioBufferList* l, void**, void* u) {
            auto* self = static_cast<Silence*>(u);
            *packets = 480;
            l->mBuffers[0].mData = self->samples;
            l->mBuffers[0].mDataByteSize = sizeof self->samples;
            return 0;
        }
    } input;
    int16_t pcm[160];
    auto fill = [&](uint32_t& packets) {
        AudioBufferList list{1, {{1, sizeof pcm, pcm}}};
        // The packet count goes both ways: space available on entry, packets produced on return.
        // It has to be set again for each call, since the scripted failure leaves it at 0.
        packets = 160;
        return AudioConverterFillComplexBuffer(conv, &Silence::proc, &input, &packets, &list, nullptr);
    };
    uint32_t packets = 0;
    hal_.failAlways(SimOp::ConverterFill, kAudioConverterErr_InvalidInputSize);
    EXPECT_EQ(fill(packets), kAudioConverterErr_InvalidInputSize);
    EXPECT_EQ(packets, 0u);
    hal_.clearFailures();
    EXPECT_EQ(fill(packets), 0);
    EXPECT_EQ(packets, 160u);
    AudioConverterDispose(conv);
    // Converter functions can be scripted through the simulation, but they are not hardware calls
    // and must not show up in its log.
    for (const auto& line : hal_.callLog()) EXPECT_EQ(line.find("AudioConverter"), std::string::npos) << line;
}

// The converter functions are free functions with no link to a SimHal object, so a lasting failure
// has to go away when the simulation that scripted it is destroyed. Otherwise it would leak into
// later tests.
TEST(SimHalConverterFailures, EndWithTheSimulation) {
    AudioStreamBasicDescription f = makeLinearPCMFormat(16000, 1, 16, false);
    AudioConverterRef conv = nullptr;
    {
        SimHal hal;
        hal.failAlways(SimOp::ConverterNew, kAudioHardwareUnspecifiedError);
        EXPECT_EQ(AudioConverterNew(&f, &f, &conv), kAudioHardwareUnspecifiedError);
    }
    ASSERT_EQ(AudioConverterNew(&f, &f, &conv), 0);
    AudioConverterDispose(conv);
}

// Decibels on the sound server's curve (60 * log10 of the scalar), as the real layer reports them.
TEST_F(SimHalTest, DecibelsFollowTheRealCurve) {
    const AudioScope out = kAudioObjectPropertyScopeOutput;
    // Worked values: 60 * log10(0.5) is -18.06, and -20 dB gives 10^(-20/60), or 0.464. Scalar 0
    // has no logarithm and reads as the floor of -96. Decibels are limited to the range -96 to 0,
    // so 0.8 becomes 0 dB and -200 becomes -96, which reads back as scalar 10^(-1.6), or 0.0251,
    // and not as 0.
    struct Case {
        VolumeKind setKind;
        float set;
        float scalar;
        float decibels;
    } cases[] = {{VolumeKind::Scalar, 0.5f, 0.5f, -18.0618f},
                 {VolumeKind::Scalar, 0.0f, 0.0f, -96.0f},
                 {VolumeKind::Decibels, -20.0f, 0.46416f, -20.0f},
                 {VolumeKind::Decibels, 0.8f, 1.0f, 0.0f},
                 {VolumeKind::Decibels, -200.0f, 0.02512f, -96.0f}};
    for (const auto& c : cases) {
        ASSERT_EQ(hal_.setVolume(loop_, out, 0, c.setKind, c.set), 0);
        // Starts at -1, outside the scalar range, so a value left unwritten cannot pass for a
        // result.
        float v = -1;
        ASSERT_EQ(hal_.getVolume(loop_, out, 0, VolumeKind::Scalar, v), 0);
        EXPECT_NEAR(v, c.scalar, 1e-4) << c.set;
        ASSERT_EQ(hal_.getVolume(loop_, out, 0, VolumeKind::Decibels, v), 0);
        EXPECT_NEAR(v, c.decibels, 1e-3) << c.set;
    }
}

// The real layer serves no call from inside an IO procedure (it runs on the server connection's
// thread); a stop from inside is refused and the procedure keeps running.
TEST_F(SimHalTest, CallsFromInsideAnIOProcedureAreRefused) {
    // Makes four calls back into the simulation from within the procedure and keeps their statuses
    // in call order: stop, destroy, read the volume, read the default device.
    struct Inside {
        SimHal* hal;
        AudioDeviceIOProcID id = nullptr;
        std::vector<OSStatus> got;
        static OSStatus proc(AudioObjectID device, const AudioTimeStamp*, const AudioBufferList*,
                             const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* data) {
            auto* self = static_cast<Inside*>(data);
            float v;
            AudioObjectID d;
            self->got.push_back(self->hal->stopIOProc(device, self->id));
            self->got.push_back(self->hal->destroyIOProcID(device, self->id));
            self->got.push_back(
                self->hal->getVolume(device, kAudioObjectPropertyScopeInput, 0, VolumeKind::Scalar, v));
            self->got.push_back(self->hal->getDefaultDevice(AudioDirection::Output, d));
            return 0;
        }
    } inside{&hal_, nullptr, {}};
    // The new id is written straight into the object, because the procedure needs it to try to
    // stop and destroy itself. It must be there before the start.
    ASSERT_EQ(hal_.createIOProcID(loop_, AudioDirection::Input, &Inside::proc, &inside, inside.id), 0);
    ASSERT_EQ(hal_.startIOProc(loop_, inside.id), 0);
    uint8_t bytes[8] = {};
    ASSERT_EQ(hal_.pushInput(loop_, bytes, 8), 1u);
    EXPECT_EQ(inside.got, std::vector<OSStatus>(4, kAudioHardwareIllegalOperationError));
    // The refused stop and destroy left no trace: the procedure still counts as running, and a
    // second push reaches it.
    EXPECT_EQ(hal_.runningIOProcs(loop_), 1u);
    EXPECT_EQ(hal_.pushInput(loop_, bytes, 8), 1u);
    ASSERT_EQ(hal_.stopIOProc(loop_, inside.id), 0) << "from outside it works";
    AudioObjectID d = 0;
    EXPECT_EQ(hal_.getDefaultDevice(AudioDirection::Output, d), 0);
}

// Removing a default device: the first remaining device of that side takes over and the listeners
// of that side hear of it; removing another device changes no default.
TEST_F(SimHalTest, RemovingTheDefaultDevicePicksAnotherAndNotifies) {
    Calls output, input;
    ASSERT_EQ(hal_.addDefaultDeviceListener(AudioDirection::Output, &Calls::proc, &output), 0);
    ASSERT_EQ(hal_.addDefaultDeviceListener(AudioDirection::Input, &Calls::proc, &input), 0);
    // The headset has both directions but is default for neither, so its removal leaves nothing to
    // deliver.
    AudioObjectID headset = hal_.addDevice({"Headset", "", 1, 2, 48000});
    hal_.removeDevice(headset);
    EXPECT_EQ(hal_.drainNotifications(), 0u) << "not a default";

    hal_.removeDevice(out_);
    // The count is of listener calls made. Only the output side changed, so the input listener
    // stays silent.
    EXPECT_EQ(hal_.drainNotifications(), 1u);
    EXPECT_EQ(output.seen.size(), 1u);
    AudioObjectID d = 0;
    ASSERT_EQ(hal_.getDefaultDevice(AudioDirection::Output, d), 0);
    EXPECT_EQ(d, loop_) << "the first remaining output device";

    hal_.removeDevice(mic_);
    EXPECT_EQ(hal_.drainNotifications(), 1u);
    EXPECT_EQ(input.seen.size(), 1u);
    ASSERT_EQ(hal_.getDefaultDevice(AudioDirection::Input, d), 0);
    EXPECT_EQ(d, loop_);

    hal_.removeDevice(loop_);  // the last device: no default on either side
    // The loopback device had become the default on both sides, so its removal gives one call to
    // each of the two listeners.
    EXPECT_EQ(hal_.drainNotifications(), 2u);
    EXPECT_EQ(hal_.getDefaultDevice(AudioDirection::Output, d), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(hal_.getDefaultDevice(AudioDirection::Input, d), kAudioHardwareUnspecifiedError);
}

// Each registration is its own: registered twice, called twice; removed once, called once. A
// listener removed by an earlier listener of the same change is not called.
TEST_F(SimHalTest, ListenerRegistrationsAndRemovalDuringDelivery) {
    Calls calls;
    ASSERT_EQ(hal_.addDefaultDeviceListener(AudioDirection::Output, &Calls::proc, &calls), 0);
    ASSERT_EQ(hal_.addDefaultDeviceListener(AudioDirection::Output, &Calls::proc, &calls), 0);
    hal_.userChangesDefault(AudioDirection::Output, loop_);
    EXPECT_EQ(hal_.drainNotifications(), 2u);
    // The two registrations are identical, and a removal takes away just one of them.
    ASSERT_EQ(hal_.removeDefaultDeviceListener(AudioDirection::Output, &Calls::proc, &calls), 0);
    hal_.userChangesDefault(AudioDirection::Output, out_);
    EXPECT_EQ(hal_.drainNotifications(), 1u);

    // Listener that removes another one while a change is being delivered. It has to be registered
    // before its victim, since listeners are called in the order of registration.
    struct Remover {
        SimHal* hal;
        void* victim;
        int calls = 0;
        static OSStatus proc(AudioObjectID, uint32_t, const AudioObjectPropertyAddress*, void* data) {
            auto* self = static_cast<Remover*>(data);
            ++self->calls;
            self->hal->removeDefaultDeviceListener(AudioDirection::Output, &Calls::proc, self->victim);
            return 0;
        }
    } remover{&hal_, &calls};
    // Clears the registration left from above, so that the victim can be added again behind the
    // remover.
    ASSERT_EQ(hal_.removeDefaultDeviceListener(AudioDirection::Output, &Calls::proc, &calls), 0);
    ASSERT_EQ(hal_.addDefaultDeviceListener(AudioDirection::Output, &Remover::proc, &remover), 0);
    ASSERT_EQ(hal_.addDefaultDeviceListener(AudioDirection::Output, &Calls::proc, &calls), 0);
    size_t before = calls.seen.size();
    hal_.userChangesDefault(AudioDirection::Output, loop_);
    // Only the remover's call is counted; the skipped victim does not add to the total. The
    // remover is then the one listener left.
    EXPECT_EQ(hal_.drainNotifications(), 1u);
    EXPECT_EQ(remover.calls, 1);
    EXPECT_EQ(calls.seen.size(), before) << "removed before its turn came";
    EXPECT_EQ(hal_.listenerCount(), 1u);
}

// Changes made through the interface are never delivered inside the call; the test drains them.
TEST_F(SimHalTest, NotificationsAreQueuedAndDrained) {
    Calls calls;
    ASSERT_EQ(hal_.addDefaultDeviceListener(AudioDirection::Output, &Calls::proc, &calls), 0);
    ASSERT_EQ(hal_.setDefaultDevice(AudioDirection::Output, loop_), 0);
    EXPECT_TRUE(calls.seen.empty());
    ASSERT_EQ(hal_.setDefaultDevice(AudioDirection::Output, loop_), 0);  // no change, nothing due
    hal_.userChangesDefault(AudioDirection::Input, out_);                // nobody listens to input
    // Pending counts queued changes, with or without a listener: one for output and one for input.
    // Draining counts calls, so the same two changes give 1.
    EXPECT_EQ(hal_.pendingNotifications(), 2u);
    EXPECT_EQ(hal_.drainNotifications(), 1u);
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(calls.seen[0].first, kAudioObjectSystemObject);
    EXPECT_EQ(calls.seen[0].second.mSelector, kAudioHardwarePropertyDefaultOutputDevice);

    // A listener that removes itself while two changes are due is called once.
    calls.hal = &hal_;
    // The first of the two changes calls the listener, which removes itself, and the second finds
    // nobody. The log grows from 1 to 2 entries, and a further removal fails because nothing is
    // registered any more.
    calls.removeSelfOutput = true;
    hal_.userChangesDefault(AudioDirection::Output, out_);
    hal_.userChangesDefault(AudioDirection::Output, loop_);
    hal_.drainNotifications();
    EXPECT_EQ(calls.seen.size(), 2u);
    EXPECT_EQ(hal_.removeDefaultDeviceListener(AudioDirection::Output, &Calls::proc, &calls),
              kAudioHardwareIllegalOperationError);

    Calls volume;
    ASSERT_EQ(hal_.addVolumeListener(loop_, kAudioObjectPropertyScopeOutput, &Calls::proc, &volume), 0);
    // 0.8 dB is limited to 0 dB, where a new device already stands, so no change is queued.
    ASSERT_EQ(hal_.setVolume(loop_, kAudioObjectPropertyScopeOutput, 0, VolumeKind::Decibels, 0.8f), 0);
    EXPECT_EQ(hal_.drainNotifications(), 0u) << "already at 0 dB: no change";
    hal_.userChangesVolume(loop_, kAudioObjectPropertyScopeOutput, 0.1f);
    EXPECT_EQ(hal_.drainNotifications(), 1u);
    ASSERT_EQ(volume.seen.size(), 1u);
    EXPECT_EQ(volume.seen[0].first, loop_);
    EXPECT_EQ(volume.seen[0].second.mSelector, kAudioHardwareServiceDeviceProperty_VirtualMainVolume);
    float v = 0;
    ASSERT_EQ(hal_.getVolume(loop_, kAudioObjectPropertyScopeOutput, 0, VolumeKind::VirtualMain, v), 0);
    EXPECT_FLOAT_EQ(v, 0.1f);
}

// Procedures for both directions: one keeps the bytes it receives, the other fills part of an
// output buffer. The byte log has no lock, so read it only when no call can be running.
struct Tap {
    std::vector<uint8_t> got;
    std::atomic<int> calls{0};
    std::mutex* gate = nullptr;
    std::atomic<bool> inside{false};
    static OSStatus in(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* l, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<Tap*>(data);
        // Set before the wait at the gate, so that a test can tell that a call is in progress and
        // blocked.
        self->inside = true;
        // The guard lives only for this statement. It makes the procedure wait until the test lets
        // go of the gate, and it does not protect the lines below.
        if (self->gate) std::lock_guard g(*self->gate);
        auto* p = static_cast<const uint8_t*>(l->mBuffers[0].mData);
        self->got.insert(self->got.end(), p, p + l->mBuffers[0].mDataByteSize);
        ++self->calls;
        return 0;
    }
    static OSStatus out(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                        AudioBufferList* l, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<Tap*>(data);
        // Fills only the first half, so the second half shows what the buffer held before the
        // call: of 16 bytes, 0 to 7 are 0x5A and 8 to 15 stay zero.
        std::memset(l->mBuffers[0].mData, 0x5A, l->mBuffers[0].mDataByteSize / 2);
        ++self->calls;
        return 0;
    }
};

TEST_F(SimHalTest, IOProceduresArePushedAndPulled) {
    Tap rec, play;
    AudioDeviceIOProcID r = nullptr, p = nullptr;
    ASSERT_EQ(hal_.createIOProcID(loop_, AudioDirection::Input, &Tap::in, &rec, r), 0);
    ASSERT_EQ(hal_.createIOProcID(out_, AudioDirection::Output, &Tap::out, &play, p), 0);
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(hal_.pushInput(loop_, bytes, 8), 0u) << "not started";
    ASSERT_EQ(hal_.startIOProc(loop_, r), 0);
    ASSERT_EQ(hal_.startIOProc(out_, p), 0);
    // The result is the number of procedures called. The call happens inside pushInput, so the
    // bytes can be compared right after it.
    EXPECT_EQ(hal_.pushInput(loop_, bytes, 8), 1u);
    EXPECT_EQ(rec.got, std::vector<uint8_t>(bytes, bytes + 8));
    auto pulled = hal_.pullOutput(out_, 16);
    ASSERT_EQ(pulled.size(), 16u);
    EXPECT_EQ(pulled[0], 0x5A);
    EXPECT_EQ(pulled[15], 0) << "the buffer is zeroed before the procedure runs";
    ASSERT_EQ(hal_.stopIOProc(loop_, r), 0);
    EXPECT_EQ(hal_.pushInput(loop_, bytes, 8), 0u);
    ASSERT_EQ(hal_.destroyIOProcID(loop_, r), 0);
    // An id is gone once destroyed; using it again is an error, not a silent success.
    EXPECT_EQ(hal_.destroyIOProcID(loop_, r), kAudioHardwareBadObjectError);
    EXPECT_EQ(hal_.ioProcCount(loop_), 0u);
}

// Stop on another thread waits for a procedure call in progress; after it returns, no call runs.
TEST_F(SimHalTest, StopWaitsForACallInProgress) {
    std::mutex gate;
    Tap rec;
    rec.gate = &gate;
    AudioDeviceIOProcID r = nullptr;
    ASSERT_EQ(hal_.createIOProcID(loop_, AudioDirection::Input, &Tap::in, &rec, r), 0);
    ASSERT_EQ(hal_.startIOProc(loop_, r), 0);
    // Taken before the pusher starts, so the procedure is certain to block at the gate.
    std::unique_lock hold(gate);
    uint8_t bytes[4] = {};
    std::thread pusher([&] { hal_.pushInput(loop_, bytes, 4); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rec.inside && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Both steps must come before FAIL leaves the function. The pusher cannot finish while the
    // gate is held, and destroying a thread that was not joined ends the program.
    if (!rec.inside) {
        hold.unlock();
        pusher.join();
        FAIL() << "the procedure was not called";
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        hal_.stopIOProc(loop_, r);
        stopped = true;
    });
    // Gives a stop that does not wait the time to return and be noticed. A slow machine cannot
    // make the check fail, because a correct stop cannot return while the gate is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped) << "stop returned while the procedure still ran";
    // Opening the gate lets the procedure finish, which in turn lets the stop return; only then
    // can both joins complete.
    hold.unlock();
    pusher.join();
    stopper.join();
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(hal_.pushInput(loop_, bytes, 4), 0u);
}

TEST(SimLoopbackDriverTest, ScriptedInstallation) {
    SimHal hal;
    zent::pal::testing::SimLoopbackDriver driver(&hal);
    driver.setInstallResult(kAudioDevicePermissionsError);
    EXPECT_FALSE(driver.isInstalled());
    // A scripted failure is returned as it is and has no effect: no device is added and the driver
    // does not count as installed.
    EXPECT_EQ(driver.install(), kAudioDevicePermissionsError);
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hal.getDevices(ids), 0);
    EXPECT_TRUE(ids.empty());
    driver.setInstallResult(0);
    EXPECT_EQ(driver.install(), 0);
    EXPECT_TRUE(driver.isInstalled());
    ASSERT_EQ(hal.getDevices(ids), 0);
    ASSERT_EQ(ids.size(), 1u);
    std::string name;
    EXPECT_EQ(hal.getDeviceName(ids[0], name), 0);
    EXPECT_EQ(name, kLoopbackDeviceName);
    EXPECT_EQ(driver.install(), 0);
    // Counts every attempt: the failed one, the one that added the device and the repeat that
    // found it there.
    EXPECT_EQ(driver.installCount(), 3);
    ASSERT_EQ(hal.getDevices(ids), 0);
    EXPECT_EQ(ids.size(), 1u) << "installing twice adds one device";
}

TEST(AudioHardwareRegistry, TestsInstallTheSimulation) {
    // The local pointer keeps the simulation alive after it is uninstalled, so its address cannot
    // be reused and the comparison below stays meaningful.
    auto sim = std::make_shared<SimHal>();
    installAudioHardware(sim);
    EXPECT_EQ(&audioHardware(), sim.get());
    installAudioHardware(nullptr);
    EXPECT_NE(&audioHardware(), sim.get());
    auto driver = std::make_shared<zent::pal::testing::SimLoopbackDriver>();
    installLoopbackDriver(driver);
    EXPECT_EQ(&loopbackDriver(), driver.get());
    // The registry is shared by the whole process, so the simulated driver must not stay behind
    // for later tests.
    installLoopbackDriver(nullptr);
}

}  // namespace
