#include "network/NetworkRequest.h"

#include <curl/curl.h>

#include <atomic>

#include "network/RequestHandlerThread.h"

namespace zent::network {

namespace {

std::atomic<int> lastInitResult{CURLE_OK};
std::atomic<int (*)(long)> globalInitFunction{nullptr};

}  // namespace

NetworkRequest::NetworkRequest() : mHandler(std::make_shared<RequestHandlerThread>()) {}

NetworkRequest::~NetworkRequest() {
    // Without this wake-up an idle worker would sleep for ever as the queue's only holder.
    if (mHandler) mHandler->releaseWorker();
    mHandler.reset();
}

std::string NetworkRequest::request(RequestParams& params, bool multi) {
    (void)multi;
    std::call_once(mStarterOnce, [this] {
        mHandler->setStarterWeakPotiner(weak_from_this());
        mStarted.store(true);
    });
    auto message = std::make_shared<RequestMessage>();
    message->setResponse(std::make_shared<ResponseInfo>());
    message->setRequestParam(std::make_shared<RequestParams>(params));
    message->setMessageType(RequestMessage::HANDLER_MSG_REQUEST);
    // Without a worker the request can never run: it is reported failed here and now, so that
    // whoever waits for its report is not left waiting.
    if (!mHandler->sendMessage(message)) mHandler->failRequest(message);
    return params.getRequestUuid();
}

void NetworkRequest::cancel(const std::string& uuid) {
    auto params = std::make_shared<RequestParams>();
    params->uuid(uuid);
    auto message = std::make_shared<RequestMessage>();
    message->setRequestParam(params);
    message->setMessageType(RequestMessage::HANDLER_MSG_CANCEL);
    mHandler->cancelRequest(message);
}

void NetworkRequest::initCurl() {
    int (*globalInit)(long) = globalInitFunction.load();
    lastInitResult = globalInit ? globalInit(CURL_GLOBAL_ALL) : curl_global_init(CURL_GLOBAL_ALL);
}

int NetworkRequest::lastInitCurlResult() { return lastInitResult.load(); }

void NetworkRequest::setGlobalInitFunction(int (*globalInit)(long)) { globalInitFunction = globalInit; }

void NetworkRequest::destroyCurl() { curl_global_cleanup(); }

}  // namespace zent::network
