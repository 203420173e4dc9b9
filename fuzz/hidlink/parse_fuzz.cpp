// Feeds arbitrary bytes, in arbitrary chunks, to the link's frame parser.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include "link_internal.h"
#include "logger/logger.h"

// The parser logs every bad frame; the fuzzer keeps quiet.
void ZENTLOG::logINFO(const std::string&, const char*, ...) {}
void ZENTLOG::logERROR(const std::string&, const char*, ...) {}

namespace {

int checkMessage(protocol_message_t m) {
    // Every payload is readable up to its length and ends with a NUL inside the parser's copy.
    if (m.length == 0) {
        if (m.data != nullptr) abort();
        return 0;
    }
    if (m.data == nullptr || m.data[m.length] != 0) abort();
    volatile char sink = 0;
    for (int i = 0; i < m.length; ++i) sink = sink ^ m.data[i];
    return 0;
}

void ignoreError(int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static protocal_service* service = [] {
        auto* s = new protocal_service();
        s->businessProcCb.store(checkMessage);
        s->errorCb.store(ignoreError);
        return s;
    }();
    clean_protocol_data(service);
    if (size < 1) return 0;
    // The first byte picks the chunk size; the rest is the stream.
    size_t chunk = 1 + data[0] * 4;
    for (size_t pos = 1; pos < size; pos += chunk) {
        size_t n = size - pos < chunk ? size - pos : chunk;
        hidlink::parseFeed(service, data + pos, static_cast<int>(n));
    }
    return 0;
}
