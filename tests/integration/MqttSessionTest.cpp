// The MQTT session of a driver loaded like a SCADA host loads it: losing and regaining the
// broker, refused logins, keep-alive against a broker that stops answering, the protocol
// version of CONNECT and the last-will quality rule.
#include "MqttTestSupport.h"
#include "support/FakeBroker.h"
#include "support/MosquittoBroker.h"
#include "support/MosquittoClients.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
::testing::AssertionResult StartDriver(MqttDriver& driver, uint16_t port,
                                       const std::vector<SSetting>& settings = {})
{
    // Load failures are passed back unchanged so the library's own error text reaches the
    // assertion; a failed start is reported with its HRESULT in hex.
    const ::testing::AssertionResult loaded = driver.Load(port, settings);
    if (!loaded)
        return loaded;
    const HRESULT hr = driver.Start();
    if (FAILED(hr))
        return ::testing::AssertionFailure() << "drvStartComm: " << std::hex << hr;
    return ::testing::AssertionSuccess();
}

// Only the quality is checked: a good notice of any type or value matches.
bool IsGood(const SNotice& notice)
{
    return notice.quality == HV_QUALITY_GOOD;
}
// Matches a notice with bad quality and no payload (HV_NULL), which is how a tag reports that it
// has lost its value.
bool IsNoValue(const SNotice& notice)
{
    return notice.IsNoValue();
}
} // namespace

TEST(MqttSessionTest, BrokerRestartMarksTagsBadThenValuesFlowAgain)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    ASSERT_TRUE(StartDriver(driver, broker.Port()));
    ASSERT_EQ(driver.Subscribe(1, "plant/temp"), S_OK);
    // The SUBACK line in the broker's log shows that the subscription exists before the value is
    // published, so the publish cannot arrive too early.
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to " + driver.ClientId()));
    ASSERT_TRUE(Publish(broker.Client(), "plant/temp", "5"));
    ASSERT_TRUE(driver.Callback().WaitFor(1, [](const SNotice& n) { return n.IsGoodNumber(5); }));

    // The restart ends the session. The tag must first go bad with no value, and only after that
    // may the driver log the disconnect.
    ASSERT_TRUE(broker.Restart());
    EXPECT_TRUE(driver.Callback().WaitFor(1, IsNoValue));
    EXPECT_TRUE(driver.WaitForLog("OnInterfaceDisconnected"));
    // The new session subscribes again on its own.
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to " + driver.ClientId()));
    ASSERT_TRUE(Publish(broker.Client(), "plant/temp", "6"));
    EXPECT_TRUE(driver.Callback().WaitFor(1, [](const SNotice& n) { return n.IsGoodNumber(6); }));
    // Exactly two accepted sessions are expected: the first one and the one made after the
    // restart.
    EXPECT_EQ(driver.CountLog("ConnAck Result = Connection Accepted!"), 2u);
}

TEST(MqttSessionTest, WrongPasswordIsLoggedAndRetried)
{
    // With anonymous login off, only the user "operator" with password "right" is accepted, so the
    // driver's "wrong" password is refused.
    MosquittoOptions options;
    options.allowAnonymous = false;
    options.users = {{"operator", "right"}};
    MosquittoBroker broker(options);
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    ASSERT_TRUE(
        StartDriver(driver, broker.Port(),
                    {{"MQTT.User", std::string("operator")}, {"MQTT.Password", std::string("wrong")}}));
    // Mosquitto answers a failed password check with "not authorised" and closes the link;
    // the driver connects and tries again.
    EXPECT_TRUE(driver.WaitForLog("ConnAck Result = Connection Refused, not authorized!", 2));
    // Even after repeated refusals, no session may ever be accepted.
    EXPECT_EQ(driver.CountLog("ConnAck Result = Connection Accepted!"), 0u);
}

// The parameter is true when the fake broker closes the link on the driver's DISCONNECT, and false
// when it leaves the link half-open.
class MqttKeepAliveTest : public testing::TestWithParam<bool>
{
};

// The first link's broker stops answering pings. Whether it closes the link on the
// DISCONNECT that follows or leaves it half-open, the driver ends up on a new link with a new
// session.
TEST_P(MqttKeepAliveTest, SilentBrokerExceedsKeepAliveAndTheDriverReconnects)
{
    const bool brokerCloses = GetParam();
    FakeBroker broker;
    ASSERT_TRUE(broker.Start());
    FakeBrokerScript silent;
    // The broker never answers PINGREQ, so the driver's keep-alive wait runs out.
    silent.answerPing = false;
    // Returning true marks DISCONNECT as handled by the script, so the fake broker takes no action
    // on it and the link stays open.
    if (!brokerCloses)
        silent.onPacket = [](size_t, const MqttWire::Packet& packet)
        { return packet.Type() == MqttWire::DISCONNECT; };
    // The script applies only to connection 0. Later links use the default script, which answers
    // pings.
    broker.SetScriptFor(0, silent);
    MqttDriver driver;
    // A keep-alive of 2 makes the first ping, and its missing answer, happen well within the
    // test's wait.
    ASSERT_TRUE(StartDriver(driver, broker.Port(), {{"MQTT.KeepAlive", int32_t(2)}}));

    ASSERT_TRUE(broker.WaitForPacket(0, MqttWire::PINGREQ));
    EXPECT_TRUE(driver.WaitForLog("Exceeded KeepAlive Time = "));
    EXPECT_TRUE(broker.WaitForPacket(0, MqttWire::DISCONNECT));
    // In the LinkLeftOpen case the broker never closes link 0, so this close must come from the
    // driver.
    EXPECT_TRUE(broker.WaitForClosed(0));
    // A new link and a new session, which the broker answers again.
    EXPECT_TRUE(driver.WaitForLog("ConnAck Result = Connection Accepted!", 2));
    // This is the index of the newest link. It must be at least 1, meaning at least one link was
    // opened after the first.
    const size_t last = broker.ConnectionCount() - 1;
    EXPECT_GE(last, 1u);
    EXPECT_TRUE(broker.WaitForPacket(last, MqttWire::CONNECT));
    EXPECT_TRUE(broker.WaitForPacket(last, MqttWire::PINGREQ));
    // On the new link, pings are answered again.
    EXPECT_TRUE(driver.WaitForLog("Ping Response"));
}

// These names become the test-name suffixes, for example
// "Links/MqttKeepAliveTest.SilentBrokerExceedsKeepAliveAndTheDriverReconnects/BrokerCloses".
INSTANTIATE_TEST_SUITE_P(Links, MqttKeepAliveTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info)
                         { return info.param ? "BrokerCloses" : "LinkLeftOpen"; });

// A refused CONNECT is never repeated on its link: the broker's close, or the driver's own
// once the CONNACK wait bound (10 s here) has passed, ends it, and the next link carries the
// next CONNECT.
TEST(MqttSessionTest, RefusalsAndUnknownCodesAreLoggedAndTheNextLinkCarriesTheNextConnect)
{
    FakeBroker broker;
    ASSERT_TRUE(broker.Start());
    FakeBrokerScript unknownCode;
    // Link 0 answers CONNECT with return code 7 and stays open. The driver must log it as an
    // unknown code.
    unknownCode.connackCode = 7;
    broker.SetScriptFor(0, unknownCode);
    FakeBrokerScript refuseAndClose;
    refuseAndClose.onPacket = [&broker](size_t connection, const MqttWire::Packet& packet)
    {
        if (packet.Type() != MqttWire::CONNECT)
            return false;
        // Code 5 is logged by the driver as "not authorized". The script then closes link 1
        // itself.
        broker.Send(connection, MqttWire::Connack(5));
        broker.Drop(connection);
        return true;
    };
    broker.SetScriptFor(1, refuseAndClose);
    MqttDriver driver;
    ASSERT_TRUE(StartDriver(driver, broker.Port()));
    EXPECT_TRUE(driver.WaitForLog("ConnAck Result = Unknown Code 7!"));
    // Link 0 is never closed by the broker. The 20 s wait covers the driver's 10 s CONNACK bound
    // before it closes the link.
    EXPECT_TRUE(broker.WaitForClosed(0, std::chrono::seconds(20)));
    EXPECT_TRUE(driver.WaitForLog("ConnAck Result = Connection Refused, not authorized!"));
    // The third link (index 2) carries the next CONNECT, so each refusal leads to a fresh link.
    EXPECT_TRUE(broker.WaitForPacket(2, MqttWire::CONNECT));
    // Each of the first two links must have received exactly one packet, its CONNECT: nothing was
    // repeated and nothing was subscribed on them.
    for (size_t connection = 0; connection < 2; ++connection)
    {
        const std::vector<MqttWire::Packet> packets = broker.Packets(connection);
        ASSERT_EQ(packets.size(), 1u) << connection;
        EXPECT_EQ(packets.front().Type(), MqttWire::CONNECT) << connection;
    }
    // A CONNACK arrived on both links, so the message about a missing CONNACK must never be
    // logged.
    EXPECT_EQ(driver.CountLog("No CONNACK within"), 0u);
    // With a zero timeout the recorded notices are checked once. No session was accepted, so no
    // tag may have turned good.
    EXPECT_FALSE(driver.Callback().WaitFor(1, IsGood, std::chrono::milliseconds(0)));
}

// Each case pairs a configured MQTT.VersionNumber with the protocol name and level its CONNECT
// must carry.
struct VersionCase
{
    int32_t version;
    std::string protocol;
    uint8_t level;
};

class MqttVersionTest : public testing::TestWithParam<VersionCase>
{
};

TEST_P(MqttVersionTest, ConnectCarriesTheConfiguredProtocol)
{
    const VersionCase& c = GetParam();
    FakeBroker broker;
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    ASSERT_TRUE(StartDriver(driver, broker.Port(), {{"MQTT.VersionNumber", c.version}}));
    const std::optional<MqttWire::Packet> connect = broker.WaitForPacket(0, MqttWire::CONNECT);
    ASSERT_TRUE(connect);
    // For {4, "MQTT", 4} the expected prefix is 0, 4, 'M', 'Q', 'T', 'T', 4, which is seven bytes.
    // For "MQIsdp" it is nine bytes ending in level 3.
    Bytes expected = {0, uint8_t(c.protocol.size())};
    expected.insert(expected.end(), c.protocol.begin(), c.protocol.end());
    expected.push_back(c.level);
    // Only the start of the variable header is compared; the flags and keep-alive that follow are
    // not checked.
    ASSERT_GE(connect->body.size(), expected.size());
    EXPECT_EQ(Bytes(connect->body.begin(), connect->body.begin() + long(expected.size())), expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, MqttVersionTest,
                         testing::Values(VersionCase{4, "MQTT", 4}, VersionCase{3, "MQIsdp", 3}));

// With the rule on, the will message on a topic marks that topic's subtree bad (and every
// topic that merely extends it); the next other payload on the topic releases it.
TEST(MqttSessionTest, LastWillMarksTheSubtreeBadUntilTheNextPayload)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    const std::vector<std::pair<std::string, std::string>> topics = {
        {"site/a", "1"}, {"site/a/b", "2"}, {"site/ab", "3"}, {"other/x", "4"}};
    // The values are retained, so each subscription receives its value whenever the SUBSCRIBE
    // happens to arrive.
    for (const auto& [topic, payload] : topics)
        ASSERT_TRUE(Publish(broker.Client(), topic, payload, 0, true));
    MqttDriver driver;
    ASSERT_TRUE(StartDriver(
        driver, broker.Port(),
        {{"MQTT.UseLastWillForQuality", int32_t(1)}, {"MQTT.WillMessage", std::string("offline")}}));
    for (size_t i = 0; i < topics.size(); ++i)
        ASSERT_EQ(driver.Subscribe(uint32_t(i + 1), topics[i].first), S_OK);
    for (size_t i = 0; i < topics.size(); ++i)
        ASSERT_TRUE(driver.Callback().WaitFor(uint32_t(i + 1), IsGood)) << topics[i].first;

    // The payload equals the configured will message, which triggers the quality rule for
    // "site/a".
    ASSERT_TRUE(Publish(broker.Client(), "site/a", "offline"));
    for (uint32_t number : {1u, 2u, 3u})
        EXPECT_TRUE(driver.Callback().WaitFor(number, IsNoValue)) << number;
    EXPECT_FALSE(driver.Callback().WaitFor(4, IsNoValue, std::chrono::milliseconds(0)));

    // Clearing the notices ensures that the waits for 2 and 3 below can only be met by notices
    // sent after the release, not by the earlier good values.
    driver.Callback().Forget();
    // Any payload other than the will text releases the subtree.
    ASSERT_TRUE(Publish(broker.Client(), "site/a", "2.5"));
    EXPECT_TRUE(driver.Callback().WaitFor(1, [](const SNotice& n) { return n.IsGoodNumber(2.5); }));
    // Released, the subtree subscribes again and its retained values come back good.
    EXPECT_TRUE(driver.Callback().WaitFor(2, [](const SNotice& n) { return n.IsGoodNumber(2); }));
    EXPECT_TRUE(driver.Callback().WaitFor(3, [](const SNotice& n) { return n.IsGoodNumber(3); }));
}

TEST(MqttSessionTest, AgentsWithoutKeywordsFailTheStart)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    // Loading succeeds; the missing keyword is detected only when communication starts.
    ASSERT_TRUE(driver.Load(broker.Port(), {{"MQTT.UseVeloraAgent", int32_t(1)}}));
    EXPECT_TRUE(FAILED(driver.Start()));
    // The log line must appear once, matched byte for byte.
    EXPECT_EQ(driver.CountLog("Error: Agent Keyword can\xB4t be empty!"), 1u);
}

TEST(MqttSessionTest, MessagesOfUnknownTopicsAndTemplatesWithoutAFormatAreLogged)
{
    FakeBroker broker;
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    // J1 has a name and a format but no type; Q9 has a name and type 9 but no format. Each is
    // logged once as invalid, along with one "Invalid Template Type" line.
    ASSERT_TRUE(StartDriver(driver, broker.Port(),
                            {{"MQTT.TemplateCount", int32_t(2)},
                             {"MQTT.TemplateName[0]", std::string("J1")},
                             {"MQTT.TemplateFormat[0]", std::string("{\"v\":V1}")},
                             {"MQTT.TemplateName[1]", std::string("Q9")},
                             {"MQTT.TemplateType[1]", int32_t(9)}}));
    ASSERT_TRUE(driver.WaitForLog("ConnAck Result = Connection Accepted!"));
    // The fake broker sends this PUBLISH directly, so the driver receives a topic that no tag
    // subscribes to.
    ASSERT_TRUE(broker.SendPublish(0, "nobody/listens", "1"));
    EXPECT_TRUE(driver.WaitForLog("Item nobody/listens does not exist!"));
    EXPECT_EQ(driver.CountLog("Invalid Template J1"), 1u);
    EXPECT_EQ(driver.CountLog("Invalid Template Type"), 1u);
    EXPECT_EQ(driver.CountLog("Invalid Template Q9"), 1u);
}

TEST(MqttSessionTest, PeerDisconnectLeadsToANewLinkAndANewSubscription)
{
    FakeBroker broker;
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    ASSERT_TRUE(StartDriver(driver, broker.Port()));
    ASSERT_EQ(driver.Subscribe(1, "plant/temp"), S_OK);
    ASSERT_TRUE(broker.WaitForPacket(0, MqttWire::SUBSCRIBE));
    ASSERT_TRUE(broker.SendPublish(0, "plant/temp", "1"));
    ASSERT_TRUE(driver.Callback().WaitFor(1, [](const SNotice& n) { return n.IsGoodNumber(1); }));

    // The broker ends the session with its own DISCONNECT and then closes link 0.
    ASSERT_TRUE(broker.SendDisconnect(0));
    EXPECT_TRUE(broker.WaitForClosed(0));
    // The driver subscribes again on link 1 on its own; the test makes no second Subscribe call.
    const std::optional<MqttWire::Packet> again = broker.WaitForPacket(1, MqttWire::SUBSCRIBE);
    ASSERT_TRUE(again);
    ASSERT_TRUE(broker.SendPublish(1, "plant/temp", "2"));
    EXPECT_TRUE(driver.Callback().WaitFor(1, [](const SNotice& n) { return n.IsGoodNumber(2); }));
}
