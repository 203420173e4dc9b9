// UTF-8 <-> wide text conversion that does not depend on the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace zent::pal {

// One UTF-8 sequence decoded in place.
struct Utf8Char {
    char32_t codePoint = 0;
    size_t length = 1;   // bytes taken; 1 for a byte that starts no valid sequence
    bool valid = false;  // false for a bad lead or continuation byte, a truncated sequence, an
                         // overlong form, a surrogate or a value above U+10FFFF
};

// Decodes the sequence that starts at `offset` (which must be inside `in`).
Utf8Char decodeUtf8(std::string_view in, size_t offset);

// Decodes UTF-8 into wide characters (one code point each). Returns false, leaving out empty, on
// malformed input (bad lead or continuation bytes, overlong forms, surrogates, > U+10FFFF).
bool utf8ToWide(std::string_view in, std::wstring& out);

// Encodes wide characters as UTF-8. Returns false, leaving out empty, for a value that is not a
// Unicode scalar value (a surrogate or above U+10FFFF).
bool wideToUtf8(std::wstring_view in, std::string& out);

}  // namespace zent::pal
