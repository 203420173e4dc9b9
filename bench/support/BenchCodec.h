// What more than one benchmark compares against: libopus set up as the device's uplink encoder
// (16 kHz mono, 16 kbit/s constant, wideband, complexity 0), and the real-time-factor counter.
#pragma once

#include <benchmark/benchmark.h>
#include <opus/opus.h>

namespace benchcodec {

// libopus called directly, with the settings the uplink gives its encoder.
inline OpusEncoder* directEncoder() {
    int err = 0;
    OpusEncoder* e = opus_encoder_create(16000, 1, 2049, &err);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(16000));
    opus_encoder_ctl(e, OPUS_SET_BANDWIDTH(1103));
    opus_encoder_ctl(e, OPUS_SET_VBR(0));
    opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(0));
    opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(0));
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(0));
    opus_encoder_ctl(e, OPUS_SET_DTX(0));
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0));
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(3001));
    return e;
}

// Counter "rtf": CPU seconds per second of audio, for a benchmark whose iterations are one second.
inline void setRtf(benchmark::State& state) {
    state.counters["rtf"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace benchcodec
