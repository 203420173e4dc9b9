/*
 * Turns scenario text into the list of steps the simulator plays, or into one message about the
 * first fault. loadScenario reads the whole file into memory and hands it to parseScenario, which
 * walks it line by line: parseFlatObject splits a line into fields, then readStep checks them and
 * fills a Step. At both stages an empty text means success, and the first non-empty one ends the
 * parse. Lines do not depend on each other; only the line number and the steps gathered so far
 * carry over.
 */
#include "scenario.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <set>

namespace devsim {
namespace {

// A value as the error shows it: as written, cut short when long.
std::string shown(const JsonField& f) {
    constexpr size_t kMax = 40;
    return f.raw.size() <= kMax ? f.raw : f.raw.substr(0, kMax) + "...";
}

// A whole number written as plain digits (no sign, fraction or exponent), at most max.
bool wholeNumber(const JsonField& f, uint64_t max, uint64_t& out) {
    // An empty value gets past the digit test, but from_chars then reports an error, as it does
    // for a number beyond 64 bits. With max 255, "256" converts and fails only the last
    // comparison, leaving 256 in out, so callers use out only after true.
    if (f.kind != JsonField::Number || f.value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const char* end = f.value.data() + f.value.size();
    auto [p, ec] = std::from_chars(f.value.data(), end, out);
    return ec == std::errc() && p == end && out <= max;
}

// The checks of one line's fields; returns what is wrong, or an empty text.
std::string readStep(const std::vector<JsonField>& fields, Step& st) {
    static const std::set<std::string> known = {"at",      "type",   "text",   "hex",
                                                "pattern", "silent", "unplug", "replug_after"};
    // Duplicates are refused before anything else is decided, because find returns the first match
    // while the value loop below would let the last one win.
    std::set<std::string> seen;
    auto find = [&](const std::string& key) -> const JsonField* {
        for (const JsonField& f : fields)
            if (f.key == key) return &f;
        return nullptr;
    };
    for (const JsonField& f : fields) {
        if (!known.count(f.key)) return "unknown field \"" + f.key + "\"";
        if (!seen.insert(f.key).second) return "field \"" + f.key + "\" given twice";
    }

    // What the step is decides which fields it may carry.
    const char* kind = find("silent") ? "silent" : find("unplug") ? "unplug" : nullptr;
    // A line with both "silent" and "unplug" counts as silent, so "unplug" is the field reported
    // as not allowed.
    std::set<std::string> allowed = {"at"};
    if (kind && std::string(kind) == "silent") {
        allowed.insert("silent");
    } else if (kind) {
        allowed.insert({"unplug", "replug_after"});
    } else {
        allowed.insert({"type", "text", "hex", "pattern"});
    }
    const JsonField* payload = nullptr;
    for (const JsonField& f : fields) {
        const std::string field = "field \"" + f.key + "\": ";
        if (!allowed.count(f.key)) {
            if (kind) return field + "not allowed with \"" + kind + "\"";
            // With no kind, neither "silent" nor "unplug" is present, so the one known field that
            // can get here is "replug_after".
            return field + "only with \"unplug\"";
        }
        if (f.key == "text" || f.key == "hex" || f.key == "pattern") {
            if (payload) return field + "only one of \"text\", \"hex\" and \"pattern\"";
            payload = &f;
        }
    }

    // Values are read only once the combination of fields is accepted, so a misplaced field is
    // reported before a bad value, even one that stands earlier in the line.
    for (const JsonField& f : fields) {
        const std::string field = "field \"" + f.key + "\": ";
        uint64_t n = 0;
        if (f.key == "at" || f.key == "replug_after") {
            if (!wholeNumber(f, UINT64_MAX, n))
                return field + "not a whole number of milliseconds: " + shown(f);
            (f.key == "at" ? st.atMs : st.replugAfterMs) = n;
        } else if (f.key == "type") {
            if (!wholeNumber(f, 255, n)) return field + "not a message type from 0 to 255: " + shown(f);
            st.type = static_cast<uint8_t>(n);
        } else if (f.key == "text") {
            if (f.kind != JsonField::Text) return field + "not a text: " + shown(f);
            // The terminator counts towards the limit: a text of 65461 bytes just fits, one of
            // 65462 is refused.
            if (f.value.size() + 1 > kMaxPayload)
                return field + std::to_string(f.value.size() + 1) + " bytes with its NUL, more than " +
                       std::to_string(kMaxPayload);
            st.payload.assign(f.value.begin(), f.value.end());
            st.payload.push_back(0);  // texts travel with their terminator
        } else if (f.key == "hex") {
            if (f.kind != JsonField::Text || !fromHex(f.value, st.payload))
                return field + "not an even number of hex digits: " + shown(f);
            if (st.payload.size() > kMaxPayload)
                return field + std::to_string(st.payload.size()) + " bytes, more than " +
                       std::to_string(kMaxPayload);
        } else if (f.key == "pattern") {
            if (!wholeNumber(f, kMaxPayload, n))
                return field + "not a payload size from 0 to " + std::to_string(kMaxPayload) + ": " +
                       shown(f);
            // The bytes run 3, 10, 17 and so on; byte 36 is 255 and byte 37 wraps to 6 (262 -
            // 256).
            st.payload.resize(n);
            for (size_t i = 0; i < n; ++i) st.payload[i] = static_cast<uint8_t>(i * 7 + 3);
        } else if (f.key == "silent") {
            if (f.kind != JsonField::True && f.kind != JsonField::False)
                return field + "not true or false: " + shown(f);
            st.kind = f.kind == JsonField::True ? Step::Silent : Step::Speak;
        } else if (f.key == "unplug") {
            if (f.kind != JsonField::True) return field + "not true: " + shown(f);
            st.kind = Step::Unplug;
        }
    }
    return {};
}

}  // namespace

Scenario parseScenario(std::string_view text) {
    Scenario sc;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // A last line without a newline is still parsed; pos then equals the text's size and ends
        // the loop.
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // Skipped lines count too, so the number in an error matches the line in the file.
        ++lineNo;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') continue;
        std::vector<JsonField> fields;
        std::string err = parseFlatObject(line, fields);
        Step st;
        if (err.empty()) err = readStep(fields, st);
        if (!err.empty()) {
            // Steps already read are dropped, which keeps the promise of either a whole scenario
            // or an error.
            sc.steps.clear();
            sc.error = "line " + std::to_string(lineNo) + ": " + err;
            return sc;
        }
        // Steps stay in file order and are not sorted by time. The simulator stops at the first
        // step not yet due, so a line with an earlier time than the one before it plays right
        // after that one.
        sc.steps.push_back(std::move(st));
    }
    return sc;
}

Scenario loadScenario(const std::string& path) {
    // Plain reads: a folder opens but cannot be read (EISDIR), and that is an error like any other
    // read error, named with the system's reason.
    auto failed = [&path](int error) {
        Scenario sc;
        sc.error = "cannot read " + path + ": " + strerror(error);
        return sc;
    };
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            close(fd);
            return failed(error);
        }
    }
    close(fd);
    return parseScenario(text);
}

}  // namespace devsim
