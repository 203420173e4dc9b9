/*
 * Reads a text file one line per call through the caller's stream, which keeps the position
 * between calls and is opened on first use.
 */
#include "common/FileLines.h"

#include <fstream>
#include <string>

std::string getStingFromTxtByLine(const char* path, std::ifstream& stream, bool* ok) {
    if (!stream.is_open() && path != nullptr) stream.open(path, std::ios::in);
    if (!stream.is_open()) {
        if (ok) *ok = false;
        return std::string();
    }
    std::string line;
    bool good = static_cast<bool>(std::getline(stream, line));
    // CRLF files: "ab\r" comes back as "ab".
    if (good && !line.empty() && line.back() == '\r') line.pop_back();
    if (ok) *ok = good;
    return line;
}
