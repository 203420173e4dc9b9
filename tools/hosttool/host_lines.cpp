/*
 * Gives short labels to notifications and sorts typed lines into commands, keeping no state
 * between calls, so any order of calls works. On the way in, label picks words by the tag and
 * pulls the deciding field out of the JSON text with member. On the way out, parseTypedLine
 * chooses a kind from the first word and checks its argument; bad input comes back as a Refused
 * line carrying its message, and the caller carries out the rest.
 */
#include "host_lines.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

namespace hosttool {
namespace {

const char* const kKnownCommands = "/cmd TEXT, /local NAME, /invoke TYPE TEXT, /poll, /quit";

TypedLine refused(const std::string& why, bool listKnown = false) {
    TypedLine t;
    t.kind = TypedLine::Refused;
    t.refusal = "hosttool: " + why;
    if (listKnown) t.refusal += std::string(" (known: ") + kKnownCommands + "; other lines go to the device)";
    return t;
}

// "/name ARG" with a non-empty ARG: the argument, else false.
bool argumentOf(const std::string& line, const std::string& name, std::string& arg) {
    // The size test turns down "/cmd " with nothing after the space. Further spaces belong to the
    // argument: "/cmd  x" gives " x".
    if (line.compare(0, name.size() + 1, name + " ") != 0 || line.size() == name.size() + 1) return false;
    arg = line.substr(name.size() + 1);
    return true;
}

}  // namespace

std::string member(const std::string& text, const std::string& key) {
    const std::string quoted = "\"" + key + "\"";
    size_t at = text.find(quoted);
    if (at == std::string::npos) return "";
    at += quoted.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    if (at >= text.size() || text[at] != ':') return "";
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    if (at >= text.size()) return "";
    if (text[at] != '"') {
        // A bare value runs to the next comma or brace, so {"data":true} gives true; with neither,
        // it runs to the end of the text.
        size_t end = text.find_first_of(",}", at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    size_t end = text.find('"', at + 1);
    return end == std::string::npos ? "" : text.substr(at + 1, end - at - 1);
}

std::string label(const std::string& tag, const std::string& text) {
    const std::string data = member(text, "data");
    // Bare true and the string "true" both match, since member drops the quotes; a missing field
    // counts as down.
    if (tag == "hid_pipe_isWorking") return data == "true" ? "link up" : "link down";
    if (tag == "hid_opposite_isWorking") return data == "true" ? "peer ready" : "peer not ready";
    if (tag == "app_tansSrvHint") return "source hint";
    if (tag == "pc_volume_notify") return "low volume warning";
    // "default" is the description before any capture error: it is resent at every "peer ready".
    if (tag == "pc_audio_capture_error") return data == "default" ? "capture state: no error" : "capture error";
    if (tag == "onTransText") return "recognition result";
    if (tag == "onTransTranslate") return "translation result";
    if (tag == "onTransSentence") return "sentence result";
    if (tag == "tts") {
        const std::string state = member(text, "state");
        return state == "1" ? "speech starts" : state == "0" ? "speech ends" : "";
    }
    if (tag == "app_info") return "device app";
    return "";
}

TypedLine parseTypedLine(const std::string& line) {
    TypedLine t;
    if (line.empty() || line[0] != '/') {
        t.text = line;
        return t;
    }
    // Without a space, find gives npos and the whole line is the name.
    const std::string name = line.substr(0, line.find(' '));
    std::string arg;
    if (name == "/quit" || name == "/poll") {
        if (line != name) return refused(name + " takes nothing after it");
        t.kind = name == "/quit" ? TypedLine::Quit : TypedLine::Poll;
    } else if (name == "/cmd") {
        if (!argumentOf(line, name, arg)) return refused("/cmd wants a text: /cmd TEXT");
        t.kind = TypedLine::Cmd;
        t.text = arg;
    } else if (name == "/local") {
        if (!argumentOf(line, name, arg)) return refused("/local wants a command name: /local NAME");
        t.kind = TypedLine::Local;
        t.text = arg;
    } else if (name == "/invoke") {
        if (!argumentOf(line, name, arg)) return refused("/invoke wants a type: /invoke TYPE TEXT");
        const size_t space = arg.find(' ');
        const std::string type = arg.substr(0, space);
        char* end = nullptr;
        // strtol reports overflow through errno but does not clear it on success, so an older
        // error would refuse a good number.
        errno = 0;
        const long value = strtol(type.c_str(), &end, 10);
        // The empty test is needed: "/invoke  5" leaves an empty type, for which *end is already
        // '\0'. The range test keeps the cast to int below from changing the value.
        if (type.empty() || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX)
            return refused("/invoke: the type is not a whole number from " + std::to_string(INT_MIN) + " to " +
                           std::to_string(INT_MAX) + ": " + type);
        t.kind = TypedLine::Invoke;
        t.type = static_cast<int>(value);
        // "/invoke 2 a b" gives type 2 and text "a b"; "/invoke 2" is accepted with an empty text.
        t.text = space == std::string::npos ? "" : arg.substr(space + 1);
    } else {
        return refused("unknown command " + name, true);
    }
    return t;
}

}  // namespace hosttool
