/*
 * Tests the scriptable fake MQTT broker through raw TCP clients and, in one case, the
 * mosquitto_pub tool. Each test starts the broker in SetUp and connects clients. A client's
 * connection index counts up from 0 in the order they connect. Scripts set the broker's answers
 * per connection or for all of them. Each test reads replies on the client side and checks what
 * the broker recorded through PacketsOfType, WaitForClosed and SawMalformed.
 */
#include "support/FakeBroker.h"
#include "support/MosquittoClients.h"
#include "support/RawTcpClient.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace MqttWire;

namespace
{
// The CONNECT of a plain MQTT 3.1.1 client "c1", written out by hand so that neither the
// fake broker's decoder nor MqttWire's encoder checks itself.
const Bytes kConnect{0x10, 0x0E, 0x00, 0x04, 'M',  'Q',  'T', 'T',
                     0x04, 0x02, 0x00, 0x3C, 0x00, 0x02, 'c', '1'};

// A fresh broker for each test; a failed ASSERT in SetUp keeps the test body from running.
class FakeBrokerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(broker.Start()); }

    // Connects a raw client and waits until the broker has seen its CONNECT.
    void Connect(RawTcpClient& client, size_t index = 0)
    {
        ASSERT_TRUE(client.Connect(broker.Port()));
        ASSERT_TRUE(client.Send(kConnect));
        // index is the broker's connection number, which must match the order in which clients
        // connected.
        ASSERT_TRUE(broker.WaitForPacket(index, CONNECT));
    }

    FakeBroker broker;
};
} // namespace

TEST_F(FakeBrokerTest, AnswersConnectAsScripted)
{
    struct Case
    {
        FakeBrokerScript::OnConnect onConnect;
        uint8_t code;
        std::optional<Bytes> reply; // nullopt: no CONNACK
        bool closes;
    };
    // Accept answers with the scripted code in CONNACK bytes 20 02 00 code, Silent sends no
    // CONNACK but still answers the ping, and Close drops the link without a reply.
    const Case cases[] = {
        {FakeBrokerScript::OnConnect::Accept, 0, Bytes{0x20, 0x02, 0x00, 0x00}, false},
        {FakeBrokerScript::OnConnect::Accept, 5, Bytes{0x20, 0x02, 0x00, 0x05}, false},
        {FakeBrokerScript::OnConnect::Silent, 0, std::nullopt, false},
        {FakeBrokerScript::OnConnect::Close, 0, std::nullopt, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        FakeBrokerScript script;
        script.onConnect = cases[i].onConnect;
        script.connackCode = cases[i].code;
        // Each pass opens a new connection, so case i is scripted for connection i before its
        // client connects.
        broker.SetScriptFor(i, script);
        RawTcpClient client;
        ASSERT_TRUE(client.Connect(broker.Port()));
        // CONNECT and PINGREQ in one write: replies come in order, so a PINGRESP read first
        // proves the CONNACK was never sent.
        Bytes both = kConnect;
        const Bytes ping = Pingreq();
        both.insert(both.end(), ping.begin(), ping.end());
        ASSERT_TRUE(client.Send(both));
        // A closed link answers neither packet, so the test only waits for both ends to see it
        // gone.
        if (cases[i].closes)
        {
            EXPECT_TRUE(client.WaitForClose());
            EXPECT_TRUE(broker.WaitForClosed(i));
            continue;
        }
        auto first = client.ReadPacket();
        ASSERT_TRUE(first);
        if (cases[i].reply)
        {
            EXPECT_EQ(Frame(first->header, first->body), *cases[i].reply);
            first = client.ReadPacket();
            ASSERT_TRUE(first);
        }
        EXPECT_EQ(first->Type(), PINGRESP);
    }
    // Every case, including the closed one, counts as one connection.
    EXPECT_EQ(broker.ConnectionCount(), std::size(cases));
    // The broker's own decoding of the hand-written CONNECT: keep-alive bytes 00 3C give 60.
    const auto fields = ParseConnect(broker.PacketsOfType(0, CONNECT).at(0));
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->protocolName, "MQTT");
    EXPECT_EQ(fields->level, 4);
    EXPECT_EQ(fields->keepAlive, 60);
    EXPECT_EQ(fields->clientId, "c1");
}

TEST_F(FakeBrokerTest, AnswersSubscribeWithScriptedCodesAndCanIgnorePings)
{
    FakeBrokerScript script;
    // One code per topic; 0x80 refuses the first topic, and the second topic, with no scripted
    // code, gets the QoS it asked for.
    script.grantedQos = {0x80};
    script.answerPing = false;
    broker.SetScript(script);
    RawTcpClient client;
    Connect(client);
    ASSERT_TRUE(client.ReadPacket()); // CONNACK

    // SUBSCRIBE with flags 2 and length 12: packet id 0x1234, then a/b at QoS 1 and c at QoS 2 (2
    // + 5 + 1 + 3 + 1 = 12 bytes).
    Bytes subscribe{0x82, 0x0C, 0x12, 0x34, 0x00, 0x03, 'a', '/', 'b', 0x01, 0x00, 0x01, 'c', 0x02};
    Bytes both = Pingreq();
    both.insert(both.end(), subscribe.begin(), subscribe.end());
    ASSERT_TRUE(client.Send(both));
    const auto suback = client.ReadPacket();
    ASSERT_TRUE(suback);
    // First topic refused as scripted, the second granted what it asked for; no PINGRESP before.
    EXPECT_EQ(Frame(suback->header, suback->body), (Bytes{0x90, 0x04, 0x12, 0x34, 0x80, 0x02}));
    // The PINGREQ was recorded although no PINGRESP went back.
    ASSERT_EQ(broker.PacketsOfType(0, PINGREQ).size(), 1u);
    const auto fields = ParseSubscribe(broker.PacketsOfType(0, SUBSCRIBE).at(0));
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->topics, (std::vector<std::pair<std::string, uint8_t>>{{"a/b", 1}, {"c", 2}}));
}

TEST_F(FakeBrokerTest, SendsWhatTheTestAsksAndDropsTheLink)
{
    RawTcpClient client;
    Connect(client);
    ASSERT_TRUE(client.ReadPacket());

    // The bytes below follow from these arguments: QoS 1 and retain make header 0x30|0x02|0x01 =
    // 0x33, and the length 9 is 2 + 3 for the topic, 2 for the id and 2 for the payload.
    ASSERT_TRUE(broker.SendPublish(0, "x/y", "42", 1, true, 9));
    const auto publish = client.ReadPacket();
    ASSERT_TRUE(publish);
    EXPECT_EQ(Frame(publish->header, publish->body),
              (Bytes{0x33, 0x09, 0x00, 0x03, 'x', '/', 'y', 0x00, 0x09, '4', '2'}));
    ASSERT_TRUE(broker.SendDisconnect(0));
    const auto disconnect = client.ReadPacket();
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->Type(), DISCONNECT);

    // A length field of five bytes cannot be parsed.
    ASSERT_TRUE(broker.Send(0, {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    // ReadPacket yields no packet for it.
    EXPECT_FALSE(client.ReadPacket());

    // Half a packet, then the link goes.
    RawTcpClient second;
    Connect(second, 1);
    ASSERT_TRUE(second.ReadPacket());
    // Publish("t", "payload") starts 30 0A 00 01, with 10 = 2 + 1 + 7; only those first four bytes
    // go out before the drop, and they remain unread in the client's Pending buffer.
    ASSERT_TRUE(broker.SendPartialAndDrop(1, Publish("t", "payload"), 4));
    EXPECT_TRUE(second.WaitForClose());
    EXPECT_EQ(second.Pending(), (Bytes{0x30, 0x0A, 0x00, 0x01}));
    EXPECT_FALSE(broker.IsOpen(1));
    // Sending on the dropped connection fails, while the other connection stays open.
    EXPECT_FALSE(broker.Send(1, Pingresp()));
    EXPECT_TRUE(broker.IsOpen(0));
}

TEST_F(FakeBrokerTest, ClosesOnMalformedLengthAndOnDisconnect)
{
    RawTcpClient client;
    Connect(client);
    // Four length bytes with the continuation bit set force a fifth, this time sent by the client.
    ASSERT_TRUE(client.Send({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}));
    EXPECT_TRUE(broker.WaitForClosed(0));
    EXPECT_TRUE(broker.SawMalformed(0));
    EXPECT_TRUE(client.WaitForClose());

    RawTcpClient polite;
    Connect(polite, 1);
    // A DISCONNECT closes the link as well, but is not counted as malformed.
    ASSERT_TRUE(polite.Send(Disconnect()));
    EXPECT_TRUE(broker.WaitForClosed(1));
    EXPECT_FALSE(broker.SawMalformed(1));
}

TEST_F(FakeBrokerTest, HookSeesPacketsFirstAndMayReplaceTheReaction)
{
    FakeBrokerScript script;
    // The hook sees each packet before the scripted reaction; returning true stands in for that
    // reaction, false lets it run.
    script.onPacket = [this](size_t connection, const Packet& packet)
    {
        if (packet.Type() != PUBLISH)
            return false;
        broker.Drop(connection, true);
        return true;
    };
    broker.SetScript(script);
    RawTcpClient client;
    Connect(client);
    ASSERT_TRUE(client.ReadPacket()); // CONNACK: the hook passed CONNECT on
    // A QoS 1 PUBLISH, which would otherwise be answered with a PUBACK.
    ASSERT_TRUE(client.Send(Publish("t", "v", 1, false, 3)));
    EXPECT_TRUE(client.WaitForClose()) << "dropped instead of PUBACK";
}

TEST_F(FakeBrokerTest, RealClientPublishesThroughIt)
{
    // mosquitto_pub as an independent client: QoS 2 needs PUBREC and PUBCOMP from the fake.
    MqttClientOptions client;
    client.port = broker.Port();
    client.clientId = "pub-tool";
    client.user = "u";
    client.password = "pw";
    // The tool connects with credentials, publishes a retained QoS 2 message and disconnects;
    // WaitForClosed shows it finished the exchange on its own.
    ASSERT_TRUE(Publish(client, "sensors/1", "17.25", 2, true));
    ASSERT_TRUE(broker.WaitForClosed(0));
    const auto connect = ParseConnect(broker.PacketsOfType(0, CONNECT).at(0));
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->clientId, "pub-tool");
    EXPECT_EQ(connect->user, "u");
    EXPECT_EQ(connect->password, "pw");
    const auto publish = ParsePublish(broker.PacketsOfType(0, PUBLISH).at(0));
    ASSERT_TRUE(publish);
    EXPECT_EQ(publish->topic, "sensors/1");
    EXPECT_EQ(publish->payload, "17.25");
    EXPECT_EQ(publish->qos, 2);
    EXPECT_TRUE(publish->retain);
    // The tool sends its PUBREL only after the fake's PUBREC, so one PUBREL shows that the
    // exchange went through.
    EXPECT_EQ(broker.PacketsOfType(0, PUBREL).size(), 1u);
    EXPECT_EQ(broker.PacketsOfType(0, DISCONNECT).size(), 1u);
}
