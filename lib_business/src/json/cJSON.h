// The JSON item tree of the session library: a parser, two printers and the functions that build,
// search and edit trees. Number items carry a 64-bit integer with a sign flag besides a double.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CJSON_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Item types (low 8 bits of `type`).
#define cJSON_False 0
#define cJSON_True 1
#define cJSON_NULL 2
#define cJSON_Int 3
#define cJSON_Double 4
#define cJSON_String 5
#define cJSON_Array 6
#define cJSON_Object 7
// Set on items made by the reference functions: they own their key only.
#define cJSON_IsReference 256

// Deepest nesting of arrays and objects the parser accepts; deeper text fails to parse, so
// hostile text cannot exhaust memory or time through nesting alone.
#define CJSON_NESTING_LIMIT 1000

typedef struct cJSON {
    struct cJSON* next;
    struct cJSON* previous;
    struct cJSON* child;
    int type;
    char* stringValue;
    int64_t intValue;
    double doubleValue;
    int sign;  // -1: intValue is signed; 1: unsigned; 0: not a number
    char* key;
} cJSON;

typedef struct cJSON_Hooks {
    void* (*malloc_fn)(size_t size);
    void (*free_fn)(void* ptr);
} cJSON_Hooks;

CJSON_API void cJSON_InitHooks(cJSON_Hooks* hooks);

CJSON_API cJSON* cJSON_Parse(const char* text);
CJSON_API char* cJSON_Print(cJSON* item);
CJSON_API char* cJSON_PrintUnformatted(cJSON* item);
CJSON_API void cJSON_Delete(cJSON* item);
CJSON_API const char* cJSON_GetErrorPtr(void);

CJSON_API int cJSON_GetArraySize(cJSON* array);
CJSON_API cJSON* cJSON_GetArrayItem(cJSON* array, int index);
CJSON_API cJSON* cJSON_GetObjectItem(cJSON* object, const char* key);

CJSON_API cJSON* cJSON_CreateNull(void);
CJSON_API cJSON* cJSON_CreateTrue(void);
CJSON_API cJSON* cJSON_CreateFalse(void);
CJSON_API cJSON* cJSON_CreateBool(int value);
CJSON_API cJSON* cJSON_CreateDouble(double value, int sign);
CJSON_API cJSON* cJSON_CreateInt(uint64_t value, int sign);
CJSON_API cJSON* cJSON_CreateString(const char* text);
CJSON_API cJSON* cJSON_CreateArray(void);
CJSON_API cJSON* cJSON_CreateObject(void);

CJSON_API cJSON* cJSON_CreateIntArray(const unsigned int* numbers, int sign, int count);
CJSON_API cJSON* cJSON_CreateFloatArray(const float* numbers, int count);
CJSON_API cJSON* cJSON_CreateDoubleArray(const double* numbers, int count);
CJSON_API cJSON* cJSON_CreateStringArray(const char** strings, int count);

CJSON_API void cJSON_AddItemToArray(cJSON* array, cJSON* item);
CJSON_API void cJSON_AddItemToArrayHead(cJSON* array, cJSON* item);
CJSON_API void cJSON_AddItemToObject(cJSON* object, const char* key, cJSON* item);
CJSON_API void cJSON_AddItemReferenceToArray(cJSON* array, cJSON* item);
CJSON_API void cJSON_AddItemReferenceToObject(cJSON* object, const char* key, cJSON* item);

CJSON_API cJSON* cJSON_DetachItemFromArray(cJSON* array, int index);
CJSON_API void cJSON_DeleteItemFromArray(cJSON* array, int index);
CJSON_API cJSON* cJSON_DetachItemFromObject(cJSON* object, const char* key);
CJSON_API void cJSON_DeleteItemFromObject(cJSON* object, const char* key);

CJSON_API void cJSON_ReplaceItemInArray(cJSON* array, int index, cJSON* item);
CJSON_API void cJSON_ReplaceItemInObject(cJSON* object, const char* key, cJSON* item);

#ifdef __cplusplus
}
#endif
