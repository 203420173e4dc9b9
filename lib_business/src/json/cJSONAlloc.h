// Memory of the JSON tree: the allocation hooks, and each thread's store of item and text blocks.
//
// With the system's malloc and free as hooks, items come from a thread's own blocks and texts
// (keys and string values) from the C library's malloc, and both are kept for reuse in a cache of
// the thread that freed them; in a process with several threads the C library takes a locked path
// for most allocations, which these caches spare the parser and cJSON_Delete. A cache holds as
// many blocks of a kind as the thread's latest parse made (at least a few thousand); smaller
// parses give the rest back, each a few times as many blocks as it made, so a large text's memory
// goes back over the parses that follow it. Every block can still be freed alone, by any thread, at
// any time: items are carved out of 1 MiB chunks whose live-item counts return a chunk once all
// its items are freed, and a cached text is an ordinary malloc'd block. Other hooks bypass the
// caches: every item and text then comes from them and goes back to them.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cJSON.h"

#if defined(__SANITIZE_ADDRESS__)
#define CJSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CJSON_ASAN 1
#endif
#endif
#if defined(CJSON_ASAN)
#include <sanitizer/asan_interface.h>
#define CJSON_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CJSON_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CJSON_POISON(p, n) ((void)(p), (void)(n))
#define CJSON_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace cjson_internal {

// The hooks; gSystemHooks is true while they are malloc and free.
extern void* (*gAllocate)(size_t);
extern void (*gRelease)(void*);
extern bool gSystemHooks;
// Set once items may exist that are not carved from chunks (made by other hooks, or on a thread
// whose caches are gone): from then on each freed item is looked up among the chunks.
extern std::atomic<bool> gMixedItems;

void setHooks(void* (*allocate)(size_t), void (*release)(void*));

struct Chunk;

// One thread's caches. Constant-initialised and trivially destructible, so that it stays usable
// after the thread's destructors have run (a tree freed by a later destructor finds it "gone"
// and takes the plain paths).
struct ThreadHeap {
    struct Block {
        Block* next;
    };
    enum State : unsigned char { fresh, armed, gone };  // armed: flushed at thread exit

    // Texts of up to 120 bytes are cached by the C library's block sizes: class c holds blocks
    // with at least 24 + 16c usable bytes.
    static constexpr int kTextClasses = 7;
    static constexpr size_t kLargestCachedText = 24 + 16 * (kTextClasses - 1);
    static constexpr uint32_t kMinCachedItems = 8192;
    static constexpr uint32_t kMinCachedTexts = 2048;

    Block* items;
    uint32_t itemCount;
    State state;
    Block* texts[kTextClasses];
    uint32_t textCount[kTextClasses];
    // The chunk that new items are carved from: [bump, bumpEnd) is still free; `handed` counts
    // the items carved since the chunk was (re)opened.
    Chunk* chunk;
    char* bump;
    char* bumpEnd;
    int64_t handed;
    // Items given back to one chunk whose count is not yet lowered (one atomic operation per run
    // of items of the same chunk); flush() lowers it.
    Chunk* pendingChunk;
    int64_t pendingCount;
    // Blocks made so far, and how far the caches may grow beyond their minimum (from the latest
    // parse's size).
    uint64_t madeItems;
    uint64_t madeTexts;
    uint32_t extraItems;
    uint32_t extraTexts;

    static int textClass(size_t n) { return n <= 24 ? 0 : static_cast<int>((n - 9) / 16); }

    // An item's memory (contents undefined), or null when memory ran out.
    cJSON* newItem() {
        ++madeItems;
        if (gSystemHooks) {
            if (Block* b = items) {
                CJSON_UNPOISON(b, sizeof(cJSON));
                items = b->next;
                --itemCount;
                return reinterpret_cast<cJSON*>(b);
            }
            if (bump != bumpEnd) {
                char* p = bump;
                bump += sizeof(cJSON);
                ++handed;
                CJSON_UNPOISON(p, sizeof(cJSON));
                return reinterpret_cast<cJSON*>(p);
            }
        }
        return newItemSlow();
    }

    // n bytes for a text, or null when memory ran out.
    char* newText(size_t n) {
        ++madeTexts;
        if (gSystemHooks && n <= kLargestCachedText) {
            int c = textClass(n);
            if (Block* b = texts[c]) {
                CJSON_UNPOISON(b, 24 + 16 * c);
                texts[c] = b->next;
                --textCount[c];
                return reinterpret_cast<char*>(b);
            }
            return static_cast<char*>(malloc(24 + 16 * static_cast<size_t>(c)));
        }
        return static_cast<char*>(gAllocate(n));
    }

    // Frees an item made by newItem (on any thread). Call flush() after a run of releases.
    void releaseItem(cJSON* item) {
        if (state == armed && itemCount < kMinCachedItems + extraItems &&
            !gMixedItems.load(std::memory_order_relaxed)) {
            auto* b = reinterpret_cast<Block*>(item);
            b->next = items;
            CJSON_POISON(reinterpret_cast<char*>(b) + sizeof(Block), sizeof(cJSON) - sizeof(Block));
            items = b;
            ++itemCount;
            return;
        }
        releaseItemSlow(item);
    }

    // Frees a text made by newText, or any block of the hooks' malloc (on any thread).
    void releaseText(char* text) {
        if (gSystemHooks && state == armed) {
            size_t usable = malloc_usable_size(text);
            if (usable >= 24) {
                int c = usable > kLargestCachedText ? kTextClasses - 1 : static_cast<int>((usable - 24) / 16);
                if (textCount[c] < kMinCachedTexts + extraTexts) {
                    auto* b = reinterpret_cast<Block*>(text);
                    b->next = texts[c];
                    CJSON_POISON(text + sizeof(Block), 24 + 16 * c - sizeof(Block));
                    texts[c] = b;
                    ++textCount[c];
                    return;
                }
            }
        }
        gRelease(text);
    }

    void flush() {
        if (pendingChunk) flushSlow();
    }

    // A parse made this many items and texts: the caches' bounds follow.
    void parsed(uint64_t itemsMade, uint64_t textsMade);

    // The thread ends: cached blocks and the chunk go back; later calls take the plain paths.
    void threadEnded();

private:
    cJSON* newItemSlow();
    void releaseItemSlow(cJSON* item);
    // Back to its chunk (counted in pendingCount until flush()).
    void giveBack(void* item);
    // Gives back cached blocks beyond these counts (per kind and text class), at most the budgets.
    void trim(uint32_t maxItems, uint32_t maxTexts, uint64_t itemBudget, uint64_t textBudget);
    void flushSlow();
};

// The calling thread's caches.
ThreadHeap* threadHeap();

// How many chunks exist (carved from or pooled): each holds 1 MiB.
size_t chunksHeld();

}  // namespace cjson_internal
