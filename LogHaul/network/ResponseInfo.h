// The outcome of one transfer, filled from libcurl's transfer information when it completes.
#pragma once

#include <cstdint>
#include <string>

namespace zent::network {

class ResponseInfo {
public:
    ResponseInfo() = default;
    ~ResponseInfo() = default;

    long connectCode = 0;   // status of a proxy CONNECT
    long responseCode = 0;  // HTTP status of the last response
    // libcurl's result code of the transfer, or 2 when the transfer could not be set up.
    int64_t errorCode = 0;
    std::string effectiveUrl;
    long httpVersion = 0;
    double totalTime = 0;  // seconds
    double nameLookupTime = 0;
    double connectTime = 0;
    double appConnectTime = 0;
    double preTransferTime = 0;
    double startTransferTime = 0;
    double redirectTime = 0;
    long redirectCount = 0;
    std::string redirectUrl;
    double sizeUpload = 0;  // bytes
    double sizeDownload = 0;
    double speedUpload = 0;  // bytes per second
    double speedDownload = 0;
    long requestSize = 0;
    long headerSize = 0;
    long sslVerifyResult = 0;
    long proxySslVerifyResult = 0;
    double contentLengthDownload = 0;
    double contentLengthUpload = 0;
    std::string contentType;
    int64_t retryAfter = 0;  // seconds
    long httpAuthAvail = 0;
    long proxyAuthAvail = 0;
    long osErrno = 0;
    long numConnects = 0;
    std::string primaryIp;
    long primaryPort = 0;
    std::string localIp;
    long localPort = 0;
    std::string rtspSessionId;
    long protocol = 0;
    std::string scheme;
};

}  // namespace zent::network
