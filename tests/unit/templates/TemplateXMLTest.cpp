// The XML template: template and payload paired by position, its keyword rules, payloads that
// lack nodes or are no XML, and the compact document it publishes.
#include "templates/TemplateXML.h"

#include "TemplateTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// Each SDecodeCase row becomes one test, named by the row's name field through the lambda given to
// INSTANTIATE_TEST_SUITE_P, and gtest prints a failing row through PrintTo as that name.
class XmlDecode : public ::testing::TestWithParam<SDecodeCase>
{
};

// ExpectDecode stamps the value with time 5 and quality 7 before the decode, so a row expecting
// kUntouchedTime or kUntouchedQuality proves the XML decode wrote neither; kDecodeTime only
// requires a timestamp no earlier than the moment before the call.
TEST_P(XmlDecode, FillsElementsTimestampAndQuality)
{
    ExpectDecode<CMQTTTemplateXML>(GetParam());
}

// Rows pass kNone to require that the decode writes no line to the driver log at all.
const std::vector<std::string> kNone;
// The Unix-seconds row and the text-time row both expect exactly this, so a TS_TEXT time is read
// as UTC with no local zone applied.
constexpr double kNov14 = 1700000000; // 2023-11-14 22:13:20 UTC
// Payload leaves are matched to these by position, not by tag: the root's first, second and third
// children feed V1, V2 and the quality, and a decode through kMeter leaves two elements, one per
// Vn leaf.
const char* const kMeter = "<m><t>V1</t><h>V2</h><q>QL_OPC</q></m>";

// Worked rows: "55,5" takes the comma as decimal point and becomes R64:55.5, while "21" fits U32.
// QL_OPC reads 192 or 0xC0 as 192 and a non-number as 0; QL_BOOL maps True to 192 and 1 to 0.
// Days1900 expects (45000.5 − 25567) × 86400 = 1679054400. Under filter V2 only V2 is stored, in
// the first slot, yet the quality still applies. A failing row keeps the elements decoded before
// the failure (U32:21, U32:55) but writes neither timestamp nor quality; a payload that does not
// load leaves no array.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlDecode,
    ::testing::Values(
        SDecodeCase{"ValuesAndQuality",
                    kMeter,
                    "<m><t>21</t><h>55,5</h><q>192</q></m>",
                    "",
                    {"U32:21", "R64:55.5"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"NamesAndAttributesPlayNoPart",
                    R"(<m k="V1"><a>V2</a></m>)",
                    R"(<?xml version="1.0"?><!-- c --><other k="9"><b x="1">6</b><extra>7</extra></other>)",
                    "",
                    {"U32:6"},
                    kDecodeTime,
                    kUntouchedQuality,
                    S_OK,
                    kNone},
        SDecodeCase{"TextAgainstAnElement",
                    "<m><t>V1</t></m>",
                    "<m>21</m>",
                    "",
                    {"U32:21"},
                    kDecodeTime,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"CdataText",
                    "<a>K7VAL</a>",
                    "<a><![CDATA[12 V]]></a>",
                    "",
                    {"STR:12 V"},
                    kDecodeTime,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"K7valInAnyCaseVnExactly",
                    "<m><a>k7val</a><b>v1</b><c>V1</c></m>",
                    "<m><a>x</a><b>y</b><c>z</c></m>",
                    "",
                    {"STR:x", "STR:z"},
                    kDecodeTime,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"FilterTakesItsVn",
                    kMeter,
                    "<m><t>21</t><h>55</h><q>64</q></m>",
                    "V2",
                    {"U32:55", "empty"},
                    kDecodeTime,
                    64,
                    S_OK,
                    kNone},
        SDecodeCase{"QualityOpcHexadecimal",
                    "<q>QL_OPC</q>",
                    "<q>0xC0</q>",
                    "",
                    {"empty"},
                    kDecodeTime,
                    192,
                    S_OK,
                    kNone},
        SDecodeCase{"QualityOpcWithoutNumber",
                    "<q>ql_opc</q>",
                    "<q>good</q>",
                    "",
                    {"empty"},
                    kDecodeTime,
                    0,
                    S_OK,
                    kNone},
        SDecodeCase{
            "QualityBool", "<q>QL_BOOL</q>", "<q>True</q>", "", {"empty"}, kDecodeTime, 192, S_OK, kNone},
        SDecodeCase{
            "QualityBoolOneIsBad", "<q>QL_BOOL</q>", "<q>1</q>", "", {"empty"}, kDecodeTime, 0, S_OK, kNone},
        SDecodeCase{
            "Days1900", "<d>TS_DAYS1900</d>", "<d>45000.5</d>", "", {"empty"}, 1679054400, 7, S_OK, kNone},
        SDecodeCase{"Days1900BeforeAnyTimestamp",
                    "<d>TS_DAYS1900</d>",
                    "<d>abc</d>",
                    "",
                    {"empty"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"Failed parsing date abc"}},
        SDecodeCase{"UnixSeconds",
                    "<m><t>ts_unix</t></m>",
                    "<m><t>1700000000</t></m>",
                    "",
                    {"empty"},
                    kNov14,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"UnixSecondsNegative",
                    "<t>TS_UNIX</t>",
                    "<t>-5</t>",
                    "",
                    {"empty"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"Failed conversion of Unix Time!"}},
        SDecodeCase{"TextTimeInAnyCase",
                    "<t>ts_text(%d/%m/%Y %H:%M:%S)</t>",
                    "<t>14/11/2023 22:13:20</t>",
                    "",
                    {"empty"},
                    kNov14,
                    7,
                    S_OK,
                    kNone},
        SDecodeCase{"TextTimeBeforeAnyTimestamp",
                    "<t>TS_TEXT(%Y-%m-%d)</t>",
                    "<t>1969-01-01</t>",
                    "",
                    {"empty"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"Cannot convert TIMEX to TIME - 1969-01-01", "Failed parsing date 1969-01-01"}},
        SDecodeCase{"EmptyValueLeafFails",
                    "<m><a>V1</a></m>",
                    "<m><a/></m>",
                    "",
                    {"empty"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"Failed conversion of "}},
        SDecodeCase{"FewerNodesThanTheTemplate",
                    kMeter,
                    "<m><t>21</t><h>55</h></m>",
                    "",
                    {"U32:21", "U32:55"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"XML Parse: Payload has fewer nodes than the template in <m>"}},
        SDecodeCase{"ElementWithoutTheTemplatesChildren",
                    "<m><v><a>V1</a></v></m>",
                    "<m><v/></m>",
                    "",
                    {"empty"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"XML Parse: Payload has fewer nodes than the template in <v>"}},
        SDecodeCase{"FewerTopLevelNodes",
                    "<a>V1</a><b>V2</b>",
                    "<a>1</a>",
                    "",
                    {"U32:1", "empty"},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"XML Parse: Payload has fewer nodes than the template in the document"}},
        SDecodeCase{"PayloadNotWellFormed",
                    kMeter,
                    "<m><t>21</m>",
                    "",
                    {},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"XML Parse: Error loading data: Start-end tags mismatch at offset 10"}},
        SDecodeCase{"PayloadEmpty",
                    kMeter,
                    "",
                    "",
                    {},
                    kUntouchedTime,
                    kUntouchedQuality,
                    E_FAIL,
                    {"XML Parse: Error loading data: No document element found at offset 0"}}),
    [](const ::testing::TestParamInfo<SDecodeCase>& info) { return std::string(info.param.name); });

// An unclosed root makes Initialize fail with one log line; each later ParseResponse or
// ParsePublish on that object then returns E_FAIL and logs "Invalid Template!", which gives the
// three lines checked below.
TEST(XmlTemplate, RefusesATextThatIsNoXml)
{
    CDriverLog log;
    CMQTTTemplateXML tmpl(log.Globals());
    EXPECT_EQ(tmpl.Initialize("<m><t>V1</t>"), E_FAIL);
    CValue value = CValue::Create();
    EXPECT_EQ(tmpl.ParseResponse(value.Get(), "<m><t>1</t></m>", "", false), E_FAIL);
    std::string payload;
    EXPECT_EQ(tmpl.ParsePublish(value.Get(), payload), E_FAIL);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"XML Parse: Error loading template", "Invalid Template!",
                                                     "Invalid Template!"}));
    // Nesting deeper than any payload layout is refused before a decode could walk it.
    std::string deep;
    // Builds 257 nested <a> elements, one level more than Initialize accepts.
    for (int i = 0; i < 257; ++i)
        deep = "<a>" + deep + "</a>";
    EXPECT_EQ(tmpl.Initialize(deep), E_FAIL);
    EXPECT_EQ(log.Lines().back(), "XML Parse: Error loading template");
    // substr(3, size − 7) drops the outermost "<a>" and "</a>", leaving 256 levels, which load;
    // this template is made on null globals rather than on this log's.
    EXPECT_EQ(CMQTTTemplateXML(nullptr).Initialize(deep.substr(3, deep.size() - 7)), S_OK); // 256 levels
    // A later text that loads replaces the refused one.
    ASSERT_EQ(tmpl.Initialize("<t>V1</t>"), S_OK);
    EXPECT_EQ(tmpl.ParseResponse(value.Get(), "<t>1</t>", "", false), S_OK);
}

// Only top-level nodes carrying a keyword are written, in template order, so <site>north</site> is
// dropped. A real prints with six decimals, 12.5 as 12.500000, TS_TEXT formats the timestamp in
// UTC, QL_OPC writes the quality number and ql_bool, in any case, writes true for quality 192.
TEST(XmlTemplate, PublishWritesOneElementPerTopLevelNode)
{
    CDriverLog log;
    const auto publish = [&](const std::string& pattern, HVALUE value)
    { return PublishedThrough<CMQTTTemplateXML>(log, pattern, value); };
    CValue real = Written(1700000000, 192);
    hvSetR64(real.Get(), 12.5);
    EXPECT_EQ(
        publish("<value>K7VAL</value><time>TS_TEXT(%Y-%m-%dT%H:%M:%S)</time><quality>QL_OPC</quality>"
                "<good>ql_bool</good><site>north</site>",
                real.Get()),
        "<value>12.500000</value><time>2023-11-14T22:13:20</time><quality>192</quality><good>true</good>");

    // V2 takes element 1 and escapes < and & but leaves the quotes; V1 takes element 0; V3 has no
    // element, so its node is dropped, as is <d>, whose keyword sits one level down; QL_BOOL gives
    // false for quality 0.
    CValue array = Written(1700000000, 0);
    hvMakeArray(array.Get(), HV_HVAL, 2);
    hvSetElementI32(array.Get(), 0, -4);
    hvSetElementText(array.Get(), 1, "a<b & \"c\"");
    // The n of Vn is the element's position here; children of a top-level node are not read.
    EXPECT_EQ(publish("<s>V2</s><n>V1</n><x>V3</x><g>QL_BOOL</g><d><e>K7VAL</e></d>", array.Get()),
              "<s>a&lt;b &amp; \"c\"</s><n>-4</n><g>false</g>");
    // An empty TS_TEXT format writes an empty node and one log line, yet the publish still returns
    // S_OK.
    EXPECT_EQ(publish("<t>TS_TEXT()</t><v>V1</v>", array.Get()), "<t></t><v>-4</v>");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error: TS_TEXT format is empty!"});
}

TEST(XmlTemplate, PublishWithNothingToWriteFails)
{
    // Every case publishes a value that holds a TIME, stamped with quality 192.
    CValue time = Written(1700000000, 192);
    TIME t{5, 0};
    hvSetTimeValue(time.Get(), &t);
    struct SCase
    {
        const char* pattern;
        const char* line;
    };
    // A K7VAL below the top level is never read, V2 finds no element in a plain value, and a K7VAL
    // on a TIME value fails even though QL_OPC already had something to write; each way the
    // payload stays empty and exactly one line is logged.
    const SCase cases[] = {{"<m><v>K7VAL</v></m>", "XML Parse: No valid Entry Found"},
                           {"<v>V2</v>", "XML Parse: No valid Entry Found"},
                           {"<q>QL_OPC</q><v>K7VAL</v>", "XML Parse Error: HVALUE type not supported"}};
    for (const SCase& c : cases)
    {
        // A fresh log per case, so each case expects only its own single line.
        CDriverLog log;
        CMQTTTemplateXML tmpl(log.Globals());
        ASSERT_EQ(tmpl.Initialize(c.pattern), S_OK);
        std::string payload;
        EXPECT_EQ(tmpl.ParsePublish(time.Get(), payload), E_FAIL) << c.pattern;
        EXPECT_EQ(payload, "");
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line}) << c.pattern;
    }
}

// Two threads share one template and differ in quality, 192 against 64; round i sends time 1000 +
// i and value i, so a decode that picked up the other thread's result shows a wrong quality, time
// or element. The test expects none of the 4000 decodes to be wrong.
TEST(XmlTemplate, TwoThreadsDecodeThroughOneTemplate)
{
    CDriverLog log;
    CMQTTTemplateXML tmpl(log.Globals());
    ASSERT_EQ(tmpl.Initialize("<m><t>TS_UNIX</t><v>V1</v><q>QL_OPC</q></m>"), S_OK);
    const auto payload = [](int i, int quality)
    {
        return "<m><t>" + std::to_string(1000 + i) + "</t><v>" + std::to_string(i) + "</v><q>" +
               std::to_string(quality) + "</q></m>";
    };
    EXPECT_EQ(WrongDecodesOnTwoThreads(tmpl, payload, "U32"), 0);
}
} // namespace
