// Feeds arbitrary bytes to the packet reader as the physical layer would, then every packet
// it cuts off to the session's arrival check and dispatch, followed by a retransmission
// pass over whatever the packets left in the stores.
#include "mqtt/MQTTCodec.h"
#include "mqtt/MQTTStack.h"
#include "transport/InputStream.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
class CDiscardingLink final : public IMQTTLink
{
public:
    HRESULT Transmit(CBuffer&) override { return S_OK; }
    void DropLink(uint32_t) override {}
    void OnSessionEvent(EMQTTSessionEvent, const char*) override {}
};

// Reads every field a real host would read, so the views run over each delivered packet.
class CReadingSinks final : public IMQTTMessageSink, public IMQTTSubscriptionSink
{
public:
    void OnMessage(const CMQTTPacket& publish) override
    {
        for (char c : publish.Topic())
            sink += uint8_t(c);
        for (char c : publish.Payload())
            sink += uint8_t(c);
    }
    void OnSubAck(uint16_t packetId, std::span<const uint8_t> codes) override
    {
        sink += packetId;
        for (uint8_t code : codes)
            sink += code;
    }
    void OnUnsubAck(uint16_t packetId) override { sink += packetId; }
    uint8_t OnPeerSubscribe(const std::string& topic, uint8_t requestedQoS) override
    {
        return topic.size() % 2 ? requestedQoS : MQTT_SUBACK_FAILURE;
    }
    void OnPeerUnsubscribe(const std::string& topic) override { sink += uint32_t(topic.size()); }

    uint32_t sink = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CBuffer wire;
    if (FAILED(wire.Append(data, uint32_t(size))))
        return 0;
    TIOPtr<CDatagramInputStream> stream = CDatagramInputStream::Create(wire);
    if (!stream)
        return 0;

    uint32_t now = 0;
    CDiscardingLink link;
    CReadingSinks sinks;
    CMQTTStack stack(link, nullptr, SMQTTSessionSettings{}, [&now] { return now; });
    stack.SetSinks(&sinks, &sinks);
    // An accepted session, so the handshakes and answers run as they do on a live link.
    stack.CheckSession(true, 4, now);
    CBuffer connack;
    connack.Append("\x20\x02\x00\x00", 4);
    stack.Enqueue(MQTTMakeReceivedPacket(connack, now, stack.Connection()));
    stack.Process(now);

    while (stream->Position() < size)
    {
        CBuffer packet;
        HRESULT status = S_OK;
        if (MQTTReadPacket(stream.Get(), packet, nullptr, status) != EMQTTRead::Complete)
            break;
        if (FAILED(stack.Enqueue(MQTTMakeReceivedPacket(packet, now, stack.Connection()))))
            break; // a malformed packet ends the connection
        stack.Process(now);
        now += 3000;
    }
    stack.Retransmit(now + CMQTTStack::RETRANSMIT_AGE_MS);
    return 0;
}
