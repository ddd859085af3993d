// The JSON template: the decode walk over every shape of payload a device sends, the repeat
// mode, the publish walk, and decodes through one template on several threads at once.
#include "templates/TemplateJ.h"

#include "TemplateTestSupport.h"
#include "core/Value.h"
#include "templates/TimeConversion.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// Initialize is checked with a non-fatal EXPECT, so a test still receives the template when its
// text is refused and goes on to check how that template behaves. The caller owns the returned
// template.
std::unique_ptr<CMQTTTemplateJ> MakeTemplate(const CDriverLog& log, const std::string& text)
{
    auto made = std::make_unique<CMQTTTemplateJ>(log.Globals());
    EXPECT_EQ(made->Initialize(text), S_OK) << text;
    return made;
}

// Each value in this template is a keyword, except "kind", which is a plain literal that the
// payload must match. The decode cases below name V1 and V2 as element 0 and element 1, in that
// order, whatever order the payload's members come in.
const char* const kMeter =
    R"({"device":"DUMMY","ts":"TS_UNIX","values":{"t":"V1","h":"V2"},"q":"QL_BOOL","kind":"meter"})";

class JsonDecode : public ::testing::TestWithParam<SDecodeCase>
{
};

// The timestamp and quality checks run only after a successful decode. The elements are compared
// even when the decode fails, so the cases also fix what a failing decode leaves behind.
TEST_P(JsonDecode, FillsElementsTimestampAndQuality)
{
    const SDecodeCase& c = GetParam();
    CDriverLog log;
    auto tmpl = MakeTemplate(log, c.pattern);
    CValue value = CValue::Create();
    // The time is taken before the decode so that the kDecodeTime cases can require a timestamp no
    // earlier than this moment, with 1 ms of slack.
    const double before = hvNow();
    EXPECT_EQ(tmpl->ParseResponse(value.Get(), c.payload, c.filter, false), c.status);
    EXPECT_EQ(log.Lines(), c.log);
    EXPECT_EQ(Elements(value.Get()), c.elements);
    if (c.status != S_OK)
        return;
    if (c.timestamp == kDecodeTime)
        EXPECT_GE(Timestamp(value.Get()), before - 0.001);
    else
        EXPECT_DOUBLE_EQ(Timestamp(value.Get()), c.timestamp);
    EXPECT_EQ(hvGetQuality(value.Get()), c.quality);
}

// This is the expected log for cases that write no driver lines.
const std::vector<std::string> kNone;

// Each case lists: pattern, payload, filter, expected elements, timestamp, quality, status and log
// lines. Quality traced through QL_BOOL: true or any positive number gives 192, while false or 0
// gives 20. QL_OPC keeps the low byte: 448 has low byte 192, and 64 stays 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDecode,
    ::testing::Values(
        SDecodeCase{"NestedObjectInAnyMemberOrder",
                    kMeter,
                    R"({"kind":"meter","q":true,"values":{"h":55.5,"t":21},"ts":1700000000,"device":"d7"})",
                    "",
                    {"I32:21", "R32:55.5"},
                    1700000000,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"LiteralMismatchFails",
                    kMeter,
                    R"({"kind":"gas","q":true,"values":{"h":55.5,"t":21},"ts":1700000000})",
                    "",
                    {"I32:21", "R32:55.5"},
                    0,
                    0,
                    E_FAIL,
                    {"Error parsing value at ParseResponseObject!"}},
        SDecodeCase{"FilterTakesOneValueAndSkipsLiterals",
                    kMeter,
                    R"({"kind":"gas","q":false,"values":{"h":55.5,"t":21},"ts":1700000000})",
                    "V2",
                    {"R32:55.5", "empty"},
                    1700000000,
                    20,
                    S_OK,
                    kNone},
        SDecodeCase{"FilterNamingK7VALMakesItsDatumFail",
                    R"({"v":"K7VAL"})",
                    R"({"v":3})",
                    "K7VAL",
                    {"empty"},
                    0,
                    0,
                    E_FAIL,
                    {"Error parsing value at ParseResponseObject!"}},
        SDecodeCase{"EmptyPayloadArray",
                    R"(["K7VAL"])",
                    "[]",
                    "",
                    {"empty"},
                    0,
                    0,
                    E_POINTER,
                    {"NULL Pointers at ParseResponseArray!"}},
        SDecodeCase{"EmptyPayloadObject",
                    R"({"v":"K7VAL"})",
                    "{}",
                    "",
                    {"empty"},
                    0,
                    0,
                    E_POINTER,
                    {"NULL Pointers at ParseResponseObject!"}},
        SDecodeCase{"NestedEmptyArrayLogsEachLevel",
                    R"({"a":["K7VAL"]})",
                    R"({"a":[]})",
                    "",
                    {"empty"},
                    0,
                    0,
                    E_POINTER,
                    {"NULL Pointers at ParseResponseArray!", "Error parsing array at ParseResponseObject!"}},
        SDecodeCase{
            "RootKindsDiffer",
            R"({"v":"K7VAL"})",
            "[1]",
            "",
            {},
            0,
            0,
            E_FAIL,
            {"JSON Error: First object shall be a JSON Object starting with { or an Array starting with [, "
             "matching with the Template!"}},
        SDecodeCase{"PayloadNotJson",
                    R"({"v":"K7VAL"})",
                    "{\"v\":",
                    "",
                    {},
                    0,
                    0,
                    E_FAIL,
                    {"JSON Error: Failed parsing data"}},
        SDecodeCase{"AbsentValueMemberKeepsItsElement",
                    R"({"a":"V1","b":"V2"})",
                    R"({"b":5})",
                    "",
                    {"empty", "I32:5"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"AbsentNestedObjectKeepsAllItsElements",
                    R"({"o":{"a":"V1","b":"V2"},"c":"V3"})",
                    R"({"c":"x"})",
                    "",
                    {"empty", "empty", "STR:x"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"AbsentDummyAndQualityShiftNothing",
                    R"({"d":"DUMMY","q":"QL_BOOL","b":"V1"})",
                    R"({"b":5})",
                    "",
                    {"I32:5"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"ExtraMembersAndTrailingElementsIgnored",
                    R"({"a":["K7VAL","K7VAL"]})",
                    R"({"x":0,"a":[1,2,3],"a":[9,9]})",
                    "",
                    {"I32:1", "I32:2"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"NestedArrays",
                    R"([["K7VAL","K7VAL"],"K7VAL"])",
                    R"([[1,2],3])",
                    "",
                    {"I32:1", "I32:2", "I32:3"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"EveryScalarKind",
                    R"(["K7VAL","K7VAL","K7VAL","K7VAL","K7VAL","K7VAL"])",
                    R"([null,true,0.5,0.1,-7,"t\u00e9"])",
                    "",
                    {"empty", "U8:1", "R32:0.5", "R64:0.1", "I32:-7", "STR:t\xC3\xA9"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"ContainerDatumForAValue",
                    R"({"v":"K7VAL"})",
                    R"({"v":{"x":1}})",
                    "",
                    {"empty"},
                    0,
                    0,
                    E_FAIL,
                    {"JSON Error: type not expected!", "Error parsing value at ParseResponseObject!"}},
        SDecodeCase{"Windows1252BytesDecode",
                    R"({"u":"K7VAL"})",
                    "{\"u\":\"21\xB0"
                    "C\"}",
                    "",
                    {"STR:21\xC2\xB0"
                     "C"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        // Keys and texts compare by character, however they are written; lone surrogates
        // compare as themselves (\ud800 is no \udc00, though neither has a UTF-8 form).
        SDecodeCase{"EscapedKeysAndTextsCompareByCharacter",
                    R"({"\u0074":"V1","\ud800":"V2","n":"a\/b","s":"K7VAL"})",
                    R"({"\udc00":7,"t":4,"n":"a/b","s":"\u00e9\ud83d\ude00"})",
                    "",
                    {"I32:4", "empty", "STR:\xC3\xA9\xF0\x9F\x98\x80"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"RealLiteralNeverMatches",
                    R"({"k":1.5,"v":"K7VAL"})",
                    R"({"k":1.5,"v":1})",
                    "",
                    {"empty"},
                    0,
                    0,
                    E_FAIL,
                    {"Error parsing value at ParseResponseObject!"}},
        SDecodeCase{"LiteralsOfEachKindMatch",
                    R"(["a",3,true,null,"K7VAL"])",
                    R"(["a",3,true,null,8])",
                    "",
                    {"I32:8"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"UnixSecondsKeepMilliseconds",
                    R"({"t":"TS_UNIX"})",
                    R"({"t":1700000000.25})",
                    "",
                    {"empty"},
                    1700000000.25,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"UnixSecondsBeyondAnyTime",
                    R"({"t":"TS_UNIX"})",
                    R"({"t":1e300})",
                    "",
                    {"empty"},
                    0,
                    0,
                    E_FAIL,
                    {"Error parsing value at ParseResponseObject!"}},
        SDecodeCase{"UnixTextByAutomaticPatterns",
                    R"({"t":"TS_UNIX"})",
                    R"({"t":"2023/11/14 22:13:20"})",
                    "",
                    {"empty"},
                    1700000000,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"UnixDecimalTextAsPublished",
                    R"({"t":"TS_UNIX"})",
                    R"({"t":"1700000000"})",
                    "",
                    {"empty"},
                    1700000000,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{
            "Days1900", R"({"t":"TS_DAYS1900"})", R"({"t":25567})", "", {"empty"}, 0, 192, S_OK, kNone},
        SDecodeCase{"TextWithFormat",
                    R"~({"t":"TS_TEXT(%Y-%m-%dT%H:%M:%S)"})~",
                    R"({"t":"2023-11-14T22:13:20"})",
                    "",
                    {"empty"},
                    1700000000,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"ZoneOffsetSubtracted",
                    R"({"t":"TS_UNIX","z":"TS_UNIX_TZ_SECONDS-","v":"V1"})",
                    R"({"t":1700003600,"z":3600,"v":1})",
                    "V1",
                    {"I32:1"},
                    1700000000,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"ZoneOffsetAdded",
                    R"({"z":"TS_UNIX_TZ_SECONDS+","t":"TS_UNIX"})",
                    R"({"t":1699996400,"z":3600})",
                    "",
                    {"empty"},
                    1700000000,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"IndexTimestampAfterTheValues",
                    R"({"t":"IndexTS_TS_UNIX","v":"K7VAL"})",
                    R"({"t":1700000000,"v":7})",
                    "",
                    {"I32:7", "TIME:1700000000.000"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"IndexTimestampFromText",
                    R"~({"t":"IndexTS_TS_TEXT(%Y-%m-%d %H:%M:%S)","v":"K7VAL"})~",
                    R"({"v":7,"t":"2023-11-14 22:13:20"})",
                    "",
                    {"I32:7", "TIME:1700000000.000"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"UnreadableTimeTextFails",
                    R"~({"t":"TS_TEXT(%Y-%m-%d)"})~",
                    R"({"t":12})",
                    "",
                    {"empty"},
                    0,
                    0,
                    E_FAIL,
                    {"Error parsing value at ParseResponseObject!"}},
        SDecodeCase{"QualityBoolFalse",
                    R"({"q":"QL_BOOL"})",
                    R"({"q":false})",
                    "",
                    {"empty"},
                    kDecodeTime,
                    20,
                    S_OK,
                    kNone},
        SDecodeCase{"QualityBoolZero",
                    R"({"q":"QL_BOOL"})",
                    R"({"q":0})",
                    "",
                    {"empty"},
                    kDecodeTime,
                    20,
                    S_OK,
                    kNone},
        SDecodeCase{"QualityBoolPositive",
                    R"({"q":"QL_BOOL"})",
                    R"({"q":5})",
                    "",
                    {"empty"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"QualityOpcLowByte",
                    R"({"q":"QL_OPC"})",
                    R"({"q":448})",
                    "",
                    {"empty"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{
            "QualityOpc", R"({"q":"QL_OPC"})", R"({"q":64})", "", {"empty"}, kDecodeTime, 64, S_OK, kNone}),
    [](const ::testing::TestParamInfo<SDecodeCase>& info) { return std::string(info.param.name); });

// The final true asks for local time. The "+" marker adds the zone member: 1700000000 + 60 =
// 1700000060. The local bias, which LocalBias takes in milliseconds, is then subtracted from that
// sum.
TEST(JsonTemplate, LocalTimeZoneIsTakenOutOfThePayloadsTime)
{
    CDriverLog log;
    auto tmpl = MakeTemplate(log, R"({"t":"TS_UNIX","z":"TS_UNIX_TZ_SECONDS+"})");
    CValue value = CValue::Create();
    ASSERT_EQ(tmpl->ParseResponse(value.Get(), R"({"t":1700000000,"z":60})", "", true), S_OK);
    EXPECT_EQ(Timestamp(value.Get()), 1700000060 - LocalBias(int64_t(1700000060) * 1000));
}

// The value arrives as a one-element R64 array and is rebuilt into a two-element record. In the
// second decode, "a" is absent from the payload, so element 0 keeps the 1 from the first decode
// rather than being emptied.
TEST(JsonTemplate, ValueOfAnotherShapeIsMadeARecord)
{
    CDriverLog log;
    auto tmpl = MakeTemplate(log, R"({"a":"V1","b":"V2"})");
    CValue value = CValue::Create();
    hvMakeArray(value.Get(), HV_R64, 1); // as a write of a one-element array leaves it
    ASSERT_EQ(tmpl->ParseResponse(value.Get(), R"({"a":1,"b":2})", "", false), S_OK);
    EXPECT_EQ(Elements(value.Get()), (std::vector<std::string>{"I32:1", "I32:2"}));
    ASSERT_EQ(tmpl->ParseResponse(value.Get(), R"({"b":3})", "", false), S_OK);
    EXPECT_EQ(Elements(value.Get()), (std::vector<std::string>{"I32:1", "I32:3"}));
}

// After a failed Initialize, both the decode and the publish refuse to work. Each refusal adds
// "Invalid Template!" to the log.
TEST(JsonTemplate, RefusesATextThatIsNoJson)
{
    CDriverLog log;
    CMQTTTemplateJ tmpl(log.Globals());
    EXPECT_EQ(tmpl.Initialize(R"({"v":"K7VAL")"), E_FAIL);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"JSON Error: Failed parsing template"});
    CValue value = CValue::Create();
    EXPECT_EQ(tmpl.ParseResponse(value.Get(), R"({"v":1})", "", false), E_FAIL);
    std::string payload;
    EXPECT_EQ(tmpl.ParsePublish(value.Get(), payload), E_FAIL);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"JSON Error: Failed parsing template",
                                                     "Invalid Template!", "Invalid Template!"}));
}

// Only arrays still open at the Repeat marker count. In the second template, "a":[1] closes before
// "rows" begins, so only the two brackets of "rows" count, which gives 2. A template with no
// marker gives 0.
TEST(JsonTemplate, RepeatDepthCountsTheArraysOpenBeforeTheMarker)
{
    CDriverLog log;
    EXPECT_EQ(MakeTemplate(log, R"([Repeat_K7VAL{"v":"K7VAL"}])")->RepeatDepth(), 1);
    EXPECT_EQ(MakeTemplate(log, R"({"a":[1],"rows":[[Repeat_K7VAL{"v":"K7VAL"}]]})")->RepeatDepth(), 2);
    EXPECT_EQ(MakeTemplate(log, R"({"v":"K7VAL"})")->RepeatDepth(), 0);
}

// Holds one decoded list entry, in the same form as the single-value decode cases, so that whole
// lists can be compared with ==.
struct SRecord
{
    std::vector<std::string> elements;
    double timestamp;
    int quality;
    bool operator==(const SRecord&) const = default;
};

// Lets gtest print a mismatching record as its elements, followed by @timestamp and q plus the
// quality.
std::ostream& operator<<(std::ostream& out, const SRecord& r)
{
    out << "{";
    for (const std::string& e : r.elements)
        out << e << " ";
    return out << "@" << r.timestamp << " q" << r.quality << "}";
}

// Walks an HV_LIST with the position cursor that hvListFirst sets and hvListNext advances. The
// walk ends when a null entry comes back.
std::vector<SRecord> Records(HVALUE list)
{
    std::vector<SRecord> out;
    uintptr_t position = 0;
    for (HVALUE entry = hvListFirst(list, &position); entry; entry = hvListNext(list, &position))
        out.push_back({Elements(entry), Timestamp(entry), hvGetQuality(entry)});
    return out;
}

// A repeat template turns the value into a list with one entry per payload array element. Each
// entry takes its own time and its own element type: 1 becomes I32, 2.5 becomes R32 and "c"
// becomes STR. The member order inside each object does not matter.
TEST(JsonTemplate, RepeatingArrayGivesOneRecordPerElement)
{
    CDriverLog log;
    auto tmpl = MakeTemplate(log, R"([Repeat_K7VAL{"ts":"TS_UNIX","v":"K7VAL"}])");
    CValue value = CValue::Create();
    ASSERT_EQ(tmpl->ParseResponse(value.Get(), R"([{"ts":100,"v":1},{"ts":200,"v":2.5},{"v":"c","ts":300}])",
                                  "", false),
              S_OK);
    ASSERT_EQ(hvGetType(value.Get()), HV_LIST);
    EXPECT_EQ(Records(value.Get()),
              (std::vector<SRecord>{{{"I32:1"}, 100, 192}, {{"R32:2.5"}, 200, 192}, {{"STR:c"}, 300, 192}}));
    EXPECT_EQ(log.Lines(), kNone);
}

// Both "site" and the quality sit outside the repeated array. Their decoded values (north and 64)
// are copied into both records, while each record takes its own time and V2.
TEST(JsonTemplate, ValuesOutsideTheRepeatingArrayAppearInEveryRecord)
{
    CDriverLog log;
    auto tmpl =
        MakeTemplate(log, R"({"site":"V1","q":"QL_OPC","rows":[Repeat_K7VAL{"t":"TS_UNIX","v":"V2"}]})");
    CValue value = CValue::Create();
    ASSERT_EQ(tmpl->ParseResponse(value.Get(),
                                  R"({"site":"north","q":64,"rows":[{"t":10,"v":1},{"t":20,"v":2}]})", "",
                                  false),
              S_OK);
    EXPECT_EQ(Records(value.Get()),
              (std::vector<SRecord>{{{"STR:north", "I32:1"}, 10, 64}, {{"STR:north", "I32:2"}, 20, 64}}));
}

// The second row's "k" is "off" against the literal "on", so the whole decode fails. Each
// enclosing level logs its own line, innermost first. The first row's record is still in the list.
TEST(JsonTemplate, FailingRepetitionStopsTheDecode)
{
    CDriverLog log;
    auto tmpl = MakeTemplate(log, R"({"rows":[Repeat_K7VAL{"v":"K7VAL","k":"on"}]})");
    CValue value = CValue::Create();
    EXPECT_EQ(tmpl->ParseResponse(value.Get(), R"({"rows":[{"v":1,"k":"on"},{"v":2,"k":"off"}]})", "", false),
              E_FAIL);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Error parsing value at ParseResponseObject!",
                                                     "Error parsing object at ParseResponseArray!",
                                                     "Error parsing array at ParseResponseObject!"}));
    EXPECT_EQ(Records(value.Get()).size(), 1u);
}

TEST(JsonTemplate, TwoThreadsDecodeThroughOneTemplate)
{
    CDriverLog log;
    // Member "b" is never sent, so element 1 stays empty in every decode. The "-" marker subtracts
    // the zone member from "t".
    auto tmpl =
        MakeTemplate(log, R"({"t":"TS_UNIX","z":"TS_UNIX_TZ_SECONDS-","a":"V1","b":"V2","q":"QL_OPC"})");
    // Each thread's payloads carry a zone offset of their own that the decode takes out again.
    const auto payload = [](int i, int quality)
    {
        // Worked example: with i = 3 and quality 64, the offset is 64000, "t" is 65003 and "z" is
        // 64000. After the subtraction the timestamp should be 1003, that is 1000 + i, on either
        // thread.
        const int offset = quality * 1000;
        return "{\"t\":" + std::to_string(1000 + i + offset) + ",\"z\":" + std::to_string(offset) +
               ",\"a\":" + std::to_string(i) + ",\"q\":" + std::to_string(quality) + "}";
    };
    // The test passes when the helper counts no wrong decodes; "I32" is the element type the
    // helper is given.
    EXPECT_EQ(WrongDecodesOnTwoThreads(*tmpl, payload, "I32"), 0);
}

// --- Encode -----------------------------------------------------------------------------------

CValue Real(double x, uint32_t seconds = 1700000000, uint8_t quality = 192)
{
    // Builds a scalar R64 value with the given whole-second timestamp and quality, which is the
    // input the publish walk reads.
    CValue v = CValue::Create();
    hvSetR64(v.Get(), x);
    hvSetTimestamp(v.Get(), seconds);
    hvSetQuality(v.Get(), quality);
    return v;
}

TEST(JsonTemplate, PublishFillsTheKeywords)
{
    CDriverLog log;
    std::string payload;
    // With a scalar value, K7VAL publishes the number itself. TS_UNIX publishes the seconds as a
    // quoted text, and QL_OPC publishes the quality as a bare number.
    CValue value = Real(12.5);
    ASSERT_EQ(MakeTemplate(log, R"({"value":"K7VAL","time":"TS_UNIX","quality":"QL_OPC"})")
                  ->ParsePublish(value.Get(), payload),
              S_OK);
    EXPECT_EQ(payload, R"({"value":12.5,"time":"1700000000","quality":192})");

    // Quality 0 under QL_BOOL publishes false. The R64 3e9 is written as the whole number
    // 3000000000. DUMMY and the literal 7 are copied unchanged, and TS_TEXT formats the timestamp
    // with its pattern.
    CValue bad = Real(3e9, 1700000000, 0);
    ASSERT_EQ(MakeTemplate(log, R"~(["V1","QL_BOOL","DUMMY",7,"TS_TEXT(%Y-%m-%d)"])~")
                  ->ParsePublish(bad.Get(), payload),
              S_OK);
    EXPECT_EQ(payload, R"([3000000000,false,"DUMMY",7,"2023-11-14"])");

    // Vn publishes element n-1: V1 gives -4 and V3 gives element 2. K7VAL takes element 1, and its
    // slash is written escaped as \/. A U32 as large as 2147483647 is still written as a plain
    // integer.
    CValue array = CValue::Create();
    hvMakeArray(array.Get(), HV_HVAL, 3);
    hvSetElementI32(array.Get(), 0, -4);
    hvSetElementText(array.Get(), 1, "x/y");
    hvSetElementU32(array.Get(), 2, 2147483647);
    ASSERT_EQ(MakeTemplate(log, R"({"a":{"b":"V1"},"c":["K7VAL","V3"]})")->ParsePublish(array.Get(), payload),
              S_OK);
    EXPECT_EQ(payload, R"({"a":{"b":-4},"c":["x\/y",2147483647]})");
    EXPECT_EQ(log.Lines(), kNone);
}

// One publish failure case: its test name, the template text, and the driver lines expected in
// order.
struct SPublishFailure
{
    const char* name;
    std::string pattern;
    std::vector<std::string> log;
};

class JsonPublishFailure : public ::testing::TestWithParam<SPublishFailure>
{
};

TEST_P(JsonPublishFailure, LogsEachLevelAndPublishesNothing)
{
    const SPublishFailure& c = GetParam();
    CDriverLog log;
    auto tmpl = MakeTemplate(log, c.pattern);
    CValue value = CValue::Create();
    // Element 0 is a U32 above the int range, and element 1 holds a time. The cases below use
    // these two elements to make the publish walk fail in different ways.
    hvMakeArray(value.Get(), HV_HVAL, 2);
    hvSetElementU32(value.Get(), 0, 3000000000u);
    TIME t{5, 0};
    hvSetElementTime(value.Get(), 1, &t);
    // A failed publish must leave the caller's string as it was, so the test seeds it with a known
    // text.
    std::string payload = "untouched";
    EXPECT_LT(tmpl->ParsePublish(value.Get(), payload), 0);
    EXPECT_EQ(payload, "untouched");
    EXPECT_EQ(log.Lines(), c.log);
}

// "price" is neither a keyword nor something the walk can publish, so it fails at the innermost
// level. V3 points past the two elements. V1 fails because 3000000000 does not fit an int. In
// DeepNesting, the first object with only DUMMY in it passes, and the failure in "c" adds one line
// for each level it closes, innermost first.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonPublishFailure,
    ::testing::Values(
        SPublishFailure{"LiteralText",
                        R"({"v":"price"})",
                        {"ParseHVALUE error!", "Error parsing value at ParsePublishObject!"}},
        SPublishFailure{"NumberBeyondTheElements",
                        R"(["V3"])",
                        {"ParseHVALUE error!", "Error parsing value at ParsePublishArray!"}},
        SPublishFailure{"UnsignedBeyondInt",
                        R"(["DUMMY",["V1"],"V2"])",
                        {"Can\xB4t express 32-bit unsigned integer, please use float or double types",
                         "Error parsing value at ParsePublishArray!",
                         "Error parsing array at ParsePublishArray!"}},
        SPublishFailure{"DeepNesting",
                        R"({"o":{"skip":"DUMMY"},"x":{"a":"DUMMY","b":[{"c":"price"}]}})",
                        {"ParseHVALUE error!", "Error parsing value at ParsePublishObject!",
                         "Error parsing object at ParsePublishArray!",
                         "Error parsing array at ParsePublishObject!",
                         "Error parsing object at ParsePublishObject!"}},
        SPublishFailure{
            "RootNotAContainer",
            R"("K7VAL")",
            {"JSON Error: First object shall be a JSON Object starting with { or an Array starting "
             "with ["}}),
    [](const ::testing::TestParamInfo<SPublishFailure>& info) { return std::string(info.param.name); });

// A single time value, not an array, is published through K7VAL. Its type is refused, and the
// array level then adds its own line.
TEST(JsonTemplate, PublishOfAnUnsupportedElementType)
{
    CDriverLog log;
    CValue value = CValue::Create();
    TIME t{5, 0};
    hvSetTimeValue(value.Get(), &t);
    std::string payload;
    EXPECT_EQ(MakeTemplate(log, R"(["K7VAL"])")->ParsePublish(value.Get(), payload), E_FAIL);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"JSON Error: HVALUE type not supported",
                                                     "Error parsing value at ParsePublishArray!"}));
}
} // namespace
