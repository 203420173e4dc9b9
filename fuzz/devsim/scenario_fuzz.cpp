// Feeds arbitrary text to the simulator's scenario reader and checks what it gives back:
// - a refusal names a line that exists, keeps no steps, and is the refusal that line alone gets;
// - an accepted scenario has one step per line that is neither blank nor a comment, each the step
//   its line alone gives, every payload within one frame, and written back out as a scenario of
//   our own it reads back to the very same steps.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "scenario.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "scenario_fuzz: %s\n", what);
    abort();
}

bool sameStep(const devsim::Step& a, const devsim::Step& b) {
    return a.atMs == b.atMs && a.kind == b.kind && a.type == b.type && a.payload == b.payload &&
           a.replugAfterMs == b.replugAfterMs;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

bool skipped(std::string_view line) {
    size_t first = line.find_first_not_of(" \t\r");
    return first == std::string_view::npos || line[first] == '#';
}

// The step as a scenario line, payloads as hex.
std::string lineFor(const devsim::Step& st) {
    std::string at = "{\"at\":" + std::to_string(st.atMs);
    switch (st.kind) {
        case devsim::Step::Silent:
            return at + ",\"silent\":true}";
        case devsim::Step::Speak:
            return at + ",\"silent\":false}";
        case devsim::Step::Unplug:
            return at + ",\"unplug\":true,\"replug_after\":" + std::to_string(st.replugAfterMs) + "}";
        case devsim::Step::Send:
            break;
    }
    return at + ",\"type\":" + std::to_string(st.type) + ",\"hex\":\"" + devsim::toHex(st.payload) + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    devsim::Scenario sc = devsim::parseScenario(text);
    std::vector<std::string_view> all = lines(text);

    if (!sc.ok()) {
        if (!sc.steps.empty()) fail("a refused scenario kept steps");
        if (sc.error.rfind("line ", 0) != 0) fail("a refusal that names no line");
        size_t n = strtoul(sc.error.c_str() + 5, nullptr, 10);
        std::string prefix = "line " + std::to_string(n) + ": ";
        if (n < 1 || n > all.size() || sc.error.rfind(prefix, 0) != 0)
            fail("a refusal naming a line that is not there");
        // Every line before it was good, and the line alone is refused the same way.
        for (size_t i = 0; i + 1 < n; ++i) {
            if (!devsim::parseScenario(all[i]).ok()) fail("an earlier line was faulty already");
        }
        devsim::Scenario alone = devsim::parseScenario(all[n - 1]);
        if (alone.error != "line 1: " + sc.error.substr(prefix.size()))
            fail("the line alone is refused otherwise");
        return 0;
    }

    size_t k = 0;
    for (std::string_view line : all) {
        if (skipped(line)) continue;
        if (k >= sc.steps.size()) fail("fewer steps than step lines");
        devsim::Scenario alone = devsim::parseScenario(line);
        if (!alone.ok() || alone.steps.size() != 1 || !sameStep(alone.steps[0], sc.steps[k]))
            fail("a line alone gives another step");
        ++k;
    }
    if (k != sc.steps.size()) fail("more steps than step lines");

    std::string written;
    for (const devsim::Step& st : sc.steps) {
        if (st.payload.size() > devsim::kMaxPayload) fail("a payload larger than one frame carries");
        if (st.kind != devsim::Step::Send && !st.payload.empty())
            fail("a payload on a step that sends nothing");
        if (st.kind != devsim::Step::Unplug && st.replugAfterMs != 0)
            fail("a replug time on a step that does not unplug");
        written += lineFor(st) + "\n";
    }
    devsim::Scenario again = devsim::parseScenario(written);
    if (!again.ok() || again.steps.size() != sc.steps.size()) fail("the steps written out are not read back");
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        if (!sameStep(again.steps[i], sc.steps[i])) fail("a step written out reads back otherwise");
    }
    return 0;
}
