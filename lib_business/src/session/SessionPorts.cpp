#include "SessionPorts.h"

namespace zent::session {

SessionPorts& sessionPorts() {
    // Capture and link threads may still call in while the process exits: never destroyed.
    static SessionPorts* const ports = new SessionPorts(realSessionPorts());
    return *ports;
}

}  // namespace zent::session
