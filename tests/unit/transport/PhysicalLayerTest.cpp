// The physical layer's decisions on synthetic ticks, its statistics, the simulator framing
// and settings, creation by type, and manual address selection on a layer that is not
// running.
#include "PhysicalLayerTestSupport.h"
#include "platform/SimulatorSettings.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace
{
struct AttemptCase
{
    // attempted says whether any connect has been tried; if not, an attempt is always allowed
    // whatever the ticks say.
    bool attempted;
    // Tick in milliseconds of the last attempt; the schedule works on 32-bit ticks that wrap.
    uint32_t last;
    uint32_t periodSec;
    uint32_t now;
    bool expected;
};

TEST(PhysicalLayerScheduleTest, MayAttemptOncePerRecoverPeriod)
{
    // Attempts need at least periodSec*1000 ms since the last: from 1000 with 30 s, 31000 passes
    // and 30999 does not; across the wrap 0xFFFFF000 to 0x388 is 4096+904 = 5000 ms, one ms short
    // at 0x387.
    const AttemptCase cases[] = {
        {false, 0, 30, 0, true},                    // nothing attempted yet
        {false, 5000, 30, 5001, true},              // even right after a start
        {true, 1000, 30, 30999, false},             // one ms short of the period
        {true, 1000, 30, 31000, true},              // exactly one period
        {true, 1000, 0, 1000, true},                // period 0: always
        {true, 0xFFFFF000u, 5, 0x00000388u, true},  // 5000 ms across the wrap
        {true, 0xFFFFF000u, 5, 0x00000387u, false}, // 4999 ms across the wrap
        {true, 0, 5000000, 0xFFFFFFFFu, false},     // a period longer than the tick range
    };
    for (const AttemptCase& c : cases)
        EXPECT_EQ(PhysicalLayerSchedule::MayAttempt(c.attempted, c.last, c.periodSec, c.now), c.expected)
            << c.attempted << " " << c.last << " " << c.periodSec << " " << c.now;
}

TEST(PhysicalLayerScheduleTest, GivesUpOnlyWhenEnabledAndTriesReached)
{
    struct Case
    {
        bool enable;
        uint32_t retries;
        uint32_t tries;
        bool expected;
    } const cases[] = {
        {false, 100, 3, false}, {true, 2, 3, false}, {true, 3, 3, true},
        {true, 1, 1, true},     {true, 0, 0, true},  {true, 4, 3, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PhysicalLayerSchedule::ShouldGiveUp(c.enable, c.retries, c.tries), c.expected)
            << c.enable << " " << c.retries << " " << c.tries;
}

TEST(PhysicalLayerScheduleTest, InactivityAfterMoreThanThePeriod)
{
    struct Case
    {
        bool enable;
        uint32_t periodSec;
        uint32_t since;
        uint32_t now;
        bool expected;
    } const cases[] = {
        {true, 10, 1000, 11000, false}, // exactly the period is not more
        {true, 10, 1000, 11001, true},
        {false, 10, 1000, 99000, false},           // switched off
        {true, 0, 1000, 99000, false},             // period 0 switches the check off
        {true, 1, 0xFFFFFF00u, 0x000002E9u, true}, // 1001 ms across the wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(PhysicalLayerSchedule::InactivityExpired(c.enable, c.periodSec, c.since, c.now), c.expected)
            << c.periodSec << " " << c.since << " " << c.now;
}

TEST(PhysicalLayerScheduleTest, ConnectedWaitEndsWhenInactivityCanFire)
{
    struct Case
    {
        bool enable;
        uint32_t periodSec;
        uint32_t since;
        uint32_t now;
        uint32_t expected;
    } const cases[] = {
        {true, 10, 1000, 1000, 10001}, // the first tick at which InactivityExpired is true
        {true, 10, 1000, 9000, 2001},
        {true, 10, 1000, 11001, 0},    // already expired
        {true, 60, 1000, 1000, 30000}, // at most the longest wait
        {false, 10, 1000, 1000, 30000},
        {true, 0, 1000, 1000, 30000},
        {true, 1, 0xFFFFFF00u, 0x00000100u, 489}, // across the wrap
    };
    for (const Case& c : cases)
    {
        const uint32_t wait =
            PhysicalLayerSchedule::ConnectedWaitMs(c.enable, c.periodSec, c.since, c.now, 30000);
        EXPECT_EQ(wait, c.expected) << c.periodSec << " " << c.since << " " << c.now;
        if (c.expected > 0 && c.expected < 30000)
        {
            // For waits below the cap, the tick at the end of the wait must be the one where
            // inactivity fires, tying ConnectedWaitMs to InactivityExpired.
            EXPECT_TRUE(PhysicalLayerSchedule::InactivityExpired(true, c.periodSec, c.since, c.now + wait));
        }
    }
}

TEST(PhysicalLayerScheduleTest, StatisticsAcrossConnectTrafficAndDisconnect)
{
    PhysicalLayerStats stats;
    // The first update measures from this tick, so each call adds now minus lastUpdateTick to the
    // bucket of the previous state.
    stats.lastUpdateTick = 1000;
    PhysicalLayerSchedule::UpdateStatistics(stats, false, 3000); // 2 s disconnected
    EXPECT_EQ(stats.Total.TimeDisconnected, 2000u);
    EXPECT_EQ(stats.Partial.TimeDisconnected, 2000u);

    // The 500 ms from 3000 to 3500 still counts as disconnected (total 2500); the change to
    // connected then bumps ConnectionCount and resets the partial disconnected time.
    PhysicalLayerSchedule::UpdateStatistics(stats, true, 3500); // connects
    EXPECT_EQ(stats.Total.ConnectionCount, 1u);
    EXPECT_EQ(stats.Total.TimeDisconnected, 2500u);
    EXPECT_EQ(stats.Partial.TimeDisconnected, 0u) << "restarts when a connection begins";
    EXPECT_EQ(stats.Partial.ConnectionCount, 0u);

    stats.Total.BytesSent = stats.Partial.BytesSent = 10;
    stats.Total.BytesRecv = stats.Partial.BytesRecv = 20;
    PhysicalLayerSchedule::UpdateStatistics(stats, true, 6000); // a reading while connected
    EXPECT_EQ(stats.Partial.TimeConnected, 2500u);
    // 3500 to 8500 is 5000 ms connected; the loss resets the partial counters while the totals
    // keep the bytes.
    PhysicalLayerSchedule::UpdateStatistics(stats, false, 8500); // 5 s connected in all, then lost
    EXPECT_EQ(stats.Total.TimeConnected, 5000u);
    EXPECT_EQ(stats.Partial.TimeConnected, 0u);
    EXPECT_EQ(stats.Partial.BytesSent, 0u);
    EXPECT_EQ(stats.Partial.BytesRecv, 0u);
    EXPECT_EQ(stats.Total.BytesSent, 10u);
    EXPECT_EQ(stats.Total.BytesRecv, 20u);
    EXPECT_FALSE(stats.countsAsConnected);

    // 8500 to 9500 adds 1000 ms disconnected: partial 1000 and total 2500+1000 = 3500.
    PhysicalLayerSchedule::UpdateStatistics(stats, false, 9500);
    EXPECT_EQ(stats.Partial.TimeDisconnected, 1000u);
    EXPECT_EQ(stats.Total.TimeDisconnected, 3500u);
    PhysicalLayerSchedule::UpdateStatistics(stats, true, 9500); // a reconnection at the same tick
    EXPECT_EQ(stats.Total.ConnectionCount, 2u);
    // Only a change from disconnected to connected counts a connection; a repeat connected update
    // at the same tick adds nothing.
    PhysicalLayerSchedule::UpdateStatistics(stats, true, 9500); // nothing changed: nothing counted
    EXPECT_EQ(stats.Total.ConnectionCount, 2u);
}

TEST(PhysicalLayerScheduleTest, StatisticsSurviveTheTickWrap)
{
    PhysicalLayerStats stats;
    // 0xFFFFFC18 is 2^32 - 1000, so the update at tick 0 adds 1000 ms disconnected across the wrap
    // before the state turns to connected.
    stats.lastUpdateTick = 0xFFFFFC18u; // 1000 ms before the wrap
    PhysicalLayerSchedule::UpdateStatistics(stats, true, 0);
    PhysicalLayerSchedule::UpdateStatistics(stats, true, 500);
    EXPECT_EQ(stats.Total.TimeDisconnected, 1000u);
    EXPECT_EQ(stats.Total.TimeConnected, 500u);
}

TEST(PhysicalLayerFramingTest, PreamblesCarryMagicAndLittleEndianLength)
{
    CBuffer length;
    // The length preamble is the six-byte magic followed by the 32-bit value low byte first, so
    // 0x01020304 becomes 04 03 02 01.
    ASSERT_EQ(CPhysicalLayer_Ethernet::MakeLengthPreamble(0x01020304u, length), S_OK);
    const uint8_t expectedLength[] = {'S', 'Y', 'M', 'T', 'X', ':', 0x04, 0x03, 0x02, 0x01};
    ASSERT_EQ(length.Length(), sizeof(expectedLength));
    EXPECT_EQ(std::memcmp(length.Data(), expectedLength, sizeof(expectedLength)), 0);

    const uint8_t snapshot[] = {0xAA, 0xBB, 0xCC};
    CBuffer framed;
    // The snapshot preamble uses a different magic and puts the snapshot's own length, 3, ahead of
    // its bytes.
    ASSERT_EQ(CPhysicalLayer_Ethernet::MakeSnapshotPreamble(snapshot, sizeof(snapshot), framed), S_OK);
    const uint8_t expectedSnapshot[] = {'S', 'Y', 'M', 'X', 'X', ':', 3, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    ASSERT_EQ(framed.Length(), sizeof(expectedSnapshot));
    EXPECT_EQ(std::memcmp(framed.Data(), expectedSnapshot, sizeof(expectedSnapshot)), 0);
}

class SimulatorSettingsTest : public ::testing::Test
{
protected:
    bool Write(const std::string& text) { return WriteFileText(m_dir.File("sim.reg"), text); }

    TempDir m_dir{"dravo-sim"};
    // Points the settings reader at a file in the temporary directory; the first test reads before
    // the file exists.
    CScopedEnv m_simulator{"DRAVO_SIMULATOR_CONF", m_dir.File("sim.reg").c_str()};
};

TEST_F(SimulatorSettingsTest, MissingFileOrSwitchLeavesItOff)
{
    // With no file yet, simulation is off; then a port alone, a zero switch or the switch under
    // another section each leave it off.
    EXPECT_FALSE(ReadSimulatorSettings().enabled);
    ASSERT_TRUE(Write("[Software\\Velora Software\\Dravo]\n\"SimulatorPort\"=dword:00001000\n"));
    EXPECT_FALSE(ReadSimulatorSettings().enabled);
    ASSERT_TRUE(Write("[Software\\Velora Software\\Dravo]\n\"EnableTCPSimulation\"=dword:0\n"));
    EXPECT_FALSE(ReadSimulatorSettings().enabled);
    ASSERT_TRUE(Write("[Software\\Other]\n\"EnableTCPSimulation\"=dword:1\n"));
    EXPECT_FALSE(ReadSimulatorSettings().enabled);
}

TEST_F(SimulatorSettingsTest, ReadsPortAndHostWhenPresent)
{
    // dword values are read as hex, so "0000075b" gives port 0x75B; the IP is a quoted string.
    ASSERT_TRUE(Write("[Software\\Velora Software\\Dravo]\n\"EnableTCPSimulation\"=dword:00000001\n"
                      "\"SimulatorPort\"=dword:0000075b\n\"SimulatorIP\"=\"127.0.0.2\"\n"));
    SSimulatorSettings s = ReadSimulatorSettings();
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.hasPort);
    EXPECT_EQ(s.port, 0x75Bu);
    EXPECT_TRUE(s.hasHost);
    EXPECT_EQ(s.host, "127.0.0.2");

    // A file with only the switch enables simulation but reports neither port nor host, so callers
    // must check hasPort and hasHost.
    ASSERT_TRUE(Write("[Software\\Velora Software\\Dravo]\n\"EnableTCPSimulation\"=dword:00000001\n"));
    s = ReadSimulatorSettings();
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.hasPort);
    EXPECT_FALSE(s.hasHost);
}

TEST(PhysicalLayerCreateTest, TypeNamesSelectTheMedium)
{
    CSocketLog log;
    CTestConfig config(log.Globals());
    TIOPtr<CTestHost> host = CTestHost::Create();
    struct Case
    {
        const char* type;
        HRESULT expected;
    } const cases[] = {
        {"Ethernet", S_OK},           {"e", S_OK},
        {"ETHERNET", S_OK},           {"None", IO_E_NO_INTERFACE},
        {"n", IO_E_NO_INTERFACE},     {"", IO_E_NO_INTERFACE},
        {nullptr, IO_E_NO_INTERFACE}, {"Serial", E_FAIL},
    };
    for (const Case& c : cases)
    {
        TIOPtr<CPhysicalLayer> layer;
        EXPECT_EQ(CPhysicalLayer::Create(c.type, log.Globals(), host.Get(), config.Store(), &layer),
                  c.expected)
            << (c.type ? c.type : "(null)");
        // A layer object comes back only on S_OK; failing calls leave the pointer empty.
        EXPECT_EQ(static_cast<bool>(layer), c.expected == S_OK);
        if (layer)
        {
            TIOPtr<IIOSocket> socket;
            EXPECT_EQ(layer->QueryInterface(IIOSocket::IID, reinterpret_cast<void**>(socket.Out())), S_OK);
            AddressRecord record{};
            // A freshly created layer has no connection, so peer queries fail, a null out-pointer
            // is refused and the channel is 0.
            EXPECT_EQ(socket->GetPeerAddress(&record), IO_E_NOT_CONNECTED);
            EXPECT_EQ(socket->GetPeer(nullptr), E_POINTER);
            EXPECT_EQ(socket->GetChannel(), 0u);
        }
    }
}

TEST(PhysicalLayerCreateTest, UnstartedLayerRefusesTransactionsAndReportsStopped)
{
    CSocketLog log;
    CTestConfig config(log.Globals());
    CLayerRun run(log.Globals(), config);
    CBuffer packet;
    packet.Append("x", 1);
    SIORequestCounters counters;
    // sent is preset to 7 to show Transact resets the counters before counting: it comes back 0
    // with one failure.
    counters.sent = 7;
    EXPECT_EQ(run.layer->Transact(&packet, nullptr, &counters), E_FAIL);
    EXPECT_EQ(counters.failed, 1u);
    EXPECT_EQ(counters.sent, 0u);
    uint32_t state = 9;
    EXPECT_EQ(run.layer->GetStatus(&state), S_OK);
    EXPECT_EQ(state, PLS_STOPPED);
    // S_FALSE rather than an error: with no data socket there is nothing to drop.
    EXPECT_EQ(run.layer->ForceDisconnect(true), S_FALSE) << "no data socket: nothing to do";
}

TEST(PhysicalLayerCreateTest, TransportTextSelectsUdpInAnyCase)
{
    CSocketLog log;
    struct Case
    {
        const char* text;
        bool udp;
    } const cases[] = {{"UDP", true},  {"udp", true}, {"uDp", true},
                       {"TCP", false}, {"", false},   {"SCTP", false}};
    for (const Case& c : cases)
    {
        CTestConfig config(log.Globals());
        config.Text("IO.Ethernet.Transport", c.text);
        CLayerRun run(log.Globals(), config);
        EXPECT_EQ(run.layer->IsUdp(), c.udp) << c.text;
    }
}

// Manual selection on a layer whose thread is not running: every answer and log line.
class ManualSelectionTest : public ::testing::Test
{
protected:
    // size and count both take the given value, so size 1 makes a simple tag and larger sizes test
    // the one-element rule.
    HRESULT Write(uint32_t item, HVALUE value, uint16_t size = 1)
    {
        TagRequest request{};
        request.size = size;
        request.count = size;
        return m_run->layer->WriteParameter(PL_GROUP_ETHERNET, item, &request, value);
    }
    HRESULT WriteNumber(uint32_t item, int32_t number)
    {
        HVALUE v = hvCreate();
        hvSetI32(v, number);
        const HRESULT hr = Write(item, v);
        hvRelease(v);
        return hr;
    }
    void Make(bool withBackups)
    {
        // Slot 0 gets port 1001 and slot 1 port 1002; with backups, slot 3 is enabled at 1004
        // while slot 2 stays disabled, giving a gap to skip.
        m_config.Main(1001);
        if (withBackups)
            m_config.Backup(1002)
                .Number("IO.Ethernet.BackupEnable3", 1)
                .Text("IO.Ethernet.BackupIP3", "127.0.0.1")
                .Number("IO.Ethernet.BackupPort3", 1004);
        m_run = std::make_unique<CLayerRun>(m_log.Globals(), m_config);
    }

    CSocketLog m_log;
    CTestConfig m_config{m_log.Globals()};
    std::unique_ptr<CLayerRun> m_run;
};

TEST_F(ManualSelectionTest, SelectValidatesIndexEnableAndTagShape)
{
    Make(true);
    struct Case
    {
        int32_t index;
        HRESULT expected;
        const char* line;
        uint32_t activeAfter;
    } const cases[] = {
        {2, E_FAIL, "Cannot select active IP (the backup2 IP is not enabled)", 0},
        {7, E_INVALIDARG, "Cannot select active IP (invalid parameter (7), must be in the range from 0 to 3)",
         0},
        {-1, E_INVALIDARG,
         "Cannot select active IP (invalid parameter (-1), must be in the range from 0 to 3)", 0},
        {0, S_OK, "No change (the main IP is currently active)", 0},
        {3, S_OK, "Manual select backup3 IP ('127.0.0.1:1004') as active!", 3},
        {1, S_OK, "Manual select backup IP ('127.0.0.1:1002') as active!", 1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(WriteNumber(PL_ITEM_IP_SELECT, c.index), c.expected) << c.index;
        EXPECT_TRUE(m_log.Contains(c.line)) << c.line;
        EXPECT_EQ(m_run->layer->ActiveIndex(), c.activeAfter) << c.index;
    }
    // The layer is not running, so a successful selection changes the index without forcing a
    // reconnection.
    EXPECT_FALSE(m_log.Contains("Forcing reconnection")) << "nothing is connected";

    HVALUE text = hvCreate();
    hvSetText(text, "abc");
    EXPECT_EQ(Write(PL_ITEM_IP_SELECT, text), E_INVALIDARG);
    EXPECT_TRUE(m_log.Contains("Invalid argument, cannot convert value (abc) to an integer"));
    hvSetText(text, "0");
    EXPECT_EQ(Write(PL_ITEM_IP_SELECT, text), S_OK) << "a text holding a number converts";
    EXPECT_EQ(m_run->layer->ActiveIndex(), 0u);
    // A size of 4 makes a block of more than one element, which is refused before the value is
    // read.
    EXPECT_EQ(Write(PL_ITEM_IP_SELECT, text, 4), IO_E_INVALID_TAG_TYPE);
    EXPECT_TRUE(m_log.Contains("Invalid tag type, only simple I/O Tags or one-element blocks are supported"));
    // Item 5 is outside the two items the Ethernet group accepts.
    EXPECT_EQ(Write(5, text), IO_E_INVALID_PARAMETER);
    EXPECT_TRUE(m_log.Contains("Unknown N4 parameter (5), must be 0 or 1"));
    hvRelease(text);

    TagRequest other{};
    // Writing the status item of the general group is refused.
    EXPECT_EQ(m_run->layer->WriteParameter(PL_GROUP_GENERAL, PL_ITEM_STATUS, &other, 0), E_FAIL);
}

TEST_F(ManualSelectionTest, SwitchCyclesOverEnabledAddresses)
{
    Make(true);
    HVALUE v = hvCreate();
    hvSetI32(v, 1);
    // Each switch moves to the next enabled slot and wraps: 0 to 1, then over the disabled slot 2
    // to 3, back to 0, then 1.
    const uint32_t expected[] = {1, 3, 0, 1};
    for (uint32_t next : expected)
    {
        EXPECT_EQ(Write(PL_ITEM_IP_SWITCH, v), S_OK);
        EXPECT_EQ(m_run->layer->ActiveIndex(), next);
    }
    HVALUE read = hvCreate();
    TagRequest request{};
    request.size = 1;
    // Reading the selection item gives the active index, 1 after the four switches.
    EXPECT_EQ(m_run->layer->ReadParameter(PL_GROUP_ETHERNET, PL_ITEM_IP_SELECT, &request, read), S_OK);
    int32_t index = -1;
    EXPECT_TRUE(hvGetI32(read, &index));
    EXPECT_EQ(index, 1);
    // The switch item is write-only, while the general status item reads back PLS_STOPPED for a
    // layer whose thread never ran.
    EXPECT_EQ(m_run->layer->ReadParameter(PL_GROUP_ETHERNET, PL_ITEM_IP_SWITCH, &request, read), E_FAIL);
    EXPECT_EQ(m_run->layer->ReadParameter(PL_GROUP_GENERAL, PL_ITEM_STATUS, &request, read), S_OK);
    EXPECT_TRUE(hvGetI32(read, &index));
    EXPECT_EQ(index, static_cast<int32_t>(PLS_STOPPED));
    hvRelease(read);
    hvRelease(v);
}

TEST_F(ManualSelectionTest, SwitchWithOnlyTheMainAddressFails)
{
    Make(false);
    HVALUE v = hvCreate();
    hvSetI32(v, 1);
    // With only the main address enabled there is nothing to switch to, so the write fails and the
    // index stays 0.
    EXPECT_EQ(Write(PL_ITEM_IP_SWITCH, v), E_FAIL);
    EXPECT_TRUE(m_log.Contains("There are no other IPs enabled to switch to"));
    EXPECT_EQ(m_run->layer->ActiveIndex(), 0u);
    hvRelease(v);
}
} // namespace
