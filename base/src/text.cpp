/*
 * Checks phone numbers and splits settings text in a single pass over views of the caller's text,
 * copying only the keys and values it returns.
 */
#include "zent/base/text.h"

namespace zent::base {
namespace {

// The carriage return counts as a blank, so trimming also cleans lines that end in CR LF.
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view s) {
    const size_t begin = s.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) return {};
    // The last search cannot fail, since begin has already found a non-blank character.
    return s.substr(begin, s.find_last_not_of(kBlanks) - begin + 1);
}

}  // namespace

bool isPhoneNumber(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> parseKeyValueLines(std::string_view text, bool trimBlanks) {
    std::vector<std::pair<std::string, std::string>> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Without a final line feed, pos becomes size + 1, which ends the loop.
        pos = end + 1;
        const size_t first = line.find_first_not_of(kBlanks);
        if (first != std::string_view::npos && line[first] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        if (trimBlanks) {
            key = trim(key);
            value = trim(value);
        }
        lines.emplace_back(std::string(key), std::string(value));
    }
    return lines;
}

}  // namespace zent::base
