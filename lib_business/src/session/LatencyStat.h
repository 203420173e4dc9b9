// Latency diagnostics: what the device message dispatcher calls besides the exported functions.
#pragma once

namespace zent::session {

// A translation session starts ("onTransStart"): recognition delays are measured from now on.
// The translation measurement is left as it is.
void markTransStart();

}  // namespace zent::session
