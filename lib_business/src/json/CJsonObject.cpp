// The JSON document over the JSON tree.
#include "CJsonObject.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>

#include "cJSONInternal.h"

namespace neb {

namespace {

// Texts for mErrorText. kParseError is a prefix: Parse and copyOf append the input from the
// position given by cJSON_GetErrorPtr, when there is one.
const char kDataNull[] = "json data is null!";
const char kNotObject[] = "not a json object! json array?";
const char kNotArray[] = "not a json array! json object?";
const char kKeyExists[] = "key exists!";
const char kSubObjectError[] = "create sub empty object error!";
const char kSubArrayError[] = "create sub empty array error!";
const char kParseError[] = "prase json string error at ";

// The type sits in the low byte; masking keeps any higher flag bits out of the comparisons and the
// switch below.
int itemType(const cJSON* item) { return item->type & 0xFF; }

bool isNumber(const cJSON* item) { return itemType(item) == cJSON_Int || itemType(item) == cJSON_Double; }

// Truncates toward zero and clamps into [lo, hi]; NaN gives 0.
template <typename T>
T clampDoubleTo(double d, double lo, double hi, T loValue, T hiValue) {
    // NaN has to go first: it fails both range tests below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(d)) return 0;
    // The bounds are compared as double but returned as exact T values, because a limit such as
    // ULLONG_MAX has no exact double. For int, -3.9 gives -3 and 3e9 gives 2147483647.
    if (d <= lo) return loValue;
    if (d >= hi) return hiValue;
    return static_cast<T>(d);
}

// Text of a scalar for operator(). A missing item, a null, an object and an array all give an
// empty string, so the caller cannot tell these apart, nor from an empty string value.
std::string valueText(const cJSON* item) {
    if (!item) return std::string();
    char buf[128];
    switch (itemType(item)) {
        case cJSON_False:
            return "false";
        case cJSON_True:
            return "true";
        case cJSON_Int: {
            // The length comes from the return value, so the string does not depend on a
            // terminating zero in buf.
            int n = cjson_internal::formatInteger(item, buf);
            return std::string(buf, static_cast<size_t>(n));
        }
        case cJSON_Double: {
            double d = item->doubleValue;
            double m = std::fabs(d);
            // "%e" or "%f", independent of the process locale.
            auto format =
                (m > 1.0e9 || m < 1.0e-6) ? std::chars_format::scientific : std::chars_format::fixed;
            // Six digits after the point in both forms: 0.5 gives "0.500000", 2.5e9 gives
            // "2.500000e+09", and 0, being below 1e-6, gives "0.000000e+00". The fixed form is
            // reached only up to 1e9, so 128 bytes are ample.
            auto res = std::to_chars(buf, buf + sizeof buf, d, format, 6);
            return std::string(buf, res.ptr);
        }
        case cJSON_String:
            return item->stringValue ? item->stringValue : "";
        default:
            return std::string();
    }
}

// Prints the item and parses the text again, so the target owns a separate tree and later edits of
// either side do not reach the other. If printing fails the target is untouched; if parsing fails
// it has already been cleared.
bool readValue(const cJSON* item, CJsonObject& value) {
    char* text = cJSON_Print(const_cast<cJSON*>(item));
    if (!text) return false;
    // The text is copied before parsing: the target may be this document or borrow from it.
    std::string copy(text);
    cjson_internal::freeText(text);
    return value.Parse(copy);
}

// Strict: a number or a boolean is not turned into text here, unlike in valueText, and the target
// keeps its old value.
bool readValue(const cJSON* item, std::string& value) {
    if (itemType(item) != cJSON_String) return false;
    value = item->stringValue ? item->stringValue : "";
    return true;
}

bool readValue(const cJSON* item, int& value) {
    if (itemType(item) == cJSON_Int) {
        // An integer item keeps its low 32 bits, so 4294967297 reads as 1. A double item is
        // clamped instead: 4294967297.0 reads as 2147483647.
        value = static_cast<int>(static_cast<uint32_t>(item->intValue));
    } else if (itemType(item) == cJSON_Double) {
        value = clampDoubleTo<int>(item->doubleValue, INT_MIN, INT_MAX, INT_MIN, INT_MAX);
    } else {
        return false;
    }
    return true;
}

bool readValue(const cJSON* item, unsigned int& value) {
    if (itemType(item) == cJSON_Int) {
        // The same low 32 bits taken as unsigned: -1 reads as 4294967295, while the double -1.0
        // clamps to 0.
        value = static_cast<uint32_t>(item->intValue);
    } else if (itemType(item) == cJSON_Double) {
        value = clampDoubleTo<unsigned int>(item->doubleValue, 0.0, 4294967295.0, 0u, UINT_MAX);
    } else {
        return false;
    }
    return true;
}

// An integer item's 64 bits read as the tree prints them: signed when its sign is -1, unsigned
// otherwise. A 64-bit target clamps what it cannot hold, as the tree's own clamp does, so a larger
// number never reads as a smaller one.
bool isUnsigned(const cJSON* item) { return item->sign != -1; }

bool readValue(const cJSON* item, long long& value) {
    if (itemType(item) == cJSON_Int) {
        // An item of 18446744073709551615 with sign 1 holds the same bits as -1. The sign decides,
        // so the result is LLONG_MAX and not -1.
        const bool tooLarge = isUnsigned(item) && static_cast<uint64_t>(item->intValue) > uint64_t(LLONG_MAX);
        value = tooLarge ? LLONG_MAX : item->intValue;
    } else if (itemType(item) == cJSON_Double) {
        value = cjson_internal::clampToInt64(item->doubleValue);
    } else {
        return false;
    }
    return true;
}

bool readValue(const cJSON* item, unsigned long long& value) {
    if (itemType(item) == cJSON_Int) {
        // Sign -1 marks a signed item, not a negative one: makeItem(int) stores 5 with it too.
        // Hence the second test on the value; -5 becomes 0 and 5 stays 5.
        const bool negative = !isUnsigned(item) && item->intValue < 0;
        value = negative ? 0 : static_cast<uint64_t>(item->intValue);
    } else if (itemType(item) == cJSON_Double) {
        // The upper bound is 2 to the power 64, the first double that no longer fits; anything
        // from there on gives ULLONG_MAX.
        value = clampDoubleTo<unsigned long long>(item->doubleValue, 0.0, 18446744073709551616.0, 0ull,
                                                  ULLONG_MAX);
    } else {
        return false;
    }
    return true;
}

// Only true and false items qualify. The numbers 0 and 1 are refused and leave the target
// unchanged.
bool readValue(const cJSON* item, bool& value) {
    if (itemType(item) != cJSON_False && itemType(item) != cJSON_True) return false;
    value = itemType(item) == cJSON_True;
    return true;
}

bool readValue(const cJSON* item, float& value) {
    if (!isNumber(item)) return false;
    // Integer items are read through doubleValue as well, so the tree has to keep that field
    // filled beside intValue.
    value = static_cast<float>(item->doubleValue);
    return true;
}

bool readValue(const cJSON* item, double& value) {
    if (!isNumber(item)) return false;
    value = item->doubleValue;
    return true;
}

// The gate in front of every readValue overload: those dereference item without a check, so a
// missing member or element must stop here, with the target unchanged.
template <typename T>
bool readFrom(const cJSON* item, T& value) {
    return item && readValue(item, value);
}

// The makers return an unlinked item that the caller owns until addMember, appendItem, prependItem
// or one of the replace steps takes it. A string is cut at its first zero byte because it passes
// as a C string.
cJSON* makeItem(const std::string& v) { return cJSON_CreateString(v.c_str()); }
// Widening through int64_t first extends the sign, so -1 becomes 64 one bits with sign -1 and
// reads back as -1. The sign argument matters to readValue: signed types pass -1, unsigned types
// 1.
cJSON* makeItem(int v) { return cJSON_CreateInt(static_cast<uint64_t>(static_cast<int64_t>(v)), -1); }
cJSON* makeItem(unsigned int v) { return cJSON_CreateInt(v, 1); }
cJSON* makeItem(long long v) { return cJSON_CreateInt(static_cast<uint64_t>(v), -1); }
cJSON* makeItem(unsigned long long v) { return cJSON_CreateInt(v, 1); }
// Kept apart by name: a bool given to makeItem would be promoted to int and stored as the number 1
// or 0.
cJSON* makeBool(bool v) { return cJSON_CreateBool(v); }
cJSON* makeItem(float v) { return cJSON_CreateDouble(static_cast<double>(v), -1); }
cJSON* makeItem(double v) { return cJSON_CreateDouble(v, -1); }

// Cache slot for an index given to Delete or Replace; a negative one maps to 0. So Delete(-1)
// drops every cached element and Replace(-1, ...) the one at 0.
unsigned int cacheIndex(int index) { return index < 0 ? 0u : static_cast<unsigned int>(index); }

}  // namespace

// An empty document: no tree at all, which is different from holding "{}". At most one tree
// pointer is set at a time; Clear frees the owned one and merely forgets the borrowed one.
CJsonObject::CJsonObject()
    : mOwnedTree(nullptr),
      mBorrowedTree(nullptr),
      mKeyCursor(nullptr),
      mParent(nullptr),
      mCacheKey(nullptr),
      mCacheIndex(0) {}

// A constructor cannot report a failed parse: the document is then empty and mErrorText holds the
// reason.
CJsonObject::CJsonObject(const std::string& text) : CJsonObject() { Parse(text); }

CJsonObject::CJsonObject(const CJsonObject* other) : CJsonObject() {
    if (other) Parse(other->ToString());
}

// Deep copy by way of the text. The copy shares no items and no cached sub-documents with the
// source, and has no parent even when the source is a sub-document.
CJsonObject::CJsonObject(const CJsonObject& other) : CJsonObject() { Parse(other.ToString()); }

// Makes a view on an item of another document's tree, as operator[] does. The item is not freed
// here and has to outlive the view's use; edits through the view change the owner's tree.
CJsonObject::CJsonObject(cJSON* item) : CJsonObject() {
    mBorrowedTree = item;
    mKeyCursor = item;
}

// Also deletes the cached sub-documents, which ends every reference handed out by operator[].
CJsonObject::~CJsonObject() { Clear(); }

CJsonObject& CJsonObject::operator=(const CJsonObject& other) {
    // The text is taken first, so the source may be this document or one of its sub-documents.
    std::string text = other.ToString();
    // Parse gives this document its own tree. Assigning to a sub-document obtained from operator[]
    // therefore detaches it: the parent's member keeps its old value.
    Parse(text);
    return *this;
}

// Compares printed text, so member order counts: {"a":1,"b":2} differs from {"b":2,"a":1}. Two
// empty documents are equal.
bool CJsonObject::operator==(const CJsonObject& other) const { return ToString() == other.ToString(); }

bool CJsonObject::Parse(const std::string& text) {
    // The old content goes before the new text is known to be valid, so a failed parse leaves an
    // empty document. mErrorText is not reset on success; judge by the return value.
    Clear();
    mOwnedTree = cJSON_Parse(text.c_str());
    mKeyCursor = mOwnedTree;
    if (mOwnedTree) return true;
    const char* at = cJSON_GetErrorPtr();
    mErrorText = kParseError;
    if (at) mErrorText += at;
    return false;
}

// Returns to the empty state but keeps mParent and the cache position, since a sub-document stays
// in its parent's cache when it is cleared or parsed anew.
void CJsonObject::Clear() {
    mBorrowedTree = nullptr;
    mKeyCursor = nullptr;
    if (mOwnedTree) {
        cJSON_Delete(mOwnedTree);
        mOwnedTree = nullptr;
    }
    // The sub-documents go after the tree they borrow from. That order works because their own
    // Clear frees owned trees and does not dereference a borrowed item.
    for (auto& entry : mIndexCache) delete entry.second;
    mIndexCache.clear();
    // The folded index holds iterators into mKeyCache, so it is emptied before the entries they
    // point to.
    mKeyFolds.clear();
    for (auto& entry : mKeyCache) delete entry.second;
    mKeyCache.clear();
}

bool CJsonObject::IsEmpty() const { return !mOwnedTree && !mBorrowedTree; }

bool CJsonObject::IsArray() const { return tree() && tree()->type == cJSON_Array; }

std::string CJsonObject::ToString() const {
    if (!tree()) return std::string();
    return cjson_internal::takeText(cJSON_PrintUnformatted(tree()));
}

std::string CJsonObject::ToFormattedString() const {
    if (!tree()) return std::string();
    return cjson_internal::takeText(cJSON_Print(tree()));
}

// The lookup behind all reads by key. An empty document or one that is not an object gives null
// rather than an error text, so the reads simply report false or an empty result.
cJSON* CJsonObject::memberItem(const std::string& key) const {
    cJSON* t = tree();
    if (!t || t->type != cJSON_Object) return nullptr;
    return cJSON_GetObjectItem(t, key.c_str());
}

cJSON* CJsonObject::elementItem(int index) const {
    cJSON* t = tree();
    if (!t || t->type != cJSON_Array) return nullptr;
    return cJSON_GetArrayItem(t, index);
}

// Returns a cached view, creating it on first use. A missing key gets a cached empty sub-document;
// filling that one builds a tree of its own and adds nothing to this document. The reference lasts
// until the entry is dropped by an edit, Clear or destruction.
CJsonObject& CJsonObject::operator[](const std::string& key) {
    auto found = mKeyCache.find(key);
    if (found != mKeyCache.end()) return *found->second;
    cJSON* item = memberItem(key);
    auto sub = item ? std::make_unique<CJsonObject>(item) : std::make_unique<CJsonObject>();
    sub->mParent = this;
    // The entry is made with a null pointer first because mKeyFolds and mCacheKey need the key as
    // stored in the cache. Until release below, sub still owns the document, so an exception frees
    // it.
    auto entry = mKeyCache.emplace(key, nullptr).first;
    try {
        mKeyFolds.emplace(entry->first, entry);
    } catch (...) {
        // The null entry must not survive a failure: the next lookup of this key would find it and
        // dereference it.
        mKeyCache.erase(entry);
        throw;
    }
    sub->mCacheKey = &entry->first;
    entry->second = sub.release();
    return *entry->second;
}

CJsonObject& CJsonObject::operator[](unsigned int index) {
    auto found = mIndexCache.find(index);
    if (found != mIndexCache.end()) return *found->second;
    // An index above INT_MAX cannot be passed to the tree; like a missing element it yields a
    // cached empty sub-document.
    cJSON* item = index <= INT_MAX ? elementItem(static_cast<int>(index)) : nullptr;
    auto sub = item ? std::make_unique<CJsonObject>(item) : std::make_unique<CJsonObject>();
    sub->mParent = this;
    // mCacheKey stays null, which is how sameItemDocuments tells an index entry from a key entry.
    sub->mCacheIndex = index;
    CJsonObject*& entry = mIndexCache[index];
    entry = sub.release();
    return *entry;
}

// Reads the tree directly and leaves the caches alone, so no sub-document is created for a plain
// value.
std::string CJsonObject::operator()(const std::string& key) const { return valueText(memberItem(key)); }

std::string CJsonObject::operator()(unsigned int index) const {
    if (index > INT_MAX) return std::string();
    return valueText(elementItem(static_cast<int>(index)));
}

// Steps through the member names, one per call. The cursor equal to the tree means before the
// first member, a member means that one is next, and null means past the last. For {"a":1,"b":2}
// the calls give a, b, false, and then a again.
bool CJsonObject::GetKey(std::string& key) {
    cJSON* t = tree();
    if (!t || t->type == cJSON_Array) return false;
    if (!mKeyCursor) {
        // The call that reports the end also rewinds, so the next loop over GetKey starts at the
        // first member without ResetTraversing.
        mKeyCursor = t;
        return false;
    }
    cJSON* member = mKeyCursor == t ? t->child : mKeyCursor;
    if (!member) return false;
    key = member->key ? member->key : "";
    mKeyCursor = member->next;
    return true;
}

void CJsonObject::ResetTraversing() { mKeyCursor = tree(); }

// ---- cache upkeep ----

size_t CJsonObject::FoldedKeyHash::operator()(std::string_view key) const {
    // Must stay in step with FoldedKeyEqual: both fold ASCII letters to lower case and stop at a
    // zero byte. If they differed, "Name" and "name" could land in different buckets and an edit
    // would miss a cached spelling.
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : key) {
        auto u = static_cast<unsigned char>(c);
        if (!u) break;
        if (u >= 'A' && u <= 'Z') u += 32;
        h = (h ^ u) * 1099511628211ull;
    }
    return static_cast<size_t>(h);
}

bool CJsonObject::FoldedKeyEqual::operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z') ca += 32;
        if (cb >= 'A' && cb <= 'Z') cb += 32;
        if (ca != cb) return false;
        // Both keys have a zero byte here, and the tree, which receives keys as C strings, sees
        // nothing behind it.
        if (!ca) return true;
    }
    // The shorter text ends here; the other must end too, or go on with a zero byte.
    if (a.size() == b.size()) return true;
    // The sizes differ, so rest has at least one character. "ab" followed by a zero byte and more
    // text still equals "ab"; "abc" does not.
    std::string_view rest = a.size() > n ? a.substr(n) : b.substr(n);
    return rest[0] == 0;
}

// This document and every other cached sub-document that borrows the same item: "x" and "X"
// give two sub-documents of one member, and an edit made through one must drop what the others
// hold below it, or they would keep borrowing freed items. Only the entries that can share an
// item are looked at: the spellings of one key, or the one entry of an index.
std::vector<CJsonObject*> CJsonObject::sameItemDocuments() {
    // A root document or one with its own tree shares its item with no cached sibling.
    if (!mBorrowedTree || !mParent) return {this};
    std::vector<CJsonObject*> chain;  // this, its parent, ... up to a document that borrows nothing
    for (CJsonObject* d = this; d; d = d->mParent) {
        chain.push_back(d);
        if (!d->mBorrowedTree) break;  // nobody else can borrow the root of an owned tree
    }
    // Walk down again, keeping at each level every sub-document that borrows that level's item.
    std::vector<CJsonObject*> level{chain.back()};
    std::vector<CJsonObject*> next;
    // Starts one below the top of the chain and ends at this document. For root["x"]["y"] the
    // level goes from root to the cached spellings of "x", and then to the "y" entries below each
    // of them.
    for (size_t i = chain.size() - 1; i-- > 0;) {
        const CJsonObject* sub = chain[i];
        next.clear();
        for (CJsonObject* d : level) {
            if (sub->mCacheKey) {
                auto range = d->mKeyFolds.equal_range(*sub->mCacheKey);
                for (auto it = range.first; it != range.second; ++it) {
                    CJsonObject* other = it->second->second;
                    // The pointer test leaves out entries of the same spelling that own a tree
                    // after an assignment, or were cached empty before the member existed.
                    if (other->mBorrowedTree == sub->mBorrowedTree) next.push_back(other);
                }
            } else {
                auto it = d->mIndexCache.find(sub->mCacheIndex);
                if (it != d->mIndexCache.end() && it->second->mBorrowedTree == sub->mBorrowedTree) {
                    next.push_back(it->second);
                }
            }
        }
        level.swap(next);
    }
    return level;
}

// Calls f for each document of sameItemDocuments(), without building the list when no level of
// the chain up to the owner holds a second entry for its item (the usual case).
template <typename F>
void CJsonObject::forEachSameItemDocument(F&& f) {
    // An index has a single cache entry, so only keys can have a second spelling. A count of 1 at
    // each level up to the owner proves this document is the sole view of its item.
    bool alone = true;
    for (CJsonObject* d = this; alone && d->mBorrowedTree && d->mParent; d = d->mParent) {
        if (d->mCacheKey) alone = d->mParent->mKeyFolds.count(*d->mCacheKey) == 1;
    }
    if (alone) {
        f(this);
        return;
    }
    // The callbacks delete sub-documents below d, while the listed documents all sit at one depth,
    // so no listed document is deleted during the loop.
    for (CJsonObject* d : sameItemDocuments()) f(d);
}

void CJsonObject::dropKey(const std::string& key) {
    forEachSameItemDocument([&](CJsonObject* d) { d->dropKeyHere(key); });
}

void CJsonObject::dropIndexesFrom(unsigned int first) {
    forEachSameItemDocument([&](CJsonObject* d) { d->dropIndexesFromHere(first); });
}

// For a replaced element: its neighbours keep their positions, so their cached views remain valid.
void CJsonObject::dropIndex(unsigned int index) {
    forEachSameItemDocument([&](CJsonObject* d) {
        auto it = d->mIndexCache.find(index);
        if (it == d->mIndexCache.end()) return;
        delete it->second;
        d->mIndexCache.erase(it);
    });
}

// Drops every entry whose key matches `key` as the tree compares keys.
void CJsonObject::dropKeyHere(const std::string& key) {
    if (mKeyFolds.empty()) return;
    auto range = mKeyFolds.equal_range(key);
    for (auto it = range.first; it != range.second;) {
        KeyCache::iterator entry = it->second;
        // The order matters: the folded entry refers to the key text inside the mKeyCache entry,
        // so it goes first, then the document, and last the entry with its text.
        it = mKeyFolds.erase(it);
        delete entry->second;
        mKeyCache.erase(entry);
    }
}

void CJsonObject::dropIndexesFromHere(unsigned int first) {
    // The index cache is ordered, so everything from first on is one run. These are the positions
    // whose element may have changed after an insertion or removal at first.
    for (auto it = mIndexCache.lower_bound(first); it != mIndexCache.end();) {
        delete it->second;
        it = mIndexCache.erase(it);
    }
}

// ---- shared steps of the edits ----

bool CJsonObject::prepareMemberEdit(bool fillEmpty) {
    // Entry check of every edit by key. With fillEmpty, used by the adds, an empty document
    // becomes an object; without it, used by Delete and Replace, an empty document fails with
    // kDataNull.
    if (!tree()) {
        if (fillEmpty) mOwnedTree = cJSON_CreateObject();
        if (!mOwnedTree) {
            mErrorText = kDataNull;
            return false;
        }
        mKeyCursor = mOwnedTree;
    }
    if (tree()->type != cJSON_Object) {
        mErrorText = kNotObject;
        return false;
    }
    return true;
}

bool CJsonObject::prepareElementEdit(bool fillEmpty) {
    if (!tree()) {
        // The array counterpart: the first element added to an empty document makes it an array.
        // No cursor is set, since GetKey does not walk arrays.
        if (fillEmpty) mOwnedTree = cJSON_CreateArray();
        if (!mOwnedTree) {
            mErrorText = kDataNull;
            return false;
        }
    }
    if (tree()->type != cJSON_Array) {
        mErrorText = kNotArray;
        return false;
    }
    return true;
}

// Returns a separate tree that the caller owns, or null with mErrorText set. Because the copy is
// complete before anything is linked, a document can be added to itself or to one of its parts.
cJSON* CJsonObject::copyOf(const CJsonObject& other) {
    std::string text = other.ToString();
    cJSON* copy = cJSON_Parse(text.c_str());
    if (!copy) {
        const char* at = cJSON_GetErrorPtr();
        mErrorText = kParseError;
        if (at) mErrorText += at;
    }
    return copy;
}

// Takes over item whatever the outcome: linked into the tree or deleted. documentKind is true when
// the value came from a CJsonObject; then cached views of the key are dropped, while for other
// values an entry cached earlier stays as it was.
bool CJsonObject::addMember(const std::string& key, cJSON* item, bool documentKind) {
    if (!item) return false;
    if (!cjson_internal::addItemToObject(tree(), key.c_str(), item)) {
        cJSON_Delete(item);
        return false;
    }
    if (documentKind) dropKey(key);
    // Adding restarts this document's traversal, so a GetKey loop that adds members begins again
    // at the first one.
    mKeyCursor = tree();
    return true;
}

bool CJsonObject::appendItem(cJSON* item, bool documentKind) {
    if (!item) return false;
    // The append call reports nothing, so the sizes before and after show whether the item was
    // linked; if not, it is still ours to delete.
    int before = cJSON_GetArraySize(tree());
    cJSON_AddItemToArray(tree(), item);
    int after = cJSON_GetArraySize(tree());
    if (after == before) {
        cJSON_Delete(item);
        return false;
    }
    // Existing elements keep their positions. Going from 2 to 3 elements drops cached entries from
    // index 2 on, which were made while those positions were still empty.
    if (documentKind) dropIndexesFrom(static_cast<unsigned int>(after - 1));
    return true;
}

bool CJsonObject::prependItem(cJSON* item) {
    if (!item) return false;
    int before = cJSON_GetArraySize(tree());
    cJSON_AddItemToArrayHead(tree(), item);
    if (cJSON_GetArraySize(tree()) == before) {
        cJSON_Delete(item);
        return false;
    }
    // Every element moves up by one, so the whole index cache is out of date for any kind of
    // value.
    dropIndexesFrom(0);
    return true;
}

bool CJsonObject::replaceMember(const std::string& key, cJSON* item, bool documentKind) {
    if (!item) return false;
    // Looked up before the replacement because that frees the member. Afterwards the pointer is
    // only compared with cursors and not dereferenced.
    cJSON* old = cJSON_GetObjectItem(tree(), key.c_str());
    if (!cjson_internal::replaceItemInObject(tree(), key.c_str(), item)) {
        cJSON_Delete(item);
        // On failure a plain value still drops the cached views of the key, whereas a document
        // value leaves them in place.
        if (!documentKind) dropKey(key);
        return false;
    }
    // Dropping only deletes sub-documents and never touches the tree, so one pass after the
    // replacement does what dropping before it would.
    forEachSameItemDocument([&](CJsonObject* d) {
        d->dropKeyHere(key);
        // No traversal may stand on the member that was just freed.
        if (d->mKeyCursor == old) d->mKeyCursor = item;
    });
    return true;
}

bool CJsonObject::replaceElement(int index, cJSON* item, bool documentKind) {
    if (!item) return false;
    // A plain value drops the cached view even if the replacement then fails; a document value
    // drops it below, after success.
    if (!documentKind) dropIndex(cacheIndex(index));
    if (!cjson_internal::replaceItemInArray(tree(), index, item)) {
        cJSON_Delete(item);
        return false;
    }
    if (documentKind) dropIndex(cacheIndex(index));
    return true;
}

// ---- read ----

bool CJsonObject::Get(const std::string& key, CJsonObject& value) const {
    // The Get overloads by key share one pattern: look up, then convert by the type of value.
    // False means the member is missing or of an unsuitable type. This overload takes any item
    // type and yields an independent copy, unlike the view from operator[].
    return readFrom(memberItem(key), value);
}
bool CJsonObject::Get(const std::string& key, std::string& value) const {
    return readFrom(memberItem(key), value);
}
bool CJsonObject::Get(const std::string& key, int& value) const { return readFrom(memberItem(key), value); }
bool CJsonObject::Get(const std::string& key, unsigned int& value) const {
    return readFrom(memberItem(key), value);
}
bool CJsonObject::Get(const std::string& key, long long& value) const {
    return readFrom(memberItem(key), value);
}
bool CJsonObject::Get(const std::string& key, unsigned long long& value) const {
    return readFrom(memberItem(key), value);
}
bool CJsonObject::Get(const std::string& key, bool& value) const { return readFrom(memberItem(key), value); }
bool CJsonObject::Get(const std::string& key, float& value) const { return readFrom(memberItem(key), value); }
bool CJsonObject::Get(const std::string& key, double& value) const {
    return readFrom(memberItem(key), value);
}

// False for a missing key too, so it does not prove that the member exists.
bool CJsonObject::IsNull(const std::string& key) const {
    cJSON* item = memberItem(key);
    return item && itemType(item) == cJSON_NULL;
}

bool CJsonObject::Get(int index, CJsonObject& value) const { return readFrom(elementItem(index), value); }
bool CJsonObject::Get(int index, std::string& value) const { return readFrom(elementItem(index), value); }
bool CJsonObject::Get(int index, int& value) const { return readFrom(elementItem(index), value); }
bool CJsonObject::Get(int index, unsigned int& value) const { return readFrom(elementItem(index), value); }
bool CJsonObject::Get(int index, long long& value) const { return readFrom(elementItem(index), value); }
bool CJsonObject::Get(int index, unsigned long long& value) const {
    return readFrom(elementItem(index), value);
}
bool CJsonObject::Get(int index, bool& value) const { return readFrom(elementItem(index), value); }
bool CJsonObject::Get(int index, float& value) const { return readFrom(elementItem(index), value); }
bool CJsonObject::Get(int index, double& value) const { return readFrom(elementItem(index), value); }

bool CJsonObject::IsNull(int index) const {
    cJSON* item = elementItem(index);
    return item && itemType(item) == cJSON_NULL;
}

int CJsonObject::GetArraySize() {
    cJSON* t = tree();
    // Objects and empty documents give 0 as well.
    return t && t->type == cJSON_Array ? cJSON_GetArraySize(t) : 0;
}

// ---- add by key ----

#define ZENT_ADD_MEMBER(make)                       \
    if (!prepareMemberEdit(true)) return false;     \
    if (cJSON_GetObjectItem(tree(), key.c_str())) { \
        mErrorText = kKeyExists;                    \
        return false;                               \
    }                                               \
    return addMember(key, make, false)

bool CJsonObject::Add(const std::string& key, const CJsonObject& other) {
    // This step comes before the copy is made, so an empty document has already become "{}" if the
    // copy then fails.
    if (!prepareMemberEdit(true)) return false;
    // Add does not overwrite. The tree ignores letter case in keys, so adding "X" fails with
    // kKeyExists while "x" is present.
    if (cJSON_GetObjectItem(tree(), key.c_str())) {
        mErrorText = kKeyExists;
        return false;
    }
    cJSON* copy = copyOf(other);
    if (!copy) return false;
    return addMember(key, copy, true);
}

// The macro builds the item in its last statement, after the checks, so an early return leaves no
// item behind to free.
bool CJsonObject::Add(const std::string& key, const std::string& value) { ZENT_ADD_MEMBER(makeItem(value)); }
bool CJsonObject::Add(const std::string& key, int value) { ZENT_ADD_MEMBER(makeItem(value)); }
bool CJsonObject::Add(const std::string& key, unsigned int value) { ZENT_ADD_MEMBER(makeItem(value)); }
bool CJsonObject::Add(const std::string& key, long long value) { ZENT_ADD_MEMBER(makeItem(value)); }
bool CJsonObject::Add(const std::string& key, unsigned long long value) { ZENT_ADD_MEMBER(makeItem(value)); }
// The unnamed bool is ignored; value alone decides what is stored.
bool CJsonObject::Add(const std::string& key, bool value, bool) { ZENT_ADD_MEMBER(makeBool(value)); }
bool CJsonObject::Add(const std::string& key, float value) { ZENT_ADD_MEMBER(makeItem(value)); }
bool CJsonObject::Add(const std::string& key, double value) { ZENT_ADD_MEMBER(makeItem(value)); }
bool CJsonObject::AddNull(const std::string& key) { ZENT_ADD_MEMBER(cJSON_CreateNull()); }

bool CJsonObject::AddEmptySubObject(const std::string& key) {
    if (!prepareMemberEdit(true)) return false;
    if (cJSON_GetObjectItem(tree(), key.c_str())) {
        mErrorText = kKeyExists;
        return false;
    }
    cJSON* item = cJSON_CreateObject();
    if (!item) {
        mErrorText = kSubObjectError;
        return false;
    }
    // A sub-document that operator[] creates for this key afterwards borrows the new item, so
    // members added through it end up in this document.
    return addMember(key, item, false);
}

bool CJsonObject::AddEmptySubArray(const std::string& key) {
    if (!prepareMemberEdit(true)) return false;
    if (cJSON_GetObjectItem(tree(), key.c_str())) {
        mErrorText = kKeyExists;
        return false;
    }
    cJSON* item = cJSON_CreateArray();
    if (!item) {
        mErrorText = kSubArrayError;
        return false;
    }
    return addMember(key, item, false);
}

#undef ZENT_ADD_MEMBER

bool CJsonObject::Delete(const std::string& key) {
    if (!prepareMemberEdit(false)) return false;
    // Taken before the deletion, so that cursors standing on the freed member can be recognised by
    // address.
    cJSON* old = cJSON_GetObjectItem(tree(), key.c_str());
    cJSON_DeleteItemFromObject(tree(), key.c_str());
    forEachSameItemDocument([&](CJsonObject* d) {
        d->dropKeyHere(key);
        // Other documents of the same item restart their traversal only when it stood on the member.
        if (old && d->mKeyCursor == old) d->mKeyCursor = tree();
    });
    // This document restarts its traversal whichever member was deleted. The result is true even
    // when the key was not present.
    mKeyCursor = tree();
    return true;
}

// ---- replace by key ----

bool CJsonObject::Replace(const std::string& key, const CJsonObject& other) {
    if (!prepareMemberEdit(false)) return false;
    // Copied before the old member is touched: if the copy fails, the member and its cached views
    // remain.
    cJSON* copy = copyOf(other);
    if (!copy) return false;
    return replaceMember(key, copy, true);
}

// Unlike the adds, these do not create an object in an empty document. When the tree refuses the
// replacement, replaceMember returns false without setting mErrorText.
#define ZENT_REPLACE_MEMBER(make)                \
    if (!prepareMemberEdit(false)) return false; \
    return replaceMember(key, make, false)

bool CJsonObject::Replace(const std::string& key, const std::string& value) {
    ZENT_REPLACE_MEMBER(makeItem(value));
}
bool CJsonObject::Replace(const std::string& key, int value) { ZENT_REPLACE_MEMBER(makeItem(value)); }
bool CJsonObject::Replace(const std::string& key, unsigned int value) {
    ZENT_REPLACE_MEMBER(makeItem(value));
}
bool CJsonObject::Replace(const std::string& key, long long value) { ZENT_REPLACE_MEMBER(makeItem(value)); }
bool CJsonObject::Replace(const std::string& key, unsigned long long value) {
    ZENT_REPLACE_MEMBER(makeItem(value));
}
bool CJsonObject::Replace(const std::string& key, bool value, bool) { ZENT_REPLACE_MEMBER(makeBool(value)); }
bool CJsonObject::Replace(const std::string& key, float value) { ZENT_REPLACE_MEMBER(makeItem(value)); }
bool CJsonObject::Replace(const std::string& key, double value) { ZENT_REPLACE_MEMBER(makeItem(value)); }
bool CJsonObject::ReplaceWithNull(const std::string& key) { ZENT_REPLACE_MEMBER(cJSON_CreateNull()); }

#undef ZENT_REPLACE_MEMBER

// ---- append and prepend ----

bool CJsonObject::Add(const CJsonObject& other) {
    if (!prepareElementEdit(true)) return false;
    cJSON* copy = copyOf(other);
    if (!copy) return false;
    return appendItem(copy, true);
}

// The item is created once the document is known to be an array, and appendItem owns it from then
// on.
#define ZENT_APPEND(make)                        \
    if (!prepareElementEdit(true)) return false; \
    return appendItem(make, false)

bool CJsonObject::Add(const std::string& value) { ZENT_APPEND(makeItem(value)); }
bool CJsonObject::Add(int value) { ZENT_APPEND(makeItem(value)); }
bool CJsonObject::Add(unsigned int value) { ZENT_APPEND(makeItem(value)); }
bool CJsonObject::Add(long long value) { ZENT_APPEND(makeItem(value)); }
bool CJsonObject::Add(unsigned long long value) { ZENT_APPEND(makeItem(value)); }
// The first argument is ignored: Add(0, true) appends true, not 0.
bool CJsonObject::Add(int, bool value) { ZENT_APPEND(makeBool(value)); }
bool CJsonObject::Add(float value) { ZENT_APPEND(makeItem(value)); }
bool CJsonObject::Add(double value) { ZENT_APPEND(makeItem(value)); }
bool CJsonObject::AddNull() { ZENT_APPEND(cJSON_CreateNull()); }

#undef ZENT_APPEND

bool CJsonObject::AddAsFirst(const CJsonObject& other) {
    if (!prepareElementEdit(true)) return false;
    cJSON* copy = copyOf(other);
    if (!copy) return false;
    return prependItem(copy);
}

// No documentKind here: prependItem drops all cached elements for every kind of value.
#define ZENT_PREPEND(make)                       \
    if (!prepareElementEdit(true)) return false; \
    return prependItem(make)

bool CJsonObject::AddAsFirst(const std::string& value) { ZENT_PREPEND(makeItem(value)); }
bool CJsonObject::AddAsFirst(int value) { ZENT_PREPEND(makeItem(value)); }
bool CJsonObject::AddAsFirst(unsigned int value) { ZENT_PREPEND(makeItem(value)); }
bool CJsonObject::AddAsFirst(long long value) { ZENT_PREPEND(makeItem(value)); }
bool CJsonObject::AddAsFirst(unsigned long long value) { ZENT_PREPEND(makeItem(value)); }
bool CJsonObject::AddAsFirst(int, bool value) { ZENT_PREPEND(makeBool(value)); }
bool CJsonObject::AddAsFirst(float value) { ZENT_PREPEND(makeItem(value)); }
bool CJsonObject::AddAsFirst(double value) { ZENT_PREPEND(makeItem(value)); }
bool CJsonObject::AddNullAsFirst() { ZENT_PREPEND(cJSON_CreateNull()); }

#undef ZENT_PREPEND

// ---- delete and replace by index ----

bool CJsonObject::Delete(int index) {
    if (!prepareElementEdit(false)) return false;
    cJSON_DeleteItemFromArray(tree(), index);
    // The elements behind the deleted one move down. With four elements, Delete(1) drops the
    // cached entries 1, 2 and 3 and keeps 0. True is returned without checking whether the index
    // existed.
    dropIndexesFrom(cacheIndex(index));
    return true;
}

bool CJsonObject::Replace(int index, const CJsonObject& other) {
    if (!prepareElementEdit(false)) return false;
    cJSON* copy = copyOf(other);
    if (!copy) return false;
    return replaceElement(index, copy, true);
}

// As with the keys, the document must already hold an array; replaceElement takes over the new
// item and deletes it if it cannot be placed.
#define ZENT_REPLACE_ELEMENT(make)                \
    if (!prepareElementEdit(false)) return false; \
    return replaceElement(index, make, false)

bool CJsonObject::Replace(int index, const std::string& value) { ZENT_REPLACE_ELEMENT(makeItem(value)); }
bool CJsonObject::Replace(int index, int value) { ZENT_REPLACE_ELEMENT(makeItem(value)); }
bool CJsonObject::Replace(int index, unsigned int value) { ZENT_REPLACE_ELEMENT(makeItem(value)); }
bool CJsonObject::Replace(int index, long long value) { ZENT_REPLACE_ELEMENT(makeItem(value)); }
bool CJsonObject::Replace(int index, unsigned long long value) { ZENT_REPLACE_ELEMENT(makeItem(value)); }
bool CJsonObject::Replace(int index, bool value, bool) { ZENT_REPLACE_ELEMENT(makeBool(value)); }
bool CJsonObject::Replace(int index, float value) { ZENT_REPLACE_ELEMENT(makeItem(value)); }
bool CJsonObject::Replace(int index, double value) { ZENT_REPLACE_ELEMENT(makeItem(value)); }
// Keeps the position occupied, so the following elements keep their indexes, unlike after Delete.
bool CJsonObject::ReplaceWithNull(int index) { ZENT_REPLACE_ELEMENT(cJSON_CreateNull()); }

#undef ZENT_REPLACE_ELEMENT

}  // namespace neb
