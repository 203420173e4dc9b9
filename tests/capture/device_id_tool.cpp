// Prints the id the platform layer gives the audio device of that name (a process of its own, so
// that a test never runs a second sound-server client beside the library's).
#include <cstdio>
#include <string>
#include <vector>

#include "zent/pal/pulse_audio_hardware.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    zent::pal::PulseAudioHardware hw;
    std::vector<zent::pal::AudioObjectID> ids;
    if (hw.getDevices(ids) != 0) return 1;
    for (auto id : ids) {
        std::string name;
        if (hw.getDeviceName(id, name) == 0 && name == argv[1]) {
            std::printf("%u\n", id);
            return 0;
        }
    }
    return 1;
}
