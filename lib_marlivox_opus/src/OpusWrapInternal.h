// Internals of the Opus packet wrapper that its unit tests reach.
#pragma once

#include <cstddef>

#include "marlivoxOpus/marlivoxOpus.h"

namespace marlivox::detail {

// Handles come from this function (freed with std::free); tests pass one that fails to reach the
// allocation failure path.
using HandleAlloc = void* (*)(std::size_t);

int encodeInit(HandleAlloc alloc, int prefixSize, int bitRate, int sampleRate, int channels, int application,
               int frameDurationMs, int complexity, int signal, int bandwidth, int vbr, int vbrConstraint,
               int inbandFec, int dtx, int packetLossPercent, OpusEncodeHandle** handle);

int decodeInit(HandleAlloc alloc, int prefixSize, int sampleRate, int channels, int frameDurationMs,
               int complexity, int signal, int bitRate, int bandwidth, int vbr, int vbrConstraint,
               int inbandFec, int dtx, int packetLossPercent, OpusDecodeHandle** handle);

// Longest packet that a length prefix of this size can announce.
long long longestPacket(int prefixSize);

}  // namespace marlivox::detail
