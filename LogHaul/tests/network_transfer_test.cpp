// Transfers against a real HTTP server on 127.0.0.1: what goes on the wire, what comes back, and
// how failures, limits and progress are reported.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HttpTestServer.h"
#include "network_test_support.h"

using namespace zent::network;
using namespace zent::network::test;
using zent::httptest::HttpTestReply;
using zent::httptest::HttpTestRequest;
using zent::httptest::HttpTestServer;

namespace {

class NetworkTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        NetworkRequest::initCurl();
        engine = std::make_shared<NetworkRequest>();
    }
    void TearDown() override { engine.reset(); }

    // Runs one request through the engine and returns what onResponse received.
    Recorder::Event run(RequestParams params, bool withProgress = false) {
        // params is this call's own copy, so the recorder's callbacks never end up in the caller's
        // object. They have to be set before request(), because the request may finish on another
        // thread before this one goes on.
        params.callback(recorder.bundle(withProgress));
        std::string id = engine->request(params, false);
        return recorder.response(id);
    }

    Recorder recorder;
    std::shared_ptr<NetworkRequest> engine;
};

// Builds the same bytes on every call. 131 is odd, so i * 131 + 7 runs through all 256 byte values
// before it repeats: 7, 138, 13 (a carriage return), and a zero byte once in each full run. Code
// that treated the body as text or stopped at a zero would fail the comparison.
std::string binaryBody(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return body;
}

}  // namespace

TEST_F(NetworkTransfer, PutSendsBodyAndHeaderLinesFromTheGreatestNameDown) {
    HttpTestServer server([](const HttpTestRequest&) {
        HttpTestReply reply;
        reply.headers = {{"Content-Type", "text/plain"}};
        // 25 bytes: 16 digits and the 9 characters of "rest,more". The two download sizes checked
        // at the end are this length.
        reply.body = "0123456789000000rest,more";
        return reply;
    });
    // 65553 bytes, 17 more than 64 KiB, so the body is not a whole number of 64 KiB pieces and a
    // lost tail would show.
    std::string body = binaryBody(65536 + 17);
    // std::map hands out its keys in ascending order, "Content-MD5" before "Content-Type". The
    // wire order expected below is the reverse of that.
    std::map<std::string, std::string> headers{{"Content-MD5", "9e107d9d372bb6826bd81d3542a419d6"},
                                               {"Content-Type", "application/octet-stream"}};
    RequestParams params;
    params.url(server.url("/upload?x=1"))
        .uuid("put-1")
        .timeOut(60)
        .header(headers)
        .put(body.data(), body.size());
    params.startRange(5);  // a PUT never sends a range

    Recorder::Event done = run(params);
    ASSERT_TRUE(done.response) << "no response reported";
    EXPECT_EQ(done.response->errorCode, 0);
    EXPECT_EQ(done.response->responseCode, 200);
    // The callback runs on a thread other than the test's, which is why the recorder's maps are
    // read through locked().
    EXPECT_NE(done.thread, std::this_thread::get_id());

    ASSERT_TRUE(server.waitForRequests(1));
    HttpTestRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/upload?x=1");
    EXPECT_EQ(seen.body, body);
    EXPECT_FALSE(seen.hasHeader("Range"));
    // Gives the index of an exactly equal header line, or headerLines.size() when there is none.
    // Both results must therefore be checked against the size before they are compared with each
    // other: a missing line would otherwise just look like a very late one.
    auto line = [&](const std::string& text) {
        return std::find(seen.headerLines.begin(), seen.headerLines.end(), text) - seen.headerLines.begin();
    };
    // The expected text has no blank after the colon; the comparison is byte for byte, so
    // "Content-Type: application/octet-stream" would not match.
    auto typeLine = line("Content-Type:application/octet-stream");
    auto md5Line = line("Content-MD5:9e107d9d372bb6826bd81d3542a419d6");
    ASSERT_LT(typeLine, static_cast<long>(seen.headerLines.size())) << seen.raw.substr(0, 400);
    ASSERT_LT(md5Line, static_cast<long>(seen.headerLines.size())) << seen.raw.substr(0, 400);
    EXPECT_LT(typeLine, md5Line);
    // rfind(text, 0) can match only at position 0, so this counts the lines that begin with
    // Content-Type. One means that the caller's type is neither doubled nor joined by a default.
    EXPECT_EQ(std::count_if(seen.headerLines.begin(), seen.headerLines.end(),
                            [](const std::string& l) { return l.rfind("Content-Type", 0) == 0; }),
              1);

    recorder.locked([&](Recorder& r) {
        EXPECT_EQ(r.bodies["put-1"], "0123456789000000rest,more");
        // A prefix check again: the recorded header text has to start with the status line,
        // including its line end.
        EXPECT_EQ(r.headers["put-1"].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.headers["put-1"];
        return 0;
    });
    const ResponseInfo& info = *done.response;
    EXPECT_EQ(info.effectiveUrl, server.url("/upload?x=1"));
    EXPECT_EQ(info.primaryIp, "127.0.0.1");
    EXPECT_EQ(info.primaryPort, server.port());
    EXPECT_EQ(info.localIp, "127.0.0.1");
    EXPECT_GT(info.localPort, 0);
    EXPECT_EQ(info.contentType, "text/plain");
    EXPECT_EQ(info.scheme, "HTTP");
    EXPECT_EQ(info.sizeUpload, static_cast<double>(body.size()));
    EXPECT_EQ(info.sizeDownload, 25.0);
    EXPECT_EQ(info.contentLengthDownload, 25.0);
    // SetUp makes a new engine for each test, so this first request has no open connection to
    // reuse.
    EXPECT_EQ(info.numConnects, 1);
    EXPECT_GT(info.totalTime, 0.0);
    EXPECT_TRUE(info.redirectUrl.empty());
}

TEST_F(NetworkTransfer, MethodAndRangeOnTheWire) {
    HttpTestServer server;
    // The length given below is 6, which leaves out the terminating zero of the array.
    char body[] = "form=1";
    struct Case {
        const char* name;
        int type;  // 0 GET, 1 POST, 2 PUT, 7 unknown (runs as GET)
        // Both ends are inclusive, as in the header: 0 and 99 ask for 100 bytes. An end of -1
        // leaves the range open, and a start of -1 means that no range is sent even though an end
        // is set.
        long long start, end;
        const char* method;
        const char* range;  // empty: no Range header
    } cases[] = {
        {"open-ended", 0, 500, -1, "GET", "bytes=500-"},
        {"closed", 0, 0, 99, "GET", "bytes=0-99"},
        {"no-start", 0, -1, 99, "GET", ""},
        // The range is set for a POST too, but libcurl puts Range only on GET and HEAD requests.
        {"post", 1, 10, 19, "POST", ""},
        {"put", 2, 0, 99, "PUT", ""},
    };
    for (const auto& c : cases) {
        RequestParams params;
        // The name serves as both path and uuid, so each case has its own event in the recorder
        // and its own target at the server.
        params.url(server.url(std::string("/") + c.name)).uuid(c.name).startRange(c.start).endRange(c.end);
        if (c.type == 1) params.post(body, 6);
        if (c.type == 2) params.put(body, 6);
        Recorder::Event done = run(params);
        ASSERT_TRUE(done.response) << c.name;
        EXPECT_EQ(done.response->responseCode, 200) << c.name;
    }
    // run() takes each response before the next case starts, so the server sees the requests in
    // table order and seen[i] belongs to cases[i].
    ASSERT_TRUE(server.waitForRequests(std::size(cases)));
    auto seen = server.requests();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(seen[i].target, std::string("/") + c.name);
        EXPECT_EQ(seen[i].method, c.method) << c.name;
        EXPECT_EQ(seen[i].header("Range"), c.range) << c.name;
        // An absent header also reads as "", so the comparison above cannot tell a missing Range
        // from an empty one; hasHeader can.
        EXPECT_EQ(seen[i].hasHeader("Range"), *c.range != '\0') << c.name;
        if (c.type != 0) {
            EXPECT_EQ(seen[i].body, "form=1") << c.name;
        }
    }
}

TEST_F(NetworkTransfer, PutWithoutBodySendsAnEmptyBody) {
    // libcurl would otherwise read the body from standard input.
    HttpTestServer server;
    RequestParams params;
    params.url(server.url("/empty")).uuid("empty").put(nullptr, 0);
    Recorder::Event done = run(params);
    ASSERT_TRUE(done.response);
    EXPECT_EQ(done.response->errorCode, 0);
    ASSERT_TRUE(server.waitForRequests(1));
    // An explicit length of 0 shows that the size was announced, not left out or replaced by
    // chunked encoding.
    EXPECT_EQ(server.requests()[0].header("Content-Length"), "0");
    EXPECT_EQ(server.requests()[0].body, "");
}

TEST_F(NetworkTransfer, HttpStatusIsNeverAnError) {
    HttpTestServer server([](const HttpTestRequest& request) {
        HttpTestReply reply;
        if (request.target == "/missing") {
            reply.status = 404;
            reply.reason = "Not Found";
        } else if (request.target == "/broken") {
            reply.status = 500;
            reply.reason = "Internal Server Error";
        } else if (request.target == "/moved") {
            // libcurl follows the Location by itself: /moved leads to a second request for /final,
            // which takes the last branch. The caller sees only the final 200, with a redirect
            // count of 1.
            reply.status = 302;
            reply.reason = "Found";
            reply.headers = {{"Location", "/final"}};
        } else {
            reply.body = "final";
        }
        return reply;
    });
    struct Case {
        const char* path;
        long status;
        long redirects;
    } cases[] = {{"/missing", 404, 0}, {"/broken", 500, 0}, {"/moved", 200, 1}};
    for (const auto& c : cases) {
        RequestParams params;
        // The path is the uuid too, which lets the check after the loop fetch the event of /moved
        // once more.
        params.url(server.url(c.path)).uuid(c.path);
        Recorder::Event done = run(params);
        ASSERT_TRUE(done.response) << c.path;
        EXPECT_EQ(done.response->errorCode, 0) << c.path;
        EXPECT_EQ(done.response->responseCode, c.status) << c.path;
        EXPECT_EQ(done.response->redirectCount, c.redirects) << c.path;
    }
    EXPECT_EQ(recorder.response("/moved").response->effectiveUrl, server.url("/final"));
}

TEST_F(NetworkTransfer, RefusedConnectionReportsLibcurlsCode) {
    const std::string url = "http://127.0.0.1:" + std::to_string(zent::httptest::closedLoopbackPort()) + "/";
    // The code has to be the same with the flag off and on.
    for (bool thirdParty : {false, true}) {
        RequestParams params;
        std::string id = thirdParty ? "third" : "short";
        params.url(url).uuid(id).needThirdParyErrorCode(thirdParty);
        Recorder::Event done = run(params);
        ASSERT_TRUE(done.response) << id;
        // 7 is CURLE_COULDNT_CONNECT. No status line ever arrived, so the response code stays 0.
        EXPECT_EQ(done.response->errorCode, 7) << id;
        EXPECT_EQ(done.response->responseCode, 0) << id;
    }
}

TEST_F(NetworkTransfer, UnparsableUrlFailsThroughOnResponse) {
    RequestParams params;
    params.url("not a url at all").uuid("bad");
    Recorder::Event done = run(params);
    ASSERT_TRUE(done.response);
    // Only a nonzero code is required; which one libcurl picks for such text is left open.
    EXPECT_NE(done.response->errorCode, 0);
}

TEST_F(NetworkTransfer, TimeOutEndsAnUnansweredTransfer) {
    HttpTestServer server([](const HttpTestRequest&) {
        HttpTestReply reply;
        reply.hold = true;  // never released
        return reply;
    });
    RequestParams params;
    params.url(server.url("/slow")).uuid("slow").timeOut(1);
    auto start = std::chrono::steady_clock::now();
    Recorder::Event done = run(params);
    ASSERT_TRUE(done.response);
    EXPECT_EQ(done.response->errorCode, 28);  // CURLE_OPERATION_TIMEDOUT
    // The bound is far above the time limit, so a slow machine passes, while a transfer that
    // ignored the limit would still fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(NetworkTransfer, LowSpeedLimitAppliesOnlyWithBothValues) {
    HttpTestServer server([](const HttpTestRequest&) {
        HttpTestReply reply;
        reply.body = std::string(40, 'x');
        reply.dripBytes = 8;
        reply.dripIntervalMs = 250;  // 32 bytes per second for about 1.25 s
        return reply;
    });
    RequestParams limited;
    // The body comes in 5 pieces of 8 bytes. At about 32 bytes per second the transfer stays below
    // 100000 for the whole second allowed, so libcurl ends it with the same code 28 as a timeout.
    limited.url(server.url("/drip")).uuid("limited").lowSpeedTime(1).lowSpeedLimit(100000);
    Recorder::Event done = run(limited);
    ASSERT_TRUE(done.response);
    EXPECT_EQ(done.response->errorCode, 28);

    // The same slow reply, with a time but no speed to fall below: it has to run to its end and
    // deliver all 40 bytes.
    RequestParams timeOnly;
    timeOnly.url(server.url("/drip")).uuid("time-only").lowSpeedTime(1);
    done = run(timeOnly);
    ASSERT_TRUE(done.response);
    EXPECT_EQ(done.response->errorCode, 0);
    recorder.locked([](Recorder& r) {
        EXPECT_EQ(r.bodies["time-only"], std::string(40, 'x'));
        return 0;
    });
}

TEST_F(NetworkTransfer, ProgressReportsBothDirections) {
    // Declared before the server because the handler holds it by reference; it must live as long
    // as the server can answer.
    const std::string download = binaryBody(200000);
    HttpTestServer server([&](const HttpTestRequest& request) {
        HttpTestReply reply;
        // The PUT gets an empty body back, so the download figures below come from the GET alone.
        if (request.method == "GET") reply.body = download;
        return reply;
    });
    std::string upload = binaryBody(300000);
    RequestParams put;
    put.url(server.url("/up")).uuid("up").needProgress(true).put(upload.data(), upload.size());
    RequestParams get;
    get.url(server.url("/down")).uuid("down").needProgress(true);
    ASSERT_TRUE(run(put, true).response);
    ASSERT_TRUE(run(get, true).response);

    recorder.locked([&](Recorder& r) {
        const auto& up = r.upload["up"];
        EXPECT_FALSE(up.empty());
        // EXPECT_FALSE lets the test go on after a failure, and back() on an empty list is
        // undefined, hence the second check.
        if (!up.empty()) {
            // The last report must show the finished state, with now equal to total. Earlier
            // reports may hold any smaller amount.
            EXPECT_EQ(up.back().now, 300000);
            EXPECT_EQ(up.back().total, 300000);
        }
        const auto& down = r.download["down"];
        EXPECT_FALSE(down.empty());
        if (!down.empty()) {
            EXPECT_EQ(down.back().now, 200000);
            EXPECT_EQ(down.back().total, 200000);
        }
        for (const auto& p : down) EXPECT_LE(p.now, 200000);
        EXPECT_EQ(r.bodies["down"], download);
        return 0;
    });
}

TEST_F(NetworkTransfer, ProgressWithoutProgressMembersRunsNormally) {
    HttpTestServer server([](const HttpTestRequest&) {
        HttpTestReply reply;
        reply.body = "fine";
        return reply;
    });
    RequestParams params;
    params.url(server.url("/")).uuid("plain").needProgress(true).needVerbose(false);
    // The request asks for progress, but its bundle is built without the progress callbacks. The
    // engine has to cope with their absence and still finish.
    Recorder::Event done = run(params, false);
    ASSERT_TRUE(done.response);
    EXPECT_EQ(done.response->errorCode, 0);
    recorder.locked([](Recorder& r) {
        EXPECT_TRUE(r.upload.empty() && r.download.empty());
        return 0;
    });
}

TEST_F(NetworkTransfer, RequestWithoutBundleRunsSilently) {
    HttpTestServer server;
    RequestParams silent;
    silent.url(server.url("/silent")).uuid("silent");
    // Without a callback there is no event to wait for, so this request goes to the engine
    // directly and not through run().
    engine->request(silent, false);
    RequestParams after;
    after.url(server.url("/after")).uuid("after");
    Recorder::Event done = run(after);
    ASSERT_TRUE(done.response);
    // The response to "after" does not prove that the silent request has arrived, so the server's
    // count is awaited as well.
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(recorder.responseOrder(), std::vector<std::string>{"after"});
}

namespace {

// libcurl's text copies, failing for the "Content-MD5" header line as when memory runs out.
char* strdupExceptTheDigestLine(const char* text) {
    // 12 is the length of "Content-MD5:", colon included, so the value that follows does not
    // matter.
    if (std::strncmp(text, "Content-MD5:", 12) == 0) return nullptr;
    // strdup allocates with malloc, which matches the free handed to libcurl along with this
    // function.
    return strdup(text);
}

}  // namespace

// A header line that cannot be added to the request fails it as a request that could not be set
// up: nothing is sent without the line.
TEST(NetworkTransferMemory, HeaderLineThatCannotBeAddedFailsTheRequest) {
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // libcurl's allocators are set only at its first set-up
    // The block runs in a child process, so the replaced allocators never reach the other tests.
    // Its exit status carries the result: 3 if they could not be installed, 1 for a wrong outcome,
    // 0 for the expected one. _Exit runs no destructors, so the inner block ends first to take
    // down server and recorder. An error of -1 stands for no response at all.
    EXPECT_EXIT(
        {
            if (curl_global_init_mem(CURL_GLOBAL_ALL, malloc, free, realloc, strdupExceptTheDigestLine,
                                     calloc) != CURLE_OK) {
                std::_Exit(3);
            }
            int code;
            {
                HttpTestServer server;
                auto engine = std::make_shared<NetworkRequest>();
                Recorder recorder;
                std::string body = "body";
                RequestParams params;
                params.url(server.url("/put"))
                    .uuid("digest")
                    .timeOut(20)
                    .header({{"Content-MD5", "0123456789abcdef0123456789abcdef"},
                             {"Content-Type", "application/octet-stream"}})
                    .put(body.data(), body.size())
                    .needThirdParyErrorCode(true)
                    .callback(recorder.bundle());
                Recorder::Event done = recorder.response(engine->request(params, false));
                const long long error = done.response ? done.response->errorCode : -1;
                const size_t sent = server.requests().size();
                std::fprintf(stderr, "errorCode %lld, requests sent %zu\n", error, sent);
                code = error == CURLE_OUT_OF_MEMORY && sent == 0 ? 0 : 1;
                engine.reset();
            }
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
    // The style is a flag of the whole process; left changed, it would apply to later death tests
    // too.
    GTEST_FLAG_SET(death_test_style, savedStyle);
}
