// Listener registrations of the audio hardware and their delivery, shared by the real layer and
// its test double so that both keep the same promises:
// - every registration is an entry of its own (the same proc and data registered twice is called
//   twice, and one removal takes one entry away);
// - whether an entry is still registered and the start of its call are decided in one step under
//   the registry's lock, the lock that removal takes: once removal has returned, no call of that
//   entry starts (a call already started may finish; removal never waits for it, so a listener may
//   block on a lock the remover holds);
// - a listener may remove itself, or others, from inside its call.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "zent/pal/audio_types.h"

namespace zent::pal::detail {

class ListenerRegistry {
public:
    void add(uint64_t key, AudioObjectPropertyListenerProc proc, void* clientData) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::make_shared<Entry>(Entry{key, proc, clientData}));
    }

    // False when no such registration exists. Takes the latest matching registration.
    bool remove(uint64_t key, AudioObjectPropertyListenerProc proc, void* clientData) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            Entry& e = **it;
            if (e.key == key && e.proc == proc && e.clientData == clientData) {
                e.removed = true;
                entries_.erase(std::next(it).base());
                return true;
            }
        }
        return false;
    }

    // Calls every entry registered for key when delivery began and still registered when its turn
    // comes. Returns the number of calls made. No lock is held during a call.
    size_t deliver(uint64_t key, AudioObjectID object, const AudioObjectPropertyAddress& address) {
        std::vector<std::shared_ptr<Entry>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& e : entries_) {
                if (e->key == key) targets.push_back(e);
            }
        }
        size_t calls = 0;
        for (const auto& e : targets) {
            std::unique_lock lock(mutex_);
            if (e->removed) continue;
            AudioObjectPropertyListenerProc proc = e->proc;
            void* data = e->clientData;
            lock.unlock();  // the call has started: a removal from here on no longer prevents it
            AudioObjectPropertyAddress a = address;
            proc(object, 1, &a, data);
            ++calls;
        }
        return calls;
    }

    size_t count() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    size_t countFor(uint64_t key) const {
        std::lock_guard lock(mutex_);
        return size_t(
            std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->key == key; }));
    }
    std::vector<uint64_t> keys() const {
        std::lock_guard lock(mutex_);
        std::vector<uint64_t> out;
        for (const auto& e : entries_) out.push_back(e->key);
        return out;
    }

private:
    struct Entry {
        uint64_t key;
        AudioObjectPropertyListenerProc proc;
        void* clientData;
        bool removed = false;  // guarded by mutex_
    };
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace zent::pal::detail
