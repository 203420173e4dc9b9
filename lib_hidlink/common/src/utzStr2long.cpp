/*
 * Parses a leading decimal number, throwing if none is found or it overflows.
 */
#include "common/utzStr2long.h"

#include <string>

namespace utz {

long long str2long(std::string text) { return std::stoll(text, nullptr, 10); }

}  // namespace utz
