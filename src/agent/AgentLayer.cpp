/*
 * Routes the MQTT traffic of agents to per-agent records and answers device enrolment. A write
 * names its agent by the topic text before the first '/', and the written value is read first.
 * Only then is the record created if needed and the command handed to its outgoing channel or
 * order sender. Received messages reach only records that already exist. Tick works on a snapshot
 * of the records, so the channels run their periodic work without holding the map lock.
 */
#include "agent/AgentLayer.h"

#include "agent/AgentKey.h"
#include "agent/AgentMessages.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "platform/Time.h"

#include <new>

namespace
{
constexpr const char* ENROLMENT_TOPIC = "DeviceEnrollment/response";
constexpr const char* DEFAULT_FILE_FOLDER = "agent-files";

// True when `part` occurs in `topic` after its first character.
bool Names(const std::string& topic, std::string_view part)
{
    return topic.find(part, 1) != std::string::npos;
}

std::string AgentNameOf(const std::string& topic)
{
    // With no '/', find returns npos and the whole topic is the name; "pump1/OrderReq" gives
    // "pump1".
    return topic.substr(0, topic.find('/'));
}
} // namespace

std::unique_ptr<IMQTTAgentLayer> MQTTCreateAgentLayer(IMQTTAgentHost& host, SMQTTAgentSettings settings)
{
    SFileTransferSettings transfers;
    transfers.folder =
        settings.fileDirectory.empty() ? DEFAULT_FILE_FOLDER : std::move(settings.fileDirectory);
    // With nothrow new, the result is empty instead of throwing when the layer cannot be
    // allocated.
    return std::unique_ptr<IMQTTAgentLayer>(new (std::nothrow)
                                                CAgentLayer(host, std::move(transfers), GetTickCount32));
}

CAgentLayer::CAgentLayer(IMQTTAgentHost& host, SFileTransferSettings transfers, Clock clock)
    : m_host(host), m_transfers(std::move(transfers)), m_clock(std::move(clock))
{
}

CAgentRecord* CAgentLayer::FindAgent(const std::string& name, bool create)
{
    std::lock_guard guard(m_lock);
    const auto found = m_agents.find(name);
    if (found != m_agents.end())
        return found->second.get();
    if (!create)
        return nullptr;
    try
    {
        // The record is built while the lock is held, so two writers for the same new name cannot
        // both create one. It is given the current tick and the shared transfer settings.
        auto record = std::make_unique<CAgentRecord>(m_host, name, m_clock(), m_transfers);
        return m_agents.emplace(name, std::move(record)).first->second.get();
    }
    catch (const std::bad_alloc&)
    {
        Log(Logger(), LOG_DRIVER, "Out of Memory!");
        return nullptr;
    }
}

std::vector<CAgentRecord*> CAgentLayer::Snapshot()
{
    std::lock_guard guard(m_lock);
    std::vector<CAgentRecord*> records;
    records.reserve(m_agents.size());
    for (const auto& [name, record] : m_agents)
        records.push_back(record.get());
    return records;
}

bool CAgentLayer::OnMessage(const std::string& topic, std::string_view payload)
try
{
    const std::string name = AgentNameOf(topic);
    // Messages never create a record; an agent becomes known only through a write or an enrolment.
    CAgentRecord* agent = FindAgent(name, false);
    if (agent == nullptr)
    {
        Log(Logger(), LOG_DRIVER, "Agent %s not found!", name.c_str());
        return false;
    }
    const uint32_t now = m_clock();
    // The longer topics must be tested first because Names matches anywhere in the topic.
    // ".../FileTransferFromAgent/response" also contains "/FileTransferFromAgent", and
    // "/FileTransferToAgent/status" in Write likewise contains "/FileTransferToAgent". Topics
    // matching none of these are accepted and ignored.
    if (Names(topic, "/OrderResp"))
        agent->OnOrderResponse(payload, now);
    else if (Names(topic, "/FileTransferFromAgent/response"))
        ; // the driver's own answers, seen by a tag that subscribes to them
    else if (Names(topic, "/FileTransferFromAgent"))
        agent->Incoming().OnMessage(payload, now);
    else if (Names(topic, "/FileTransferToAgent/response"))
        agent->Outgoing().OnMessage(payload, now);
    return true;
}
catch (const std::bad_alloc&)
{
    Log(Logger(), LOG_DRIVER, "Out of Memory!");
    return true;
}

HRESULT CAgentLayer::Write(const std::string& topic, HVALUE value)
try
{
    // Enrolment is matched on the whole topic, letter case ignored, and needs no agent record
    // beforehand.
    if (EqualsNoCase(topic, "AcceptDeviceEnrollment"))
        return AcceptEnrollment(value);

    enum class ECommand
    {
        Status,
        SendFile,
        Order,
    };
    ECommand command;
    if (Names(topic, "/FileTransferToAgent/status"))
        command = ECommand::Status;
    else if (Names(topic, "/FileTransferToAgent"))
        command = ECommand::SendFile;
    else if (Names(topic, "/OrderReq"))
        command = ECommand::Order;
    else
    {
        Log(Logger(), LOG_DRIVER, "Invalid Agent Command %s", topic.c_str());
        return E_FAIL;
    }

    HRESULT hr = S_OK;
    double number = 0;
    std::string text;
    if (command == ECommand::Status)
        hr = AgentWrittenNumber(value, number, Logger());
    else
        hr = AgentWrittenText(value, text, Logger());
    if (FAILED(hr))
        return hr;
    // The record is made only after the value was read, so a write of the wrong type leaves no
    // record behind.
    CAgentRecord* agent = FindAgent(AgentNameOf(topic), true);
    if (agent == nullptr)
        return E_OUTOFMEMORY;

    const uint32_t now = m_clock();
    switch (command)
    {
    case ECommand::Status:
        return agent->Outgoing().WriteStatus(number);
    case ECommand::SendFile:
    {
        const std::vector<std::string> fields = SplitFields(text);
        // At least two fields are required; a third is passed when present, otherwise an empty
        // text.
        if (fields.size() < 2)
        {
            Log(Logger(), LOG_DRIVER, "Invalid Parameters!");
            return E_FAIL;
        }
        return agent->Outgoing().StartSend(fields[0], fields[1],
                                           fields.size() > 2 ? fields[2] : std::string(), now);
    }
    case ECommand::Order:
        return agent->SendOrder(text, now);
    }
    return E_FAIL;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

HRESULT CAgentLayer::AcceptEnrollment(HVALUE value)
{
    std::string name;
    HRESULT hr = AgentWrittenText(value, name, Logger());
    if (FAILED(hr))
        return hr;
    // The agent name serves as the password and the current UTC time gives the salt, which the
    // response carries beside the key.
    const LocalTime utc = GetUtcTime();
    const std::string salt = EnrolmentSalt(utc.day, utc.month, utc.year, utc.hour, utc.minute, utc.second);
    AgentKey key{};
    if (!PasswordToKey(name, salt, key, Logger()))
        return E_FAIL;
    // The record is made after the key is derived, so a failed derivation creates none.
    if (FindAgent(name, true) == nullptr)
        return E_OUTOFMEMORY;
    return m_host.PublishAgentText(ENROLMENT_TOPIC, EnrolmentResponse(name, salt, key));
}

bool CAgentLayer::Tick(uint32_t now)
{
    bool busy = false;
    // Periodic runs on every record; once busy is true, || skips the remaining Busy calls, but
    // Periodic still runs for each later record.
    for (CAgentRecord* agent : Snapshot())
    {
        agent->Outgoing().Periodic(now);
        agent->Incoming().Periodic(now);
        busy = busy || agent->Outgoing().Busy() || agent->Incoming().Busy();
    }
    return busy;
}
