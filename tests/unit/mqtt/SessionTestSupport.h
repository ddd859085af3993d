// What the session tests share: sinks that record what the session reports, and a fixture
// that drives one session by hand with synthetic ticks.
#pragma once
#include "CodecTestDoubles.h"
#include "mqtt/MQTTStack.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Records delivered messages as "topic=payload", the packets the link had sent at each
// delivery, subscription answers and a peer's requests.
class CRecordingSinks final : public IMQTTMessageSink, public IMQTTSubscriptionSink
{
public:
    explicit CRecordingSinks(CRecordingLink& link) : m_link(link) {}

    void OnMessage(const CMQTTPacket& publish) override
    {
        const size_t sent = m_link.Count();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_messages.push_back(std::string(publish.Topic()) + "=" + std::string(publish.Payload()));
        m_sentAtDelivery.push_back(sent);
    }
    void OnSubAck(uint16_t packetId, std::span<const uint8_t> returnCodes) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_subAcks.emplace_back(packetId, Bytes(returnCodes.begin(), returnCodes.end()));
    }
    void OnUnsubAck(uint16_t packetId) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_unsubAcks.push_back(packetId);
    }
    uint8_t OnPeerSubscribe(const std::string& topic, uint8_t requestedQoS) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_peerSubscribed.push_back(topic + "@" + std::to_string(requestedQoS));
        const auto found = m_granted.find(topic);
        return found == m_granted.end() ? MQTT_SUBACK_FAILURE : found->second;
    }
    void OnPeerUnsubscribe(const std::string& topic) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_peerUnsubscribed.push_back(topic);
    }

    void Grant(const std::string& topic, uint8_t code)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_granted[topic] = code;
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages;
    }
    std::vector<size_t> SentAtDelivery()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sentAtDelivery;
    }
    std::vector<std::pair<uint16_t, Bytes>> SubAcks()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_subAcks;
    }
    std::vector<uint16_t> UnsubAcks()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_unsubAcks;
    }
    std::vector<std::string> PeerSubscribed()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_peerSubscribed;
    }
    std::vector<std::string> PeerUnsubscribed()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_peerUnsubscribed;
    }

private:
    CRecordingLink& m_link;
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::vector<size_t> m_sentAtDelivery;
    std::vector<std::pair<uint16_t, Bytes>> m_subAcks;
    std::vector<uint16_t> m_unsubAcks;
    std::map<std::string, uint8_t> m_granted;
    std::vector<std::string> m_peerSubscribed;
    std::vector<std::string> m_peerUnsubscribed;
};

// A received packet record over `wire`, stamped with `connection`.
inline MQTTPacketPtr Received(const Bytes& wire, uint32_t now, uint32_t connection)
{
    CBuffer buffer = ToBuffer(wire);
    return MQTTMakeReceivedPacket(buffer, now, connection);
}

inline const Bytes CONNACK_ACCEPTED = {0x20, 0x02, 0x00, 0x00};
inline const Bytes CONNACK_SESSION_PRESENT = {0x20, 0x02, 0x01, 0x00};
inline const Bytes DISCONNECT = {0xE0, 0x00};

// One session over a recording link, driven by hand with synthetic ticks: nothing runs on
// the stack's own thread unless a test starts it.
class SessionFixture : public ::testing::Test
{
protected:
    SessionFixture() { Make({}); }

    // Replaces the stack by one with `settings`.
    CMQTTStack& Make(SMQTTSessionSettings settings)
    {
        link.Attach(nullptr);
        stack.reset();
        stack = std::make_unique<CMQTTStack>(link, logger.Get(), std::move(settings), [this] { return now; });
        stack->SetSinks(&sinks, &sinks);
        link.Attach(stack.get());
        return *stack;
    }

    // Sends CONNECT on the current connection and accepts it with `connAck`.
    void Accept(const Bytes& connAck = CONNACK_ACCEPTED)
    {
        ASSERT_FALSE(stack->CheckSession(true, 4, now));
        Receive(connAck);
        ASSERT_TRUE(stack->IsConnected());
    }

    // Queues a packet read on the current connection and lets the stack work it off at `now`.
    void Receive(const Bytes& wire) { ReceiveOn(stack->Connection(), wire); }
    void ReceiveOn(uint32_t connection, const Bytes& wire)
    {
        ASSERT_EQ(stack->Enqueue(Received(wire, now, connection)), S_OK);
        stack->Process(now);
    }

    // Runs the stack at `tick` and returns what it sent there.
    std::vector<Bytes> At(uint32_t tick)
    {
        now = tick;
        link.Forget();
        stack->Process(now);
        return link.Sent();
    }

    // The link went down and the session with it, as the host reports both.
    void LoseLink()
    {
        stack->OnLinkDown();
        stack->OnSessionLost();
    }

    uint32_t now = 0;
    CRecordingLink link;
    TIOPtr<CRecordingLogger> logger = CRecordingLogger::Create();
    CRecordingSinks sinks{link};
    std::unique_ptr<CMQTTStack> stack;
};
