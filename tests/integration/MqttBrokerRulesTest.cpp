// The rules a real broker enforces, met by a driver loaded like a SCADA host loads it: a
// stopped session never publishes its last will, a wildcard tag takes every matching topic,
// and one invalid filter or write topic never costs the session of the valid ones.
#include "MqttTestSupport.h"
#include "support/MosquittoBroker.h"
#include "support/MosquittoClients.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{
class MqttBrokerRulesTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_broker.Start()); }

    // How often `text` occurs in the broker's log.
    size_t CountBrokerLog(const std::string& text) const
    {
        const std::string log = m_broker.LogText();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++count;
        return count;
    }
    bool WaitForBrokerLog(const std::string& text, size_t count) const
    {
        return WaitUntil([&] { return CountBrokerLog(text) >= count; });
    }

    MosquittoBroker m_broker;
    MqttDriver m_driver;
};

bool IsGood(const SNotice& notice)
{
    return notice.quality == HV_QUALITY_GOOD;
}
} // namespace

TEST_F(MqttBrokerRulesTest, AStoppedSessionNeverPublishesItsLastWill)
{
    const std::string willTopic = "plant/driver/state";
    Subscriber listener(m_broker.Client(), {willTopic});
    ASSERT_TRUE(listener.Start());
    ASSERT_TRUE(m_driver.Load(m_broker.Port(), {{"MQTT.HasWill", int32_t(1)},
                                                {"MQTT.WillTopic", willTopic},
                                                {"MQTT.WillMessage", std::string("offline")}}));
    ASSERT_EQ(m_driver.Subscribe(1, "plant/temp"), S_OK);
    const std::string id = m_driver.ClientId();
    for (size_t cycle = 1; cycle <= 20; ++cycle)
    {
        ASSERT_EQ(m_driver.Start(), S_OK) << cycle;
        ASSERT_TRUE(WaitForBrokerLog("Sending CONNACK to " + id, cycle)) << cycle;
        ASSERT_EQ(m_driver.Stop(), S_OK) << cycle;
        ASSERT_TRUE(WaitForBrokerLog("Received DISCONNECT from " + id, cycle)) << cycle;
    }
    // A will would have been published when its link closed, before this marker's turn.
    ASSERT_TRUE(Publish(m_broker.Client(), willTopic, "marker"));
    ASSERT_TRUE(listener.WaitForMessage(willTopic));
    ASSERT_EQ(listener.Count(), 1u) << listener.Messages().front().payload;
    EXPECT_EQ(listener.Messages().front().payload, "marker");
}

TEST_F(MqttBrokerRulesTest, AWildcardTagReceivesEveryMatchingTopic)
{
    ASSERT_TRUE(m_driver.LoadAndStart(m_broker.Port()));
    ASSERT_EQ(m_driver.Subscribe(1, "plant/+/temp"), S_OK);
    ASSERT_TRUE(m_broker.WaitForLog("Sending SUBACK to " + m_driver.ClientId()));
    ASSERT_TRUE(Publish(m_broker.Client(), "plant/a/humidity", "40"));
    const std::vector<std::pair<std::string, double>> matching = {
        {"plant/a/temp", 1}, {"plant/b/temp", 2}, {"plant/c/temp", 3}};
    for (const auto& [topic, value] : matching)
    {
        ASSERT_TRUE(Publish(m_broker.Client(), topic, std::to_string(int(value))));
        EXPECT_TRUE(m_driver.Callback().WaitFor(1, [&](const SNotice& n) { return n.IsGoodNumber(value); }))
            << topic;
    }
    for (const SNotice& notice : m_driver.Callback().Notices(1))
        EXPECT_NE(notice.real, 40);
}

// Twenty valid tags and one invalid filter among them: the broker would drop the session on
// a SUBSCRIBE carrying that filter, and with it the twenty others, over and over.
TEST_F(MqttBrokerRulesTest, OneInvalidFilterOrWriteTopicCostsNoOtherTagItsSession)
{
    const std::vector<std::string> topics = NumberedTopics("batch", 20);
    for (size_t i = 0; i < topics.size(); ++i)
        ASSERT_TRUE(Publish(m_broker.Client(), topics[i], std::to_string(i), 0, true));
    ASSERT_TRUE(m_driver.Load(m_broker.Port(), {}));
    constexpr uint32_t kInvalid = 100;
    for (size_t i = 0; i < topics.size(); ++i)
    {
        if (i == topics.size() / 2)
            m_driver.Subscribe(kInvalid, "bad/#/x");
        ASSERT_EQ(m_driver.Subscribe(uint32_t(i + 1), topics[i]), S_OK);
    }
    ASSERT_EQ(m_driver.Start(), S_OK);
    for (size_t i = 0; i < topics.size(); ++i)
        EXPECT_TRUE(m_driver.Callback().WaitFor(uint32_t(i + 1),
                                                [&](const SNotice& n) { return n.IsGoodNumber(double(i)); }))
            << topics[i];
    EXPECT_FALSE(m_driver.Callback().WaitFor(kInvalid, IsGood, std::chrono::milliseconds(0)));
    EXPECT_EQ(m_broker.LogText().find("bad/#/x"), std::string::npos);

    Subscriber out(m_broker.Client(), {"batch/out"});
    ASSERT_TRUE(out.Start());
    EXPECT_TRUE(FAILED(m_driver.Write("plant/+", CTestValue::Real(1))));
    ASSERT_EQ(m_driver.Write("batch/out", CTestValue::Text("after")), S_OK);
    const std::optional<MqttMessage> message = out.WaitForMessage("batch/out");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, "after");

    EXPECT_EQ(m_driver.ConnectionCount(), 1);
    EXPECT_EQ(m_driver.CountLog("ConnAck Result = Connection Accepted!"), 1u);
    EXPECT_EQ(CountBrokerLog(" as " + m_driver.ClientId() + " ("), 1u) << m_broker.LogText();
}
