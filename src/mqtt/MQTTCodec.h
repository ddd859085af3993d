// The MQTT 3.1 / 3.1.1 wire codec. Encoders build packets into buffers, readers parse
// buffers, framing cuts one packet off an input stream. The codec keeps no state and does
// no I/O of its own: the session (CMQTTStack) decides what to send and hands the bytes on.
#pragma once
#include "core/IOLog.h"
#include "mqtt/MQTTPacket.h"
#include "transport/InputStream.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The fields of CONNECT, from the session settings.
struct SMQTTConnectFields
{
    std::string clientId;
    std::string user;
    std::string password;
    std::string willTopic;
    std::string willMessage;
    uint16_t keepAliveSeconds = 5;
    bool useSession = false;
    bool hasWill = false;
};

// Writes the remaining-length field of `length` into `out` (room for four bytes) and returns
// the number of bytes written; 0 when the length does not fit the field.
uint32_t MQTTEncodeRemainingLength(uint32_t length, uint8_t* out);

// Frames `body` behind `first` into `packet` (emptied first). Secret marks of the body move
// with its bytes. E_FAIL when the body is longer than the length field can carry,
// E_OUTOFMEMORY when a buffer cannot grow.
HRESULT MQTTFrame(uint8_t first, const CBuffer& body, CBuffer& packet);

// Whole packets, framed. Each returns S_OK, E_INVALIDARG when a text field is longer than
// 65535 bytes or a batch is empty, or the framing failure.
// CONNECT: `versionNumber` 4 selects "MQTT", anything else "MQIsdp"; its low byte is the
// protocol level. The password bytes are marked secret.
HRESULT MQTTEncodeConnect(const SMQTTConnectFields& fields, int32_t versionNumber, CBuffer& packet);
HRESULT MQTTEncodeSubscribe(uint16_t packetId, std::span<const std::string> topics, uint8_t requestedQoS,
                            CBuffer& packet);
HRESULT MQTTEncodeUnsubscribe(uint16_t packetId, std::span<const std::string> topics, CBuffer& packet);
// PUBACK, PUBREC, PUBREL (always 0x62: its flags are fixed, retransmission or not), PUBCOMP
// and UNSUBACK: the identifier is the whole body.
HRESULT MQTTEncodeAcknowledge(EMQTTPacketType type, uint16_t packetId, CBuffer& packet);
HRESULT MQTTEncodeSubAck(uint16_t packetId, std::span<const uint8_t> returnCodes, CBuffer& packet);
// PINGREQ, PINGRESP, DISCONNECT.
HRESULT MQTTEncodeEmpty(EMQTTPacketType type, CBuffer& packet);

// The body of a PUBLISH (topic, identifier when `qos` is not 0, payload) into `body`
// (emptied first). Kept unframed for retransmission. E_INVALIDARG for a topic longer than
// 65535 bytes, E_FAIL for a payload the length field cannot carry.
HRESULT MQTTEncodePublishBody(std::string_view topic, uint8_t qos, uint16_t packetId,
                              std::string_view payload, CBuffer& body);
// The fixed-header byte of a PUBLISH.
constexpr uint8_t MQTTPublishFirstByte(uint8_t qos, bool retain, bool dup = false)
{
    return MQTTFirstByte(MQTT_PUBLISH,
                         uint8_t((qos << 1) | (retain ? MQTT_FLAG_RETAIN : 0) | (dup ? MQTT_FLAG_DUP : 0)));
}
// Replaces the identifier of a stored QoS 1 or 2 PUBLISH body (it follows the topic).
void MQTTSetPublishId(CBuffer& body, uint16_t packetId);

// How reading one packet off a stream ended.
enum class EMQTTRead
{
    Complete,    // a whole packet is in the buffer
    NothingRead, // the stream failed before the first byte: the stream position is unchanged
    Broken,      // the stream failed or the length was invalid after bytes of the packet were
                 // consumed: the stream no longer stands at a packet boundary
};

// Reads one whole packet from `stream` into `packet`: the fixed-header byte, the
// remaining-length bytes and the body, all kept in the buffer. `status` is the stream's
// failure, or E_FAIL with "MQTT Packet Size is too big!" when the length field runs past
// four bytes.
EMQTTRead MQTTReadPacket(IIOInputStream* stream, CBuffer& packet, IIOLogger* logger, HRESULT& status);

// Checks a received packet against the protocol and notes where the fields of a PUBLISH lie.
// Returns null when the packet is well formed, otherwise why it is not (a reserved type, a
// QoS of 3, a topic that runs past the end, an acknowledgement or CONNACK of the wrong
// length, ...): such a packet ends the connection, since nothing after it can be trusted.
const char* MQTTCheckReceived(CMQTTPacket& packet);
