// Runs a compiled desktop script file.
#pragma once

#include <string>

class AppleScriptUtils {
public:
    // True when the script ran; every failure is only false.
    static bool executeScript(std::string& path);
};
