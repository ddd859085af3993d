// Payload templates between a real mosquitto broker and the tags of a host. JSON: a filtered
// tag, a repeating array of records, a write through a publish template, and a payload that
// does not match its template. CSV and XML: tags taking values, time and quality from
// payloads, and writes published in each format's form.
#include "MqttTestSupport.h"
#include "lib/DriverSession.h"
#include "lib/HostSettings.h"
#include "support/MosquittoBroker.h"
#include "support/MosquittoClients.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// A notification as the host shows it: the value as JSON (a list of records as an array of
// arrays), its timestamp and its quality.
struct STemplateNotice
{
    // The callback number the notice belongs to.
    uint32_t number = 0;
    // The value converted to JSON when it arrives, so that waits become plain string comparisons.
    std::string json;
    double timestamp = 0;
    // The raw quality from hvGetQuality, for example 216 or 64 as parsed from a payload.
    int quality = 0;
};

// This fixture drives the library through CDriverSession and CHostSettings instead of MqttDriver,
// and collects notices as STemplateNotice.
class MqttTemplateTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The broker starts first because its port is needed when the settings are built.
        ASSERT_TRUE(m_broker.Start());
        std::string error;
        const std::string bin = BinDir();
        // The library is loaded from BinDir when that is set, otherwise from the folder of this
        // module.
        ASSERT_TRUE(m_library.Load(JoinPath(bin.empty() ? ModuleFolder() : bin, "MQTT.so"), error)) << error;
        ASSERT_TRUE(m_session.Open(error)) << error;
        // One callback serves every subscription. It appends under m_mutex and wakes all waiters
        // after releasing the lock.
        m_callback = TIOPtr<CAdviseCallback>::Adopt(new CAdviseCallback(
            [this](uint32_t number, HVALUE value, uint32_t)
            {
                STemplateNotice notice;
                notice.number = number;
                notice.json = ValueToJson(value)->StringifyNarrow();
                hvGetTimestamp(value, &notice.timestamp);
                notice.quality = hvGetQuality(value);
                {
                    std::lock_guard guard(m_mutex);
                    m_notices.push_back(notice);
                }
                m_changed.notify_all();
            }));
    }
    // Only the numbers that were subscribed successfully are unsubscribed, and this happens before
    // communication stops.
    void TearDown() override
    {
        for (uint32_t number : m_subscribed)
            m_session.Unsubscribe(number);
        m_session.StopComm();
    }

    void Set(const std::string& name, int32_t number)
    {
        CTestValue v;
        hvSetI32(v.Get(), number);
        EXPECT_TRUE(m_settings.Set(name, v.Get()));
    }
    void Set(const std::string& name, const std::string& text)
    {
        EXPECT_TRUE(m_settings.Set(name, CTestValue::Text(text).Get()));
    }

    struct SStoredTemplate
    {
        std::string name;
        int32_t type; // 0 JSON, 1 XML, 2 CSV
        std::string text;
    };

    // Starts the driver against the broker with these JSON templates, named J1, J2, ...
    void Start(const std::vector<std::string>& json)
    {
        // Names are numbered from 1, so json[0] becomes J1 and json[1] becomes J2.
        std::vector<SStoredTemplate> templates;
        for (size_t i = 0; i < json.size(); ++i)
            templates.push_back({"J" + std::to_string(i + 1), 0, json[i]});
        StartWith(templates);
    }

    void StartWith(const std::vector<SStoredTemplate>& templates)
    {
        // These settings point the driver at the local broker, enable reconnection every 1, and
        // write its log to this fixture's temp file.
        Set("IO.Type", "Ethernet");
        Set("IO.Ethernet.MainIP", "127.0.0.1");
        Set("IO.Ethernet.MainPort", m_broker.Port());
        Set("IO.RecoverEnable", 1);
        Set("IO.RecoverPeriodSec", 1);
        Set("IO.Log.Enable", 1);
        Set("IO.Log.Filename", LogPath());
        Set("MQTT.ClientID", "dravo-template-test");
        for (size_t i = 0; i < templates.size(); ++i)
        {
            // Template keys are numbered from 0, so the first template fills MQTT.TemplateName[0],
            // MQTT.TemplateFormat[0] and MQTT.TemplateType[0].
            const std::string index = "[" + std::to_string(i) + "]";
            Set("MQTT.TemplateName" + index, templates[i].name);
            Set("MQTT.TemplateFormat" + index, templates[i].text);
            Set("MQTT.TemplateType" + index, templates[i].type);
        }
        Set("MQTT.TemplateCount", int32_t(templates.size()));
        std::string error;
        // The settings must be applied before StartComm, so the driver starts with these
        // templates.
        ASSERT_TRUE(m_session.ApplySettings(m_settings, error)) << error;
        ASSERT_TRUE(m_session.StartComm(error)) << error;
    }

    void Subscribe(uint32_t number, const std::string& item)
    {
        // The item is "topic;template" with an optional ";filter". A failed subscribe returns here
        // before its number is recorded for TearDown.
        ASSERT_EQ(m_session.Subscribe(item, m_callback.Get(), number), S_OK) << item;
        m_subscribed.push_back(number);
    }

    // The first notification of `number` whose JSON is `json`.
    bool WaitForJson(uint32_t number, const std::string& json, STemplateNotice& found)
    {
        // The predicate scans every notice received so far, so a notice that arrived before the
        // wait began also counts. The wait gives up after kTestWait.
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, kTestWait,
                                  [&]
                                  {
                                      for (const STemplateNotice& notice : m_notices)
                                          if (notice.number == number && notice.json == json)
                                          {
                                              found = notice;
                                              return true;
                                          }
                                      return false;
                                  });
    }
    // A notice counts as bad when its quality is not good and its value converts to JSON "null",
    // meaning it has no value.
    bool WaitForBad(uint32_t number)
    {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, kTestWait,
                                  [&]
                                  {
                                      for (const STemplateNotice& notice : m_notices)
                                          if (notice.number == number && notice.quality != HV_QUALITY_GOOD &&
                                              notice.json == "null")
                                              return true;
                                      return false;
                                  });
    }

    // What `number` was told, for a failure message.
    std::string Seen(uint32_t number)
    {
        std::lock_guard guard(m_mutex);
        std::string seen;
        // Each matching notice becomes one line: its JSON, then "q" and its quality.
        for (const STemplateNotice& notice : m_notices)
            if (notice.number == number)
                seen += notice.json + " q" + std::to_string(notice.quality) + "\n";
        return seen;
    }

    std::string LogPath() const { return m_dir.File("template.log"); }
    bool WaitForLog(const std::string& text) const
    {
        // The log file is read again on every poll until the text appears or the wait ends.
        return WaitUntil([&] { return ReadFileText(LogPath()).find(text) != std::string::npos; });
    }

    MosquittoBroker m_broker;
    TempDir m_dir{"dravo-template"};
    // This is declared before m_session, which holds a reference to it. Members are built in
    // declaration order and destroyed in reverse, so the library outlives the session.
    CDriverLibrary m_library;
    CDriverSession m_session{m_library};
    CHostSettings m_settings;
    TIOPtr<CAdviseCallback> m_callback;
    std::vector<uint32_t> m_subscribed;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<STemplateNotice> m_notices;
};
} // namespace

TEST_F(MqttTemplateTest, FilteredTagTakesOneValueWithThePayloadsTimeAndQualityAndAMismatchIsBad)
{
    // Retained, so the order of the driver's SUBSCRIBE and this publish does not matter.
    ASSERT_TRUE(Publish(m_broker.Client(), "plant/m",
                        R"({"device":"d7","ts":1700000000,"values":{"t":21,"h":55.5},"q":216})", 0, true));
    // "DUMMY" takes the place of the device field. ts, q and the two values map to the time, the
    // quality and V1/V2.
    Start({R"({"device":"DUMMY","ts":"TS_UNIX","values":{"t":"V1","h":"V2"},"q":"QL_OPC"})"});
    // Filtered to V2, the value sits first and the second slot is null, giving [55.5,null].
    // Unfiltered, tag 2 gets V1 then V2, giving [21,55.5].
    Subscribe(1, "plant/m;J1;V2");
    Subscribe(2, "plant/m;J1");

    STemplateNotice v2;
    ASSERT_TRUE(WaitForJson(1, "[55.5,null]", v2));
    EXPECT_EQ(v2.timestamp, 1700000000);
    EXPECT_EQ(v2.quality, 216);
    STemplateNotice both;
    EXPECT_TRUE(WaitForJson(2, "[21,55.5]", both));

    // An array where the template expects an object makes the filtered tag bad and logs the
    // mismatch.
    ASSERT_TRUE(Publish(m_broker.Client(), "plant/m", "[21,55.5]", 0, false));
    EXPECT_TRUE(WaitForBad(1));
    EXPECT_TRUE(
        WaitForLog("JSON Error: First object shall be a JSON Object starting with { or an Array starting "
                   "with [, matching with the Template!"));
}

TEST_F(MqttTemplateTest, RepeatingArrayDeliversOneRecordPerElement)
{
    ASSERT_TRUE(Publish(m_broker.Client(), "plant/log",
                        R"({"rows":[{"ts":100,"v":1},{"ts":200,"v":2.5},{"ts":300,"v":"c"}]})", 0, true));
    // Repeat_K7VAL repeats the record inside "rows" for each element of the array. Each element
    // becomes one notice timed by its own ts.
    Start({R"({"rows":[Repeat_K7VAL{"ts":"TS_UNIX","v":"K7VAL"}]})"});
    Subscribe(1, "plant/log;J1");
    // The tag takes the records one by one, each with the time of its own row.
    const std::pair<const char*, double> rows[] = {{"[1]", 100}, {"[2.5]", 200}, {R"(["c"])", 300}};
    for (const auto& [json, timestamp] : rows)
    {
        STemplateNotice record;
        ASSERT_TRUE(WaitForJson(1, json, record)) << Seen(1);
        EXPECT_EQ(record.timestamp, timestamp) << json;
    }
}

TEST_F(MqttTemplateTest, WriteThroughAPublishTemplate)
{
    Start({R"({"value":"K7VAL","time":"TS_UNIX","quality":"QL_OPC"})", R"({"v":"price"})"});
    // The listener starts before the writes so that neither published message is missed.
    Subscriber out(m_broker.Client(), {"plant/w", "plant/p"});
    ASSERT_TRUE(out.Start());
    // Writes need a session; the accepted CONNACK in the log shows that one exists.
    ASSERT_TRUE(WaitForLog("ConnAck Result = Connection Accepted!"));

    CTestValue value;
    hvSetR64(value.Get(), 12.5);
    hvSetTimestamp(value.Get(), 1700000000);
    std::string error;
    ASSERT_TRUE(m_session.Write("plant/w;J1", value.Get(), error)) << error;
    const std::optional<MqttMessage> message = out.WaitForMessage("plant/w");
    ASSERT_TRUE(message.has_value());
    // The value is written as a number, the value's time as a quoted string, and the quality as
    // 192.
    EXPECT_EQ(message->payload, R"({"value":12.5,"time":"1700000000","quality":192})");

    // J2 has no placeholder for the written value. The write fails and the failure names J2.
    EXPECT_FALSE(m_session.Write("plant/p;J2", value.Get(), error));
    EXPECT_TRUE(WaitForLog("Failed parsing write data against template J2"));
}

TEST_F(MqttTemplateTest, CsvAndXmlTagsTakeValuesTimeAndQualityAndAPayloadLackingNodesIsBad)
{
    // In the CSV payload, "55,5" with a decimal comma is expected as 55.5. The text time is
    // expected to give 1700000000.
    ASSERT_TRUE(Publish(m_broker.Client(), "plant/csv", "2023-11-14 22:13:20;21;55,5;216", 0, true));
    // In the XML payload, "12 V" stays text, "1,5" becomes 1.5, and the hex "0x40" gives quality
    // 64.
    ASSERT_TRUE(Publish(m_broker.Client(), "plant/xml",
                        "<m><t>1700000100</t><v>12 V</v><h>1,5</h><q>0x40</q></m>", 0, true));
    StartWith({{"C1", 2, "TS_TEXT(%Y-%m-%d %H:%M:%S);V1;V2;QL_OPC"},
               {"X1", 1, "<m><t>TS_UNIX</t><v>V1</v><h>V2</h><q>QL_OPC</q></m>"}});
    Subscribe(1, "plant/csv;C1");
    Subscribe(2, "plant/xml;X1");
    // Filtered to V2, the XML tag yields [1.5,null] and keeps the payload's quality.
    Subscribe(3, "plant/xml;X1;V2");

    STemplateNotice csv;
    ASSERT_TRUE(WaitForJson(1, "[21,55.5]", csv)) << Seen(1);
    EXPECT_EQ(csv.timestamp, 1700000000);
    EXPECT_EQ(csv.quality, 216);
    STemplateNotice xml;
    ASSERT_TRUE(WaitForJson(2, R"(["12 V",1.5])", xml)) << Seen(2);
    EXPECT_EQ(xml.timestamp, 1700000100);
    EXPECT_EQ(xml.quality, 64);
    STemplateNotice filtered;
    ASSERT_TRUE(WaitForJson(3, "[1.5,null]", filtered)) << Seen(3);
    EXPECT_EQ(filtered.quality, 64);

    // A payload holding only <t> has fewer nodes than the template, so tag 2 goes bad and the
    // parser logs the shortage.
    ASSERT_TRUE(Publish(m_broker.Client(), "plant/xml", "<m><t>1700000200</t></m>", 0, false));
    EXPECT_TRUE(WaitForBad(2));
    EXPECT_TRUE(WaitForLog("XML Parse: Payload has fewer nodes than the template in <m>"));
}

TEST_F(MqttTemplateTest, WritesThroughCsvAndXmlTemplates)
{
    StartWith(
        {{"C1", 2, "TS_TEXT(%Y-%m-%dT%H:%M:%S);K7VAL;QL_OPC"},
         {"X1", 1, "<value>K7VAL</value><time>TS_TEXT(%Y-%m-%dT%H:%M:%SZ)</time><quality>QL_OPC</quality>"}});
    Subscriber out(m_broker.Client(), {"plant/wc", "plant/wx"});
    ASSERT_TRUE(out.Start());
    ASSERT_TRUE(WaitForLog("ConnAck Result = Connection Accepted!"));

    CTestValue value;
    hvSetR64(value.Get(), 12.5);
    hvSetTimestamp(value.Get(), 1700000000);
    std::string error;
    ASSERT_TRUE(m_session.Write("plant/wc;C1", value.Get(), error)) << error;
    ASSERT_TRUE(m_session.Write("plant/wx;X1", value.Get(), error)) << error;
    const std::optional<MqttMessage> csv = out.WaitForMessage("plant/wc");
    ASSERT_TRUE(csv.has_value());
    // In CSV the time is formatted with the template's TS_TEXT pattern, the value 12.5 is printed
    // with six decimals, and the quality is 192.
    EXPECT_EQ(csv->payload, "2023-11-14T22:13:20;12.500000;192");
    const std::optional<MqttMessage> xml = out.WaitForMessage("plant/wx");
    ASSERT_TRUE(xml.has_value());
    // The XML template is filled the same way. The time follows its own pattern, which ends in a
    // literal "Z".
    EXPECT_EQ(xml->payload,
              "<value>12.500000</value><time>2023-11-14T22:13:20Z</time><quality>192</quality>");
}
