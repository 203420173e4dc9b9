// The raw layout of an SDL audio device's samples (its disk driver writes them as they are).
#pragma once

#include <SDL3/SDL.h>

#include "SoundFiles.h"

namespace zent::test {

inline RawFormat rawFormatOf(const SDL_AudioSpec& spec) {
    RawFormat f;
    f.encoding = SDL_AUDIO_ISFLOAT(spec.format)    ? "floating-point"
                 : SDL_AUDIO_ISSIGNED(spec.format) ? "signed-integer"
                                                   : "unsigned-integer";
    f.bits = static_cast<int>(SDL_AUDIO_BITSIZE(spec.format));
    f.bigEndian = SDL_AUDIO_ISBIGENDIAN(spec.format);
    f.rate = spec.freq;
    f.channels = spec.channels;
    return f;
}

}  // namespace zent::test
