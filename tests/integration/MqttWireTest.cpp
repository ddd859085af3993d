// The MQTT session of a driver loaded like a SCADA host loads it, against a broker that
// misbehaves on demand: packets that stall or break half-way, links dropped at the worst
// moment, late or missing CONNACKs, refused subscriptions and settings no broker accepts.
// What must hold: CONNECT is the first packet of every connection and is sent once, a broken
// stream ends its connection instead of being read from its middle, and no tag ever receives
// a value the broker did not send.
#include "MqttTestSupport.h"
#include "support/FakeBroker.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using MqttWire::Packet;

const std::string kTopic = "plant/temp";

std::function<bool(const SNotice&)> GoodNumber(double expected)
{
    return [expected](const SNotice& notice) { return notice.IsGoodNumber(expected); };
}

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Every good value the tag received is one of `sent`.
::testing::AssertionResult OnlySentValues(const std::vector<SNotice>& notices, const std::set<double>& sent)
{
    for (const SNotice& notice : notices)
        if (notice.quality == HV_QUALITY_GOOD && (notice.type == HV_STR || sent.count(notice.real) == 0))
            return ::testing::AssertionFailure()
                   << "the tag received a value the broker never sent: " << notice.real << " '" << notice.text
                   << "'";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult StartsWithConnect(const FakeBroker& broker, size_t connection)
{
    const std::vector<Packet> packets = broker.Packets(connection);
    if (packets.empty())
        return ::testing::AssertionSuccess();
    if (packets.front().Type() != MqttWire::CONNECT)
        return ::testing::AssertionFailure()
               << "connection " << connection << " began with packet type " << int(packets.front().Type());
    const size_t connects = broker.PacketsOfType(connection, MqttWire::CONNECT).size();
    if (connects != 1)
        return ::testing::AssertionFailure()
               << "connection " << connection << " carried " << connects << " CONNECTs";
    return ::testing::AssertionSuccess();
}

bool SubscribesTo(const Packet& packet, const std::string& filter)
{
    const auto subscribe = MqttWire::ParseSubscribe(packet);
    return subscribe && std::any_of(subscribe->topics.begin(), subscribe->topics.end(),
                                    [&](const auto& entry) { return entry.first == filter; });
}

std::vector<std::string> PublishedPayloads(const FakeBroker& broker, size_t connection)
{
    std::vector<std::string> payloads;
    for (const Packet& packet : broker.PacketsOfType(connection, MqttWire::PUBLISH))
        if (const auto publish = MqttWire::ParsePublish(packet))
            payloads.push_back(publish->payload);
    return payloads;
}

class MqttWireSessionTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_broker.Start()); }

    // Starts the driver with tag 1 on kTopic and waits for its SUBSCRIBE on the first link.
    ::testing::AssertionResult StartSubscribed(const std::vector<SSetting>& settings = {})
    {
        const ::testing::AssertionResult started = m_driver.LoadAndStart(m_broker.Port(), settings);
        if (!started)
            return started;
        if (m_driver.Subscribe(1, kTopic) != S_OK)
            return ::testing::AssertionFailure() << "tag 1 could not subscribe";
        if (!m_broker.WaitForPacket(0, MqttWire::SUBSCRIBE))
            return ::testing::AssertionFailure() << "no SUBSCRIBE on the first link";
        return ::testing::AssertionSuccess();
    }

    // The tag is subscribed again on `connection`, and a value sent there reaches it.
    ::testing::AssertionResult ValuesFlowOn(size_t connection, double value)
    {
        if (!m_broker.WaitForPacket(connection, MqttWire::SUBSCRIBE, 0, std::chrono::seconds(20)))
            return ::testing::AssertionFailure() << "no SUBSCRIBE on connection " << connection;
        if (!m_broker.SendPublish(connection, kTopic, std::to_string(int(value))))
            return ::testing::AssertionFailure() << "the broker could not send on connection " << connection;
        if (!m_driver.Callback().WaitFor(1, GoodNumber(value)))
            return ::testing::AssertionFailure() << "the tag did not receive " << value;
        return ::testing::AssertionSuccess();
    }

    FakeBroker m_broker;
    MqttDriver m_driver;
};

struct StallCase
{
    const char* name;
    bool cutBeforePayload; // otherwise right after the fixed-header byte
    std::chrono::milliseconds pause;
};

class MqttStallTest : public MqttWireSessionTest, public testing::WithParamInterface<StallCase>
{
};

// The payload of the stalled PUBLISH is itself a whole PUBLISH of "666": a driver that drops
// the part it read and goes on at the next byte delivers that value.
TEST_P(MqttStallTest, AStallInsideAPacketEndsTheConnection)
{
    const StallCase& c = GetParam();
    ASSERT_TRUE(StartSubscribed({{"IO.TimeoutMs", int32_t(1000)}}));
    const Bytes inner = MqttWire::Publish(kTopic, "666");
    const Bytes stalled = MqttWire::Publish(kTopic, Text(inner));
    const size_t cut = c.cutBeforePayload ? stalled.size() - inner.size() : 1;
    ASSERT_TRUE(m_broker.Send(0, Bytes(stalled.begin(), stalled.begin() + std::ptrdiff_t(cut))));
    std::this_thread::sleep_for(c.pause); // the broker's stall, longer than IO.TimeoutMs
    // The driver has usually closed the link by now, so this send may fail.
    m_broker.Send(0, Concat(Bytes(stalled.begin() + std::ptrdiff_t(cut), stalled.end()),
                            MqttWire::Publish(kTopic, "12")));

    EXPECT_TRUE(m_driver.WaitForLog("Incomplete packet from the broker"));
    EXPECT_TRUE(m_broker.WaitForClosed(0));
    EXPECT_TRUE(ValuesFlowOn(1, 13));
    EXPECT_TRUE(OnlySentValues(m_driver.Callback().Notices(1), {12, 13}));
    EXPECT_TRUE(StartsWithConnect(m_broker, 1));
}

INSTANTIATE_TEST_SUITE_P(Stalls, MqttStallTest,
                         testing::Values(StallCase{"BeforeThePayload", true, std::chrono::milliseconds(1500)},
                                         StallCase{"AfterTheFirstByte", false,
                                                   std::chrono::milliseconds(5000)}),
                         [](const testing::TestParamInfo<StallCase>& info) { return info.param.name; });

// Twenty links dropped right after the SUBACK, on the client's first PUBLISH or on its first
// SUBSCRIBE, with a tag subscribed and a QoS 1 write pending all along: whatever the driver
// still had to send from the old link, the new link begins with CONNECT.
TEST_F(MqttWireSessionTest, EveryConnectionBeginsWithItsOneConnect)
{
    constexpr size_t kDroppedLinks = 20;
    FakeBrokerScript unacknowledged;
    unacknowledged.acknowledgePublish = false;
    m_broker.SetScriptFor(0, unacknowledged);
    for (size_t link = 1; link <= kDroppedLinks; ++link)
    {
        FakeBrokerScript drop = unacknowledged;
        drop.onPacket = [this, mode = link % 3](size_t connection, const Packet& packet)
        {
            if (mode == 0 && packet.Type() == MqttWire::SUBSCRIBE)
            {
                const auto subscribe = MqttWire::ParseSubscribe(packet);
                m_broker.Send(connection, MqttWire::Suback(subscribe ? subscribe->packetId : 0, {0}));
            }
            else if (!(mode == 1 && packet.Type() == MqttWire::PUBLISH) &&
                     !(mode == 2 && packet.Type() == MqttWire::SUBSCRIBE))
            {
                return false;
            }
            m_broker.Drop(connection);
            return true;
        };
        m_broker.SetScriptFor(link, drop);
    }
    ASSERT_TRUE(StartSubscribed({{"MQTT.PublishQoS", int32_t(1)}, {"MQTT.UseSession", int32_t(0)}}));
    ASSERT_EQ(m_driver.Write("plant/out", CTestValue::Real(42)), S_OK);
    ASSERT_TRUE(m_broker.WaitForPacket(0, MqttWire::PUBLISH));
    m_broker.Drop(0);

    const size_t last = kDroppedLinks + 1;
    ASSERT_TRUE(m_broker.WaitForConnections(last + 1, std::chrono::seconds(60)));
    EXPECT_TRUE(ValuesFlowOn(last, 5));
    EXPECT_TRUE(m_broker.WaitFor(
        [&]
        {
            const std::vector<std::string> payloads = PublishedPayloads(m_broker, last);
            return std::count(payloads.begin(), payloads.end(), "42.000000") == 1;
        }));
    for (size_t connection = 0; connection <= last; ++connection)
        EXPECT_TRUE(StartsWithConnect(m_broker, connection));
}

// A CONNACK that comes late but within the wait bound (10 s here) starts the session of the
// link it came on; the driver does not send CONNECT again meanwhile.
TEST_F(MqttWireSessionTest, ALateConnAckStillStartsTheSession)
{
    FakeBrokerScript silent;
    silent.onConnect = FakeBrokerScript::OnConnect::Silent;
    m_broker.SetScriptFor(0, silent);
    ASSERT_TRUE(m_driver.LoadAndStart(m_broker.Port(), {{"MQTT.KeepAlive", int32_t(2)}}));
    ASSERT_EQ(m_driver.Subscribe(1, kTopic), S_OK);
    ASSERT_TRUE(m_broker.WaitForPacket(0, MqttWire::CONNECT));
    std::this_thread::sleep_for(std::chrono::seconds(7)); // the broker's delay
    ASSERT_TRUE(m_broker.Send(0, MqttWire::Connack(0)));

    EXPECT_TRUE(ValuesFlowOn(0, 3));
    EXPECT_TRUE(StartsWithConnect(m_broker, 0));
    EXPECT_EQ(m_broker.ConnectionCount(), 1u);
    EXPECT_TRUE(m_broker.IsOpen(0));
}

// max(IO.TimeoutMs 1000, keep-alive 2 s, 10 s) without a CONNACK: the driver closes the link,
// says so, and the next link carries the next CONNECT.
TEST_F(MqttWireSessionTest, WithoutAConnAckTheDriverClosesTheLinkAfterTheBound)
{
    FakeBrokerScript silent;
    silent.onConnect = FakeBrokerScript::OnConnect::Silent;
    m_broker.SetScriptFor(0, silent);
    ASSERT_TRUE(m_driver.LoadAndStart(m_broker.Port(), {{"MQTT.KeepAlive", int32_t(2)}}));
    ASSERT_EQ(m_driver.Subscribe(1, kTopic), S_OK);
    ASSERT_TRUE(m_broker.WaitForPacket(0, MqttWire::CONNECT));

    EXPECT_TRUE(m_broker.WaitForClosed(0, std::chrono::seconds(20)));
    EXPECT_TRUE(StartsWithConnect(m_broker, 0));
    EXPECT_TRUE(m_driver.WaitForLog("No CONNACK within 10000 ms"));
    EXPECT_TRUE(m_driver.WaitForEvent(
        3, {"No CONNACK from 127.0.0.1:" + std::to_string(m_broker.Port()), "within 10000 ms"}));
    EXPECT_TRUE(ValuesFlowOn(1, 4));
    EXPECT_TRUE(StartsWithConnect(m_broker, 1));
}

struct InvalidSettingCase
{
    const char* name;
    std::vector<SSetting> settings;
    const char* logLine;
};

class MqttInvalidSettingTest : public MqttWireSessionTest,
                               public testing::WithParamInterface<InvalidSettingCase>
{
};

// Settings every broker refuses fail the start: retrying them would only hammer the broker.
TEST_P(MqttInvalidSettingTest, TheStartFailsAndNothingConnects)
{
    const InvalidSettingCase& c = GetParam();
    ASSERT_TRUE(m_driver.Load(m_broker.Port(), c.settings));
    EXPECT_TRUE(FAILED(m_driver.Start()));
    EXPECT_EQ(m_driver.CountLog(c.logLine), 1u) << m_driver.LogText();
    // The start returned, so a connection would already be under way.
    EXPECT_FALSE(m_broker.WaitForConnections(1, std::chrono::milliseconds(1000)));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MqttInvalidSettingTest,
    testing::Values(InvalidSettingCase{"PasswordWithoutUser",
                                       {{"MQTT.User", std::string()},
                                        {"MQTT.Password", std::string("secret")}},
                                       "Invalid setting MQTT.User: "},
                    InvalidSettingCase{"WillWithoutTopic",
                                       {{"MQTT.HasWill", int32_t(1)}, {"MQTT.WillTopic", std::string()}},
                                       "Invalid setting MQTT.WillTopic: "},
                    InvalidSettingCase{"KeptSessionWithoutClientId",
                                       {{"MQTT.ClientID", std::string()}, {"MQTT.UseSession", int32_t(1)}},
                                       "Invalid setting MQTT.ClientID: "},
                    InvalidSettingCase{"Version31WithoutClientId",
                                       {{"MQTT.ClientID", std::string()}, {"MQTT.VersionNumber", int32_t(3)}},
                                       "Invalid setting MQTT.ClientID: "}),
    [](const testing::TestParamInfo<InvalidSettingCase>& info) { return info.param.name; });

// A filter or a write the broker would answer by closing the session is refused by the
// driver alone; the session and the other tags carry on.
TEST_F(MqttWireSessionTest, InvalidFiltersAndWriteTopicsAreRefusedAndTheSessionStays)
{
    ASSERT_TRUE(m_driver.LoadAndStart(m_broker.Port()));
    m_driver.Subscribe(2, "bad/#/x");
    ASSERT_EQ(m_driver.Subscribe(1, kTopic), S_OK);
    ASSERT_TRUE(ValuesFlowOn(0, 1));
    EXPECT_TRUE(m_driver.WaitForLog("Error: Invalid topic filter 'bad/#/x'"));

    EXPECT_TRUE(FAILED(m_driver.Write("plant/+", CTestValue::Real(2))));
    EXPECT_TRUE(FAILED(m_driver.Write(R"(["plant/a","plant/b"])", CTestValue::Real(3))));
    ASSERT_EQ(m_driver.Write("plant/out", CTestValue::Real(4)), S_OK);
    // The link keeps its order: the refused writes would have come before this one.
    ASSERT_TRUE(m_broker.WaitForPacket(0, MqttWire::PUBLISH));
    EXPECT_EQ(PublishedPayloads(m_broker, 0), std::vector<std::string>{"4.000000"});
    for (const Packet& packet : m_broker.PacketsOfType(0, MqttWire::SUBSCRIBE))
        EXPECT_FALSE(SubscribesTo(packet, "bad/#/x"));
    EXPECT_EQ(m_broker.ConnectionCount(), 1u);
    EXPECT_TRUE(m_broker.IsOpen(0));
    EXPECT_EQ(m_driver.ConnectionCount(), 1);
}

TEST_F(MqttWireSessionTest, ARefusedSubscriptionMarksTheTagAndIsAskedForAgainOnTheNextLink)
{
    FakeBrokerScript refuse;
    refuse.grantedQos = {0x80};
    m_broker.SetScriptFor(0, refuse);
    ASSERT_TRUE(StartSubscribed());
    EXPECT_TRUE(m_driver.Callback().WaitFor(1, [](const SNotice& n) { return n.quality == 0x04; }));
    EXPECT_TRUE(m_driver.WaitForEvent(4, {"Subscription refused for " + kTopic}));

    m_broker.Drop(0);
    const auto again = m_broker.WaitForPacket(1, MqttWire::SUBSCRIBE, 0, std::chrono::seconds(20));
    ASSERT_TRUE(again);
    EXPECT_TRUE(SubscribesTo(*again, kTopic));
    EXPECT_TRUE(ValuesFlowOn(1, 8));
}

struct MalformedCase
{
    const char* name;
    Bytes bytes;
};

class MqttMalformedTest : public MqttWireSessionTest, public testing::WithParamInterface<MalformedCase>
{
};

// Each malformed packet is followed by a PUBLISH of "666" that must never reach the tag:
// whatever follows a malformed packet on its link cannot be trusted.
TEST_P(MqttMalformedTest, AMalformedPacketEndsTheConnection)
{
    const MalformedCase& c = GetParam();
    ASSERT_TRUE(StartSubscribed());
    ASSERT_TRUE(m_driver.WaitForLog("Subscription Ack ID="));
    m_broker.Send(0, Concat(c.bytes, MqttWire::Publish(kTopic, "666")));

    EXPECT_TRUE(m_broker.WaitForClosed(0));
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            return m_driver.CountLog("Malformed packet from the broker") +
                       m_driver.CountLog("Incomplete packet") >
                   0;
        }));
    EXPECT_TRUE(ValuesFlowOn(1, 7));
    EXPECT_TRUE(OnlySentValues(m_driver.Callback().Notices(1), {7}));
}

Bytes PublishWithQoS3()
{
    Bytes packet = MqttWire::Publish(kTopic, "666");
    packet[0] = 0x36;
    return packet;
}

INSTANTIATE_TEST_SUITE_P(Packets, MqttMalformedTest,
                         testing::Values(MalformedCase{"FiveByteLength",
                                                       {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
                                         MalformedCase{"TopicPastTheEnd", {0x30, 0x04, 0x00, 0x10, 'p', 'l'}},
                                         MalformedCase{"PublishQoS3", PublishWithQoS3()},
                                         MalformedCase{"ReservedType0", {0x00, 0x00}},
                                         MalformedCase{"ReservedType15", {0xF0, 0x00}},
                                         MalformedCase{"ConnAckOfLength3", {0x20, 0x03, 0x00, 0x00, 0x00}}),
                         [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST_F(MqttWireSessionTest, ARefusedConnectMovesToTheBackupBroker)
{
    FakeBrokerScript refuseAndClose;
    refuseAndClose.onPacket = [this](size_t connection, const Packet& packet)
    {
        if (packet.Type() != MqttWire::CONNECT)
            return false;
        m_broker.Send(connection, MqttWire::Connack(5));
        m_broker.Drop(connection);
        return true;
    };
    m_broker.SetScript(refuseAndClose);
    FakeBroker backup;
    ASSERT_TRUE(backup.Start());
    ASSERT_TRUE(m_driver.LoadAndStart(m_broker.Port(), {{"IO.Ethernet.BackupEnable", int32_t(1)},
                                                        {"IO.Ethernet.BackupIP", std::string("127.0.0.1")},
                                                        {"IO.Ethernet.BackupPort", int32_t(backup.Port())}}));
    ASSERT_EQ(m_driver.Subscribe(1, kTopic), S_OK);

    EXPECT_TRUE(m_driver.WaitForLog("ConnAck Result = Connection Refused, not authorized!"));
    ASSERT_TRUE(backup.WaitForPacket(0, MqttWire::SUBSCRIBE, 0, std::chrono::seconds(20)));
    ASSERT_TRUE(backup.SendPublish(0, kTopic, "9"));
    EXPECT_TRUE(m_driver.Callback().WaitFor(1, GoodNumber(9)));
    EXPECT_TRUE(StartsWithConnect(backup, 0));
    EXPECT_TRUE(m_driver.WaitForEvent(2, {"not authorized"}));
    EXPECT_TRUE(
        m_driver.WaitForEvent(1, {"MQTT session accepted by 127.0.0.1:" + std::to_string(backup.Port())}));
    EXPECT_TRUE(m_driver.WaitForEvent(
        6, {"Switched to backup broker 1 (127.0.0.1:" + std::to_string(backup.Port())}));
}

// A stop ends the session with DISCONNECT, and nothing follows it on the link (an UNSUBSCRIBE
// after it would be a protocol error, and a link closed without it publishes the last will).
TEST_F(MqttWireSessionTest, DisconnectIsTheLastPacketOfAStoppedConnection)
{
    FakeBrokerScript keepReading;
    keepReading.onPacket = [](size_t, const Packet& packet) { return packet.Type() == MqttWire::DISCONNECT; };
    m_broker.SetScript(keepReading);
    ASSERT_TRUE(StartSubscribed({{"MQTT.HasWill", int32_t(1)},
                                 {"MQTT.WillTopic", std::string("plant/will")},
                                 {"MQTT.WillMessage", std::string("gone")}}));
    for (size_t cycle = 0; cycle < 3; ++cycle)
    {
        if (cycle > 0)
        {
            ASSERT_EQ(m_driver.Start(), S_OK);
            ASSERT_TRUE(m_broker.WaitForPacket(cycle, MqttWire::SUBSCRIBE)) << cycle;
        }
        ASSERT_EQ(m_driver.Stop(), S_OK);
        ASSERT_TRUE(m_broker.WaitForClosed(cycle)) << cycle;
        const std::vector<Packet> packets = m_broker.Packets(cycle);
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.back().Type(), MqttWire::DISCONNECT) << cycle;
        EXPECT_EQ(m_broker.PacketsOfType(cycle, MqttWire::DISCONNECT).size(), 1u) << cycle;
        EXPECT_TRUE(StartsWithConnect(m_broker, cycle));
    }
}

// With a clean session, QoS 1 writes the broker never acknowledged are sent again after the
// next CONNACK, as new messages of the new session.
TEST_F(MqttWireSessionTest, UnacknowledgedWritesAreSentAgainOnTheNextLink)
{
    FakeBrokerScript unacknowledged;
    unacknowledged.acknowledgePublish = false;
    m_broker.SetScriptFor(0, unacknowledged);
    ASSERT_TRUE(m_driver.LoadAndStart(m_broker.Port(),
                                      {{"MQTT.PublishQoS", int32_t(1)}, {"MQTT.UseSession", int32_t(0)}}));
    ASSERT_TRUE(m_driver.WaitForLog("ConnAck Result = Connection Accepted!"));
    const std::vector<std::string> expected = {"1.000000", "2.000000", "3.000000", "4.000000", "5.000000"};
    for (int value = 1; value <= 5; ++value)
        ASSERT_EQ(m_driver.Write("plant/out", CTestValue::Real(value)), S_OK);
    ASSERT_TRUE(m_broker.WaitFor([&] { return PublishedPayloads(m_broker, 0).size() >= 5; }));
    m_broker.Drop(0);

    ASSERT_TRUE(m_broker.WaitFor([&] { return PublishedPayloads(m_broker, 1).size() >= 5; },
                                 std::chrono::seconds(20)));
    std::vector<std::string> resent = PublishedPayloads(m_broker, 1);
    std::sort(resent.begin(), resent.end());
    EXPECT_EQ(resent, expected);
    EXPECT_TRUE(StartsWithConnect(m_broker, 1));
    for (const Packet& packet : m_broker.PacketsOfType(1, MqttWire::PUBLISH))
    {
        const auto publish = MqttWire::ParsePublish(packet);
        ASSERT_TRUE(publish);
        EXPECT_EQ(publish->qos, 1);
        EXPECT_FALSE(publish->dup);
    }
}
} // namespace
