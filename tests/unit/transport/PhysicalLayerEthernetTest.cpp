// The physical layer's thread over the Ethernet medium against loopback servers that the
// tests start, stop and restart: connect, loss, reconnection schedule, give-up, inactivity,
// backup addresses, manual selection, forced disconnection, listen mode, transactions,
// statistics, simulator rerouting and prompt stops.
#include "PhysicalLayerTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <thread>

namespace
{
using Events = std::vector<int32_t>;

// The fixture builds the layer lazily through Run(), so each test can fill m_config, and where
// needed set host flags, before the first call creates the CLayerRun.
class EthernetLayerTest : public ::testing::Test
{
protected:
    CTestConfig& Config() { return m_config; }
    // The first call constructs the run from the log globals and m_config, and later calls reuse
    // it; configuration changes after this point may not reach the layer.
    CLayerRun& Run()
    {
        if (!m_run)
            m_run = std::make_unique<CLayerRun>(m_log.Globals(), m_config);
        return *m_run;
    }
    // Sends one packet through the layer's request handler.
    HRESULT Send(const std::string& bytes, SIORequestCounters* counters = nullptr)
    {
        CBuffer packet;
        packet.Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // A null response buffer makes this a send-only transaction, so the call returns once the
        // bytes are handed on rather than waiting for an answer.
        return Run().layer->Transact(&packet, nullptr, counters);
    }
    SPhysicalLayerStatistics Statistics()
    {
        SPhysicalLayerStatistics s;
        // EXPECT rather than ASSERT lets the caller still read the returned struct when the query
        // fails.
        EXPECT_EQ(Run().layer->GetStatistics(&s), S_OK);
        return s;
    }

    // m_log is declared first because m_config's initialiser reads m_log.Globals(), and members
    // are built in declaration order.
    CSocketLog m_log;
    CTestConfig m_config{m_log.Globals()};
    // Declared last so it is destroyed first, stopping the layer before the config and log it was
    // built from go away.
    std::unique_ptr<CLayerRun> m_run;
};

TEST_F(EthernetLayerTest, FirstConnectPostsTheStartEventsAndAcceptsTraffic)
{
    CTcpServer server;
    Config().Main(server.Port());
    ASSERT_TRUE(Run().Start());
    CFd peer = server.Accept();
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    // The status call first returns something other than S_OK; the stalled-connect test shows
    // IO_S_STARTING during a connect, so this loop waits for the layer to report a settled state.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            uint32_t s;
            return Run().layer->GetStatus(&s) == S_OK;
        }));
    // The host's framework events are compared as an exact sequence, so any extra or reordered
    // event on the first connect fails here.
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 3, 4, 6}));
    EXPECT_EQ(Run().host->connects.load(), 1);
    for (const char* line :
         {"INITIALIZING...", "INITIALIZED!", "Request handler enabled", "CONNECTING...", "CONNECTED!"})
        EXPECT_TRUE(m_log.Contains(line)) << line;

    SIORequestCounters counters;
    EXPECT_EQ(Send("hello", &counters), S_OK);
    EXPECT_EQ(counters.sent, 1u);
    EXPECT_EQ(counters.failed, 0u);
    EXPECT_EQ(RecvExactly(peer.Get(), 5), "hello");
    ASSERT_TRUE(SendAll(peer.Get(), "abc", 3));
    EXPECT_TRUE(WaitUntil([&] { return Run().host->Received() == "abc"; }));

    TIOPtr<IIOSocket> socket;
    // The layer also answers for the socket interface, which gives the peer address of the live
    // connection, checked against the loopback server's port.
    ASSERT_EQ(Run().layer->QueryInterface(IIOSocket::IID, reinterpret_cast<void**>(socket.Out())), S_OK);
    AddressRecord record{};
    EXPECT_EQ(socket->GetPeerAddress(&record), S_OK);
    TIOPtr<IIOPeerIP> peerObject;
    EXPECT_EQ(socket->GetPeer(peerObject.Out()), S_OK);
    EXPECT_EQ(PeerText(peerObject.Get(), true), "127.0.0.1:" + std::to_string(server.Port()));

    // Stop is synchronous: the state is PLS_STOPPED and the stop line is logged as soon as it
    // returns.
    Run().layer->Stop();
    EXPECT_EQ(Run().State(), PLS_STOPPED);
    const Events end = Run().host->FrameworkEvents();
    // Only the last three events are checked, because the events before them depend on the earlier
    // traffic.
    EXPECT_EQ(Events(end.end() - 3, end.end()), (Events{17, 15, 16}));
    EXPECT_TRUE(Run().host->HasText("Physical layer terminated! (5 bytes sent, 3 bytes received)"));
    EXPECT_TRUE(m_log.Contains("TERMINATED! (5 bytes sent, 3 bytes received)"));
    EXPECT_TRUE(m_log.Contains("Physical layer thread stopped!"));
    // The same counters object is reused, so failed moving from 0 to 1 shows a send after Stop is
    // refused and counted.
    EXPECT_EQ(Send("late", &counters), E_FAIL);
    EXPECT_EQ(counters.failed, 1u);
}

TEST_F(EthernetLayerTest, LossReconnectsAtOnceWhenTheRecoverPeriodHasPassed)
{
    CTcpServer server;
    // A recover period of 0 seconds lets a reconnection start at once after the loss.
    Config().Main(server.Port()).Number("IO.RecoverEnable", 1).Number("IO.RecoverPeriodSec", 0);
    ASSERT_TRUE(Run().Start());
    CFd first = server.Accept();
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    // Closing the accepted socket on the server side is what the layer sees as the connection
    // being lost.
    first.Reset();
    CFd second = server.Accept();
    ASSERT_TRUE(second.Valid()) << "reconnected";
    // Waiting for event 10 makes sure the reconnection has been fully reported before the whole
    // sequence is compared.
    ASSERT_TRUE(Run().host->WaitEvent(10));
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 3, 4, 6, 7, 8, 10}));
    EXPECT_TRUE(m_log.Contains("CONNECTION LOST!"));
    EXPECT_TRUE(m_log.Contains("RECONNECTED!"));
    EXPECT_EQ(Run().host->disconnects.load(), 1);
    EXPECT_EQ(Run().host->connects.load(), 2);
}

TEST_F(EthernetLayerTest, LossInsideTheRecoverPeriodIsPostponed)
{
    auto server = std::make_unique<CTcpServer>();
    const uint16_t port = server->Port();
    // With a one-hour recover period, the loss lands inside the period, so the next attempt is
    // deferred instead of made.
    Config().Main(port).Number("IO.RecoverEnable", 1).Number("IO.RecoverPeriodSec", 3600);
    ASSERT_TRUE(Run().Start());
    CFd first = server->Accept();
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    // The listener is closed before the peer, so even an attempt that did slip through would not
    // connect and change the state checked below.
    server->Close();
    first.Reset();
    ASSERT_TRUE(m_log.WaitFor("RECONNECT POSTPONED!"));
    EXPECT_EQ(Run().State(), PLS_DISCONNECTED);
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 3, 4, 6, 7}));
}

TEST_F(EthernetLayerTest, GivesUpAfterTheConfiguredTries)
{
    // FreeTcpPort gives a port nobody listens on, so every connect fails; GiveUpTries of 3 allows
    // the first attempt plus two retries, matching the two retry texts and three errors below.
    Config()
        .Main(FreeTcpPort())
        .Number("IO.RecoverEnable", 1)
        .Number("IO.RecoverPeriodSec", 0)
        .Number("IO.GiveUpEnable", 1)
        .Number("IO.GiveUpTries", 3);
    ASSERT_TRUE(Run().Start());
    ASSERT_TRUE(Run().host->WaitEvent(18));
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 3, 4, 5, 12, 13, 12, 13, 17, 18}));
    EXPECT_TRUE(Run().host->HasText("Failed to reconnect physical layer (retry #1)!"));
    EXPECT_TRUE(Run().host->HasText("Failed to reconnect physical layer (retry #2)!"));
    // One Ethernet error per attempt: the initial connect plus retries #1 and #2 give 3.
    EXPECT_EQ(Run().host->CountEvents(PL_EVENT_SOURCE_ETHERNET, 0), 3u) << "one error per attempt";
    EXPECT_TRUE(m_log.Contains("ABORTING... (maximum number of reconnections was exceeded)"));
    EXPECT_TRUE(m_log.Contains("ABORTED!"));
    EXPECT_TRUE(Run().WaitState(PLS_STOPPED));
    uint32_t state;
    EXPECT_EQ(Run().layer->GetStatus(&state), S_OK);
    EXPECT_EQ(Send("x"), E_FAIL);

    Run().layer->Stop(); // returns although the thread idles after giving up
    EXPECT_TRUE(m_log.Contains("Physical layer thread stopped!"));
    EXPECT_EQ(Run().host->FrameworkEvents().back(), 16);
}

// With recovery off (the default here), the first failed connect ends the layer with no retry
// events in between.
TEST_F(EthernetLayerTest, RecoverOffGivesUpAtTheFirstFailure)
{
    Config().Main(FreeTcpPort());
    ASSERT_TRUE(Run().Start());
    ASSERT_TRUE(Run().host->WaitEvent(18));
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 3, 4, 5, 17, 18}));
}

TEST_F(EthernetLayerTest, RecoverOffGivesUpAfterALoss)
{
    CTcpServer server;
    Config().Main(server.Port());
    ASSERT_TRUE(Run().Start());
    CFd peer = server.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    peer.Reset();
    ASSERT_TRUE(Run().host->WaitEvent(18));
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 3, 4, 6, 7, 17, 18}));
    // HasCaller(0) checks without waiting that no new connection reached the server, so
    // recovery-off really makes no reconnect attempt.
    EXPECT_FALSE(server.HasCaller(0));
}

// The peer is accepted but never sends, so after one second without traffic the layer drops the
// link; the long recover period then keeps it disconnected for the checks.
TEST_F(EthernetLayerTest, InactivityDisconnectsASilentLink)
{
    CTcpServer server;
    Config()
        .Main(server.Port())
        .Number("IO.RecoverEnable", 1)
        .Number("IO.RecoverPeriodSec", 3600)
        .Number("IO.InactivityEnable", 1)
        .Number("IO.InactivityPeriodSec", 1);
    ASSERT_TRUE(Run().Start());
    CFd peer = server.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    ASSERT_TRUE(Run().host->WaitEvent(19));
    EXPECT_TRUE(Run().host->HasText("Physical layer non-responsive for 1 seconds, disconnecting..."));
    EXPECT_TRUE(m_log.Contains("Closing connection, the channel is inactive for '"));
    EXPECT_TRUE(m_log.Contains("msec (max=1000)!"));
    EXPECT_EQ(Run().State(), PLS_DISCONNECTED);
    EXPECT_EQ(Run().host->disconnects.load(), 1);
}

TEST_F(EthernetLayerTest, MainDownSwitchesToTheBackupAndStaysThere)
{
    CTcpServer backup;
    // The main port has no listener, so the first connect fails and the layer falls back to the
    // backup.
    const uint16_t mainPort = FreeTcpPort();
    Config()
        .Main(mainPort)
        .Backup(backup.Port())
        .Number("IO.RecoverEnable", 1)
        .Number("IO.RecoverPeriodSec", 3600);
    ASSERT_TRUE(Run().Start());
    CFd first = backup.Accept();
    ASSERT_TRUE(first.Valid());
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    EXPECT_TRUE(
        Run().host->HasText("Error connecting to 127.0.0.1 on port " + std::to_string(mainPort) + ": "));
    EXPECT_TRUE(m_log.Contains("trying connection with alternate IP"));
    EXPECT_TRUE(m_log.Contains("Main IP switched to 127.0.0.1 (port " + std::to_string(backup.Port()) + ")"));
    // Index 1 is the backup slot; the switch persists after a successful connect.
    EXPECT_EQ(Run().layer->ActiveIndex(), 1u);

    // A reconnection that may not switch starts from the backup, not from the main address.
    EXPECT_EQ(Run().layer->ForceDisconnect(false), S_OK);
    EXPECT_TRUE(m_log.Contains("Driver forced socket disconnection (switchover NOT allowed)!"));
    // With switching not allowed, the reconnection goes back to the address in use, here the
    // backup.
    CFd second = backup.Accept();
    ASSERT_TRUE(second.Valid());
    ASSERT_TRUE(Run().host->WaitEvent(10));
    // Still exactly one Ethernet error: the one from the first failed connect to the main address.
    EXPECT_EQ(Run().host->CountEvents(PL_EVENT_SOURCE_ETHERNET, 0), 1u)
        << "the main address was not tried again";
    EXPECT_EQ(Run().layer->ActiveIndex(), 1u);
}

TEST_F(EthernetLayerTest, AllAddressesDownTriesEachOnceAndKeepsTheIndex)
{
    Config().Main(FreeTcpPort()).Backup(FreeTcpPort());
    ASSERT_TRUE(Run().Start());
    ASSERT_TRUE(Run().host->WaitEvent(18));
    // Each of the two addresses fails once, then the layer gives up without cycling again.
    EXPECT_EQ(Run().host->CountEvents(PL_EVENT_SOURCE_ETHERNET, 0), 2u);
    EXPECT_TRUE(Run().host->HasText("(backup IP): "));
    // After every address fails, the active index is left at the main slot rather than moved.
    EXPECT_EQ(Run().layer->ActiveIndex(), 0u);
}

TEST_F(EthernetLayerTest, RemoteCloseSwitchesAutomaticallyToTheBackup)
{
    CTcpServer main;
    CTcpServer backup;
    Config()
        .Main(main.Port())
        .Backup(backup.Port())
        .Number("IO.RecoverEnable", 1)
        .Number("IO.RecoverPeriodSec", 3600);
    ASSERT_TRUE(Run().Start());
    CFd first = main.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    first.Reset();
    CFd second = backup.Accept();
    ASSERT_TRUE(second.Valid());
    // Closing the connection on the main server triggers the automatic switchover, so the next
    // connect reaches the backup listener.
    EXPECT_TRUE(m_log.WaitFor("Automatic switchover to backup IP ('127.0.0.1')!"));
    ASSERT_TRUE(Run().host->WaitEvent(10));
    EXPECT_EQ(Run().layer->ActiveIndex(), 1u);
}

TEST_F(EthernetLayerTest, ManualSelectionReconnectsAtOnceToTheSelectedAddress)
{
    CTcpServer main;
    CTcpServer backup;
    Config()
        .Main(main.Port())
        .Backup(backup.Port())
        .Number("IO.RecoverEnable", 1)
        .Number("IO.RecoverPeriodSec", 3600);
    ASSERT_TRUE(Run().Start());
    CFd first = main.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    // Writing 1 to the IP selection item selects the backup slot; because a link is up, the layer
    // forces a reconnection so the new choice takes effect immediately, despite the one-hour
    // recover period.
    HVALUE v = hvCreate();
    hvSetI32(v, 1);
    TagRequest request{};
    request.size = 1;
    EXPECT_EQ(Run().layer->WriteParameter(PL_GROUP_ETHERNET, PL_ITEM_IP_SELECT, &request, v), S_OK);
    hvRelease(v);
    EXPECT_TRUE(m_log.Contains("Manual select backup IP ('127.0.0.1:" + std::to_string(backup.Port()) +
                               "') as active!"));
    EXPECT_TRUE(m_log.Contains("Forcing reconnection to apply new active IP"));
    CFd second = backup.Accept();
    ASSERT_TRUE(second.Valid());
    ASSERT_TRUE(Run().host->WaitEvent(10));
    // The sequence matches a loss and reconnection, showing the manual switch goes through the
    // normal reconnect path.
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 3, 4, 6, 7, 8, 10}));
}

TEST_F(EthernetLayerTest, ForceDisconnectWithSwitchMovesToTheNextAddress)
{
    CTcpServer main;
    CTcpServer backup;
    Config()
        .Main(main.Port())
        .Backup(backup.Port())
        .Number("IO.RecoverEnable", 1)
        .Number("IO.RecoverPeriodSec", 3600);
    ASSERT_TRUE(Run().Start());
    CFd first = main.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    // true allows a switchover, so after the forced drop the layer moves to the next enabled
    // address instead of reusing the main one.
    EXPECT_EQ(Run().layer->ForceDisconnect(true), S_OK);
    EXPECT_TRUE(m_log.Contains("Driver forced socket disconnection (switchover allowed)!"));
    CFd second = backup.Accept();
    ASSERT_TRUE(second.Valid());
    ASSERT_TRUE(Run().host->WaitEvent(10));
    EXPECT_EQ(Run().layer->ActiveIndex(), 1u);
}

// ConnectionMode 1 keeps the layer from dialling out, even with recovery enabled and a zero
// recover period.
TEST_F(EthernetLayerTest, ManualConnectionModeNeverConnects)
{
    CTcpServer server;
    Config()
        .Main(server.Port())
        .Number("IO.ConnectionMode", 1)
        .Number("IO.RecoverEnable", 1)
        .Number("IO.RecoverPeriodSec", 0);
    ASSERT_TRUE(Run().Start());
    uint32_t state = 0;
    EXPECT_TRUE(WaitUntil([&] { return Run().layer->GetStatus(&state) == S_OK; }));
    EXPECT_EQ(state, PLS_DISCONNECTED);
    // The server is watched for a short wait and must see no caller.
    EXPECT_FALSE(server.HasCaller(300));
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 3}));
}

// In listen mode the layer needs no broker address; it binds ListenIP:ListenPort and takes the
// first caller as its connection.
TEST_F(EthernetLayerTest, ListenModeAcceptsACaller)
{
    const uint16_t port = FreeTcpPort();
    Config()
        .Number("IO.Ethernet.AcceptConnection", 1)
        .Number("IO.Ethernet.ListenPort", port)
        .Text("IO.Ethernet.ListenIP", "127.0.0.1");
    ASSERT_TRUE(Run().Start());
    // The test acts as the client here, connecting to the port the layer listens on.
    const CFd caller = ConnectedClient(port);
    ASSERT_TRUE(caller.Valid());
    ASSERT_TRUE(Run().host->WaitEvent(11));
    EXPECT_TRUE(m_log.Contains("CONNECTED AUTOMATICALLY!"));
    ASSERT_TRUE(SendAll(caller.Get(), "q", 1));
    EXPECT_TRUE(WaitUntil([&] { return Run().host->Received() == "q"; }));
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 3, 11}));
}

TEST_F(EthernetLayerTest, UdpListenModeHandsDatagramsToTheHost)
{
    uint16_t port = 0;
    {
        // The probe socket binds to get a free UDP port and closes at the end of this block, so
        // the layer can bind the same port.
        CFd probe = BoundSocket(false, ESocketKind::Datagram, &port);
    }
    // The mixed-case "uDp" also shows the transport text is compared without regard to case.
    Config()
        .Number("IO.Ethernet.AcceptConnection", 1)
        .Number("IO.Ethernet.ListenPort", port)
        .Text("IO.Ethernet.ListenIP", "127.0.0.1")
        .Text("IO.Ethernet.Transport", "uDp");
    ASSERT_TRUE(Run().Start());
    EXPECT_TRUE(Run().layer->IsUdp());
    // Event 11 signals the listening socket is ready; sending before it could lose the datagram.
    ASSERT_TRUE(Run().host->WaitEvent(11));
    const CFd sender(NetSocket(false, false));
    ASSERT_EQ(NetSendTo(sender.Get(), "xyz", 3, LoopbackAddress(false, port)), 3);
    // Only the first byte of the three-byte datagram reaches the host, and the other two are
    // logged as discarded.
    EXPECT_TRUE(WaitUntil([&] { return Run().host->Received() == "x"; }));
    EXPECT_TRUE(m_log.WaitFor("Discarding 2 trailing bytes on UDP datagram"));
}

TEST_F(EthernetLayerTest, StatisticsFollowConnectTrafficAndDisconnect)
{
    CTcpServer server;
    Config().Main(server.Port()).Number("IO.RecoverEnable", 1).Number("IO.RecoverPeriodSec", 3600);
    ASSERT_TRUE(Run().Start());
    CFd peer = server.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    ASSERT_TRUE(SendAll(peer.Get(), "12345", 5));
    ASSERT_TRUE(WaitUntil([&] { return Run().host->Received().size() == 5; }));
    ASSERT_EQ(Send("abc"), S_OK);
    SPhysicalLayerStatistics s = Statistics();
    // Total counts the one connection so far, while Partial.ConnectionCount stays 0 during the
    // current connection.
    EXPECT_EQ(s.Total.ConnectionCount, 1u);
    EXPECT_EQ(s.Total.BytesRecv, 5u);
    EXPECT_EQ(s.Total.BytesSent, 3u);
    EXPECT_EQ(s.Partial.BytesRecv, 5u);
    EXPECT_EQ(s.Partial.BytesSent, 3u);
    EXPECT_EQ(s.Partial.TimeDisconnected, 0u);
    EXPECT_EQ(s.Partial.ConnectionCount, 0u);

    peer.Reset();
    ASSERT_TRUE(m_log.WaitFor("RECONNECT POSTPONED!"));
    s = Statistics();
    EXPECT_EQ(s.Total.ConnectionCount, 1u);
    EXPECT_EQ(s.Total.BytesRecv, 5u);
    EXPECT_EQ(s.Total.BytesSent, 3u);
    // The loss resets the partial byte and connected-time counters, while the totals keep the
    // bytes from before.
    EXPECT_EQ(s.Partial.BytesRecv, 0u);
    EXPECT_EQ(s.Partial.BytesSent, 0u);
    EXPECT_EQ(s.Partial.TimeConnected, 0u);
    // The partial disconnected time covers only part of the layer's lifetime, so it cannot exceed
    // the total connected plus disconnected time.
    EXPECT_GE(s.Total.TimeConnected + s.Total.TimeDisconnected, s.Partial.TimeDisconnected);
}

TEST_F(EthernetLayerTest, HostWithoutUnsolicitedDataLeavesBytesUnread)
{
    CTcpServer server;
    Config().Main(server.Port());
    // Set before Start so the host refuses unsolicited data from the beginning; the peer's bytes
    // then stay unread.
    Run().host->receiveUnsolicited = false;
    ASSERT_TRUE(Run().Start());
    CFd peer = server.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    ASSERT_TRUE(SendAll(peer.Get(), "zz", 2));
    // A request still runs while unread bytes wait on the socket.
    EXPECT_EQ(Send("ok"), S_OK);
    EXPECT_EQ(RecvExactly(peer.Get(), 2), "ok");
    // The request still went through, and the host still holds no data, so the two unread bytes
    // never reached it.
    EXPECT_EQ(Run().host->Received(), "");
}

TEST_F(EthernetLayerTest, ConcurrentTransactionsAreSerialised)
{
    CTcpServer server;
    Config().Main(server.Port());
    ASSERT_TRUE(Run().Start());
    CFd peer = server.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> senders;
    std::atomic<int> ok{0};
    // Four threads each send 25 one-byte packets at once, 100 in all.
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kEach; ++i)
                    ok += Send(std::string(1, char('a' + t))) == S_OK ? 1 : 0;
            });
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    // The peer receives exactly 100 bytes, so no packet was lost or dropped while the sends
    // overlapped.
    EXPECT_EQ(RecvExactly(peer.Get(), kThreads * kEach).size(), size_t(kThreads * kEach));
}

TEST_F(EthernetLayerTest, AnswersSentWhilePumpingFollowInOrder)
{
    // The layer thread's answers to pumped packets are gathered until the pump ends, yet a
    // send from another thread in between still goes out after the answers before it.
    CTcpServer server;
    Config().Main(server.Port());
    // Runs on the layer thread for each incoming byte and answers with its capital letter; for 'a'
    // it also waits on a second thread's send.
    Run().host->onUnsolicited = [&](char byte)
    {
        EXPECT_EQ(Send(std::string(1, char(byte - 'a' + 'A'))), S_OK);
        if (byte == 'a')
        {
            // The join blocks the layer thread's callback until "Z" is sent, so that send cannot
            // wait on the pump to finish without hanging the test.
            std::thread other([&] { EXPECT_EQ(Send("Z"), S_OK); });
            other.join();
        }
    };
    ASSERT_TRUE(Run().Start());
    CFd peer = server.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    ASSERT_TRUE(SendAll(peer.Get(), "abc", 3));
    // "Z" comes right after "A", the answer sent before it, and ahead of the answers to b and c.
    EXPECT_EQ(RecvExactly(peer.Get(), 4), "AZBC");
}

TEST_F(EthernetLayerTest, StopReturnsDuringAConnectThatDoesNotComplete)
{
    // A listener whose accept queue is full leaves further connects in progress.
    uint16_t port = 0;
    std::vector<CFd> fillers;
    // StalledListener fills the accept queue using the filler sockets, which must stay open for
    // the queue to stay full.
    const CFd listener = StalledListener(&port, &fillers);
    Config().Main(port).Number("IO.RecoverEnable", 1).Number("IO.RecoverPeriodSec", 0);
    ASSERT_TRUE(Run().Start());
    ASSERT_TRUE(m_log.WaitFor("CONNECTING..."));
    uint32_t state;
    // While the connect is still pending, the status call reports IO_S_STARTING instead of S_OK.
    EXPECT_EQ(Run().layer->GetStatus(&state), IO_S_STARTING);
    Run().layer->Stop();
    EXPECT_EQ(Run().State(), PLS_STOPPED);
    EXPECT_TRUE(m_log.Contains("Physical layer thread stopped!"));
}

TEST_F(EthernetLayerTest, FailedInitialisationEndsTheThreadAndStartReportsIt)
{
    // TLS is refused over UDP, so a layer told to listen that way cannot initialise.
    Config()
        .Main(FreeTcpPort())
        .Number("IO.Ethernet.UseSSL", 1)
        .Number("IO.Ethernet.AcceptConnection", 1)
        .Text("IO.Ethernet.Transport", "UDP");
    // Start returns false because initialisation fails on the layer thread and that thread then
    // ends.
    EXPECT_FALSE(Run().Start());
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 2}));
    EXPECT_TRUE(m_log.Contains("INITIALIZATION FAILED!"));
    EXPECT_TRUE(m_log.Contains("Cannot Use SSL with UDP!"));
    EXPECT_EQ(Run().State(), PLS_STOPPED);
    EXPECT_EQ(Send("x"), E_FAIL);
    Run().layer->Stop();
}

TEST_F(EthernetLayerTest, EmptyMainAddressIsRefusedAtStartAndNeverConnected)
{
    // Only a main port is set; the main IP stays empty, and Start must refuse before any connect
    // is tried.
    Config().Number("IO.Ethernet.MainPort", FreeTcpPort());
    EXPECT_FALSE(Run().Start());
    EXPECT_TRUE(m_log.Contains("no broker address configured (IO.Ethernet.MainIP is empty)"));
    EXPECT_TRUE(Run().host->HasText("no broker address configured (IO.Ethernet.MainIP is empty)"));
    EXPECT_EQ(Run().host->FrameworkEvents(), (Events{1, 2}));
    // No connect attempt was logged, so the empty address was caught during initialisation.
    EXPECT_FALSE(m_log.Contains("Error connecting to"));
    Run().layer->Stop();
}

TEST_F(EthernetLayerTest, EnabledBackupWithoutAddressIsReportedAndLeftOut)
{
    CTcpServer main;
    // The backup is enabled with a port but no IP, so it is reported and kept disabled, while the
    // main address still connects.
    Config().Main(main.Port()).Number("IO.Ethernet.BackupEnable", 1).Number("IO.Ethernet.BackupPort", 1883);
    ASSERT_TRUE(Run().Start());
    CFd peer = main.Accept();
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(Run().host->HasText("no broker address configured (IO.Ethernet.BackupIP is empty)"));
    // The backup slot at index 1 ends up with enabled == 0.
    EXPECT_EQ(Run().layer->Address(1).enabled, 0u);
}

TEST_F(EthernetLayerTest, ListenModeNeedsNoBrokerAddress)
{
    Config()
        .Number("IO.Ethernet.AcceptConnection", 1)
        .Number("IO.Ethernet.ListenPort", FreeTcpPort())
        .Text("IO.Ethernet.ListenIP", "127.0.0.1");
    ASSERT_TRUE(Run().Start());
    // No missing-address complaint in listen mode, even with both broker IPs empty.
    EXPECT_FALSE(m_log.Contains("no broker address configured"));
}

TEST_F(EthernetLayerTest, TransactionReadsTheResponseOrCountsATimeout)
{
    CTcpServer server;
    // A 200 ms timeout bounds the second, unanswered transaction below.
    Config().Main(server.Port()).Number("IO.TimeoutMs", 200);
    ASSERT_TRUE(Run().Start());
    CFd peer = server.Accept();
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    // The answering thread replies only after it has read the request byte, so the response can
    // only come after the send.
    std::thread answer(
        [&]
        {
            if (RecvExactly(peer.Get(), 1) == "?")
                SendAll(peer.Get(), "!", 1);
        });
    CBuffer request;
    request.Append("?", 1);
    CBuffer response;
    SIORequestCounters counters;
    EXPECT_EQ(Run().layer->Transact(&request, &response, &counters), S_OK);
    answer.join();
    ASSERT_EQ(response.Length(), 1u);
    EXPECT_EQ(response.Data()[0], '!');
    EXPECT_EQ(counters.sent, 1u);

    // The peer no longer answers, so the read times out; the counters are reset per call, so sent
    // is 1 again and only this call's timeout is counted.
    EXPECT_EQ(Run().layer->Transact(&request, &response, &counters), IO_E_READ_TIMEOUT);
    EXPECT_EQ(counters.sent, 1u);
    EXPECT_EQ(counters.timeouts, 1u);
    EXPECT_EQ(counters.receiveErrors, 0u);
    // A read timeout leaves the link connected.
    EXPECT_EQ(Run().State(), PLS_CONNECTED) << "a silent answer is not a loss";
}

TEST_F(EthernetLayerTest, PingBeforeConnectLetsAnAnsweringHostThrough)
{
    CTcpServer server;
    Config()
        .Main(server.Port())
        .Number("IO.Ethernet.PingEnable", 1)
        .Number("IO.Ethernet.PingTimeoutMs", 1000)
        .Number("IO.Ethernet.PingTries", 1);
    ASSERT_TRUE(Run().Start());
    CFd peer = server.Accept();
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(Run().WaitState(PLS_CONNECTED));
}

class SimulatedEthernetTest : public EthernetLayerTest
{
protected:
    // m_dir comes before m_simulator because the environment variable is set from a path inside
    // it, and members initialise in declaration order.
    TempDir m_dir{"dravo-simlayer"};
    // The environment variable points the simulator settings reader at a file in the temporary
    // directory.
    CScopedEnv m_simulator{"DRAVO_SIMULATOR_CONF", m_dir.File("sim.reg").c_str()};
};

TEST_F(SimulatedEthernetTest, ConnectionsGoToTheSimulatorWithPreambles)
{
    CTcpServer simulator;
    // The port goes into the settings text as hex after "dword:", the same form that reads
    // "0000075b" back as 0x75B in the settings test.
    const std::string settings = "[Software\\Velora Software\\Dravo]\n\"EnableTCPSimulation\"=dword:1\n"
                                 "\"SimulatorIP\"=\"127.0.0.1\"\n\"SimulatorPort\"=dword:" +
                                 [&]
    {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%x", simulator.Port());
        return std::string(hex);
    }() + "\n";
    ASSERT_TRUE(WriteFileText(m_dir.File("sim.reg"), settings));
    // The configured main address is not listened on; a connection arriving at the simulator
    // server shows it was rerouted.
    Config().Text("IO.Ethernet.MainIP", "127.0.0.9").Number("IO.Ethernet.MainPort", 1883);
    ASSERT_TRUE(Run().Start());
    CFd peer = simulator.Accept();
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(Run().WaitState(PLS_CONNECTED));
    EXPECT_TRUE(m_log.Contains(
        "Simulation ENABLED (127.0.0.9:1883 routed to 127.0.0.1:" + std::to_string(simulator.Port()) + ")"));

    ASSERT_EQ(Send("abc"), S_OK);
    // The first ten bytes are the six-byte "SYMXX:" magic plus a four-byte little-endian length of
    // the snapshot that follows.
    const std::string head = RecvExactly(peer.Get(), 10);
    ASSERT_EQ(head.substr(0, 6), "SYMXX:");
    const uint32_t size = uint8_t(head[6]) | uint32_t(uint8_t(head[7])) << 8 |
                          uint32_t(uint8_t(head[8])) << 16 | uint32_t(uint8_t(head[9])) << 24;
    EXPECT_GT(size, 0u);
    EXPECT_EQ(RecvExactly(peer.Get(), size).size(), size);
    // Each payload is preceded by "SYMTX:" and its little-endian length: "abc" gives length bytes
    // 03 00 00 00, 13 bytes in all.
    EXPECT_EQ(RecvExactly(peer.Get(), 13), std::string("SYMTX:\x03\0\0\0abc", 13));

    ASSERT_EQ(Send("de"), S_OK) << "the snapshot goes once per peer";
    // Only the 12 bytes of the second length preamble and payload arrive, with no second snapshot.
    EXPECT_EQ(RecvExactly(peer.Get(), 12), std::string("SYMTX:\x02\0\0\0de", 12));
}
} // namespace
