/*
 * Copies a checked byte range out of a raw buffer into a new block. The copy is reached only when
 * 0 <= start < end <= size.
 */
#include "BufferUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace com::zentrok::core {

char* subbuffer(const char* buffer, int size, int start, int end) {
    if (buffer == nullptr) {
        printf("buffer is NULL\n");
        fflush(stdout);
        return nullptr;
    }
    // An empty range is refused too: start 3 with end 3 gives NULL, not an empty block.
    if (end <= start) {
        printf("start >= end\n");
        fflush(stdout);
        return nullptr;
    }
    if (start < 0 || start >= size) {
        printf("start < 0 || start >= size: %d\n", size);
        fflush(stdout);
        return nullptr;
    }
    if (end > size) {
        printf("end > size: %d\n", size);
        fflush(stdout);
        return nullptr;
    }
    const size_t count = static_cast<size_t>(end - start);
    // For [2, 5) this is 4 zeroed bytes: three to copy and the terminator.
    char* out = static_cast<char*>(calloc(count + 1, 1));
    if (out == nullptr) return nullptr;
    memcpy(out, buffer + start, count);
    return out;
}

}  // namespace com::zentrok::core
