/*
 * Checks the UTF-8 and wide-string conversions in both directions: valid text comes back
 * unchanged, and malformed input is refused in either direction.
 */
#include <gtest/gtest.h>

#include <string>

#include "zent/pal/text.h"

TEST(Utf8Text, RoundTripsEveryEncodingLength) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, é, 中, 😀
    std::wstring wide;
    ASSERT_TRUE(zent::pal::utf8ToWide(text, wide));
    // One element per code point, so ten bytes become four; 0x1F600 fits only where wchar_t is
    // wider than 16 bits.
    EXPECT_EQ(wide, (std::wstring{L'a', static_cast<wchar_t>(0xE9), static_cast<wchar_t>(0x4E2D),
                                  static_cast<wchar_t>(0x1F600)}));
    std::string back;
    ASSERT_TRUE(zent::pal::wideToUtf8(wide, back));
    EXPECT_EQ(back, text);
}

TEST(Utf8Text, MalformedInputIsRefused) {
    const char* bad[] = {
        "\x80",              // lone continuation byte
        "\xC3",              // truncated two-byte sequence
        "\xE4\xB8",          // truncated three-byte sequence
        "\xC0\xAF",          // overlong slash
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",
    };
    for (const char* b : bad) {
        // Filled beforehand, so the emptiness check proves that a refused call clears old content.
        std::wstring out = L"x";
        EXPECT_FALSE(zent::pal::utf8ToWide(b, out)) << b;
        EXPECT_TRUE(out.empty());
    }
    std::string out;
    EXPECT_FALSE(zent::pal::wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)), out));
    EXPECT_FALSE(zent::pal::wideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000)), out));
}

TEST(Utf8Text, EmbeddedNulIsKept) {
    std::wstring wide;
    // The explicit length matters: without it the string would end at the NUL and hold only "a".
    ASSERT_TRUE(zent::pal::utf8ToWide(std::string("a\0b", 3), wide));
    EXPECT_EQ(wide.size(), 3u);
}
