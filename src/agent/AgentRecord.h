// One remote agent: its order channel (one order at a time, matched to its response by a
// sequence number) and its two file-transfer channels.
#pragma once
#include "agent/FileTransferChannel.h"
#include "mqtt/MQTTAgentLayer.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

enum EOrderState : uint8_t
{
    ORDER_IDLE = 0,
    ORDER_PUBLISHED = 1,
    ORDER_ACCEPTED = 2,
    ORDER_FINISHED = 5,
    ORDER_FAILED = 6,
};

class CAgentRecord
{
public:
    // An order without any response for this long counts as failed when the next one comes.
    static constexpr uint32_t ORDER_TIMEOUT_MS = 60000;

    CAgentRecord(IMQTTAgentHost& host, std::string name, uint32_t now,
                 const SFileTransferSettings& transfers);
    CAgentRecord(const CAgentRecord&) = delete;
    CAgentRecord& operator=(const CAgentRecord&) = delete;

    const std::string& Name() const { return m_name; }
    uint32_t CreationTick() const { return m_created; }

    // Publishes the order `order;param` on name + "/OrderReq". Refused while an earlier order
    // is published or accepted and has had an answer within ORDER_TIMEOUT_MS.
    HRESULT SendOrder(std::string_view value, uint32_t now);
    // A message on name + "/OrderResp".
    void OnOrderResponse(std::string_view payload, uint32_t now);

    uint8_t OrderState();
    int32_t Sequence();

    CFileTransferChannel& Outgoing() { return m_outgoing; }
    CFileTransferChannel& Incoming() { return m_incoming; }

private:
    IIOLogger* Logger() const { return m_host.AgentLogger(); }

    IMQTTAgentHost& m_host;
    const std::string m_name;
    const uint32_t m_created;

    // Guards the order fields. Held while the order is published, so that its response,
    // which arrives on another thread, always finds the order state it answers.
    std::mutex m_orderLock;
    uint8_t m_orderState = ORDER_IDLE;
    // The number of the last order published, and of the next one.
    int32_t m_sequence = 0;
    int32_t m_nextSequence = 0;
    uint32_t m_lastActivity = 0;

    CFileTransferChannel m_outgoing;
    CFileTransferChannel m_incoming;
};
