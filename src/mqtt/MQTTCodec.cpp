/*
 * Builds and checks MQTT 3.1/3.1.1 packets as byte buffers. Encoders fill a body with big-endian
 * 16-bit values and length-prefixed text through the small Put helpers. MQTTFrame then puts the
 * fixed-header byte and the variable-length remaining-length field in front of the body and
 * carries any secret marks along. MQTTReadPacket pulls one packet from a stream, byte by byte and
 * then in growing chunks, and keeps the header, the length field and the body together in one
 * buffer. MQTTCheckReceived then validates that buffer by packet type and, for PUBLISH, records
 * where the topic, identifier and payload sit.
 */
#include "mqtt/MQTTCodec.h"

#include <algorithm>

namespace
{
constexpr uint8_t CONNECT_USER = 0x80;
constexpr uint8_t CONNECT_PASSWORD = 0x40;
constexpr uint8_t CONNECT_WILL_QOS1 = 0x0C; // will flag with will QoS 1
constexpr uint8_t CONNECT_CLEAN_SESSION = 0x02;
// The largest text field a 16-bit length prefix can describe.
constexpr uint32_t MAX_FIELD = 0xFFFF;

// A body is read in steps that start here and double, so a length field that promises far
// more than the peer sends never costs a huge allocation up front.
constexpr uint32_t FIRST_BODY_STEP = 64 * 1024;

// Most significant byte first: 0x1234 becomes 0x12 then 0x34.
void PutU16(CBuffer& body, uint16_t value)
{
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    body.Append(bytes, 2);
}

void PutByte(CBuffer& body, uint8_t value)
{
    body.Append(&value, 1);
}

// Writes the 16-bit length and then the raw bytes, so a 4-byte field takes 6 bytes. An oversized
// field writes nothing and returns false, so callers can stop before anything is framed.
bool PutField(CBuffer& body, std::string_view field)
{
    if (field.size() > MAX_FIELD)
        return false;
    PutU16(body, uint16_t(field.size()));
    body.Append(field.data(), uint32_t(field.size()));
    return true;
}

// Used by the acknowledgements whose whole body is the 2-byte packet identifier.
HRESULT FrameIdBody(uint8_t first, uint16_t packetId, CBuffer& packet)
{
    CBuffer body;
    PutU16(body, packetId);
    return MQTTFrame(first, body, packet);
}

// Reads the 16-bit length and bytes of a text field; false when it runs past the end.
bool SkipField(CMQTTReader& reader, uint32_t& offset, uint16_t& length)
{
    length = reader.ReadU16();
    if (reader.Failed() || reader.Remaining() < length)
        return false;
    offset = reader.Position();
    for (uint16_t i = 0; i < length; ++i)
        reader.ReadByte();
    return true;
}

// Gives the body size and start of a received packet: whatever the reader has left once it has
// passed the remaining-length field. bodyStart is a position in packet.buffer.
uint32_t BodyLength(const CMQTTPacket& packet, uint32_t& bodyStart)
{
    CMQTTReader reader(packet.buffer);
    reader.SkipRemainingLength();
    bodyStart = reader.Position();
    return reader.Remaining();
}
} // namespace

// Base-128 with a continuation bit, least significant group first. For 321, 321 & 0x7F = 65 and
// 321 >> 7 = 2, so the bytes are 0xC1 then 0x02 and 2 is returned. The do-while writes a single
// 0x00 for length 0, so a count of 0 only ever means the limit was exceeded.
uint32_t MQTTEncodeRemainingLength(uint32_t length, uint8_t* out)
{
    if (length > MQTT_MAX_REMAINING_LENGTH)
        return 0;
    uint32_t count = 0;
    do
    {
        uint8_t digit = uint8_t(length & 0x7F);
        length >>= 7;
        if (length != 0)
            digit |= 0x80;
        out[count++] = digit;
    } while (length != 0);
    return count;
}

HRESULT MQTTFrame(uint8_t first, const CBuffer& body, CBuffer& packet)
{
    // Emptied before any check, so a failed call leaves no stale bytes in the packet.
    packet.Clear();
    uint8_t length[4];
    const uint32_t lengthBytes = MQTTEncodeRemainingLength(body.Length(), length);
    if (lengthBytes == 0)
        return E_FAIL;
    if (body.HasError() || FAILED(packet.Reserve(1 + lengthBytes + body.Length())))
        return E_OUTOFMEMORY;
    packet.Append(&first, 1);
    packet.Append(length, lengthBytes);
    packet.AppendBuffer(body);
    // The header adds 1 + lengthBytes bytes in front of the body, so each secret range shifts by
    // that much. A 200-byte body needs 2 length bytes, which moves a range at body offset 20 to
    // packet offset 23.
    for (uint32_t i = 0; i < body.SecretRangeCount(); ++i)
    {
        const CBuffer::SecretRange& range = body.SecretRanges()[i];
        packet.MarkSecret(range.offset + 1 + lengthBytes, range.length);
    }
    return packet.HasError() ? E_OUTOFMEMORY : S_OK;
}

HRESULT MQTTEncodeConnect(const SMQTTConnectFields& fields, int32_t versionNumber, CBuffer& packet)
{
    CBuffer body;
    // The protocol name is short, so its PutField result is not checked.
    PutField(body, versionNumber == 4 ? "MQTT" : "MQIsdp");
    PutByte(body, uint8_t(versionNumber));

    // Each flag bit is set under the same condition that later decides whether its field is
    // written, so the flags and the payload agree.
    uint8_t flags = 0;
    if (!fields.user.empty())
        flags |= CONNECT_USER;
    if (!fields.password.empty())
        flags |= CONNECT_PASSWORD;
    if (fields.hasWill)
        flags |= CONNECT_WILL_QOS1;
    if (!fields.useSession)
        flags |= CONNECT_CLEAN_SESSION;
    PutByte(body, flags);
    PutU16(body, fields.keepAliveSeconds);

    // The protocol fixes the payload order: client identifier, will topic and message, user, then
    // password. Once one field is too long, the && stops further writes and the call returns
    // E_INVALIDARG.
    bool fits = PutField(body, fields.clientId);
    if (fields.hasWill)
        fits = fits && PutField(body, fields.willTopic) && PutField(body, fields.willMessage);
    if (!fields.user.empty())
        fits = fits && PutField(body, fields.user);
    if (!fields.password.empty())
    {
        // The secret range starts after the 2-byte length prefix and covers only the password
        // bytes.
        const uint32_t passwordAt = body.Length() + 2;
        fits = fits && PutField(body, fields.password);
        body.MarkSecret(passwordAt, uint32_t(fields.password.size()));
    }
    if (!fits)
        return E_INVALIDARG;
    return MQTTFrame(MQTTFirstByte(MQTT_CONNECT), body, packet);
}

HRESULT MQTTEncodeSubscribe(uint16_t packetId, std::span<const std::string> topics, uint8_t requestedQoS,
                            CBuffer& packet)
{
    // A packet without topics is a protocol violation the broker answers by disconnecting.
    if (topics.empty())
        return E_INVALIDARG;
    CBuffer body;
    // The identifier comes first; each topic is then followed by the same requested QoS byte.
    PutU16(body, packetId);
    for (const std::string& topic : topics)
    {
        // One oversized topic fails the whole batch before framing, and `packet` keeps whatever it
        // held.
        if (!PutField(body, topic))
            return E_INVALIDARG;
        PutByte(body, requestedQoS);
    }
    // SUBSCRIBE and UNSUBSCRIBE must carry the reserved flags 0010 in the fixed header.
    return MQTTFrame(MQTTFirstByte(MQTT_SUBSCRIBE, MQTT_FLAGS_RESERVED_0010), body, packet);
}

HRESULT MQTTEncodeUnsubscribe(uint16_t packetId, std::span<const std::string> topics, CBuffer& packet)
{
    if (topics.empty())
        return E_INVALIDARG;
    CBuffer body;
    PutU16(body, packetId);
    for (const std::string& topic : topics)
    {
        if (!PutField(body, topic))
            return E_INVALIDARG;
    }
    return MQTTFrame(MQTTFirstByte(MQTT_UNSUBSCRIBE, MQTT_FLAGS_RESERVED_0010), body, packet);
}

HRESULT MQTTEncodeAcknowledge(EMQTTPacketType type, uint16_t packetId, CBuffer& packet)
{
    // Only PUBREL carries the reserved flags 0010; the other acknowledgements use 0.
    const uint8_t flags = type == MQTT_PUBREL ? MQTT_FLAGS_RESERVED_0010 : 0;
    return FrameIdBody(MQTTFirstByte(type, flags), packetId, packet);
}

HRESULT MQTTEncodeSubAck(uint16_t packetId, std::span<const uint8_t> returnCodes, CBuffer& packet)
{
    CBuffer body;
    PutU16(body, packetId);
    // Return codes are copied as given, one byte each; their count is not checked here.
    body.Append(returnCodes.data(), uint32_t(returnCodes.size()));
    return MQTTFrame(MQTTFirstByte(MQTT_SUBACK), body, packet);
}

HRESULT MQTTEncodeEmpty(EMQTTPacketType type, CBuffer& packet)
{
    // With an empty body the packet is two bytes: the type byte and a 0x00 length.
    return MQTTFrame(MQTTFirstByte(type), CBuffer(), packet);
}

HRESULT MQTTEncodePublishBody(std::string_view topic, uint8_t qos, uint16_t packetId,
                              std::string_view payload, CBuffer& body)
{
    body.Clear();
    // Only the payload is checked here; a body that overflows once its topic is added is refused
    // later by MQTTFrame.
    if (payload.size() > MQTT_MAX_REMAINING_LENGTH)
        return E_FAIL;
    // Room for both 16-bit prefixes is reserved up front, even when QoS 0 leaves the identifier
    // out.
    if (FAILED(body.Reserve(uint32_t(2 + topic.size() + 2 + payload.size()))))
        return E_OUTOFMEMORY;
    if (!PutField(body, topic))
        return E_INVALIDARG;
    // QoS 0 messages carry no identifier; MQTTSetPublishId relies on this layout to find it right
    // after the topic.
    if (qos != 0)
        PutU16(body, packetId);
    body.Append(payload.data(), uint32_t(payload.size()));
    return body.HasError() ? E_OUTOFMEMORY : S_OK;
}

void MQTTSetPublishId(CBuffer& body, uint16_t packetId)
{
    if (body.Length() < 2)
        return;
    // The identifier sits right after the topic: a body beginning 0x00 0x05 has a 5-byte topic, so
    // the identifier is bytes 7 and 8. In a body built with QoS 0 those bytes are payload. Bodies
    // too short to hold them are left unchanged.
    const uint32_t at = 2 + ((uint32_t(body.Data()[0]) << 8) | body.Data()[1]);
    if (at + 2 > body.Length())
        return;
    body.Data()[at] = uint8_t(packetId >> 8);
    body.Data()[at + 1] = uint8_t(packetId);
}

EMQTTRead MQTTReadPacket(IIOInputStream* stream, CBuffer& packet, IIOLogger* logger, HRESULT& status)
{
    status = S_OK;
    if (stream == nullptr)
    {
        MQTTLog(logger, "sgets failed, input stream is not available (hr=%08X)!", unsigned(E_POINTER));
        status = E_POINTER;
        return EMQTTRead::NothingRead;
    }
    // Each byte is stored by writing one past the current end, which grows the buffer. A failed
    // growth shows up as HasError and is reported as E_OUTOFMEMORY.
    auto readByte = [&](uint8_t& byte) -> HRESULT
    {
        const HRESULT hr = stream->sgetc(&byte);
        if (FAILED(hr))
            return hr;
        packet.At(packet.Length()) = byte;
        return packet.HasError() ? E_OUTOFMEMORY : S_OK;
    };

    uint8_t byte = 0;
    status = readByte(byte);
    if (FAILED(status))
        return packet.IsEmpty() ? EMQTTRead::NothingRead : EMQTTRead::Broken;

    uint32_t remaining = 0;
    // Up to four length bytes are accepted; a fifth is consumed and then fails with E_FAIL. Bytes
    // 0xC1 0x02 give 65 + (2 << 7) = 321.
    for (uint32_t index = 0;; ++index)
    {
        status = readByte(byte);
        if (FAILED(status))
            return EMQTTRead::Broken;
        if (index == 4)
        {
            MQTTLog(logger, "MQTT Packet Size is too big!");
            status = E_FAIL;
            return EMQTTRead::Broken;
        }
        remaining |= uint32_t(byte & 0x7F) << (7 * index);
        if ((byte & 0x80) == 0)
            break;
    }

    uint32_t done = 0;
    while (done < remaining)
    {
        // Steps grow with the data already received: for 300 KiB they are 64, 64, 128 and then the
        // last 44 KiB. A remaining length of 0 skips the loop.
        const uint32_t step = std::min(remaining - done, std::max(FIRST_BODY_STEP, done));
        const uint32_t start = packet.Length();
        // After reserving, the step's last byte is touched so that the buffer length covers the
        // step before sgets writes into Data() + start.
        if (FAILED(packet.Reserve(start + step)))
        {
            status = E_OUTOFMEMORY;
            return EMQTTRead::Broken;
        }
        (void)packet.At(int64_t(start) + step - 1);
        status = stream->sgets(packet.Data() + start, step);
        if (FAILED(status))
            return EMQTTRead::Broken;
        done += step;
    }
    return EMQTTRead::Complete;
}

const char* MQTTCheckReceived(CMQTTPacket& packet)
{
    // Fewer than 2 bytes cannot hold a type byte and a length byte.
    if (packet.buffer.Length() < 2)
        return "a packet shorter than its fixed header";
    packet.header = packet.buffer.Data()[0];
    uint32_t bodyStart = 0;
    const uint32_t bodyLength = BodyLength(packet, bodyStart);
    switch (packet.Type())
    {
    case MQTT_CONNACK:
        // Two body bytes plus the two header bytes make the 4 bytes the message names.
        return bodyLength == 2 ? nullptr : "a CONNACK that is not 4 bytes long";
    case MQTT_PUBLISH:
    {
        // QoS sits in two flag bits, and the value 3 is reserved.
        if (packet.QoS() == 3)
            return "a PUBLISH with QoS 3";
        CMQTTReader reader(packet.buffer, bodyStart);
        uint32_t topicOffset = 0;
        uint16_t topicLength = 0;
        if (!SkipField(reader, topicOffset, topicLength))
            return "a PUBLISH whose topic runs past the end of the packet";
        uint16_t packetId = 0;
        // The identifier is present only for QoS 1 and 2.
        if (packet.QoS() != 0)
        {
            packetId = reader.ReadU16();
            if (reader.Failed())
                return "a PUBLISH without its packet identifier";
        }
        // The fields are written only once the whole PUBLISH checks out; they are positions in
        // packet.buffer.
        packet.topicOffset = topicOffset;
        packet.topicLength = topicLength;
        packet.packetId = packetId;
        packet.payloadOffset = reader.Position();
        return nullptr;
    }
    case MQTT_PUBACK:
    case MQTT_PUBREC:
    case MQTT_PUBREL:
    case MQTT_PUBCOMP:
    case MQTT_UNSUBACK:
        return bodyLength == 2 ? nullptr : "an acknowledgement that is not 4 bytes long";
    case MQTT_SUBACK:
        // A valid SUBACK holds the identifier plus at least one return code.
        return bodyLength >= 3 ? nullptr : "a SUBACK without return codes";
    case MQTT_PINGREQ:
    case MQTT_PINGRESP:
    case MQTT_DISCONNECT:
        return bodyLength == 0 ? nullptr : "a PINGREQ, PINGRESP or DISCONNECT with a body";
    case MQTT_CONNECT:
    case MQTT_SUBSCRIBE:
    case MQTT_UNSUBSCRIBE:
        // Never sent to a client, but answered or dropped by the session as they come.
        return nullptr;
    default:
        return "a reserved packet type";
    }
}
