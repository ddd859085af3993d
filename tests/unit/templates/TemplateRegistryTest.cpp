// The registry of templates as the driver loads it from its configuration, and tags whose
// items name a template receiving decoded values through the item layer.
#include "core/ConfigData.h"
#include "templates/Template.h"
#include "templates/TemplateJ.h"
#include "unit/core/LoggerTestSupport.h"
#include "unit/mqtt/SubscriptionTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// One stored definition, written under the indexed MQTT.TemplateName, TemplateFormat and
// TemplateType keys.
struct SStored
{
    std::string name;
    std::string text;
    int32_t type;
};

struct SRegistryCase
{
    const char* name;
    std::vector<SStored> stored;
    int32_t count;                          // "MQTT.TemplateCount"; negative: key absent
    std::vector<std::string> registered;    // names found afterwards
    std::vector<std::string> log;           // the driver lines of the load
    std::string firstOfTwinsDecodesPayload; // payload that only the first definition of "A" accepts
};

// Makes gtest print only the case name when a parameter has to be shown.
void PrintTo(const SRegistryCase& c, std::ostream* out)
{
    *out << c.name;
}

class TemplateRegistryLoad : public ::testing::TestWithParam<SRegistryCase>
{
};

TEST_P(TemplateRegistryLoad, RegistersEachValidDefinitionOnce)
{
    const SRegistryCase& c = GetParam();
    CLogCapture capture;
    // Driver lines already captured before the load are counted, so that only the lines written by
    // Load are compared below.
    const size_t opening = capture.Messages("DRIVER").size();
    CConfigData config(capture.Globals());
    for (size_t i = 0; i < c.stored.size(); ++i)
    {
        // Keys are indexed as "[0]", "[1]" and so on, in the order the case lists its definitions.
        const std::string index = "[" + std::to_string(i) + "]";
        config.SetText("MQTT.TemplateName" + index, c.stored[i].name.c_str());
        config.SetText("MQTT.TemplateFormat" + index, c.stored[i].text.c_str());
        config.SetI32("MQTT.TemplateType" + index, c.stored[i].type);
    }
    // A negative count leaves MQTT.TemplateCount unset. The CountMissing case shows that Load then
    // registers nothing, just as with a count of 0.
    if (c.count >= 0)
        config.SetI32("MQTT.TemplateCount", c.count);

    CMQTTTemplateRegistry registry;
    registry.Load(config);

    EXPECT_EQ(registry.Count(), c.registered.size());
    for (const std::string& name : c.registered)
        EXPECT_NE(registry.Find(name), nullptr) << name;
    std::vector<std::string> lines = capture.Messages("DRIVER");
    lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(std::min(opening, lines.size())));
    EXPECT_EQ(lines, c.log);
    // Decoding a payload that only the first definition's member name matches shows which of two
    // same-named entries was kept.
    if (!c.firstOfTwinsDecodesPayload.empty())
    {
        CValue value = CValue::Create();
        EXPECT_EQ(registry.Find("A")->ParseResponse(value.Get(), c.firstOfTwinsDecodesPayload, "", false),
                  S_OK);
    }
}

const char* const kValid = R"({"v":"K7VAL"})";

// Type codes traced from the cases: 0 is JSON, 1 is XML and 2 is CSV, while 3 is refused. An
// invalid entry is skipped and the entries after it are still registered. The CSV entry with an
// empty text is still registered.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateRegistryLoad,
    ::testing::Values(
        SRegistryCase{"CountMissing", {{"A", kValid, 0}}, -1, {}, {}, ""},
        SRegistryCase{"CountZero", {{"A", kValid, 0}}, 0, {}, {}, ""},
        SRegistryCase{
            "EntriesAtOrAboveTheCountIgnored", {{"A", kValid, 0}, {"B", kValid, 0}}, 1, {"A"}, {}, ""},
        SRegistryCase{"FirstDefinitionOfANameWins",
                      {{"A", R"({"first":"K7VAL"})", 0}, {"A", R"({"second":"K7VAL"})", 0}},
                      2,
                      {"A"},
                      {},
                      R"({"first":1})"},
        SRegistryCase{"NamesAreCaseSensitive", {{"A", kValid, 0}, {"a", kValid, 0}}, 2, {"A", "a"}, {}, ""},
        SRegistryCase{"UnknownType",
                      {{"X", kValid, 3}, {"B", kValid, 0}},
                      2,
                      {"B"},
                      {"Invalid Template Type", "Invalid Template X"},
                      ""},
        SRegistryCase{
            "TextNotJson",
            {{"J", "{\"v\":", 0}},
            1,
            {},
            {"JSON Error: Failed parsing template", "Failed Initialize Template J", "Invalid Template J"},
            ""},
        SRegistryCase{
            "XmlAndCsvByTheirCodes", {{"X", "<a>K7VAL</a>", 1}, {"C", "K7VAL", 2}}, 2, {"X", "C"}, {}, ""},
        SRegistryCase{
            "TextNotXml",
            {{"X", "<a>K7VAL</b>", 1}, {"C", "", 2}},
            2,
            {"C"},
            {"XML Parse: Error loading template", "Failed Initialize Template X", "Invalid Template X"},
            ""}),
    [](const ::testing::TestParamInfo<SRegistryCase>& info) { return std::string(info.param.name); });

class TemplateItems : public ItemFixture
{
protected:
    // Creates the tag in the fake host section, then reports it to the subscription layer. The
    // item text is the topic, then the template name, then an optional filter, separated by
    // semicolons.
    CFakeCacheTag& AddTag(const std::string& item)
    {
        CFakeCacheTag& tag = host.section->Tag(item);
        EXPECT_EQ(subs.OnTagAdded(TagAddress(item)), S_OK) << item;
        return tag;
    }
};

TEST_F(TemplateItems, FilteredTagReceivesOneValueWithThePayloadsTimeAndQuality)
{
    // The template is built with null globals and then added to the host's registry under "J1", so
    // that items naming J1 can find it.
    auto tmpl = std::make_unique<CMQTTTemplateJ>(nullptr);
    ASSERT_EQ(tmpl->Initialize(R"({"ts":"TS_UNIX","values":{"t":"V1","h":"V2"},"q":"QL_OPC"})"), S_OK);
    host.templates.Add("J1", std::move(tmpl));
    // Tag h filters on V2, while tag "both" takes the whole decoded record.
    CFakeCacheTag& h = AddTag("plant/m;J1;V2");
    CFakeCacheTag& both = AddTag("plant/m;J1");
    std::vector<double> hElements;
    h.onUpdate = [&](HVALUE value)
    {
        for (uint16_t i = 0; i < hvGetCount(value); ++i)
        {
            double x = -1; // stays for an element without a number
            hvGetElementR64(value, i, &x);
            hElements.push_back(x);
        }
    };

    // Each tag gets one HV_HVAL array, carrying the payload's timestamp and its QL_OPC quality of
    // 64.
    subs.OnPublish("plant/m", R"({"ts":1700000000,"values":{"t":21,"h":55.5},"q":64})");
    ASSERT_EQ(h.values.size(), 1u);
    EXPECT_EQ(h.values[0].type, HV_ARRAY | HV_HVAL);
    EXPECT_EQ(h.values[0].timestamp, 1700000000);
    EXPECT_EQ(h.values[0].quality, 64);
    EXPECT_EQ(hElements, (std::vector<double>{55.5, -1})); // the second element holds nothing
    ASSERT_EQ(both.values.size(), 1u);
    EXPECT_EQ(both.values[0].type, HV_ARRAY | HV_HVAL);

    // A payload that does not match fails the decode: the item is marked bad and
    // subscribed again.
    subs.FindItem("plant/m", false)->SetState(MQTT_ITEM_SUBSCRIBED);
    // An array root against an object template fails the decode. Setting the state to subscribed
    // first makes the change back to MQTT_ITEM_TO_SUBSCRIBE observable.
    subs.OnPublish("plant/m", "[1]");
    EXPECT_EQ(h.values.back().quality, HV_QUALITY_BAD);
    EXPECT_EQ(subs.FindItem("plant/m", false)->Status().state, MQTT_ITEM_TO_SUBSCRIBE);
}

TEST_F(TemplateItems, UnknownTemplateIsReportedOncePerItem)
{
    // The same item, added twice, logs its missing template only once. The item "plant/n;" names
    // no template and adds no "not found" line, so the count over all lines stays at 1.
    AddTag("plant/m;J9;V2");
    AddTag("plant/m;J9;V2");
    AddTag("plant/n;");
    const std::vector<std::string> lines = host.logger->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Template J9 not found for item plant/m;J9;V2"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line)
                            { return line.find("not found for item") != line.npos; }),
              1);
}
} // namespace
