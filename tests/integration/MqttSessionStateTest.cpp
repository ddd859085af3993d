// What a SCADA screen reads of the session: IO.SessionState tells a bare link from a session
// the broker accepted, and the driver events name the broker that accepted it.
#include "MqttTestSupport.h"
#include "support/FakeBroker.h"

#include <gtest/gtest.h>

namespace
{
int32_t SessionState(MqttDriver& driver)
{
    CTestValue value;
    int32_t state = -1;
    if (FAILED(driver.ReadFrameworkTag("IO.SessionState", value.Get())) || !hvGetI32(value.Get(), &state))
        return -1;
    return state;
}
} // namespace

TEST(MqttSessionStateTest, OnlyTheBrokersConnAckMakesASession)
{
    FakeBroker broker;
    ASSERT_TRUE(broker.Start());
    FakeBrokerScript silent;
    silent.onConnect = FakeBrokerScript::OnConnect::Silent;
    broker.SetScript(silent);
    MqttDriver driver;
    ASSERT_TRUE(driver.Load(broker.Port(), {}));
    ASSERT_EQ(driver.Start(), S_OK);

    // The link is up and CONNECT went out, but no broker answered it yet.
    ASSERT_TRUE(broker.WaitForPacket(0, MqttWire::CONNECT));
    EXPECT_TRUE(WaitUntil([&] { return SessionState(driver) == 1; }));
    EXPECT_FALSE(driver.WaitForEvent(1, {"MQTT session accepted"}, std::chrono::milliseconds(0)));

    ASSERT_TRUE(broker.Send(0, {0x20, 0x02, 0x00, 0x00}));
    EXPECT_TRUE(WaitUntil([&] { return SessionState(driver) == 2; }));
    EXPECT_TRUE(
        driver.WaitForEvent(1, {"MQTT session accepted by 127.0.0.1:" + std::to_string(broker.Port())}));

    broker.Drop(0);
    EXPECT_TRUE(WaitUntil([&] { return SessionState(driver) != 2; }));
}
