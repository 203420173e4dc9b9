// System information gathered through the system probe, printed as JSON.
#pragma once

#include <string>

class PCInfo {
public:
    PCInfo();
    ~PCInfo();

    void queryPCInfo();
    std::string parseToJson();

    std::string manufacture;
    std::string model;
    std::string process;
    std::string memory;
    std::string disk;
    std::string defaultCapture;
    std::string defaultRender;
    std::string captures;
    std::string renders;
};

// A copy of text (texts are UTF-8 already).
std::string string_To_UTF8(const std::string& text);
