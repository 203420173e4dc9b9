#pragma once

namespace com::zentrok::core {

// Copy of the bytes [start, end) of a buffer of size bytes, followed by a zero byte, in a calloc
// block the caller frees; NULL (with a line on standard output) when the range is not valid.
char* subbuffer(const char* buffer, int size, int start, int end);

}  // namespace com::zentrok::core
