// Runs one HTTP request at a time over libcurl (easy handle driven through a multi handle in a
// cancellable polling loop) and reports it through the request's callback bundle.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "network/RequestMessage.h"

namespace zent::network {

class NetworkRequest;

class NetworkFunction : public std::enable_shared_from_this<NetworkFunction> {
public:
    NetworkFunction();
    ~NetworkFunction();
    NetworkFunction(const NetworkFunction&) = delete;
    NetworkFunction& operator=(const NetworkFunction&) = delete;

    // Reports go out only while this facade still exists.
    void setStarterWeakPtr(std::weak_ptr<NetworkRequest> starter);

    // Runs the message's request to its end on the calling thread and reports it.
    void request(std::shared_ptr<RequestMessage> message);
    // Marks the running request cancelled when its id equals the message's request id.
    void cancel(std::shared_ptr<RequestMessage> message);

    // Copies every transfer-information item of the easy handle into the response.
    static bool fillResponse(std::shared_ptr<ResponseInfo> response, void* easyHandle);
    // 0 for success, 1 for a refused connection, 2 for anything else.
    static int getReturnCode(int curlResult);

    // Registered with libcurl; the user-data pointer is the executor.
    static unsigned long onResponseDataCallBack(char* data, unsigned long size, unsigned long count,
                                                void* executor);
    static unsigned long onHeaderDataCallBack(char* data, unsigned long size, unsigned long count,
                                              void* executor);
    static int onProgressCallBack(void* executor, double downloadTotal, double downloadNow,
                                  double uploadTotal, double uploadNow);
    static int sslctx_function(void* curlHandle, void* tlsContext, char* data);

private:
    // One request on its way through libcurl: what it asks for, where it reports, its handles.
    struct Transfer;
    enum class Sink { Body, Header };

    // The three stages of request(): options on the easy handle, the polling loop, the reports.
    // setUp returns libcurl's result of an option whose failure would loosen what the transfer
    // trusts (0 otherwise); transfer returns false when the multi interface itself failed.
    int setUp(Transfer& state);
    bool transfer(Transfer& state);
    void report(Transfer& state, bool multiFailed);
    // For a request that never reached libcurl's transfer stage.
    void reportSetupFailure(Transfer& state, int curlResult);

    // The body and the header callback: hands libcurl's bytes to the matching member.
    static unsigned long passOn(Sink sink, char* data, unsigned long length, void* executor);

    std::shared_ptr<RequestMessage> currentMessage();
    void setCurrentMessage(std::shared_ptr<RequestMessage> message);
    std::shared_ptr<NetworkRequest> starter();
    // The current message's params and bundle, when the starter still exists.
    bool reportTarget(std::shared_ptr<RequestParams>& params,
                      std::shared_ptr<INetWorkRequestCallBack>& bundle);

    std::shared_ptr<RequestMessage> mCurrentMessage;
    std::shared_ptr<std::atomic<bool>> mCancelled;
    std::shared_ptr<std::atomic<bool>> mStopped;
    std::weak_ptr<NetworkRequest> mStarter;
    std::mutex mMessageMutex;  // guards mCurrentMessage and mStarter
};

}  // namespace zent::network
