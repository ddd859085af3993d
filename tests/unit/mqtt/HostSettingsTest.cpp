// The MQTT host's settings with their defaults and clamps, and its pure session decisions:
// the keep-alive schedule, the CONNACK texts and the agent-topic rule.
#include "core/ConfigData.h"
#include "mqtt/MQTTHost.h"
#include "mqtt/MQTTHostSettings.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// Loads from a fresh store with no globals, filled by the caller, for client id "client-7"; a
// non-S_OK load fails the test but the settings are still returned.
SMQTTHostSettings Load(const std::function<void(CConfigData&)>& fill)
{
    CConfigData store(nullptr);
    fill(store);
    SMQTTHostSettings settings;
    EXPECT_EQ(MQTTLoadHostSettings(store, "client-7", settings), S_OK);
    return settings;
}
} // namespace

TEST(HostSettingsTest, EmptyConfigurationGivesTheDefaults)
{
    // An empty store yields keep-alive 5 s in both session and CONNECT fields, a 10000 ms CONNACK
    // wait, a 40 s subscription resend, at most 50 requests, QoS 0 and every switch off.
    const SMQTTHostSettings s = Load([](CConfigData&) {});
    EXPECT_EQ(s.session.connect.clientId, "client-7");
    EXPECT_EQ(s.session.keepAliveSeconds, 5u);
    EXPECT_EQ(s.session.connect.keepAliveSeconds, 5u);
    EXPECT_EQ(s.session.connAckTimeoutMs, 10000u);
    EXPECT_EQ(s.subscriptions.resendSubscriptionSeconds, 40u);
    EXPECT_EQ(s.subscriptions.maxRequests, 50u);
    EXPECT_FALSE(s.session.connect.useSession);
    EXPECT_FALSE(s.session.connect.hasWill);
    EXPECT_FALSE(s.session.retain);
    EXPECT_EQ(s.session.publishQoS, 0);
    EXPECT_EQ(s.session.readQoS, 0);
    EXPECT_TRUE(s.session.connect.user.empty());
    EXPECT_FALSE(s.delivery.useLastWillForQuality);
    EXPECT_EQ(s.writeDeadbandFraction, 0.0);
    EXPECT_FALSE(s.useAgents);
    EXPECT_FALSE(s.useDynamicSecurity);
}

// One stored integer and the value expected after loading; key selects which field the test reads.
struct ClampCase
{
    const char* key;
    int32_t stored;
    uint32_t expected;
};

class HostClampTest : public testing::TestWithParam<ClampCase>
{
};

TEST_P(HostClampTest, IntegerSettingsAreClamped)
{
    const ClampCase& c = GetParam();
    const SMQTTHostSettings s = Load([&](CConfigData& store) { store.SetI32(c.key, c.stored); });
    const std::string key = c.key;
    if (key == "MQTT.KeepAlive")
    {
        EXPECT_EQ(s.session.keepAliveSeconds, c.expected);
        EXPECT_EQ(s.session.connect.keepAliveSeconds, c.expected);
        // Adjustments stay empty only when the stored value passed unchanged: stored 1 becomes 2
        // and is noted, and stored -1 reads as 4294967295 as uint32_t, differs from 5 and is noted
        // too.
        EXPECT_EQ(s.adjustments.empty(), uint32_t(c.stored) == c.expected) << "a changed value is noted";
    }
    else if (key == "MQTT.ResendSubscripionTimeout")
        EXPECT_EQ(s.subscriptions.resendSubscriptionSeconds, c.expected);
    else if (key == "MQTT.MaxRequests")
        EXPECT_EQ(s.subscriptions.maxRequests, c.expected);
    else if (key == "MQTT.PublishQoS")
        EXPECT_EQ(s.session.publishQoS, c.expected);
    else
        EXPECT_EQ(s.session.readQoS, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Clamps, HostClampTest,
    testing::Values(ClampCase{"MQTT.KeepAlive", 1, 2}, ClampCase{"MQTT.KeepAlive", 0, 2},
                    ClampCase{"MQTT.KeepAlive", 2, 2}, ClampCase{"MQTT.KeepAlive", 60, 60},
                    // A negative value is a mistake, not a request for 18 hours: the default applies.
                    ClampCase{"MQTT.KeepAlive", -1, 5}, ClampCase{"MQTT.KeepAlive", 70000, 65535},
                    ClampCase{"MQTT.ResendSubscripionTimeout", 5, 10},
                    ClampCase{"MQTT.ResendSubscripionTimeout", 10, 10},
                    ClampCase{"MQTT.ResendSubscripionTimeout", 90, 90}, ClampCase{"MQTT.MaxRequests", 0, 1},
                    ClampCase{"MQTT.MaxRequests", 1, 1}, ClampCase{"MQTT.MaxRequests", 20, 20},
                    ClampCase{"MQTT.MaxRequests", 80, 50}, ClampCase{"MQTT.MaxRequests", -3, 50},
                    ClampCase{"MQTT.PublishQoS", 1, 1}, ClampCase{"MQTT.PublishQoS", 2, 2},
                    ClampCase{"MQTT.PublishQoS", 3, 2}, ClampCase{"MQTT.ReadQoS", 2, 2},
                    ClampCase{"MQTT.ReadQoS", 9, 2}));

TEST(HostSettingsTest, TextsSwitchesAndDeadbandAreRead)
{
    const SMQTTHostSettings s = Load(
        [](CConfigData& store)
        {
            store.SetText("MQTT.User", "operator");
            store.SetText("MQTT.Password", "secret");
            store.SetText("MQTT.WillTopic", "plant/status");
            store.SetText("MQTT.WillMessage", "offline");
            store.SetI32("MQTT.HasWill", 1);
            store.SetI32("MQTT.Retain", 1);
            store.SetI32("MQTT.UseSession", 1);
            store.SetI32("MQTT.UseLastWillForQuality", 1);
            store.SetI32("MQTT.UseMosquittoDynSec", 1);
            HVALUE deadband = hvCreate();
            hvSetR64(deadband, -5.0);
            // The real -5.0 is stored; the 0.05 expected below shows it is read as 5 percent with
            // the sign dropped.
            store.Put("MQTT.WriteDeadBand", deadband);
            hvRelease(deadband);
        });
    EXPECT_EQ(s.session.connect.user, "operator");
    EXPECT_EQ(s.session.connect.password, "secret");
    EXPECT_EQ(s.session.connect.willTopic, "plant/status");
    EXPECT_EQ(s.session.connect.willMessage, "offline");
    // The will message also lands in the delivery settings.
    EXPECT_EQ(s.delivery.willMessage, "offline");
    EXPECT_TRUE(s.session.connect.hasWill);
    EXPECT_TRUE(s.session.retain);
    EXPECT_TRUE(s.session.connect.useSession);
    EXPECT_TRUE(s.delivery.useLastWillForQuality);
    EXPECT_TRUE(s.useDynamicSecurity);
    EXPECT_DOUBLE_EQ(s.writeDeadbandFraction, 0.05);
}

TEST(HostSettingsTest, TheConnAckWaitCoversTimeoutAndKeepAlive)
{
    const struct
    {
        int32_t timeoutMs;
        int32_t keepAlive;
        uint32_t expected;
    } cases[] = {{1000, 5, 10000}, {15000, 5, 15000}, {1000, 30, 30000}};
    for (const auto& c : cases)
    {
        const SMQTTHostSettings s = Load(
            [&](CConfigData& store)
            {
                store.SetI32("IO.TimeoutMs", c.timeoutMs);
                store.SetI32("MQTT.KeepAlive", c.keepAlive);
            });
        EXPECT_EQ(s.session.connAckTimeoutMs, c.expected) << c.timeoutMs << " " << c.keepAlive;
    }
}

TEST(HostSettingsTest, ConnectFieldsABrokerRefusesAreNamed)
{
    const struct
    {
        const char* name;
        std::function<void(CConfigData&)> fill;
        int32_t version;
        const char* key; // null: accepted
    } cases[] = {
        {"client id and credentials",
         [](CConfigData& c)
         {
             c.SetText("MQTT.User", "u");
             c.SetText("MQTT.Password", "p");
         },
         4, nullptr},
        {"password without user", [](CConfigData& c) { c.SetText("MQTT.Password", "p"); }, 4, "MQTT.User"},
        {"will without topic", [](CConfigData& c) { c.SetI32("MQTT.HasWill", 1); }, 4, "MQTT.WillTopic"},
        {"will with topic",
         [](CConfigData& c)
         {
             c.SetI32("MQTT.HasWill", 1);
             c.SetText("MQTT.WillTopic", "w");
         },
         4, nullptr},
    };
    for (const auto& c : cases)
    {
        const SMQTTHostSettings s = Load(c.fill);
        const char* key = nullptr;
        // A null reason means the settings are accepted; otherwise key names the setting at fault,
        // checked only when a refusal was both expected and returned, so a wrong verdict is
        // reported once.
        const char* reason = MQTTCheckConnectSettings(s, c.version, key);
        EXPECT_EQ(reason == nullptr, c.key == nullptr) << c.name;
        if (c.key && reason)
        {
            EXPECT_STREQ(key, c.key) << c.name;
        }
    }
    // An empty client id is refused with a kept session and by MQTT 3.1.
    CConfigData store(nullptr);
    SMQTTHostSettings anonymous;
    ASSERT_EQ(MQTTLoadHostSettings(store, "", anonymous), S_OK);
    const char* key = nullptr;
    // An empty client id passes for version 4 without a kept session, but version 3 refuses it
    // naming MQTT.ClientID, and so does version 4 once useSession is set.
    EXPECT_EQ(MQTTCheckConnectSettings(anonymous, 4, key), nullptr);
    EXPECT_NE(MQTTCheckConnectSettings(anonymous, 3, key), nullptr);
    EXPECT_STREQ(key, "MQTT.ClientID");
    anonymous.session.connect.useSession = true;
    EXPECT_NE(MQTTCheckConnectSettings(anonymous, 4, key), nullptr);
}

TEST(HostSettingsTest, UnconvertibleValuesKeepTheirDefaults)
{
    const SMQTTHostSettings s = Load(
        [](CConfigData& store)
        {
            // Text in numeric slots cannot convert, so each setting keeps the default seen in the
            // empty-configuration test.
            store.SetText("MQTT.KeepAlive", "soon");
            store.SetText("MQTT.MaxRequests", "many");
            store.SetText("MQTT.WriteDeadBand", "wide");
        });
    EXPECT_EQ(s.session.keepAliveSeconds, 5u);
    EXPECT_EQ(s.subscriptions.maxRequests, 50u);
    EXPECT_EQ(s.writeDeadbandFraction, 0.0);
}

struct KeepAliveCase
{
    bool pingOutstanding;
    uint32_t reference;
    uint32_t now;
    EMQTTKeepAlive expected;
    uint32_t dueMs; // until the answer can change: the session thread sleeps this long
};

class HostKeepAliveTest : public testing::TestWithParam<KeepAliveCase>
{
};

// Keep-alive 10 s: a ping at 10 s after the reference, the session dead at 15 s.
TEST_P(HostKeepAliveTest, ScheduleFollowsTheReferenceTime)
{
    const KeepAliveCase& c = GetParam();
    // Step says whether to wait, ping or give up; DueMs is the wait until that answer can change:
    // 10000 minus the time elapsed since reference before a ping, 15000 minus it while a ping is
    // outstanding, and 1 once a deadline is reached.
    EXPECT_EQ(MQTTKeepAliveStep(c.pingOutstanding, c.reference, c.now, 10), c.expected);
    EXPECT_EQ(MQTTKeepAliveDueMs(c.pingOutstanding, c.reference, c.now, 10), c.dueMs);
}

// Elapsed time is taken modulo 2^32: from 0xFFFFF000 to 0x1000 is 8192 ms, leaving 1808 until the
// ping; to 0x2000 is 12288, past 10000, so a ping is due; with a ping outstanding, 0x3A98 gives
// 19096, past 15000, so the session has expired.
INSTANTIATE_TEST_SUITE_P(
    Schedule, HostKeepAliveTest,
    testing::Values(KeepAliveCase{false, 1000, 1000, EMQTTKeepAlive::Alive, 10000},
                    KeepAliveCase{false, 1000, 10999, EMQTTKeepAlive::Alive, 1},
                    KeepAliveCase{false, 1000, 11000, EMQTTKeepAlive::SendPing, 1},
                    KeepAliveCase{true, 1000, 11000, EMQTTKeepAlive::Alive, 5000},
                    KeepAliveCase{true, 1000, 15999, EMQTTKeepAlive::Alive, 1},
                    KeepAliveCase{true, 1000, 16000, EMQTTKeepAlive::Expired, 1},
                    // Across the wrap of the 32-bit tick.
                    KeepAliveCase{false, 0xFFFFF000u, 0x00001000u, EMQTTKeepAlive::Alive, 1808},
                    KeepAliveCase{false, 0xFFFFF000u, 0x00002000u, EMQTTKeepAlive::SendPing, 1},
                    KeepAliveCase{true, 0xFFFFF000u, 0x00003A98u, EMQTTKeepAlive::Expired, 1}));

TEST(HostSessionTest, ConnAckTextsFollowTheReturnCode)
{
    const struct
    {
        uint8_t code;
        const char* text;
    } cases[] = {
        {0, "Connection Accepted!"},
        {1, "Connection Refused, unacceptable protocol version!"},
        {2, "Connection Refused, identifier rejected!"},
        {3, "Connection Refused, server unavailable!"},
        {4, "Connection Refused, bad user name or password!"},
        {5, "Connection Refused, not authorized!"},
        {7, "Unknown Code 7!"},
        {255, "Unknown Code 255!"},
    };
    for (const auto& c : cases)
    {
        // Codes 0 to 5 have fixed texts and others read "Unknown Code N!"; the 32-byte buffer
        // holds the longest such text, 17 characters plus the terminator.
        char buffer[32];
        EXPECT_STREQ(MQTTConnAckText(c.code, buffer), c.text) << int(c.code);
    }
}

TEST(HostSessionTest, AgentTopicsNeedAKeywordFollowedByASlash)
{
    // A topic counts as an agent topic when the first keyword found in it is followed, anywhere
    // later, by a slash: "veloraX/files" qualifies and "agentless" does not, though
    // "agentless/velora/x" does through the slash after "agent"; an empty keyword list matches
    // nothing.
    const std::vector<std::string> keywords = {"agent", "velora"};
    const struct
    {
        const char* topic;
        bool agent;
    } cases[] = {
        {"pump7/agent/orders", true}, {"agent/orders", true},
        {"plant/agent", false},  // nothing after the keyword
        {"plant/temp", false},   // no keyword at all
        {"veloraX/files", true}, // the slash need not follow at once
        {"agentless", false},    // the first keyword occurs and decides: no slash after it
        {"agentless/velora/x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MQTTIsAgentTopic(keywords, c.topic), c.agent) << c.topic;
    EXPECT_FALSE(MQTTIsAgentTopic({}, "agent/orders"));
}
