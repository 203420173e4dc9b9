// Edit sequences on a document and its cached sub-documents. The harness reaches its current
// sub-document again from the root through the cache on every step, so a cached sub-document that
// still borrowed a freed item is read and AddressSanitizer reports it.
#include <cstdint>
#include <string>
#include <vector>

#include "CJsonObject.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    uint8_t byte() {
        if (!size) return 0;
        --size;
        return *data++;
    }
    std::string text() {
        size_t n = byte() % 24;
        std::string s;
        while (n-- && size) s += static_cast<char>(byte());
        return s;
    }
};

// "a\0z" is one more spelling of "a" for the tree, which reads keys up to their first zero byte.
const std::string kKeys[] = {"a", "A", "b", "tag", "TAG", "data", "", "x", std::string("a\0z", 3)};

struct Step {
    bool byKey;
    std::string key;
    unsigned index;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    neb::CJsonObject root(R"({"a":{"b":[1,{"tag":"t"}],"x":2},"data":[[0],{"A":null}],"tag":"v"})");
    std::vector<Step> path;
    neb::CJsonObject spare("[1,{\"k\":2}]");
    for (int steps = 0; in.size && steps < 200; ++steps) {
        neb::CJsonObject* cur = &root;
        for (const Step& s : path) cur = s.byKey ? &(*cur)[s.key] : &(*cur)[s.index];
        // Copies of a document into itself double it: stop them once anything is large (a
        // sub-document may own a tree of its own after Parse or after adds while it was empty).
        const bool big = root.ToString().size() > 16384 || cur->ToString().size() > 16384 ||
                         spare.ToString().size() > 16384;
        std::string key = kKeys[in.byte() % 9];
        int index = static_cast<int>(in.byte() % 6) - 1;
        int value = static_cast<int8_t>(in.byte());
        std::string out;
        int number = 0;
        neb::CJsonObject got;
        switch (in.byte() % 26) {
            case 0:
                path.clear();
                break;
            case 1:
                if (path.size() < 8) path.push_back({true, key, 0});
                break;
            case 2:
                if (path.size() < 8) path.push_back({false, "", static_cast<unsigned>(index)});
                break;
            case 3:
                cur->Add(key, value);
                break;
            case 4:
                cur->Add(key, in.text());
                break;
            case 5:
                if (!big) cur->Add(key, *cur);
                break;
            case 6:
                cur->Add(key, spare);
                break;
            case 7:
                cur->Add(value);
                break;
            case 8:
                if (!big) cur->Add(root);
                break;
            case 9:
                cur->AddAsFirst(value);
                break;
            case 10:
                if (!big) cur->AddAsFirst(*cur);
                break;
            case 11:
                cur->Replace(key, value);
                break;
            case 12:
                if (!big) cur->Replace(key, root);
                break;
            case 13:
                cur->Replace(index, value);
                break;
            case 14:
                if (!big) cur->Replace(index, *cur);
                break;
            case 15:
                cur->Delete(key);
                break;
            case 16:
                cur->Delete(index);
                break;
            case 17:
                cur->Get(key, out);
                cur->Get(key, number);
                cur->Get(index, number);
                break;
            case 18:
                cur->Get(key, got);
                cur->Get(index, got);
                break;
            case 19:
                while (cur->GetKey(out)) (*cur)(out);
                break;
            case 20:
                cur->Parse(in.text());
                break;
            case 21:
                root = *cur;
                path.clear();
                break;
            case 22:
                cur->AddEmptySubObject(key);
                cur->AddEmptySubArray(key);
                break;
            case 23:
                cur->ReplaceWithNull(key);
                cur->ReplaceWithNull(index);
                break;
            case 24:
                spare = *cur;
                break;
            default:
                (*cur)(key);
                (*cur)(static_cast<unsigned>(index));
                cur->IsNull(key);
                break;
        }
    }
    return 0;
}
