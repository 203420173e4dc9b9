// The logging framework that the session libraries write their log through.
#pragma once

#include <string>

#define ZENT_LOGGER_API __attribute__((visibility("default")))

namespace com::zentrok::log {

// Starts writing log files into logFolder (created when missing). Returns true when file logging
// is on; a second call keeps the first folder and returns true.
ZENT_LOGGER_API bool initLogger(const std::string& applicationName, const std::string& logFolder);

// Remembers the device's serial number; it is written into the log once per distinct value.
ZENT_LOGGER_API void saveSN(std::string serialNumber);

}  // namespace com::zentrok::log

class ZENT_LOGGER_API ZENTLOG {
public:
    // printf-style; safe from any thread and before initLogger (lines then go to standard error).
    static void logINFO(const std::string& tag, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static void logERROR(const std::string& tag, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
};
