// The request record a caller fills with fluent setters, and the bundle of callables through which
// the engine reports that request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zent::network {

class RequestParams;
class ResponseInfo;

// Six optional callables; the engine skips an empty one. Every member receives the engine's own
// copy of the request, so a caller recognises its request by getRequestUuid().
class INetWorkRequestCallBack {
public:
    INetWorkRequestCallBack() = default;
    INetWorkRequestCallBack(const INetWorkRequestCallBack&) = default;
    INetWorkRequestCallBack& operator=(const INetWorkRequestCallBack&) = default;
    ~INetWorkRequestCallBack() = default;

    // Response header bytes as libcurl hands them over, not terminated.
    std::function<void(char* data, unsigned long length, std::shared_ptr<RequestParams> params)> onHeaderData;
    // A chunk of the response body, not terminated; valid only during the call.
    std::function<void(char* data, unsigned long length, std::shared_ptr<RequestParams> params)>
        onResponseData;
    std::function<void(int now, int total, std::shared_ptr<RequestParams> params)> onDownloadProgress;
    std::function<void(int now, int total, std::shared_ptr<RequestParams> params)> onUploadProgress;
    // The transfer finished (successfully or not) or could not be set up.
    std::function<void(std::shared_ptr<ResponseInfo> response, std::shared_ptr<RequestParams> params)>
        onResponse;
    // The request was cancelled: taken off the queue, or stopped while running.
    std::function<void(std::shared_ptr<RequestParams> params)> onRequestRemoved;
};

// One HTTP request. The record owns its strings, header map and its share of the callback bundle;
// it never owns the body, which the caller keeps alive while the request may still run.
class RequestParams {
public:
    // What getRequestType() holds; any other value runs as a GET.
    enum REQUEST_TYPE : int {
        REQUEST_GET = 0,
        REQUEST_POST = 1,
        REQUEST_PUT = 2,
    };

    RequestParams() = default;
    RequestParams(const RequestParams&) = default;
    RequestParams& operator=(const RequestParams&) = default;
    ~RequestParams() = default;

    RequestParams& url(const std::string& value);
    RequestParams& startRange(long long value);
    RequestParams& endRange(long long value);
    // Replaces any earlier map with a copy of this one.
    RequestParams& header(const std::map<std::string, std::string>& value);
    RequestParams& timeOut(int seconds);
    RequestParams& connectTimeOut(int seconds);
    RequestParams& lowSpeedLimit(long bytesPerSecond);
    RequestParams& lowSpeedTime(long seconds);
    RequestParams& needProgress(bool value);
    RequestParams& needVerbose(bool value);
    RequestParams& needThirdParyErrorCode(bool value);
    RequestParams& needCert(bool value);
    RequestParams& uuid(const std::string& value);
    RequestParams& certPath(const std::string& value);
    RequestParams& certConent(const std::string& value);
    RequestParams& privateKeyConent(const std::string& value);
    RequestParams& SSLCertType(const std::string& value);
    RequestParams& SSLCertPath(const std::string& value);
    RequestParams& SSLCertPassword(const std::string& value);
    RequestParams& SSLKey(const std::string& value);
    RequestParams& SSLKeyType(const std::string& value);
    RequestParams& SSLKeyPassword(const std::string& value);

    // POST (type 1) / PUT (type 2) with a body that is referenced, not copied.
    RequestParams& post(char* data, unsigned long length);
    RequestParams& put(char* data, unsigned long length);
    // GET (type 0); the body fields stay as they are.
    RequestParams& get();

    // Stores a new shared copy of the bundle: later changes to the caller's bundle are not seen.
    RequestParams& callback(const INetWorkRequestCallBack& value);

    const std::string& getRequestUrl() const { return mUrl; }
    long long getRequestStartRange() const { return mStartRange; }
    long long getRequestEndRange() const { return mEndRange; }
    const std::map<std::string, std::string>& getRequestHeader() const { return mHeader; }
    char* getRequestData() const { return mData; }
    unsigned long getRequestDataSize() const { return mDataSize; }
    int getRequestTimeOut() const { return mTimeOut; }
    int getRequestConnectTimeOut() const { return mConnectTimeOut; }
    long getRequestLowSpeedTime() const { return mLowSpeedTime; }
    long getmRequestLowSpeedLimit() const { return mLowSpeedLimit; }
    bool getRequestNeedProgress() const { return mNeedProgress; }
    // One of REQUEST_TYPE, as an int.
    int getRequestType() const { return mType; }
    bool getRequestNeedVerbose() const { return mNeedVerbose; }
    bool getRequestNeedThirdParyErrorCode() const { return mNeedThirdParyErrorCode; }
    bool getRequestNeedCert() const { return mNeedCert; }
    const std::string& getRequstCertPath() const { return mCertPath; }
    const std::string& getRequestSSLCertType() const { return mSSLCertType; }
    const std::string& getRequestSSLCertPath() const { return mSSLCertPath; }
    const std::string& getRequestSSLCertPassword() const { return mSSLCertPassword; }
    const std::string& getRequestSSLKey() const { return mSSLKey; }
    const std::string& getRequestSSLKeyType() const { return mSSLKeyType; }
    const std::string& getRequestSSLKeyPassword() const { return mSSLKeyPassword; }
    const std::string& getRequestCertConent() const { return mCertConent; }
    const std::string& getRequestPrivateKeyConent() const { return mPrivateKeyConent; }
    const std::string& getRequestUuid() const { return mUuid; }
    std::shared_ptr<INetWorkRequestCallBack> getRequestCallbackPtr() const { return mCallback; }

private:
    std::string mUrl;
    long long mStartRange = -1;
    long long mEndRange = -1;
    std::map<std::string, std::string> mHeader;
    char* mData = nullptr;
    unsigned long mDataSize = 0;
    int mTimeOut = -1;
    int mConnectTimeOut = -1;
    long mLowSpeedTime = -1;
    long mLowSpeedLimit = -1;
    bool mNeedProgress = false;
    int mType = REQUEST_GET;
    bool mNeedVerbose = false;
    bool mNeedThirdParyErrorCode = false;
    bool mNeedCert = false;
    std::string mCertPath;
    std::string mSSLCertType;
    std::string mSSLCertPath;
    std::string mSSLCertPassword;
    std::string mSSLKey;
    std::string mSSLKeyType;
    std::string mSSLKeyPassword;
    std::string mCertConent;
    std::string mPrivateKeyConent;
    std::string mUuid;
    std::shared_ptr<INetWorkRequestCallBack> mCallback;
};

static_assert(sizeof(long) == 8 && sizeof(unsigned long) == 8, "64-bit longs expected");

}  // namespace zent::network
