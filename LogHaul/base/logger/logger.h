// What the library's copy of the common utilities logs through in place of the logging framework:
// the library's own entries, which write nothing.
#pragma once

#include "ZentLog.h"
