// The host's value conversions: settings-file JSON into values, values into JSON output.
#include "lib/HostValue.h"

#include "lib/OutputFormat.h"
#include "platform/Text.h"

#include "json/JsonValue.h"
#include <gtest/gtest.h>
#include <string>

namespace
{
// One parameter row: the JSON text to parse, the host type the conversion must choose for it, and
// the JSON that ValueToJson must write back for that value.
struct SJsonCase
{
    const char* json;
    uint8_t type;
    const char* back; // the value written as JSON again
};

// The fixture adds nothing; it only binds SJsonCase as the parameter type that GetParam returns in
// the test below.
class HostJsonToValueTest : public testing::TestWithParam<SJsonCase>
{
};

std::string Json(HVALUE value)
{
    return ValueToJson(value)->StringifyNarrow();
}
} // namespace

TEST_P(HostJsonToValueTest, ConvertsScalarsByTheirKind)
{
    const SJsonCase& c = GetParam();
    JsonValue::Ptr json = JsonValue::Parse(std::string(c.json));
    ASSERT_TRUE(json);
    CHostValue value;
    // JsonToValue reports failure for arrays and objects, so the ASSERT stops a case before the
    // type check reads a value that was never filled.
    ASSERT_TRUE(JsonToValue(*json, value.Get()));
    EXPECT_EQ(hvGetType(value.Get()), c.type);
    EXPECT_EQ(Json(value.Get()), c.back);
}

// The integer rows mark the type boundaries. 2147483647 is the largest I32. 2147483648 moves to
// U32, and 4294967295 is the last U32. 4294967296, and -3000000000 (below the I32 range), fall
// back to R64. Booleans become I32 1 and 0, so they come back as numbers, not true/false. Escaped
// non-ASCII text is written back with upper-case hex digits.
INSTANTIATE_TEST_SUITE_P(Cases, HostJsonToValueTest,
                         testing::Values(SJsonCase{"1883", HV_I32, "1883"}, SJsonCase{"-5", HV_I32, "-5"},
                                         SJsonCase{"2147483647", HV_I32, "2147483647"},
                                         SJsonCase{"2147483648", HV_U32, "2147483648"},
                                         SJsonCase{"4294967295", HV_U32, "4294967295"},
                                         SJsonCase{"4294967296", HV_R64, "4294967296"},
                                         SJsonCase{"-3000000000", HV_R64, "-3000000000"},
                                         SJsonCase{"2.5", HV_R64, "2.5"}, SJsonCase{"true", HV_I32, "1"},
                                         SJsonCase{"false", HV_I32, "0"},
                                         SJsonCase{"\"abc\"", HV_STR, "\"abc\""},
                                         SJsonCase{"\"\\u00e9t\\u00e9\"", HV_STR, "\"\\u00E9t\\u00E9\""},
                                         SJsonCase{"null", HV_NULL, "null"}));

// Containers have no scalar form. The conversion must refuse them rather than turn them into text
// or a list.
TEST(HostValueTest, JsonContainersAreNotScalars)
{
    CHostValue value;
    EXPECT_FALSE(JsonToValue(*JsonValue::Parse(std::string("[1]")), value.Get()));
    EXPECT_FALSE(JsonToValue(*JsonValue::Parse(std::string("{}")), value.Get()));
}

// The two text parsers differ. TextToValue takes JSON numbers, booleans and quoted strings.
// NumberOrTextToValue takes only numbers. Everything else stays raw text in both, including null,
// an empty string, an array and "21,5" (a comma is not a decimal point).
TEST(HostValueTest, CommandLineTextTakesItsJsonMeaningOrStaysText)
{
    const struct
    {
        const char* text;
        uint8_t anyType;   // TextToValue
        uint8_t writeType; // NumberOrTextToValue
    } cases[] = {
        {"42", HV_I32, HV_I32},     {"4.5", HV_R64, HV_R64},       {"true", HV_I32, HV_STR},
        {"\"42\"", HV_STR, HV_STR}, {"127.0.0.1", HV_STR, HV_STR}, {"", HV_STR, HV_STR},
        {"[1,2]", HV_STR, HV_STR},  {"null", HV_STR, HV_STR},      {"21,5", HV_STR, HV_STR},
    };
    for (const auto& c : cases)
    {
        CHostValue any;
        CHostValue write;
        ASSERT_TRUE(TextToValue(c.text, any.Get())) << c.text;
        ASSERT_TRUE(NumberOrTextToValue(c.text, write.Get())) << c.text;
        EXPECT_EQ(hvGetType(any.Get()), c.anyType) << c.text;
        EXPECT_EQ(hvGetType(write.Get()), c.writeType) << c.text;
    }
    // The quoted input becomes the string 42 with its JSON quotes removed. If the quotes were kept
    // as part of the text, the output would carry escaped quotes inside the outer ones.
    CHostValue quoted;
    ASSERT_TRUE(TextToValue("\"42\"", quoted.Get()));
    EXPECT_EQ(Json(quoted.Get()), "\"42\"");
}

TEST(HostValueTest, ArraysListsNestedValuesAndTimesBecomeJson)
{
    CHostValue array;
    // Element 1 is never set, yet the JSON shows 0 there, so a new array's elements start at zero.
    // -2 is written as "-2", with no fractional part.
    ASSERT_TRUE(hvMakeArray(array.Get(), HV_R64, 3));
    hvSetElementR64(array.Get(), 0, 1.5);
    hvSetElementR64(array.Get(), 2, -2);
    EXPECT_EQ(Json(array.Get()), "[1.5,0,-2]");
    // An array's type name is its element type followed by "[]".
    EXPECT_EQ(ValueTypeName(array.Get()), "R64[]");

    CHostValue list;
    ASSERT_TRUE(hvMakeList(list.Get(), 2));
    CHostValue text;
    hvSetText(text.Get(), "a");
    hvListAppend(list.Get(), text.Get());
    // Appending an array to a list nests it whole: the list's JSON holds the inner array as one
    // element.
    hvListAppend(list.Get(), array.Get());
    EXPECT_EQ(Json(list.Get()), "[\"a\",[1.5,0,-2]]");
    EXPECT_EQ(ValueTypeName(list.Get()), "LIST");

    CHostValue nested;
    // A nested value is transparent in JSON, which shows only the inner text, but it keeps its own
    // type name, HVAL.
    ASSERT_TRUE(hvSetNestedValue(nested.Get(), text.Get()));
    EXPECT_EQ(Json(nested.Get()), "\"a\"");
    EXPECT_EQ(ValueTypeName(nested.Get()), "HVAL");

    CHostValue time;
    // The second field of TIME is read as milliseconds: 5 gives ".005" after the 1700000000
    // seconds.
    const TIME t{1700000000, 5};
    ASSERT_TRUE(hvSetTimeValue(time.Get(), &t));
    EXPECT_EQ(Json(time.Get()), "\"2023-11-14T22:13:20.005Z\"");

    CHostValue nan;
    // NaN has no JSON number form, so it is written as null.
    hvSetR64(nan.Get(), std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(Json(nan.Get()), "null");
    EXPECT_EQ(Json(nullptr), "null");
    EXPECT_EQ(ValueTypeName(nullptr), "null");
}

// Times are seconds since 1970 as a double, rounded to the nearest millisecond. 0.1234 gives .123.
// 0.9996 rounds up to a full second and carries into it: 20 becomes 21.000. Negative or infinite
// input gives an empty string.
TEST(HostValueTest, IsoTimesAreUtcWithMilliseconds)
{
    EXPECT_EQ(FormatIsoTime(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(FormatIsoTime(1700000000.1234), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(FormatIsoTime(1700000000.9996), "2023-11-14T22:13:21.000Z");
    EXPECT_EQ(FormatIsoTime(-1), "");
    EXPECT_EQ(FormatIsoTime(std::numeric_limits<double>::infinity()), "");
}

TEST(HostOutputTest, NotificationsCarryTagCallbackValueTypeQualityAndTime)
{
    CHostValue value;
    hvSetR64(value.Get(), 21.5);
    // The value's own timestamp wins over the last argument, 1.0. Its fraction .25 appears as
    // ".250".
    hvSetTimestamp(value.Get(), 1700000000.25);
    // The JSON line keeps a fixed key order. Quality 192 was never set on the value, so it is the
    // default for a fresh value.
    EXPECT_EQ(
        FormatNotification(EOutputFormat::Jsonl, "plant/temp", 3, value.Get(), 1.0),
        R"({"tag":"plant/temp","callback":3,"value":21.5,"type":"R64","quality":192,"time":"2023-11-14T22:13:20.250Z"})");
    // The text line is: time, two spaces, "tag = value", two spaces, then a bracket with type,
    // quality word and code, and "#" with the callback number.
    EXPECT_EQ(FormatNotification(EOutputFormat::Text, "plant/temp", 3, value.Get(), 1.0),
              "2023-11-14T22:13:20.250Z  plant/temp = 21.5  [R64, good 192, #3]");

    // A tag without a valid value: an empty bad value without timestamp shows the arrival.
    CHostValue bad;
    // Setting only the quality leaves no value and no timestamp. The fifth argument, 1700000000.0,
    // then supplies the time, and the value shows as null or "(no value)".
    hvSetQuality(bad.Get(), HV_QUALITY_BAD);
    EXPECT_EQ(
        FormatNotification(EOutputFormat::Jsonl, "t", 1, bad.Get(), 1700000000.0),
        R"({"tag":"t","callback":1,"value":null,"type":"null","quality":0,"time":"2023-11-14T22:13:20.000Z"})");
    EXPECT_EQ(FormatNotification(EOutputFormat::Text, "t", 1, bad.Get(), 1700000000.0),
              "2023-11-14T22:13:20.000Z  t = (no value)  [null, bad 0, #1]");
}

TEST(HostOutputTest, EventsAndResults)
{
    CHostValue event;
    // The event array holds four elements: element 0 comes out as eventType, 1 as source, 2 as
    // number and 3 as the event text. In text form the test expects type 2 to read "error" and
    // source -1 to read "framework".
    ASSERT_TRUE(hvMakeArray(event.Get(), HV_HVAL, 4));
    hvSetElementI32(event.Get(), 0, 2);
    hvSetElementI32(event.Get(), 1, -1);
    hvSetElementI32(event.Get(), 2, 5);
    hvSetElementText(event.Get(), 3, "Failed to connect physical layer!");
    hvSetTimestamp(event.Get(), 1700000000.0);
    EXPECT_EQ(
        FormatEvent(EOutputFormat::Jsonl, event.Get(), 0),
        R"({"event":"Failed to connect physical layer!","eventType":2,"source":-1,"number":5,"time":"2023-11-14T22:13:20.000Z"})");
    EXPECT_EQ(FormatEvent(EOutputFormat::Text, event.Get(), 0),
              "2023-11-14T22:13:20.000Z  event error (framework #5): Failed to connect physical layer!");

    CHostValue number;
    hvSetI32(number.Get(), 7);
    // The first argument becomes the key whose value is the second, here "status":"LOG". The
    // optional value argument adds "value".
    EXPECT_EQ(FormatResult(EOutputFormat::Jsonl, "status", "LOG", true, "ok", number.Get()),
              R"({"status":"LOG","ok":true,"message":"ok","value":7})");
    // Without a value, the text form is just "operation target: message".
    EXPECT_EQ(FormatResult(EOutputFormat::Text, "write", "a/b", false, "failed"), "write a/b: failed");
    // One quality code for each word the mapping can return.
    EXPECT_STREQ(QualityWord(192), "good");
    EXPECT_STREQ(QualityWord(0x44), "uncertain");
    EXPECT_STREQ(QualityWord(0x18), "bad");
}

TEST(HostOutputTest, DeliveredMessagesCarryTheirTopicAndRetainFlag)
{
    CHostValue value;
    hvSetText(value.Get(), "on");
    hvSetTimestamp(value.Get(), 1700000000.0);
    CHostValue topic;
    hvSetText(topic.Get(), "plant/a\\/b");
    CHostValue retain;
    hvSetI32(retain.Get(), 1);
    ASSERT_TRUE(hvSetProperty(value.Get(), kTopicProperty, topic.Get()));
    ASSERT_TRUE(hvSetProperty(value.Get(), kRetainProperty, retain.Get()));
    // A backslash before a slash stays escaped: only the slash loses its escape.
    EXPECT_EQ(FormatNotification(EOutputFormat::Jsonl, "plant/a", 1, value.Get(), 0),
              R"({"tag":"plant/a","callback":1,"value":"on","type":"STR","quality":192,)"
              R"("time":"2023-11-14T22:13:20.000Z","topic":"plant/a\\/b","retain":true})");
    EXPECT_EQ(FormatNotification(EOutputFormat::Text, "plant/a", 1, value.Get(), 0),
              R"(2023-11-14T22:13:20.000Z  plant/a = "on"  [STR, good 192, #1, topic plant/a\/b, retained])");

    // Setting the property again replaces it. With retain 0, JSON still carries "retain":false,
    // while the text view drops the "retained" mark.
    hvSetI32(retain.Get(), 0);
    ASSERT_TRUE(hvSetProperty(value.Get(), kRetainProperty, retain.Get()));
    EXPECT_NE(
        FormatNotification(EOutputFormat::Jsonl, "plant/a", 1, value.Get(), 0).find(R"("retain":false})"),
        std::string::npos);
    EXPECT_EQ(FormatNotification(EOutputFormat::Text, "plant/a", 1, value.Get(), 0).find("retained"),
              std::string::npos);
}

TEST(HostOutputTest, TextViewCutsLongTextsAndJsonlKeepsThem)
{
    const struct
    {
        std::string text;
        std::string shown;
    } cases[] = {
        {std::string(200, 'x'), "\"" + std::string(200, 'x') + "\""},
        {std::string(201, 'x'), "\"" + std::string(200, 'x') + "\"... (201 characters)"},
        // Characters, not bytes: a multi-byte character is never cut in half.
        {std::string(199, 'x') + "\xC3\xA9\xC3\xA9",
         "\"" + std::string(199, 'x') + "\\u00E9\"... (201 characters)"},
    };
    for (const auto& c : cases)
    {
        CHostValue value;
        hvSetText(value.Get(), c.text.c_str());
        hvSetTimestamp(value.Get(), 1700000000.0);
        EXPECT_EQ(FormatNotification(EOutputFormat::Text, "t", 1, value.Get(), 0),
                  "2023-11-14T22:13:20.000Z  t = " + c.shown + "  [STR, good 192, #1]");
        // The JSONL line is parsed back so that its value can be compared with the input; only the
        // text view shortens.
        const JsonValue::Ptr line =
            JsonValue::Parse(FormatNotification(EOutputFormat::Jsonl, "t", 1, value.Get(), 0));
        ASSERT_TRUE(line && line->Find(u"value"));
        // The parser returns UTF-16, so it is converted to UTF-8 before comparing with the
        // original bytes.
        EXPECT_EQ(Utf16ToUtf8(line->Find(u"value")->AsString()), c.text);
    }
}
