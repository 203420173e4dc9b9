// The engine's queue worker: runs queued requests one at a time on its executor and reports
// cancelled ones.
#pragma once

#include <memory>
#include <mutex>

#include "network/NetworkFunction.h"
#include "network/RequestMessage.h"
#include "network/ThreadMsgQueuePtr.h"

namespace zent::network {

class NetworkRequest;

class RequestHandlerThread : public ThreadMsgQueuePtr<RequestMessage> {
public:
    RequestHandlerThread();
    ~RequestHandlerThread();

    // Stores the starter and hands it to the executor.
    void setStarterWeakPotiner(std::weak_ptr<NetworkRequest> starter);

    void handleMessage(std::shared_ptr<RequestMessage> message) override;
    void onRemoveMessage(std::shared_ptr<RequestMessage> message) override;

    // Cancels the running request and takes a queued one with the same id off the queue.
    void cancelRequest(std::shared_ptr<RequestMessage> message);
    // Reports a request that cannot be run at all (no worker) as one that could not be set up,
    // through its onResponse on the calling thread.
    void failRequest(std::shared_ptr<RequestMessage> message);

private:
    void handleRequestMessage(std::shared_ptr<RequestMessage> message);
    void onRemoveRequestMessage(std::shared_ptr<RequestMessage> message);

    std::shared_ptr<NetworkFunction> mExecutor;
    std::mutex mCancelMutex;
    std::weak_ptr<NetworkRequest> mStarter;
    std::mutex mStarterMutex;  // the starter is set by a requesting thread, read by cancelling ones
};

}  // namespace zent::network
