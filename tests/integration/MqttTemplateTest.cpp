// JSON payload templates between a real mosquitto broker and the tags of a host: a filtered
// tag, a repeating array of records, a write through a publish template, and a payload that
// does not match its template.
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
    uint32_t number = 0;
    std::string json;
    double timestamp = 0;
    int quality = 0;
};

class MqttTemplateTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_broker.Start());
        std::string error;
        const std::string bin = BinDir();
        ASSERT_TRUE(m_library.Load(JoinPath(bin.empty() ? ModuleFolder() : bin, "MQTT.so"), error)) << error;
        ASSERT_TRUE(m_session.Open(error)) << error;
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

    // Starts the driver against the broker with these JSON templates, named J1, J2, ...
    void Start(const std::vector<std::string>& templates)
    {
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
            const std::string index = "[" + std::to_string(i) + "]";
            Set("MQTT.TemplateName" + index, "J" + std::to_string(i + 1));
            Set("MQTT.TemplateFormat" + index, templates[i]);
            Set("MQTT.TemplateType" + index, 0);
        }
        Set("MQTT.TemplateCount", int32_t(templates.size()));
        std::string error;
        ASSERT_TRUE(m_session.ApplySettings(m_settings, error)) << error;
        ASSERT_TRUE(m_session.StartComm(error)) << error;
    }

    void Subscribe(uint32_t number, const std::string& item)
    {
        ASSERT_EQ(m_session.Subscribe(item, m_callback.Get(), number), S_OK) << item;
        m_subscribed.push_back(number);
    }

    // The first notification of `number` whose JSON is `json`.
    bool WaitForJson(uint32_t number, const std::string& json, STemplateNotice& found)
    {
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
        for (const STemplateNotice& notice : m_notices)
            if (notice.number == number)
                seen += notice.json + " q" + std::to_string(notice.quality) + "\n";
        return seen;
    }

    std::string LogPath() const { return m_dir.File("template.log"); }
    bool WaitForLog(const std::string& text) const
    {
        return WaitUntil([&] { return ReadFileText(LogPath()).find(text) != std::string::npos; });
    }

    MosquittoBroker m_broker;
    TempDir m_dir{"dravo-template"};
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
    Start({R"({"device":"DUMMY","ts":"TS_UNIX","values":{"t":"V1","h":"V2"},"q":"QL_OPC"})"});
    Subscribe(1, "plant/m;J1;V2");
    Subscribe(2, "plant/m;J1");

    STemplateNotice v2;
    ASSERT_TRUE(WaitForJson(1, "[55.5,null]", v2));
    EXPECT_EQ(v2.timestamp, 1700000000);
    EXPECT_EQ(v2.quality, 216);
    STemplateNotice both;
    EXPECT_TRUE(WaitForJson(2, "[21,55.5]", both));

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
    Subscriber out(m_broker.Client(), {"plant/w", "plant/p"});
    ASSERT_TRUE(out.Start());
    ASSERT_TRUE(WaitForLog("ConnAck Result = Connection Accepted!"));

    CTestValue value;
    hvSetR64(value.Get(), 12.5);
    hvSetTimestamp(value.Get(), 1700000000);
    std::string error;
    ASSERT_TRUE(m_session.Write("plant/w;J1", value.Get(), error)) << error;
    const std::optional<MqttMessage> message = out.WaitForMessage("plant/w");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->payload, R"({"value":12.5,"time":"1700000000","quality":192})");

    EXPECT_FALSE(m_session.Write("plant/p;J2", value.Get(), error));
    EXPECT_TRUE(WaitForLog("Failed parsing write data against template J2"));
}
