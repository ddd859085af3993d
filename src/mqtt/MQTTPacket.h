// The record of one MQTT control packet, shared by the codec, the session and the host, and
// the sequential reader that takes fields out of a received packet.
#pragma once
#include "core/IOLog.h"
#include "transport/Buffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Control packet types: the upper four bits of the fixed-header byte.
enum EMQTTPacketType : uint8_t
{
    MQTT_CONNECT = 1,
    MQTT_CONNACK = 2,
    MQTT_PUBLISH = 3,
    MQTT_PUBACK = 4,
    MQTT_PUBREC = 5,
    MQTT_PUBREL = 6,
    MQTT_PUBCOMP = 7,
    MQTT_SUBSCRIBE = 8,
    MQTT_SUBACK = 9,
    MQTT_UNSUBSCRIBE = 10,
    MQTT_UNSUBACK = 11,
    MQTT_PINGREQ = 12,
    MQTT_PINGRESP = 13,
    MQTT_DISCONNECT = 14,
};

// Fixed-header flag bits.
constexpr uint8_t MQTT_FLAG_DUP = 0x08;
constexpr uint8_t MQTT_FLAG_QOS_MASK = 0x06;
constexpr uint8_t MQTT_FLAG_RETAIN = 0x01;
// PUBREL, SUBSCRIBE and UNSUBSCRIBE carry these fixed flags, retransmitted or not.
constexpr uint8_t MQTT_FLAGS_RESERVED_0010 = 0x02;

// The fixed-header byte of a packet of `type` with `flags` in the lower four bits.
constexpr uint8_t MQTTFirstByte(EMQTTPacketType type, uint8_t flags = 0)
{
    return uint8_t((uint8_t(type) << 4) | (flags & 0x0F));
}

// State byte of a stored QoS 2 record.
enum EMQTTQoS2State : uint8_t
{
    MQTT_QOS2_SENT = 0,        // outgoing PUBLISH sent, PUBREC awaited
    MQTT_QOS2_PUBREC_SENT = 1, // incoming PUBLISH answered, PUBREL awaited
    MQTT_QOS2_PUBREL_SENT = 2, // outgoing PUBREL sent, PUBCOMP awaited
};

// Largest remaining length the four-byte length field can carry.
constexpr uint32_t MQTT_MAX_REMAINING_LENGTH = 268435455;

// One packet. A received packet keeps the whole wire image in `buffer` (fixed-header byte,
// length bytes, body); a stored outgoing PUBLISH keeps only its body there, with the
// fixed-header byte that was sent in `header`.
class CMQTTPacket
{
public:
    uint8_t header = 0;
    uint8_t state = 0;
    uint8_t retries = 0;
    CBuffer buffer;
    uint32_t stamp = 0;   // tick of the last time the record was stored or queued
    uint32_t created = 0; // tick at which an outgoing message was first sent
    // The connection the packet arrived on (received packets), so that a packet read before
    // a link loss never acts on the session of the next connection.
    uint32_t connection = 0;

    // Where the fields of a received PUBLISH lie in `buffer`; filled once when the packet
    // is checked on arrival (MQTTCheckReceived), so nobody parses it again.
    uint32_t topicOffset = 0;
    uint16_t topicLength = 0;
    uint16_t packetId = 0;
    uint32_t payloadOffset = 0;

    uint8_t Type() const { return uint8_t(header >> 4); }
    uint8_t QoS() const { return uint8_t((header & MQTT_FLAG_QOS_MASK) >> 1); }
    bool Retain() const { return (header & MQTT_FLAG_RETAIN) != 0; }

    // The topic and payload of a checked PUBLISH, viewing the packet's own bytes.
    std::string_view Topic() const
    {
        return std::string_view(reinterpret_cast<const char*>(buffer.Data()) + topicOffset, topicLength);
    }
    std::string_view Payload() const
    {
        const uint32_t length = buffer.Length() > payloadOffset ? buffer.Length() - payloadOffset : 0;
        return std::string_view(reinterpret_cast<const char*>(buffer.Data()) + payloadOffset, length);
    }
};

using MQTTPacketPtr = std::unique_ptr<CMQTTPacket>;

// A record that takes over the bytes of `wire` (left empty); the header byte is its first
// byte. Null when memory runs out.
MQTTPacketPtr MQTTMakeReceivedPacket(CBuffer& wire, uint32_t now, uint32_t connection = 0);

// Sequential reader over a received packet. A read past the end yields 0 (or the bytes that
// were there, for a text), sets the buffer's sticky error flag and never throws; the buffer
// itself is never grown by reading.
class CMQTTReader
{
public:
    explicit CMQTTReader(const CBuffer& buffer, uint32_t position = 0)
        : m_buffer(buffer), m_position(position)
    {
    }

    // Moves past the fixed-header byte and the remaining-length field (at most four bytes).
    void SkipRemainingLength();
    uint8_t ReadByte();
    // Big-endian; when the second byte would lie at or beyond the end, 0 and no move.
    uint16_t ReadU16();
    // A 16-bit length and that many bytes.
    std::string ReadString();

    uint32_t Position() const { return m_position; }
    bool AtEnd() const { return m_position >= m_buffer.Length(); }
    uint32_t Remaining() const { return AtEnd() ? 0 : m_buffer.Length() - m_position; }
    const uint8_t* Current() const { return m_buffer.Data() + m_position; }
    bool Failed() const { return m_failed; }

private:
    void Fail();

    const CBuffer& m_buffer;
    uint32_t m_position;
    bool m_failed = false;
};

// The packet identifier that follows the remaining length (PUBACK, PUBREC, PUBREL, PUBCOMP,
// SUBACK, UNSUBACK); 0 when the packet is too short.
uint16_t MQTTReadPacketId(const CMQTTPacket& packet);

// One line in the driver category of `logger`; nothing when there is no logger.
void MQTTLog(IIOLogger* logger, const char* format, ...) DRAVO_PRINTF(2, 3);
