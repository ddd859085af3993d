// The encoders, byte for byte: pure functions from fields to framed packets.
#include "CodecTestDoubles.h"
#include "mqtt/MQTTCodec.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
using ::testing::ElementsAreArray;

// A named CONNECT case: the protocol level passed to the encoder, the fields, and the exact packet
// expected.
struct ConnectCase
{
    const char* name;
    int32_t version;
    SMQTTConnectFields fields;
    Bytes expected;
};

// Starts every case from client id "c1" and a keep-alive of 300 seconds, written as 0x01 0x2C,
// then applies the case's edit.
SMQTTConnectFields Fields(const std::function<void(SMQTTConnectFields&)>& edit)
{
    SMQTTConnectFields fields;
    fields.clientId = "c1";
    fields.keepAliveSeconds = 300;
    edit(fields);
    return fields;
}

TEST(CodecTest, ConnectCarriesTheConfiguredFieldsInOrder)
{
    // Level 4 writes the name "MQTT"; the other levels here (3, 5 and 0) write "MQIsdp". The byte
    // after the level holds the connect flags: 0x02 when no session is kept, 0x80 for a user, 0x40
    // for a password, and 0x04 for a will, plus 0x08 for its QoS 1. The will's retain bit stays
    // clear. The first remaining length is 6 + 1 + 1 + 2 + 4 = 14.
    const std::vector<ConnectCase> cases = {
        {"3.1.1, clean session", 4, Fields([](auto&) {}),
         Concat({{0x10, 14}, Field("MQTT"), {4, 0x02, 0x01, 0x2C}, Field("c1")})},
        {"3.1", 3, Fields([](auto&) {}),
         Concat({{0x10, 16}, Field("MQIsdp"), {3, 0x02, 0x01, 0x2C}, Field("c1")})},
        {"level 5 keeps the 3.1 name", 5, Fields([](auto&) {}),
         Concat({{0x10, 16}, Field("MQIsdp"), {5, 0x02, 0x01, 0x2C}, Field("c1")})},
        {"missing version", 0, Fields([](auto&) {}),
         Concat({{0x10, 16}, Field("MQIsdp"), {0, 0x02, 0x01, 0x2C}, Field("c1")})},
        {"session kept, user and password", 4,
         Fields(
             [](auto& f)
             {
                 f.useSession = true;
                 f.user = "u";
                 f.password = "pw";
             }),
         Concat({{0x10, 21}, Field("MQTT"), {4, 0xC0, 0x01, 0x2C}, Field("c1"), Field("u"), Field("pw")})},
        {"password without user", 4, Fields([](auto& f) { f.password = "pw"; }),
         Concat({{0x10, 18}, Field("MQTT"), {4, 0x42, 0x01, 0x2C}, Field("c1"), Field("pw")})},
        {"will at QoS 1, never retained", 4,
         Fields(
             [](auto& f)
             {
                 f.hasWill = true;
                 f.willTopic = "w/t";
                 f.willMessage = "bye";
             }),
         Concat({{0x10, 24}, Field("MQTT"), {4, 0x0E, 0x01, 0x2C}, Field("c1"), Field("w/t"), Field("bye")})},
        {"everything", 4,
         Fields(
             [](auto& f)
             {
                 f.hasWill = true;
                 f.willTopic = "w/t";
                 f.willMessage = "bye";
                 f.user = "u";
                 f.password = "pw";
             }),
         Concat({{0x10, 31},
                 Field("MQTT"),
                 {4, 0xCE, 0x01, 0x2C},
                 Field("c1"),
                 Field("w/t"),
                 Field("bye"),
                 Field("u"),
                 Field("pw")})},
        {"empty client identifier is still written", 4, Fields([](auto& f) { f.clientId.clear(); }),
         Concat({{0x10, 12}, Field("MQTT"), {4, 0x02, 0x01, 0x2C}, Field("")})},
    };
    // Each body follows in fixed order: client id, will topic, will message, user, then password,
    // with absent fields left out. The "everything" case adds 5 + 5 + 3 + 4 to the base 14, giving
    // 31.
    for (const ConnectCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CBuffer packet;
        ASSERT_EQ(MQTTEncodeConnect(c.fields, c.version, packet), S_OK);
        EXPECT_THAT(ToBytes(packet), ElementsAreArray(c.expected));
    }
}

// Only the last two bytes of the packet, the password's "pw", are marked secret. Its length prefix
// and the user name are not.
TEST(CodecTest, ConnectMarksOnlyThePasswordSecret)
{
    const SMQTTConnectFields fields = Fields(
        [](auto& f)
        {
            f.user = "u";
            f.password = "pw";
        });
    CBuffer packet;
    ASSERT_EQ(MQTTEncodeConnect(fields, 4, packet), S_OK);
    const Bytes bytes = ToBytes(packet);
    const size_t passwordAt = bytes.size() - 2;
    for (size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(packet.IsSecret(uint32_t(i)), i >= passwordAt) << "byte " << i;
}

// 0x10000 bytes is one more than a two-byte length prefix can hold. Each encoder that writes a
// text field returns E_INVALIDARG, subscribe and unsubscribe included when only the second topic
// is too long.
TEST(CodecTest, TextFieldsBeyond65535BytesAreRefused)
{
    const std::string tooLong(0x10000, 'x');
    const std::vector<std::string> topics = {"ok", tooLong};
    CBuffer packet;
    EXPECT_EQ(MQTTEncodeConnect(Fields([&](auto& f) { f.clientId = tooLong; }), 4, packet), E_INVALIDARG);
    EXPECT_EQ(MQTTEncodeSubscribe(1, topics, 0, packet), E_INVALIDARG);
    EXPECT_EQ(MQTTEncodeUnsubscribe(1, topics, packet), E_INVALIDARG);
    CBuffer body;
    EXPECT_EQ(MQTTEncodePublishBody(tooLong, 1, 1, "x", body), E_INVALIDARG);
}

struct PublishCase
{
    uint8_t qos;
    bool retain;
    bool dup;
    Bytes expected;
};

// The first byte is 0x30, plus 0x01 for retain, QoS shifted left by one, and 0x08 for DUP. So QoS
// 2 with retain and DUP is 0x3D. The identifier 0x1234 appears only at QoS 1 and 2, which adds two
// to the length of 7 (topic field 5 plus "on" 2).
TEST(CodecTest, PublishAtEachQoSWithAndWithoutRetain)
{
    const std::vector<PublishCase> cases = {
        {0, false, false, Concat({{0x30, 7}, Field("t/1"), Text("on")})},
        {0, true, false, Concat({{0x31, 7}, Field("t/1"), Text("on")})},
        {1, false, false, Concat({{0x32, 9}, Field("t/1"), {0x12, 0x34}, Text("on")})},
        {1, true, false, Concat({{0x33, 9}, Field("t/1"), {0x12, 0x34}, Text("on")})},
        {1, false, true, Concat({{0x3A, 9}, Field("t/1"), {0x12, 0x34}, Text("on")})},
        {2, false, false, Concat({{0x34, 9}, Field("t/1"), {0x12, 0x34}, Text("on")})},
        {2, true, true, Concat({{0x3D, 9}, Field("t/1"), {0x12, 0x34}, Text("on")})},
    };
    for (const PublishCase& p : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "qos " << int(p.qos) << " retain " << p.retain << " dup " << p.dup);
        CBuffer body;
        // Body and framing are separate steps. The body holds topic, identifier and payload, and
        // MQTTFrame adds the first byte and the remaining length.
        ASSERT_EQ(MQTTEncodePublishBody("t/1", p.qos, 0x1234, "on", body), S_OK);
        CBuffer packet;
        ASSERT_EQ(MQTTFrame(MQTTPublishFirstByte(p.qos, p.retain, p.dup), body, packet), S_OK);
        EXPECT_THAT(ToBytes(packet), ElementsAreArray(p.expected));
    }
}

// A QoS 1 body encoded with identifier 0 has its two identifier bytes, the ones just after the
// topic field, overwritten in place once a real identifier is set.
TEST(CodecTest, StoredPublishBodyTakesANewIdentifier)
{
    CBuffer body;
    ASSERT_EQ(MQTTEncodePublishBody("a/b", 1, 0, "xy", body), S_OK);
    MQTTSetPublishId(body, 0xBEEF);
    EXPECT_THAT(ToBytes(body), ElementsAreArray(Concat({Field("a/b"), {0xBE, 0xEF}, Text("xy")})));

    // A body too short to hold an identifier is left as it is.
    CBuffer cut = ToBuffer(Field("a/b"));
    MQTTSetPublishId(cut, 0xBEEF);
    EXPECT_THAT(ToBytes(cut), ElementsAreArray(Field("a/b")));
}

TEST(CodecTest, SubscribeAndUnsubscribeBatches)
{
    // The first bytes 0x82 and 0xA2 carry the reserved flag value 2. The identifier comes first,
    // then each topic field, and SUBSCRIBE adds one requested-QoS byte per topic: 2 + 5 + 1 + 3 +
    // 1 = 12. Without the QoS bytes the total is 2 + 5 + 3 = 10.
    const std::vector<std::string> topics = {"a/b", "c"};
    CBuffer packet;
    ASSERT_EQ(MQTTEncodeSubscribe(1, topics, 1, packet), S_OK);
    EXPECT_THAT(ToBytes(packet),
                ElementsAreArray(Concat({{0x82, 12, 0, 1}, Field("a/b"), {1}, Field("c"), {1}})));
    // The same buffer is reused, and the second encode replaces its contents entirely.
    ASSERT_EQ(MQTTEncodeUnsubscribe(2, topics, packet), S_OK);
    EXPECT_THAT(ToBytes(packet), ElementsAreArray(Concat({{0xA2, 10, 0, 2}, Field("a/b"), Field("c")})));

    // A batch without topics is a protocol violation the broker answers by disconnecting.
    EXPECT_EQ(MQTTEncodeSubscribe(3, {}, 1, packet), E_INVALIDARG);
    EXPECT_EQ(MQTTEncodeUnsubscribe(3, {}, packet), E_INVALIDARG);
}

// A named encoder call wrapped in a callable, so that one table can mix encoders that take
// different arguments.
struct AckCase
{
    const char* name;
    std::function<HRESULT(CBuffer&)> encode;
    Bytes expected;
};

// Each acknowledgement is its type byte, a length of 2 and the big-endian identifier. SUBACK adds
// one return code per entry of codes, which its lambda captures by reference. The three empty
// packets are a type byte and a zero length.
TEST(CodecTest, AcknowledgementsAndEmptyPackets)
{
    const uint8_t codes[] = {1, 0x80};
    const std::vector<AckCase> cases = {
        {"PUBACK",
         [](CBuffer& p) { return MQTTEncodeAcknowledge(MQTT_PUBACK, 0x1234, p); },
         {0x40, 2, 0x12, 0x34}},
        {"PUBREC",
         [](CBuffer& p) { return MQTTEncodeAcknowledge(MQTT_PUBREC, 0x1234, p); },
         {0x50, 2, 0x12, 0x34}},
        // Its reserved flags are fixed: a retransmission is the same packet.
        {"PUBREL",
         [](CBuffer& p) { return MQTTEncodeAcknowledge(MQTT_PUBREL, 0x1234, p); },
         {0x62, 2, 0x12, 0x34}},
        {"PUBCOMP",
         [](CBuffer& p) { return MQTTEncodeAcknowledge(MQTT_PUBCOMP, 0x1234, p); },
         {0x70, 2, 0x12, 0x34}},
        {"UNSUBACK",
         [](CBuffer& p) { return MQTTEncodeAcknowledge(MQTT_UNSUBACK, 0x1234, p); },
         {0xB0, 2, 0x12, 0x34}},
        {"SUBACK",
         [&](CBuffer& p) { return MQTTEncodeSubAck(0x1234, codes, p); },
         {0x90, 4, 0x12, 0x34, 1, 0x80}},
        {"PINGREQ", [](CBuffer& p) { return MQTTEncodeEmpty(MQTT_PINGREQ, p); }, {0xC0, 0}},
        {"PINGRESP", [](CBuffer& p) { return MQTTEncodeEmpty(MQTT_PINGRESP, p); }, {0xD0, 0}},
        {"DISCONNECT", [](CBuffer& p) { return MQTTEncodeEmpty(MQTT_DISCONNECT, p); }, {0xE0, 0}},
    };
    for (const AckCase& a : cases)
    {
        SCOPED_TRACE(a.name);
        CBuffer packet = ToBuffer({0xEE, 0xEE}); // emptied by the encoder
        ASSERT_EQ(a.encode(packet), S_OK);
        EXPECT_THAT(ToBytes(packet), ElementsAreArray(a.expected));
    }
}

// Each byte carries seven bits, least significant first, with the top bit set when more bytes
// follow. So 16383 is 0x7F + 0x7F·128, written FF 7F. 268435455 is the most four bytes can hold,
// and larger lengths return a count of 0.
TEST(CodecLengthTest, RemainingLengthEncodings)
{
    const std::vector<std::pair<uint32_t, Bytes>> cases = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
        {268435456, {}},
        {0xFFFFFFFFu, {}},
    };
    for (const auto& [length, expected] : cases)
    {
        SCOPED_TRACE(length);
        uint8_t out[4] = {};
        const uint32_t count = MQTTEncodeRemainingLength(length, out);
        EXPECT_THAT(Bytes(out, out + count), ElementsAreArray(expected));
    }
}

TEST(CodecTest, FrameCarriesBodiesAcrossLengthBoundaries)
{
    // The sizes sit on both sides of the one- and two-byte length limits. Writing the body's last
    // byte through At gives it that size, as the size check confirms, and that byte alone is
    // marked secret.
    for (const uint32_t size : {127u, 128u, 16383u, 16384u})
    {
        SCOPED_TRACE(size);
        CBuffer body;
        body.At(size - 1) = 0xAB;
        body.MarkSecret(size - 1, 1);
        CBuffer packet;
        ASSERT_EQ(MQTTFrame(0x30, body, packet), S_OK);
        const Bytes sent = ToBytes(packet);
        uint8_t length[4];
        // The expected length bytes come from MQTTEncodeRemainingLength itself, so this test
        // checks framing and not the length encoding.
        const uint32_t lengthBytes = MQTTEncodeRemainingLength(size, length);
        ASSERT_EQ(sent.size(), 1 + lengthBytes + size);
        EXPECT_EQ(sent[0], 0x30);
        EXPECT_THAT(Bytes(sent.begin() + 1, sent.begin() + 1 + lengthBytes),
                    ElementsAreArray(Bytes(length, length + lengthBytes)));
        EXPECT_EQ(sent.back(), 0xAB);
        // Secret bytes stay secret where the frame puts them.
        EXPECT_TRUE(packet.IsSecret(uint32_t(sent.size() - 1)));
        // The byte before it was not marked in the body and must stay unmarked after the header
        // shifts it.
        EXPECT_FALSE(packet.IsSecret(uint32_t(sent.size() - 2)));
    }
}

TEST(CodecTest, BodyBeyondTheLengthFieldIsRefused)
{
    CBuffer body;
    body.At(MQTT_MAX_REMAINING_LENGTH) = 1; // one byte more than four length bytes can carry
    ASSERT_FALSE(body.HasError());
    CBuffer packet = ToBuffer({0x30});
    // The frame is refused with E_FAIL, and the output is left empty even though it held a byte
    // before the call.
    EXPECT_EQ(MQTTFrame(0x30, body, packet), E_FAIL);
    EXPECT_TRUE(packet.IsEmpty());
}
} // namespace
