// The seam between the MQTT host and the agent layer (enrolment, orders, file transfer). The
// host owns one agent layer when agents are switched on and reaches it only through this
// interface; the layer reaches the session, the tag cache and the log through IMQTTAgentHost.
#pragma once
#include "core/IOLog.h"
#include "dravo/hvalue.h"
#include "dravo/status.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// What the agent layer needs from its host.
struct IMQTTAgentHost
{
    // A text PUBLISH at QoS 0.
    virtual HRESULT PublishAgentText(std::string_view topic, std::string_view payload) = 0;
    // A binary PUBLISH at QoS 0.
    virtual HRESULT PublishAgentBinary(std::string_view topic, std::string_view payload) = 0;
    // Hands `value` to the tag whose item string is `address`.
    virtual void SendAgentValue(const std::string& address, HVALUE value) = 0;
    // May be null (nothing is logged).
    virtual IIOLogger* AgentLogger() = 0;

protected:
    ~IMQTTAgentHost() = default;
};

struct SMQTTAgentSettings
{
    // "MQTT.AgentFileDirectory": the only folder incoming files are written to.
    std::string fileDirectory;
};

class IMQTTAgentLayer
{
public:
    virtual ~IMQTTAgentLayer() = default;

    // A received message on an agent topic (the host has recognised it by the keywords).
    // False when no agent of that name was made by a write (logged): the message then goes
    // no further.
    virtual bool OnMessage(const std::string& topic, std::string_view payload) = 0;
    // A write to "AcceptDeviceEnrollment" or to an agent topic (the topic field of the item).
    virtual HRESULT Write(const std::string& topic, HVALUE value) = 0;
    // The periodic step of every transfer channel, at tick `now`. True while a transfer is
    // under way: the host then ticks again soon. A message or a write may start one, so the
    // host ticks after each of those too.
    virtual bool Tick(uint32_t now) = 0;
};

// Made by the agent module; null when memory runs out.
std::unique_ptr<IMQTTAgentLayer> MQTTCreateAgentLayer(IMQTTAgentHost& host, SMQTTAgentSettings settings);
