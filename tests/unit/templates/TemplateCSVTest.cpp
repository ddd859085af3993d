// The CSV template: fields paired by position in both directions, its keyword rules, and
// every line it logs.
#include "templates/TemplateCSV.h"

#include "TemplateTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// Each parameter is one decode case, given in order as name, template, payload, filter, expected
// elements, time, quality, result and log lines.
class CsvDecode : public ::testing::TestWithParam<SDecodeCase>
{
};

// ExpectDecode checks every expectation a case carries against the template's decode.
TEST_P(CsvDecode, FillsElementsTimestampAndQuality)
{
    ExpectDecode<CMQTTTemplateCSV>(GetParam());
}

// Expected log lines for cases that log nothing.
const std::vector<std::string> kNone;
// Expected time for cases whose payload gives 2023-11-14 22:13:20 or 1700000000.
constexpr double kNov14 = 1700000000; // 2023-11-14 22:13:20 UTC

// The cases pin down these rules. Fields split on ';' and pair with keywords by position, and a
// decimal comma reads 55,5 as 55.5. Vn must be upper case; K7VAL, QL_OPC, QL_BOOL and TS_UNIX
// match in any case, but TS_TEXT only in upper case. Other words are literals and are skipped.
// QL_BOOL gives 192 for TRUE and 0 otherwise. QL_OPC takes a leading number's low byte (-1 gives
// 255) and 0 when there is none. A filter takes the Vn it names plus K7VAL, and naming K7VAL alone
// takes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvDecode,
    ::testing::Values(
        SDecodeCase{"TimeValuesAndQuality",
                    "TS_TEXT(%Y-%m-%d %H:%M:%S);V1;V2;QL_OPC",
                    "2023-11-14 22:13:20;21;55,5;192",
                    "",
                    {"U32:21", "R64:55.5"},
                    kNov14,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"ExtraPayloadFieldsIgnored",
                    "V1;V2",
                    "1;2;3;x",
                    "",
                    {"U32:1", "U32:2"},
                    kDecodeTime,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"MissingPayloadFieldsNotLookedAt",
                    "V1;V2;QL_OPC",
                    "1",
                    "",
                    {"U32:1", "empty"},
                    kDecodeTime,
                    kUntouchedQuality,
                    S_OK,
                    kNone},
        SDecodeCase{"EmptyFieldsKeepTheirPlace",
                    "V1;;V2",
                    "1;;2",
                    "",
                    {"U32:1", "U32:2"},
                    kDecodeTime,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"EmptyValueFieldFails",
                    "V1;V2",
                    "1;",
                    "",
                    {"U32:1", "empty"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"Failed conversion of "}},
        SDecodeCase{"K7valInAnyCaseVnExactly",
                    "k7val;v1;V1",
                    "a;b;c",
                    "",
                    {"STR:a", "STR:c"},
                    kDecodeTime,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"LiteralsNeitherStoredNorCompared",
                    "site;V1;kind",
                    "north;5;gas",
                    "",
                    {"U32:5"},
                    kDecodeTime,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"FilterTakesItsVnAndK7val",
                    "V1;V2;K7VAL",
                    "1;2;3",
                    "v2",
                    {"U32:2", "U32:3", "empty"},
                    kDecodeTime,
                    kUntouchedQuality,
                    S_OK,
                    kNone},
        SDecodeCase{"FilterNamingNoVnTakesNothing",
                    "V1;K7VAL",
                    "1;2",
                    "K7VAL",
                    {"empty", "empty"},
                    kDecodeTime,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{
            "QualityBoolTrueInAnyCase", "QL_BOOL", "TRUE", "", {"empty"}, kDecodeTime, 192, S_OK, kNone},
        SDecodeCase{"QualityBoolOneIsBad", "ql_bool", "1", "", {"empty"}, kDecodeTime, 0, S_OK, kNone},
        SDecodeCase{"QualityOpcWithoutNumber", "QL_OPC", "abc", "", {"empty"}, kDecodeTime, 0, S_OK, kNone},
        SDecodeCase{
            "QualityOpcLeadingNumber", "qL_oPc", " 64 good", "", {"empty"}, kDecodeTime, 64, S_OK, kNone},
        SDecodeCase{"QualityOpcLowByte", "QL_OPC", "-1", "", {"empty"}, kDecodeTime, 255, S_OK, kNone},
        SDecodeCase{"UnixSeconds", "ts_unix;V1", "1700000000;1", "", {"U32:1"}, kNov14, 7, S_OK, kNone},
        SDecodeCase{"UnixSecondsNotANumber",
                    "TS_UNIX;V1",
                    "abc;1",
                    "",
                    {"empty"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"Failed conversion of Unix Time!", "Failed parsing date abc"}},
        SDecodeCase{"TextTimeByTheAutomaticPatterns",
                    "TS_TEXT;V1",
                    "2023/11/14 22:13:20;1",
                    "",
                    {"U32:1"},
                    kNov14,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"TextTimeBeforeAnyTimestamp",
                    "TS_TEXT(%Y-%m-%d);QL_OPC",
                    "1969-01-01;64",
                    "",
                    {"empty"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"Cannot convert TIMEX to TIME - 1969-01-01", "Failed parsing date 1969-01-01"}},
        SDecodeCase{"TextTimeKeywordIsCaseSensitive",
                    "ts_text(%Y);V1",
                    "2023;1",
                    "",
                    {"U32:1"},
                    kDecodeTime,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"EmptyTemplateAndPayload", "", "", "", {"empty"}, kDecodeTime, 7, S_OK, kNone}),
    [](const ::testing::TestParamInfo<SDecodeCase>& info) { return std::string(info.param.name); });

TEST(CsvTemplate, PublishWritesOneFieldPerKeyword)
{
    CDriverLog log;
    const auto publish = [&](const std::string& pattern, HVALUE value)
    { return PublishedThrough<CMQTTTemplateCSV>(log, pattern, value); };
    // A value stamped 1700000000 with quality 192, which the TS_TEXT, QL_OPC and QL_BOOL fields
    // below print.
    CValue real = Written(1700000000, 192);
    hvSetR64(real.Get(), 12.5);
    EXPECT_EQ(publish("K7VAL;K7VAL", real.Get()), "12.500000;12.500000");
    // Each field is joined with ';', literal words such as site are left out entirely rather than
    // written empty, and quality 192 prints as true.
    EXPECT_EQ(publish("TS_TEXT(%Y-%m-%d);site;qL_oPc;QL_BOOL;k7val", real.Get()),
              "2023-11-14;192;true;12.500000");

    // With quality 64, QL_BOOL writes false where 192 gave true.
    CValue array = Written(1700000000, 64);
    hvMakeArray(array.Get(), HV_HVAL, 3);
    hvSetElementI32(array.Get(), 0, -4);
    hvSetElementText(array.Get(), 1, "x y");
    // 3000000000 lies above the I32 range and must print as unsigned.
    hvSetElementU32(array.Get(), 2, 3000000000u);
    // The n of Vn is the element's position here; beyond the elements a field gives nothing.
    EXPECT_EQ(publish("V3;V2;V1;V4;QL_BOOL", array.Get()), "3000000000;x y;-4;false");
    // A time format that cannot be written leaves its field empty.
    EXPECT_EQ(publish("TS_TEXT;V1", array.Get()), ";-4");
    // The one log is shared by every publish above, so the empty TS_TEXT format was the only thing
    // logged.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error: TS_TEXT format is empty!"});
}

TEST(CsvTemplate, PublishWithNothingToWriteFails)
{
    // A value holding only a time, which K7VAL cannot write.
    CValue time = Written(1700000000, 192);
    TIME t{5, 0};
    hvSetTimeValue(time.Get(), &t);
    CValue empty = Written(1700000000, 192);
    struct SCase
    {
        const char* pattern;
        HVALUE value;
        const char* line;
    };
    // Every case leaves nothing to write: an empty pattern, only literals, a Vn on a value that is
    // not an array, K7VAL of an empty value, or K7VAL of a time value. The last fails with its own
    // message even after a quality field.
    const SCase cases[] = {{"", time.Get(), "CSV Parse: No valid Entry Found "},
                           {"site;kind", time.Get(), "CSV Parse: No valid Entry Found "},
                           {"V2", time.Get(), "CSV Parse: No valid Entry Found "},
                           {"K7VAL", empty.Get(), "CSV Parse: No valid Entry Found "},
                           {"QL_OPC;K7VAL", time.Get(), "CSV Parse: Usnupported HVALUE format!"}};
    for (const SCase& c : cases)
    {
        CDriverLog log;
        // A fresh log and template for each case, so each case expects exactly its one line.
        CMQTTTemplateCSV tmpl(log.Globals());
        ASSERT_EQ(tmpl.Initialize(c.pattern), S_OK);
        std::string payload = "untouched";
        EXPECT_EQ(tmpl.ParsePublish(c.value, payload), E_FAIL) << c.pattern;
        // On failure the payload string is left as it was.
        EXPECT_EQ(payload, "untouched");
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line}) << c.pattern;
    }
}

TEST(CsvTemplate, TwoThreadsDecodeThroughOneTemplate)
{
    CDriverLog log;
    CMQTTTemplateCSV tmpl(log.Globals());
    ASSERT_EQ(tmpl.Initialize("TS_UNIX;V1;QL_OPC"), S_OK);
    // Time, value and quality follow from i and quality, so every decode has one right answer to
    // compare with.
    const auto payload = [](int i, int quality)
    { return std::to_string(1000 + i) + ";" + std::to_string(i) + ";" + std::to_string(quality); };
    EXPECT_EQ(WrongDecodesOnTwoThreads(tmpl, payload, "U32"), 0);
}
} // namespace
