// Sound made and converted by the tools a user has (espeak-ng, sox), for tests that compare what a
// component played or recorded with what it was given.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Files.h"
#include "ProgramRun.h"

namespace zent::test {

// A headerless PCM file's layout, as sox names it.
struct RawFormat {
    std::string encoding;  // "signed-integer", "unsigned-integer" or "floating-point"
    int bits = 16;
    bool bigEndian = false;
    int rate = 16000;
    int channels = 1;
};

// Converts a raw file to 16 kHz mono signed 16-bit little-endian with sox.
inline ProgramRun convertTo16kMono(const std::string& in, const RawFormat& format, const std::string& out) {
    return runProgram({"sox",
                       "-t",
                       "raw",
                       "-e",
                       format.encoding,
                       "-b",
                       std::to_string(format.bits),
                       format.bigEndian ? "-B" : "-L",
                       "-r",
                       std::to_string(format.rate),
                       "-c",
                       std::to_string(format.channels),
                       in,
                       "-t",
                       "raw",
                       "-e",
                       "signed-integer",
                       "-b",
                       "16",
                       "-L",
                       "-r",
                       "16000",
                       "-c",
                       "1",
                       out});
}

// Signed 16-bit little-endian samples of raw bytes, whatever the host's byte order; an odd last
// byte is left out.
inline std::vector<int16_t> toSamples(std::string_view bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
    return s;
}
inline std::vector<int16_t> toSamples(const std::vector<char>& bytes) {
    return toSamples(std::string_view(bytes.data(), bytes.size()));
}

// Little-endian 16-bit samples of a file.
inline std::vector<int16_t> readSamples16(const std::string& path) { return toSamples(readFile(path)); }

// Real speech: espeak-ng says text, sox makes it 16 kHz mono signed 16-bit; the work files go in
// workDir. Throws when either program fails.
inline std::vector<int16_t> speech16k(const std::string& text, const std::string& workDir) {
    const std::string wav = workDir + "/speech.wav", raw = workDir + "/speech.raw";
    const ProgramRun said = runProgram({"espeak-ng", "-v", "en", "-s", "160", "-w", wav, text});
    if (!said.exitedWith(0)) throw std::runtime_error("espeak-ng: " + said.describe());
    const ProgramRun converted = runProgram(
        {"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw});
    if (!converted.exitedWith(0)) throw std::runtime_error("sox: " + converted.describe());
    return readSamples16(raw);
}

}  // namespace zent::test
