/*
 * Reads the MQTT host's settings from the configuration store one key at a time, applying defaults
 * and clamps, and checks the CONNECT fields afterwards. MQTTLoadHostSettings fills a fresh local
 * object and moves it into the caller's only at the end, so an E_OUTOFMEMORY return leaves the
 * caller's settings unchanged. Out-of-range keep-alive values are recorded as log lines in
 * `adjustments`. MQTTCheckConnectSettings reports only the first failed check, together with the
 * key to change.
 */
#include "mqtt/MQTTHostSettings.h"

#include "mqtt/MQTTTopic.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{
constexpr int32_t DEFAULT_KEEP_ALIVE_SECONDS = 5;
constexpr int32_t MIN_KEEP_ALIVE_SECONDS = 2;
// The keep-alive field of CONNECT is 16 bits wide.
constexpr int32_t MAX_KEEP_ALIVE_SECONDS = 65535;
// Resubscription times are compared as 32-bit tick differences, which stay meaningful below
// 2^31 ms.
constexpr uint32_t MAX_RESEND_SECONDS = 2147483;
// The shortest CONNACK wait, whatever IO.TimeoutMs and the keep-alive give.
constexpr uint32_t MIN_CONNACK_WAIT_MS = 10000;

} // namespace

bool MQTTReadInteger(const CConfigData& config, const char* name, int32_t& out)
{
    CLockGuard guard(config.Lock());
    HVALUE value = config.Find(name);
    int32_t read = 0;
    // A missing key or a failed conversion returns false without touching `out`, so callers can
    // preset their default in `out`.
    if (value == nullptr || !hvGetI32(value, &read))
        return false;
    out = read;
    return true;
}

void MQTTReadText(const CConfigData& config, const char* name, std::string& out)
{
    CLockGuard guard(config.Lock());
    HVALUE value = config.Find(name);
    const char* text = nullptr;
    size_t length = 0;
    // The text is copied by length, so it need not end in a null byte.
    if (value != nullptr && hvIsText(value) && hvGetTextN(value, &text, &length) && text != nullptr)
        out.assign(text, length);
}

namespace
{
void ReadSwitch(const CConfigData& config, const char* name, bool& out)
{
    int32_t value = 0;
    if (MQTTReadInteger(config, name, value))
        out = value != 0;
}

void ReadReal(const CConfigData& config, const char* name, double& out)
{
    CLockGuard guard(config.Lock());
    HVALUE value = config.Find(name);
    double read = 0;
    // A non-finite real is ignored, so `out` keeps its preset value.
    if (value != nullptr && hvGetR64(value, &read) && std::isfinite(read))
        out = read;
}

// Unsigned comparison, so negative values count as large ones.
uint32_t ClampBelow(int32_t value, uint32_t minimum)
{
    // Example: ClampBelow(-1, 10) gives 4294967295, which is not below 10 and is returned as is.
    const uint32_t unsignedValue = static_cast<uint32_t>(value);
    return unsignedValue < minimum ? minimum : unsignedValue;
}

// A QoS above 2 is a malformed SUBSCRIBE or PUBLISH that ends the session at the broker.
uint8_t ClampQoS(int32_t value)
{
    // Only the low byte counts: 0x101 gives 1, 3 gives 2, and -1 gives 0xFF and then 2.
    const uint32_t unsignedValue = static_cast<uint32_t>(value) & 0xFF;
    return static_cast<uint8_t>(unsignedValue > 2 ? 2 : unsignedValue);
}

uint32_t KeepAliveSeconds(const CConfigData& config, std::vector<std::string>& adjustments)
{
    int32_t keepAlive = DEFAULT_KEEP_ALIVE_SECONDS;
    MQTTReadInteger(config, "MQTT.KeepAlive", keepAlive);
    // `used` starts equal to the value read, so an in-range value adds no adjustment line.
    int32_t used = keepAlive;
    // A negative value read as unsigned would be sent as 65535 s: a dead link unnoticed for
    // 18 hours.
    if (keepAlive < 0)
        used = DEFAULT_KEEP_ALIVE_SECONDS;
    else
        used = std::clamp(keepAlive, MIN_KEEP_ALIVE_SECONDS, MAX_KEEP_ALIVE_SECONDS);
    // Examples: 1 becomes 2 and -3 becomes 5, each noted; 10 stays 10 with no note.
    if (used != keepAlive)
        adjustments.push_back("MQTT.KeepAlive = " + std::to_string(keepAlive) +
                              " is outside 2 to 65535 seconds, using " + std::to_string(used));
    return static_cast<uint32_t>(used);
}
} // namespace

HRESULT MQTTLoadHostSettings(const CConfigData& config, const std::string& clientId,
                             SMQTTHostSettings& settings)
try
{
    SMQTTHostSettings loaded;
    SMQTTSessionSettings& session = loaded.session;
    SMQTTConnectFields& connect = session.connect;
    connect.clientId = clientId;
    ReadSwitch(config, "MQTT.UseSession", connect.useSession);
    MQTTReadText(config, "MQTT.User", connect.user);
    MQTTReadText(config, "MQTT.Password", connect.password);
    ReadSwitch(config, "MQTT.HasWill", connect.hasWill);
    ReadSwitch(config, "MQTT.Retain", session.retain);

    session.keepAliveSeconds = KeepAliveSeconds(config, loaded.adjustments);
    // The clamp above keeps the value within 16 bits, so this narrowing loses nothing.
    connect.keepAliveSeconds = static_cast<uint16_t>(session.keepAliveSeconds);
    int32_t timeoutMs = 1000;
    MQTTReadInteger(config, "IO.TimeoutMs", timeoutMs);
    // Example: IO.TimeoutMs 1000 with keep-alive 5 gives max(1000, 5000, 10000) = 10000 ms; with
    // keep-alive 30 it gives 30000 ms.
    session.connAckTimeoutMs =
        std::max({ClampBelow(timeoutMs, 0), session.keepAliveSeconds * 1000, MIN_CONNACK_WAIT_MS});

    int32_t resend = 40;
    MQTTReadInteger(config, "MQTT.ResendSubscripionTimeout", resend);
    // Examples: 5 becomes 10, 40 stays 40, and anything above 2147483 becomes 2147483.
    loaded.subscriptions.resendSubscriptionSeconds = std::min(ClampBelow(resend, 10), MAX_RESEND_SECONDS);

    int32_t maxRequests = 50;
    MQTTReadInteger(config, "MQTT.MaxRequests", maxRequests);
    // Example: 0 becomes 1 and 80 becomes 50; a negative value cast to unsigned is large and so
    // also becomes 50.
    loaded.subscriptions.maxRequests =
        maxRequests == 0 ? 1 : std::min<uint32_t>(static_cast<uint32_t>(maxRequests), 50);

    MQTTReadText(config, "MQTT.WillTopic", connect.willTopic);
    MQTTReadText(config, "MQTT.WillMessage", connect.willMessage);
    int32_t qos = 0;
    // The QoS is set only when the key converts; otherwise the session's default QoS stays.
    if (MQTTReadInteger(config, "MQTT.PublishQoS", qos))
        session.publishQoS = ClampQoS(qos);
    qos = 0;
    if (MQTTReadInteger(config, "MQTT.ReadQoS", qos))
        session.readQoS = ClampQoS(qos);

    ReadSwitch(config, "MQTT.UseLastWillForQuality", loaded.delivery.useLastWillForQuality);
    // This copy must come after MQTT.WillMessage is read, so the delivery's last-will rule
    // compares against the configured will message.
    loaded.delivery.willMessage = connect.willMessage;
    ReadSwitch(config, "MQTT.ApplyLocalTZ", loaded.delivery.applyLocalTZ);
    ReadSwitch(config, "MQTT.UseVeloraAgent", loaded.useAgents);
    ReadSwitch(config, "MQTT.UseMosquittoDynSec", loaded.useDynamicSecurity);
    MQTTReadText(config, "MQTT.AgentFileDirectory", loaded.agentFileDirectory);
    // An empty directory, whether configured or missing, falls back to the default from a
    // default-constructed settings object.
    if (loaded.agentFileDirectory.empty())
        loaded.agentFileDirectory = SMQTTHostSettings().agentFileDirectory;

    double deadband = 0;
    ReadReal(config, "MQTT.WriteDeadBand", deadband);
    // Example: -2.5 gives 0.025; 0 leaves the write deadband off.
    loaded.writeDeadbandFraction = std::fabs(deadband / 100.0);

    settings = std::move(loaded);
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

const char* MQTTCheckConnectSettings(const SMQTTHostSettings& settings, int32_t versionNumber,
                                     const char*& key)
{
    const SMQTTConnectFields& connect = settings.session.connect;
    // The checks run in this order and the first one that fails decides the message and `key`.
    if (!connect.password.empty() && connect.user.empty())
    {
        key = "MQTT.User";
        return "a password needs a user name (set MQTT.User or clear MQTT.Password)";
    }
    if (connect.hasWill && connect.willTopic.empty())
    {
        key = "MQTT.WillTopic";
        return "a last will needs a will topic (set MQTT.WillTopic or clear MQTT.HasWill)";
    }
    // Here a null result from MQTTCheckTopicName means the will topic is a valid topic name.
    if (connect.hasWill && MQTTCheckTopicName(connect.willTopic) != nullptr)
    {
        key = "MQTT.WillTopic";
        return "the will topic must be a topic name without '+' or '#'";
    }
    if (connect.clientId.empty() && connect.useSession)
    {
        key = "MQTT.ClientID";
        return "a kept session needs a client identifier (set MQTT.ClientID or clear MQTT.UseSession)";
    }
    if (connect.clientId.empty() && versionNumber == 3)
    {
        key = "MQTT.ClientID";
        return "MQTT 3.1 needs a client identifier (set MQTT.ClientID or use MQTT.VersionNumber 4)";
    }
    return nullptr;
}
