/*
 * Tests MqttWire's encoders and TakePacket, which takes one whole packet at a time off the front
 * of a byte buffer. Encoded packets go back through TakePacket and the Parse functions so each
 * direction checks the other, while fixed byte strings pin down the exact framing.
 */
#include "lib/MqttWire.h"

#include <gtest/gtest.h>

using namespace MqttWire;

TEST(MqttWireTest, RemainingLengthUsesSevenBitGroupsLeastSignificantFirst)
{
    // Each byte holds seven bits, low group first, and its high bit asks for another byte: 128
    // becomes 80 01. 268435455 is the largest four-byte value, so 268435456 needs the fifth byte
    // that the encoder still writes.
    const std::pair<uint64_t, Bytes> cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
        {268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
    };
    for (const auto& [length, encoded] : cases)
        EXPECT_EQ(EncodeLength(length), encoded) << length;
}

TEST(MqttWireTest, TakePacketWaitsForWholePacketsAndRefusesFiveLengthBytes)
{
    Bytes input = Publish("a/b", "hello", 1, true, 7);
    const Bytes whole = input;
    const Bytes next = Pingresp();
    input.insert(input.end(), next.begin(), next.end());

    // Every proper prefix of the PUBLISH, the empty one included, asks for more bytes.
    for (size_t cut = 0; cut < whole.size(); ++cut)
    {
        Bytes partial(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        Packet packet;
        EXPECT_EQ(TakePacket(partial, &packet), ParseStatus::NeedMore) << cut;
    }
    Packet packet;
    // TakePacket removes the packet it returns from the buffer, so the next call gets the PINGRESP
    // and leaves input empty.
    ASSERT_EQ(TakePacket(input, &packet), ParseStatus::Complete);
    const auto publish = ParsePublish(packet);
    ASSERT_TRUE(publish);
    EXPECT_EQ(publish->topic, "a/b");
    EXPECT_EQ(publish->payload, "hello");
    EXPECT_EQ(publish->qos, 1);
    EXPECT_TRUE(publish->retain);
    EXPECT_EQ(publish->packetId, 7);
    ASSERT_EQ(TakePacket(input, &packet), ParseStatus::Complete);
    EXPECT_EQ(packet.Type(), PINGRESP);
    EXPECT_TRUE(packet.body.empty());
    EXPECT_TRUE(input.empty());

    // All four length bytes have the continuation bit set, which demands a fifth length byte.
    Bytes malformed{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    EXPECT_EQ(TakePacket(malformed, &packet), ParseStatus::Malformed);
}

TEST(MqttWireTest, ConnectFieldsFollowTheFlags)
{
    ConnectFields fields;
    fields.protocolName = "MQIsdp";
    fields.level = 3;
    fields.flags = 0; // keep the session
    fields.keepAlive = 0x1234;
    fields.clientId = "client";
    fields.willTopic = "will/topic";
    fields.willMessage = "gone";
    fields.password = "secret"; // without a user name
    Bytes wire = Connect(fields);
    Packet packet;
    ASSERT_EQ(TakePacket(wire, &packet), ParseStatus::Complete);
    // Flags: password (bit 6) and will with QoS 1 (0x0C); no user, no clean session.
    ASSERT_GE(packet.body.size(), 10u);
    // Body index 9 is the flags byte: the name takes 2 + 6 bytes for MQIsdp, and the level sits at
    // index 8.
    EXPECT_EQ(packet.body[9], 0x4C);
    const auto parsed = ParseConnect(packet);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->protocolName, "MQIsdp");
    EXPECT_EQ(parsed->level, 3);
    EXPECT_EQ(parsed->keepAlive, 0x1234);
    EXPECT_EQ(parsed->clientId, "client");
    EXPECT_EQ(parsed->willTopic, "will/topic");
    EXPECT_EQ(parsed->willMessage, "gone");
    // No user field is present because no user was set, even though a password follows.
    EXPECT_FALSE(parsed->user);
    EXPECT_EQ(parsed->password, "secret");

    // Dropping the last byte leaves the password one byte short.
    packet.body.pop_back();
    EXPECT_FALSE(ParseConnect(packet)) << "a cut-short body is refused";
}

TEST(MqttWireTest, AcknowledgementsCarryTheirIdentifier)
{
    // The header is the type in the high nibble; only PUBREL carries flag bits, 0x02.
    const std::pair<PacketType, uint8_t> cases[] = {
        {PUBACK, 0x40}, {PUBREC, 0x50}, {PUBREL, 0x62}, {PUBCOMP, 0x70}, {UNSUBACK, 0xB0},
    };
    for (const auto& [type, header] : cases)
    {
        // The identifier is written high byte first: 0x0102 gives 01 02 after the length 02.
        EXPECT_EQ(Ack(type, 0x0102), (Bytes{header, 0x02, 0x01, 0x02})) << int(type);
        Bytes wire = Ack(type, 0xBEEF);
        Packet packet;
        ASSERT_EQ(TakePacket(wire, &packet), ParseStatus::Complete);
        EXPECT_EQ(PacketId(packet), 0xBEEF);
    }
    // The SUBACK length 5 is 2 bytes of packet id plus one return code for each of three topics.
    EXPECT_EQ(Suback(5, {0, 1, 0x80}), (Bytes{0x90, 0x05, 0x00, 0x05, 0x00, 0x01, 0x80}));
    EXPECT_EQ(Connack(5), (Bytes{0x20, 0x02, 0x00, 0x05}));
}
