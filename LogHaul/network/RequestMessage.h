// The unit the engine's queue carries: the engine's copy of a request, the record that receives its
// outcome and what to do with it.
#pragma once

#include <cstdint>
#include <memory>

#include "network/RequestParams.h"
#include "network/ResponseInfo.h"

namespace zent::network {

class RequestMessage {
public:
    enum HANDLER_MSG_TYPE : int32_t {
        HANDLER_MSG_REQUEST = 0,  // run the request
        HANDLER_MSG_CANCEL = 2,   // cancel the request with this id
    };

    RequestMessage() = default;

    void setRequestParam(std::shared_ptr<RequestParams> params) { mParams = std::move(params); }
    std::shared_ptr<RequestParams> getRequestParam() const { return mParams; }
    void setResponse(std::shared_ptr<ResponseInfo> response) { mResponse = std::move(response); }
    std::shared_ptr<ResponseInfo> getResponse() const { return mResponse; }
    void setMessageType(HANDLER_MSG_TYPE type) { mType = type; }
    HANDLER_MSG_TYPE getMessageType() const { return mType; }

    // Two messages are the same request when their request ids are equal byte for byte.
    bool operator==(const RequestMessage& other) const;

private:
    std::shared_ptr<RequestParams> mParams;
    std::shared_ptr<ResponseInfo> mResponse;
    // Until the builder sets a kind the message is neither run nor treated as a cancellation.
    HANDLER_MSG_TYPE mType = static_cast<HANDLER_MSG_TYPE>(1);
};

}  // namespace zent::network
