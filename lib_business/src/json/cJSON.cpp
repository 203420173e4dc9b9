// The JSON item tree: an iterative parser (nesting cannot exhaust a thread's stack), a printer
// that writes into one growing buffer, and the functions that build and edit trees.
#include "cJSON.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cJSONAlloc.h"
#include "cJSONInternal.h"
#include "cJSONNumber.h"
#include "zent/base/text.h"

namespace {

using cjson_internal::gAllocate;
using cjson_internal::gRelease;
using cjson_internal::ThreadHeap;

// Each thread sees the failure position of its own most recent parse.
thread_local const char* gErrorPtr = nullptr;

bool isSpace(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

inline const char* skipSpace(const char* p) {
    while (isSpace(*p)) ++p;
    return p;
}

inline cJSON* newItem(ThreadHeap* heap) {
    cJSON* item = heap->newItem();
    if (item) memset(item, 0, sizeof(cJSON));
    return item;
}

cJSON* newItem() { return newItem(cjson_internal::threadHeap()); }

char* copyText(const char* text) {
    size_t len = strlen(text) + 1;
    char* copy = cjson_internal::threadHeap()->newText(len);
    if (copy) memcpy(copy, text, len);
    return copy;
}

void freeKey(cJSON* item) {
    if (item->key) cjson_internal::threadHeap()->releaseText(item->key);
}

// Frees a chain of siblings and everything below them in one pass, without recursion, in document
// order (the order the parser allocated them in, which keeps the allocator's reuse of the memory
// sequential). Siblings still to visit wait on a stack linked through their `previous` fields,
// which nothing reads any more.
void deleteChain(cJSON* c) {
    if (!c) return;
    ThreadHeap* heap = cjson_internal::threadHeap();
    cJSON* pending = nullptr;
    while (c) {
        const bool owns = !(c->type & cJSON_IsReference);
        cJSON* child = owns ? c->child : nullptr;
        cJSON* next = c->next;
        char* text = owns ? c->stringValue : nullptr;
        char* key = c->key;
        heap->releaseItem(c);
        if (key) heap->releaseText(key);
        if (text) heap->releaseText(text);
        if (child) {
            if (next) {
                next->previous = pending;
                pending = next;
            }
            c = child;
        } else if (next) {
            c = next;
        } else {
            c = pending;
            if (pending) pending = pending->previous;
        }
    }
    heap->flush();
}

// Hexadecimal digit values, -1 for every other byte: the shared digit reader, as a table.
struct HexDigits {
    signed char value[256];
    constexpr HexDigits() : value() {
        for (int i = 0; i < 256; ++i)
            value[i] = static_cast<signed char>(zent::base::hexDigitValue(static_cast<char>(i)));
    }
};
constexpr HexDigits kHex;

// The byte that a backslash and the byte after it stand for (\u aside): b, f, n, r and t give
// control bytes, every other byte stands for itself.
struct EscapedBytes {
    unsigned char value[256];
    constexpr EscapedBytes() : value() {
        for (int i = 0; i < 256; ++i) value[i] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('b')] = '\b';
        value[static_cast<unsigned char>('f')] = '\f';
        value[static_cast<unsigned char>('n')] = '\n';
        value[static_cast<unsigned char>('r')] = '\r';
        value[static_cast<unsigned char>('t')] = '\t';
    }
};
constexpr EscapedBytes kEscapes;

// Reads up to four hexadecimal digits; the escape spans only the digits present, so it never
// swallows a quote, a backslash or the end of the text. No digit gives code point 0 (dropped).
unsigned readHex4(const char*& p) {
    unsigned cp = 0;
    for (int i = 0; i < 4; ++i) {
        int v = kHex.value[static_cast<unsigned char>(*p)];
        if (v < 0) break;
        cp = (cp << 4) | static_cast<unsigned>(v);
        ++p;
    }
    return cp;
}

char* putUtf8(char* w, unsigned cp) {
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return w;
}

// The first byte in [p, end) that is `a` or `b`, or end. Sixteen bytes at a time where SSE2 is
// there (every x86-64); the loads never pass `end`, the text's terminating zero.
__attribute__((always_inline)) inline const char* findEither(const char* p, const char* end, char a, char b) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
        if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != a && *p != b) ++p;
    return p;
}

// The first quote at or after p that no backslash escapes, or end. Sixteen bytes at a time where
// SSE2 is there: within a block each backslash clears the bit of the byte it escapes.
const char* findClosingQuote(const char* p, const char* end) {
    bool escaped = false;  // the byte at p is escaped by a backslash before it
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
        auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
        if (escaped) {
            quotes &= ~1u;
            slashes &= ~1u;
            escaped = false;
        }
        while (slashes) {
            unsigned i = static_cast<unsigned>(__builtin_ctz(slashes));
            if (quotes & ((1u << i) - 1)) break;  // a quote comes first
            if (i == 15) {
                escaped = true;
                break;
            }
            quotes &= ~(1u << (i + 1));
            slashes &= ~((1u << (i + 2)) - 1);
        }
        if (quotes) return p + __builtin_ctz(quotes);
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (escaped) {
            escaped = false;
        } else if (*p == '"') {
            return p;
        } else if (*p == '\\') {
            escaped = true;
        }
    }
    return end;
}

// memcpy, without the call for the short texts that keys and most values are.
inline void copyBytes(char* dst, const char* src, size_t n) {
    if (n > 16) {
        memcpy(dst, src, n);
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + n - 8, 8);
        memcpy(dst, &a, 8);
        memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, src, 4);
        memcpy(&b, src + n - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + n - 4, &b, 4);
    } else if (n) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

enum class Status { ok, malformed, noMemory };

// Translates the escape whose backslash is at r into w (at most four bytes); returns the position
// after it. A backslash that is the text's last byte ends the string: r then becomes the end.
__attribute__((always_inline)) inline const char* translateEscape(const char* r, char*& w) {
    char c = r[1];
    if (!c) return r + 1;
    r += 2;
    if (c != 'u') {
        *w++ = static_cast<char>(kEscapes.value[static_cast<unsigned char>(c)]);
        return r;
    }
    unsigned cp = readHex4(r);
    if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return r;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (r[0] != '\\' || r[1] != 'u') return r;
        r += 2;
        unsigned low = readHex4(r);
        if (low < 0xDC00 || low > 0xDFFF) return r;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    w = putUtf8(w, cp);
    return r;
}

__attribute__((always_inline)) inline char* copyOut(ThreadHeap* heap, const char* text, size_t n) {
    char* buf = heap->newText(n + 1);
    if (buf) {
        copyBytes(buf, text, n);
        buf[n] = 0;
    }
    return buf;
}

// A string with an escape (the first at q, s the first byte after the opening quote). Short ones
// are translated in one pass into a buffer on the stack and copied out; longer ones are measured
// first and translated into a buffer of their own. Returns the position after the string, or
// null when memory ran out.
__attribute__((noinline)) const char* parseEscapedString(ThreadHeap* heap, const char* s, const char* q,
                                                         const char* end, char** out) {
    char local[1024];
    if (q - s <= 512) {
        // Room at the end of `local` for one 16-byte store and one escape.
        char* const limit = local + sizeof local - 32;
        copyBytes(local, s, static_cast<size_t>(q - s));
        char* w = local + (q - s);
        const char* r = q;
        while (w <= limit) {
            if (r == end || *r == '"') {
                *out = copyOut(heap, local, static_cast<size_t>(w - local));
                if (!*out) return nullptr;
                return r == end ? r : r + 1;
            }
            if (*r == '\\') {
                r = translateEscape(r, w);
                continue;
            }
#if defined(__SSE2__)
            if (end - r >= 16) {
                // Sixteen bytes are stored whatever they hold; those before a quote or a backslash
                // are kept.
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
                int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
                int n = mask ? __builtin_ctz(static_cast<unsigned>(mask)) : 16;
                r += n;
                w += n;
                continue;
            }
#endif
            *w++ = *r++;
        }
    }
    // Long: find the closing quote (or the end) first. No escape is longer in its output than in
    // the text, so the text between the quotes bounds the buffer.
    const char* close = findClosingQuote(q, end);
    char* buf = heap->newText(static_cast<size_t>(close - s) + 1);
    if (!buf) return nullptr;
    const char* r = s;
    char* w = buf;
    while (r < close) {
        if (*r == '\\') {
            r = translateEscape(r, w);
            continue;
        }
#if defined(__SSE2__)
        if (close - r >= 16) {
            // As above; the store stays in the buffer, which is as long as the text.
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
            int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
            int n = mask ? __builtin_ctz(static_cast<unsigned>(mask)) : 16;
            r += n;
            w += n;
            continue;
        }
#endif
        *w++ = *r++;
    }
    *w = 0;
    *out = buf;
    return close == end ? close : close + 1;
}

// Parses the string starting at the quote p into a new buffer; `end` is the text's terminating
// zero. Returns the position after the string.
__attribute__((always_inline)) inline const char* parseString(ThreadHeap* heap, const char* p,
                                                              const char* end, char** out, Status* status) {
    if (*p != '"') {
        *status = Status::malformed;
        return p;
    }
    const char* s = p + 1;
    const char* q = findEither(s, end, '"', '\\');
    const char* after;
    if (q == end || *q == '"') {
        *out = copyOut(heap, s, static_cast<size_t>(q - s));
        after = q == end ? q : q + 1;
    } else {
        after = parseEscapedString(heap, s, q, end, out);
    }
    if (!*out) {
        *status = Status::noMemory;
        return p;
    }
    return after;
}

// True when the text at p (ending at `end`) starts with the word.
template <size_t N>
bool startsWith(const char* p, const char* end, const char (&word)[N]) {
    return static_cast<size_t>(end - p) >= N - 1 && memcmp(p, word, N - 1) == 0;
}

// Parses a scalar value into item; containers are opened by the caller. Returns null on failure
// (at p) with *status set.
const char* parseScalar(ThreadHeap* heap, cJSON* item, const char* p, const char* end, Status* status) {
    switch (*p) {
        case 'n':
            if (startsWith(p, end, "null")) {
                item->type = cJSON_NULL;
                return p + 4;
            }
            break;
        case 'f':
            if (startsWith(p, end, "false")) {
                item->type = cJSON_False;
                return p + 5;
            }
            break;
        case 't':
            if (startsWith(p, end, "true")) {
                item->type = cJSON_True;
                item->intValue = 1;
                return p + 4;
            }
            break;
        case '"': {
            char* text = nullptr;
            const char* after = parseString(heap, p, end, &text, status);
            if (!text) return nullptr;
            item->type = cJSON_String;
            item->stringValue = text;
            return after;
        }
        default:
            if (*p == '-' || cjson_internal::isDigit(*p)) return cjson_internal::parseNumber(item, p);
            break;
    }
    *status = Status::malformed;
    return nullptr;
}

// Open containers keep two links in otherwise unused fields while their contents are parsed:
// `next` points to the enclosing open container (an open container is the last child of its
// parent, so its `next` is free) and the first child's `previous` points to the last child, so
// that appending is O(1). Closing a container restores both to null.
void appendWhileParsing(cJSON* container, cJSON* item) {
    cJSON* first = container->child;
    if (!first) {
        container->child = item;
        item->previous = item;
        return;
    }
    cJSON* tail = first->previous;
    tail->next = item;
    item->previous = tail;
    first->previous = item;
}

void closeWhileParsing(cJSON* container) {
    if (container->child) container->child->previous = nullptr;
}

cJSON* parseTree(const char* text, const char** failAt, Status* status) {
    ThreadHeap* heap = cjson_internal::threadHeap();
    const char* end = text + strlen(text);
    const char* p = skipSpace(text);
    cJSON* root = nullptr;
    cJSON* open = nullptr;  // innermost open container
    int depth = 0;
    auto fail = [&](const char* at, Status why) -> cJSON* {
        *status = why;
        *failAt = at;
        for (cJSON* c = open; c;) {
            cJSON* parent = c->next;
            c->next = nullptr;
            closeWhileParsing(c);
            c = parent;
        }
        deleteChain(root);
        return nullptr;
    };
    for (;;) {
        // A value is expected at p (after a member name when the open container is an object).
        cJSON* item = newItem(heap);
        if (!item) return fail(p, Status::noMemory);
        if (!open) {
            root = item;
        } else {
            appendWhileParsing(open, item);
            if (open->type == cJSON_Object) {
                Status st = Status::ok;
                char* key = nullptr;
                const char* after = parseString(heap, p, end, &key, &st);
                if (!key) return fail(p, st);
                item->key = key;
                p = skipSpace(after);
                if (*p != ':') return fail(p, Status::malformed);
                p = skipSpace(p + 1);
            }
        }
        if (*p == '[' || *p == '{') {
            if (++depth > CJSON_NESTING_LIMIT) return fail(p, Status::malformed);
            char close = *p == '[' ? ']' : '}';
            item->type = *p == '[' ? cJSON_Array : cJSON_Object;
            p = skipSpace(p + 1);
            if (*p == close) {
                ++p;
                --depth;
            } else {
                item->next = open;
                open = item;
                continue;
            }
        } else {
            Status st = Status::ok;
            const char* after = parseScalar(heap, item, p, end, &st);
            if (!after) return fail(p, st);
            p = after;
        }
        // A value is complete: continue the open container, close it, or finish.
        for (;;) {
            if (!open) return root;
            p = skipSpace(p);
            if (*p == ',') {
                p = skipSpace(p + 1);
                break;
            }
            char close = open->type == cJSON_Array ? ']' : '}';
            if (*p != close) return fail(p, Status::malformed);
            ++p;
            --depth;
            cJSON* parent = open->next;
            open->next = nullptr;
            closeWhileParsing(open);
            open = parent;
        }
    }
}

// ---- printing ----

struct Out {
    char* buf = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    bool reserve(size_t more) {
        if (failed) return false;
        if (len + more + 1 <= cap) return true;
        size_t want = cap ? cap * 2 : 256;
        while (want < len + more + 1) want *= 2;
        if (cjson_internal::gSystemHooks) {
            // With the system allocator a large buffer grows in place (no copy, no fresh pages).
            auto* grown = static_cast<char*>(realloc(buf, want));
            if (!grown) {
                failed = true;
                return false;
            }
            buf = grown;
            cap = want;
            return true;
        }
        auto* grown = static_cast<char*>(gAllocate(want));
        if (!grown) {
            failed = true;
            return false;
        }
        if (len) memcpy(grown, buf, len);
        if (buf) gRelease(buf);
        buf = grown;
        cap = want;
        return true;
    }
    void put(const char* s, size_t n) {
        if (!reserve(n)) return;
        memcpy(buf + len, s, n);
        len += n;
    }
    void put(char c) {
        if (!reserve(1)) return;
        buf[len++] = c;
    }
    void tabs(size_t n) {
        if (!reserve(n)) return;
        memset(buf + len, '\t', n);
        len += n;
    }
};

// A missing text (a string item or member built by hand without one) prints as "", not as
// nothing: an empty value would leave the printed text unparseable.
void putEscaped(Out& out, const char* s) {
    out.put('"');
    if (s) {
        const auto* u = reinterpret_cast<const unsigned char*>(s);
        while (*u) {
            const unsigned char* run = u;
            while (*u >= 32 && *u != '"' && *u != '\\') ++u;
            if (u != run) out.put(reinterpret_cast<const char*>(run), static_cast<size_t>(u - run));
            if (!*u) break;
            unsigned char c = *u++;
            switch (c) {
                case '"':
                    out.put("\\\"", 2);
                    break;
                case '\\':
                    out.put("\\\\", 2);
                    break;
                case '\b':
                    out.put("\\b", 2);
                    break;
                case '\f':
                    out.put("\\f", 2);
                    break;
                case '\n':
                    out.put("\\n", 2);
                    break;
                case '\r':
                    out.put("\\r", 2);
                    break;
                case '\t':
                    out.put("\\t", 2);
                    break;
                default: {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\u%04x", c);
                    out.put(esc, 6);
                }
            }
        }
    }
    out.put('"');
}

int writeUnsigned(uint64_t v, char* out) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    return n;
}

void putDouble(Out& out, double d) {
    // "%f" of a non-finite value is no JSON; null keeps every printed text parseable.
    if (!std::isfinite(d)) {
        out.put("null", 4);
        return;
    }
    // The "%f" text, written without regard to the process locale (a host may set one whose
    // decimal mark is a comma); the longest such text of a double is 317 bytes.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
    out.put(buf, static_cast<size_t>(res.ptr - buf));
}

// Writes a scalar or an empty container; returns false for an unknown type.
bool putLeaf(Out& out, const cJSON* item, size_t depth, bool formatted) {
    switch (item->type & 0xFF) {
        case cJSON_False:
            out.put("false", 5);
            return true;
        case cJSON_True:
            out.put("true", 4);
            return true;
        case cJSON_NULL:
            out.put("null", 4);
            return true;
        case cJSON_Int: {
            char buf[24];
            int n = cjson_internal::formatInteger(item, buf);
            out.put(buf, static_cast<size_t>(n));
            return true;
        }
        case cJSON_Double:
            putDouble(out, item->doubleValue);
            return true;
        case cJSON_String:
            putEscaped(out, item->stringValue);
            return true;
        case cJSON_Array:
            out.put("[]", 2);
            return true;
        case cJSON_Object:
            if (formatted) {
                out.put("{\n", 2);
                out.tabs(depth);
                out.put('}');
            } else {
                out.put("{}", 2);
            }
            return true;
        default:
            return false;
    }
}

// Stack of open containers while printing; small trees never touch the heap.
struct PrintStack {
    cJSON* local[64];
    cJSON** items = local;
    size_t size = 0;
    size_t cap = 64;

    ~PrintStack() {
        if (items != local) gRelease(items);
    }
    bool push(cJSON* c) {
        if (size == cap) {
            auto* grown = static_cast<cJSON**>(gAllocate(cap * 2 * sizeof(cJSON*)));
            if (!grown) return false;
            memcpy(grown, items, size * sizeof(cJSON*));
            if (items != local) gRelease(items);
            items = grown;
            cap *= 2;
        }
        items[size++] = c;
        return true;
    }
};

char* printTree(cJSON* root, bool formatted) {
    if (!root) return nullptr;
    Out out;
    PrintStack stack;
    cJSON* item = root;
    for (;;) {
        // Print `item`, a child of stack top (or the root), at depth stack.size.
        if (stack.size) {
            cJSON* parent = stack.items[stack.size - 1];
            if ((parent->type & 0xFF) == cJSON_Object) {
                if (formatted) out.tabs(stack.size);
                putEscaped(out, item->key);
                if (formatted) {
                    out.put(":\t", 2);
                } else {
                    out.put(':');
                }
            }
        }
        int type = item->type & 0xFF;
        if ((type == cJSON_Array || type == cJSON_Object) && item->child) {
            if (!stack.push(item)) {
                out.failed = true;
                break;
            }
            if (type == cJSON_Array) {
                out.put('[');
            } else {
                out.put(formatted ? "{\n" : "{", formatted ? 2 : 1);
            }
            item = item->child;
            continue;
        }
        if (!putLeaf(out, item, stack.size, formatted)) {
            out.failed = true;
            break;
        }
        // Move on to the next sibling, closing every container that has run out.
        cJSON* done = item;
        item = nullptr;
        while (stack.size) {
            cJSON* parent = stack.items[stack.size - 1];
            bool isObject = (parent->type & 0xFF) == cJSON_Object;
            if (done->next) {
                if (isObject) {
                    out.put(formatted ? ",\n" : ",", formatted ? 2 : 1);
                } else {
                    out.put(formatted ? ", " : ",", formatted ? 2 : 1);
                }
                item = done->next;
                break;
            }
            --stack.size;
            if (isObject) {
                if (formatted) {
                    out.put('\n');
                    out.tabs(stack.size);
                }
                out.put('}');
            } else {
                out.put(']');
            }
            done = parent;
        }
        if (!item || out.failed) break;
    }
    if (out.failed || !out.reserve(0)) {
        if (out.buf) gRelease(out.buf);
        return nullptr;
    }
    out.buf[out.len] = 0;
    return out.buf;
}

cJSON* childAt(cJSON* array, int index) {
    if (!array) return nullptr;
    cJSON* c = array->child;
    while (c && index > 0) {
        c = c->next;
        --index;
    }
    return c;
}

cJSON* memberOf(cJSON* object, const char* key) {
    if (!object) return nullptr;
    cJSON* c = object->child;
    while (c && !cjson_internal::keysMatch(c->key, key)) c = c->next;
    return c;
}

void unlink(cJSON* parent, cJSON* c) {
    if (c->previous) c->previous->next = c->next;
    if (c->next) c->next->previous = c->previous;
    if (c == parent->child) parent->child = c->next;
    c->previous = c->next = nullptr;
}

void putInPlace(cJSON* parent, cJSON* old, cJSON* item) {
    item->next = old->next;
    item->previous = old->previous;
    if (item->next) item->next->previous = item;
    if (item->previous) item->previous->next = item;
    if (old == parent->child) parent->child = item;
    old->next = old->previous = nullptr;
    cJSON_Delete(old);
}

cJSON* makeReference(cJSON* item) {
    cJSON* ref = newItem();
    if (!ref) return nullptr;
    *ref = *item;
    ref->key = nullptr;
    ref->next = ref->previous = nullptr;
    ref->type |= cJSON_IsReference;
    return ref;
}

template <typename Make>
cJSON* makeArray(int count, Make make) {
    cJSON* array = cJSON_CreateArray();
    if (!array) return nullptr;
    cJSON* last = nullptr;
    for (int i = 0; i < count; ++i) {
        cJSON* item = make(i);
        if (!item) {
            // A partial array would silently lose values: give nothing instead.
            cJSON_Delete(array);
            return nullptr;
        }
        if (last) {
            last->next = item;
            item->previous = last;
        } else {
            array->child = item;
        }
        last = item;
    }
    return array;
}

}  // namespace

namespace cjson_internal {

void freeText(void* text) { gRelease(text); }

bool keysMatch(const char* a, const char* b) {
    if (!a || !b) return a == b;
    for (;; ++a, ++b) {
        auto ca = static_cast<unsigned char>(*a);
        auto cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca += 32;
        if (cb >= 'A' && cb <= 'Z') cb += 32;
        if (ca != cb) return false;
        if (!ca) return true;
    }
}

int formatInteger(const cJSON* item, char* out) {
    if (item->sign == -1 && item->intValue < 0) {
        out[0] = '-';
        return 1 + writeUnsigned(uint64_t{0} - static_cast<uint64_t>(item->intValue), out + 1);
    }
    return writeUnsigned(static_cast<uint64_t>(item->intValue), out);
}

bool addItemToObject(cJSON* object, const char* key, cJSON* item) {
    if (!object || !item) return false;
    char* copy = key ? copyText(key) : nullptr;
    if (key && !copy) return false;
    freeKey(item);
    item->key = copy;
    cJSON_AddItemToArray(object, item);
    return true;
}

bool replaceItemInObject(cJSON* object, const char* key, cJSON* item) {
    if (!item) return false;
    cJSON* old = memberOf(object, key);
    if (!old) return false;
    char* copy = key ? copyText(key) : nullptr;
    if (key && !copy) return false;
    freeKey(item);
    item->key = copy;
    putInPlace(object, old, item);
    return true;
}

bool replaceItemInArray(cJSON* array, int index, cJSON* item) {
    if (!item) return false;
    cJSON* old = childAt(array, index);
    if (!old) return false;
    putInPlace(array, old, item);
    return true;
}

}  // namespace cjson_internal

extern "C" {

void cJSON_InitHooks(cJSON_Hooks* hooks) {
    cjson_internal::setHooks(hooks ? hooks->malloc_fn : nullptr, hooks ? hooks->free_fn : nullptr);
}

cJSON* cJSON_Parse(const char* text) {
    gErrorPtr = nullptr;
    if (!text) return nullptr;
    const char* failAt = nullptr;
    Status status = Status::ok;
    ThreadHeap* heap = cjson_internal::threadHeap();
    const uint64_t items = heap->madeItems;
    const uint64_t texts = heap->madeTexts;
    cJSON* tree = parseTree(text, &failAt, &status);
    if (tree) heap->parsed(heap->madeItems - items, heap->madeTexts - texts);
    if (!tree && status == Status::malformed) gErrorPtr = failAt;
    return tree;
}

const char* cJSON_GetErrorPtr(void) { return gErrorPtr; }

char* cJSON_Print(cJSON* item) { return printTree(item, true); }

char* cJSON_PrintUnformatted(cJSON* item) { return printTree(item, false); }

void cJSON_Delete(cJSON* item) { deleteChain(item); }

int cJSON_GetArraySize(cJSON* array) {
    if (!array) return 0;
    int n = 0;
    for (cJSON* c = array->child; c; c = c->next) ++n;
    return n;
}

cJSON* cJSON_GetArrayItem(cJSON* array, int index) { return childAt(array, index); }

cJSON* cJSON_GetObjectItem(cJSON* object, const char* key) { return memberOf(object, key); }

cJSON* cJSON_CreateNull(void) {
    cJSON* item = newItem();
    if (item) item->type = cJSON_NULL;
    return item;
}

cJSON* cJSON_CreateTrue(void) {
    cJSON* item = newItem();
    if (item) item->type = cJSON_True;
    return item;
}

cJSON* cJSON_CreateFalse(void) { return newItem(); }

cJSON* cJSON_CreateBool(int value) { return value ? cJSON_CreateTrue() : cJSON_CreateFalse(); }

cJSON* cJSON_CreateDouble(double value, int sign) {
    cJSON* item = newItem();
    if (!item) return nullptr;
    item->type = cJSON_Double;
    item->doubleValue = value;
    item->intValue = cjson_internal::clampToInt64(value);
    item->sign = sign;
    return item;
}

cJSON* cJSON_CreateInt(uint64_t value, int sign) {
    cJSON* item = newItem();
    if (!item) return nullptr;
    item->type = cJSON_Int;
    item->intValue = static_cast<int64_t>(value);
    item->doubleValue =
        sign == -1 ? static_cast<double>(static_cast<int64_t>(value)) : static_cast<double>(value);
    item->sign = sign;
    return item;
}

cJSON* cJSON_CreateString(const char* text) {
    cJSON* item = newItem();
    if (!item) return nullptr;
    item->type = cJSON_String;
    item->stringValue = copyText(text ? text : "");
    if (!item->stringValue) {
        // A string item without its text would print as no value at all.
        deleteChain(item);
        return nullptr;
    }
    return item;
}

cJSON* cJSON_CreateArray(void) {
    cJSON* item = newItem();
    if (item) item->type = cJSON_Array;
    return item;
}

cJSON* cJSON_CreateObject(void) {
    cJSON* item = newItem();
    if (item) item->type = cJSON_Object;
    return item;
}

cJSON* cJSON_CreateIntArray(const unsigned int* numbers, int sign, int count) {
    return makeArray(count, [&](int i) {
        cJSON* item = newItem();
        if (item) {
            item->type = cJSON_Double;
            item->doubleValue = numbers[i];
            item->intValue = numbers[i];
            item->sign = sign;
        }
        return item;
    });
}

cJSON* cJSON_CreateFloatArray(const float* numbers, int count) {
    return makeArray(count, [&](int i) { return cJSON_CreateDouble(numbers[i], -1); });
}

cJSON* cJSON_CreateDoubleArray(const double* numbers, int count) {
    return makeArray(count, [&](int i) { return cJSON_CreateDouble(numbers[i], -1); });
}

cJSON* cJSON_CreateStringArray(const char** strings, int count) {
    return makeArray(count, [&](int i) { return cJSON_CreateString(strings[i]); });
}

void cJSON_AddItemToArray(cJSON* array, cJSON* item) {
    if (!array || !item) return;
    cJSON* c = array->child;
    if (!c) {
        array->child = item;
        return;
    }
    while (c->next) c = c->next;
    c->next = item;
    item->previous = c;
}

void cJSON_AddItemToArrayHead(cJSON* array, cJSON* item) {
    if (!array || !item) return;
    cJSON* first = array->child;
    if (first) {
        item->previous = first->previous;
        item->next = first;
        first->previous = item;
    }
    array->child = item;
}

void cJSON_AddItemToObject(cJSON* object, const char* key, cJSON* item) {
    if (!object || !item) return;
    char* copy = key ? copyText(key) : nullptr;  // before freeing: key may be the item's own key
    freeKey(item);
    item->key = copy;
    cJSON_AddItemToArray(object, item);
}

void cJSON_AddItemReferenceToArray(cJSON* array, cJSON* item) {
    if (!array || !item) return;
    cJSON_AddItemToArray(array, makeReference(item));
}

void cJSON_AddItemReferenceToObject(cJSON* object, const char* key, cJSON* item) {
    if (!object || !item) return;
    cJSON_AddItemToObject(object, key, makeReference(item));
}

cJSON* cJSON_DetachItemFromArray(cJSON* array, int index) {
    cJSON* c = childAt(array, index);
    if (c) unlink(array, c);
    return c;
}

void cJSON_DeleteItemFromArray(cJSON* array, int index) {
    cJSON_Delete(cJSON_DetachItemFromArray(array, index));
}

cJSON* cJSON_DetachItemFromObject(cJSON* object, const char* key) {
    cJSON* c = memberOf(object, key);
    if (c) unlink(object, c);
    return c;
}

void cJSON_DeleteItemFromObject(cJSON* object, const char* key) {
    cJSON_Delete(cJSON_DetachItemFromObject(object, key));
}

void cJSON_ReplaceItemInArray(cJSON* array, int index, cJSON* item) {
    cjson_internal::replaceItemInArray(array, index, item);
}

void cJSON_ReplaceItemInObject(cJSON* object, const char* key, cJSON* item) {
    if (!item) return;
    cJSON* old = memberOf(object, key);
    if (!old) return;
    char* copy = key ? copyText(key) : nullptr;
    freeKey(item);
    item->key = copy;
    putInPlace(object, old, item);
}

}  // extern "C"
