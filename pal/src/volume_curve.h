// The volume scale of the layer, shared by the real layer and its test double. A scalar of 1 is
// the server's 100 %; decibels follow the sound server's software volume curve (cubic: a scalar s
// is 60 * log10(s) dB), clamped to [-96 dB, 0 dB]; volumes are kept in the server's 1/65536 steps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zent::pal::detail {

inline constexpr uint32_t kVolumeNorm = 0x10000;

inline uint32_t volumeFromScalar(float s) {
    return uint32_t(std::lround(double(std::clamp(s, 0.0f, 1.0f)) * kVolumeNorm));
}
inline float scalarFromVolume(uint32_t v) { return std::clamp(float(double(v) / kVolumeNorm), 0.0f, 1.0f); }
inline float decibelsFromVolume(uint32_t v) {
    if (v == 0) return -96.0f;
    double db = 60.0 * std::log10(double(v) / kVolumeNorm);
    return std::clamp(float(db), -96.0f, 0.0f);
}
inline uint32_t volumeFromDecibels(float db) {
    db = std::clamp(db, -96.0f, 0.0f);
    return uint32_t(std::lround(std::pow(10.0, double(db) / 60.0) * kVolumeNorm));
}

inline float decibelsFromScalar(float s) {
    if (!(s > 0.0f)) return -96.0f;
    return std::clamp(float(60.0 * std::log10(double(s))), -96.0f, 0.0f);
}
inline float scalarFromDecibels(float db) {
    db = std::clamp(db, -96.0f, 0.0f);
    return float(std::pow(10.0, double(db) / 60.0));
}

}  // namespace zent::pal::detail
