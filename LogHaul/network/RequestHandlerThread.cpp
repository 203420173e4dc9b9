/*
 * Feeds queued requests to a single executor on the inherited worker thread, and turns a cancelled
 * or unrunnable request into a call on that request's own callback bundle. A run message travels
 * from the queue through handleMessage to the executor, while cancelRequest and failRequest work
 * directly on the calling thread. Both reporting paths stay silent while no live starter is known,
 * so the starter has to be set before they can report anything.
 */
#include "network/RequestHandlerThread.h"

#include <curl/curl.h>

namespace zent::network {

RequestHandlerThread::RequestHandlerThread() : mExecutor(std::make_shared<NetworkFunction>()) {}

// Runs when no request does: the worker holds this object for as long as it runs one. The
// executor's stop flags are thus a last guard, never what ends a transfer here.
RequestHandlerThread::~RequestHandlerThread() {
    // Requests still queued are dropped without onRequestRemoved, since removeAllMessage reports
    // nothing.
    removeAllMessage();
    mExecutor.reset();
}

void RequestHandlerThread::setStarterWeakPotiner(std::weak_ptr<NetworkRequest> starter) {
    {
        std::lock_guard<std::mutex> lock(mStarterMutex);
        mStarter = starter;
    }
    // The member took a copy above, so the original can be moved here; the executor is called with
    // mStarterMutex already released.
    if (mExecutor) mExecutor->setStarterWeakPtr(std::move(starter));
}

void RequestHandlerThread::handleMessage(std::shared_ptr<RequestMessage> message) {
    handleRequestMessage(std::move(message));
}

void RequestHandlerThread::handleRequestMessage(std::shared_ptr<RequestMessage> message) {
    if (!mExecutor || !message) return;
    // Cancel messages and messages whose kind was never set end here without a callback.
    if (message->getMessageType() != RequestMessage::HANDLER_MSG_REQUEST) return;
    mExecutor->request(std::move(message));
}

void RequestHandlerThread::onRemoveMessage(std::shared_ptr<RequestMessage> message) {
    onRemoveRequestMessage(std::move(message));
}

void RequestHandlerThread::onRemoveRequestMessage(std::shared_ptr<RequestMessage> message) {
    if (!message) return;
    bool starterExists;
    {
        // The lock covers only this look at the starter. Held during the callback, it would
        // deadlock a callback that cancels another request, because std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(mStarterMutex);
        starterExists = !mStarter.expired();
    }
    if (!starterExists) return;
    std::shared_ptr<RequestParams> params = message->getRequestParam();
    if (!params) return;
    std::shared_ptr<INetWorkRequestCallBack> bundle = params->getRequestCallbackPtr();
    if (bundle && bundle->onRequestRemoved) bundle->onRequestRemoved(params);
}

void RequestHandlerThread::cancelRequest(std::shared_ptr<RequestMessage> message) {
    if (!mExecutor || !message) return;
    std::shared_ptr<RequestMessage> removed;
    {
        // Concurrent cancellers go through stop and take as one step. takeMessage locks the
        // queue's mMutex inside this lock, so code holding mMutex must not call cancelRequest.
        std::lock_guard<std::mutex> lock(mCancelMutex);
        mExecutor->cancel(message);
        removed = takeMessage(message);
    }
    // Reported with the removed request's own params, after both locks are released.
    if (removed) onRemoveMessage(removed);
}

void RequestHandlerThread::failRequest(std::shared_ptr<RequestMessage> message) {
    if (!message) return;
    bool starterExists;
    {
        std::lock_guard<std::mutex> lock(mStarterMutex);
        starterExists = !mStarter.expired();
    }
    std::shared_ptr<RequestParams> params = message->getRequestParam();
    std::shared_ptr<ResponseInfo> response = message->getResponse();
    if (!starterExists || !params || !response) return;
    // The request's flag picks between libcurl's raw code, 2 for CURLE_FAILED_INIT, and the value
    // getReturnCode maps it to.
    response->errorCode = params->getRequestNeedThirdParyErrorCode()
                              ? CURLE_FAILED_INIT
                              : NetworkFunction::getReturnCode(CURLE_FAILED_INIT);
    std::shared_ptr<INetWorkRequestCallBack> bundle = params->getRequestCallbackPtr();
    if (bundle && bundle->onResponse) bundle->onResponse(response, params);
}

}  // namespace zent::network
