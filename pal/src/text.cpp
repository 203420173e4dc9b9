/*
 * Converts between UTF-8 and wide strings holding one code point per wchar_t, strictly in both
 * directions. utf8ToWide steps through its input with decodeUtf8, advancing by the length each
 * call reports, while wideToUtf8 encodes by range. Either one fails on the first invalid element
 * and then leaves the output empty, because the result is built aside and swapped in at the end.
 */
#include "zent/pal/text.h"

namespace zent::pal {

// The offset must be below in.size(), as the first byte is read unchecked. A one-byte character
// keeps the default length of Utf8Char, which utf8ToWide relies on to advance.
Utf8Char decodeUtf8(std::string_view in, size_t offset) {
    Utf8Char d;
    const auto b0 = static_cast<unsigned char>(in[offset]);
    if (b0 < 0x80) {
        d.codePoint = b0;
        d.valid = true;
        return d;
    }
    size_t extra;
    char32_t cp;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        // The minimum is the smallest code point that needs this length; it lets overlong forms be
        // refused below, such as C0 80 for 0.
        extra = 1, cp = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        return d;
    }
    if (in.size() - offset <= extra) return d;  // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(in[offset + k]);
        if ((b & 0xC0) != 0x80) return d;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The upper limit is still needed, since lead bytes F5 to F7 pass the mask test above.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return d;
    d.codePoint = cp;
    d.length = extra + 1;
    d.valid = true;
    return d;
}

bool utf8ToWide(std::string_view in, std::wstring& out) {
    out.clear();
    std::wstring result;
    result.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        const Utf8Char c = decodeUtf8(in, i);
        if (!c.valid) return false;
        result.push_back(static_cast<wchar_t>(c.codePoint));
        i += c.length;
    }
    out.swap(result);
    return true;
}

bool wideToUtf8(std::wstring_view in, std::string& out) {
    out.clear();
    std::string result;
    result.reserve(in.size());
    for (wchar_t wc : in) {
        const auto cp = static_cast<char32_t>(wc);
        if (cp < 0x80) {
            result.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Surrogates are refused, not paired, so a UTF-16 pair in the input fails.
            if (cp >= 0xD800 && cp <= 0xDFFF) return false;
            result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x10FFFF) {
            // U+1F600 becomes F0 9F 98 80.
            result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            return false;
        }
    }
    out.swap(result);
    return true;
}

}  // namespace zent::pal
