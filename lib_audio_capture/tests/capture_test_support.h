// Shared helpers of the capture library's unit tests: tones, a PCM and error sink for the exported
// callbacks, log capture, and a fixture with the simulated audio hardware installed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureSink.h"
#include "EnvGuard.h"
#include "TempDir.h"
#include "ToneAnalysis.h"
#include "capture_controller.h"
#include "zent/pal/audio_hardware.h"
#include "zent/pal/microphone.h"
#include "zent/pal/testing/sim_hal.h"
#include "zent/pal/testing/sim_loopback_driver.h"
#include "zent/pal/testing/sim_microphone.h"

namespace soundtap_test {

using namespace std::chrono_literals;
using zent::pal::AudioDirection;
using zent::pal::AudioObjectID;
using zent::pal::AudioStreamBasicDescription;
using zent::pal::makeLinearPCMFormat;
using zent::pal::testing::SimDeviceSpec;
using zent::pal::testing::SimHal;
using zent::pal::testing::SimOp;

constexpr double kPi = 3.14159265358979323846;

// Interleaved float32 frames of a sine on every channel.
inline std::vector<float> sineFloat(double hz, double rate, int channels, size_t frames, double amplitude,
                                    size_t firstFrame = 0) {
    std::vector<float> out(frames * size_t(channels));
    for (size_t f = 0; f < frames; ++f) {
        float v = float(amplitude * std::sin(2 * kPi * hz * double(f + firstFrame) / rate));
        for (int c = 0; c < channels; ++c) out[f * size_t(channels) + size_t(c)] = v;
    }
    return out;
}

inline std::vector<int16_t> sineS16(double hz, double rate, size_t frames, double amplitude,
                                    size_t firstFrame = 0) {
    std::vector<int16_t> out(frames);
    for (size_t f = 0; f < frames; ++f)
        out[f] =
            int16_t(std::lround(amplitude * 32767 * std::sin(2 * kPi * hz * double(f + firstFrame) / rate)));
    return out;
}

using zent::test::dominantFrequency;
using zent::test::rms;
using zent::test::toneFrequency;
using zent::test::toSamples;

// The longest stretch without silence (eight or more exact zeros in a row): a play-through
// output device plays silence between chunks that come late.
inline std::vector<float> longestSoundRun(const std::vector<float>& s) {
    size_t bestStart = 0, bestLength = 0, start = 0, zeros = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        bool end = i == s.size();
        if (!end && s[i] != 0.0f) {
            zeros = 0;
            continue;
        }
        if (!end && ++zeros < 8) continue;
        size_t stop = end ? i - std::min(zeros, i) : i + 1 - zeros;
        if (stop > start && stop - start > bestLength) {
            bestStart = start;
            bestLength = stop - start;
        }
        start = i + 1;
        if (end) break;
    }
    return std::vector<float>(s.begin() + long(bestStart), s.begin() + long(bestStart + bestLength));
}

// Collects what reaches the exported PCM and error callbacks.
using Sink = zent::test::CaptureSink;

// Log lines (standard error before the logger has a folder) and standard-output texts.
inline void startLogCapture() { testing::internal::CaptureStderr(); }
inline std::string stopLogCapture() {
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}
inline bool hasLine(const std::string& log, const std::string& tag, const std::string& text) {
    return log.find("I " + tag + " " + text + "\n") != std::string::npos;
}
inline size_t countLines(const std::string& log, const std::string& tag, const std::string& text) {
    size_t n = 0;
    std::string line = "I " + tag + " " + text + "\n";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

inline bool contains(const std::vector<std::string>& log, const std::string& line) {
    for (const auto& l : log)
        if (l == line) return true;
    return false;
}

using zent::test::ScopedEnv;
using zent::test::TempDir;

// The simulated hardware, with the devices the controller looks for: "Built-in Output" (the
// default output), the loopback "zENTROK Audio Device", "Built-in Microphone" (the default input)
// and a pair of "Headphones". Preferences go to a temporary folder.
class SimAudioTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(config_.path().empty());
        hal = std::make_shared<SimHal>();
        permission = std::make_shared<zent::pal::testing::SimMicrophonePermission>();
        permission->setStatus(zent::pal::kMicrophoneAuthorized);
        driver = std::make_shared<zent::pal::testing::SimLoopbackDriver>(hal.get());
        addDevices();
        zent::pal::installAudioHardware(hal);
        zent::pal::installMicrophonePermission(permission);
        zent::pal::installLoopbackDriver(driver);
        Sink::get().clear();
    }

    virtual void addDevices() {
        builtinOutput = hal->addDevice(outputSpec("Built-in Output"));
        SimDeviceSpec loop = outputSpec(zent::pal::kLoopbackDeviceName);
        loopback = hal->addDevice(loop);
        SimDeviceSpec micSpec;
        micSpec.name = "Built-in Microphone";
        micSpec.inputChannels = 1;
        micSpec.outputChannels = 0;
        micSpec.sampleRate = 44100;
        micSpec.inputFormat = makeLinearPCMFormat(44100, 1, 16, false);
        mic = hal->addDevice(micSpec);
        headphones = hal->addDevice(outputSpec("Headphones"));
        hal->setDefaultQuietly(AudioDirection::Output, builtinOutput);
        hal->setDefaultQuietly(AudioDirection::Input, mic);
    }

    static SimDeviceSpec outputSpec(const std::string& name) {
        SimDeviceSpec spec;
        spec.name = name;
        spec.inputChannels = 2;  // what it plays, as on a sound server's sink
        spec.outputChannels = 2;
        spec.sampleRate = 48000;
        return spec;
    }

    void TearDown() override {
        soundtap::resetCaptureControllerForTest();
        permission->joinCompletions();
        zent::pal::installAudioHardware(nullptr);
        zent::pal::installMicrophonePermission(nullptr);
        zent::pal::installLoopbackDriver(nullptr);
    }

    AudioObjectID defaultDevice(AudioDirection direction) {
        AudioObjectID id = 0;
        hal->getDefaultDevice(direction, id);
        return id;
    }

    // Pushes a tone into a device's running input procedures, in 10 ms pieces, all at once.
    void pushTone(AudioObjectID device, double seconds, double hz = 1000, double amplitude = 0.5) {
        size_t pieces = size_t(seconds * 100);
        for (size_t i = 0; i < pieces; ++i) pushPiece(device, hz, amplitude);
    }

    // Feeds a tone in 10 ms pieces, as a running device would, until the PCM callback has had
    // `bytes` bytes (a conversion pass waits for as many delivered frames as device frames it saw).
    bool feedTone(AudioObjectID device, size_t bytes, double hz = 1000, double amplitude = 0.5) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Sink::get().waitBytes(bytes, 1ms)) return true;
            pushPiece(device, hz, amplitude);
        }
        return false;
    }

    void pushPiece(AudioObjectID device, double hz, double amplitude) {
        AudioStreamBasicDescription f{};
        hal->getStreamFormat(device, zent::pal::kAudioObjectPropertyScopeInput, f);
        size_t piece = size_t(f.mSampleRate / 100);
        size_t& at = fed_[device];
        if (f.mFormatFlags & zent::pal::kAudioFormatFlagIsFloat) {
            auto s = sineFloat(hz, f.mSampleRate, int(f.mChannelsPerFrame), piece, amplitude, at);
            hal->pushInput(device, s.data(), s.size() * sizeof(float));
        } else {
            auto s = sineS16(hz, f.mSampleRate, piece, amplitude, at);
            hal->pushInput(device, s.data(), s.size() * sizeof(int16_t));
        }
        at += piece;
    }

    std::shared_ptr<SimHal> hal;
    std::shared_ptr<zent::pal::testing::SimMicrophonePermission> permission;
    std::shared_ptr<zent::pal::testing::SimLoopbackDriver> driver;
    AudioObjectID builtinOutput = 0, loopback = 0, mic = 0, headphones = 0;

private:
    std::map<AudioObjectID, size_t> fed_;  // frames fed per device, so a tone runs on without a jump
    TempDir config_;
    ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path()};
};

}  // namespace soundtap_test
