// The JSON document of the session library: owns a JSON tree or borrows one inside another
// document's tree, hands out cached sub-documents and reads, adds, replaces and deletes typed
// members and elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cJSON.h"

namespace neb {

class CJSON_API CJsonObject {
public:
    CJsonObject();
    CJsonObject(const std::string& text);
    CJsonObject(const CJsonObject* other);
    CJsonObject(const CJsonObject& other);
    // Borrows `item`, an item inside a tree that someone else owns.
    CJsonObject(cJSON* item);
    virtual ~CJsonObject();

    CJsonObject& operator=(const CJsonObject& other);
    bool operator==(const CJsonObject& other) const;
    bool Parse(const std::string& text);
    void Clear();
    bool IsEmpty() const;
    bool IsArray() const;
    std::string ToString() const;
    std::string ToFormattedString() const;
    // Text of the last failed operation.
    const std::string& GetErrMsg() const { return mErrorText; }

    // Sub-documents (cached; valid until dropped by an edit or until this document ends).
    CJsonObject& operator[](const std::string& key);
    CJsonObject& operator[](unsigned int index);
    std::string operator()(const std::string& key) const;
    std::string operator()(unsigned int index) const;

    bool GetKey(std::string& key);
    void ResetTraversing();

    // Members of an object document.
    bool Get(const std::string& key, CJsonObject& value) const;
    bool Get(const std::string& key, std::string& value) const;
    bool Get(const std::string& key, int& value) const;
    bool Get(const std::string& key, unsigned int& value) const;
    bool Get(const std::string& key, long long& value) const;
    bool Get(const std::string& key, unsigned long long& value) const;
    bool Get(const std::string& key, bool& value) const;
    bool Get(const std::string& key, float& value) const;
    bool Get(const std::string& key, double& value) const;
    bool IsNull(const std::string& key) const;

    bool Add(const std::string& key, const CJsonObject& other);
    bool Add(const std::string& key, const std::string& value);
    bool Add(const std::string& key, int value);
    bool Add(const std::string& key, unsigned int value);
    bool Add(const std::string& key, long long value);
    bool Add(const std::string& key, unsigned long long value);
    bool Add(const std::string& key, bool value, bool);
    bool Add(const std::string& key, float value);
    bool Add(const std::string& key, double value);
    bool AddNull(const std::string& key);
    bool AddEmptySubObject(const std::string& key);
    bool AddEmptySubArray(const std::string& key);
    bool Delete(const std::string& key);

    bool Replace(const std::string& key, const CJsonObject& other);
    bool Replace(const std::string& key, const std::string& value);
    bool Replace(const std::string& key, int value);
    bool Replace(const std::string& key, unsigned int value);
    bool Replace(const std::string& key, long long value);
    bool Replace(const std::string& key, unsigned long long value);
    bool Replace(const std::string& key, bool value, bool);
    bool Replace(const std::string& key, float value);
    bool Replace(const std::string& key, double value);
    bool ReplaceWithNull(const std::string& key);

    // Elements of an array document (a negative index names the first element).
    int GetArraySize();
    bool Get(int index, CJsonObject& value) const;
    bool Get(int index, std::string& value) const;
    bool Get(int index, int& value) const;
    bool Get(int index, unsigned int& value) const;
    bool Get(int index, long long& value) const;
    bool Get(int index, unsigned long long& value) const;
    bool Get(int index, bool& value) const;
    bool Get(int index, float& value) const;
    bool Get(int index, double& value) const;
    bool IsNull(int index) const;

    bool Add(const CJsonObject& other);
    bool Add(const std::string& value);
    bool Add(int value);
    bool Add(unsigned int value);
    bool Add(long long value);
    bool Add(unsigned long long value);
    bool Add(int, bool value);
    bool Add(float value);
    bool Add(double value);
    bool AddNull();

    bool AddAsFirst(const CJsonObject& other);
    bool AddAsFirst(const std::string& value);
    bool AddAsFirst(int value);
    bool AddAsFirst(unsigned int value);
    bool AddAsFirst(long long value);
    bool AddAsFirst(unsigned long long value);
    bool AddAsFirst(int, bool value);
    bool AddAsFirst(float value);
    bool AddAsFirst(double value);
    bool AddNullAsFirst();

    bool Delete(int index);

    bool Replace(int index, const CJsonObject& other);
    bool Replace(int index, const std::string& value);
    bool Replace(int index, int value);
    bool Replace(int index, unsigned int value);
    bool Replace(int index, long long value);
    bool Replace(int index, unsigned long long value);
    bool Replace(int index, bool value, bool);
    bool Replace(int index, float value);
    bool Replace(int index, double value);
    bool ReplaceWithNull(int index);

private:
    cJSON* tree() const { return mOwnedTree ? mOwnedTree : mBorrowedTree; }
    cJSON* memberItem(const std::string& key) const;
    cJSON* elementItem(int index) const;
    cJSON* copyOf(const CJsonObject& other);
    bool addMember(const std::string& key, cJSON* item, bool documentKind);
    bool appendItem(cJSON* item, bool documentKind);
    bool prependItem(cJSON* item);
    bool replaceMember(const std::string& key, cJSON* item, bool documentKind);
    bool replaceElement(int index, cJSON* item, bool documentKind);
    bool prepareMemberEdit(bool fillEmpty);
    bool prepareElementEdit(bool fillEmpty);
    std::vector<CJsonObject*> sameItemDocuments();
    template <typename F>
    void forEachSameItemDocument(F&& f);
    void dropKey(const std::string& key);
    void dropIndexesFrom(unsigned int first);
    void dropIndex(unsigned int index);
    void dropKeyHere(const std::string& key);
    void dropIndexesFromHere(unsigned int first);

    // Keys as the tree compares them: ASCII letters fold, the text ends at its first zero byte.
    struct FoldedKeyHash {
        size_t operator()(std::string_view key) const;
    };
    struct FoldedKeyEqual {
        bool operator()(std::string_view a, std::string_view b) const;
    };
    using KeyCache = std::map<std::string, CJsonObject*>;

    cJSON* mOwnedTree;
    cJSON* mBorrowedTree;
    cJSON* mKeyCursor;
    std::string mErrorText;
    std::map<unsigned int, CJsonObject*> mIndexCache;
    KeyCache mKeyCache;
    // The document whose cache holds this one; null for a document made by a caller. Lets an edit
    // reach the other sub-documents that borrow the same item (keys that differ only in case).
    CJsonObject* mParent;
    // Where mParent caches this document: the entry of its key, or its index when that is null.
    const std::string* mCacheKey;
    unsigned int mCacheIndex;
    // mKeyCache grouped by folded key (the views point at the cache's own keys): an edit finds
    // every spelling of a key, and the sub-documents that share an item, without a scan.
    std::unordered_multimap<std::string_view, KeyCache::iterator, FoldedKeyHash, FoldedKeyEqual> mKeyFolds;
};

}  // namespace neb
