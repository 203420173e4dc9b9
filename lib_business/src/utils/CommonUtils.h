// Time, sleep and wide-text helpers of the session library.
#pragma once

#include <cstdint>
#include <string>

// Local time now as "%Y-%m-%d %H-%M" (history file names: no colon).
std::string getCurTime();
// Local time now as "%Y-%m-%d %H:%M" (transcript title lines).
std::string getCurTimeNormal();
int64_t currentTimeMillis();
void sleepMilli(long milliseconds);
// UTF-8 <-> wide text, whatever the process's locale; text that is not valid UTF-8 (or a wide
// text that holds no Unicode scalar value) converts to an empty result. Both stop at a first NUL.
std::wstring string2wstring(std::string text);
std::string wstring2string(std::wstring& text);
