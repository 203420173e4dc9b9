// Memory of the JSON tree: chunks that items are carved from, and the end of a thread's caches.
#include "cJSONAlloc.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>

namespace cjson_internal {

void* (*gAllocate)(size_t) = malloc;
void (*gRelease)(void*) = free;
bool gSystemHooks = true;
std::atomic<bool> gMixedItems{false};

namespace {

// A chunk is aligned to its size, so an item's chunk is its address with the low bits cleared.
constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr size_t kHeaderBytes = 64;
constexpr size_t kItemsPerChunk = (kChunkBytes - kHeaderBytes) / sizeof(cJSON);
// Far above any number of items a chunk holds.
constexpr int64_t kCarving = int64_t{1} << 40;
// Empty chunks kept for reuse; more go back to the C library.
constexpr int kPooledChunks = 4;

}  // namespace

struct Chunk {
    // kCarving while a thread carves items from the chunk, less each item given back; the thread
    // that stops carving subtracts kCarving less the items it carved. The count thus reaches 0
    // when the last item is back, whichever thread gives it back, and that thread frees the chunk.
    std::atomic<int64_t> live{0};
    Chunk* nextPooled = nullptr;

    char* firstItem() { return reinterpret_cast<char*>(this) + kHeaderBytes; }
    char* itemsEnd() { return firstItem() + kItemsPerChunk * sizeof(cJSON); }
};
static_assert(sizeof(Chunk) <= kHeaderBytes);
static_assert(kHeaderBytes % alignof(cJSON) == 0);

namespace {

// Every chunk there is (carved from, or pooled), and the pool. Never destroyed: destructors at
// process exit may still free trees.
struct Chunks {
    std::mutex mutex;
    std::set<uintptr_t> all;
    Chunk* pool = nullptr;
    int pooled = 0;
};

Chunks& chunks() {
    static Chunks* c = new Chunks;
    return *c;
}

Chunk* chunkOf(const void* item) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(item) & ~(uintptr_t{kChunkBytes} - 1));
}

// Whether an item was carved from a chunk (rather than made by other hooks). A block of any other
// allocator cannot lie inside a chunk, so its chunk-aligned address is no chunk's.
bool carved(const void* item) {
    Chunks& c = chunks();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.all.count(reinterpret_cast<uintptr_t>(chunkOf(item))) != 0;
}

Chunk* openChunk() {
    Chunks& c = chunks();
    Chunk* chunk = nullptr;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.pool) {
            chunk = c.pool;
            c.pool = chunk->nextPooled;
            --c.pooled;
        }
    }
    if (!chunk) {
        void* memory = aligned_alloc(kChunkBytes, kChunkBytes);
        if (!memory) return nullptr;
        chunk = new (memory) Chunk;
        try {
            std::lock_guard<std::mutex> lock(c.mutex);
            c.all.insert(reinterpret_cast<uintptr_t>(chunk));
        } catch (const std::bad_alloc&) {
            chunk->~Chunk();
            free(memory);
            return nullptr;
        }
        CJSON_POISON(chunk->firstItem(), kItemsPerChunk * sizeof(cJSON));
    }
    chunk->live.store(kCarving, std::memory_order_relaxed);
    return chunk;
}

void closeChunk(Chunk* chunk) {
    Chunks& c = chunks();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.pooled < kPooledChunks) {
            chunk->nextPooled = c.pool;
            c.pool = chunk;
            ++c.pooled;
            return;
        }
        c.all.erase(reinterpret_cast<uintptr_t>(chunk));
    }
    CJSON_UNPOISON(chunk, kChunkBytes);
    chunk->~Chunk();
    free(chunk);
}

// Lowers a chunk's count by n items; the thread that brings it to 0 frees the chunk.
void lower(Chunk* chunk, int64_t n) {
    if (chunk->live.fetch_sub(n, std::memory_order_acq_rel) == n) closeChunk(chunk);
}

// Gives the thread's cached blocks and its chunk back when the thread ends.
struct Reaper {
    bool armed = false;
    ~Reaper();
};

constinit thread_local ThreadHeap tHeap{};
thread_local Reaper tReaper;

}  // namespace

void setHooks(void* (*allocate)(size_t), void (*release)(void*)) {
    gAllocate = allocate ? allocate : malloc;
    gRelease = release ? release : free;
    gSystemHooks = gAllocate == malloc && gRelease == free;
    if (!gSystemHooks) gMixedItems.store(true, std::memory_order_relaxed);
}

ThreadHeap* threadHeap() { return &tHeap; }

size_t chunksHeld() {
    Chunks& c = chunks();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.all.size();
}

cJSON* ThreadHeap::newItemSlow() {
    if (!gSystemHooks) return static_cast<cJSON*>(gAllocate(sizeof(cJSON)));
    if (state == gone) {
        // The thread's destructors have run: nothing would give a chunk back any more.
        gMixedItems.store(true, std::memory_order_relaxed);
        return static_cast<cJSON*>(malloc(sizeof(cJSON)));
    }
    if (state == fresh) {
        tReaper.armed = true;
        state = armed;
    }
    if (chunk) {
        flush();
        if (chunk->live.load(std::memory_order_acquire) == kCarving - handed) {
            // Every item carved from the chunk is back: carve it anew.
            chunk->live.store(kCarving, std::memory_order_relaxed);
        } else {
            lower(chunk, kCarving - handed);
            chunk = nullptr;
        }
    }
    if (!chunk) chunk = openChunk();
    if (!chunk) {
        bump = bumpEnd = nullptr;
        return nullptr;
    }
    bump = chunk->firstItem();
    bumpEnd = chunk->itemsEnd();
    handed = 0;
    --madeItems;  // newItem counts it again
    return newItem();
}

void ThreadHeap::releaseItemSlow(cJSON* item) {
    if (gMixedItems.load(std::memory_order_relaxed) && !carved(item)) {
        gRelease(item);
        return;
    }
    if (state == fresh) {
        tReaper.armed = true;
        state = armed;
    }
    if (state == armed && itemCount < kMinCachedItems + extraItems) {
        auto* b = reinterpret_cast<Block*>(item);
        b->next = items;
        CJSON_POISON(reinterpret_cast<char*>(b) + sizeof(Block), sizeof(cJSON) - sizeof(Block));
        items = b;
        ++itemCount;
        return;
    }
    giveBack(item);
}

void ThreadHeap::giveBack(void* item) {
    CJSON_POISON(item, sizeof(cJSON));
    Chunk* c = chunkOf(item);
    if (c != pendingChunk) {
        flush();
        pendingChunk = c;
    }
    ++pendingCount;
}

void ThreadHeap::parsed(uint64_t itemsMade, uint64_t textsMade) {
    auto extra = [](uint64_t made, uint32_t minimum) {
        return static_cast<uint32_t>(made > minimum ? std::min<uint64_t>(made - minimum, UINT32_MAX / 2) : 0);
    };
    extraItems = extra(itemsMade, kMinCachedItems);
    extraTexts = extra(textsMade, kMinCachedTexts);
    // A little at a time: a small parse after a large one pays a few times its own size, not the
    // large tree's.
    trim(kMinCachedItems + extraItems, kMinCachedTexts + extraTexts, 4 * itemsMade + 256,
         4 * textsMade + 256);
}

void ThreadHeap::trim(uint32_t maxItems, uint32_t maxTexts, uint64_t itemBudget, uint64_t textBudget) {
    for (; itemCount > maxItems && itemBudget; --itemBudget) {
        Block* b = items;
        items = b->next;
        --itemCount;
        giveBack(b);
    }
    flush();
    for (int c = 0; c < kTextClasses; ++c) {
        for (; textCount[c] > maxTexts && textBudget; --textBudget) {
            Block* b = texts[c];
            texts[c] = b->next;
            --textCount[c];
            CJSON_UNPOISON(b, 24 + 16 * c);
            free(b);
        }
    }
}

void ThreadHeap::flushSlow() {
    Chunk* c = pendingChunk;
    int64_t n = pendingCount;
    pendingChunk = nullptr;
    pendingCount = 0;
    lower(c, n);
}

namespace {

Reaper::~Reaper() { tHeap.threadEnded(); }

}  // namespace

void ThreadHeap::threadEnded() {
    state = gone;
    trim(0, 0, UINT64_MAX, UINT64_MAX);
    if (chunk) lower(chunk, kCarving - handed);
    chunk = nullptr;
    bump = bumpEnd = nullptr;
}

}  // namespace cjson_internal
