// Thread-safe queue of opaque data pointers: one mutex, a not-empty and a not-full condition.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include "hidlink/hid_pipe.h"

struct queue_object {
    queue_node* head;
    queue_node* tail;
    uint32_t count;
    uint32_t max;
    uint8_t newData;
    uint8_t sorted;
    uint8_t ascending;
    queue_compare_fn compare;
    pthread_mutex_t* mutex;
    pthread_cond_t* notEmpty;
    pthread_cond_t* notFull;
};

namespace {

constexpr uint32_t kFullCount = 0xFFFFFFFEu;

bool isFull(const queue_object* q) { return q->count == kFullCount || (q->max != 0 && q->count == q->max); }

void insert(queue_object* q, queue_node* node) {
    if (!q->sorted || q->head == nullptr) {
        if (q->tail) q->tail->next = node;
        q->tail = node;
        if (!q->head) q->head = node;
    } else {
        int headCmp = q->compare(q->head->data, node->data);
        if ((q->ascending && headCmp >= 0) || (!q->ascending && headCmp <= 0)) {
            node->next = q->head;
            q->head = node;
        } else {
            queue_node* cur = q->head;
            bool placed = false;
            while (cur->next) {
                int a = q->compare(cur->data, node->data);
                int b = q->compare(node->data, cur->next->data);
                if ((q->ascending && a <= 0 && b <= 0) || (!q->ascending && a >= 0 && b >= 0)) {
                    node->next = cur->next;
                    cur->next = node;
                    placed = true;
                    break;
                }
                cur = cur->next;
            }
            if (!placed) {
                q->tail->next = node;
                q->tail = node;
            }
        }
    }
    q->count++;
    pthread_cond_signal(q->notEmpty);
}

void* takeHead(queue_object* q) {
    queue_node* node = q->head;
    q->head = node->next;
    if (!q->head) q->tail = nullptr;
    void* data = node->data;
    free(node);
    q->count--;
    pthread_cond_signal(q->notFull);
    return data;
}

void flushLocked(queue_object* q, bool freeData, queue_free_fn freeFunction) {
    queue_node* node = q->head;
    while (node) {
        queue_node* next = node->next;
        if (freeData) {
            if (freeFunction)
                freeFunction(node->data);
            else
                free(node->data);
        }
        free(node);
        node = next;
    }
    q->head = q->tail = nullptr;
    q->count = 0;
}

// Non-blocking put with the lock held.
int putLocked(queue_object* q, void* data) {
    if (!q->newData) return QUEUE_ERR_CLOSED;
    if (isFull(q)) return QUEUE_ERR_WOULD_BLOCK;
    auto* node = static_cast<queue_node*>(calloc(1, sizeof(queue_node)));
    if (!node) return QUEUE_ERR_NOMEM;
    node->data = data;
    insert(q, node);
    return QUEUE_OK;
}

queue_object* create(uint32_t max, bool sorted, int8_t ascending, queue_compare_fn compare) {
    auto* q = static_cast<queue_object*>(calloc(1, sizeof(queue_object)));
    if (!q) return nullptr;
    q->mutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    q->notEmpty = static_cast<pthread_cond_t*>(malloc(sizeof(pthread_cond_t)));
    q->notFull = static_cast<pthread_cond_t*>(malloc(sizeof(pthread_cond_t)));
    bool mOk = q->mutex && pthread_mutex_init(q->mutex, nullptr) == 0;
    bool eOk = mOk && q->notEmpty && pthread_cond_init(q->notEmpty, nullptr) == 0;
    bool fOk = eOk && q->notFull && pthread_cond_init(q->notFull, nullptr) == 0;
    if (!fOk) {
        if (eOk) pthread_cond_destroy(q->notEmpty);
        if (mOk) pthread_mutex_destroy(q->mutex);
        free(q->mutex);
        free(q->notEmpty);
        free(q->notFull);
        free(q);
        return nullptr;
    }
    q->max = max;
    q->newData = 1;
    q->sorted = sorted ? 1 : 0;
    q->ascending = sorted ? (ascending ? 1 : 0) : 1;
    q->compare = compare;
    return q;
}

int destroy(queue_object* q, bool freeData, queue_free_fn freeFunction) {
    if (!q) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(q->mutex) != 0) return QUEUE_ERR_LOCK;
    q->newData = 0;
    flushLocked(q, freeData, freeFunction);
    pthread_cond_broadcast(q->notEmpty);
    pthread_cond_broadcast(q->notFull);
    pthread_mutex_unlock(q->mutex);
    pthread_cond_destroy(q->notEmpty);
    pthread_cond_destroy(q->notFull);
    free(q->notEmpty);
    free(q->notFull);
    int rc;
    while ((rc = pthread_mutex_destroy(q->mutex)) == EBUSY) usleep(100 * 1000);
    free(q->mutex);
    free(q);
    return static_cast<int8_t>(rc);
}

}  // namespace

extern "C" {

queue_object* queue_create(void) { return create(0, false, 1, nullptr); }
queue_object* queue_create_limited(uint32_t max) { return create(max, false, 1, nullptr); }
queue_object* queue_create_sorted(int8_t ascending, queue_compare_fn compare) {
    return compare ? create(0, true, ascending, compare) : nullptr;
}
queue_object* queue_create_limited_sorted(uint32_t max, int8_t ascending, queue_compare_fn compare) {
    return compare ? create(max, true, ascending, compare) : nullptr;
}

int queue_destroy(queue_object* queue) { return destroy(queue, false, nullptr); }
int queue_destroy_complete(queue_object* queue, queue_free_fn freeFunction) {
    return destroy(queue, true, freeFunction);
}

int queue_put(queue_object* queue, void* data) {
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    int rc = putLocked(queue, data);
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return rc;
}

int queue_put_wait(queue_object* queue, void* data) {
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    while (isFull(queue) && queue->newData) pthread_cond_wait(queue->notFull, queue->mutex);
    int rc = putLocked(queue, data);
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return rc;
}

int queue_flush_put(queue_object* queue, queue_free_fn, void* data) {
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    flushLocked(queue, false, nullptr);
    int rc = putLocked(queue, data);
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return rc;
}

int queue_flush_complete_put(queue_object* queue, queue_free_fn freeFunction, void* data) {
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    flushLocked(queue, true, freeFunction);
    int rc = putLocked(queue, data);
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return rc;
}

int queue_get(queue_object* queue, void** data) {
    if (data) *data = nullptr;
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    int rc = QUEUE_ERR_WOULD_BLOCK;
    if (queue->head) {
        void* d = takeHead(queue);
        if (data) *data = d;
        rc = QUEUE_OK;
    }
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return rc;
}

int queue_get_wait(queue_object* queue, void** data) {
    if (data) *data = nullptr;
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    while (!queue->head && queue->newData) pthread_cond_wait(queue->notEmpty, queue->mutex);
    int rc = QUEUE_ERR_CLOSED;
    if (queue->head) {
        void* d = takeHead(queue);
        if (data) *data = d;
        rc = QUEUE_OK;
    }
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return rc;
}

int queue_get_filtered(queue_object* queue, void** data, queue_filter_fn filter, void* userValue) {
    if (data) *data = nullptr;
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    int rc = QUEUE_ERR_WOULD_BLOCK;
    if (queue->head) {
        rc = QUEUE_ERR_NO_MATCH;
        queue_node* prev = nullptr;
        for (queue_node* cur = queue->head; cur; prev = cur, cur = cur->next) {
            if (filter(cur, userValue) != 0) continue;
            if (prev) {
                prev->next = cur->next;
                if (queue->tail == cur) queue->tail = prev;
            } else {
                queue->head = cur->next;
                if (!queue->head) queue->tail = nullptr;
            }
            if (data) *data = cur->data;
            free(cur);
            queue->count--;
            pthread_cond_signal(queue->notFull);
            rc = QUEUE_OK;
            break;
        }
    }
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return rc;
}

int queue_flush(queue_object* queue) {
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    flushLocked(queue, false, nullptr);
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return QUEUE_OK;
}

int queue_flush_complete(queue_object* queue, queue_free_fn freeFunction) {
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    flushLocked(queue, true, freeFunction);
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return QUEUE_OK;
}

int64_t queue_elements(queue_object* queue) {
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    int64_t n = queue->count;
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return n;
}

int queue_empty(queue_object* queue) {
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    int empty = queue->head == nullptr ? 1 : 0;
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    return empty;
}

int queue_set_new_data(queue_object* queue, uint8_t accept) {
    if (!queue) return QUEUE_ERR_NULL;
    if (pthread_mutex_lock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    queue->newData = accept;
    if (pthread_mutex_unlock(queue->mutex) != 0) return QUEUE_ERR_LOCK;
    if (accept == 0) {
        pthread_cond_broadcast(queue->notEmpty);
        pthread_cond_broadcast(queue->notFull);
    }
    return QUEUE_OK;
}

uint8_t queue_get_new_data(queue_object* queue) {
    if (!queue) return 0;
    if (pthread_mutex_lock(queue->mutex) != 0) return 0;
    uint8_t v = queue->newData;
    pthread_mutex_unlock(queue->mutex);
    return v;
}

}  // extern "C"
