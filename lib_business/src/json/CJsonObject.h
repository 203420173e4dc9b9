// The JSON document of the session library: owns a JSON tree or borrows one inside another
// document's tree, hands out cached sub-documents and reads, adds, replaces and deletes typed
// members and elements.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cJSON.h"

namespace neb {

class CJSON_API CJsonObject {
public:
    CJsonObject();
    CJsonObject(const std::string& strJson);
    CJsonObject(const CJsonObject* pJsonObject);
    CJsonObject(const CJsonObject& oJsonObject);
    // Borrows `pJsonData`, an item inside a tree that someone else owns.
    CJsonObject(cJSON* pJsonData);
    virtual ~CJsonObject();

    CJsonObject& operator=(const CJsonObject& oJsonObject);
    bool operator==(const CJsonObject& oJsonObject) const;
    bool Parse(const std::string& strJson);
    void Clear();
    bool IsEmpty() const;
    bool IsArray() const;
    std::string ToString() const;
    std::string ToFormattedString() const;
    // Text of the last failed operation.
    const std::string& GetErrMsg() const { return mErrorText; }

    // Sub-documents (cached; valid until dropped by an edit or until this document ends).
    CJsonObject& operator[](const std::string& strKey);
    CJsonObject& operator[](unsigned int uiWhich);
    std::string operator()(const std::string& strKey) const;
    std::string operator()(unsigned int uiWhich) const;

    bool GetKey(std::string& strKey);
    void ResetTraversing();

    // Members of an object document.
    bool Get(const std::string& strKey, CJsonObject& oJsonObject) const;
    bool Get(const std::string& strKey, std::string& strValue) const;
    bool Get(const std::string& strKey, int& iValue) const;
    bool Get(const std::string& strKey, unsigned int& uiValue) const;
    bool Get(const std::string& strKey, long long& llValue) const;
    bool Get(const std::string& strKey, unsigned long long& ullValue) const;
    bool Get(const std::string& strKey, bool& bValue) const;
    bool Get(const std::string& strKey, float& fValue) const;
    bool Get(const std::string& strKey, double& dValue) const;
    bool IsNull(const std::string& strKey) const;

    bool Add(const std::string& strKey, const CJsonObject& oJsonObject);
    bool Add(const std::string& strKey, const std::string& strValue);
    bool Add(const std::string& strKey, int iValue);
    bool Add(const std::string& strKey, unsigned int uiValue);
    bool Add(const std::string& strKey, long long llValue);
    bool Add(const std::string& strKey, unsigned long long ullValue);
    bool Add(const std::string& strKey, bool bValue, bool bValueAgain);
    bool Add(const std::string& strKey, float fValue);
    bool Add(const std::string& strKey, double dValue);
    bool AddNull(const std::string& strKey);
    bool AddEmptySubObject(const std::string& strKey);
    bool AddEmptySubArray(const std::string& strKey);
    bool Delete(const std::string& strKey);

    bool Replace(const std::string& strKey, const CJsonObject& oJsonObject);
    bool Replace(const std::string& strKey, const std::string& strValue);
    bool Replace(const std::string& strKey, int iValue);
    bool Replace(const std::string& strKey, unsigned int uiValue);
    bool Replace(const std::string& strKey, long long llValue);
    bool Replace(const std::string& strKey, unsigned long long ullValue);
    bool Replace(const std::string& strKey, bool bValue, bool bValueAgain);
    bool Replace(const std::string& strKey, float fValue);
    bool Replace(const std::string& strKey, double dValue);
    bool ReplaceWithNull(const std::string& strKey);

    // Elements of an array document (a negative index names the first element).
    int GetArraySize();
    bool Get(int iWhich, CJsonObject& oJsonObject) const;
    bool Get(int iWhich, std::string& strValue) const;
    bool Get(int iWhich, int& iValue) const;
    bool Get(int iWhich, unsigned int& uiValue) const;
    bool Get(int iWhich, long long& llValue) const;
    bool Get(int iWhich, unsigned long long& ullValue) const;
    bool Get(int iWhich, bool& bValue) const;
    bool Get(int iWhich, float& fValue) const;
    bool Get(int iWhich, double& dValue) const;
    bool IsNull(int iWhich) const;

    bool Add(const CJsonObject& oJsonObject);
    bool Add(const std::string& strValue);
    bool Add(int iValue);
    bool Add(unsigned int uiValue);
    bool Add(long long llValue);
    bool Add(unsigned long long ullValue);
    bool Add(int iAnywhere, bool bValue);
    bool Add(float fValue);
    bool Add(double dValue);
    bool AddNull();

    bool AddAsFirst(const CJsonObject& oJsonObject);
    bool AddAsFirst(const std::string& strValue);
    bool AddAsFirst(int iValue);
    bool AddAsFirst(unsigned int uiValue);
    bool AddAsFirst(long long llValue);
    bool AddAsFirst(unsigned long long ullValue);
    bool AddAsFirst(int iAnywhere, bool bValue);
    bool AddAsFirst(float fValue);
    bool AddAsFirst(double dValue);
    bool AddNullAsFirst();

    bool Delete(int iWhich);

    bool Replace(int iWhich, const CJsonObject& oJsonObject);
    bool Replace(int iWhich, const std::string& strValue);
    bool Replace(int iWhich, int iValue);
    bool Replace(int iWhich, unsigned int uiValue);
    bool Replace(int iWhich, long long llValue);
    bool Replace(int iWhich, unsigned long long ullValue);
    bool Replace(int iWhich, bool bValue, bool bValueAgain);
    bool Replace(int iWhich, float fValue);
    bool Replace(int iWhich, double dValue);
    bool ReplaceWithNull(int iWhich);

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
    void dropKey(const std::string& key);
    void dropIndexesFrom(unsigned int first);
    void dropIndex(unsigned int index);
    void dropKeyHere(const std::string& key);
    void dropIndexesFromHere(unsigned int first);

    cJSON* mOwnedTree;
    cJSON* mBorrowedTree;
    cJSON* mKeyCursor;
    std::string mErrorText;
    std::map<unsigned int, CJsonObject*> mIndexCache;
    std::map<std::string, CJsonObject*> mKeyCache;
    // The document whose cache holds this one; null for a document made by a caller. Lets an edit
    // reach the other sub-documents that borrow the same item (keys that differ only in case).
    CJsonObject* mParent;
};

}  // namespace neb
