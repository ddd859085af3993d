// Cutting packets off an input stream, the arrival check of received packets, and the field
// readers over them.
#include "CodecTestDoubles.h"
#include "mqtt/MQTTCodec.h"
#include "mqtt/MQTTPacket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
using ::testing::ElementsAreArray;

// Appends size filler bytes (i*7, cut to 8 bits) after the given header, so a length field can be
// tested against a body of exactly that size.
Bytes WithBody(Bytes head, uint32_t size)
{
    Bytes packet = std::move(head);
    for (uint32_t i = 0; i < size; ++i)
        packet.push_back(uint8_t(i * 7));
    return packet;
}

struct ReadCase
{
    const char* name;
    Bytes wire;
};

TEST(CodecReadTest, WholePacketsStayInTheBuffer)
{
    // Remaining-length bytes hold 7 bits each, least significant first. So 0x80 0x01 is 128, 0x80
    // 0x80 0x01 is 16384, and 0xA0 0x8D 0x06 is 32 + 13·128 + 6·16384 = 100000.
    const std::vector<ReadCase> cases = {
        {"PINGRESP, no body", {0xD0, 0x00}},
        {"PUBACK", {0x40, 0x02, 0x00, 0x07}},
        {"PUBLISH", Concat({{0x30, 0x05}, Field("t"), Text("on")})},
        {"127-byte body", WithBody({0x30, 0x7F}, 127)},
        {"two length bytes", WithBody({0x30, 0x80, 0x01}, 128)},
        {"three length bytes", WithBody({0x30, 0x80, 0x80, 0x01}, 16384)},
        {"body larger than the first read step", WithBody({0x30, 0xA0, 0x8D, 0x06}, 100000)},
    };
    // One logger is shared by every case, so an empty log at the end shows that no read logged
    // anything.
    TIOPtr<CRecordingLogger> logger = CRecordingLogger::Create();
    for (const ReadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A trailing packet must stay unread: the reader never takes more than one packet.
        TIOPtr<CDryingStream> stream = CDryingStream::Create(Concat({c.wire, {0xC0, 0x00}}));
        CBuffer packet;
        HRESULT status = E_FAIL;
        // Complete with S_OK means the whole packet, with header, length bytes and body, is in the
        // buffer, and the position check shows the read stopped right at its end.
        ASSERT_EQ(MQTTReadPacket(stream.Get(), packet, logger.Get(), status), EMQTTRead::Complete);
        EXPECT_EQ(status, S_OK);
        EXPECT_EQ(ToBytes(packet), c.wire);
        EXPECT_EQ(stream->Position(), c.wire.size());
    }
    EXPECT_TRUE(logger->Lines().empty());
}

// A datagram stream holds one packet. Reading it with a null logger must still work and consume
// the whole buffer.
TEST(CodecReadTest, DatagramStreamServesOnePacket)
{
    const Bytes wire = Concat({{0x32, 0x07}, Field("a/b"), {0x00, 0x05}});
    TIOPtr<CDatagramInputStream> stream = CDatagramInputStream::Create(ToBuffer(wire));
    ASSERT_TRUE(stream);
    CBuffer packet;
    HRESULT status = E_FAIL;
    ASSERT_EQ(MQTTReadPacket(stream.Get(), packet, nullptr, status), EMQTTRead::Complete);
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(ToBytes(packet), wire);
    EXPECT_EQ(stream->Position(), wire.size());
}

// Each 0xFF length byte has its continuation bit set, so the field would need a fifth byte, one
// more than MQTT allows. The read is Broken with E_FAIL, and it stops after that fifth byte, at
// position 6, before the 0x55.
TEST(CodecReadTest, FiveLengthBytesAreRefused)
{
    TIOPtr<CRecordingLogger> logger = CRecordingLogger::Create();
    TIOPtr<CDryingStream> stream = CDryingStream::Create({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x55});
    CBuffer packet;
    HRESULT status = S_OK;
    EXPECT_EQ(MQTTReadPacket(stream.Get(), packet, logger.Get(), status), EMQTTRead::Broken);
    EXPECT_EQ(status, E_FAIL);
    EXPECT_TRUE(logger->Has("MQTT Packet Size is too big!"));
    EXPECT_EQ(stream->Position(), 6u);
}

// A time-out before the first byte leaves the stream at a packet boundary; one after it
// leaves the stream inside a packet, which only a new connection can recover from.
TEST(CodecReadTest, StreamFailuresSayWhetherThePacketBoundaryIsKept)
{
    struct Case
    {
        const char* name;
        Bytes wire;
        EMQTTRead expected;
    };
    // Once its bytes run out the drying stream fails with IO_E_READ_TIMEOUT. NothingRead comes
    // only when no byte arrived at all; a partial header, length field or body gives Broken. The
    // large case is one byte short of its 100000-byte body.
    const std::vector<Case> cases = {
        {"nothing at all", {}, EMQTTRead::NothingRead},
        {"header byte only", {0x30}, EMQTTRead::Broken},
        {"length field cut short", {0x30, 0x80}, EMQTTRead::Broken},
        {"body cut short", {0x30, 0x05, 0x00, 0x01, 't'}, EMQTTRead::Broken},
        {"large body cut short", WithBody({0x30, 0xA0, 0x8D, 0x06}, 99999), EMQTTRead::Broken},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TIOPtr<CDryingStream> stream = CDryingStream::Create(c.wire);
        CBuffer packet;
        HRESULT status = S_OK;
        EXPECT_EQ(MQTTReadPacket(stream.Get(), packet, nullptr, status), c.expected);
        EXPECT_EQ(status, IO_E_READ_TIMEOUT) << "the stream's own failure is passed on";
    }
}

// With no stream, nothing is read, so the result is NothingRead with E_POINTER. The logged line
// includes the HRESULT in hex.
TEST(CodecReadTest, MissingStreamIsLogged)
{
    TIOPtr<CRecordingLogger> logger = CRecordingLogger::Create();
    CBuffer packet;
    HRESULT status = S_OK;
    EXPECT_EQ(MQTTReadPacket(nullptr, packet, logger.Get(), status), EMQTTRead::NothingRead);
    EXPECT_EQ(status, E_POINTER);
    EXPECT_TRUE(logger->Has("sgets failed, input stream is not available (hr=80004003)!"));
}

TEST(CodecReadTest, FieldReadersStopAtTheEnd)
{
    CBuffer buffer = ToBuffer(Concat({{0x30, 0x80, 0x01}, Field("ab"), {0x12}}));
    CMQTTReader reader(buffer);
    // The length field 0x80 0x01 takes two bytes, so the header ends at position 3. The two-byte
    // prefix and "ab" then bring the reader to 7.
    reader.SkipRemainingLength();
    EXPECT_EQ(reader.Position(), 3u);
    EXPECT_EQ(reader.ReadString(), "ab");
    // One byte left: a 16-bit read yields 0 and does not move.
    EXPECT_EQ(reader.ReadU16(), 0);
    EXPECT_EQ(reader.Position(), 7u);
    EXPECT_TRUE(reader.Failed());
    // A failed read does not block later ones that fit: the last byte is still returned, and a
    // byte read past the end gives 0.
    EXPECT_EQ(reader.ReadByte(), 0x12);
    EXPECT_EQ(reader.ReadByte(), 0);
    EXPECT_EQ(buffer.Length(), 8u) << "reading never grows the buffer";
}

// The prefix asks for 9 bytes but only two follow. The reader returns those two, marks itself
// failed and ends at the end of the buffer.
TEST(CodecReadTest, TextLongerThanThePacketKeepsWhatIsThere)
{
    CBuffer buffer = ToBuffer({0x00, 0x09, 'a', 'b'});
    CMQTTReader reader(buffer);
    EXPECT_EQ(reader.ReadString(), "ab");
    EXPECT_TRUE(reader.Failed());
    EXPECT_TRUE(reader.AtEnd());
}

// All four length bytes have the continuation bit set, so the skip stops after four of them, at
// position 5, without taking the fifth.
TEST(CodecReadTest, SkipRemainingLengthStepsOverAtMostFourBytes)
{
    CBuffer buffer = ToBuffer({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02});
    CMQTTReader reader(buffer);
    reader.SkipRemainingLength();
    EXPECT_EQ(reader.Position(), 5u);
}

// Well-formed packets pass, and a PUBLISH notes where its fields lie.
TEST(CodecReadTest, PublishFieldsAreNotedOnArrival)
{
    struct Case
    {
        const char* name;
        Bytes wire;
        std::string topic;
        uint16_t id;
        std::string payload;
    };
    // Worked headers: 0x3B is type 3 with flags 0xB, which means DUP (0x08), QoS (0xB>>1)&3 = 1,
    // and retain (0x01). QoS 1 and 2 put a two-byte identifier after the topic; at QoS 0 there is
    // none and the id reads 0. In the last case 0x84 0x01 is 4 + 128 = 132: a topic field of 3, an
    // identifier of 2 and a payload of 127.
    const std::vector<Case> cases = {
        {"QoS 0", Concat({{0x30, 0x05}, Field("t"), Text("on")}), "t", 0, "on"},
        {"QoS 0, empty payload", Concat({{0x31, 0x06}, Field("a/bc")}), "a/bc", 0, ""},
        {"QoS 1, retained, DUP", Concat({{0x3B, 0x07}, Field("t"), {0x01, 0x02}, Text("on")}), "t", 0x0102,
         "on"},
        {"QoS 2", Concat({{0x34, 0x08}, Field("x/y"), {0xFF, 0xFE}, Text("1")}), "x/y", 0xFFFE, "1"},
        {"QoS 2, two length bytes", Concat({{0x34, 0x84, 0x01}, Field("t"), {0x00, 0x09}, Bytes(127, 'p')}),
         "t", 9, std::string(127, 'p')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CMQTTPacket packet;
        packet.buffer = ToBuffer(c.wire);
        // MQTTCheckReceived returns nullptr when it accepts a packet. It fills header and packetId
        // and what Topic and Payload return.
        ASSERT_EQ(MQTTCheckReceived(packet), nullptr);
        EXPECT_EQ(packet.header, c.wire[0]);
        EXPECT_EQ(packet.Topic(), c.topic);
        EXPECT_EQ(packet.packetId, c.id);
        EXPECT_EQ(packet.Payload(), c.payload);
    }
}

TEST(CodecReadTest, OtherWellFormedPacketsPass)
{
    // One well-formed packet of each other type. The acknowledgements have two-byte bodies, the
    // SUBACK has one return code, and PINGREQ, PINGRESP and DISCONNECT have empty bodies. PUBREL
    // is 0x62, with the flag bits its type requires.
    const std::vector<Bytes> cases = {
        {0x20, 0x02, 0x01, 0x05},
        {0x40, 0x02, 0x00, 0x01},
        {0x50, 0x02, 0x00, 0x01},
        {0x62, 0x02, 0x00, 0x01},
        {0x70, 0x02, 0x00, 0x01},
        {0x90, 0x03, 0x00, 0x01, 0x80},
        {0xB0, 0x02, 0x00, 0x01},
        {0xC0, 0x00},
        {0xD0, 0x00},
        {0xE0, 0x00},
    };
    for (const Bytes& wire : cases)
    {
        // The high nibble of the first byte is the packet type, shown in the trace.
        SCOPED_TRACE(testing::Message() << "type " << int(wire[0] >> 4));
        CMQTTPacket packet;
        packet.buffer = ToBuffer(wire);
        EXPECT_EQ(MQTTCheckReceived(packet), nullptr);
    }
}

TEST(CodecReadTest, MalformedPacketsAreRefusedOnArrival)
{
    struct Case
    {
        const char* name;
        Bytes wire;
    };
    // Refused cases: a declared length longer than what follows, a topic prefix asking for more
    // bytes than the body holds, and a PUBLISH without even a topic. Also refused: a missing or
    // partial identifier at QoS 1 or 2, QoS bits of 3, and the reserved types 0 and 15. Likewise
    // acknowledgement bodies that are not exactly two bytes, a SUBACK with no return code, and any
    // body on PINGREQ, PINGRESP or DISCONNECT.
    const std::vector<Case> cases = {
        {"header byte only", {0x30}},
        {"topic length past the end", {0x30, 0x04, 0x00, 0x05, 'a', 'b'}},
        {"topic length byte cut", {0x30, 0x01, 0x00}},
        {"no body at all", {0x30, 0x00}},
        {"QoS 1 without identifier", Concat({{0x32, 0x03}, Field("t")})},
        {"QoS 2 with half an identifier", Concat({{0x34, 0x04}, Field("t"), {0x01}})},
        {"QoS 3", Concat({{0x36, 0x08}, Field("q3"), {0x01, 0x03}, Text("xy")})},
        {"reserved type 0", {0x00, 0x00}},
        {"reserved type 15", {0xF0, 0x00}},
        {"CONNACK of 3 body bytes", {0x20, 0x03, 0x00, 0x00, 0x00}},
        {"CONNACK of 1 body byte", {0x20, 0x01, 0x00}},
        {"PUBACK of 3 bytes", {0x40, 0x01, 0x00}},
        {"PUBACK of 5 bytes", {0x40, 0x03, 0x00, 0x01, 0x00}},
        {"PUBREC without identifier", {0x50, 0x00}},
        {"PUBREL without identifier", {0x62, 0x00}},
        {"PUBCOMP without identifier", {0x70, 0x00}},
        {"UNSUBACK of 3 bytes", {0xB0, 0x01, 0x00}},
        {"SUBACK without return codes", {0x90, 0x02, 0x00, 0x01}},
        {"PINGRESP with a body", {0xD0, 0x01, 0x00}},
        {"PINGREQ with a body", {0xC0, 0x01, 0x00}},
        {"DISCONNECT with a body", {0xE0, 0x01, 0x00}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CMQTTPacket packet;
        packet.buffer = ToBuffer(c.wire);
        EXPECT_NE(MQTTCheckReceived(packet), nullptr);
    }
}

// The identifier is the two bytes after the fixed header, big-endian, so 0xAB 0xCD gives 0xABCD. A
// body of one byte gives 0.
TEST(CodecReadTest, ReadPacketIdentifiers)
{
    CMQTTPacket packet;
    packet.buffer = ToBuffer({0x40, 0x02, 0xAB, 0xCD});
    EXPECT_EQ(MQTTReadPacketId(packet), 0xABCD);
    packet.buffer = ToBuffer({0x40, 0x01, 0xAB});
    EXPECT_EQ(MQTTReadPacketId(packet), 0) << "too short";
}
} // namespace
