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

// One line per entry, from the greatest name down (the reverse of the map's order); no list at all
// for an empty map. A line that cannot be added fails the request: sent without it, the request
// would tell the server less than the caller asked (the body's digest, say).
CURLcode setHeaders(CURL* easy, const RequestParams& params, curl_slist*& list) {
    const auto& headerMap = params.getRequestHeader();
    if (headerMap.empty()) return CURLE_OK;
    for (auto it = headerMap.rbegin(); it != headerMap.rend(); ++it) {
        std::string line = it->first + ":" + it->second;
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return CURLE_OUT_OF_MEMORY;
        list = grown;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return CURLE_OK;
}

// -1 leaves libcurl's default; the low-speed pair applies only as a pair.
void setLimits(CURL* easy, const RequestParams& params) {
    if (params.getRequestTimeOut() != -1) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(params.getRequestTimeOut()));
    }
    if (params.getRequestConnectTimeOut() != -1) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(params.getRequestConnectTimeOut()));
    }
    if (params.getRequestLowSpeedTime() != -1 && params.getmRequestLowSpeedLimit() != -1) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, params.getRequestLowSpeedTime());
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, params.getmRequestLowSpeedLimit());
    }
}

// Watches the hops of one transfer's redirect chain.
struct HopGuard {
    CURL* easy = nullptr;
    bool secureSeen = false;
};

// Runs before each hop's request is sent, its address already being the effective URL. Once a hop
// has gone over https, a later one over plain http is refused before it gets anything: the allowed
// protocols alone are fixed by the first URL and would let http -> https -> http through.
int checkHop(void* guardData, char*, char*, int, int) {
    auto* guard = static_cast<HopGuard*>(guardData);
    char* url = nullptr;
    curl_easy_getinfo(guard->easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr && isHttpsUrl(url)) {
        guard->secureSeen = true;
    } else if (guard->secureSeen) {
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Redirects are followed. A redirected request keeps its method and body (libcurl would otherwise
// resend a POST or PUT after 301, 302 or 303 without its body, and the target's answer would stand
// for data it never got), stops after a few hops, and never leaves https for a plain connection.
CURLcode setRedirects(CURL* easy, const RequestParams& params, HopGuard& guard) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                                   isHttpsUrl(params.getRequestUrl()) ? "https" : "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &checkHop);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PREREQDATA, &guard);
    return rc;
}

// Without needCert libcurl's own verification (peer and host name against the default trust
// store) stays in force; it is never switched off.
CURLcode setTls(CURL* easy, const RequestParams& params) {
    if (!params.getRequestNeedCert()) return CURLE_OK;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    const std::string& certText = params.getRequestCertConent();
    if (!certText.empty()) {
        // The given certificate text is the only trust anchor.
        curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        if (!params.getRequestSSLCertType().empty()) {
            curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, params.getRequestSSLCertType().c_str());
        }
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &sslCtxAdapter);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<char*>(certText.c_str()));
        curl_blob blob{const_cast<char*>(certText.data()), certText.size(), CURL_BLOB_COPY};
        // A TLS layer that cannot take the certificate from memory must not run the transfer with
        // a trust the caller did not ask for.
        return curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    auto setText = [easy](CURLoption option, const std::string& value) {
        if (!value.empty()) curl_easy_setopt(easy, option, value.c_str());
    };
    setText(CURLOPT_CAPATH, params.getRequstCertPath());
    setText(CURLOPT_SSLCERTTYPE, params.getRequestSSLCertType());
    setText(CURLOPT_SSLCERT, params.getRequestSSLCertPath());
    setText(CURLOPT_KEYPASSWD, params.getRequestSSLCertPassword());
    setText(CURLOPT_SSLKEY, params.getRequestSSLKey());
    setText(CURLOPT_SSLKEYTYPE, params.getRequestSSLKeyType());
    // The one pass-phrase option: the key's pass phrase wins when both are given.
    setText(CURLOPT_KEYPASSWD, params.getRequestSSLKeyPassword());
    return CURLE_OK;
}

void setRange(CURL* easy, const RequestParams& params) {
    if (params.getRequestStartRange() == -1) return;
    std::string range = std::to_string(params.getRequestStartRange()) + "-";
    if (params.getRequestEndRange() != -1) range += std::to_string(params.getRequestEndRange());
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
}

// The method, its body and the range; a PUT sends no range, any unknown kind runs as a GET.
void setMethod(CURL* easy, const RequestParams& params) {
    char* body = params.getRequestData() ? params.getRequestData() : emptyBody;
    long bodySize = params.getRequestData() ? static_cast<long>(params.getRequestDataSize()) : 0L;
    switch (params.getRequestType()) {
        case RequestParams::REQUEST_POST:
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, bodySize);
            setRange(easy, params);
            break;
        case RequestParams::REQUEST_PUT:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, bodySize);
            break;
        default:
            setRange(easy, params);
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
    }
}

}  // namespace

struct NetworkFunction::Transfer {
    Transfer(std::shared_ptr<RequestParams> requestParams, std::shared_ptr<ResponseInfo> responseInfo)
        : params(std::move(requestParams)),
          response(std::move(responseInfo)),
          bundle(params->getRequestCallbackPtr()) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // The handles go in the reverse order of their set-up.
    ~Transfer() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    std::shared_ptr<RequestParams> params;
    std::shared_ptr<ResponseInfo> response;
    std::shared_ptr<INetWorkRequestCallBack> bundle;
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    bool added = false;
    HopGuard hops{easy, false};
};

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

    mCancelled->store(false);
    Transfer state(std::move(params), std::move(response));
    setCurrentMessage(message);
    if (!state.easy || !state.multi) {
        reportSetupFailure(state, CURLE_FAILED_INIT);
        return;
    }
    if (int rc = setUp(state); rc != CURLE_OK) {
        reportSetupFailure(state, rc);
        return;
    }
    const bool multiFailed = !transfer(state);
    report(state, multiFailed);
}

// The results of the option calls are not examined, with a few exceptions. Every option here
// exists in the libcurl we build against (checked at compile time above) and gets a value of its
// own type, so the one failure left is libcurl running out of memory while it copies a text; the
// option then keeps libcurl's default, which verifies peers and host names, and the transfer's own
// outcome still reaches onResponse. The exceptions are the header list (a dropped line changes
// what the server is told) and the options whose loss would widen what the transfer trusts: the
// redirect checks (the default allows https to plain http) and a certificate given as text (a TLS
// layer may not take one from memory). Their failure ends the request as one that could not be
// set up.
int NetworkFunction::setUp(Transfer& state) {
    CURL* easy = state.easy;
    const RequestParams& params = *state.params;
    curl_easy_setopt(easy, CURLOPT_URL, params.getRequestUrl().c_str());
    if (CURLcode rc = setHeaders(easy, params, state.headers); rc != CURLE_OK) return rc;
    setLimits(easy, params);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &NetworkFunction::onResponseDataCallBack);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &NetworkFunction::onHeaderDataCallBack);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    if (CURLcode rc = setRedirects(easy, params, state.hops); rc != CURLE_OK) return rc;
    curl_easy_setopt(easy, CURLOPT_VERBOSE, params.getRequestNeedVerbose() ? 1L : 0L);
    if (CURLcode rc = setTls(easy, params); rc != CURLE_OK) return rc;
    if (params.getRequestNeedProgress()) {
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &xferInfoAdapter);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }
    setMethod(easy, params);
    return CURLE_OK;
}

bool NetworkFunction::transfer(Transfer& state) {
    if (curl_multi_add_handle(state.multi, state.easy) != CURLM_OK) return false;
    state.added = true;
    int running = 0;
    do {
        // Returns as soon as the transfer has something to do; 100 ms bounds how late a
        // cancellation is seen.
        if (curl_multi_wait(state.multi, nullptr, 0, 100, nullptr) != CURLM_OK ||
            curl_multi_perform(state.multi, &running) != CURLM_OK) {
            return false;
        }
    } while (running > 0 && !mCancelled->load() && !mStopped->load());
    return true;
}

void NetworkFunction::reportSetupFailure(Transfer& state, int curlResult) {
    state.response->errorCode =
        state.params->getRequestNeedThirdParyErrorCode() ? curlResult : getReturnCode(curlResult);
    setCurrentMessage(nullptr);
    if (state.bundle && state.bundle->onResponse && starter()) {
        state.bundle->onResponse(state.response, state.params);
    }
}

void NetworkFunction::report(Transfer& state, bool multiFailed) {
    const std::shared_ptr<INetWorkRequestCallBack>& bundle = state.bundle;
    // One reading decides between the two reports: a cancel that lands after it finds a finished
    // transfer and changes nothing, so the request is never left without any report.
    const bool cancelled = mCancelled->load();
    if (cancelled && starter()) {
        if (bundle && bundle->onRequestRemoved && starter()) {
            setCurrentMessage(nullptr);
            bundle->onRequestRemoved(state.params);
        }
    }

    int pending = 0;
    bool completed = false;
    while (CURLMsg* done = curl_multi_info_read(state.multi, &pending)) {
        if (done->msg != CURLMSG_DONE) continue;
        completed = true;
        state.response->errorCode = done->data.result;
        if (starter() && !cancelled && bundle && bundle->onResponse) {
            setCurrentMessage(nullptr);
            fillResponse(state.response, done->easy_handle);
            bundle->onResponse(state.response, state.params);
        }
    }
    // The multi interface itself failed (no completion will ever come): report the request as
    // one that could not be set up, so that a caller waiting for its answer is not left waiting.
    if (multiFailed && !completed && !cancelled && !mStopped->load() && starter() && bundle &&
        bundle->onResponse) {
        state.response->errorCode = CURLE_FAILED_INIT;
        setCurrentMessage(nullptr);
        bundle->onResponse(state.response, state.params);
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
    return passOn(Sink::Body, data, size * count, executor);
}

unsigned long NetworkFunction::onHeaderDataCallBack(char* data, unsigned long size, unsigned long count,
                                                    void* executor) {
    return passOn(Sink::Header, data, size * count, executor);
}

unsigned long NetworkFunction::passOn(Sink sink, char* data, unsigned long length, void* executor) {
    auto* raw = static_cast<NetworkFunction*>(executor);
    std::shared_ptr<NetworkFunction> self = raw ? raw->weak_from_this().lock() : nullptr;
    std::shared_ptr<RequestParams> params;
    std::shared_ptr<INetWorkRequestCallBack> bundle;
    if (self && self->reportTarget(params, bundle)) {
        const auto& member = sink == Sink::Body ? bundle->onResponseData : bundle->onHeaderData;
        if (member) member(data, length, params);
    }
    // Always the full count: the transfer goes on whatever the member does.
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
