// Helpers for the HTTP engine's tests: a recorder of every callback and small process helpers.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/NetworkRequest.h"

namespace zent::network::test {

using namespace std::chrono_literals;

// Collects what the engine reports, keyed by request id, and lets a test wait for it.
class Recorder {
public:
    struct Event {
        std::string uuid;
        std::thread::id thread;
        std::shared_ptr<ResponseInfo> response;  // onResponse only
    };
    struct Progress {
        int now, total;
    };

    INetWorkRequestCallBack bundle(bool withProgress = false) {
        INetWorkRequestCallBack b;
        b.onHeaderData = [this](char* data, unsigned long length, std::shared_ptr<RequestParams> p) {
            std::lock_guard<std::mutex> lock(mMutex);
            headers[p->getRequestUuid()].append(data, length);
        };
        b.onResponseData = [this](char* data, unsigned long length, std::shared_ptr<RequestParams> p) {
            std::lock_guard<std::mutex> lock(mMutex);
            bodies[p->getRequestUuid()].append(data, length);
        };
        if (withProgress) {
            b.onDownloadProgress = [this](int now, int total, std::shared_ptr<RequestParams> p) {
                std::lock_guard<std::mutex> lock(mMutex);
                download[p->getRequestUuid()].push_back({now, total});
            };
            b.onUploadProgress = [this](int now, int total, std::shared_ptr<RequestParams> p) {
                std::lock_guard<std::mutex> lock(mMutex);
                upload[p->getRequestUuid()].push_back({now, total});
            };
        }
        b.onResponse = [this](std::shared_ptr<ResponseInfo> r, std::shared_ptr<RequestParams> p) {
            std::lock_guard<std::mutex> lock(mMutex);
            responses.push_back({p->getRequestUuid(), std::this_thread::get_id(), r});
            mCond.notify_all();
        };
        b.onRequestRemoved = [this](std::shared_ptr<RequestParams> p) {
            std::lock_guard<std::mutex> lock(mMutex);
            removed.push_back({p->getRequestUuid(), std::this_thread::get_id(), nullptr});
            mCond.notify_all();
        };
        return b;
    }

    bool waitResponses(size_t count, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [&] { return responses.size() >= count; });
    }
    bool waitRemoved(size_t count, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [&] { return removed.size() >= count; });
    }
    // Waits until this id has been reported at all, by onResponse or by onRequestRemoved.
    bool waitReported(const std::string& uuid, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, timeout, [&] { return reportsLocked(uuid) > 0; });
    }
    // How often this id has been reported, by either member.
    size_t reports(const std::string& uuid) {
        std::lock_guard<std::mutex> lock(mMutex);
        return reportsLocked(uuid);
    }
    // The response reported for this id (waits for it).
    Event response(const std::string& uuid, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mMutex);
        Event found{};
        mCond.wait_for(lock, timeout, [&] {
            for (const auto& e : responses) {
                if (e.uuid == uuid) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::string> responseOrder() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> ids;
        for (const auto& e : responses) ids.push_back(e.uuid);
        return ids;
    }
    template <class F>
    auto locked(F f) {
        std::lock_guard<std::mutex> lock(mMutex);
        return f(*this);
    }

    std::vector<Event> responses;
    std::vector<Event> removed;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::vector<Progress>> download;
    std::map<std::string, std::vector<Progress>> upload;

private:
    size_t reportsLocked(const std::string& uuid) const {
        size_t count = 0;
        for (const auto& e : responses) count += e.uuid == uuid;
        for (const auto& e : removed) count += e.uuid == uuid;
        return count;
    }

    std::mutex mMutex;
    std::condition_variable mCond;
};

// Threads of this process right now.
// The ids of this process's threads. Tests compare sets taken before and after, so that a thread
// of an earlier test still on its way out (a worker released at its end) counts for nothing.
inline std::set<long> threadIds() {
    std::set<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ids.insert(strtol(entry->d_name, nullptr, 10));
        }
        closedir(dir);
    }
    return ids;
}

// The threads alive now that were not in `before`.
inline std::set<long> threadsSince(const std::set<long>& before) {
    std::set<long> added;
    for (long id : threadIds()) {
        if (before.count(id) == 0) added.insert(id);
    }
    return added;
}

// Waits until no thread started since `before` is alive.
inline bool waitThreadsSinceGone(const std::set<long>& before, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (threadsSince(before).empty()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return threadsSince(before).empty();
}

}  // namespace zent::network::test
