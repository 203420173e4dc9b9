// The engine's queue worker and facade: order, duplicates, cancellation, threads and release.
#include <gtest/gtest.h>

#include <cstdio>

#include "HttpTestServer.h"
#include "ThreadStartFailure.h"
#include "network/ThreadMsgQueuePtr.h"
#include "network_test_support.h"

using namespace zent::network;
using namespace zent::network::test;
using zent::httptest::HttpTestReply;
using zent::httptest::HttpTestRequest;
using zent::httptest::HttpTestServer;

namespace {

// Holds the first request (the one whose path is /hold) until the test releases the server.
HttpTestServer::Handler holdFirst() {
    return [](const HttpTestRequest& request) {
        HttpTestReply reply;
        reply.hold = request.target == "/hold";
        return reply;
    };
}

class NetworkQueue : public ::testing::Test {
protected:
    void SetUp() override {
        NetworkRequest::initCurl();
        engine = std::make_shared<NetworkRequest>();
    }

    std::string queue(const std::string& id, const std::string& path, bool multi = false) {
        RequestParams params;
        params.url(server.url(path)).uuid(id).timeOut(30).callback(recorder.bundle());
        return engine->request(params, multi);
    }

    std::vector<std::string> targets() {
        std::vector<std::string> t;
        for (const auto& r : server.requests()) t.push_back(r.target);
        return t;
    }

    HttpTestServer server{holdFirst()};
    Recorder recorder;
    std::shared_ptr<NetworkRequest> engine;
};

}  // namespace

TEST_F(NetworkQueue, NewestFirstAndAQueuedIdIsDropped) {
    EXPECT_EQ(queue("run", "/hold"), "run");
    ASSERT_TRUE(server.waitForRequests(1));
    // While "run" is running: A, B, a duplicate of A (dropped, its id still returned at once) and a
    // request with the running request's id (queued: the running one is not in the queue).
    EXPECT_EQ(queue("A", "/a"), "A");
    EXPECT_EQ(queue("B", "/b", true), "B");
    EXPECT_EQ(queue("A", "/a-duplicate"), "A");
    EXPECT_EQ(queue("run", "/run-again", true), "run");
    server.release();

    ASSERT_TRUE(recorder.waitResponses(4));
    ASSERT_TRUE(server.waitIdle());
    EXPECT_EQ(targets(), (std::vector<std::string>{"/hold", "/run-again", "/b", "/a"}));
    EXPECT_EQ(recorder.responseOrder(), (std::vector<std::string>{"run", "run", "B", "A"}));
    recorder.locked([](Recorder& r) {
        for (const auto& e : r.responses) EXPECT_EQ(e.thread, r.responses[0].thread);
        return 0;
    });
}

TEST_F(NetworkQueue, CancelQueuedReportsOnTheCancellingThreadAndNeverRuns) {
    queue("run", "/hold");
    ASSERT_TRUE(server.waitForRequests(1));
    queue("probe", "/probe");
    queue("victim", "/victim");  // newest: would run right after "run"
    engine->cancel("victim");
    // Reported before cancel returned, on this thread.
    recorder.locked([](Recorder& r) {
        EXPECT_EQ(r.removed.size(), 1u);
        if (!r.removed.empty()) {
            EXPECT_EQ(r.removed[0].uuid, "victim");
            EXPECT_EQ(r.removed[0].thread, std::this_thread::get_id());
        }
        return 0;
    });
    engine->cancel("nobody");  // neither queued nor running: nothing happens
    server.release();
    ASSERT_TRUE(recorder.waitResponses(2));
    ASSERT_TRUE(server.waitIdle());
    EXPECT_EQ(targets(), (std::vector<std::string>{"/hold", "/probe"}));
    EXPECT_EQ(recorder.responseOrder(), (std::vector<std::string>{"run", "probe"}));
    EXPECT_EQ(recorder.locked([](Recorder& r) { return r.removed.size(); }), 1u);
}

TEST_F(NetworkQueue, CancelRunningReportsOnTheWorkerWithoutResponse) {
    queue("run", "/hold");
    ASSERT_TRUE(server.waitForRequests(1));
    auto start = std::chrono::steady_clock::now();
    engine->cancel("run");
    ASSERT_TRUE(recorder.waitRemoved(1, 10s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s);  // one polling pass (100 ms) in practice; generous for loaded machines

    queue("next", "/next");
    Recorder::Event next = recorder.response("next");
    ASSERT_TRUE(next.response);
    recorder.locked([&](Recorder& r) {
        EXPECT_EQ(r.removed[0].uuid, "run");
        EXPECT_NE(r.removed[0].thread, std::this_thread::get_id());
        EXPECT_EQ(r.removed[0].thread, next.thread);  // the worker
        EXPECT_EQ(r.responses.size(), 1u);            // "next" only
        return 0;
    });
    server.release();
}

TEST_F(NetworkQueue, CancelRacingTheEndOfATransferGivesExactlyOneReport) {
    // Cancels land before, during and just after each transfer: whichever wins, the request is
    // reported once, by onResponse or by onRequestRemoved, never by both and never by neither.
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        const std::string id = "race-" + std::to_string(i);
        queue(id, "/race");
        std::this_thread::sleep_for(std::chrono::microseconds((i % 25) * 80));
        engine->cancel(id);
        ASSERT_TRUE(recorder.waitReported(id, 10s)) << id;
    }
    // A late second report of any round would come before the answer to this one.
    queue("last", "/last");
    ASSERT_TRUE(recorder.waitReported("last", 10s));
    for (int i = 0; i < kRounds; ++i) {
        const std::string id = "race-" + std::to_string(i);
        EXPECT_EQ(recorder.reports(id), 1u) << id;
    }
}

TEST_F(NetworkQueue, CallbacksMayQueueAndCancelWithoutBlocking) {
    std::weak_ptr<NetworkRequest> weakEngine = engine;
    INetWorkRequestCallBack chained = recorder.bundle();
    auto record = chained.onResponse;
    std::string secondUrl = server.url("/second");
    Recorder* rec = &recorder;
    chained.onResponse = [=](std::shared_ptr<ResponseInfo> r, std::shared_ptr<RequestParams> p) {
        record(r, p);
        if (auto e = weakEngine.lock()) {
            e->cancel("not-there");
            RequestParams second;
            second.url(secondUrl).uuid("second").callback(rec->bundle());
            e->request(second, false);
        }
    };
    RequestParams first;
    first.url(server.url("/first")).uuid("first").callback(chained);
    engine->request(first, false);
    ASSERT_TRUE(recorder.waitResponses(2));
    EXPECT_EQ(recorder.responseOrder(), (std::vector<std::string>{"first", "second"}));
}

TEST(NetworkFacade, FirstRequestStartsOneWorkerAndReleaseEndsIt) {
    NetworkRequest::initCurl();
    // Sanitizer runtimes start a helper thread with the first thread; let that happen first.
    std::thread([] {}).join();
    const std::set<long> before = threadIds();
    auto engine = std::make_shared<NetworkRequest>();
    EXPECT_TRUE(threadsSince(before).empty());

    Recorder recorder;
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(zent::httptest::closedLoopbackPort()) + "/";
    RequestParams params;
    params.url(refused).uuid("one").callback(recorder.bundle());
    engine->request(params, false);
    ASSERT_TRUE(recorder.waitResponses(1));
    const std::set<long> worker = threadsSince(before);
    EXPECT_EQ(worker.size(), 1u);
    params.uuid("two");
    engine->request(params, false);
    ASSERT_TRUE(recorder.waitResponses(2));
    EXPECT_EQ(threadsSince(before), worker);  // the same worker ran the second

    // The idle worker wakes when the facade goes and ends.
    engine.reset();
    EXPECT_TRUE(waitThreadsSinceGone(before));
}

TEST(NetworkFacade, ReleaseWhileBusyFinishesSilentlyAndDiscardsTheQueue) {
    NetworkRequest::initCurl();
    Recorder recorder;
    {
        HttpTestServer server(holdFirst());
        const std::set<long> before = threadIds();
        auto engine = std::make_shared<NetworkRequest>();
        RequestParams params;
        params.url(server.url("/hold"))
            .uuid("run")
            .timeOut(30)
            .needProgress(true)
            .callback(recorder.bundle(true));
        engine->request(params, false);
        ASSERT_TRUE(server.waitForRequests(1));
        params.url(server.url("/queued")).uuid("queued");
        engine->request(params, false);
        engine.reset();
        server.release();
        ASSERT_TRUE(server.waitIdle());
        // Worker gone (the server's own connection threads are reaped at its stop).
        server.stop();
        EXPECT_TRUE(waitThreadsSinceGone(before));
        EXPECT_EQ(server.requests().size(), 1u);
    }
    recorder.locked([](Recorder& r) {
        EXPECT_TRUE(r.responses.empty());
        EXPECT_TRUE(r.removed.empty());
        EXPECT_TRUE(r.bodies.empty() && r.headers.empty());
        // Progress ran while the answer was held; none may report bytes of the answer itself.
        for (const auto& p : r.download["run"]) EXPECT_EQ(p.now, 0);
        return 0;
    });
}

// The queue template on its own, with a message type of plain ids.
namespace {

struct Note {
    int id;
    bool operator==(const Note& other) const { return id == other.id; }
};

class NoteQueue : public ThreadMsgQueuePtr<Note> {
public:
    void handleMessage(std::shared_ptr<Note> note) override {
        std::unique_lock<std::mutex> lock(mutex);
        handled.push_back(note->id);
        cond.notify_all();
        if (note->id == 0) cond.wait_for(lock, 20s, [&] { return open; });  // the first one blocks
    }
    void onRemoveMessage(std::shared_ptr<Note> note) override {
        std::lock_guard<std::mutex> lock(mutex);
        removedIds.push_back(note->id);
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }
    bool waitHandled(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, 20s, [&] { return handled.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<int> handled;
    std::vector<int> removedIds;
    bool open = false;
};

}  // namespace

TEST(NetworkThreadQueue, NewestFirstDuplicatesDroppedRemovalReported) {
    auto q = std::make_shared<NoteQueue>();
    EXPECT_FALSE(q->isStarted());
    q->sendMessage(std::make_shared<Note>(Note{0}));
    ASSERT_TRUE(q->waitHandled(1));
    for (int id : {1, 2, 3, 2, 4}) q->sendMessage(std::make_shared<Note>(Note{id}));
    q->removeMessage(std::make_shared<Note>(Note{3}));
    q->removeMessage(std::make_shared<Note>(Note{9}));
    q->openGate();
    ASSERT_TRUE(q->waitHandled(4));
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        EXPECT_EQ(q->handled, (std::vector<int>{0, 4, 2, 1}));
        EXPECT_EQ(q->removedIds, std::vector<int>{3});
    }
    q->releaseWorker();
}

TEST(NetworkThreadQueue, RemoveAllDiscardsWithoutReports) {
    auto q = std::make_shared<NoteQueue>();
    q->sendMessage(std::make_shared<Note>(Note{0}));
    ASSERT_TRUE(q->waitHandled(1));
    q->sendMessage(std::make_shared<Note>(Note{1}));
    q->removeAllMessage();
    q->sendMessage(std::make_shared<Note>(Note{5}));
    q->openGate();
    ASSERT_TRUE(q->waitHandled(2));
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        EXPECT_EQ(q->handled, (std::vector<int>{0, 5}));
        EXPECT_TRUE(q->removedIds.empty());
    }
    q->releaseWorker();
}

// With no thread to be had, a request is reported at once as one that could not be set up, on
// the caller's thread; nothing escapes request(), and a later request tries the worker again.
TEST(NetworkQueueThreads, WorkerThatCannotStartFailsEachRequestAtOnce) {
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh, without threads
    EXPECT_EXIT(
        {
            if (!zent::test::failThreadStarts()) {
                std::fprintf(stderr, "cannot make thread starts fail\n");
                std::_Exit(3);
            }
            NetworkRequest::initCurl();
            auto engine = std::make_shared<NetworkRequest>();
            Recorder recorder;
            bool ok = true;
            for (const char* id : {"first", "second"}) {
                RequestParams params;
                params.url("http://127.0.0.1:1/")
                    .uuid(id)
                    .needThirdParyErrorCode(true)
                    .callback(recorder.bundle());
                const std::string returned = engine->request(params, false);
                const size_t reports = recorder.reports(id);
                Recorder::Event done = recorder.response(id, 0s);
                const long long code = done.response ? done.response->errorCode : -1;
                const bool here = done.thread == std::this_thread::get_id();
                std::fprintf(stderr, "%s: returned %s, reports %zu, errorCode %lld, on caller %d\n", id,
                             returned.c_str(), reports, code, here);
                ok = ok && returned == id && reports == 1 && code == 2 && here;
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, savedStyle);
}
