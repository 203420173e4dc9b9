/*
 * Fills a request record through chained setters and decides when two queued messages stand for
 * the same request. The setters store their arguments unchecked and return the record itself, so
 * calls can be strung together and the last call for a field wins. post, put and get write the
 * same type field, so the last of them picks the method. The queue uses the message comparison
 * both to drop duplicates and to find the request to cancel.
 */
#include "network/RequestParams.h"

#include "network/RequestMessage.h"

namespace zent::network {

RequestParams& RequestParams::url(const std::string& value) {
    mUrl = value;
    return *this;
}
RequestParams& RequestParams::startRange(long long value) {
    mStartRange = value;
    return *this;
}
RequestParams& RequestParams::endRange(long long value) {
    mEndRange = value;
    return *this;
}
RequestParams& RequestParams::header(const std::map<std::string, std::string>& value) {
    mHeader = value;
    return *this;
}
// A record on which this was never called holds -1, as do the other limits and both range ends.
RequestParams& RequestParams::timeOut(int seconds) {
    mTimeOut = seconds;
    return *this;
}
RequestParams& RequestParams::connectTimeOut(int seconds) {
    mConnectTimeOut = seconds;
    return *this;
}
RequestParams& RequestParams::lowSpeedLimit(long bytesPerSecond) {
    mLowSpeedLimit = bytesPerSecond;
    return *this;
}
RequestParams& RequestParams::lowSpeedTime(long seconds) {
    mLowSpeedTime = seconds;
    return *this;
}
RequestParams& RequestParams::needProgress(bool value) {
    mNeedProgress = value;
    return *this;
}
RequestParams& RequestParams::needVerbose(bool value) {
    mNeedVerbose = value;
    return *this;
}
RequestParams& RequestParams::needThirdParyErrorCode(bool value) {
    mNeedThirdParyErrorCode = value;
    return *this;
}
RequestParams& RequestParams::needCert(bool value) {
    mNeedCert = value;
    return *this;
}
RequestParams& RequestParams::uuid(const std::string& value) {
    mUuid = value;
    return *this;
}
RequestParams& RequestParams::certPath(const std::string& value) {
    mCertPath = value;
    return *this;
}
RequestParams& RequestParams::certConent(const std::string& value) {
    mCertConent = value;
    return *this;
}
RequestParams& RequestParams::privateKeyConent(const std::string& value) {
    mPrivateKeyConent = value;
    return *this;
}
RequestParams& RequestParams::SSLCertType(const std::string& value) {
    mSSLCertType = value;
    return *this;
}
RequestParams& RequestParams::SSLCertPath(const std::string& value) {
    mSSLCertPath = value;
    return *this;
}
RequestParams& RequestParams::SSLCertPassword(const std::string& value) {
    mSSLCertPassword = value;
    return *this;
}
RequestParams& RequestParams::SSLKey(const std::string& value) {
    mSSLKey = value;
    return *this;
}
RequestParams& RequestParams::SSLKeyType(const std::string& value) {
    mSSLKeyType = value;
    return *this;
}
RequestParams& RequestParams::SSLKeyPassword(const std::string& value) {
    mSSLKeyPassword = value;
    return *this;
}

// Only the pointer is stored, and copying the record copies that pointer. The buffer therefore has
// to outlive every copy of the record that may still run, including the one the engine queues.
RequestParams& RequestParams::post(char* data, unsigned long length) {
    mType = REQUEST_POST;
    mData = data;
    mDataSize = length;
    return *this;
}
RequestParams& RequestParams::put(char* data, unsigned long length) {
    mType = REQUEST_PUT;
    mData = data;
    mDataSize = length;
    return *this;
}
// After post(buf, 10) and then get(), the type is 0 but getRequestDataSize() still returns 10, so
// readers have to check the type before using the body.
RequestParams& RequestParams::get() {
    mType = REQUEST_GET;
    return *this;
}

// Copies of the record made afterwards share this one bundle. Calling again installs a new bundle
// here and leaves earlier copies with the old one.
RequestParams& RequestParams::callback(const INetWorkRequestCallBack& value) {
    mCallback = std::make_shared<INetWorkRequestCallBack>(value);
    return *this;
}

// Only the id counts: two messages with different URLs but one id are the same request. A message
// without params equals only another without params, which also keeps the id comparison from
// dereferencing null.
bool RequestMessage::operator==(const RequestMessage& other) const {
    if (!mParams || !other.mParams) return !mParams && !other.mParams;
    return mParams->getRequestUuid() == other.mParams->getRequestUuid();
}

}  // namespace zent::network
