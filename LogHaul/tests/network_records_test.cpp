// The request, response and message records of the HTTP engine.
#include <gtest/gtest.h>

#include "network/RequestMessage.h"
#include "network/RequestParams.h"
#include "network/ResponseInfo.h"

using namespace zent::network;

// Reads each getter on an object no setter has touched. Limits and ranges use -1 for unset, not 0,
// so that a range starting at byte 0 can be told from no range at all.
TEST(NetworkRecords, DefaultRequestIsBodylessGetWithEveryLimitUnset) {
    RequestParams p;
    EXPECT_EQ(p.getRequestType(), 0);
    EXPECT_EQ(p.getRequestData(), nullptr);
    EXPECT_EQ(p.getRequestDataSize(), 0u);
    EXPECT_EQ(p.getRequestStartRange(), -1);
    EXPECT_EQ(p.getRequestEndRange(), -1);
    EXPECT_EQ(p.getRequestTimeOut(), -1);
    EXPECT_EQ(p.getRequestConnectTimeOut(), -1);
    EXPECT_EQ(p.getRequestLowSpeedTime(), -1);
    EXPECT_EQ(p.getmRequestLowSpeedLimit(), -1);
    EXPECT_FALSE(p.getRequestNeedProgress() || p.getRequestNeedVerbose() ||
                 p.getRequestNeedThirdParyErrorCode() || p.getRequestNeedCert());
    // Taking these addresses works only while the getters return references to strings held in p;
    // a getter changed to return by value would no longer compile here.
    for (const std::string* s :
         {&p.getRequestUrl(), &p.getRequstCertPath(), &p.getRequestSSLCertType(), &p.getRequestSSLCertPath(),
          &p.getRequestSSLCertPassword(), &p.getRequestSSLKey(), &p.getRequestSSLKeyType(),
          &p.getRequestSSLKeyPassword(), &p.getRequestCertConent(), &p.getRequestPrivateKeyConent(),
          &p.getRequestUuid()}) {
        EXPECT_TRUE(s->empty());
    }
    EXPECT_TRUE(p.getRequestHeader().empty());
    EXPECT_EQ(p.getRequestCallbackPtr(), nullptr);
}

// Every setter has to return the object it was called on. If one returned a copy, the settings
// after it in the chain would land on a temporary and the getters on p would still show defaults.
TEST(NetworkRecords, SettersChainAndTheBodyIsReferencedNotCopied) {
    // The array has eight bytes with its terminator; passing 7 leaves the terminator out of the
    // body.
    char body[] = "payload";
    RequestParams p;
    p.url("http://127.0.0.1:1/x")
        .uuid("id-1")
        .timeOut(60)
        .connectTimeOut(5)
        .lowSpeedLimit(10)
        .lowSpeedTime(20)
        .startRange(3)
        .endRange(9)
        .needProgress(true)
        .needCert(true)
        .SSLKeyPassword("k")
        .put(body, 7);
    // The kind is a plain number: 0 for get, 1 for post, 2 for put.
    EXPECT_EQ(p.getRequestType(), 2);
    // Compares addresses, not text, so a private copy with equal bytes would fail. The caller's
    // buffer therefore has to outlive every use of the request.
    EXPECT_EQ(p.getRequestData(), body);
    EXPECT_EQ(p.getRequestDataSize(), 7u);
    EXPECT_EQ(p.getRequestTimeOut(), 60);
    EXPECT_EQ(p.getRequestConnectTimeOut(), 5);
    EXPECT_EQ(p.getmRequestLowSpeedLimit(), 10);
    EXPECT_EQ(p.getRequestLowSpeedTime(), 20);
    EXPECT_EQ(p.getRequestStartRange(), 3);
    EXPECT_EQ(p.getRequestEndRange(), 9);
    EXPECT_EQ(p.getRequestUuid(), "id-1");

    // get() switches the kind only; the body stays referenced.
    p.get();
    EXPECT_EQ(p.getRequestType(), 0);
    EXPECT_EQ(p.getRequestData(), body);
    EXPECT_EQ(p.getRequestDataSize(), 7u);
    // post() sets kind, pointer and size together: from the same buffer the size goes from 7 to 3.
    p.post(body, 3);
    EXPECT_EQ(p.getRequestType(), 1);
    EXPECT_EQ(p.getRequestDataSize(), 3u);
}

TEST(NetworkRecords, HeaderReplacesTheWholeMap) {
    RequestParams p;
    std::map<std::string, std::string> first{{"A", "1"}, {"B", "2"}};
    std::map<std::string, std::string> second{{"C", "3"}};
    // A merge would leave A, B and C; only C may remain. To add one header, a caller has to pass
    // the complete map again.
    p.header(first).header(second);
    EXPECT_EQ(p.getRequestHeader(), second);
}

TEST(NetworkRecords, BundleIsCopiedOnCallbackAndSharedByRequestCopies) {
    int calls = 0;
    INetWorkRequestCallBack bundle;
    bundle.onRequestRemoved = [&](std::shared_ptr<RequestParams>) { ++calls; };
    char body[] = "abc";
    RequestParams p;
    p.callback(bundle).put(body, 3);
    // The assertions below come before the call, so a request that merely referred to this bundle
    // would end the test there instead of calling an emptied member.
    bundle.onRequestRemoved = nullptr;  // later changes are not seen by the request
    ASSERT_TRUE(p.getRequestCallbackPtr());
    ASSERT_TRUE(p.getRequestCallbackPtr()->onRequestRemoved);
    // Null is acceptable because this handler ignores its argument and only counts.
    p.getRequestCallbackPtr()->onRequestRemoved(nullptr);
    EXPECT_EQ(calls, 1);

    // A copied request shares the callback object and the body pointer but has its own strings:
    // the new id does not reach p. The body buffer must outlive both.
    RequestParams copy(p);
    EXPECT_EQ(copy.getRequestCallbackPtr(), p.getRequestCallbackPtr());
    EXPECT_EQ(copy.getRequestData(), p.getRequestData());
    copy.uuid("other");
    EXPECT_TRUE(p.getRequestUuid().empty());
}

TEST(NetworkRecords, MessagesAreEqualByRequestIdOnly) {
    auto message = [](const std::string& id, const std::string& url) {
        RequestMessage m;
        // The setters work on a temporary, which make_shared copies before the statement ends, so
        // the message never refers to a dead object.
        m.setRequestParam(std::make_shared<RequestParams>(RequestParams().uuid(id).url(url)));
        return m;
    };
    // Ids are compared exactly, including case. An empty id has no special meaning, so two
    // requests left without one are equal even when their addresses differ.
    struct Case {
        std::string idA, urlA, idB, urlB;
        bool equal;
    } cases[] = {
        {"abc", "http://a/", "abc", "http://b/", true},
        {"abc", "http://a/", "ABC", "http://a/", false},
        {"abc", "http://a/", "abd", "http://a/", false},
        {"", "http://a/", "", "http://b/", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message(c.idA, c.urlA) == message(c.idB, c.urlB), c.equal) << c.idA << " vs " << c.idB;
    }
    // A message without a request equals only another such message, and never dereferences.
    EXPECT_FALSE(RequestMessage() == message("abc", "u"));
    EXPECT_TRUE(RequestMessage() == RequestMessage());
}

TEST(NetworkRecords, FreshResponseHoldsZerosAndEmptyStrings) {
    auto r = std::make_shared<ResponseInfo>();
    // One sum covers all these fields; a numeric field added to the record is checked only once it
    // is added here too.
    EXPECT_EQ(r->connectCode + r->responseCode + r->httpVersion + r->redirectCount + r->requestSize +
                  r->headerSize + r->sslVerifyResult + r->proxySslVerifyResult + r->httpAuthAvail +
                  r->proxyAuthAvail + r->osErrno + r->numConnects + r->primaryPort + r->localPort +
                  r->protocol,
              0);
    // 0 is also the code of a successful transfer in the TLS tests, so errorCode alone cannot tell
    // an unfilled record from a success; there responseCode is 200, here 0.
    EXPECT_EQ(r->errorCode, 0);
    EXPECT_EQ(r->retryAfter, 0);
    EXPECT_EQ(r->totalTime + r->nameLookupTime + r->connectTime + r->appConnectTime + r->preTransferTime +
                  r->startTransferTime + r->redirectTime + r->sizeUpload + r->sizeDownload + r->speedUpload +
                  r->speedDownload + r->contentLengthDownload + r->contentLengthUpload,
              0.0);
    EXPECT_TRUE(r->effectiveUrl.empty() && r->redirectUrl.empty() && r->contentType.empty() &&
                r->primaryIp.empty() && r->localIp.empty() && r->rtspSessionId.empty() && r->scheme.empty());
}
