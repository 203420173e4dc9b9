// The queue library: codes, ordering, limits, filters, flushing and its blocking behaviour.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "hidlink/hid_pipe.h"

namespace {

using namespace std::chrono_literals;

// Checks the queue through its public functions, first from a single thread and then with callers
// that block. Most elements are small integers dressed up as pointers, so order can be compared
// without allocating; such values must never reach a function that frees elements. The blocking
// tests run the waiting call in a future, use a short timeout to show that it is still blocked,
// and then wait up to ten seconds for the event that should wake it.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t V(void* p) { return reinterpret_cast<intptr_t>(p); }
// Returns the difference as an int, which is fine for the small values used here but could change
// sign for far-apart ones.
int cmpInt(void* a, void* b) { return static_cast<int>(V(a) - V(b)); }
// The filter is given the queue_node, not the element itself, and returns 0 for a match.
int keyIs(void* element, void* user) { return V(static_cast<queue_node*>(element)->data) == V(user) ? 0 : 1; }
// Stops on the return code and not on a null pointer, because P(0) is a legitimate element in the
// sorted test.
std::vector<intptr_t> drainAll(queue_object* q) {
    std::vector<intptr_t> out;
    void* d;
    while (queue_get(q, &d) == QUEUE_OK) out.push_back(V(d));
    return out;
}

TEST(LinkQueue, NullQueueCodes) {
    void* d = P(1);
    EXPECT_EQ(queue_put(nullptr, P(1)), QUEUE_ERR_NULL);
    EXPECT_EQ(queue_get(nullptr, &d), QUEUE_ERR_NULL);
    // The output pointer is cleared even when the call fails; it held P(1) before.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(queue_destroy(nullptr), QUEUE_ERR_NULL);
    EXPECT_EQ(queue_elements(nullptr), QUEUE_ERR_NULL);
    EXPECT_EQ(queue_empty(nullptr), QUEUE_ERR_NULL);
    EXPECT_EQ(queue_flush(nullptr), QUEUE_ERR_NULL);
    // Unlike its neighbours this one reports 0 for a null queue, the same as for a closed one.
    EXPECT_EQ(queue_get_new_data(nullptr), 0);
    EXPECT_EQ(queue_create_sorted(1, nullptr), nullptr);
    EXPECT_EQ(queue_create_limited_sorted(3, 1, nullptr), nullptr);
}

TEST(LinkQueue, FifoLimitsAndClose) {
    queue_object* q = queue_create_limited(2);
    void* d = P(9);
    EXPECT_EQ(queue_get(q, &d), QUEUE_ERR_WOULD_BLOCK);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(queue_put(q, P(1)), QUEUE_OK);
    EXPECT_EQ(queue_put(q, P(2)), QUEUE_OK);
    EXPECT_EQ(queue_put(q, P(3)), QUEUE_ERR_WOULD_BLOCK);
    EXPECT_EQ(queue_elements(q), 2);
    EXPECT_EQ(queue_empty(q), 0);
    // Zero closes the queue for new elements only, so the put below fails while the two stored
    // elements can still be fetched.
    EXPECT_EQ(queue_set_new_data(q, 0), QUEUE_OK);
    EXPECT_EQ(queue_get_new_data(q), 0);
    EXPECT_EQ(queue_put(q, P(4)), QUEUE_ERR_CLOSED);
    EXPECT_EQ(drainAll(q), (std::vector<intptr_t>{1, 2}));  // closed still hands out what it holds
    // Closed and empty: the waiting get returns at once instead of blocking for an element that
    // cannot come.
    EXPECT_EQ(queue_get_wait(q, &d), QUEUE_ERR_CLOSED);
    EXPECT_EQ(queue_empty(q), 1);
    EXPECT_EQ(queue_destroy(q), 0);
}

TEST(LinkQueue, SortedOrderTable) {
    struct Case {
        int8_t ascending;
        std::vector<intptr_t> in, out;
    } cases[] = {
        {1, {5, 1, 3, 3, 9, 0}, {0, 1, 3, 3, 5, 9}},
        {0, {5, 1, 3, 9, 0}, {9, 5, 3, 1, 0}},
        {1, {2, 2, 2}, {2, 2, 2}},
        {1, {}, {}},
    };
    for (const Case& c : cases) {
        queue_object* q = queue_create_sorted(c.ascending, cmpInt);
        for (intptr_t v : c.in) ASSERT_EQ(queue_put(q, P(v)), QUEUE_OK);
        EXPECT_EQ(drainAll(q), c.out);
        queue_destroy(q);
    }
}

TEST(LinkQueue, EqualElementGoesBeforeItsEquals) {
    // Identity is in the high bits, the key compares only the low byte.
    auto cmpLow = [](void* a, void* b) { return static_cast<int>((V(a) & 0xFF) - (V(b) & 0xFF)); };
    // 0x105 and 0x305 share the key 5. The later one is placed in front, so equal keys come out
    // newest first.
    queue_object* q = queue_create_sorted(1, cmpLow);
    queue_put(q, P(0x105));
    queue_put(q, P(0x201));
    queue_put(q, P(0x305));
    EXPECT_EQ(drainAll(q), (std::vector<intptr_t>{0x201, 0x305, 0x105}));
    queue_destroy(q);
}

TEST(LinkQueue, FilteredGetAndTailRepair) {
    queue_object* q = queue_create();
    for (intptr_t v : {1, 2, 3}) queue_put(q, P(v));
    void* d;
    EXPECT_EQ(queue_get_filtered(q, &d, keyIs, P(7)), QUEUE_ERR_NO_MATCH);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(queue_get_filtered(q, &d, keyIs, P(3)), QUEUE_OK);  // the last element
    EXPECT_EQ(V(d), 3);
    // Taking out 3 left 2 as the last node. If the queue still pointed at the removed node, 4
    // would be lost.
    queue_put(q, P(4));                                           // must append behind the new last element
    EXPECT_EQ(queue_get_filtered(q, &d, keyIs, P(1)), QUEUE_OK);  // the head
    EXPECT_EQ(drainAll(q), (std::vector<intptr_t>{2, 4}));
    // An empty queue answers WOULD_BLOCK; NO_MATCH is kept for a queue whose elements were all
    // rejected.
    EXPECT_EQ(queue_get_filtered(q, &d, keyIs, P(1)), QUEUE_ERR_WOULD_BLOCK);
    queue_put(q, P(5));
    EXPECT_EQ(drainAll(q), (std::vector<intptr_t>{5}));
    queue_destroy(q);
}

std::atomic<int> gFreed{0};
void countFree(void* p) {
    gFreed++;
    delete static_cast<int*>(p);
}

TEST(LinkQueue, FlushVariants) {
    queue_object* q = queue_create();
    queue_put(q, P(1));
    queue_put(q, P(2));
    // With no function the plain flush just drops the elements, which is needed here as 1 and 2
    // are not real allocations. The complete variants call free() in that case.
    EXPECT_EQ(queue_flush_put(q, nullptr, P(3)), QUEUE_OK);
    EXPECT_EQ(drainAll(q), (std::vector<intptr_t>{3}));

    gFreed = 0;
    queue_put(q, new int(1));
    queue_put(q, new int(2));
    // The two old elements are released before the new one goes in, so the count is 2 and one
    // element remains.
    EXPECT_EQ(queue_flush_complete_put(q, countFree, new int(3)), QUEUE_OK);
    EXPECT_EQ(gFreed, 2);
    EXPECT_EQ(queue_elements(q), 1);
    EXPECT_EQ(queue_flush_complete(q, countFree), QUEUE_OK);
    EXPECT_EQ(gFreed, 3);
    queue_put(q, new int(4));
    EXPECT_EQ(queue_destroy_complete(q, countFree), 0);
    EXPECT_EQ(gFreed, 4);

    queue_object* plain = queue_create();
    queue_put(plain, malloc(16));  // freed with free() when no function is given
    EXPECT_EQ(queue_destroy_complete(plain, nullptr), 0);
}

TEST(LinkQueueBlocking, GetWaitWakesOnPutAndOnClose) {
    queue_object* q = queue_create();
    auto getter = std::async(std::launch::async, [q] {
        void* d;
        int rc = queue_get_wait(q, &d);
        return std::make_pair(rc, V(d));
    });
    // Still waiting after 20 ms, so the getter really blocks on the empty queue.
    EXPECT_EQ(getter.wait_for(20ms), std::future_status::timeout);
    queue_put(q, P(42));
    ASSERT_EQ(getter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(getter.get(), std::make_pair(static_cast<int>(QUEUE_OK), static_cast<intptr_t>(42)));

    auto closed = std::async(std::launch::async, [q] {
        void* d;
        return queue_get_wait(q, &d);
    });
    EXPECT_EQ(closed.wait_for(20ms), std::future_status::timeout);
    // Closing must wake a getter that is already asleep, not only turn away later calls.
    queue_set_new_data(q, 0);
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(closed.get(), QUEUE_ERR_CLOSED);
    queue_destroy(q);
}

TEST(LinkQueueBlocking, PutWaitOnFullQueue) {
    queue_object* q = queue_create_limited(1);
    queue_put(q, P(1));
    auto putter = std::async(std::launch::async, [q] { return queue_put_wait(q, P(2)); });
    EXPECT_EQ(putter.wait_for(20ms), std::future_status::timeout);
    // A flush frees room but signals nobody: the putter keeps waiting.
    queue_flush(q);
    EXPECT_EQ(putter.wait_for(30ms), std::future_status::timeout);
    // Fills the free place again so that the get below has something to take; only a successful
    // get signals the waiting putter.
    queue_put(q, P(3));
    void* d;
    EXPECT_EQ(queue_get(q, &d), QUEUE_OK);  // the get signals not-full
    ASSERT_EQ(putter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(putter.get(), QUEUE_OK);
    EXPECT_EQ(drainAll(q), (std::vector<intptr_t>{2}));

    queue_put(q, P(4));
    auto refused = std::async(std::launch::async, [q] { return queue_put_wait(q, P(5)); });
    EXPECT_EQ(refused.wait_for(20ms), std::future_status::timeout);
    queue_set_new_data(q, 0);
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refused.get(), QUEUE_ERR_CLOSED);
    // P(4) is still inside and is not heap memory, so the variant that frees its elements cannot
    // be used.
    queue_destroy(q);
}

TEST(LinkQueueBlocking, ManyProducersOneConsumerLoseNothing) {
    queue_object* q = queue_create_limited(8);
    constexpr int kPerProducer = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([q, t] {
            // Each value carries its producer and a counter from 1: producer 2 with i = 4 puts
            // 200005, which splits back into 2 and 5. This needs kPerProducer to stay below
            // 100000.
            for (int i = 0; i < kPerProducer; ++i)
                ASSERT_EQ(queue_put_wait(q, P(t * 100000 + i + 1)), QUEUE_OK);
        });
    }
    std::vector<int> lastSeen(4, 0);
    for (int n = 0; n < 4 * kPerProducer; ++n) {
        void* d;
        ASSERT_EQ(queue_get_wait(q, &d), QUEUE_OK);
        int v = static_cast<int>(V(d));
        int t = v / 100000, i = v % 100000;
        ASSERT_EQ(i, lastSeen[t] + 1);  // each producer's elements in order, none lost
        lastSeen[t] = i;
    }
    for (auto& p : producers) p.join();
    EXPECT_EQ(queue_empty(q), 1);
    queue_destroy(q);
}

}  // namespace
