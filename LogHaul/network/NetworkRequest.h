// The HTTP engine's entry point: queue requests, cancel them by id. Requests run one at a time,
// newest first, on one worker thread started by the first request; their callbacks run there.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "network/RequestMessage.h"
#include "network/RequestParams.h"
#include "network/ResponseInfo.h"

namespace zent::network {

class RequestHandlerThread;

// Must be owned through a shared pointer: the engine reports only while its starter exists.
class NetworkRequest : public std::enable_shared_from_this<NetworkRequest> {
public:
    NetworkRequest();
    // Lets the worker end: queued requests are discarded and a running one finishes silently.
    ~NetworkRequest();
    NetworkRequest(const NetworkRequest&) = delete;
    NetworkRequest& operator=(const NetworkRequest&) = delete;

    // Queues a copy of params and returns its id at once. A request whose id is already queued is
    // dropped without any report. multi has no effect: every request runs on the one worker.
    // When the worker cannot be started, the request's onResponse runs before this returns, on
    // the calling thread, with errorCode 2 (a request that could not be set up).
    std::string request(RequestParams& params, bool multi);
    // Cancels the queued and the running request with this id, if any.
    void cancel(const std::string& uuid);

    // libcurl's process-wide set-up and clean-up.
    static void initCurl();
    static void destroyCurl();
    // The result (a libcurl code, 0 for success) of the latest initCurl; 0 before the first.
    static int lastInitCurlResult();
    // The set-up call initCurl makes, for tests of its failure; null restores curl_global_init.
    static void setGlobalInitFunction(int (*globalInit)(long flags));

private:
    std::shared_ptr<RequestHandlerThread> mHandler;
    std::atomic<bool> mStarted{false};
    std::once_flag mStarterOnce;
};

}  // namespace zent::network
