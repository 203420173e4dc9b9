// Microphone permission as the desktop side asks for it. Linux has no per-application permission:
// the system implementation always answers "authorised".
#pragma once

#include <functional>
#include <memory>

namespace zent::pal {

// Status values, as the capture code compares them.
enum MicrophoneAuthorization : int {
    kMicrophoneNotDetermined = 0,
    kMicrophoneRestricted = 1,
    kMicrophoneDenied = 2,
    kMicrophoneAuthorized = 3,
};

class MicrophonePermission {
public:
    virtual ~MicrophonePermission() = default;
    virtual int authorizationStatus() = 0;
    // Asks the user; returns at once. `done(granted)` runs later on another thread, exactly once.
    virtual void requestAccess(std::function<void(bool granted)> done) = 0;
};

// The process's permission service: the system one, unless a test installed another.
MicrophonePermission& microphonePermission();
// Installs a replacement (tests); null restores the system one. The previous one must not be in use.
void installMicrophonePermission(std::shared_ptr<MicrophonePermission> permission);

}  // namespace zent::pal
