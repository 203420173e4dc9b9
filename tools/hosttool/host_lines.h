// hosttool's reading of lines: the labels it puts after notifications, and the typed lines it takes.
#pragma once

#include <string>

namespace hosttool {

// The value of a member "key" of a JSON text, found by a plain search (enough to label a line; the
// text is shown whole anyway): a string's characters as written, another value's text.
std::string member(const std::string& text, const std::string& key);

// What a notification means in a few words ("link up", "capture state: no error"), or an empty
// text for one that has no label.
std::string label(const std::string& tag, const std::string& text);

// One typed line. Only plain lines and /cmd reach the device; the other commands stay in the host.
struct TypedLine {
    enum Kind { Text, Cmd, Local, Invoke, Poll, Quit, Refused } kind = Text;
    std::string text;     // the text sent or invoked, or the local command's name
    int type = 0;         // /invoke's message type
    std::string refusal;  // for Refused: what to tell the user
};

TypedLine parseTypedLine(const std::string& line);

}  // namespace hosttool
