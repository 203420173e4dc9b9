// The JSON tree's memory: each thread caches item and text blocks. Trees are freed by other
// threads than the ones that made them, outlive those threads, are freed by destructors after a
// thread's caches are gone and at process exit; the caches give back what a smaller parse does not
// need, and other allocation hooks see every block they gave out and no other.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cJSON.h"
#include "cJSONAlloc.h"

namespace {

// An array of `n` records holding every kind of block the parser makes: items, short keys, short
// and longer strings, an escaped string, numbers and nesting.
std::string records(int n, int seed) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        s += R"({"id":)" + std::to_string(seed * 100003 + i) + R"(,"name":"n)" + std::to_string(i) +
             R"(","text":"a longer text than a key, so that it takes a larger block, of record )" +
             std::to_string(seed) + R"(","esc":"\u00e9\n","ok":true,"tags":["x","yy"],"v":1.5})";
    }
    return s + "]";
}

// Printed texts go back through the free hook in force.
std::string printed(cJSON* tree, void (*release)(void*) = free) {
    char* text = cJSON_PrintUnformatted(tree);
    std::string s = text ? text : "<print failed>";
    release(text);
    return s;
}

// A text and what the tree parsed from it prints.
struct Sample {
    std::string text;
    std::string expected;
};

Sample sample(int n, int seed) {
    Sample s{records(n, seed), ""};
    cJSON* tree = cJSON_Parse(s.text.c_str());
    s.expected = printed(tree);
    cJSON_Delete(tree);
    return s;
}

// Samples made on a thread of their own, which takes its caches with it: the test's thread holds
// no cached blocks (and no chunks) for them.
std::vector<Sample> samplesApart(const std::vector<std::pair<int, int>>& sizesAndSeeds) {
    std::vector<Sample> samples;
    std::thread([&] {
        for (auto [n, seed] : sizesAndSeeds) samples.push_back(sample(n, seed));
    }).join();
    return samples;
}

// A tree built through the creation functions (the other way items and texts are made).
cJSON* built(int seed) {
    cJSON* root = cJSON_CreateObject();
    for (int i = 0; i < 40; ++i) {
        cJSON* member = cJSON_CreateObject();
        cJSON_AddItemToObject(member, "s", cJSON_CreateString(("value " + std::to_string(seed + i)).c_str()));
        cJSON_AddItemToObject(member, "i", cJSON_CreateInt(static_cast<uint64_t>(seed + i), 1));
        cJSON_AddItemToObject(root, ("k" + std::to_string(i)).c_str(), member);
    }
    return root;
}

std::string builtText(int seed) {
    cJSON* tree = built(seed);
    std::string s = printed(tree);
    cJSON_Delete(tree);
    return s;
}

// Chunks that a run may leave behind: the pool of empty ones, the calling thread's own and the
// ones its cache of items spans.
constexpr size_t kChunksLeft = 8;

TEST(JsonTreeMemory, TreesFreedByOtherThreadsKeepTheirContents) {
    // Sizes from one record to more items than a chunk holds, so that caches overflow, bounds
    // shrink and chunks are given back by threads that did not carve them.
    const std::vector<Sample> samples = samplesApart({{1, 1}, {20, 2}, {300, 3}, {2500, 4}});
    struct Work {
        cJSON* tree;
        size_t sample;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Work> queue;
    int producersLeft = 3;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(what);
    };

    auto producer = [&](int id) {
        std::deque<Work> held;  // a few trees live longer, so lifetimes interleave
        for (int i = 0; i < 120; ++i) {
            size_t which = static_cast<size_t>((i * 7 + id) % 4);
            if (which == 3 && i % 3) which = static_cast<size_t>(i % 3);
            held.push_back({cJSON_Parse(samples[which].text.c_str()), which});
            if (held.size() > 3) {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(held.front());
                held.pop_front();
                changed.notify_one();
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        for (const Work& w : held) queue.push_back(w);
        --producersLeft;
        changed.notify_all();
    };
    auto consumer = [&](int id) {
        for (int n = 0;; ++n) {
            Work w{};
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return !queue.empty() || producersLeft == 0; });
                if (queue.empty()) return;
                w = queue.front();
                queue.pop_front();
            }
            if (printed(w.tree) != samples[w.sample].expected) {
                fail("a tree made on another thread changed before it was freed (sample " +
                     std::to_string(w.sample) + ")");
            }
            // The consumer's own trees reuse the blocks it has just been given back.
            cJSON_Delete(w.tree);
            cJSON* own = cJSON_Parse(samples[static_cast<size_t>((n + id) % 3)].text.c_str());
            cJSON* mine = built(n);
            if (printed(own) != samples[static_cast<size_t>((n + id) % 3)].expected ||
                printed(mine) != builtText(n)) {
                fail("a tree made from blocks freed by another thread came out wrong");
            }
            cJSON_Delete(own);
            cJSON_Delete(mine);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(producer, i);
    for (int i = 0; i < 3; ++i) threads.emplace_back(consumer, i);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    EXPECT_LE(cjson_internal::chunksHeld(), kChunksLeft) << "chunks outlived every item carved from them";
}

TEST(JsonTreeMemory, TreesOutliveTheThreadThatMadeThem) {
    const std::vector<Sample> samples = samplesApart({{3, 5}, {2000, 6}});  // 2000 records: over a chunk
    std::vector<cJSON*> trees;
    std::thread maker([&] {
        for (const Sample& s : samples) trees.push_back(cJSON_Parse(s.text.c_str()));
        trees.push_back(built(7));
        // Blocks in the thread's caches at its end go back too.
        for (int i = 0; i < 50; ++i) cJSON_Delete(cJSON_Parse(samples[i % 2].text.c_str()));
    });
    maker.join();
    ASSERT_EQ(trees.size(), 3u);
    EXPECT_EQ(printed(trees[0]), samples[0].expected);
    EXPECT_EQ(printed(trees[1]), samples[1].expected);
    EXPECT_EQ(printed(trees[2]), builtText(7));
    // This thread's items join the trees of the ended thread, and leave with them.
    cJSON_AddItemToArray(trees[0], cJSON_CreateString("added"));
    cJSON_ReplaceItemInObject(trees[2], "k0", cJSON_CreateString("replaced"));
    for (cJSON* t : trees) cJSON_Delete(t);

    // Threads that parse and end, one after another, leave no chunk behind.
    for (int i = 0; i < 40; ++i) {
        std::thread([&] {
            cJSON* tree = cJSON_Parse(samples[i % 2].text.c_str());
            cJSON_Delete(tree);
        }).join();
    }
    EXPECT_LE(cjson_internal::chunksHeld(), kChunksLeft) << "ended threads kept their chunks";
}

// Made on a thread before its first tree, so that its destructor runs after the tree memory's
// own end-of-thread step (thread-local objects end in the reverse order of their construction).
struct LateOwner {
    cJSON* tree = nullptr;
    std::string expected;
    std::string* seen = nullptr;
    ~LateOwner() {
        *seen = printed(tree);
        cJSON_Delete(tree);
        // Trees made and freed once the thread's caches are gone.
        cJSON* late = cJSON_Parse(expected.c_str());
        cJSON* made = built(3);
        *seen += printed(late) == expected && printed(made) == builtText(3) ? "" : " (late trees wrong)";
        cJSON_Delete(late);
        cJSON_Delete(made);
    }
};

TEST(JsonTreeMemory, TreesFreedAfterTheThreadsCachesAreGone) {
    const Sample s = sample(500, 8);
    std::string seen;
    std::thread([&] {
        thread_local LateOwner owner;
        owner.seen = &seen;
        owner.expected = s.expected;
        owner.tree = cJSON_Parse(s.text.c_str());
        cJSON_Delete(cJSON_Parse(s.text.c_str()));  // the caches hold blocks when the thread ends
    }).join();
    EXPECT_EQ(seen, s.expected);
    // Items made on the ended thread with the C library's allocator are told apart from carved ones.
    cJSON* tree = cJSON_Parse(s.text.c_str());
    EXPECT_EQ(printed(tree), s.expected);
    cJSON_Delete(tree);
}

TEST(JsonTreeMemory, TreesFreedAtProcessExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static const Sample s = sample(200, 9);
            // Destroyed after the main thread's thread-local objects, so the tree memory's
            // end-of-thread step has run.
            static struct Holder {
                cJSON* tree = cJSON_Parse(s.text.c_str());
                ~Holder() {
                    if (printed(tree) != s.expected) _exit(3);
                    cJSON_Delete(tree);
                    cJSON* late = cJSON_Parse(s.text.c_str());
                    if (printed(late) != s.expected) _exit(4);
                    cJSON_Delete(late);
                }
            } holder;
            std::thread([] { cJSON_Delete(cJSON_Parse(s.text.c_str())); }).join();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(JsonTreeMemory, CachesGiveBackWhatSmallerParsesDoNotNeed) {
    const Sample big = sample(20000, 10);  // about 240,000 items: many chunks
    const Sample small = sample(500, 11);  // fewer items than a cache always keeps
    cJSON* tree = cJSON_Parse(big.text.c_str());
    const size_t whileBig = cjson_internal::chunksHeld();
    EXPECT_GT(whileBig, kChunksLeft);
    cJSON_Delete(tree);
    // Parsing the big text again takes what the caches hold.
    tree = cJSON_Parse(big.text.c_str());
    EXPECT_LE(cjson_internal::chunksHeld(), whileBig + 1);
    EXPECT_EQ(printed(tree), big.expected);
    cJSON_Delete(tree);
    // Each smaller parse gives back a few times as many blocks as it made.
    int parses = 0;
    for (; parses < 200 && cjson_internal::chunksHeld() > kChunksLeft; ++parses) {
        tree = cJSON_Parse(small.text.c_str());
        ASSERT_EQ(printed(tree), small.expected);
        cJSON_Delete(tree);
    }
    EXPECT_LE(cjson_internal::chunksHeld(), kChunksLeft)
        << "smaller parses left the big one's memory cached (" << parses << " parses)";
    EXPECT_GT(parses, 1) << "one small parse paid for giving back all of the big one's memory";
}

// Allocation hooks that remember what they gave out.
struct TrackingHooks {
    static inline std::unordered_set<void*>* live = nullptr;
    static inline long allocations = 0;
    static inline long foreign = 0;  // frees of blocks the hooks never gave out
    static void* allocate(size_t n) {
        void* p = malloc(n);
        live->insert(p);
        ++allocations;
        return p;
    }
    static void release(void* p) {
        if (live->erase(p) == 0) ++foreign;
        free(p);
    }
};

TEST(JsonTreeMemory, OtherHooksSeeEveryBlockTheyGaveAndNoOther) {
    const Sample s = sample(50, 12);
    cJSON* before = cJSON_Parse(s.text.c_str());  // from the thread's caches
    cJSON* cachedItem = cJSON_CreateNull();
    std::unordered_set<void*> live;
    TrackingHooks::live = &live;
    cJSON_Hooks hooks{TrackingHooks::allocate, TrackingHooks::release};
    cJSON_InitHooks(&hooks);
    cJSON* during = cJSON_Parse(s.text.c_str());
    cJSON* made = built(4);
    const long parsedAndBuilt = TrackingHooks::allocations;
    EXPECT_GT(parsedAndBuilt, 50 * 12) << "items or texts bypassed the hooks";
    EXPECT_EQ(printed(during, TrackingHooks::release), s.expected);
    // An item from the caches joins a tree of the hooks and leaves it through the caches.
    cJSON_AddItemToArray(during, cachedItem);
    cJSON_Delete(during);
    cJSON_Delete(made);
    EXPECT_TRUE(live.empty()) << live.size() << " blocks of the hooks never given back";
    EXPECT_EQ(TrackingHooks::foreign, 0) << "blocks the hooks never gave out were given to them";
    cJSON_InitHooks(nullptr);
    cJSON_Delete(before);
    TrackingHooks::allocations = 0;
    cJSON_Delete(cJSON_Parse(s.text.c_str()));
    EXPECT_EQ(TrackingHooks::allocations, 0);
}

}  // namespace
