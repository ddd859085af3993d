// The MQTT host's settings, read once from the configuration with their defaults and clamps,
// and the check of the CONNECT fields that a conforming broker would refuse.
#pragma once
#include "core/ConfigData.h"
#include "mqtt/MQTTDelivery.h"
#include "mqtt/MQTTStack.h"
#include "mqtt/MQTTSubscriptions.h"

#include <cstdint>
#include <string>
#include <vector>

struct SMQTTHostSettings
{
    SMQTTSessionSettings session;            // CONNECT, keep-alive, PUBLISH flags
    SMQTTSubscriptionSettings subscriptions; // batches and resubscription
    SMQTTDeliverySettings delivery;          // last-will rule, time zone of templates
    double writeDeadbandFraction = 0;        // |"MQTT.WriteDeadBand" / 100|; 0 = none
    bool useAgents = false;                  // "MQTT.UseVeloraAgent"
    bool useDynamicSecurity = false;         // "MQTT.UseMosquittoDynSec"
    // "MQTT.AgentFileDirectory": the folder incoming agent files are confined to.
    std::string agentFileDirectory = "agent-files";
    // Values the configuration held that were changed to usable ones, as log lines.
    std::vector<std::string> adjustments;
};

// Reads the "MQTT." keys of `config` with their defaults and clamps; a clamped value is
// noted in `adjustments`. A key that is missing or cannot be converted keeps its
// default. E_OUTOFMEMORY when a text cannot be copied.
HRESULT MQTTLoadHostSettings(const CConfigData& config, const std::string& clientId,
                             SMQTTHostSettings& settings);

// Readers of one configuration key under the store's lock; a key that is missing or cannot
// be converted leaves `out` unchanged (false for the integer).
bool MQTTReadInteger(const CConfigData& config, const char* name, int32_t& out);
void MQTTReadText(const CConfigData& config, const char* name, std::string& out);

// Why a broker following MQTT 3.1.1 would refuse every CONNECT built from `settings` with
// protocol `versionNumber`, or null when none would be: `key` names the setting to fix.
const char* MQTTCheckConnectSettings(const SMQTTHostSettings& settings, int32_t versionNumber,
                                     const char*& key);
