// The JSON document: text in and out, sub-documents and their caches, typed access, error texts.
// Cache tests fetch sub-documents again after each edit: a cached sub-document that still borrowed
// a freed item would be read here, which AddressSanitizer reports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_set>

#include "CJsonObject.h"
#include "TestPaths.h"
#include "cJSON.h"

using neb::CJsonObject;

namespace {

// Start of the text a failed parse reports; the input from the point where parsing stopped follows
// it. The comparisons are exact, so the spelling has to match the library's letter for letter.
const std::string kParseError = "prase json string error at ";

TEST(JsonDocument, DeviceMessageReading) {
    CJsonObject doc(R"({"tag":"app_info","data":{"appId":"x","n":3}})");
    EXPECT_EQ(doc("tag"), "app_info");
    EXPECT_EQ(doc["data"]("appId"), "x");
    // Member lookup ignores case, but sub-documents are cached by the spelling asked for. "data"
    // and "Data" therefore give two objects over one member: the addresses differ and the text is
    // the same.
    CJsonObject& lower = doc["data"];
    CJsonObject& upper = doc["Data"];
    EXPECT_NE(&lower, &upper);
    EXPECT_EQ(&lower, &doc["data"]);
    EXPECT_EQ(upper.ToString(), lower.ToString());
    // A missing key yields an empty sub-document instead of an error, which is why a chain such as
    // doc["a"]["b"] can be written without checks between the steps.
    EXPECT_TRUE(doc["missing"].IsEmpty());
    EXPECT_FALSE(doc.IsEmpty());
    std::string tag;
    int n = 0;
    CJsonObject data;
    EXPECT_TRUE(doc.Get("tag", tag));
    EXPECT_TRUE(doc["data"].Get("n", n));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(doc.Get("data", data));
    EXPECT_EQ(data.ToString(), R"({"appId":"x","n":3})");
    // Formatted output indents by one tab per level and puts a tab after each colon.
    EXPECT_EQ(doc.ToFormattedString(),
              "{\n\t\"tag\":\t\"app_info\",\n\t\"data\":\t{\n\t\t\"appId\":\t\"x\",\n\t\t\"n\":\t3\n\t}\n}");
}

TEST(JsonDocument, ValueTexts) {
    CJsonObject doc(
        R"({"i":7,"n":-7,"d":2.5,"z":0.0,"big":3e10,"small":1e-7,"t":true,"f":false,"s":"text","o":{},"a":[],"u":null,)"
        R"("max":18446744073709551615,"min":-9223372036854775808})");
    // operator() turns a scalar into text. Integers stay exact over the whole 64-bit range, and
    // doubles get six decimals or, when very large or small, an exponent: 2.5 gives "2.500000",
    // 3e10 gives "3.000000e+10". Zero written as 0.0 takes the exponent form too. Objects, arrays,
    // null and missing members all give empty text, so this call can't tell null from missing;
    // IsNull can.
    const std::pair<const char*, const char*> cases[] = {
        {"i", "7"},
        {"n", "-7"},
        {"d", "2.500000"},
        {"z", "0.000000e+00"},
        {"big", "3.000000e+10"},
        {"small", "1.000000e-07"},
        {"t", "true"},
        {"f", "false"},
        {"s", "text"},
        {"o", ""},
        {"a", ""},
        {"u", ""},
        {"missing", ""},
        {"max", "18446744073709551615"},
        {"min", "-9223372036854775808"},
    };
    for (const auto& [key, text] : cases) EXPECT_EQ(doc(key), text) << key;
    CJsonObject array("[1,\"b\",2.5]");
    EXPECT_EQ(array(0u), "1");
    EXPECT_EQ(array(1u), "b");
    EXPECT_EQ(array(2u), "2.500000");
    EXPECT_EQ(array(3u), "");
    // As a signed int this index would be negative, and Get treats negative indexes as the first
    // element. Here it has to count as past the end.
    EXPECT_EQ(array(0x80000000u), "");
    EXPECT_EQ(array("key"), "");
    // An index used on an object finds nothing, just as a key used on an array does on the line
    // before.
    EXPECT_EQ(doc(0u), "");
}

TEST(JsonDocument, ParseErrorsAndCopies) {
    CJsonObject bad("abc");
    EXPECT_TRUE(bad.IsEmpty());
    // Parsing stops at the first character, so the whole input follows the prefix.
    EXPECT_EQ(bad.GetErrMsg(), kParseError + "abc");
    CJsonObject tail(R"({"a":1,"b":x})");
    // The first member parses and the value of "b" does not, so the reported rest starts at the x.
    EXPECT_EQ(tail.GetErrMsg(), kParseError + "x}");
    CJsonObject none("");
    EXPECT_EQ(none.GetErrMsg(), kParseError);

    CJsonObject rounded(R"({"v":0.1234567,"u":18446744073709551615,"e":1e400})");
    CJsonObject copy(rounded);
    // Doubles print with six decimals, so 0.1234567 becomes 0.123457. 1e400 overflows to infinity,
    // which JSON cannot express, and prints as null. The unsigned 64-bit integer keeps all its
    // digits because it doesn't pass through a double.
    EXPECT_EQ(copy.ToString(), R"({"v":0.123457,"u":18446744073709551615,"e":null})");
    CJsonObject empty;
    CJsonObject emptyCopy(empty);
    // Copying an empty document leaves the copy empty and with a parse error that has no rest,
    // whereas the null pointer constructor below leaves the error text blank.
    EXPECT_TRUE(emptyCopy.IsEmpty());
    EXPECT_EQ(emptyCopy.GetErrMsg(), kParseError);
    CJsonObject fromNull(static_cast<const CJsonObject*>(nullptr));
    EXPECT_TRUE(fromNull.IsEmpty());
    EXPECT_EQ(fromNull.GetErrMsg(), "");
    CJsonObject fromPointer(&rounded);
    EXPECT_EQ(fromPointer, copy);

    // A successful parse keeps the last error text.
    CJsonObject doc("{");
    EXPECT_TRUE(doc.Parse("[1]"));
    EXPECT_EQ(doc.GetErrMsg(), kParseError);
}

TEST(JsonDocument, Comparison) {
    EXPECT_EQ(CJsonObject(R"({"a":1,"b":2})"), CJsonObject(R"({ "a" : 1 , "b" : 2 })"));
    // Equality ignores spacing in the source text but not member order.
    EXPECT_FALSE(CJsonObject(R"({"a":1,"b":2})") == CJsonObject(R"({"b":2,"a":1})"));
    EXPECT_EQ(CJsonObject(), CJsonObject());
    // An empty document holds no tree at all, which is different from holding an object without
    // members.
    EXPECT_FALSE(CJsonObject() == CJsonObject("{}"));
}

TEST(JsonDocument, AssignmentFromItselfAndItsParts) {
    CJsonObject doc(R"({"inner":{"v":[1,2]},"w":1})");
    doc = doc;
    EXPECT_EQ(doc.ToString(), R"({"inner":{"v":[1,2]},"w":1})");
    // The right side borrows from the tree that this assignment replaces. Its content has to be
    // taken over before the old tree is freed, or the copy would read freed items.
    doc = doc["inner"];
    EXPECT_EQ(doc.ToString(), R"({"v":[1,2]})");
    // The result is dropped on purpose: the call puts "v" in the cache, so the Get below
    // overwrites a document that still has a cached sub-document pointing into its old tree.
    doc["v"];
    EXPECT_TRUE(doc.Get("v", doc));
    EXPECT_EQ(doc.ToString(), "[1,2]");
    CJsonObject other(R"({"k":"v"})");
    other = CJsonObject();
    EXPECT_TRUE(other.IsEmpty());
}

// GetKey hands out one key per call and returns false once at the end. The call after that starts
// over, so four calls on two members give a, b, end, a, collected in seen as "ab|a".
TEST(JsonDocument, KeyTraversal) {
    CJsonObject doc(R"({"a":1,"b":2})");
    std::string key;
    std::string seen;
    for (int i = 0; i < 4; ++i) {
        bool more = doc.GetKey(key);
        seen += more ? key : "|";
    }
    EXPECT_EQ(seen, "ab|a");
    CJsonObject array("[1,2]");
    // Arrays, empty documents and objects without members have no keys, so the first call already
    // reports the end.
    EXPECT_FALSE(array.GetKey(key));
    CJsonObject empty;
    EXPECT_FALSE(empty.GetKey(key));
    CJsonObject none("{}");
    EXPECT_FALSE(none.GetKey(key));

    // Adding and deleting by key start the traversal over.
    EXPECT_TRUE(doc.GetKey(key));
    // The loop above finished on "a", so this call goes on to "b".
    EXPECT_EQ(key, "b");
    EXPECT_TRUE(doc.Add("c", 3));
    EXPECT_TRUE(doc.GetKey(key));
    EXPECT_EQ(key, "a");
    // Deleting a key that isn't there succeeds and still starts the traversal over: "a" was the
    // last key returned, and the next call returns "a" again.
    EXPECT_TRUE(doc.Delete("zz"));
    EXPECT_TRUE(doc.GetKey(key));
    EXPECT_EQ(key, "a");
    // A replace of the member the traversal stands on continues with its replacement.
    EXPECT_TRUE(doc.Replace("B", std::string("x")));
    EXPECT_TRUE(doc.GetKey(key));
    // The replacement keeps the old member's place but takes the spelling passed to Replace, so
    // "b" now reads "B".
    EXPECT_EQ(key, "B");
    EXPECT_TRUE(doc.GetKey(key));
    EXPECT_EQ(key, "c");
    EXPECT_FALSE(doc.GetKey(key));
    doc.ResetTraversing();
    EXPECT_TRUE(doc.GetKey(key));
    EXPECT_EQ(key, "a");
}

TEST(JsonDocument, EmptySubDocumentBuildsItsOwnTree) {
    CJsonObject doc(R"({"a":1})");
    // With no member to borrow, this sub-document is detached from doc. Its first Add creates a
    // separate tree and the parent's text stays as it was, so code that wants the member in the
    // parent has to add it to the parent.
    CJsonObject& missing = doc["missing"];
    EXPECT_TRUE(missing.Add("x", 1));
    EXPECT_EQ(missing.ToString(), R"({"x":1})");
    EXPECT_EQ(doc.ToString(), R"({"a":1})");
    // A sub-document that borrows works on the parent's tree.
    CJsonObject nested(R"({"d":{}})");
    EXPECT_TRUE(nested["d"].Add("k", std::string("v")));
    EXPECT_EQ(nested.ToString(), R"({"d":{"k":"v"}})");
}

// ---- typed access ----

TEST(JsonDocumentTyped, AddByKeyAndAppend) {
    // An empty document takes its kind from the first add: a keyed Add makes it an object, a plain
    // Add makes it an array. After that, adds of the other kind fail with an error text.
    CJsonObject doc;
    EXPECT_TRUE(doc.Add("a", std::string("x")));
    EXPECT_EQ(doc.ToString(), R"({"a":"x"})");
    // The check for an existing key ignores case, so "A" collides with "a".
    EXPECT_FALSE(doc.Add("A", std::string("y")));
    EXPECT_EQ(doc.GetErrMsg(), "key exists!");
    EXPECT_FALSE(doc.Add(1));
    EXPECT_EQ(doc.GetErrMsg(), "not a json array! json object?");

    CJsonObject array;
    EXPECT_TRUE(array.Add(5));
    EXPECT_EQ(array.ToString(), "[5]");
    EXPECT_FALSE(array.Add("k", 1));
    EXPECT_EQ(array.GetErrMsg(), "not a json object! json array?");

    CJsonObject numbers;
    EXPECT_TRUE(numbers.Add("n", -5));
    EXPECT_TRUE(numbers.Add("u", 4294967295u));
    // Written as a subtraction because 9223372036854775808 doesn't fit in a long long, so the
    // smallest value can't be spelled as a single literal.
    EXPECT_TRUE(numbers.Add("ll", -9223372036854775807LL - 1));
    EXPECT_TRUE(numbers.Add("ull", 18446744073709551615ull));
    // For a keyed bool the second argument is the value stored; the false after it doesn't change
    // the result, which prints as true.
    EXPECT_TRUE(numbers.Add("b", true, false));
    EXPECT_TRUE(numbers.Add("f", 0.5f));
    EXPECT_TRUE(numbers.Add("d", -2.25));
    EXPECT_TRUE(numbers.AddNull("z"));
    EXPECT_TRUE(numbers.AddEmptySubObject("o"));
    EXPECT_TRUE(numbers.AddEmptySubArray("a"));
    EXPECT_TRUE(numbers.Add("doc", CJsonObject(R"({"k":[1]})")));
    EXPECT_EQ(numbers.ToString(),
              R"({"n":-5,"u":4294967295,"ll":-9223372036854775808,"ull":18446744073709551615,"b":true,)"
              R"("f":0.500000,"d":-2.250000,"z":null,"o":{},"a":[],"doc":{"k":[1]}})");
    double d = 0;
    // A number stored as an integer can be read as a double.
    EXPECT_TRUE(numbers.Get("n", d));
    EXPECT_EQ(d, -5.0);

    CJsonObject list;
    EXPECT_TRUE(list.Add(0, true));
    EXPECT_TRUE(list.AddAsFirst(18446744073709551615ull));
    EXPECT_TRUE(list.AddAsFirst(std::string("s")));
    EXPECT_TRUE(list.AddNull());
    EXPECT_TRUE(list.AddNullAsFirst());
    EXPECT_TRUE(list.Add(CJsonObject("[]")));
    EXPECT_TRUE(list.AddAsFirst(1.5));
    EXPECT_TRUE(list.AddAsFirst(2u));
    // Each AddAsFirst goes in front of the earlier ones, so the front part reads in reverse call
    // order: 2, 1.5, null, "s", 18446744073709551615. The plain adds follow in call order: true,
    // null, [].
    EXPECT_EQ(list.ToString(), R"([2,1.500000,null,"s",18446744073709551615,true,null,[]])");
    EXPECT_EQ(list.GetArraySize(), 8);
    // GetArraySize counts array elements and gives 0 for an object, here one with eleven members.
    EXPECT_EQ(numbers.GetArraySize(), 0);

    CJsonObject failing(R"({"k":1})");
    // An empty document has no value to insert, so the add fails with a parse error and the target
    // keeps its text.
    EXPECT_FALSE(failing.Add("c", CJsonObject()));
    EXPECT_EQ(failing.GetErrMsg(), kParseError);
    EXPECT_FALSE(failing.AddEmptySubObject("K"));
    EXPECT_EQ(failing.GetErrMsg(), "key exists!");
    EXPECT_EQ(failing.ToString(), R"({"k":1})");
}

TEST(JsonDocumentTyped, ReadConversions) {
    CJsonObject doc(
        R"({"p":3.99,"m":-3.99,"big":1e20,"wrap":4294967297,"s":"7","one":1,"t":true,"neg":-1,"nbig":-1e20,)"
        R"("huge":1e400,"u":18446744073709551615,"nul":null,"pi":3.14159,"zero":0e400})");
    struct IntCase {
        const char* key;
        bool ok;
        int value;
    };
    // Rules for reading into an int. Doubles are cut toward zero (3.99 gives 3, -3.99 gives -3)
    // and clamped when out of range, infinity from 1e400 included. Integers keep their low 32 bits
    // instead: 4294967297 is 2^32 + 1 and reads as 1. Strings, bools, null and missing members
    // fail and leave the target alone, which the starting value 42 shows.
    const IntCase ints[] = {{"p", true, 3},
                            {"m", true, -3},
                            {"big", true, 2147483647},
                            {"nbig", true, INT32_MIN},
                            {"wrap", true, 1},
                            {"s", false, 42},
                            {"t", false, 42},
                            {"nul", false, 42},
                            {"missing", false, 42},
                            {"huge", true, 2147483647}};
    for (const IntCase& c : ints) {
        int v = 42;
        EXPECT_EQ(doc.Get(c.key, v), c.ok) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    unsigned int u = 9;
    // Unsigned reads treat the two kinds of number differently: the double -3.99 clamps to 0,
    // while the integer -1 wraps to 4294967295.
    EXPECT_TRUE(doc.Get("m", u));
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(doc.Get("big", u));
    EXPECT_EQ(u, 4294967295u);
    EXPECT_TRUE(doc.Get("neg", u));
    EXPECT_EQ(u, 4294967295u);
    long long ll = 0;
    EXPECT_TRUE(doc.Get("nbig", ll));
    EXPECT_EQ(ll, INT64_MIN);
    EXPECT_TRUE(doc.Get("u", ll));
    EXPECT_EQ(ll, INT64_MAX);
    unsigned long long ull = 0;
    EXPECT_TRUE(doc.Get("u", ull));
    EXPECT_EQ(ull, 18446744073709551615ull);
    EXPECT_TRUE(doc.Get("m", ull));
    EXPECT_EQ(ull, 0u);
    EXPECT_TRUE(doc.Get("big", ull));
    EXPECT_EQ(ull, 18446744073709551615ull);
    bool b = false;
    // Get doesn't convert between kinds: the number 1 is not a bool, and further down it is not a
    // string either. In both cases the target keeps its old value.
    EXPECT_FALSE(doc.Get("one", b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(doc.Get("T", b));
    EXPECT_TRUE(b);
    float f = 0;
    EXPECT_TRUE(doc.Get("p", f));
    EXPECT_EQ(f, 3.99f);
    double d = 0;
    EXPECT_TRUE(doc.Get("pi", d));
    EXPECT_EQ(d, 3.14159);  // the nearest double, not one unit off
    // With a zero mantissa the result has to be 0 however large the exponent is. Multiplying 0 by
    // an overflowed power of ten would give NaN. The text form below shows that the value is held
    // as a double, not as an integer.
    EXPECT_TRUE(doc.Get("zero", d));
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(doc("zero"), "0.000000e+00");
    std::string s = "keep";
    EXPECT_FALSE(doc.Get("one", s));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(doc.Get("s", s));
    EXPECT_EQ(s, "7");
    EXPECT_TRUE(doc.IsNull("nul"));
    EXPECT_FALSE(doc.IsNull("one"));
    // IsNull is true for a member that exists and holds null, not for one that is missing.
    EXPECT_FALSE(doc.IsNull("missing"));

    CJsonObject array("[4,5,null]");
    int i = 0;
    // A negative index means the first element, while an index past the end fails.
    EXPECT_TRUE(array.Get(-1, i));
    EXPECT_EQ(i, 4);
    EXPECT_TRUE(array.Get(1, i));
    EXPECT_EQ(i, 5);
    EXPECT_FALSE(array.Get(3, i));
    // A key on an array fails even if it looks like an index, and an index on an object fails as
    // well.
    EXPECT_FALSE(array.Get("0", i));
    EXPECT_TRUE(array.IsNull(2));
    EXPECT_FALSE(array.IsNull(0));
    EXPECT_FALSE(doc.Get(0, i));
    CJsonObject element;
    // A document can hold a bare scalar, not just an object or an array.
    EXPECT_TRUE(array.Get(0, element));
    EXPECT_EQ(element.ToString(), "4");
}

// 64-bit reads clamp to the target's range, so a larger number never reads as a smaller one:
// unsigned integers of 2^63 and more give the largest long long, negative integers give 0 as
// unsigned long long, as the doubles beyond the range do.
TEST(JsonDocumentTyped, SixtyFourBitReadsClampToTheTargetsRange) {
    CJsonObject doc(R"({"two63":9223372036854775808,"max":18446744073709551615,"top":9223372036854775807,)"
                    R"("minus1":-1,"min":-9223372036854775808,"huge":1e300,"nhuge":-1e300,"zero":0})");
    // These two are built through Add instead of parsed, to show that the clamping depends on the
    // stored value and not on how it got into the tree.
    ASSERT_TRUE(doc.Add("made", 18446744073709551615ull));
    ASSERT_TRUE(doc.Add("madeNeg", -5ll));
    // Each number is read once as signed and once as unsigned. 9223372036854775808 is one more
    // than INT64_MAX, so the signed read gives INT64_MAX and the unsigned read is exact. For -1
    // the signed read is exact and the unsigned one gives 0, unlike the 32-bit read, which wraps.
    struct Case {
        const char* key;
        long long asSigned;
        unsigned long long asUnsigned;
    } cases[] = {
        {"two63", INT64_MAX, 9223372036854775808ull},
        {"max", INT64_MAX, 18446744073709551615ull},
        {"made", INT64_MAX, 18446744073709551615ull},
        {"top", INT64_MAX, 9223372036854775807ull},
        {"minus1", -1, 0},
        {"madeNeg", -5, 0},
        {"min", INT64_MIN, 0},
        {"huge", INT64_MAX, 18446744073709551615ull},
        {"nhuge", INT64_MIN, 0},
        {"zero", 0, 0},
    };
    for (const Case& c : cases) {
        // 42 is in neither result column, so a read that returned true without writing its target
        // would show up.
        long long ll = 42;
        unsigned long long ull = 42;
        EXPECT_TRUE(doc.Get(c.key, ll)) << c.key;
        EXPECT_EQ(ll, c.asSigned) << c.key;
        EXPECT_TRUE(doc.Get(c.key, ull)) << c.key;
        EXPECT_EQ(ull, c.asUnsigned) << c.key;
    }
    // Reads by index follow the same range rules as reads by key.
    CJsonObject array("[18446744073709551615,-1]");
    long long ll = 0;
    unsigned long long ull = 42;
    EXPECT_TRUE(array.Get(0, ll));
    EXPECT_EQ(ll, INT64_MAX);
    EXPECT_TRUE(array.Get(1, ull));
    EXPECT_EQ(ull, 0u);
}

TEST(JsonDocumentTyped, ReplaceAndDelete) {
    CJsonObject doc(R"({"a":0,"b":[1]})");
    // Replace does not add: for a missing key it fails and leaves the document as it was.
    EXPECT_FALSE(doc.Replace("missing", 1));
    EXPECT_EQ(doc.ToString(), R"({"a":0,"b":[1]})");
    // The lookup ignores case and the new member carries the spelling given here, so "a" becomes
    // "A" in the same position.
    EXPECT_TRUE(doc.Replace("A", 1));
    EXPECT_EQ(doc.ToString(), R"({"A":1,"b":[1]})");
    EXPECT_TRUE(doc.Replace("b", CJsonObject(R"({"c":2})")));
    EXPECT_TRUE(doc.Replace("a", 1.5f));
    EXPECT_TRUE(doc.ReplaceWithNull("B"));
    EXPECT_EQ(doc.ToString(), R"({"a":1.500000,"B":null})");
    // An empty document can't serve as a replacement. The old member stays, as the text after the
    // deletes below shows.
    EXPECT_FALSE(doc.Replace("b", CJsonObject()));
    EXPECT_EQ(doc.GetErrMsg(), kParseError);
    EXPECT_FALSE(doc.Replace(0, 1));
    EXPECT_EQ(doc.GetErrMsg(), "not a json array! json object?");
    // Deleting something absent counts as success, both by key and, further down, by an index past
    // the end. Delete fails when the document is empty or of the other kind.
    EXPECT_TRUE(doc.Delete("missing"));
    EXPECT_TRUE(doc.Delete("A"));
    EXPECT_EQ(doc.ToString(), R"({"B":null})");
    EXPECT_FALSE(doc.Delete(0));
    EXPECT_EQ(doc.GetErrMsg(), "not a json array! json object?");

    CJsonObject array("[1,2,3]");
    EXPECT_TRUE(array.Delete(7));
    EXPECT_EQ(array.ToString(), "[1,2,3]");
    // Negative indexes pick the first element here too. The steps give [9,2,3], then [9,2,"s"],
    // then [9,true,"s"]; index 3 is past the end and fails; the last replace puts the object in
    // the middle.
    EXPECT_TRUE(array.Replace(-1, 9));
    EXPECT_TRUE(array.Replace(2, std::string("s")));
    EXPECT_TRUE(array.Replace(1, true, false));
    EXPECT_FALSE(array.Replace(3, 1));
    EXPECT_TRUE(array.Replace(1, CJsonObject(R"({"k":null})")));
    EXPECT_EQ(array.ToString(), R"([9,{"k":null},"s"])");
    EXPECT_TRUE(array.ReplaceWithNull(0));
    // The first element is null by now, and -5 removes it, which leaves the object and the string.
    EXPECT_TRUE(array.Delete(-5));
    EXPECT_EQ(array.ToString(), R"([{"k":null},"s"])");
    EXPECT_FALSE(array.Delete("k"));
    EXPECT_EQ(array.GetErrMsg(), "not a json object! json array?");

    CJsonObject empty;
    // Replace and Delete on an empty document fail and don't create a tree, unlike Add, which
    // builds one. The lambdas share one document, so a call that left something behind would
    // disturb the next.
    const std::function<bool()> ops[] = {
        [&] { return empty.Replace("k", 1); },
        [&] { return empty.Replace(0, 1); },
        [&] { return empty.ReplaceWithNull("k"); },
        [&] { return empty.Delete("k"); },
        [&] { return empty.Delete(0); },
    };
    for (const auto& op : ops) {
        EXPECT_FALSE(op());
        EXPECT_EQ(empty.GetErrMsg(), "json data is null!");
        EXPECT_TRUE(empty.IsEmpty());
    }
}

// ---- cache rules ----

TEST(JsonDocumentCache, KeyEditsDropEverySpellingOfTheKey) {
    // Each case edits "x" after both of its spellings and a value below it have been cached. If
    // the edit dropped just the spelling it was given, the other would still point at the freed
    // member.
    const char* text = R"({"x":{"v":1},"y":2})";
    struct Case {
        const char* name;
        std::function<bool(CJsonObject&)> op;
        const char* after;  // the text of doc["x"] fetched again afterwards
    };
    const Case cases[] = {
        {"delete", [](CJsonObject& d) { return d.Delete("X"); }, ""},
        {"replace scalar", [](CJsonObject& d) { return d.Replace("X", 5); }, "5"},
        {"replace document", [](CJsonObject& d) { return d.Replace("x", CJsonObject(R"({"w":2})")); },
         R"({"w":2})"},
        {"replace null", [](CJsonObject& d) { return d.ReplaceWithNull("x"); }, "null"},
        {"replace string", [](CJsonObject& d) { return d.Replace("x", std::string("s")); }, "\"s\""},
    };
    for (const Case& c : cases) {
        CJsonObject doc(text);
        CJsonObject& lower = doc["x"];
        CJsonObject& upper = doc["X"];
        // Edits that hit "x" drop lower, upper and deeper, so these references must not be used
        // after the operation. The checks below fetch from doc again.
        CJsonObject& deeper = lower["v"];
        EXPECT_EQ(upper("v"), "1");
        EXPECT_EQ(deeper.ToString(), "1");
        CJsonObject& other = doc["y"];
        ASSERT_TRUE(c.op(doc)) << c.name;
        EXPECT_EQ(doc["x"].ToString(), c.after) << c.name;
        EXPECT_EQ(doc["X"].ToString(), c.after) << c.name;
        // None of the replacements has a "v", so any text here would come from a stale
        // sub-document.
        EXPECT_EQ(doc["x"]("v"), "") << c.name;
        EXPECT_EQ(&other, &doc["y"]) << c.name;  // other members keep their sub-documents
        EXPECT_EQ(other.ToString(), "2") << c.name;
    }
}

TEST(JsonDocumentCache, AddsByKey) {
    CJsonObject doc(R"({"a":1})");
    CJsonObject& early = doc["Z"];
    EXPECT_TRUE(early.IsEmpty());
    EXPECT_TRUE(doc.Add("z", 1));
    // A scalar add drops nothing: the sub-document made while the key was missing stays empty.
    EXPECT_TRUE(doc["Z"].IsEmpty());
    CJsonObject& early2 = doc["w"];
    EXPECT_TRUE(early2.IsEmpty());
    // Adding a document does drop what was cached for the key, in any case: the empty "w" from
    // before is gone and the next fetch finds the new member.
    EXPECT_TRUE(doc.Add("W", CJsonObject(R"({"q":3})")));
    EXPECT_EQ(doc["w"]("q"), "3");
    CJsonObject& a = doc["a"];
    // The key exists already, so the add fails, and a failed add must leave the cached
    // sub-document in place, at the same address.
    EXPECT_FALSE(doc.Add("A", CJsonObject("{}")));
    EXPECT_EQ(&a, &doc["a"]);
    EXPECT_EQ(a.ToString(), "1");
}

TEST(JsonDocumentCache, IndexEdits) {
    const char* text = R"([{"a":1},{"b":2},{"c":3}])";
    struct Case {
        const char* name;
        std::function<bool(CJsonObject&)> op;
        const char* texts[4];  // doc[0..3] fetched again afterwards
        bool keeps[3];         // whether the first three sub-documents are the ones held before
    };
    // What an edit drops follows from the positions it changes. A prepend shifts all elements, so
    // nothing is kept. A delete shifts those behind it, so deleting index 1 keeps just index 0. A
    // replace moves nothing and drops its own index alone. Appends and a delete past the end keep
    // the first three. A negative index acts on element 0 and drops accordingly.
    const Case cases[] = {
        {"prepend",
         [](CJsonObject& d) { return d.AddAsFirst(0); },
         {"0", R"({"a":1})", R"({"b":2})", R"({"c":3})"},
         {false, false, false}},
        {"prepend document",
         [](CJsonObject& d) { return d.AddAsFirst(CJsonObject("[]")); },
         {"[]", R"({"a":1})", R"({"b":2})", R"({"c":3})"},
         {false, false, false}},
        {"delete middle",
         [](CJsonObject& d) { return d.Delete(1); },
         {R"({"a":1})", R"({"c":3})", "", ""},
         {true, false, false}},
        {"delete negative",
         [](CJsonObject& d) { return d.Delete(-1); },
         {R"({"b":2})", R"({"c":3})", "", ""},
         {false, false, false}},
        {"delete past end",
         [](CJsonObject& d) { return d.Delete(3); },
         {R"({"a":1})", R"({"b":2})", R"({"c":3})", ""},
         {true, true, true}},
        {"replace",
         [](CJsonObject& d) { return d.Replace(1, 9); },
         {R"({"a":1})", "9", R"({"c":3})", ""},
         {true, false, true}},
        {"replace negative",
         [](CJsonObject& d) { return d.Replace(-1, CJsonObject("[7]")); },
         {"[7]", R"({"b":2})", R"({"c":3})", ""},
         {false, true, true}},
        {"replace null",
         [](CJsonObject& d) { return d.ReplaceWithNull(2); },
         {R"({"a":1})", R"({"b":2})", "null", ""},
         {true, true, false}},
        {"append document",
         [](CJsonObject& d) { return d.Add(CJsonObject(R"({"d":4})")); },
         {R"({"a":1})", R"({"b":2})", R"({"c":3})", R"({"d":4})"},
         {true, true, true}},
        {"append scalar",
         [](CJsonObject& d) { return d.Add(4); },
         {R"({"a":1})", R"({"b":2})", R"({"c":3})", ""},
         {true, true, true}},
    };
    for (const Case& c : cases) {
        CJsonObject doc(text);
        CJsonObject* held[4];
        // Index 3 is past the end, so an empty sub-document is cached for it. Appending a document
        // drops that entry and doc[3] then shows the new element; appending a scalar leaves it, so
        // doc[3] still reads as empty although the array has four elements.
        for (unsigned i = 0; i < 4; ++i) held[i] = &doc[i];
        // Fills the cache one level further down, so that a stale chain below index 1 would be
        // noticed too.
        CJsonObject& inner = doc[1u]["b"];
        EXPECT_EQ(inner.ToString(), "2");
        ASSERT_TRUE(c.op(doc)) << c.name;
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(doc[i].ToString(), c.texts[i]) << c.name << " " << i;
        for (unsigned i = 0; i < 3; ++i) {
            // Addresses are compared just for sub-documents that must survive. A dropped one may
            // be rebuilt at the same address, so a difference can't be demanded.
            if (c.keeps[i]) {
                EXPECT_EQ(held[i], &doc[i]) << c.name << " " << i;
            }
        }
        // "b" is found at index 1 just when {"b":2} still stands there. After a prepend, for
        // example, index 1 holds {"a":1} and the text must be empty.
        EXPECT_EQ(doc[1u]("b"), std::string(c.texts[1]) == R"({"b":2})" ? "2" : "") << c.name;
    }
}

TEST(JsonDocumentCache, PrependThenIndexBorrowsTheNewFirst) {
    CJsonObject doc("[1,2]");
    EXPECT_EQ(doc[0u].ToString(), "1");
    EXPECT_TRUE(doc.AddAsFirst(0));
    EXPECT_EQ(doc[0u].ToString(), "0");
    // -1 stands for element 0, so the entry to drop is the one cached under index 0. If the cache
    // were cleared by the raw index, the next line would read the freed item.
    EXPECT_TRUE(doc.Replace(-1, 9));
    EXPECT_EQ(doc[0u].ToString(), "9");
    EXPECT_EQ(doc.ToString(), "[9,1,2]");
}

TEST(JsonDocumentCache, SubDocumentEditsReachTheParent) {
    CJsonObject doc(R"({"list":[{"k":1}],"obj":{"in":{"deep":true}}})");
    CJsonObject& list = doc["list"];
    // list borrows from doc and first borrows from list, so edits at any depth work on the one
    // tree that doc owns and appear in its text without being written back.
    CJsonObject& first = list[0u];
    EXPECT_TRUE(first.Replace("K", 2));
    EXPECT_TRUE(list.Add(CJsonObject(R"({"k":3})")));
    CJsonObject& deep = doc["obj"]["in"];
    EXPECT_TRUE(deep.Delete("deep"));
    EXPECT_TRUE(deep.Add("new", 1));
    EXPECT_EQ(doc.ToString(), R"({"list":[{"K":2},{"k":3}],"obj":{"in":{"new":1}}})");
    // Replacing an ancestor drops the whole chain below it.
    EXPECT_TRUE(doc.Replace("obj", 0));
    // "obj" is now the number 0. A key lookup on a scalar finds nothing and gives an empty
    // sub-document.
    EXPECT_EQ(doc["obj"]["in"].ToString(), "");
    EXPECT_TRUE(doc.Delete("list"));
    EXPECT_TRUE(doc["list"].IsEmpty());
    EXPECT_EQ(doc.ToString(), R"({"obj":0})");
}

TEST(JsonDocumentCache, AddingAndReplacingWithOwnParts) {
    CJsonObject doc(R"({"a":{"v":1}})");
    // The source borrows from the tree being edited, so the new member has to be a copy. The next
    // line replaces "a", and "b" keeps {"v":1}.
    EXPECT_TRUE(doc.Add("b", doc["a"]));
    EXPECT_TRUE(doc.Replace("a", doc["b"]["v"]));
    // The copy of doc is taken before the new member is linked in, so "c" holds "a" and "b" but no
    // "c" of its own.
    EXPECT_TRUE(doc.Add("c", doc));
    EXPECT_EQ(doc.ToString(), R"({"a":1,"b":{"v":1},"c":{"a":1,"b":{"v":1}}})");
    CJsonObject list("[[1]]");
    // The source is the very element that gets replaced, so it must be copied before the old one
    // is freed.
    EXPECT_TRUE(list.Replace(0, list[0u]));
    EXPECT_TRUE(list.AddAsFirst(list[0u]));
    // At this point the list is [[1],[1]], and that state is what gets appended as the third
    // element.
    EXPECT_TRUE(list.Add(list));
    EXPECT_EQ(list.ToString(), "[[1],[1],[[1],[1]]]");
}

// "x" and "X" give two sub-documents of one member. An edit made through one of them must drop
// what the other holds below the edited member, and move the other's key traversal off a member it
// frees; otherwise the other keeps borrowing freed items (AddressSanitizer reports the reads).
TEST(JsonDocumentCache, EditsThroughOneSpellingReachTheOthers) {
    const char* text = R"({"x":{"y":{"v":1},"z":2,"l":[{"a":1},{"b":2}]}})";
    struct Case {
        const char* name;
        std::function<bool(CJsonObject&)> op;  // applied to doc["x"]
        const char* y;                         // doc["X"]["y"] fetched again afterwards
        const char* l0;                        // doc["X"]["l"][0] fetched again afterwards
    };
    const Case cases[] = {
        {"delete key", [](CJsonObject& x) { return x.Delete("Y"); }, "", R"({"a":1})"},
        {"replace key", [](CJsonObject& x) { return x.Replace("y", 5); }, "5", R"({"a":1})"},
        {"replace key by document", [](CJsonObject& x) { return x.Replace("y", CJsonObject(R"({"w":3})")); },
         R"({"w":3})", R"({"a":1})"},
        {"replace key by null", [](CJsonObject& x) { return x.ReplaceWithNull("y"); }, "null", R"({"a":1})"},
        {"delete index", [](CJsonObject& x) { return x["l"].Delete(0); }, R"({"v":1})", R"({"b":2})"},
        {"delete negative index", [](CJsonObject& x) { return x["L"].Delete(-3); }, R"({"v":1})",
         R"({"b":2})"},
        {"replace index", [](CJsonObject& x) { return x["l"].Replace(0, 7); }, R"({"v":1})", "7"},
        {"replace index by document", [](CJsonObject& x) { return x["l"].Replace(-1, CJsonObject("[]")); },
         R"({"v":1})", "[]"},
        {"prepend", [](CJsonObject& x) { return x["l"].AddAsFirst(std::string("s")); }, R"({"v":1})",
         "\"s\""},
        {"deeper delete", [](CJsonObject& x) { return x["Y"].Delete("v"); }, "{}", R"({"a":1})"},
    };
    for (const Case& c : cases) {
        CJsonObject doc(text);
        CJsonObject& upper = doc["X"];
        // Fill the other spelling's caches two levels down before the edit.
        EXPECT_EQ(upper["y"]["v"].ToString(), "1") << c.name;
        EXPECT_EQ(upper["l"][0u]("a"), "1") << c.name;
        EXPECT_EQ(upper["l"][0u].ToString(), R"({"a":1})") << c.name;
        // The edit goes through "x", and the checks read through "X", whose caches were filled
        // before. Some operations use a third route, such as x["L"] or x["Y"], to reach deeper
        // spellings as well.
        ASSERT_TRUE(c.op(doc["x"])) << c.name;
        EXPECT_EQ(doc["X"]["y"].ToString(), c.y) << c.name;
        // "v" is present just while "y" is still {"v":1}. In the other cases the value cached
        // above has been freed and must not be reached again.
        EXPECT_EQ(doc["X"]["Y"]["v"].ToString(), std::string(c.y) == R"({"v":1})" ? "1" : "") << c.name;
        EXPECT_EQ(doc["X"]["l"][0u].ToString(), c.l0) << c.name;
        // Both spellings borrow the same member, so their texts must agree whatever the edit was.
        EXPECT_EQ(doc["x"].ToString(), doc["X"].ToString()) << c.name;
    }

    // The other spelling's traversal stands on "y" when "y" is deleted or replaced: a delete
    // starts that traversal over, a replace continues with the replacement.
    for (bool deleting : {true, false}) {
        CJsonObject doc(R"({"x":{"p":0,"y":1,"z":2}})");
        std::string key;
        ASSERT_TRUE(doc["X"].GetKey(key));
        // "p" has been returned and the traversal now rests on "y", the member the next step
        // frees.
        ASSERT_EQ(key, "p");
        ASSERT_TRUE(deleting ? doc["x"].Delete("y") : doc["x"].Replace("Y", 5));
        std::string seen;
        while (doc["X"].GetKey(key)) seen += key + ",";
        // After the delete the keys start again from the front, "p,z,". After the replace they go
        // on with the new member under its new spelling, "Y,z,".
        EXPECT_EQ(seen, deleting ? "p,z," : "Y,z,") << deleting;
    }
}

// The tree reads a key up to its first zero byte, so "A\0b" is one more spelling of "a": edits
// of "a" drop it, and edits through it reach the other spellings (AddressSanitizer reports a
// sub-document left borrowing a freed member).
TEST(JsonDocumentCache, KeysWithZeroBytesAreSpellingsOfTheirPrefix) {
    // The explicit length keeps the bytes after the zero; built from the literal alone, the string
    // would end at "A".
    const std::string zeroKey("A\0b", 3);
    const std::function<bool(CJsonObject&)> ops[] = {
        [](CJsonObject& d) { return d.Delete("a"); },
        [](CJsonObject& d) { return d.Replace("a", 5); },
        [](CJsonObject& d) { return d.Replace("a", CJsonObject("[]")); },
    };
    for (const auto& op : ops) {
        CJsonObject doc(R"({"a":{"v":1},"b":2})");
        // Caches the member and its "v" under the key with the zero byte before the edit is made
        // through plain "a".
        EXPECT_EQ(doc[zeroKey]["v"].ToString(), "1");
        ASSERT_TRUE(op(doc));
        EXPECT_EQ(doc[zeroKey]("v"), "");
        EXPECT_EQ(doc[zeroKey].ToString(), doc["a"].ToString());
    }
    CJsonObject doc(R"({"a":{"v":{"w":1}}})");
    CJsonObject& deep = doc["a"]["v"];
    EXPECT_EQ(deep("w"), "1");
    // Now the other direction: the edit goes through the key with the zero byte and has to drop
    // the "v" that doc["a"] has cached. deep must not be used after this.
    EXPECT_TRUE(doc[zeroKey].Delete("V"));
    EXPECT_TRUE(doc["a"]["v"].IsEmpty());
    EXPECT_EQ(doc.ToString(), R"({"a":{}})");
}

// ---- allocation failures inside the tree ----

struct CountingHooks {
    // Allocations still to be granted before one fails: 0 fails the next one, 2 grants two and
    // fails the third, and -1 grants them all.
    static inline long countdown = -1;
    static inline long failures = 0;
    // Blocks handed out and not yet released. The set belongs to the running fixture, which must
    // set this pointer before the hooks are used.
    static inline std::unordered_set<void*>* live = nullptr;
    static void* allocate(size_t n) {
        if (countdown == 0) {
            // Failing switches the countdown off, so one arming causes one failure and the
            // clean-up that follows gets its memory.
            countdown = -1;
            ++failures;
            return nullptr;
        }
        if (countdown > 0) --countdown;
        void* p = malloc(n);
        live->insert(p);
        return p;
    }
    static void release(void* p) {
        if (!p) return;
        live->erase(p);
        free(p);
    }
};

// Runs a test with the counting hooks installed and checks at the end that the tree gave back all
// its blocks. Documents must be built and destroyed inside the test body, so that each block is
// released through the hook that recorded it.
class JsonDocumentAllocation : public ::testing::Test {
protected:
    std::unordered_set<void*> live;
    void SetUp() override {
        // Set before the hooks are installed, because allocate and release go through this pointer
        // without checking it.
        CountingHooks::live = &live;
        cJSON_Hooks hooks{CountingHooks::allocate, CountingHooks::release};
        cJSON_InitHooks(&hooks);
    }
    void TearDown() override {
        // Null restores the default allocator, so later tests no longer touch this fixture's set,
        // which is about to be destroyed.
        cJSON_InitHooks(nullptr);
        EXPECT_TRUE(live.empty()) << live.size() << " tree allocations leaked";
    }
};

// Runs each operation over and over, failing its first allocation, then its second and so on,
// until a run gets through without a failure. This reaches the error paths of an operation without
// knowing how many allocations it makes.
TEST_F(JsonDocumentAllocation, EveryOperationFailsCleanly) {
    const std::string start = R"({"a":1,"list":[1,{"k":"v"}],"s":"text"})";
    struct Case {
        const char* name;
        std::function<bool(CJsonObject&)> op;
        const char* errorOnFailure;  // nullptr: no error text
    };
    const Case cases[] = {
        {"parse", [](CJsonObject& d) { return d.Parse(R"({"x":[1,2,{"y":"z"}]})"); },
         "prase json string error at "},
        {"add string", [](CJsonObject& d) { return d.Add("n", std::string("new")); }, nullptr},
        {"add int", [](CJsonObject& d) { return d.Add("n", 5); }, nullptr},
        {"add null", [](CJsonObject& d) { return d.AddNull("n"); }, nullptr},
        {"add document", [](CJsonObject& d) { return d.Add("n", CJsonObject(R"({"q":[1]})")); },
         "prase json string error at "},
        {"add sub object", [](CJsonObject& d) { return d.AddEmptySubObject("n"); },
         "create sub empty object error!"},
        {"add sub array", [](CJsonObject& d) { return d.AddEmptySubArray("n"); },
         "create sub empty array error!"},
        {"replace", [](CJsonObject& d) { return d.Replace("A", 2.5); }, nullptr},
        {"replace document", [](CJsonObject& d) { return d.Replace("s", CJsonObject("[true]")); },
         "prase json string error at "},
        {"append", [](CJsonObject& d) { return d["list"].Add(std::string("e")); }, nullptr},
        {"prepend", [](CJsonObject& d) { return d["list"].AddAsFirst(7ull); }, nullptr},
        {"replace element", [](CJsonObject& d) { return d["list"].Replace(1, false, false); }, nullptr},
        {"get document",
         [](CJsonObject& d) {
             // The target document lives inside the operation, so it is gone before the leak
             // check. Comparing the text makes an incomplete copy count as a failure.
             CJsonObject out;
             return d.Get("list", out) && out.ToString() == R"([1,{"k":"v"}])";
         },
         nullptr},
    };
    for (const Case& c : cases) {
        for (long n = 0;; ++n) {
            // The documents are built with every allocation granted, then the Nth one fails.
            CountingHooks::countdown = -1;
            // A fresh document for each n, so that a failure in one round can't affect the next.
            CJsonObject doc(start);
            std::string before = doc.ToString();
            // Building the document and printing it allocate as well, so the counters are set
            // after that and cover the operation alone.
            CountingHooks::failures = 0;
            CountingHooks::countdown = n;
            bool ok = c.op(doc);
            // Switched off before the checks, since printing the document below allocates through
            // the same hooks.
            CountingHooks::countdown = -1;
            bool failed = CountingHooks::failures > 0;
            if (failed && !ok) {
                // Apart from parse, an operation that reports failure must leave the document
                // exactly as it found it, with no half-added member.
                if (std::string(c.name) != "parse") {
                    EXPECT_EQ(doc.ToString(), before) << c.name << " " << n;
                }
                // A failed key copy reports no text; the other failures give their own.
                const std::string& error = doc.GetErrMsg();
                // rfind with position 0 tests whether the error starts with the expected text; a
                // parse error may have the unread input behind it.
                EXPECT_TRUE(error.empty() || (c.errorOnFailure && error.rfind(c.errorOnFailure, 0) == 0))
                    << c.name << " " << n << ": " << error;
            }
            // The operation finished with fewer than n + 1 allocations, so there is no further
            // failure point to try. With nothing refused it has to succeed.
            if (!failed) {
                EXPECT_TRUE(ok) << c.name;
                break;
            }
            // Ends the test if an operation keeps reaching its failure point, instead of looping
            // forever.
            ASSERT_LT(n, 1000) << c.name;
        }
        // The documents of the last round went out of scope with the loop body, so a block still
        // listed here was leaked by this case, which names the culprit more closely than the check
        // in TearDown.
        EXPECT_TRUE(live.empty()) << c.name;
    }
}

// The session library exports the tree's functions under their plain names and the document
// class, and nothing of the tree's internals.
TEST(JsonExports, LibraryExportsTreeAndDocument) {
    std::string path = zent::test::outDir() + "/libbusiness.so";
    // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
    // not at a later call. RTLD_LOCAL keeps its symbols out of the global scope, so the names must
    // be looked up through this handle.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* names[] = {
        "cJSON_InitHooks", "cJSON_Parse", "cJSON_Print", "cJSON_PrintUnformatted", "cJSON_Delete",
        "cJSON_GetErrorPtr", "cJSON_GetArraySize", "cJSON_GetArrayItem", "cJSON_GetObjectItem",
        "cJSON_CreateNull", "cJSON_CreateTrue", "cJSON_CreateFalse", "cJSON_CreateBool", "cJSON_CreateDouble",
        "cJSON_CreateInt", "cJSON_CreateString", "cJSON_CreateArray", "cJSON_CreateObject",
        "cJSON_CreateIntArray", "cJSON_CreateFloatArray", "cJSON_CreateDoubleArray",
        "cJSON_CreateStringArray", "cJSON_AddItemToArray", "cJSON_AddItemToArrayHead",
        "cJSON_AddItemToObject", "cJSON_AddItemReferenceToArray", "cJSON_AddItemReferenceToObject",
        "cJSON_DetachItemFromArray", "cJSON_DeleteItemFromArray", "cJSON_DetachItemFromObject",
        "cJSON_DeleteItemFromObject", "cJSON_ReplaceItemInArray", "cJSON_ReplaceItemInObject",
        // neb::CJsonObject::CJsonObject(const std::string&), ToString() const, the vtable
        "_ZN3neb11CJsonObjectC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
        "_ZNK3neb11CJsonObject8ToStringB5cxx11Ev", "_ZTVN3neb11CJsonObjectE"};
    for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // An internal helper, looked up by its mangled name, must not be found from outside.
    EXPECT_EQ(dlsym(lib, "_ZN14cjson_internal8freeTextEPv"), nullptr);
    using Parse = cJSON* (*)(const char*);
    using Print = char* (*)(cJSON*);
    using Delete = void (*)(cJSON*);
    // Calls go through the looked-up pointers, so the library's own copy of the tree runs and not
    // the one linked into this test.
    auto parse = reinterpret_cast<Parse>(dlsym(lib, "cJSON_Parse"));
    auto print = reinterpret_cast<Print>(dlsym(lib, "cJSON_PrintUnformatted"));
    auto release = reinterpret_cast<Delete>(dlsym(lib, "cJSON_Delete"));
    ASSERT_TRUE(parse && print && release);
    cJSON* tree = parse(R"({"tag":"app_info"})");
    char* text = print(tree);
    EXPECT_STREQ(text, R"({"tag":"app_info"})");
    // The printed text belongs to the caller. With the default hooks it comes from malloc, so free
    // is the matching release; the tree itself goes back through cJSON_Delete.
    free(text);
    release(tree);
    // The library stays loaded, as a host keeps it: what the session library sets up when it is
    // loaded lives for the life of the process.
}

}  // namespace
