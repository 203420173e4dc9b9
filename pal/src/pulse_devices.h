// How the PulseAudio layer's device table describes a device, and the format streams use for it.
// The table itself (and its ids) belongs to PulseAudioHardware::Impl; its stream IO reads devices
// through these types only. Both are views into the table: valid while the main loop lock is held
// and the table is not changed.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

#include "zent/pal/audio_hardware.h"

namespace zent::pal::detail {

// The format streams use for a device: its own when it is linear PCM we handle, else float32.
inline pa_sample_format_t streamSampleFormat(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return f;
        default:
            return PA_SAMPLE_FLOAT32LE;
    }
}

inline AudioStreamBasicDescription formatForSpec(const pa_sample_spec& spec) {
    pa_sample_format_t f = streamSampleFormat(spec.format);
    bool big =
        f == PA_SAMPLE_S16BE || f == PA_SAMPLE_S24BE || f == PA_SAMPLE_S32BE || f == PA_SAMPLE_FLOAT32BE;
    bool isFloat = f == PA_SAMPLE_FLOAT32LE || f == PA_SAMPLE_FLOAT32BE;
    uint32_t bits = (f == PA_SAMPLE_S16LE || f == PA_SAMPLE_S16BE)   ? 16
                    : (f == PA_SAMPLE_S24LE || f == PA_SAMPLE_S24BE) ? 24
                                                                     : 32;
    return makeLinearPCMFormat(spec.rate, spec.channels, bits, isFloat, big);
}

// What the table keeps of a sink or a source.
struct Node {
    uint32_t index = PA_INVALID_INDEX;
    std::string name, description, vendor, driver;
    bool suspended = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
    pa_cvolume volume{};
    uint32_t monitorSource = PA_INVALID_INDEX;  // sinks: their monitor
    uint32_t monitorOfSink = PA_INVALID_INDEX;  // sources: the sink they monitor
};

// A device as callers see it: a sink (with its monitor as input side) or an input-only source.
struct Device {
    AudioObjectID id = 0;
    bool isSink = false;
    const Node* node = nullptr;   // the sink, or the source
    const Node* input = nullptr;  // the monitor of the sink, or the source; null when unknown
    const std::string& outputName() const { return node->name; }
};

}  // namespace zent::pal::detail
