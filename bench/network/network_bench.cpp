// Requests per second for small PUTs through the HTTP engine on loopback, and the engine's time
// per request beyond a plain-socket client doing the same exchange with the same server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "HttpTestServer.h"
#include "network/NetworkRequest.h"

namespace {

using namespace zent::network;
using Clock = std::chrono::steady_clock;

constexpr size_t kBodySize = 512;

zent::httptest::HttpTestServer& server() {
    // Started on first use and deliberately kept on the heap without a delete, so no destructor
    // stops it at exit while the static clients below may still exist.
    static auto* s = new zent::httptest::HttpTestServer([](const zent::httptest::HttpTestRequest&) {
        zent::httptest::HttpTestReply reply;
        reply.body = "0123456789000000,ok";
        return reply;
    });
    return *s;
}

// The same PUT over a plain socket: connect, send, read the answer to the end.
void rawPut(const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Turns off Nagle's algorithm, so that small segments are not held back waiting for an
    // acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server().port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    // The headers match those EngineClient sets, and Content-Length follows the body, so both
    // clients upload the same payload.
    std::string request = "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server().port()) +
                          "\r\nAccept: */*\r\nContent-Type:application/octet-stream\r\n"
                          "Content-MD5:0123456789abcdef0123456789abcdef\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Reads until the server closes the connection or an error occurs, without parsing the reply.
    // The measured time therefore includes waiting for that close.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

// Turns the engine's callback interface into a blocking call: put() sends one request and sleeps
// until the callback has counted its response.
class EngineClient {
public:
    EngineClient() {
        NetworkRequest::initCurl();
        mEngine = std::make_shared<NetworkRequest>();
        // The callback holds a plain this pointer, so the client must outlive its requests. The
        // count changes under the mutex that put() waits with, so a wake-up cannot be lost.
        mBundle.onResponse = [this](std::shared_ptr<ResponseInfo>, std::shared_ptr<RequestParams>) {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mDone;
            mCond.notify_all();
        };
        mHeaders = {{"Content-Type", "application/octet-stream"},
                    {"Content-MD5", "0123456789abcdef0123456789abcdef"}};
    }

    // The request is given a pointer into the caller's body, which stays valid because put() does
    // not return before the response. Use it from one thread at a time, as the wait compares
    // running totals.
    void put(std::string& body) {
        RequestParams params;
        params.url(server().url("/upload"))
            .timeOut(60)
            .header(mHeaders)
            .needThirdParyErrorCode(true)
            .put(body.data(), body.size())
            .uuid(std::to_string(++mSent))
            .callback(mBundle);
        mEngine->request(params, false);
        std::unique_lock<std::mutex> lock(mMutex);
        // If the response came before this line, the totals already match and the wait ends at
        // once. The third put, for example, waits until mDone is 3.
        mCond.wait(lock, [&] { return mDone == mSent; });
    }

private:
    std::shared_ptr<NetworkRequest> mEngine;
    INetWorkRequestCallBack mBundle;
    std::map<std::string, std::string> mHeaders;
    std::mutex mMutex;
    std::condition_variable mCond;
    long mSent = 0;
    long mDone = 0;
};

void BM_EngineSmallPut(benchmark::State& state) {
    // The library may call this function several times while it looks for an iteration count. A
    // static client is set up just once, outside the timed loop.
    static EngineClient client;
    std::string body(kBodySize, 'b');
    for (auto _ : state) client.put(body);
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the calling thread sleeps during the exchange, and its CPU time would
// leave that out.
BENCHMARK(BM_EngineSmallPut)->UseRealTime()->MinTime(2.0);

void BM_RawSocketSmallPut(benchmark::State& state) {
    std::string body(kBodySize, 'b');
    for (auto _ : state) rawPut(body);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketSmallPut)->UseRealTime()->MinTime(2.0);

// Both clients interleaved, so that machine noise hits them alike; reports the difference.
void BM_EngineOverheadPerRequest(benchmark::State& state) {
    static EngineClient client;
    std::string body(kBodySize, 'b');
    double engineSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        client.put(body);
        // One reading ends the engine's span and starts the raw one, so no time falls between
        // them.
        auto t1 = Clock::now();
        rawPut(body);
        auto t2 = Clock::now();
        engineSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    // Seconds per round turned into microseconds: 0.3 s against 0.2 s over 1000 rounds gives 300,
    // 200 and an overhead of 100. The overhead is negative if the raw client was slower.
    state.counters["engine_us"] = engineSeconds / n * 1e6;
    state.counters["raw_us"] = rawSeconds / n * 1e6;
    state.counters["overhead_us"] = (engineSeconds - rawSeconds) / n * 1e6;
}
BENCHMARK(BM_EngineOverheadPerRequest)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
