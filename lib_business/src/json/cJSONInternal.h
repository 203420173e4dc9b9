// Helpers of the JSON tree that the JSON document needs and that stay inside the library.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "cJSON.h"

namespace cjson_internal {

// Releases a printed text through the tree's free hook (the system's free by default).
void freeText(void* text);

// A printed text as a string, the printed text released; empty for nullptr (printing failed).
inline std::string takeText(char* text) {
    if (text == nullptr) return std::string();
    std::string s(text);
    freeText(text);
    return s;
}

// Like cJSON_AddItemToObject, but appends nothing and returns false when the key cannot be
// copied, so a failed add leaves the object as it was and the item with the caller.
bool addItemToObject(cJSON* object, const char* key, cJSON* item);

// Like cJSON_ReplaceItemInObject / cJSON_ReplaceItemInArray; true when the item took a member's
// place. On false nothing changed and the item is still the caller's.
bool replaceItemInObject(cJSON* object, const char* key, cJSON* item);
bool replaceItemInArray(cJSON* array, int index, cJSON* item);

// Truncates toward zero into the signed 64-bit range (NaN gives 0).
inline int64_t clampToInt64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// Key comparison of the tree: ASCII letters fold, every other byte must be equal.
bool keysMatch(const char* a, const char* b);

// Decimal text of an integer item's value as the printers write it; returns its length.
int formatInteger(const cJSON* item, char* out);

}  // namespace cjson_internal
