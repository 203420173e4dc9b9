// Scripted converter failures for tests (set by the simulated hardware of the testing library).
#pragma once

#include "zent/pal/audio_types.h"

namespace zent::pal::detail {

enum class ConverterCall { New, Fill };
// Returns the status the call fails with, or 0 to let it run. Null: no faults.
using ConverterFaultHook = OSStatus (*)(ConverterCall call);
void setConverterFaultHook(ConverterFaultHook hook);

}  // namespace zent::pal::detail
