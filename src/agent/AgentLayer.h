// The agents of one MQTT host: the records by name (made by writes only, kept until the host
// goes), the routing of agent writes and agent messages, and device enrolment.
#pragma once
#include "agent/AgentRecord.h"
#include "mqtt/MQTTAgentLayer.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CAgentLayer final : public IMQTTAgentLayer
{
public:
    using Clock = std::function<uint32_t()>;

    // `clock` gives the millisecond tick; `transfers` are the settings of every channel (its
    // folder is the agent file folder).
    CAgentLayer(IMQTTAgentHost& host, SFileTransferSettings transfers, Clock clock);

    bool OnMessage(const std::string& topic, std::string_view payload) override;
    HRESULT Write(const std::string& topic, HVALUE value) override;
    bool Tick(uint32_t now) override;

    // The record of `name`, made when `create` asks; null otherwise ("Out of Memory!" when it
    // cannot be made).
    CAgentRecord* FindAgent(const std::string& name, bool create);

private:
    IIOLogger* Logger() const { return m_host.AgentLogger(); }
    HRESULT AcceptEnrollment(HVALUE value);
    std::vector<CAgentRecord*> Snapshot();

    IMQTTAgentHost& m_host;
    const SFileTransferSettings m_transfers;
    Clock m_clock;

    // Guards the map; records are never removed, so pointers to them stay valid without it.
    std::mutex m_lock;
    std::map<std::string, std::unique_ptr<CAgentRecord>> m_agents;
};
