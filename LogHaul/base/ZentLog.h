// The log upload library's own logging entries: they write nothing (the library keeps no log
// of its own, and the console's standard output belongs to its dialogue).
#pragma once

#include <string>

class ZENTLOG {
public:
    static void logINFO(const std::string& tag, const char* format, ...);
    static void logWARNING(const std::string& tag, const char* format, ...);
    static void logERROR(const std::string& tag, const char* format, ...);
};
