// The logger's two calls for fuzz targets that compile logging code in directly: each line is
// formatted (so the arguments must be valid for their format) and dropped, since a run of
// millions of inputs must not write millions of lines.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "logger/logger.h"

namespace {
void formatAndDrop(const char* format, va_list ap) {
    char line[256];
    std::vsnprintf(line, sizeof line, format, ap);
}
}  // namespace

void ZENTLOG::logINFO(const std::string&, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    formatAndDrop(format, ap);
    va_end(ap);
}

void ZENTLOG::logERROR(const std::string&, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    formatAndDrop(format, ap);
    va_end(ap);
}
