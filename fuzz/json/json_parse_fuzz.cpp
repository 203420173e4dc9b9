// Parser and printers on arbitrary bytes: no crash, no read past the text, no leak, and every
// printed text parses again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CJsonObject.h"
#include "cJSON.h"

namespace {

std::string take(char* text) {
    if (!text) abort();  // nothing here runs out of memory
    std::string s(text);
    free(text);
    return s;
}

void checkReprint(const std::string& printed, bool formatted) {
    cJSON* again = cJSON_Parse(printed.c_str());
    if (!again) abort();  // a printed text must parse
    // Integers, strings and structure survive the round exactly; doubles go through "%f".
    std::string second = take(formatted ? cJSON_Print(again) : cJSON_PrintUnformatted(again));
    if (printed.find('.') == std::string::npos && second != printed) abort();
    cJSON_Delete(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized copy, so that AddressSanitizer sees any read past the terminating zero.
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    cJSON* tree = cJSON_Parse(text);
    if (tree) {
        checkReprint(take(cJSON_PrintUnformatted(tree)), false);
        checkReprint(take(cJSON_Print(tree)), true);
        cJSON_Delete(tree);
    } else {
        const char* at = cJSON_GetErrorPtr();
        if (!at || at < text || at > text + strlen(text)) abort();
    }
    neb::CJsonObject doc{std::string(text)};
    std::string key;
    while (doc.GetKey(key)) doc(key);
    free(text);
    return 0;
}
