/*
 * Checks JsonValue::Parse on narrow and UTF-16 text. Each parameterized suite runs a table of
 * inputs through Parse and compares the result with one of three things: the compact text
 * StringifyNarrow writes back, the numeric kind Parse chose, or the decoded UTF-16 code units.
 * Malformed input must give a null pointer, not a partial tree. Further tests cover member order
 * and duplicate keys in objects, names on array elements, and the kMaxDepth nesting limit, using
 * texts built by the Nested helper. The tests share no state; each one parses its own text.
 */
#include "json/JsonValue.h"
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace
{

// One accepted input and its expected compact rewrite. Whitespace, the letter case of the literal
// words, escapes and number spelling all collapse to one canonical form.
struct Accepted
{
    std::string text;
    std::string compact; // the same document written back at depth 0
};

class JsonAccepts : public testing::TestWithParam<Accepted>
{
};

// The root is not a member of any object, so besides the rewrite its name must be empty.
TEST_P(JsonAccepts, ParsesAndWritesCompactText)
{
    const JsonValue::Ptr root = JsonValue::Parse(GetParam().text);
    ASSERT_NE(root, nullptr) << GetParam().text;
    EXPECT_EQ(root->StringifyNarrow(), GetParam().compact);
    EXPECT_TRUE(root->Name().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, JsonAccepts,
    testing::Values(Accepted{"  {\"a\":1}  ", "{\"a\":1}"}, Accepted{" \r\n\t[ 1 ,\t2 ]\n", "[1,2]"},
                    Accepted{"TRUE", "true"}, Accepted{"False", "false"}, Accepted{"NULL", "null"},
                    Accepted{"[tRuE,fAlSe,nUlL]", "[true,false,null]"}, Accepted{"[]", "[]"},
                    Accepted{"{}", "{}"}, Accepted{"[ ]", "[]"}, Accepted{"{ }", "{}"},
                    Accepted{"\"\"", "\"\""}, Accepted{"{\"k\":1,\"k\":2}", "{\"k\":1,\"k\":2}"},
                    Accepted{"{\"a\":[1,{\"b\":[]}],\"c\":{\"d\":\"e\"}}",
                             "{\"a\":[1,{\"b\":[]}],\"c\":{\"d\":\"e\"}}"},
                    Accepted{"{ \"a\" : 1 , \"b\" : [ true ] }", "{\"a\":1,\"b\":[true]}"},
                    Accepted{"\"\\u00e9\"", "\"\\u00E9\""}, Accepted{"\"a/b\"", "\"a\\/b\""},
                    Accepted{"\"a\tb\"", "\"a\\tb\""}, Accepted{"1.0", "1"}, Accepted{"1.5", "1.5"},
                    Accepted{"0.1", "0.1"}, Accepted{"-0", "0"}, Accepted{"1e10", "1e+10"},
                    Accepted{"2147483648", "2147483648"}, Accepted{"-2147483648", "-2147483648"},
                    Accepted{"0.30000000000000004", "0.30000000000000004"},
                    Accepted{"1700000000123456", "1700000000123456"}, Accepted{"1e400", "null"},
                    Accepted{"{\"\":0}", "{\"\":0}"},
                    Accepted{"\"caf\xC3\xA9 \xE2\x82\xAC\"", "\"caf\\u00E9 \\u20AC\""}));

// Each malformed text must make Parse return nullptr.
class JsonRejects : public testing::TestWithParam<std::string>
{
};

TEST_P(JsonRejects, FailsWithoutAResult)
{
    EXPECT_EQ(JsonValue::Parse(GetParam()), nullptr) << GetParam();
}

// The cases are grouped by the rule they break. These are: content after the one document,
// unbalanced containers or misplaced commas, unquoted keys, numbers outside the JSON grammar,
// truncated or run-on words, raw control characters or bad escapes inside strings, and truncated
// or invalid UTF-8. The string with the embedded NUL is built with an explicit length of 5 so that
// the zero byte stays in the text.
INSTANTIATE_TEST_SUITE_P(Malformed, JsonRejects,
                         testing::Values(
                             // no document, or more than one
                             "", "   \r\n\t", "{\"a\":1} x", "{}{}", "[1]]", "1 2",
                             // containers
                             "[", "]", "{", "}", "[1,]", "{\"a\":1,}", "[,1]", "[1 2]", "[1,", "[1",
                             "{\"a\":1", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{\"a\"", "{\"a\":1 \"b\":2}",
                             "{,}",
                             // keys must be quoted strings
                             "{a:1}", "{'a':1}", "{xa\":1}", "{1:1}", "{null:1}",
                             // numbers
                             "[01]", "012", "-01", "-", "-a", "1.", "1.e5", ".5", "+1", "1e", "1e+", "1E-",
                             "0x10", "1.5.2", "--1", "Infinity", "NaN",
                             // words
                             "nul", "tru", "fals", "nullx", "[nullx]", "truefalse", "undefined",
                             // strings
                             "\"abc", "\"a\nb\"", "\"a\rb\"", std::string("\"a\0b\"", 5), "\"\x01\"",
                             "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\U0041\"", "\"\\\"", "\"\\", "'a'",
                             // ill-formed UTF-8 in the narrow text
                             "\"\xFF\"", "\"\xC3\"", "\"\xC3(\"", "[\"ok\",\"\xE2\x82\"]"));

// Pairs a number's text with the kind Parse should choose and the value expected from NumberValue.
struct NumberCase
{
    std::string text;
    JsonKind kind;
    double value;
};

class JsonNumbers : public testing::TestWithParam<NumberCase>
{
};

// The kind must be the narrowest that holds the value exactly: Int for integral values from
// -2147483647 to 2147483647, Float when a float holds the value exactly or it is infinite, and
// Double otherwise. The typed accessor for that kind must agree with NumberValue.
TEST_P(JsonNumbers, TakeTheNarrowestExactKind)
{
    const NumberCase& c = GetParam();
    const JsonValue::Ptr number = JsonValue::Parse(c.text);
    ASSERT_NE(number, nullptr) << c.text;
    EXPECT_EQ(number->Kind(), c.kind) << c.text;
    EXPECT_TRUE(number->IsNumber());
    EXPECT_EQ(number->NumberValue(), c.value) << c.text;
    // Each kind has its own accessor; the default branch covers Double.
    switch (c.kind)
    {
    case JsonKind::Int:
        EXPECT_EQ(number->AsInt(), static_cast<int32_t>(c.value));
        break;
    case JsonKind::Float:
        EXPECT_EQ(number->AsFloat(), static_cast<float>(c.value));
        break;
    default:
        EXPECT_EQ(number->AsDouble(), c.value);
        break;
    }
}

// Expected value for numbers whose magnitude is past the double range.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Worked cases: "2.5e+1" is 25, so it is an Int. "-2147483648" is outside the Int range these
// cases use, but 2^31 is exact in a float, so it is a Float. "2147483649" needs 32 significant
// bits, more than a float's 24, so it is a Double. "0.1" has no exact binary form and is also a
// Double. Overflowing exponents give infinity as a Float, while "1e-400" underflows to zero and
// becomes an Int. The last case has a tiny mantissa, yet multiplied by 1e400 it is still past the
// double range.
INSTANTIATE_TEST_SUITE_P(
    Kinds, JsonNumbers,
    testing::Values(NumberCase{"7", JsonKind::Int, 7}, NumberCase{"-0", JsonKind::Int, 0},
                    NumberCase{"-0.0e5", JsonKind::Int, 0}, NumberCase{"0", JsonKind::Int, 0},
                    NumberCase{"1.0", JsonKind::Int, 1}, NumberCase{"1E2", JsonKind::Int, 100},
                    NumberCase{"2.5e+1", JsonKind::Int, 25}, NumberCase{"-42", JsonKind::Int, -42},
                    NumberCase{"2147483647", JsonKind::Int, 2147483647},
                    NumberCase{"-2147483647", JsonKind::Int, -2147483647},
                    NumberCase{"2147483648", JsonKind::Float, 2147483648.0},
                    NumberCase{"-2147483648", JsonKind::Float, -2147483648.0},
                    NumberCase{"2147483649", JsonKind::Double, 2147483649.0},
                    NumberCase{"0.5", JsonKind::Float, 0.5}, NumberCase{"1.5", JsonKind::Float, 1.5},
                    NumberCase{"-0.25", JsonKind::Float, -0.25}, NumberCase{"1e10", JsonKind::Float, 1e10},
                    NumberCase{"0.1", JsonKind::Double, 0.1}, NumberCase{"1e-2", JsonKind::Double, 0.01},
                    NumberCase{"21.7", JsonKind::Double, 21.7},
                    NumberCase{"1700000000.25", JsonKind::Double, 1700000000.25},
                    NumberCase{"1.7976931348623157e308", JsonKind::Double, 1.7976931348623157e308},
                    NumberCase{"1e400", JsonKind::Float, kInf}, NumberCase{"-1e400", JsonKind::Float, -kInf},
                    NumberCase{"123456789e99999999999999999999", JsonKind::Float, kInf},
                    NumberCase{"1e-400", JsonKind::Int, 0}, NumberCase{"-0.000001e-99999", JsonKind::Int, 0},
                    NumberCase{"0.0000000000000000000000000000000000000000000000000001e400", JsonKind::Float,
                               kInf}));

TEST(JsonNumbers, DigitsBeyondDoublePrecisionRoundCorrectly)
{
    // Decimal digits accumulated one by one drift; the parser rounds the whole token once.
    const JsonValue::Ptr value = JsonValue::Parse("[0.3, 0.7, 123.456, 9007199254740993]");
    ASSERT_NE(value, nullptr);
    // Equality is exact, against the literal as the compiler rounds it, so an error of even one
    // unit in the last place fails.
    EXPECT_EQ(value->At(0)->NumberValue(), 0.3);
    EXPECT_EQ(value->At(1)->NumberValue(), 0.7);
    EXPECT_EQ(value->At(2)->NumberValue(), 123.456);
    // 2^53 + 1 lies halfway between two doubles and rounds to the even one.
    EXPECT_EQ(value->At(3)->NumberValue(), 9007199254740992.0);
}

// Input text and the UTF-16 code units it must decode to.
struct StringCase
{
    std::string text;
    std::u16string value;
};

class JsonStrings : public testing::TestWithParam<StringCase>
{
};

// AsString yields UTF-16 code units, so a character above U+FFFF shows up as a surrogate pair.
TEST_P(JsonStrings, DecodeToCodeUnits)
{
    const JsonValue::Ptr value = JsonValue::Parse(GetParam().text);
    ASSERT_NE(value, nullptr) << GetParam().text;
    ASSERT_EQ(value->Kind(), JsonKind::String);
    EXPECT_EQ(value->AsString(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Escapes, JsonStrings,
                         testing::Values(StringCase{"\"plain text\"", u"plain text"},
                                         StringCase{"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", u"\"/\\\b\f\n\r\t"},
                                         StringCase{"\"\\u00e9\\u00C9\"", u"\u00e9\u00c9"},
                                         StringCase{"\"\\u0000\"", std::u16string(1, 0)},
                                         StringCase{"\"\\uD83D\\uDE00\"", u"\U0001F600"},
                                         StringCase{"\"\xF0\x9F\x98\x80\"", u"\U0001F600"},
                                         StringCase{"\"\\uD800x\"", std::u16string{0xD800, u'x'}},
                                         StringCase{"\"\\uDE00\\uD83D\"", std::u16string{0xDE00, 0xD83D}},
                                         StringCase{"\"tab\there\"", u"tab\there"},
                                         StringCase{"\"\x7F\"", u"\x7F"},
                                         StringCase{"\"\xC3\xA9\"", u"\u00e9"}));

TEST(JsonParse, WideTextSkipsTheNarrowConversion)
{
    const JsonValue::Ptr value = JsonValue::Parse(std::u16string_view(u"{\"\u00e9\":\"\U0001F600\"}"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->StringifyNarrow(), "{\"\\u00E9\":\"\\uD83D\\uDE00\"}");
}

// Members keep their text order, and duplicate keys stay as separate children reached by index
// through At. Name gives each member's key and AsInt its value, here 1 to 4.
TEST(JsonParse, ObjectMembersKeepTextOrderAndDuplicates)
{
    const JsonValue::Ptr root = JsonValue::Parse("{\"z\":1,\"a\":2,\"k\":3,\"k\":4}");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->Kind(), JsonKind::Object);
    ASSERT_EQ(root->Count(), 4u);
    const char16_t* const names[] = {u"z", u"a", u"k", u"k"};
    for (size_t i = 0; i < root->Count(); ++i)
    {
        EXPECT_EQ(root->At(i)->Name(), names[i]);
        EXPECT_EQ(root->At(i)->AsInt(), static_cast<int32_t>(i + 1));
    }
    // Lookups search from the first member, so the first of two equal keys wins.
    EXPECT_EQ(root->Find(u"k")->AsInt(), 3);
}

// The array's element has an empty name, while the object inside it names its own member "b".
TEST(JsonParse, ArrayElementsHaveNoName)
{
    const JsonValue::Ptr root = JsonValue::Parse("{\"a\":[{\"b\":1}]}");
    ASSERT_NE(root, nullptr);
    const JsonValue* array = root->Find(u"a");
    ASSERT_NE(array, nullptr);
    EXPECT_TRUE(array->At(0)->Name().empty());
    EXPECT_EQ(array->At(0)->Find(u"b")->Name(), u"b");
}

// Builds depth copies of open, a single 0, then depth copies of close. With "[" and "]" and a
// depth of 2 this gives "[[0]]"; a depth of 0 gives just "0".
std::string Nested(unsigned depth, const std::string& open, const std::string& close)
{
    std::string text;
    for (unsigned i = 0; i < depth; ++i)
        text += open;
    text += "0";
    for (unsigned i = 0; i < depth; ++i)
        text += close;
    return text;
}

// Arrays and objects are both accepted up to exactly kMaxDepth levels and refused one level past
// it. A depth far beyond the limit must also just return nullptr.
TEST(JsonParse, NestingIsLimited)
{
    struct Case
    {
        unsigned depth;
        bool accepted;
    };
    for (const Case c : {Case{1, true}, Case{JsonValue::kMaxDepth, true},
                         Case{JsonValue::kMaxDepth + 1, false}, Case{200000, false}})
    {
        EXPECT_EQ(JsonValue::Parse(Nested(c.depth, "[", "]")) != nullptr, c.accepted) << c.depth;
        EXPECT_EQ(JsonValue::Parse(Nested(c.depth, "{\"k\":", "}")) != nullptr, c.accepted) << c.depth;
    }
    // Arrays and objects count alike.
    EXPECT_NE(JsonValue::Parse(Nested(JsonValue::kMaxDepth / 2, "[{\"k\":", "}]")), nullptr);
    // Each repetition opens two levels, one array and one object. The trailing x shows the deep
    // text is still checked to its end, and one extra outer array pushes it past the limit.
    EXPECT_EQ(JsonValue::Parse(Nested(JsonValue::kMaxDepth / 2, "[{\"k\":", "}]") + "x"), nullptr);
    EXPECT_EQ(JsonValue::Parse("[" + Nested(JsonValue::kMaxDepth / 2, "[{\"k\":", "}]") + "]"), nullptr);
}

// Unterminated input must end in nullptr however deep it goes, for arrays and objects alike.
TEST(JsonParse, HostileDeepPayloadWithoutClosingFailsCleanly)
{
    EXPECT_EQ(JsonValue::Parse(std::string(1'000'000, '[')), nullptr);
    EXPECT_EQ(JsonValue::Parse(std::string(1'000'000, '{')), nullptr);
}

} // namespace
