// Small text checks and parsers shared by several deliverables.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zent::base {

// Value of one hexadecimal digit (0-9, a-f, A-F); -1 for any other character. constexpr, so that
// a parser can build a lookup table from it at compile time.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A phone number as the user types it: one or more ASCII digits 0-9 and nothing else (no sign,
// blank or length limit).
bool isPhoneNumber(std::string_view text);

// The key=value lines of a settings text, in file order (a later line with the same key is meant
// to win). A line is split at its first '='; lines without one are skipped, and so are lines whose
// first non-blank character is '#' (comments). With trimBlanks, blanks (space, tab, CR, LF) around
// the key and the value are removed; without it, key and value are kept byte for byte.
std::vector<std::pair<std::string, std::string>> parseKeyValueLines(std::string_view text, bool trimBlanks);

}  // namespace zent::base
