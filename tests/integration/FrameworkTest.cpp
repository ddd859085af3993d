// The framework's own side of MQTT.so seen from a host that loads it with dlopen and uses
// the plain services: starting with and without an interface, the online switch and the
// statistics across restarts, the event block, parameters by name and in bulk, and
// drvStopComm in the states a link can be in.
#include "MqttTestSupport.h"
#include "lib/DriverSession.h"
#include "lib/HostSettings.h"
#include "support/LineDriverServer.h"
#include "support/MosquittoBroker.h"

#include <gtest/gtest.h>
#include <string>

namespace
{
class FrameworkTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        const std::string bin = BinDir();
        // When BinDir gives an empty path, the library is looked for in ModuleFolder instead, the
        // same fallback the host tests use for mqtt-host.
        ASSERT_TRUE(m_library.Load(JoinPath(bin.empty() ? ModuleFolder() : bin, "MQTT.so"), error)) << error;
        ASSERT_TRUE(m_session.Open(error)) << error;
        // Logging goes to framework.log in m_dir, which LogHas and WaitLog read back. These three
        // Sets are why the bare start later reports 3 parameters.
        Set("IO.Log.Enable", 1);
        Set("IO.Log.Filename", LogPath());
        Set("IO.TimeoutMs", 1000);
    }
    // StopComm runs only if Load succeeded. Tests that already stopped the driver stop it again
    // here, which the hang test shows still returns 1.
    void TearDown() override
    {
        if (m_library.IsLoaded())
            m_library.StopComm();
    }

    // Both overloads use EXPECT, so a refused key marks the test failed but lets it go on to start
    // the driver.
    void Set(const std::string& name, int32_t number)
    {
        CTestValue v;
        hvSetI32(v.Get(), number);
        EXPECT_TRUE(m_settings.Set(name, v.Get()));
    }
    void Set(const std::string& name, const std::string& text)
    {
        EXPECT_TRUE(m_settings.Set(name, CTestValue::Text(text).Get()));
    }
    // Recovery is switched on here. A test that needs it off sets IO.RecoverEnable again after
    // this call, before Configure.
    void UsePort(uint16_t port)
    {
        Set("IO.Type", "Ethernet");
        Set("IO.Ethernet.MainIP", "127.0.0.1");
        Set("IO.Ethernet.MainPort", port);
        Set("IO.RecoverEnable", 1);
    }
    // Exactly these parameters, without the driver's defaults: what is not set is absent.
    void Configure()
    {
        // The stored form is made from m_settings at this moment, so every Set must come first.
        // The parameters test later reads m_stored back to show it kept its values.
        ASSERT_TRUE(m_settings.ToStored(m_stored.Get()));
        m_library.SetSettingsHandle(m_stored.Get());
    }

    std::string LogPath() const { return m_dir.File("framework.log"); }
    bool LogHas(const std::string& text) const
    {
        // The whole file is read again on each call, so WaitLog's polling sees lines appended by
        // the driver's threads.
        return ReadFileText(LogPath()).find(text) != std::string::npos;
    }
    bool WaitLog(const std::string& text) const
    {
        return WaitUntil([&] { return LogHas(text); });
    }

    // Every item is read as a double through hvGetR64 and truncated. x starts at -1, so a failed
    // conversion also returns -1 on top of the failed expectation.
    int64_t ReadInteger(const char* item)
    {
        CTestValue v;
        std::string error;
        EXPECT_TRUE(m_session.Read(item, v.Get(), error)) << error;
        double x = -1;
        EXPECT_TRUE(hvGetR64(v.Get(), &x)) << item;
        return static_cast<int64_t>(x);
    }
    bool WriteInteger(const char* item, int32_t number, std::string& error)
    {
        CTestValue v;
        hvSetI32(v.Get(), number);
        return m_session.Write(item, v.Get(), error);
    }
    bool WaitState(int64_t state)
    {
        // Each poll goes through ReadInteger, so a read that fails while waiting is recorded as a
        // failure too.
        return WaitUntil([&] { return ReadInteger("IO.PhysicalLayerStatus") == state; });
    }

    // Members are built in declaration order, and m_session takes m_library by reference, so
    // m_library must stay declared before it.
    TempDir m_dir{"dravo-framework"};
    CDriverLibrary m_library;
    CDriverSession m_session{m_library};
    CHostSettings m_settings;
    CTestValue m_stored;
};

TEST_F(FrameworkTest, WithoutAnInterfaceTypeTheDriverStartsOffline)
{
    // Only the three SetUp parameters are stored and none of them is IO.Type, so the driver starts
    // without an interface.
    Configure();
    // The four arguments come back in the log line checked next. This shows they reach
    // drvStartComm unchanged.
    EXPECT_EQ(m_library.StartComm(1, 2, 3, 4), 1);
    EXPECT_TRUE(LogHas("drvStartComm(1,2,3,4)"));
    // Three: IO.Log.Enable, IO.Log.Filename and IO.TimeoutMs, all from SetUp.
    EXPECT_TRUE(LogHas("Current configuration (3 parameters):"));
    EXPECT_TRUE(LogHas("I/O Interface was configured as 'NONE', the driver is OFFLINE!!!"));
    EXPECT_EQ(ReadInteger("IO.WorkOnline"), 0);
    EXPECT_EQ(ReadInteger("IO.PhysicalLayerStatus"), 0);
    EXPECT_EQ(m_library.StopComm(1, 2, 3, 4), 1);
    EXPECT_TRUE(LogHas("drvStopComm(1,2,3,4)"));
}

TEST_F(FrameworkTest, AnInterfaceTypeWithoutImplementationFailsTheStart)
{
    Set("IO.Type", "Serial");
    Configure();
    // A failed start returns -1 where the other tests get 1.
    EXPECT_EQ(m_library.StartComm(), -1);
    EXPECT_TRUE(LogHas("Failed do create I/O Interface (hr = 80004005)"));
    CTestValue v;
    std::string error;
    // After the failed start the session refuses even IO.WorkOnline.
    EXPECT_FALSE(m_session.Read("IO.WorkOnline", v.Get(), error));
}

TEST_F(FrameworkTest, WorkOnlineRestartsTheLayerAndTotalsKeepCounting)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    UsePort(broker.Port());
    Configure();
    ASSERT_EQ(m_library.StartComm(), 1);
    // Status 2 comes once the link is up, while the MQTT session may still be pending, hence the
    // extra wait below.
    ASSERT_TRUE(WaitState(2));
    // The session's CONNECT has gone out and its CONNACK has come back.
    ASSERT_TRUE(WaitUntil([&] { return ReadInteger("IO.Stats.Total.BytesRecv") >= 4; }));
    EXPECT_EQ(ReadInteger("IO.Stats.Total.ConnectionCount"), 1);
    const int64_t sentFirst = ReadInteger("IO.Stats.Total.BytesSent");
    EXPECT_GT(sentFirst, 0);

    std::string error;
    ASSERT_TRUE(WriteInteger("IO.WorkOnline", 0, error)) << error;
    EXPECT_EQ(ReadInteger("IO.WorkOnline"), 0);
    EXPECT_EQ(ReadInteger("IO.PhysicalLayerStatus"), 0);
    // Going offline keeps the totals and clears the partial counters. The connection count stays
    // at 1.
    const int64_t sentOffline = ReadInteger("IO.Stats.Total.BytesSent");
    EXPECT_GE(sentOffline, sentFirst);
    EXPECT_EQ(ReadInteger("IO.Stats.Partial.BytesSent"), 0);
    EXPECT_EQ(ReadInteger("IO.Stats.Total.ConnectionCount"), 1);

    ASSERT_TRUE(WriteInteger("IO.WorkOnline", 1, error)) << error;
    ASSERT_TRUE(WaitState(2));
    // The reconnect's CONNECT pushes the total beyond the offline figure and the count goes to 2,
    // so totals span restarts.
    EXPECT_TRUE(WaitUntil([&] { return ReadInteger("IO.Stats.Total.BytesSent") > sentOffline; }));
    EXPECT_EQ(ReadInteger("IO.Stats.Total.ConnectionCount"), 2);
    EXPECT_EQ(ReadInteger("IO.WorkOnline"), 1);
}

TEST_F(FrameworkTest, TheEventBlockHoldsTheLastHundredEvents)
{
    // Every start and stop of a layer whose peer refuses posts several events.
    UsePort(FreeTcpPort());
    // IO.StartOffline keeps the first StartComm from opening a layer, so every layer start comes
    // from one of the WorkOnline writes below.
    Set("IO.StartOffline", 1);
    Configure();
    ASSERT_EQ(m_library.StartComm(), 1);
    std::string error;
    // 25 cycles give 50 layer starts and stops, each posting several events, which is far more
    // than 100. The older events must drop out.
    for (int cycle = 0; cycle < 25; ++cycle)
    {
        ASSERT_TRUE(WriteInteger("IO.WorkOnline", 1, error)) << error;
        ASSERT_TRUE(WriteInteger("IO.WorkOnline", 0, error)) << error;
    }

    CTestValue events;
    ASSERT_TRUE(m_session.Read("IO.DravoEvent", events.Get(), error)) << error;
    ASSERT_EQ(hvGetListCount(events.Get()), 100);
    // Oldest first: the list ends with the last layer's termination.
    uintptr_t position = 0;
    HVALUE last = nullptr;
    for (HVALUE e = hvListFirst(events.Get(), &position); e != nullptr;
         e = hvListNext(events.Get(), &position))
        last = e;
    int32_t number = 0;
    const char* text = nullptr;
    // Element 2 is the event number and element 3 its text, the one the tags tree lists as [3]
    // EventDescription.
    ASSERT_TRUE(hvGetElementI32(last, 2, &number));
    ASSERT_TRUE(hvGetElementText(last, 3, &text));
    EXPECT_EQ(number, 16);
    // rfind at position 0 is a prefix test: the description must begin with this phrase.
    EXPECT_EQ(std::string(text).rfind("Physical layer terminated!", 0), 0u) << text;

    // Reading the block empties it, so an immediate second read returns no events.
    CTestValue again;
    ASSERT_TRUE(m_session.Read("IO.DravoEvent", again.Get(), error)) << error;
    EXPECT_EQ(hvGetListCount(again.Get()), 0);
}

TEST_F(FrameworkTest, ParametersByNameChangeTheRunningConfigurationOnly)
{
    Configure();
    ASSERT_EQ(m_library.StartComm(), 1);
    // 1000 is the IO.TimeoutMs set in SetUp.
    EXPECT_EQ(ReadInteger("IO.TimeoutMs"), 1000);
    std::string error;
    ASSERT_TRUE(WriteInteger("IO.TimeoutMs", 2500, error)) << error;
    // The lower-case name reaches the same parameter, so lookup by name ignores case.
    EXPECT_EQ(ReadInteger("io.timeoutms"), 2500);

    CHostSettings stored;
    // The settings the driver was given still hold 1000, so a write by name does not reach them.
    ASSERT_TRUE(stored.FromStored(m_stored.Get(), error)) << error;
    int32_t timeout = 0;
    ASSERT_TRUE(hvGetI32(stored.Find("IO.TimeoutMs"), &timeout));
    EXPECT_EQ(timeout, 1000);

    // A second StartComm without a stop builds the configuration from the stored settings again,
    // and the written 2500 is gone.
    ASSERT_EQ(m_library.StartComm(), 1);
    EXPECT_EQ(ReadInteger("IO.TimeoutMs"), 1000);
}

TEST_F(FrameworkTest, BulkParametersAreRefusedWhileOnline)
{
    // Nothing listens on the free port, but with recovery on the driver still counts as online.
    // The refusal below is therefore about the online state, not about a connection.
    UsePort(FreeTcpPort());
    Configure();
    ASSERT_EQ(m_library.StartComm(), 1);
    CTestValue array;
    // Name and value in one two-element array: IO.RecoverPeriodSec set to 5.
    ASSERT_TRUE(hvMakeArray(array.Get(), HV_HVAL, 2));
    hvSetElementText(array.Get(), 0, "IO.RecoverPeriodSec");
    hvSetElementU32(array.Get(), 1, 5);
    std::string error;
    EXPECT_FALSE(m_session.Write("IO.SetConfigurationParameters", array.Get(), error));
    EXPECT_NE(error.find("Cannot set configuration parameters while the driver is ONLINE"), std::string::npos)
        << error;

    // Once offline, the same array is accepted and the new value reads back by name.
    ASSERT_TRUE(WriteInteger("IO.WorkOnline", 0, error)) << error;
    EXPECT_TRUE(m_session.Write("IO.SetConfigurationParameters", array.Get(), error)) << error;
    EXPECT_EQ(ReadInteger("IO.RecoverPeriodSec"), 5);
}

TEST_F(FrameworkTest, StopCommEndsAConnectionAttemptThatHangs)
{
    CLineServer stalled;
    ASSERT_TRUE(stalled.OpenStalled());
    UsePort(stalled.Port());
    // With a timeout of 600000 ms the attempt cannot end by itself during the test, so only
    // StopComm can end it.
    Set("IO.TimeoutMs", 600000);
    Configure();
    ASSERT_EQ(m_library.StartComm(), 1);
    ASSERT_TRUE(WaitLog("CONNECTING..."));
    EXPECT_EQ(m_library.StopComm(), 1);
    EXPECT_TRUE(LogHas("Physical layer thread stopped!"));
    // Stopping an already stopped driver still returns 1.
    EXPECT_EQ(m_library.StopComm(), 1);
}

TEST_F(FrameworkTest, StopCommEndsALayerThatGaveUp)
{
    UsePort(FreeTcpPort());
    // Nothing listens and recovery is off, so the layer gives up after its first attempt. StopComm
    // must still end its thread.
    Set("IO.RecoverEnable", 0);
    Configure();
    ASSERT_EQ(m_library.StartComm(), 1);
    ASSERT_TRUE(WaitLog("ABORTED!"));
    EXPECT_EQ(m_library.StopComm(), 1);
    EXPECT_TRUE(LogHas("Physical layer thread stopped!"));
}
} // namespace
