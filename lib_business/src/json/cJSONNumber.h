// Reading the numbers of the JSON tree; used by its parser and stays inside the library.
#pragma once

#include "cJSON.h"

namespace cjson_internal {

inline bool isDigit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// Reads the number whose text starts at p (a minus sign or a digit) into item: its type, sign and
// both values. Returns the position after the number's text.
const char* parseNumber(cJSON* item, const char* p);

}  // namespace cjson_internal
