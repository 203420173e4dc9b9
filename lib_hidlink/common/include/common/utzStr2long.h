// The one utz helper that throws: not every copy of the common utilities carries it.
#pragma once

#include <string>

#include "common/common_export.h"

namespace utz {

// Base-10 text to a signed 64-bit number; throws std::invalid_argument or std::out_of_range as
// std::stoll does.
ZENT_COMMON_API long long str2long(std::string text);

}  // namespace utz
