// The JSON item tree: an iterative parser (nesting cannot exhaust a thread's stack), a printer
// that writes into one growing buffer, and the functions that build and edit trees.
#include "cJSON.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cJSONInternal.h"

namespace {

void* (*gMalloc)(size_t) = malloc;
void (*gFree)(void*) = free;

// Each thread sees the failure position of its own most recent parse.
thread_local const char* gErrorPtr = nullptr;

bool isSpace(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

const char* skipSpace(const char* p) {
    while (isSpace(*p)) ++p;
    return p;
}

cJSON* newItem() {
    auto* item = static_cast<cJSON*>(gMalloc(sizeof(cJSON)));
    if (item) memset(item, 0, sizeof(cJSON));
    return item;
}

char* copyText(const char* text) {
    size_t len = strlen(text) + 1;
    auto* copy = static_cast<char*>(gMalloc(len));
    if (copy) memcpy(copy, text, len);
    return copy;
}

// Frees a chain of siblings and everything below them without recursion: each child list is
// spliced in front of the rest of the chain before its parent is freed.
void deleteChain(cJSON* c) {
    while (c) {
        cJSON* next = c->next;
        if (!(c->type & cJSON_IsReference)) {
            if (c->child) {
                cJSON* tail = c->child;
                while (tail->next) tail = tail->next;
                tail->next = next;
                next = c->child;
            }
            if (c->stringValue) gFree(c->stringValue);
        }
        if (c->key) gFree(c->key);
        gFree(c);
        c = next;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to four hexadecimal digits; the escape spans only the digits present, so it never
// swallows a quote, a backslash or the end of the text. No digit gives code point 0 (dropped).
unsigned readHex4(const char*& p) {
    unsigned cp = 0;
    for (int i = 0; i < 4; ++i) {
        int v = hexValue(*p);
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

enum class Status { ok, malformed, noMemory };

// Parses the string starting at the quote p into a new buffer. Returns the position after it.
const char* parseString(const char* p, char** out, Status* status) {
    if (*p != '"') {
        *status = Status::malformed;
        return p;
    }
    const char* s = p + 1;
    // Count the output bound: a backslash and the byte after it count once together.
    size_t units = 0;
    bool escaped = false;
    const char* q = s;
    while (*q && *q != '"') {
        if (*q == '\\') {
            escaped = true;
            if (!q[1]) {
                ++q;
                ++units;
                break;
            }
            q += 2;
        } else {
            ++q;
        }
        ++units;
    }
    auto* buf = static_cast<char*>(gMalloc(units + 1));
    if (!buf) {
        *status = Status::noMemory;
        return p;
    }
    if (!escaped) {
        size_t n = static_cast<size_t>(q - s);
        memcpy(buf, s, n);
        buf[n] = 0;
        *out = buf;
        return *q == '"' ? q + 1 : q;
    }
    const char* r = s;
    char* w = buf;
    while (*r && *r != '"') {
        if (*r != '\\') {
            *w++ = *r++;
            continue;
        }
        ++r;
        char c = *r;
        if (!c) break;  // a backslash that ends the text ends the string
        ++r;
        switch (c) {
            case 'b':
                *w++ = '\b';
                break;
            case 'f':
                *w++ = '\f';
                break;
            case 'n':
                *w++ = '\n';
                break;
            case 'r':
                *w++ = '\r';
                break;
            case 't':
                *w++ = '\t';
                break;
            case 'u': {
                unsigned cp = readHex4(r);
                if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) break;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (r[0] != '\\' || r[1] != 'u') break;
                    r += 2;
                    unsigned low = readHex4(r);
                    if (low < 0xDC00 || low > 0xDFFF) break;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                w = putUtf8(w, cp);
                break;
            }
            default:
                *w++ = c;
                break;
        }
    }
    *w = 0;
    *out = buf;
    return *r == '"' ? r + 1 : r;
}

int64_t clampDouble(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number's value as the nearest double, whatever the locale. The digits are never gathered in
// a double: that loses precision, and a long mantissa or a large exponent would overflow it.
double textToDouble(const char* start, const char* end, bool negative, bool anyDigit, int64_t order) {
    double d = 0;
    // "-e5" has no mantissa at all; like a zero mantissa it reads as zero.
    if (anyDigit) {
        auto res = std::from_chars(start, end, d);
        if (res.ec == std::errc::result_out_of_range) {
            // Beyond the double range: infinite when large, zero when small (never NaN).
            d = order > 0 ? HUGE_VAL : 0.0;
            if (negative) d = -d;
        } else if (res.ec != std::errc()) {
            d = negative ? -0.0 : 0.0;
        }
    } else if (negative) {
        d = -0.0;
    }
    return d;
}

const char* parseNumber(cJSON* item, const char* p) {
    const char* start = p;
    bool negative = *p == '-';
    if (negative) ++p;
    bool anyDigit = false;
    if (*p == '0') {
        ++p;
        anyDigit = true;
    }
    // Integer digits: up to 19 always fit in 64 bits; longer runs are checked below.
    const char* intDigits = p;
    uint64_t exact = 0;
    if (*p >= '1' && *p <= '9') {
        do {
            exact = exact * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        } while (isDigit(*p));
        anyDigit = true;
    }
    size_t intCount = static_cast<size_t>(p - intDigits);
    bool fits = intCount <= 19;
    if (intCount == 20) {
        // Redo the twenty digits with an overflow check.
        uint64_t v = 0;
        fits = true;
        for (const char* q = intDigits; q != p && fits; ++q) {
            unsigned d = static_cast<unsigned>(*q - '0');
            if (v > (UINT64_MAX - d) / 10) {
                fits = false;
            } else {
                v = v * 10 + d;
            }
        }
    }
    bool fraction = false;
    int64_t leadingFractionZeros = 0;
    if (*p == '.' && isDigit(p[1])) {
        fraction = true;
        ++p;
        const char* f = p;
        while (*p == '0') ++p;
        leadingFractionZeros = p - f;
        while (isDigit(*p)) ++p;
        anyDigit = true;
    }
    int64_t exponent = 0;
    // After a point without digits p stands on the point, so no exponent is read.
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool exponentNegative = false;
        if (*p == '+') {
            ++p;
        } else if (*p == '-') {
            exponentNegative = true;
            ++p;
        }
        while (isDigit(*p)) {
            // Saturates: any exponent this large already gives infinity or zero.
            if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (exponentNegative) exponent = -exponent;
    }
    item->sign = negative ? -1 : 1;
    if (!fraction && exponent == 0) {
        item->type = cJSON_Int;
        if (fits && (!negative || exact <= (uint64_t{1} << 63))) {
            // Every integer that fits in 64 bits is kept exactly.
            item->intValue = static_cast<int64_t>(negative ? uint64_t{0} - exact : exact);
            item->doubleValue = negative ? -static_cast<double>(exact) : static_cast<double>(exact);
        } else {
            // Beyond 64 bits the value clamps to the nearest end, so a larger text never reads
            // as a smaller value.
            item->intValue = negative ? INT64_MIN : static_cast<int64_t>(UINT64_MAX);
            item->doubleValue = textToDouble(start, p, negative, true, static_cast<int64_t>(intCount));
        }
    } else {
        // Decimal order of magnitude, only to tell overflow from underflow.
        int64_t order = (intCount ? static_cast<int64_t>(intCount) : -leadingFractionZeros) + exponent;
        double d = textToDouble(start, p, negative, anyDigit, order);
        item->type = cJSON_Double;
        item->doubleValue = d;
        item->intValue = clampDouble(d);
    }
    return p;
}

// Parses a scalar value into item; containers are opened by the caller. Returns null on failure
// (at p) with *status set.
const char* parseScalar(cJSON* item, const char* p, Status* status) {
    switch (*p) {
        case 'n':
            if (!strncmp(p, "null", 4)) {
                item->type = cJSON_NULL;
                return p + 4;
            }
            break;
        case 'f':
            if (!strncmp(p, "false", 5)) {
                item->type = cJSON_False;
                return p + 5;
            }
            break;
        case 't':
            if (!strncmp(p, "true", 4)) {
                item->type = cJSON_True;
                item->intValue = 1;
                return p + 4;
            }
            break;
        case '"': {
            char* text = nullptr;
            const char* end = parseString(p, &text, status);
            if (!text) return nullptr;
            item->type = cJSON_String;
            item->stringValue = text;
            return end;
        }
        default:
            if (*p == '-' || (*p >= '0' && *p <= '9')) return parseNumber(item, p);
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
        cJSON* item = newItem();
        if (!item) return fail(p, Status::noMemory);
        if (!open) {
            root = item;
        } else {
            appendWhileParsing(open, item);
            if (open->type == cJSON_Object) {
                Status st = Status::ok;
                char* key = nullptr;
                const char* after = parseString(p, &key, &st);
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
            const char* after = parseScalar(item, p, &st);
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
        if (gMalloc == malloc && gFree == free) {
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
        auto* grown = static_cast<char*>(gMalloc(want));
        if (!grown) {
            failed = true;
            return false;
        }
        if (len) memcpy(grown, buf, len);
        if (buf) gFree(buf);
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
        if (items != local) gFree(items);
    }
    bool push(cJSON* c) {
        if (size == cap) {
            auto* grown = static_cast<cJSON**>(gMalloc(cap * 2 * sizeof(cJSON*)));
            if (!grown) return false;
            memcpy(grown, items, size * sizeof(cJSON*));
            if (items != local) gFree(items);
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
        if (out.buf) gFree(out.buf);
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

void freeText(void* text) { gFree(text); }

int64_t clampToInt64(double value) { return clampDouble(value); }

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
    if (item->key) gFree(item->key);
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
    if (item->key) gFree(item->key);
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
    gMalloc = hooks && hooks->malloc_fn ? hooks->malloc_fn : malloc;
    gFree = hooks && hooks->free_fn ? hooks->free_fn : free;
}

cJSON* cJSON_Parse(const char* text) {
    gErrorPtr = nullptr;
    if (!text) return nullptr;
    const char* failAt = nullptr;
    Status status = Status::ok;
    cJSON* tree = parseTree(text, &failAt, &status);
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
    item->intValue = clampDouble(value);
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
        gFree(item);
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
    if (item->key) gFree(item->key);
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
    if (item->key) gFree(item->key);
    item->key = copy;
    putInPlace(object, old, item);
}

}  // extern "C"
