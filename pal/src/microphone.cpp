#include "zent/pal/microphone.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace zent::pal {
namespace {

class LinuxMicrophonePermission : public MicrophonePermission {
public:
    int authorizationStatus() override { return kMicrophoneAuthorized; }
    void requestAccess(std::function<void(bool)> done) override {
        // Completion comes from another thread, as callers expect; nothing to wait for here.
        std::thread([d = std::move(done)] {
            if (d) d(true);
        }).detach();
    }
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<MicrophonePermission> installed;
    LinuxMicrophonePermission system;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: completion threads may outlive main
    return *r;
}

}  // namespace

MicrophonePermission& microphonePermission() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed) return *r.installed;
    return r.system;
}

void installMicrophonePermission(std::shared_ptr<MicrophonePermission> permission) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.installed = std::move(permission);
}

}  // namespace zent::pal
