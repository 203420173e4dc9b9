#include "network/NetworkFunction.h"

#include <curl/curl.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <string>

// CURLOPT_REDIR_PROTOCOLS_STR, which keeps redirects off plain http, came with 7.85.
#if !CURL_AT_LEAST_VERSION(7, 85, 0)
#error "libcurl 7.85 or later is needed"
#endif

namespace zent::network {

namespace {

// libcurl's own prototypes for the hooks whose signatures differ from ours.
int xferInfoAdapter(void* executor, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                    curl_off_t uploadNow) {
    return NetworkFunction::onProgressCallBack(
        executor, static_cast<double>(downloadTotal), static_cast<double>(downloadNow),
        static_cast<double>(uploadTotal), static_cast<double>(uploadNow));
}

CURLcode sslCtxAdapter(CURL* curlHandle, void* tlsContext, void* data) {
    return static_cast<CURLcode>(
        NetworkFunction::sslctx_function(curlHandle, tlsContext, static_cast<char*>(data)));
}

// Truncates toward zero; amounts beyond int's range are clamped rather than overflowing.
int progressAmount(double value) {
    if (!(value == value)) return 0;  // NaN
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

void copyText(CURL* easy, CURLINFO info, std::string& field) {
    char* text = nullptr;
    curl_easy_getinfo(easy, info, &text);
    if (text) field = text;
}

double offAsDouble(CURL* easy, CURLINFO info) {
    curl_off_t value = 0;
    curl_easy_getinfo(easy, info, &value);
    return static_cast<double>(value);
}

// Handles of one transfer, released in the order the transfer set them up in reverse.
struct TransferHandles {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    bool added = false;

    TransferHandles() = default;
    TransferHandles(const TransferHandles&) = delete;
    TransferHandles& operator=(const TransferHandles&) = delete;
    ~TransferHandles() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }
};

constexpr long kMaxRedirects = 5;

bool isHttpsUrl(const std::string& url) {
    static constexpr char kScheme[] = "https:";
    if (url.size() < sizeof kScheme - 1) return false;
    for (size_t i = 0; i < sizeof kScheme - 1; ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    }
    return true;
}

// An empty body still goes out from memory: with no body pointer libcurl would read the request
// body from standard input.
char emptyBody[1] = {0};

}  // namespace

NetworkFunction::NetworkFunction()
    : mCancelled(std::make_shared<std::atomic<bool>>(false)),
      mStopped(std::make_shared<std::atomic<bool>>(false)) {}

NetworkFunction::~NetworkFunction() {
    mCancelled->store(true);
    mStopped->store(true);
}

void NetworkFunction::setStarterWeakPtr(std::weak_ptr<NetworkRequest> starter) {
    std::lock_guard<std::mutex> lock(mMessageMutex);
    mStarter = std::move(starter);
}

std::shared_ptr<RequestMessage> NetworkFunction::currentMessage() {
    std::lock_guard<std::mutex> lock(mMessageMutex);
    return mCurrentMessage;
}

void NetworkFunction::setCurrentMessage(std::shared_ptr<RequestMessage> message) {
    std::lock_guard<std::mutex> lock(mMessageMutex);
    mCurrentMessage = std::move(message);
}

std::shared_ptr<NetworkRequest> NetworkFunction::starter() {
    std::lock_guard<std::mutex> lock(mMessageMutex);
    return mStarter.lock();
}

bool NetworkFunction::reportTarget(std::shared_ptr<RequestParams>& params,
                                   std::shared_ptr<INetWorkRequestCallBack>& bundle) {
    std::shared_ptr<RequestMessage> message;
    {
        std::lock_guard<std::mutex> lock(mMessageMutex);
        if (mStarter.expired() || !mCurrentMessage) return false;
        message = mCurrentMessage;
    }
    params = message->getRequestParam();
    if (!params) return false;
    bundle = params->getRequestCallbackPtr();
    return bundle != nullptr;
}

int NetworkFunction::getReturnCode(int curlResult) {
    if (curlResult == CURLE_OK) return 0;
    if (curlResult == CURLE_COULDNT_CONNECT) return 1;
    return 2;
}

void NetworkFunction::cancel(std::shared_ptr<RequestMessage> message) {
    if (!message || !message->getRequestParam()) return;
    std::lock_guard<std::mutex> lock(mMessageMutex);
    if (!mCurrentMessage) return;
    std::shared_ptr<RequestParams> running = mCurrentMessage->getRequestParam();
    if (running && running->getRequestUuid() == message->getRequestParam()->getRequestUuid()) {
        mCancelled->store(true);
    }
}

void NetworkFunction::request(std::shared_ptr<RequestMessage> message) {
    // Keeps the executor (the user data of every libcurl hook) alive for the whole transfer.
    std::shared_ptr<NetworkFunction> self = weak_from_this().lock();
    if (!message) return;
    std::shared_ptr<RequestParams> params = message->getRequestParam();
    if (!params) return;
    std::shared_ptr<ResponseInfo> response = message->getResponse();
    if (!response) {
        response = std::make_shared<ResponseInfo>();
        message->setResponse(response);
    }
    std::shared_ptr<INetWorkRequestCallBack> bundle = params->getRequestCallbackPtr();

    mCancelled->store(false);
    TransferHandles handles;
    setCurrentMessage(message);

    // Reports a request that never reached libcurl's transfer stage.
    auto reportSetupFailure = [&](int curlResult) {
        response->errorCode =
            params->getRequestNeedThirdParyErrorCode() ? curlResult : getReturnCode(curlResult);
        setCurrentMessage(nullptr);
        if (bundle && bundle->onResponse && starter()) bundle->onResponse(response, params);
    };

    if (!handles.easy || !handles.multi) {
        reportSetupFailure(CURLE_FAILED_INIT);
        return;
    }
    CURL* easy = handles.easy;

    curl_easy_setopt(easy, CURLOPT_URL, params->getRequestUrl().c_str());

    const auto& headerMap = params->getRequestHeader();
    if (!headerMap.empty()) {
        // From the greatest name down.
        for (auto it = headerMap.rbegin(); it != headerMap.rend(); ++it) {
            std::string line = it->first + ":" + it->second;
            curl_slist* grown = curl_slist_append(handles.headers, line.c_str());
            if (grown) handles.headers = grown;
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles.headers);
    }

    if (params->getRequestTimeOut() != -1) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(params->getRequestTimeOut()));
    }
    if (params->getRequestConnectTimeOut() != -1) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(params->getRequestConnectTimeOut()));
    }
    if (params->getRequestLowSpeedTime() != -1 && params->getmRequestLowSpeedLimit() != -1) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, params->getRequestLowSpeedTime());
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, params->getmRequestLowSpeedLimit());
    }

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &NetworkFunction::onResponseDataCallBack);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &NetworkFunction::onHeaderDataCallBack);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // A redirected request keeps its method and body (libcurl would otherwise resend a POST or
    // PUT after 301, 302 or 303 without its body, and the target's answer would stand for data it
    // never got), stops after a few hops, and never leaves https for a plain connection.
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    CURLcode redirRc = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                                        isHttpsUrl(params->getRequestUrl()) ? "https" : "http,https");
    if (redirRc != CURLE_OK) {
        reportSetupFailure(redirRc);
        return;
    }
    curl_easy_setopt(easy, CURLOPT_VERBOSE, params->getRequestNeedVerbose() ? 1L : 0L);

    // Without needCert libcurl's own verification (peer and host name against the default trust
    // store) stays in force; it is never switched off.
    if (params->getRequestNeedCert()) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        const std::string& certText = params->getRequestCertConent();
        if (!certText.empty()) {
            // The given certificate text is the only trust anchor.
            curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
            curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
            if (!params->getRequestSSLCertType().empty()) {
                curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, params->getRequestSSLCertType().c_str());
            }
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &sslCtxAdapter);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<char*>(certText.c_str()));
            curl_blob blob{const_cast<char*>(certText.data()), certText.size(), CURL_BLOB_COPY};
            CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
            if (rc != CURLE_OK) {
                // A TLS layer that cannot take the certificate from memory must not run the
                // transfer with a trust the caller did not ask for.
                reportSetupFailure(rc);
                return;
            }
        } else {
            auto setText = [easy](CURLoption option, const std::string& value) {
                if (!value.empty()) curl_easy_setopt(easy, option, value.c_str());
            };
            setText(CURLOPT_CAPATH, params->getRequstCertPath());
            setText(CURLOPT_SSLCERTTYPE, params->getRequestSSLCertType());
            setText(CURLOPT_SSLCERT, params->getRequestSSLCertPath());
            setText(CURLOPT_KEYPASSWD, params->getRequestSSLCertPassword());
            setText(CURLOPT_SSLKEY, params->getRequestSSLKey());
            setText(CURLOPT_SSLKEYTYPE, params->getRequestSSLKeyType());
            // The one pass-phrase option: the key's pass phrase wins when both are given.
            setText(CURLOPT_KEYPASSWD, params->getRequestSSLKeyPassword());
        }
    }

    if (params->getRequestNeedProgress()) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &xferInfoAdapter);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }

    auto setRange = [&] {
        if (params->getRequestStartRange() == -1) return;
        std::string range = std::to_string(params->getRequestStartRange()) + "-";
        if (params->getRequestEndRange() != -1) range += std::to_string(params->getRequestEndRange());
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    };
    char* body = params->getRequestData() ? params->getRequestData() : emptyBody;
    long bodySize = params->getRequestData() ? static_cast<long>(params->getRequestDataSize()) : 0L;
    switch (params->getRequestType()) {
        case 1:
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, bodySize);
            setRange();
            break;
        case 2:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, bodySize);
            break;
        default:
            setRange();
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
    }

    if (curl_multi_add_handle(handles.multi, easy) == CURLM_OK) handles.added = true;
    int running = 0;
    bool multiFailed = !handles.added;
    if (handles.added) {
        do {
            // Returns as soon as the transfer has something to do; 100 ms bounds how late a
            // cancellation is seen.
            if (curl_multi_wait(handles.multi, nullptr, 0, 100, nullptr) != CURLM_OK ||
                curl_multi_perform(handles.multi, &running) != CURLM_OK) {
                multiFailed = true;
                break;
            }
        } while (running > 0 && !mCancelled->load() && !mStopped->load());
    }

    // One reading decides between the two reports: a cancel that lands after it finds a finished
    // transfer and changes nothing, so the request is never left without any report.
    const bool cancelled = mCancelled->load();
    if (cancelled && starter()) {
        if (bundle && bundle->onRequestRemoved && starter()) {
            setCurrentMessage(nullptr);
            bundle->onRequestRemoved(params);
        }
    }

    int pending = 0;
    bool completed = false;
    while (CURLMsg* done = curl_multi_info_read(handles.multi, &pending)) {
        if (done->msg != CURLMSG_DONE) continue;
        completed = true;
        response->errorCode = done->data.result;
        if (starter() && !cancelled && bundle && bundle->onResponse) {
            setCurrentMessage(nullptr);
            fillResponse(response, done->easy_handle);
            bundle->onResponse(response, params);
        }
    }
    // The multi interface itself failed (no completion will ever come): report the request as
    // one that could not be set up, so that a caller waiting for its answer is not left waiting.
    if (multiFailed && !completed && !cancelled && !mStopped->load() && starter() && bundle &&
        bundle->onResponse) {
        response->errorCode = CURLE_FAILED_INIT;
        setCurrentMessage(nullptr);
        bundle->onResponse(response, params);
    }
    setCurrentMessage(nullptr);
}

bool NetworkFunction::fillResponse(std::shared_ptr<ResponseInfo> response, void* easyHandle) {
    if (!response || !easyHandle) return true;
    CURL* easy = static_cast<CURL*>(easyHandle);
    ResponseInfo& r = *response;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &r.connectCode);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.responseCode);
    copyText(easy, CURLINFO_EFFECTIVE_URL, r.effectiveUrl);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &r.httpVersion);
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &r.totalTime);
    curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME, &r.nameLookupTime);
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME, &r.connectTime);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME, &r.appConnectTime);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME, &r.preTransferTime);
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME, &r.startTransferTime);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_TIME, &r.redirectTime);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &r.redirectCount);
    copyText(easy, CURLINFO_REDIRECT_URL, r.redirectUrl);
    // The double-valued size, speed and length items are deprecated; their curl_off_t forms
    // carry the same values.
    r.sizeUpload = offAsDouble(easy, CURLINFO_SIZE_UPLOAD_T);
    r.sizeDownload = offAsDouble(easy, CURLINFO_SIZE_DOWNLOAD_T);
    r.speedUpload = offAsDouble(easy, CURLINFO_SPEED_UPLOAD_T);
    r.speedDownload = offAsDouble(easy, CURLINFO_SPEED_DOWNLOAD_T);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &r.requestSize);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &r.headerSize);
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &r.sslVerifyResult);
    curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &r.proxySslVerifyResult);
    r.contentLengthDownload = offAsDouble(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T);
    r.contentLengthUpload = offAsDouble(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T);
    copyText(easy, CURLINFO_CONTENT_TYPE, r.contentType);
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retryAfter);
    r.retryAfter = retryAfter;
    curl_easy_getinfo(easy, CURLINFO_HTTPAUTH_AVAIL, &r.httpAuthAvail);
    curl_easy_getinfo(easy, CURLINFO_PROXYAUTH_AVAIL, &r.proxyAuthAvail);
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &r.osErrno);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &r.numConnects);
    copyText(easy, CURLINFO_PRIMARY_IP, r.primaryIp);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &r.primaryPort);
    copyText(easy, CURLINFO_LOCAL_IP, r.localIp);
    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &r.localPort);
    copyText(easy, CURLINFO_RTSP_SESSION_ID, r.rtspSessionId);
    // The numeric protocol item is deprecated in favour of the scheme text; the record keeps both.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_easy_getinfo(easy, CURLINFO_PROTOCOL, &r.protocol);
#pragma GCC diagnostic pop
    copyText(easy, CURLINFO_SCHEME, r.scheme);
    return true;
}

unsigned long NetworkFunction::onResponseDataCallBack(char* data, unsigned long size, unsigned long count,
                                                      void* executor) {
    const unsigned long length = size * count;
    auto* raw = static_cast<NetworkFunction*>(executor);
    std::shared_ptr<NetworkFunction> self = raw ? raw->weak_from_this().lock() : nullptr;
    if (!self) return length;
    std::shared_ptr<RequestParams> params;
    std::shared_ptr<INetWorkRequestCallBack> bundle;
    if (self->reportTarget(params, bundle) && bundle->onResponseData)
        bundle->onResponseData(data, length, params);
    return length;
}

unsigned long NetworkFunction::onHeaderDataCallBack(char* data, unsigned long size, unsigned long count,
                                                    void* executor) {
    const unsigned long length = size * count;
    auto* raw = static_cast<NetworkFunction*>(executor);
    std::shared_ptr<NetworkFunction> self = raw ? raw->weak_from_this().lock() : nullptr;
    if (!self) return length;
    std::shared_ptr<RequestParams> params;
    std::shared_ptr<INetWorkRequestCallBack> bundle;
    if (self->reportTarget(params, bundle) && bundle->onHeaderData)
        bundle->onHeaderData(data, length, params);
    return length;
}

int NetworkFunction::onProgressCallBack(void* executor, double downloadTotal, double downloadNow,
                                        double uploadTotal, double uploadNow) {
    auto* raw = static_cast<NetworkFunction*>(executor);
    std::shared_ptr<NetworkFunction> self = raw ? raw->weak_from_this().lock() : nullptr;
    if (!self) return 0;
    std::shared_ptr<RequestParams> params;
    std::shared_ptr<INetWorkRequestCallBack> bundle;
    if (!self->reportTarget(params, bundle)) return 0;
    if (bundle->onDownloadProgress && self->starter()) {
        bundle->onDownloadProgress(progressAmount(downloadNow), progressAmount(downloadTotal), params);
    }
    if (bundle->onUploadProgress && self->starter()) {
        bundle->onUploadProgress(progressAmount(uploadNow), progressAmount(uploadTotal), params);
    }
    return 0;
}

int NetworkFunction::sslctx_function(void* curlHandle, void* tlsContext, char* data) {
    // The certificate text reaches the TLS layer through the CA blob option; the context itself
    // needs nothing more.
    (void)curlHandle;
    (void)tlsContext;
    (void)data;
    return 0;
}

}  // namespace zent::network
