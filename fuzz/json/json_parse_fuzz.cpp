// Parser and printers on arbitrary bytes: no crash, no read past the text, no leak, every printed
// text parses again, no number reads as NaN, and a text that is one double reads as the C
// library's correctly rounded strtod reads it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

void checkNumbers(const cJSON* root, const char* text) {
    std::vector<const cJSON*> stack{root};
    while (!stack.empty()) {
        const cJSON* item = stack.back();
        stack.pop_back();
        for (const cJSON* c = item->child; c; c = c->next) stack.push_back(c);
        if (std::isnan(item->doubleValue)) abort();
    }
    if (root->type != cJSON_Double) return;
    const char* start = text;
    while (*start >= 1 && *start <= 32) ++start;
    char* stop = nullptr;
    double expected = strtod(start, &stop);
    if (stop != start && memcmp(&expected, &root->doubleValue, sizeof expected) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized copy, so that AddressSanitizer sees any read past the terminating zero.
    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    cJSON* tree = cJSON_Parse(text);
    if (tree) {
        checkNumbers(tree, text);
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
