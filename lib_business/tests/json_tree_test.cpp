// The JSON tree: parsing, both printers, numbers, escapes, edits, allocation failures and depth.
// Expected texts are written by hand from the print format (or taken from Python, as noted).
#include <gtest/gtest.h>
#include <pthread.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "ProgramRun.h"
#include "TestPaths.h"
#include "cJSON.h"

namespace {

// Owns a tree for the length of a test.
struct Tree {
    // Owned, and possibly null: `cJSON_Delete` is also given null when a parse fails, as the error
    // position test does.
    cJSON* root;
    explicit Tree(cJSON* r) : root(r) {}
    // Runs even when an ASSERT leaves the test early. In the allocation tests it runs at the end
    // of the test body, before `TearDown` puts the hooks back, so a tree made with the hooks is
    // freed with them.
    ~Tree() { cJSON_Delete(root); }
    // A copy would delete the same root a second time.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    // Dereferences without a check, so tests that read fields of a parsed tree assert that `root`
    // is not null first.
    cJSON* operator->() const { return root; }
};

// Printed texts are released through the free hook in force (tests below replace it).
void (*textFree)(void*) = free;

// Takes ownership of the printed text. A failed print becomes "<null>", which differs from the
// JSON text "null", so the failure shows up as a mismatch in the comparison instead of a crash.
std::string take(char* text) {
    if (!text) return "<null>";
    std::string s(text);
    textFree(text);
    return s;
}

// The compact and the formatted printer, each reduced to a string that can be compared; the tree
// stays with the caller.
std::string printU(cJSON* item) { return take(cJSON_PrintUnformatted(item)); }
std::string printF(cJSON* item) { return take(cJSON_Print(item)); }

// The parser gets the text in a buffer of exactly its size, so AddressSanitizer sees any read
// past the terminating zero.
struct ExactText {
    // A vector on the heap, not a `std::string`, because a string may keep short texts inside
    // itself or hold spare capacity, and a read past the end would then land in valid memory.
    std::vector<char> bytes;
    explicit ExactText(const std::string& s) : bytes(s.begin(), s.end()) { bytes.push_back('\0'); }
    const char* c_str() const { return bytes.data(); }
};

// The error pointer points into the text, so the `ExactText` has to live until that pointer has
// been compared.
cJSON* parseExact(const ExactText& t) { return cJSON_Parse(t.c_str()); }

// In formatted text an array stays on its line with ", " between items, while an object puts each
// member on a line of its own. The tabs before a key count the containers open around it, arrays
// included: in the first case "c" sits in an object in an array in an object and gets three. The
// closing brace gets one fewer, two.
TEST(JsonTreePrint, FormattedAndUnformattedTexts) {
    struct Case {
        const char* text;
        const char* formatted;
        const char* unformatted;
    };
    // Besides layout, the table fixes what a trip through the tree changes: 2.5 comes back with
    // six decimals, 1e3 becomes 1000.000000 and -0 loses its sign. Duplicate keys are both kept,
    // in their order.
    const Case cases[] = {
        {R"({"a":1,"b":[{"c":2.5}]})", "{\n\t\"a\":\t1,\n\t\"b\":\t[{\n\t\t\t\"c\":\t2.500000\n\t\t}]\n}",
         R"({"a":1,"b":[{"c":2.500000}]})"},
        {"[1,2,3]", "[1, 2, 3]", "[1,2,3]"},
        {"{}", "{\n}", "{}"},
        {"[]", "[]", "[]"},
        {" \t\r\n{ } ", "{\n}", "{}"},
        {R"({"a":{}})", "{\n\t\"a\":\t{\n\t}\n}", R"({"a":{}})"},
        {"[{}]", "[{\n\t}]", "[{}]"},
        {"[[],[[]],{}]", "[[], [[]], {\n\t}]", "[[],[[]],{}]"},
        {R"({"x":[1,{"y":null}],"z":true,"w":false})",
         "{\n\t\"x\":\t[1, {\n\t\t\t\"y\":\tnull\n\t\t}],\n\t\"z\":\ttrue,\n\t\"w\":\tfalse\n}",
         R"({"x":[1,{"y":null}],"z":true,"w":false})"},
        {R"({"o":{"p":{"q":[]}}})", "{\n\t\"o\":\t{\n\t\t\"p\":\t{\n\t\t\t\"q\":\t[]\n\t\t}\n\t}\n}",
         R"({"o":{"p":{"q":[]}}})"},
        {R"({"a":1,"a":2})", "{\n\t\"a\":\t1,\n\t\"a\":\t2\n}", R"({"a":1,"a":2})"},
        {R"("text")", "\"text\"", "\"text\""},
        {"null", "null", "null"},
        {"-0", "0", "0"},
        {"[-1.25,1e3]", "[-1.250000, 1000.000000]", "[-1.250000,1000.000000]"},
        {R"({"k\"ey":"v"})", "{\n\t\"k\\\"ey\":\t\"v\"\n}", R"({"k\"ey":"v"})"},
    };
    for (const Case& c : cases) {
        Tree t(cJSON_Parse(c.text));
        ASSERT_NE(t.root, nullptr) << c.text;
        EXPECT_EQ(printF(t.root), c.formatted) << c.text;
        EXPECT_EQ(printU(t.root), c.unformatted) << c.text;
    }
}

TEST(JsonTreePrint, StringEscapes) {
    Tree t(cJSON_CreateString("q\"b\\s/\n\t\r\b\f\x01\x1f\x7f\xc3\xa9\xe4\xb8\xad"));
    EXPECT_EQ(printU(t.root), "\"q\\\"b\\\\s/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9\xe4\xb8\xad\"");
    Tree empty(cJSON_CreateString(""));
    EXPECT_EQ(printU(empty.root), "\"\"");
}

TEST(JsonTreePrint, NumbersAndLimits) {
    struct Case {
        // Created while the table is built and deleted by the loop. The check there is an EXPECT,
        // so a mismatch does not keep the remaining items from being freed.
        cJSON* item;
        const char* text;
    };
    // The second argument of `cJSON_CreateInt` tells how the 64 bits are read: with 1 as unsigned,
    // so the bits of -1 print as 18446744073709551615, with -1 as signed. A sign of -1 does not
    // force a minus: 4294967295 is positive as a signed value and prints without one.
    const Case cases[] = {
        {cJSON_CreateInt(UINT64_MAX, 1), "18446744073709551615"},
        {cJSON_CreateInt(static_cast<uint64_t>(int64_t{-5}), -1), "-5"},
        {cJSON_CreateInt(4294967295u, -1), "4294967295"},
        {cJSON_CreateInt(static_cast<uint64_t>(INT64_MIN), -1), "-9223372036854775808"},
        {cJSON_CreateInt(static_cast<uint64_t>(int64_t{-1}), 1), "18446744073709551615"},
        {cJSON_CreateInt(0, -1), "0"},
        {cJSON_CreateDouble(3.5, -1), "3.500000"},
        {cJSON_CreateDouble(-0.0000004, -1), "-0.000000"},
        {cJSON_CreateDouble(1e20, -1), "100000000000000000000.000000"},
        {cJSON_CreateDouble(1e-7, -1), "0.000000"},
        // Not representable in JSON: printed as null so that every printed text parses.
        {cJSON_CreateDouble(INFINITY, -1), "null"},
        {cJSON_CreateDouble(-INFINITY, -1), "null"},
        {cJSON_CreateDouble(NAN, -1), "null"},
        {cJSON_CreateBool(7), "true"},
        {cJSON_CreateBool(0), "false"},
        {cJSON_CreateNull(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printU(c.item), c.text);
        cJSON_Delete(c.item);
    }
    // Python: '%f' % 1e300
    const char* big =
        "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447"
        "86404370444383288387817694252323536043057564479218478670698284838720092657580373783023379478809005"
        "93689532349707999450811190389676408800746527427801424945792587888200568428381156694721963868654594"
        "00540160.000000";
    // The longest number in these print tests: 301 digits, the point and six decimals make 308
    // characters, and both printers have to hold them without cutting any off.
    Tree d(cJSON_CreateDouble(1e300, -1));
    EXPECT_EQ(printU(d.root), big);
    EXPECT_EQ(printF(d.root), big);
}

TEST(JsonTreePrint, CreatedValuesAndUnprintableTypes) {
    // The creators fill both number fields whatever the type, so callers may read either. The
    // double follows the sign argument: -5 stays -5.0, and the largest unsigned value reads as
    // about 1.8e19, not as -1.
    Tree t(cJSON_CreateInt(static_cast<uint64_t>(int64_t{-5}), -1));
    EXPECT_EQ(t->doubleValue, -5.0);
    Tree u(cJSON_CreateInt(UINT64_MAX, 1));
    EXPECT_EQ(u->doubleValue, 18446744073709551615.0);
    Tree d(cJSON_CreateDouble(-3.99, -1));
    // Conversion drops the fraction towards zero, so -3.99 gives -3 and not -4.
    EXPECT_EQ(d->intValue, -3);
    Tree huge(cJSON_CreateDouble(1e30, -1));
    // Converting a double outside the integer's range is undefined in C++, so the value has to be
    // clamped first: 1e30 gives the largest signed integer, and NaN below gives 0.
    EXPECT_EQ(huge->intValue, INT64_MAX);
    Tree nan(cJSON_CreateDouble(NAN, -1));
    EXPECT_EQ(nan->intValue, 0);

    Tree bad(cJSON_CreateArray());
    cJSON_AddItemToArray(bad.root, cJSON_CreateInt(1, 1));
    cJSON* odd = cJSON_CreateNull();
    // A type the printers do not handle. It comes second, after an item that prints, to show that
    // the whole print returns null and no partial text is handed out.
    odd->type = 9;
    cJSON_AddItemToArray(bad.root, odd);
    EXPECT_EQ(cJSON_Print(bad.root), nullptr);
    EXPECT_EQ(cJSON_PrintUnformatted(bad.root), nullptr);
    EXPECT_EQ(cJSON_Print(nullptr), nullptr);

    // A string item or a member without its text still prints as JSON that parses.
    Tree holder(cJSON_CreateObject());
    cJSON* bare = cJSON_CreateString("x");
    free(bare->stringValue);
    // Cleared after the free, so that deleting the tree does not release the same text again.
    bare->stringValue = nullptr;
    // A null key leaves the member without a name, and it prints as an empty key.
    cJSON_AddItemToObject(holder.root, nullptr, bare);
    EXPECT_EQ(printU(holder.root), R"({"":""})");
    EXPECT_EQ(printF(holder.root), "{\n\t\"\":\t\"\"\n}");
}

TEST(JsonTreeParse, Numbers) {
    struct Case {
        const char* text;
        int type;
        // For a text without a minus these are the bits of an unsigned value, so
        // 18446744073709551615 is stored as -1 and `sign` is needed to read it back.
        int64_t intValue;
        // Follows the minus in the text and not the value: a lone "-" reads as 0 with sign -1.
        int sign;
        double doubleValue;
        const char* printed;
    };
    // A number becomes a double when digits follow the point or the exponent is not zero: 4.0 and
    // 1e3 are doubles, 1e0 and 1. are integers. An incomplete tail is left unread, and as text
    // after the root value is ignored, 5E+ reads as 5 and 2.e5 as 2. The number 9007199254740993
    // is 2^53 + 1, which a double cannot hold: `doubleValue` ends in 2 while `intValue` stays
    // exact.
    const Case cases[] = {
        {"42", cJSON_Int, 42, 1, 42.0, "42"},
        {"-42", cJSON_Int, -42, -1, -42.0, "-42"},
        {"4.0", cJSON_Double, 4, 1, 4.0, "4.000000"},
        {"1e3", cJSON_Double, 1000, 1, 1000.0, "1000.000000"},
        {"1.5e-3", cJSON_Double, 0, 1, 0.0015, "0.001500"},
        {"-1.5", cJSON_Double, -1, -1, -1.5, "-1.500000"},
        {"1e0", cJSON_Int, 1, 1, 1.0, "1"},
        {"5e", cJSON_Int, 5, 1, 5.0, "5"},
        {"5E+", cJSON_Int, 5, 1, 5.0, "5"},
        {"1e-0", cJSON_Int, 1, 1, 1.0, "1"},
        {"0123", cJSON_Int, 123, 1, 123.0, "123"},
        {"1.", cJSON_Int, 1, 1, 1.0, "1"},
        {"2.e5", cJSON_Int, 2, 1, 2.0, "2"},
        {"-", cJSON_Int, 0, -1, -0.0, "0"},
        {"0.1234567", cJSON_Double, 0, 1, 0.1234567, "0.123457"},
        // Integers that fit in 64 bits are read exactly.
        {"9007199254740993", cJSON_Int, 9007199254740993LL, 1, 9007199254740992.0, "9007199254740993"},
        {"18446744073709551615", cJSON_Int, -1, 1, 18446744073709551615.0, "18446744073709551615"},
        {"9223372036854775807", cJSON_Int, INT64_MAX, 1, 9223372036854775807.0, "9223372036854775807"},
        {"-9223372036854775808", cJSON_Int, INT64_MIN, -1, -9223372036854775808.0, "-9223372036854775808"},
        // Beyond 64 bits the value clamps to the nearest end: a larger text never reads smaller.
        {"18446744073709551616", cJSON_Int, -1, 1, 18446744073709551616.0, "18446744073709551615"},
        {"99999999999999999999", cJSON_Int, -1, 1, 1e20, "18446744073709551615"},
        {"-9223372036854775809", cJSON_Int, INT64_MIN, -1, -9223372036854775808.0, "-9223372036854775808"},
        {"-99999999999999999999", cJSON_Int, INT64_MIN, -1, -1e20, "-9223372036854775808"},
        {"1e20", cJSON_Double, INT64_MAX, 1, 1e20, "100000000000000000000.000000"},
        {"-1e20", cJSON_Double, INT64_MIN, -1, -1e20, "-100000000000000000000.000000"},
    };
    for (const Case& c : cases) {
        Tree t(cJSON_Parse(c.text));
        ASSERT_NE(t.root, nullptr) << c.text;
        EXPECT_EQ(t->type, c.type) << c.text;
        EXPECT_EQ(t->intValue, c.intValue) << c.text;
        EXPECT_EQ(t->sign, c.sign) << c.text;
        // This comparison allows a few units in the last place and takes -0.0 as equal to 0.0,
        // which is why the sign bit is checked separately.
        EXPECT_DOUBLE_EQ(t->doubleValue, c.doubleValue) << c.text;
        EXPECT_EQ(std::signbit(t->doubleValue), std::signbit(c.doubleValue)) << c.text;
        EXPECT_EQ(printU(t.root), c.printed) << c.text;
    }
}

TEST(JsonTreeParse, ExtremeExponentsSaturate) {
    // UndefinedBehaviorSanitizer reports any overflow of the exponent here.
    const char* texts[] = {"1e400", "1e99999999999999999999", "-1e99999999999999999999",
                           "1e-99999999999999999999", "0e99999999999999999999"};
    for (const char* text : texts) {
        Tree t(cJSON_Parse(text));
        ASSERT_NE(t.root, nullptr) << text;
        EXPECT_EQ(t->type, cJSON_Double) << text;
        std::string printed = printU(t.root);
        // The infinities print as null and the tiny values as 0.000000. Both have to parse again,
        // or a message carrying such a number would be lost to its reader.
        Tree again(cJSON_Parse(printed.c_str()));
        EXPECT_NE(again.root, nullptr) << text << " printed as " << printed;
    }
    Tree inf(cJSON_Parse("1e400"));
    EXPECT_EQ(printU(inf.root), "null");
    EXPECT_EQ(inf->intValue, INT64_MAX);
    Tree tiny(cJSON_Parse("1e-99999999999999999999"));
    EXPECT_EQ(printU(tiny.root), "0.000000");
    // Five hundred digits with neither point nor exponent stay an integer: `intValue` clamps to
    // the largest unsigned value, while `doubleValue`, close to 1e500, overflows to infinity.
    std::string longDigits(500, '9');
    Tree many(cJSON_Parse(longDigits.c_str()));
    ASSERT_NE(many.root, nullptr);
    EXPECT_EQ(many->type, cJSON_Int);
    EXPECT_EQ(static_cast<uint64_t>(many->intValue), UINT64_MAX);
    EXPECT_EQ(many->sign, 1);
    EXPECT_TRUE(std::isinf(many->doubleValue));
}

// Finite texts stay finite and no text reads as NaN, whatever the exponent or the mantissa's
// length; zero mantissas give zero with the text's sign.
TEST(JsonTreeParse, ZeroAndLongMantissas) {
    // Longer than the range of a double, about 308 decimal digits. Computing mantissa and power of
    // ten separately would give infinity times zero, or zero times infinity, and so NaN; the two
    // have to be combined before rounding.
    const std::string zeros400(400, '0');
    const std::string ones320(320, '1');
    struct Case {
        std::string text;
        double value;
        // Null skips the text check, as for the largest finite double, whose text has 309 digits
        // before the point.
        const char* printed;
    };
    // In "0.", 400 zeros, "1e401" the digit stands at 10^-401, and the exponent brings it back to
    // exactly 1. At the low end 4.9e-324 rounds to the smallest subnormal, while 2e-324 is less
    // than half of it and rounds to zero. At the high end the last digit decides:
    // 1.7976931348623157e308 is finite and the text ending in 59 rounds to infinity.
    const Case cases[] = {
        {"0e400", 0.0, "0.000000"},
        {"-0e500", -0.0, "-0.000000"},
        {"0.0e-99999", 0.0, "0.000000"},
        {"0." + zeros400, 0.0, "0.000000"},
        {"-0." + zeros400 + "e999", -0.0, "-0.000000"},
        {"-e5", -0.0, "-0.000000"},
        // Python: float('1'*320 + 'e-300') == 1.1111111111111111e+19
        {ones320 + ".0e-300", 1.1111111111111111e+19, "11111111111111110656.000000"},
        {"0." + zeros400 + "1e401", 1.0, "1.000000"},
        {"1" + zeros400 + ".5e-400", 1.0, "1.000000"},
        {"2.2250738585072014e-308", 2.2250738585072014e-308, "0.000000"},
        {"4.9e-324", 4.9406564584124654e-324, "0.000000"},
        {"2e-324", 0.0, "0.000000"},
        {"-2e-324", -0.0, "-0.000000"},
        {"1.7976931348623157e308", 1.7976931348623157e308, nullptr},
        {"1.7976931348623159e308", HUGE_VAL, "null"},
        {"-1" + zeros400 + ".0", -HUGE_VAL, "null"},
    };
    for (const Case& c : cases) {
        Tree t(cJSON_Parse(c.text.c_str()));
        ASSERT_NE(t.root, nullptr) << c.text;
        EXPECT_EQ(t->type, cJSON_Double) << c.text;
        EXPECT_FALSE(std::isnan(t->doubleValue)) << c.text;
        // An exact comparison, unlike the one in the number test above, because the nearest double
        // is required. It still takes both zeros as equal, so the sign bit is checked next.
        EXPECT_EQ(t->doubleValue, c.value) << c.text;
        EXPECT_EQ(std::signbit(t->doubleValue), std::signbit(c.value)) << c.text;
        if (c.printed) {
            EXPECT_EQ(printU(t.root), c.printed) << c.text;
        }
    }
}

// The nearest double of every text, checked against Python's float() on a generated table of
// ordinary decimals, long mantissas, subnormals and the edges of the range.
TEST(JsonTreeParse, DoublesMatchPythonFloat) {
    // The script's last argument is the number of lines that the count at the end expects.
    const auto python = zent::test::runProgram(
        {"python3", zent::test::sourceDir() + "/lib_business/tests/json_numbers.py", "1217", "20000"});
    ASSERT_TRUE(python.exitedWith(0)) << python.describe();
    std::istringstream lines(python.out);
    int count = 0, wrong = 0;
    for (std::string line; std::getline(lines, line);) {
        // "<text> <float.hex() of Python's float(text)>"
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        const std::string hex = line.substr(space + 1);
        // Cuts the line down to the number's text; the hex part was copied out before.
        line.resize(space);
        // A hexadecimal float states the bits of the value directly, so reading it back involves
        // no decimal rounding and the expected value does not depend on another decimal parser.
        double expected = hex == "inf" ? HUGE_VAL : hex == "-inf" ? -HUGE_VAL : strtod(hex.c_str(), nullptr);
        Tree t(cJSON_Parse(line.c_str()));
        ASSERT_NE(t.root, nullptr) << line;
        // Compares the bytes, so the last bit and the sign of zero count too.
        if (t->type != cJSON_Double || memcmp(&t->doubleValue, &expected, sizeof expected) != 0) {
            // Details of the first ten mismatches are shown, but each one is counted for the check
            // at the end.
            if (++wrong <= 10) {
                ADD_FAILURE() << line << " read as " << t->doubleValue << " (type " << t->type
                              << "), Python gives " << hex;
            }
        }
        ++count;
    }
    // Without this a script that printed nothing would let the test pass with no number compared.
    EXPECT_EQ(count, 20000);
    EXPECT_EQ(wrong, 0);
}

TEST(JsonTreeParse, StringEscapes) {
    struct Case {
        std::string text;  // a JSON string literal, possibly cut short
        std::string value;
    };
    const Case cases[] = {
        {R"("\u00e9")", "\xc3\xa9"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\ud840\udc00")", "\xf0\xa0\x80\x80"},
        {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
        {R"("\u0041\u07ff\u0800\uffff")", "A\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {R"("a\udc00b")", "ab"},
        {R"("a\u0000b")", "ab"},
        {R"("a\ud83dz")", "az"},
        {R"("\ud83d\u0041")", ""},
        {R"("\b\f\n\r\t\/\\\"\q")", "\b\f\n\r\t/\\\"q"},
        {"\"\xe4\xb8\xad\xe6\x96\x87\"", "\xe4\xb8\xad\xe6\x96\x87"},
        // Short or malformed escapes use the digits present and never swallow what follows.
        {R"("\u41")", "A"},
        {R"("\u1\"x")", "\x01\"x"},
        {R"("\uab\\")", "\xc2\xab\\"},
        {R"("\uZZ")", "ZZ"},
        {R"("\ud83d\u")", ""},
        // Texts that end early.
        {R"("abc)", "abc"},
        {R"("ab\)", "ab"},
        {R"("\u00e)", "\x0e"},
        {R"("\u)", ""},
        {R"("\ud83d\ude0)", ""},
        {R"("\ud83d\)", ""},
    };
    for (const Case& c : cases) {
        // Several of these texts end within an escape, where a parser that expects four digits
        // would read beyond the end.
        ExactText text(c.text);
        Tree t(parseExact(text));
        ASSERT_NE(t.root, nullptr) << c.text;
        ASSERT_EQ(t->type, cJSON_String) << c.text;
        EXPECT_EQ(std::string(t->stringValue), c.value) << c.text;
    }
    // A short escape does not run on past the closing quote of its string.
    Tree list(cJSON_Parse(R"(["\u12","x",{"\u4":1}])"));
    ASSERT_NE(list.root, nullptr);
    EXPECT_EQ(printU(list.root), R"(["\u0012","x",{"\u0004":1}])");
}

// Strings are read in blocks of sixteen bytes, short ones with escapes through a buffer on the
// stack and long ones in two passes: every layout of escapes against those boundaries, built
// from pieces whose text and bytes are written here independently of the parser, reads as its
// bytes, as a value and as a key, closed or cut short at the end of the text.
TEST(JsonTreeParse, StringsOfEveryLengthAndEscapeLayout) {
    struct Piece {
        const char* text;
        const char* bytes;
    };
    // The second piece fills one block of sixteen bytes exactly. The one with a backslash and a
    // quote in a row tests that the quote is recognised as escaped and not as the end of the
    // string.
    const Piece pieces[] = {
        {"a", "a"},
        {"0123456789abcdef", "0123456789abcdef"},
        {R"(\n)", "\n"},
        {R"(\")", "\""},
        {R"(\\)", "\\"},
        {R"(\/)", "/"},
        {R"(\u00e9)", "\xc3\xa9"},
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\\\")", "\\\""},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},
    };
    // A fixed seed repeats the same layouts in every run, so a failure can be reproduced.
    std::mt19937 rng(1217);
    for (int round = 0; round < 1500; ++round) {
        // Lengths around the block size, the stack buffer's limits and beyond.
        static const size_t targets[] = {0, 1, 15, 16, 17, 31, 33, 500, 520, 1000, 1030, 5000};
        // Each of the twelve targets comes up 125 times, with 0 to 2 added to step over the
        // boundary.
        size_t target = targets[round % 12] + rng() % 3;
        std::string text, bytes;
        while (bytes.size() < target) {
            const Piece& piece = pieces[rng() % 10];
            // Runs of plain bytes make the escapes fall on every offset within a block.
            if (rng() % 3 == 0) {
                // Up to 19 bytes, so a run can also be longer than a block.
                size_t run = rng() % 20;
                text.append(run, 'x');
                bytes.append(run, 'x');
            }
            text += piece.text;
            bytes += piece.bytes;
        }
        // Form 0 is a closed string, form 1 uses the same text as a key and as a value, and form 2
        // leaves out the closing quote, which the parser accepts at the end of the text. The
        // pieces are whole, so form 2 does not end inside an escape; the table in the test above
        // covers that.
        for (int form = 0; form < 3; ++form) {
            std::string json = form == 0   ? "\"" + text + "\""
                               : form == 1 ? "{\"" + text + "\":[\"" + text + "\"]}"
                                           : "\"" + text;  // the text ends inside the string
            ExactText exact(json);
            Tree t(parseExact(exact));
            ASSERT_NE(t.root, nullptr) << json;
            if (form == 1) {
                ASSERT_NE(t->child, nullptr);
                EXPECT_EQ(std::string(t->child->key), bytes) << json;
                EXPECT_EQ(std::string(t->child->child->stringValue), bytes) << json;
            } else {
                EXPECT_EQ(std::string(t->stringValue), bytes) << json;
            }
        }
    }
}

TEST(JsonTreeParse, ErrorPositions) {
    struct Case {
        std::string text;
        long offset;  // -1: the parse succeeds
    };
    // The limit itself is still accepted. One level more fails at the bracket that exceeds it,
    // whose offset, counted from 0, equals the limit.
    std::string deepOk = std::string(CJSON_NESTING_LIMIT, '[') + std::string(CJSON_NESTING_LIMIT, ']');
    std::string tooDeep =
        std::string(CJSON_NESTING_LIMIT + 1, '[') + std::string(CJSON_NESTING_LIMIT + 1, ']');
    std::string deepObjects;
    // Runs one time more than the limit. Each opening is five characters long, so the first brace
    // too deep stands at five times the limit.
    for (int i = 0; i <= CJSON_NESTING_LIMIT; ++i) deepObjects += "{\"a\":";
    // The position is where the parser needed something else: in "[1 2]" it is the 2, where a
    // comma or bracket was due, and in a text cut short it is the terminating zero. A misspelt
    // word is reported at its start, so "nul" gives 0, but "[truex]" gives 5, since true was read
    // whole. After the root value the rest is not looked at, which is why "truex" succeeds. Bytes
    // from 0x01 up to the space count as blanks, a UTF-8 no-break space does not.
    const Case cases[] = {
        {"abc", 0},
        {"", 0},
        {"   ", 3},
        {"[1,2,", 5},
        {"[1 2]", 3},
        {"[1,]", 3},
        {R"({"a" 1})", 5},
        {"{a:1}", 1},
        {R"({"a":1,})", 7},
        {R"({"a":1 "b":2})", 7},
        {R"({"a":)", 5},
        {"[1}", 2},
        {"nul", 0},
        {"[truex]", 5},
        {"+1", 0},
        {".5", 0},
        {"[\"a\"", 4},
        {"{} x", -1},
        {"truex", -1},
        {"\x01\x1f 7", -1},
        {"\xc2\xa0"
         "1",
         0},
        {deepOk, -1},
        {tooDeep, CJSON_NESTING_LIMIT},
        {deepObjects, 5L * CJSON_NESTING_LIMIT},
    };
    for (const Case& c : cases) {
        ExactText text(c.text);
        cJSON* tree = parseExact(text);
        if (c.offset < 0) {
            EXPECT_NE(tree, nullptr) << c.text;
            // A success has to clear the position, because failed cases earlier in the loop have
            // left theirs behind on this thread.
            EXPECT_EQ(cJSON_GetErrorPtr(), nullptr) << c.text;
        } else {
            EXPECT_EQ(tree, nullptr) << c.text;
            EXPECT_EQ(cJSON_GetErrorPtr(), text.c_str() + c.offset) << c.text;
        }
        cJSON_Delete(tree);
    }
    // The last case in the table fails, so the null position on the next line shows that parsing a
    // null text also clears the old one.
    EXPECT_EQ(cJSON_Parse(nullptr), nullptr);
    EXPECT_EQ(cJSON_GetErrorPtr(), nullptr);
}

// Parses a valid text and hands the resulting error position of its own thread back through the
// join. The cast is there because a thread function returns a plain `void*`.
void* parseGarbage(void*) {
    Tree t(cJSON_Parse("[1,2]"));
    return const_cast<char*>(cJSON_GetErrorPtr());
}

TEST(JsonTreeParse, ErrorPositionBelongsToTheParsingThread) {
    const char* bad = "[1,x]";
    EXPECT_EQ(cJSON_Parse(bad), nullptr);
    pthread_t other;
    ASSERT_EQ(pthread_create(&other, nullptr, parseGarbage, nullptr), 0);
    // Starts as something other than null, so the null checked below must have come from the
    // thread.
    void* otherResult = reinterpret_cast<void*>(1);
    pthread_join(other, &otherResult);
    EXPECT_EQ(otherResult, nullptr);
    // The successful parse on the other thread would have cleared a position shared between
    // threads. This one still points at the x, offset 3.
    EXPECT_EQ(cJSON_GetErrorPtr(), bad + 3);
}

TEST(JsonTreeEdit, LookupIsCaseInsensitiveOnAsciiOnly) {
    Tree t(cJSON_Parse(R"({"Tag":1,"tag":2,"\u00c9":3,"k\u00e9":4})"));
    ASSERT_NE(t.root, nullptr);
    // The first match in member order wins: "tag" finds "Tag" with value 1, although a later
    // member matches the case exactly.
    EXPECT_EQ(cJSON_GetObjectItem(t.root, "tag")->intValue, 1);
    EXPECT_EQ(cJSON_GetObjectItem(t.root, "TAG")->intValue, 1);
    EXPECT_EQ(cJSON_GetObjectItem(t.root, "\xc3\x89")->intValue, 3);
    EXPECT_EQ(cJSON_GetObjectItem(t.root, "\xc3\xa9"), nullptr);  // no folding beyond ASCII
    EXPECT_EQ(cJSON_GetObjectItem(t.root, "K\xc3\xa9")->intValue, 4);
    // The whole key has to match; neither a shorter nor a longer name finds "tag".
    EXPECT_EQ(cJSON_GetObjectItem(t.root, "ta"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(t.root, "tags"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(t.root, nullptr), nullptr);
    EXPECT_EQ(cJSON_GetArraySize(t.root), 4);
}

TEST(JsonTreeEdit, ArrayEditsByIndex) {
    Tree t(cJSON_Parse("[0,1,2,3]"));
    // A negative index means the first item, here and in the delete and replace calls below, while
    // an index past the end finds nothing.
    EXPECT_EQ(cJSON_GetArrayItem(t.root, -1)->intValue, 0);
    EXPECT_EQ(cJSON_GetArrayItem(t.root, 3)->intValue, 3);
    EXPECT_EQ(cJSON_GetArrayItem(t.root, 4), nullptr);

    // Detaching passes ownership to the caller. Both links of the item are cleared and the new
    // first item has no `previous`, so that neither list reaches into the other.
    cJSON* detached = cJSON_DetachItemFromArray(t.root, 0);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->next, nullptr);
    EXPECT_EQ(detached->previous, nullptr);
    EXPECT_EQ(t->child->previous, nullptr);
    EXPECT_EQ(printU(t.root), "[1,2,3]");
    cJSON_AddItemToArrayHead(t.root, detached);
    EXPECT_EQ(printU(t.root), "[0,1,2,3]");
    EXPECT_EQ(t->child->previous, nullptr);

    cJSON_DeleteItemFromArray(t.root, 2);
    EXPECT_EQ(printU(t.root), "[0,1,3]");
    // Index 9 is past the end and changes nothing.
    cJSON_DeleteItemFromArray(t.root, 9);
    EXPECT_EQ(printU(t.root), "[0,1,3]");
    // Clamped to the first item, so this removes the 0 and leaves [1,3].
    cJSON_DeleteItemFromArray(t.root, -4);
    EXPECT_EQ(printU(t.root), "[1,3]");
    EXPECT_EQ(cJSON_DetachItemFromArray(t.root, 2), nullptr);

    cJSON_ReplaceItemInArray(t.root, -1, cJSON_CreateString("first"));
    cJSON_ReplaceItemInArray(t.root, 1, cJSON_CreateString("last"));
    EXPECT_EQ(printU(t.root), R"(["first","last"])");
    // The replacement has to be linked backwards as well; printing walks forwards and would not
    // notice a stale `previous`.
    EXPECT_EQ(cJSON_GetArrayItem(t.root, 1)->previous, cJSON_GetArrayItem(t.root, 0));
    // Held by a `Tree` because the replacement below finds no item 2 and does not take it. If the
    // call did keep or free it, it would be deleted twice.
    Tree spare(cJSON_CreateNull());
    cJSON_ReplaceItemInArray(t.root, 2, spare.root);  // nothing there: stays ours
    EXPECT_EQ(printU(t.root), R"(["first","last"])");
    // Adding null is ignored at both ends, so the result of a failed creator can be passed
    // straight on.
    cJSON_AddItemToArray(t.root, nullptr);
    cJSON_AddItemToArrayHead(t.root, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(t.root), 2);

    Tree empty(cJSON_CreateArray());
    // With no first item yet, the new item becomes the whole list.
    cJSON_AddItemToArrayHead(empty.root, cJSON_CreateTrue());
    EXPECT_EQ(printU(empty.root), "[true]");
}

TEST(JsonTreeEdit, ObjectEditsByKey) {
    Tree t(cJSON_Parse(R"({"Tag":1,"b":2,"b":3})"));
    // Found without regard to case, but the new member carries the key as the caller spelled it,
    // so "Tag" becomes "tag".
    cJSON_ReplaceItemInObject(t.root, "tag", cJSON_CreateString("x"));
    EXPECT_EQ(printU(t.root), R"({"tag":"x","b":2,"b":3})");
    // Removes one member, the first that matches: the b with value 2 goes and the one with 3
    // stays.
    cJSON_DeleteItemFromObject(t.root, "B");
    EXPECT_EQ(printU(t.root), R"({"tag":"x","b":3})");
    cJSON_DeleteItemFromObject(t.root, "missing");
    EXPECT_EQ(printU(t.root), R"({"tag":"x","b":3})");
    Tree spare(cJSON_CreateNull());
    cJSON_ReplaceItemInObject(t.root, "missing", spare.root);
    // A replacement that finds no member leaves the offered item untouched, without even a key,
    // and in the caller's hands.
    EXPECT_EQ(spare->key, nullptr);
    cJSON_AddItemToObject(t.root, "b", cJSON_CreateFalse());  // duplicates are allowed
    EXPECT_EQ(printU(t.root), R"({"tag":"x","b":3,"b":false})");
    cJSON* b = cJSON_DetachItemFromObject(t.root, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->intValue, 3);
    // A detached member keeps its key, which the next call relies on.
    EXPECT_STREQ(b->key, "b");
    // A member moved under a new key gets the new one, also when given its own key text.
    cJSON_AddItemToObject(t.root, b->key, b);
    // The key passed in was the text the item itself owned, so it had to be copied before the old
    // key was released. The item goes to the end, behind the b that is false.
    EXPECT_EQ(printU(t.root), R"({"tag":"x","b":false,"b":3})");
    cJSON_DeleteItemFromObject(t.root, "tag");
    EXPECT_EQ(t->child->previous, nullptr);
    EXPECT_EQ(printU(t.root), R"({"b":false,"b":3})");
}

TEST(JsonTreeEdit, ReferencesShareTheirSource) {
    // Declared first and therefore destroyed last, after the trees that refer to its items.
    Tree source(cJSON_Parse(R"({"list":[1,2],"name":"n"})"));
    Tree holder(cJSON_CreateObject());
    // A reference is a new item with a key of its own, "L", that shares the content of the source.
    // The flag in its type tells deletion to leave that content alone.
    cJSON_AddItemReferenceToObject(holder.root, "L", cJSON_GetObjectItem(source.root, "list"));
    Tree array(cJSON_CreateArray());
    cJSON_AddItemReferenceToArray(array.root, cJSON_GetObjectItem(source.root, "name"));
    EXPECT_EQ(printU(holder.root), R"({"L":[1,2]})");
    EXPECT_EQ(printU(array.root), R"(["n"])");
    EXPECT_EQ(holder->child->type, cJSON_Array | cJSON_IsReference);
    // The key "name" belongs to the source's member; an array item made from it has none.
    EXPECT_EQ(array->child->key, nullptr);
    // Deleting the holders leaves the source intact (AddressSanitizer checks the frees).
}

TEST(JsonTreeEdit, ArrayCreators) {
    const unsigned int ints[] = {0, 7, 4294967295u};
    // The integers become items of type double, which is why they print with six decimals. The
    // unsigned input survives: 4294967295 does not turn into -1.
    Tree a(cJSON_CreateIntArray(ints, 1, 3));
    EXPECT_EQ(printU(a.root), "[0.000000,7.000000,4294967295.000000]");
    EXPECT_EQ(a->child->next->next->intValue, 4294967295LL);
    const float floats[] = {0.5f, -2.0f};
    Tree f(cJSON_CreateFloatArray(floats, 2));
    EXPECT_EQ(printU(f.root), "[0.500000,-2.000000]");
    const double doubles[] = {1.25};
    Tree d(cJSON_CreateDoubleArray(doubles, 1));
    EXPECT_EQ(printU(d.root), "[1.250000]");
    const char* strings[] = {"a", "\xe4\xb8\xad"};
    Tree s(cJSON_CreateStringArray(strings, 2));
    EXPECT_EQ(printU(s.root), "[\"a\",\"\xe4\xb8\xad\"]");
    EXPECT_EQ(s->child->next->previous, s->child);
    // A negative count gives an empty array, not null.
    Tree none(cJSON_CreateStringArray(strings, -1));
    EXPECT_EQ(printU(none.root), "[]");
}

// ---- allocation failures ----

struct FailingAllocator {
    // With 2 here, two allocations succeed and the third fails.
    static inline long countdown = -1;  // allocations left before one fails; -1: never
    static inline long failures = 0;
    // Blocks given out and not yet released. Points at the fixture's set, so each test starts with
    // an empty one.
    static inline std::unordered_set<void*>* live = nullptr;

    static void* allocate(size_t n) {
        if (countdown == 0) {
            ++failures;
            // One failure per run: allocations after it succeed again, which also tests code that
            // carries on after a failure.
            countdown = -1;
            return nullptr;
        }
        if (countdown > 0) --countdown;
        void* p = malloc(n);
        if (p) live->insert(p);
        return p;
    }
    static void release(void* p) {
        if (!p) return;
        // Erasing finds nothing for a block that came from elsewhere and for one that was already
        // released, so this catches both.
        EXPECT_EQ(live->erase(p), 1u) << "freed something the hooks never gave out";
        free(p);
    }
};

class JsonTreeAllocation : public ::testing::Test {
protected:
    std::unordered_set<void*> live;
    void SetUp() override {
        // Set before the hooks are installed, because `allocate` writes to the set through this
        // pointer.
        FailingAllocator::live = &live;
        FailingAllocator::countdown = -1;
        cJSON_Hooks hooks{FailingAllocator::allocate, FailingAllocator::release};
        cJSON_InitHooks(&hooks);
        // Has to change together with the hooks: a text printed under them and passed to plain
        // `free` would stay in `live` and count as leaked.
        textFree = FailingAllocator::release;
    }
    void TearDown() override {
        // By now the test's own trees are gone, freed through the hooks, so what is left in `live`
        // was leaked.
        cJSON_InitHooks(nullptr);
        textFree = free;
        EXPECT_TRUE(live.empty()) << live.size() << " allocations leaked";
    }
    // Runs `op` with the Nth allocation failing, for N = 0, 1, ... until a run sees no failure.
    // `op` returns whether it succeeded; it must clean up after itself.
    void everyFailure(const std::function<void(bool failing)>& op) {
        // The caller's trees are in `live` as well, so a run is measured against this number and
        // not against zero.
        const size_t baseline = live.size();
        for (long n = 0;; ++n) {
            FailingAllocator::failures = 0;
            FailingAllocator::countdown = n;
            op(true);
            // A run that made fewer than n allocations leaves the countdown armed, and it would
            // hit a later, unrelated allocation.
            FailingAllocator::countdown = -1;
            EXPECT_EQ(live.size(), baseline) << "leak with allocation " << n << " failing";
            // An operation with k allocations runs k + 1 times: n from 0 to k - 1 fails each of
            // them in turn, and n = k is the complete run that ends the loop.
            if (FailingAllocator::failures == 0) break;
            // Keeps an operation that meets a failure in each run from looping without end.
            ASSERT_LT(n, 100000);
        }
    }
    // Called by an operation once the step under test is done, so that its own checks, which print
    // and parse, do not meet the pending failure.
    static void pause() { FailingAllocator::countdown = -1; }
};

// Touches each path of the parser that allocates: keys, plain and escaped strings, numbers,
// literals, nested arrays and objects, and an empty object. The id needs all 64 bits unsigned.
const char* kMessage =
    R"({"tag":"onTransSentence","data":{"src":"\u4f60\u597d, world","dst":"hello","id":18446744073709551615,)"
    R"("neg":-12,"score":0.75,"final":true,"none":null,"list":[1,"two",[3.5,{}],{"k":"v"}],"e":{}}})";

TEST_F(JsonTreeAllocation, ParseFailsCleanlyAtEveryAllocation) {
    // Made before the first failure is armed, and part of the baseline in `everyFailure`.
    Tree reference(cJSON_Parse(kMessage));
    const std::string expected = printU(reference.root);
    everyFailure([&](bool) {
        cJSON* t = cJSON_Parse(kMessage);
        pause();
        // Running out of memory returns null without an error position, which lets a caller tell
        // it from a syntax error.
        if (FailingAllocator::failures) {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(cJSON_GetErrorPtr(), nullptr);
        } else {
            EXPECT_EQ(printU(t), expected);
        }
        cJSON_Delete(t);
    });
}

TEST_F(JsonTreeAllocation, PrintFailsCleanlyAtEveryAllocation) {
    // A large text so the output buffer must grow several times.
    std::string big = "[";
    for (int i = 0; i < 300; ++i) big += std::string(i ? "," : "") + kMessage;
    big += "]";
    Tree t(cJSON_Parse(big.c_str()));
    ASSERT_NE(t.root, nullptr);
    // Both expected texts are printed while no failure is armed.
    const std::string formatted = printF(t.root);
    const std::string unformatted = printU(t.root);
    for (bool useFormatted : {true, false}) {
        everyFailure([&](bool) {
            char* text = useFormatted ? cJSON_Print(t.root) : cJSON_PrintUnformatted(t.root);
            pause();
            if (FailingAllocator::failures) {
                EXPECT_EQ(text, nullptr);
            } else {
                // Leaves the lambda, not the test; `everyFailure` goes on with its own checks.
                ASSERT_NE(text, nullptr);
                EXPECT_EQ(text, useFormatted ? formatted : unformatted);
            }
            // Null after a failed print, which `release` accepts.
            FailingAllocator::release(text);
        });
    }
}

TEST_F(JsonTreeAllocation, CreatorsAndEditsFailCleanly) {
    const char* strings[] = {"a", "b", "c"};
    const double doubles[] = {1, 2, 3};
    everyFailure([&](bool) {
        cJSON* s = cJSON_CreateString("text");
        if (s) {
            EXPECT_STREQ(s->stringValue, "text");
        }
        cJSON_Delete(s);
        // Both arrays are made before either is checked. As one allocation fails per run, at most
        // one of them is null and the other has to be complete.
        cJSON* arrays[] = {cJSON_CreateStringArray(strings, 3), cJSON_CreateDoubleArray(doubles, 3)};
        for (cJSON* a : arrays) {
            if (a) {
                // An array that lacks an item would look valid to its user, so the creators have
                // to give back what they built and return null.
                EXPECT_EQ(cJSON_GetArraySize(a), 3);  // all or nothing
            }
            cJSON_Delete(a);
        }
    });
    everyFailure([&](bool) {
        cJSON* object = cJSON_CreateObject();
        if (!object) return;
        cJSON* item = cJSON_CreateInt(1, 1);
        // `item` may be null here, or the copy of the key may fail. In either case ownership has
        // passed on: this test does not free the item, and the leak check shows whether it was
        // lost.
        cJSON_AddItemToObject(object, "key", item);
        cJSON* replacement = cJSON_CreateTrue();
        cJSON_ReplaceItemInObject(object, "KEY", replacement);
        pause();
        bool placed = false;
        // Looks for the replacement by address, since the call does not report whether it found a
        // member to replace. It finds none when the item or its key could not be allocated.
        for (cJSON* c = object->child; c; c = c->next) placed = placed || c == replacement;
        if (!placed) cJSON_Delete(replacement);  // nothing to replace: still ours
        // Whatever failed, the tree prints as JSON that parses.
        std::string text = printU(object);
        Tree again(cJSON_Parse(text.c_str()));
        EXPECT_NE(again.root, nullptr) << text;
        cJSON_Delete(object);
    });
}

// ---- nesting depth on a small stack ----

template <typename F>
void onSmallStack(F body) {
    // Adapts the body to the signature that pthread expects. It lives on this function's stack,
    // which is sound because the thread is joined before the function returns.
    struct Call {
        F* body;
        static void* run(void* self) {
            (*static_cast<Call*>(self)->body)();
            return nullptr;
        }
    } call{&body};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 128 KiB is less than one byte for each of the 200000 levels used below, so a walk that
    // recursed per level would overflow at once, while the usual stack of several megabytes could
    // hide it at smaller depths.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &Call::run, &call), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(JsonTreeDepth, HostileNestingOnASmallStack) {
    onSmallStack([] {
        const size_t levels = 1000000;
        std::string arrays(levels, '[');
        EXPECT_EQ(cJSON_Parse(arrays.c_str()), nullptr);
        // The parser gives up at the first bracket beyond the limit, so the remaining ones are not
        // read and the length of the text does not matter.
        EXPECT_EQ(cJSON_GetErrorPtr(), arrays.c_str() + CJSON_NESTING_LIMIT);
        std::string objects;
        for (int i = 0; i < 100000; ++i) objects += "{\"k\":";
        EXPECT_EQ(cJSON_Parse(objects.c_str()), nullptr);

        // The arrays and the object inside them make exactly the limit, so the deepest tree the
        // parser accepts is parsed, printed and freed on this stack.
        std::string deepest =
            std::string(CJSON_NESTING_LIMIT - 1, '[') + "{}" + std::string(CJSON_NESTING_LIMIT - 1, ']');
        Tree ok(cJSON_Parse(deepest.c_str()));
        ASSERT_NE(ok.root, nullptr);
        EXPECT_EQ(printU(ok.root), deepest);
    });
}

TEST(JsonTreeDepth, DeepTreesBuiltByHandPrintAndFree) {
    onSmallStack([] {
        // Far beyond what the parser accepts: trees built through the creators have no such limit,
        // so printing and deleting cannot rely on it.
        const int levels = 200000;
        cJSON* root = cJSON_CreateObject();
        cJSON* at = root;
        for (int i = 0; i < levels; ++i) {
            // Alternates, starting with an array inside the root object, so each array sits in an
            // object and each inner object in an array.
            cJSON* inner = i % 2 ? cJSON_CreateObject() : cJSON_CreateArray();
            if (at->type == cJSON_Object) {
                cJSON_AddItemToObject(at, "k", inner);
            } else {
                cJSON_AddItemToArray(at, inner);
            }
            at = inner;
        }
        char* text = cJSON_PrintUnformatted(root);
        ASSERT_NE(text, nullptr);
        // Braces and brackets of every level, and "k": before each array.
        EXPECT_EQ(strlen(text), 2u + 2u * levels + 4u * (levels / 2));
        free(text);
        cJSON_Delete(root);  // iterative: no stack overflow, and LeakSanitizer sees it all freed

        // The formatted text grows with the square of the depth (its tabs): a shallower tree.
        cJSON* arrays = cJSON_CreateArray();
        at = arrays;
        for (int i = 0; i < 3000; ++i) {
            cJSON* inner = cJSON_CreateArray();
            cJSON_AddItemToArray(at, inner);
            at = inner;
        }
        text = cJSON_Print(arrays);
        ASSERT_NE(text, nullptr);
        // The 3000 inner arrays and the outer one. Arrays break no lines, so the formatted text of
        // this tree has no tabs.
        EXPECT_EQ(std::string(text), std::string(3001, '[') + std::string(3001, ']'));
        free(text);
        cJSON_Delete(arrays);
    });
}

// ---- round trip on generated trees ----

cJSON* randomTree(std::mt19937_64& rng, int depth) {
    // A number from 0 to n - 1.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    // Below depth 5 the two container kinds drop out, so the recursion ends at depth 6 at the
    // latest.
    int kind = depth > 5 ? pick(5) : pick(7);
    switch (kind) {
        case 0:
            return cJSON_CreateBool(pick(2));
        case 1:
            return cJSON_CreateNull();
        case 2: {
            // The random shift spreads the values over all bit lengths, from 64 down to 1, where
            // plain random numbers would nearly all be huge.
            uint64_t v = rng() >> pick(64);
            // Negates in unsigned arithmetic, where wrapping is defined: 5 becomes the bits of -5.
            // A value above 2^63 wraps to a positive number that still has sign -1, and 0 stays 0.
            return pick(2) ? cJSON_CreateInt(v, 1) : cJSON_CreateInt(uint64_t{0} - v, -1);
        }
        case 3:
            // From -1e9 to 1e9 before the division by 1 to 100000, so many results have more than
            // the six decimals that are printed.
            return cJSON_CreateDouble(
                static_cast<double>(static_cast<int64_t>(rng() % 2000000001) - 1000000000) /
                    static_cast<double>(1 + pick(100000)),
                -1);
        case 4: {
            static const char* pieces[] = {
                "a", "\"", "\\", "/",  "\n", "\t", "\x01", "\x1f", "\x7f", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                " ", "\b", "\f", "\r", "Z"};
            std::string s;
            for (int i = pick(12); i > 0; --i) s += pieces[pick(16)];
            return cJSON_CreateString(s.c_str());
        }
        case 5: {
            cJSON* a = cJSON_CreateArray();
            for (int i = pick(5); i > 0; --i) cJSON_AddItemToArray(a, randomTree(rng, depth + 1));
            return a;
        }
        default: {
            cJSON* o = cJSON_CreateObject();
            // With seven keys for up to four members duplicates occur, and the set includes an
            // empty key and keys that need escapes.
            static const char* keys[] = {"a", "B", "k\"\\", "\xe4\xb8\xad", "tag", "\n", ""};
            for (int i = pick(5); i > 0; --i)
                cJSON_AddItemToObject(o, keys[pick(7)], randomTree(rng, depth + 1));
            return o;
        }
    }
}

// Structural equality; doubles compare through their printed text.
bool sameTree(const cJSON* a, const cJSON* b) {
    // Flags above the low byte, such as the one for references, do not count as a difference.
    if ((a->type & 0xFF) != (b->type & 0xFF)) return false;
    // A missing key differs from an empty one, and case matters here, unlike in lookups.
    if ((a->key == nullptr) != (b->key == nullptr) || (a->key && strcmp(a->key, b->key))) return false;
    switch (a->type & 0xFF) {
        case cJSON_Int:
            // The sign is compared for negative bits alone, where it decides between a negative
            // and a huge unsigned number. A zero or positive value created with sign -1 prints
            // without a minus and comes back with sign 1, which is no difference.
            return a->intValue == b->intValue && (a->intValue < 0 ? a->sign == b->sign : true);
        case cJSON_String:
            return strcmp(a->stringValue, b->stringValue) == 0;
        case cJSON_Array:
        case cJSON_Object: {
            const cJSON* x = a->child;
            const cJSON* y = b->child;
            for (; x && y; x = x->next, y = y->next) {
                if (!sameTree(x, y)) return false;
            }
            // One list may be the beginning of the other, so both have to end together.
            return !x && !y;
        }
        default:
            return true;
    }
}

TEST(JsonTreeRoundTrip, ParsePrintIsStableOnGeneratedTrees) {
    std::mt19937_64 rng(20261217);
    for (int i = 0; i < 3000; ++i) {
        Tree t(randomTree(rng, 0));
        for (bool formatted : {true, false}) {
            std::string first = formatted ? printF(t.root) : printU(t.root);
            Tree back(cJSON_Parse(first.c_str()));
            ASSERT_NE(back.root, nullptr) << first;
            // The first print rounds doubles to six decimals. From then on the text must not
            // change, even though the double read back can differ from the original.
            EXPECT_EQ(formatted ? printF(back.root) : printU(back.root), first);
            EXPECT_TRUE(sameTree(t.root, back.root)) << first;
        }
    }
}

// Texts from Python's json module and an emitter of the print format written in Python: a bug
// shared by our parser and printer cannot hide here.
TEST(JsonTreeRoundTrip, MatchesPythonGoldenTexts) {
    const auto python = zent::test::runProgram(
        {"python3", zent::test::sourceDir() + "/lib_business/tests/json_golden.py", "1217", "600"});
    // Stops here when the script cannot run, with its description as the message, instead of
    // failing later on an empty output.
    ASSERT_TRUE(python.exitedWith(0)) << python.describe();
    // Each record: its length in decimal, a line end, its bytes, a line end.
    const std::string& text = python.out;
    size_t at = 0;
    // Reads the record at `at` and moves past it. The length goes first because formatted texts
    // contain line ends themselves, so a line end cannot mark where a record stops. It returns
    // false at the end of the output as well as on a damaged record.
    auto record = [&](std::string& out) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        size_t len = 0;
        const auto [last, error] = std::from_chars(text.data() + at, text.data() + end, len);
        // The whole line has to be the number; trailing characters would mean the reader has lost
        // its place.
        if (error != std::errc() || last != text.data() + end) return false;
        if (text.size() - (end + 1) < len + 1 || text[end + 1 + len] != '\n') return false;
        out = text.substr(end + 1, len);
        // For "3\nabc\n" read from 0, `end` is 1, the bytes start at 2, and `at` becomes 1 + 2 + 3
        // = 6, the start of the next record.
        at = end + 2 + len;
        return true;
    };
    int count = 0;
    std::string input, unformatted, formatted;
    while (record(input)) {
        // Records come in threes, in this order: the input, its compact text and its formatted
        // text.
        ASSERT_TRUE(record(unformatted) && record(formatted));
        Tree t(cJSON_Parse(input.c_str()));
        ASSERT_NE(t.root, nullptr) << input;
        EXPECT_EQ(printU(t.root), unformatted) << input;
        EXPECT_EQ(printF(t.root), formatted) << input;
        ++count;
    }
    // The loop also ends quietly at a damaged record, so the count is what proves that all 600
    // cases were compared.
    EXPECT_EQ(count, 600);
}

}  // namespace
