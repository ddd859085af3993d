/*
 * Drives CSocket over real loopback sockets. The tests cover TCP client reads, sends, closes and
 * aborts; listen mode with IP filters; UDP datagram queueing and replies; TLS refusal through a
 * stub seam; address texts; and the connect time bound. Each test checks return codes together
 * with the lines CSocket writes to the fixture's log. The far end of each connection is a plain
 * descriptor from the support helpers, driven by the test itself. Sometimes a second thread drives
 * it, sending slowly, echoing, or calling Abort while the main thread is blocked in a read or
 * connect.
 */
#include "transport/Socket.h"

#include "SocketFixture.h"
#include "platform/Thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// Runs once per address family; SetUp skips the IPv6 case where there is no IPv6 loopback.
TEST_P(SocketFamilyTest, ExactReadsAcrossChunkBoundariesAndSendBack)
{
    const bool ipv6 = GetParam();
    m_socket.SetSpy(&m_spy);
    CFd peer = ConnectTcp(ipv6);
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(m_log.Contains(ipv6 ? "socket connected to '::1' on port "
                                    : "socket connected to '127.0.0.1' on port "));
    EXPECT_TRUE(m_log.Contains("(local port "));

    const std::string data = Pattern(10000);
    ASSERT_TRUE(SendAll(peer.Get(), data.data(), data.size()));
    // Reads of 1, 5000 and 4999 bytes add up to the 10000 sent and split the stream at uneven
    // points. The spy must still count exactly 10000 received bytes, however many system reads
    // that took.
    std::string got = ReadString(m_socket, 1);
    got += ReadString(m_socket, 5000);
    got += ReadString(m_socket, 4999);
    EXPECT_EQ(got, data);
    EXPECT_EQ(m_spy.received.load(), 10000u);

    CBuffer reply = BufferOf("pong");
    ASSERT_EQ(m_socket.Send(reply, false), S_OK);
    EXPECT_EQ(RecvExactly(peer.Get(), 4), "pong");
    EXPECT_EQ(m_spy.sent.load(), 4u);

    // The peer seen by the socket must be the listener, with its port, the TCP protocol and the
    // IPv6 flag of this family, both in the address record and in the peer object.
    AddressRecord local, remote;
    ASSERT_EQ(m_socket.GetLocalAddress(&local), S_OK);
    ASSERT_EQ(m_socket.GetPeerAddress(&remote), S_OK);
    EXPECT_EQ(remote.port, m_port);
    EXPECT_EQ(remote.protocol, uint32_t(IO_PROTOCOL_TCP));
    EXPECT_EQ(remote.isIPv6, ipv6 ? 1u : 0u);
    EXPECT_EQ(PeerText(remote, false), ipv6 ? "::1" : "127.0.0.1");
    TIOPtr<IIOPeerIP> peerObject;
    ASSERT_EQ(m_socket.GetPeer(peerObject.Out()), S_OK);
    EXPECT_EQ(peerObject->TestFlags(PEER_FLAG_IPV6), ipv6);
    EXPECT_EQ(peerObject->GetAddressRecord().port, m_port);
}

// Names the two instances IPv4 and IPv6 after the bool parameter.
INSTANTIATE_TEST_SUITE_P(Families, SocketFamilyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST_F(SocketTest, TimedOutReadKeepsConsumedBytes)
{
    // With a 200 ms timeout, a 5-byte read gets only 3 bytes and times out. The later 2-byte read
    // yields exactly "de", so the three bytes the timed-out read took are not handed out again,
    // and the connection stays open.
    CFd peer = ConnectTcp(false, 200);
    ASSERT_TRUE(SendAll(peer.Get(), "abc", 3));
    ReadString(m_socket, 5, IO_E_READ_TIMEOUT);
    EXPECT_TRUE(m_log.Contains(" TIMEOUT"));
    EXPECT_TRUE(m_socket.IsOpen()) << "a timeout keeps the connection";
    ASSERT_TRUE(SendAll(peer.Get(), "de", 2));
    EXPECT_EQ(ReadString(m_socket, 2), "de");
}

TEST_F(SocketTest, SteadySlowArrivalsNeverTimeOut)
{
    // Each byte comes well inside the timeout, the whole read takes several timeouts.
    CFd peer = ConnectTcp(false, 250);
    std::thread writer(
        [&]
        {
            for (char c : std::string("slowly"))
            {
                SleepMs(100);
                SendAll(peer.Get(), &c, 1);
            }
        });
    EXPECT_EQ(ReadString(m_socket, 6), "slowly");
    writer.join();
}

TEST_F(SocketTest, GracefulCloseKeepsBytesSentBeforeIt)
{
    CFd peer = ConnectTcp();
    ASSERT_TRUE(SendAll(peer.Get(), "last words", 10));
    // Closes the peer's end right after the bytes have been sent.
    peer.Reset();
    // On loopback the end of the stream is queued behind the bytes when close returns, so
    // one receive sees both.
    ASSERT_TRUE(WaitUntil([&] { return m_socket.DataReady(); }));
    ASSERT_EQ(m_socket.ReceiveAvailable(CSocket::STAGING_SIZE), S_OK);
    EXPECT_EQ(ReadString(m_socket, 10), "last words");
    // Receives again until the socket notices the end of the stream and closes. Every call must
    // still return S_OK, because a graceful close is not an error. All bytes were read first, so
    // nothing is reported as discarded.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            EXPECT_EQ(m_socket.ReceiveAvailable(CSocket::STAGING_SIZE), S_OK);
            return !m_socket.IsOpen();
        }));
    EXPECT_TRUE(m_log.Contains("socket gracefully closed by the remote partner"));
    EXPECT_FALSE(m_log.Contains("Discarded"));
    EXPECT_FALSE(m_socket.DataReady());
}

TEST_F(SocketTest, CloseReportsDiscardedBytes)
{
    CFd peer = ConnectTcp();
    ASSERT_TRUE(SendAll(peer.Get(), "0123456789", 10));
    // Loops because the 10 bytes may arrive over loopback in more than one receive.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            m_socket.ReceiveAvailable(CSocket::STAGING_SIZE);
            return m_socket.BufferedBytes() == 10;
        }));
    EXPECT_EQ(ReadString(m_socket, 3), "012");
    EXPECT_TRUE(m_socket.DataReady()) << "buffered bytes are ready data";
    // Three of the ten bytes were read, so Close must report the other 7 as discarded.
    m_socket.Close();
    EXPECT_TRUE(m_log.Contains("socket closed"));
    EXPECT_TRUE(m_log.Contains("Discarded 7 received bytes"));
    // A read after Close fails with IO_E_NOT_CONNECTED; the one-byte destination is only a place
    // to write to.
    EXPECT_EQ(m_socket.ReadExact(reinterpret_cast<uint8_t*>(&peer), 1, false), IO_E_NOT_CONNECTED);
}

TEST_F(SocketTest, OneReadKeepsTheBytesBeyondThoseAskedFor)
{
    // Framing asks for a byte at a time; what else arrived waits in the buffer, so the next
    // packets need no system call of their own.
    CFd peer = ConnectTcp();
    ASSERT_TRUE(SendAll(peer.Get(), "0123456789", 10));
    ASSERT_TRUE(WaitUntil([&] { return m_socket.DataReady(); }));
    // DataReady waited for the bytes to arrive. After a 1-byte read, 9 remain buffered, so the
    // other bytes came in the same receive and the next read needs none.
    EXPECT_EQ(ReadString(m_socket, 1), "0");
    EXPECT_EQ(m_socket.BufferedBytes(), 9u);
    EXPECT_EQ(ReadString(m_socket, 9), "123456789");
    EXPECT_EQ(m_socket.BufferedBytes(), 0u);
}

// Each call breaks one precondition. A zero-length read and an empty send return E_FAIL. A second
// Connect on a connected socket returns E_FAIL, sets LastError and leaves the connection open.
// WaitDatagram outside UDP listen mode returns E_UNEXPECTED, and a null address returns E_POINTER.
TEST_F(SocketTest, ArgumentAndStateErrors)
{
    CFd peer = ConnectTcp();
    uint8_t byte;
    EXPECT_EQ(m_socket.ReadExact(&byte, 0, false), E_FAIL);
    EXPECT_EQ(m_socket.Send(CBuffer(), false), E_FAIL);
    EXPECT_EQ(m_socket.Connect("127.0.0.1", m_port, 0, nullptr, 0), E_FAIL);
    EXPECT_EQ(m_socket.LastError(), "tried to connect socket twice");
    EXPECT_TRUE(m_socket.IsOpen());
    CBuffer datagram;
    EXPECT_EQ(m_socket.WaitDatagram(datagram), E_UNEXPECTED);
    EXPECT_EQ(m_socket.Connect(nullptr, 1, 0, nullptr, 0), E_POINTER);
    EXPECT_EQ(m_socket.LastError(), "null address");
}

TEST_F(SocketTest, WrongPeerIsRefusedBeforeSending)
{
    CFd peer = ConnectTcp();
    TIOPtr<IIOPeerIP> own;
    ASSERT_EQ(m_socket.GetPeer(own.Out()), S_OK);

    // Same raw address and protocol as the socket's own peer, but 3 in the last argument instead
    // of 0, which the log reports as another channel.
    auto otherChannel = CIOPeerIP::Create(own->GetRawAddress(), IO_PROTOCOL_TCP, 0, 3);
    CBuffer packet = BufferOf("x");
    packet.SetPeer(otherChannel.Get());
    EXPECT_EQ(m_socket.Send(packet, false), IO_E_PEER_MISMATCH);
    EXPECT_TRUE(m_log.Contains("ERROR: cannot send packet, the packet is destined to another channel"));

    // Differs from the socket's peer only in its port (m_port + 1).
    const SSocketAddress moved = LoopbackAddress(false, uint16_t(m_port + 1));
    auto otherPort = CIOPeerIP::Create(moved, IO_PROTOCOL_TCP, 0, 0);
    packet.SetPeer(otherPort.Get());
    EXPECT_EQ(m_socket.Send(packet, false), IO_E_PEER_MISMATCH);
    EXPECT_TRUE(
        m_log.Contains("ERROR: cannot send packet, the specified peer does not match the current socket"));

    // Differs only in protocol. Because the socket's own peer is then accepted, each of the three
    // refusals is caused by the single field that differs.
    auto wrongProtocol = CIOPeerIP::Create(own->GetRawAddress(), IO_PROTOCOL_UDP, 0, 0);
    packet.SetPeer(wrongProtocol.Get());
    EXPECT_EQ(m_socket.Send(packet, false), IO_E_PEER_MISMATCH);

    packet.SetPeer(own.Get());
    EXPECT_EQ(m_socket.Send(packet, false), S_OK) << "the socket's own peer is accepted";
    EXPECT_EQ(RecvExactly(peer.Get(), 1), "x");
}

TEST_F(SocketTest, SendToFullSocketFailsAfterTimeoutOfWouldBlock)
{
    // 48 << 20 is 50,331,648 bytes. Once send keeps reporting would-block past the 300 ms timeout,
    // Send must return E_FAIL, log the platform's would-block code and close the socket.
    CFd peer = ConnectTcp(false, 300);
    // Far more than the loopback socket buffers of both ends hold while nobody reads.
    const std::string big(48u << 20, 'z');
    EXPECT_EQ(m_socket.Send(BufferOf(big), true), E_FAIL);
    EXPECT_TRUE(
        m_log.Contains("send() returned error WSAEWOULDBLOCK (" + std::to_string(kWouldBlockCode) + ")"));
    EXPECT_TRUE(m_log.Contains(" return WOULDBLOCK "));
    EXPECT_FALSE(m_socket.IsOpen());
    EXPECT_NE(m_socket.LastError().find("calling send()"), std::string::npos);
}

TEST_F(SocketTest, ConnectRefusedIsASocketError)
{
    // Inner scope: the port is bound but never put in listen mode, and it is closed before
    // Connect, so the connection is refused. Both LastError and the log carry the platform's
    // refused code, and the socket is not left open.
    uint16_t port = 0;
    {
        CFd unused = BoundSocket(false, ESocketKind::Stream, &port);
    } // bound, never listening, then closed
    ASSERT_EQ(m_socket.Initialize(1000, IO_PROTOCOL_TCP, nullptr, false), S_OK);
    EXPECT_EQ(m_socket.Connect("127.0.0.1", port, 0, nullptr, 2), E_FAIL);
    EXPECT_EQ(m_socket.LastError(),
              "socket error WSAECONNREFUSED(" + std::to_string(kRefusedCode) + ") calling connect()");
    EXPECT_TRUE(
        m_log.Contains("connect() returned error WSAECONNREFUSED (" + std::to_string(kRefusedCode) + ")"));
    EXPECT_TRUE(
        m_log.Contains("failed to connect socket to '127.0.0.1' on port " + std::to_string(port) + "!"));
    EXPECT_FALSE(m_socket.IsOpen());
}

TEST_F(SocketTest, UnresolvableHostIsAResolverError)
{
    // A name under .invalid never resolves, so the error must come from getaddrinfo, not from
    // connect.
    ASSERT_EQ(m_socket.Initialize(1000, IO_PROTOCOL_TCP, nullptr, false), S_OK);
    EXPECT_EQ(m_socket.Connect("no-such-host.invalid", 1883, 0, nullptr, 0), E_FAIL);
    EXPECT_NE(m_socket.LastError().find("calling getaddrinfo()"), std::string::npos) << m_socket.LastError();
}

TEST_F(SocketTest, AbortEndsABlockedReadFromAnotherThread)
{
    // A 600000 ms timeout means only Abort can end the read within the test. The read must report
    // IO_E_READ_TIMEOUT, and the socket must end up closed.
    CFd peer = ConnectTcp(false, 600000);
    std::thread aborter(
        [&]
        {
            m_log.WaitFor("socket connected");
            m_socket.Abort();
        });
    ReadString(m_socket, 4, IO_E_READ_TIMEOUT);
    aborter.join();
    EXPECT_FALSE(m_socket.IsOpen());
}

TEST_F(SocketTest, AbortEndsAConnectThatDoesNotComplete)
{
    // A listener whose accept queue is full drops further connection requests, so the
    // connect stays in progress until it is aborted.
    uint16_t port = 0;
    std::vector<CFd> fillers;
    const CFd listener = StalledListener(&port, &fillers);
    ASSERT_EQ(m_socket.Initialize(1000, IO_PROTOCOL_TCP, nullptr, false), S_OK);
    std::thread aborter(
        [&]
        {
            m_log.WaitFor("connecting socket to");
            m_socket.Abort();
        });
    EXPECT_EQ(m_socket.Connect("127.0.0.1", port, 0, nullptr, 0), IO_E_NOT_CONNECTED);
    aborter.join();
    EXPECT_FALSE(m_socket.IsOpen());
    EXPECT_TRUE(m_log.Contains("failed to connect socket to '127.0.0.1'"));
}

TEST_F(SocketTest, EchoSuppressionReadsBackEveryByte)
{
    // With echo suppression, every sent byte must be read back and compared. The peer echoes "abc"
    // unchanged, so that send succeeds. For "ok" it returns "o!", so byte 2 mismatches; the log
    // shows '!' and 'k' as the hex codes 21 and 6B. Echoes are not counted as received data.
    m_socket.SetSuppressEcho(true);
    m_socket.SetSpy(&m_spy);
    CFd peer = ConnectTcp(false, 300);
    std::thread echo(
        [&]
        {
            const std::string got = RecvExactly(peer.Get(), 3);
            SendAll(peer.Get(), got.data(), got.size());
            RecvExactly(peer.Get(), 2);
            SendAll(peer.Get(), "o!", 2);
        });
    EXPECT_EQ(m_socket.Send(BufferOf("abc"), false), S_OK);
    EXPECT_EQ(m_socket.Send(BufferOf("ok"), false), E_FAIL);
    echo.join();
    EXPECT_TRUE(m_log.Contains("ERROR receiving echo for byte 2 of 2 (received '21' instead of '6B')"));
    EXPECT_EQ(m_spy.received.load(), 0u) << "echoes are not received data";

    // Nobody echoes "x", so Send waits out the 300 ms timeout and returns IO_E_READ_TIMEOUT.
    EXPECT_EQ(m_socket.Send(BufferOf("x"), false), IO_E_READ_TIMEOUT);
    EXPECT_TRUE(m_log.Contains(" TIMEOUT supressing echo"));
    EXPECT_TRUE(m_log.Contains("ERROR receiving echo for byte 1 of 1 (receive failed, hr = 8004E000)"));
}

TEST_F(SocketTest, ListenModeAdmitsOrBlocksCallersThroughTheFilter)
{
    // The exact loopback address admits the caller. "~127.*.*.*" and "10.0.0.*" are both expected
    // to block a caller from 127.0.0.1.
    struct Case
    {
        const char* filter;
        bool admitted;
    };
    for (const Case c : {Case{"127.0.0.1", true}, Case{"~127.*.*.*", false}, Case{"10.0.0.*", false}})
    {
        CSocket server(m_log.Globals());
        const uint16_t port = FreeTcpPort();
        ASSERT_EQ(server.Initialize(1000, IO_PROTOCOL_TCP, nullptr, false), S_OK);
        // Listen's third argument is true here, which is why the "Port is being shared" line is
        // expected after the loop.
        ASSERT_EQ(server.Listen("127.0.0.1", port, true, c.filter), S_OK) << c.filter;
        EXPECT_TRUE(server.IsListening());
        // With no caller pending, Accept(false) returns E_FAIL and keeps listening.
        EXPECT_EQ(server.Accept(false), E_FAIL) << "nothing pending";

        const CFd client = ConnectedClient(port);
        ASSERT_TRUE(client.Valid());
        SocketWait waits[2];
        // While listening, the socket exposes exactly one readiness wait. Waiting on it makes sure
        // the caller is pending before Accept.
        ASSERT_EQ(server.GetReadinessWaits(waits, 2), 1u);
        ASSERT_TRUE(WaitReadable(waits[0].fd));
        SSocketAddress local;
        ASSERT_TRUE(NetLocalAddress(client.Get(), &local));
        // The caller is identified in the log by the client's own local port, as the server sees
        // it.
        const std::string caller = "127.0.0.1:" + std::to_string(NetPort(local));
        if (c.admitted)
        {
            // An admitted caller replaces the listener: the listen socket is closed, and the
            // accepted connection carries the client's bytes.
            ASSERT_EQ(server.Accept(true), S_OK);
            EXPECT_TRUE(m_log.Contains("accepted socket connection from " + caller + "!"));
            EXPECT_FALSE(server.IsListening()) << "stop listening after accept";
            EXPECT_TRUE(m_log.Contains("listen socket closed"));
            ASSERT_TRUE(SendAll(client.Get(), "hi", 2));
            std::string got(2, '\0');
            EXPECT_EQ(server.ReadExact(reinterpret_cast<uint8_t*>(got.data()), 2, false), S_OK);
            EXPECT_EQ(got, "hi");
        }
        else
        {
            // A blocked caller is disconnected, while the server keeps listening with no
            // connection open. The client sees this as a receive of 0 bytes or an error.
            EXPECT_EQ(server.Accept(false), E_FAIL);
            EXPECT_TRUE(m_log.Contains("blocked incoming socket connection from " + caller + "!"));
            EXPECT_TRUE(server.IsListening());
            EXPECT_FALSE(server.IsOpen());
            char byte;
            EXPECT_TRUE(WaitReadable(client.Get()));
            EXPECT_LE(NetRecv(client.Get(), &byte, 1, nullptr), 0) << "the blocked caller is disconnected";
        }
    }
    EXPECT_TRUE(m_log.Contains("Port is being shared"));
    EXPECT_TRUE(m_log.Contains("listening on port "));
}

TEST_F(SocketTest, ListenRefusesABadFilter)
{
    ASSERT_EQ(m_socket.Initialize(1000, IO_PROTOCOL_TCP, nullptr, false), S_OK);
    // A filter written as a comma-and-space list fails to parse, so Listen returns E_FAIL and
    // never starts listening.
    EXPECT_EQ(m_socket.Listen(nullptr, FreeTcpPort(), false, "10.0.0.1, 10.0.0.2"), E_FAIL);
    EXPECT_TRUE(m_log.Contains(
        "ERROR: cannot listen for connections, failed parsing IP Filter '10.0.0.1, 10.0.0.2'"));
    EXPECT_FALSE(m_socket.IsListening());
}

namespace
{
// A TLS seam that reports itself enabled and records what the socket asks of it.
struct EnabledTls final : ISocketTls
{
    // Claims to be enabled, so CSocket goes down its TLS paths. The handshakes return false and
    // writes fail, so any use past the setup steps fails.
    bool IsEnabled() const override { return true; }
    HRESULT InitLibrary(CSocket&) override { return S_OK; }
    HRESULT InitContext(CSocket&, bool) override { return S_OK; }
    bool Connect(CSocket&) override { return false; }
    bool Accept(CSocket&) override { return false; }
    HRESULT Write(CSocket&, const uint8_t*, uint32_t, bool) override { return E_FAIL; }
    HRESULT ReceiveAvailable(CSocket&, uint32_t) override { return S_OK; }
    void Disconnect(CSocket&) override {}
};
} // namespace

TEST_F(SocketTest, TlsIsRefusedForUdp)
{
    // TLS must be refused on UDP before any network use, so port 9 is never reached. Both Connect
    // and Listen return E_INVALIDARG.
    ASSERT_EQ(m_socket.Initialize(1000, IO_PROTOCOL_UDP, std::make_unique<EnabledTls>(), false), S_OK);
    EXPECT_EQ(m_socket.Connect("127.0.0.1", 9, 0, nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(m_socket.Listen(nullptr, 9, false, ""), E_INVALIDARG);
    EXPECT_TRUE(m_log.Contains("Cannot Use SSL with UDP!"));
}

TEST_F(SocketTest, FailedTlsHandshakeClosesTheConnection)
{
    uint16_t port = 0;
    m_listener = BoundSocket(false, ESocketKind::Stream, &port);
    ASSERT_TRUE(NetListen(m_listener.Get(), 4));
    ASSERT_EQ(m_socket.Initialize(1000, IO_PROTOCOL_TCP, std::make_unique<EnabledTls>(), false), S_OK);
    // The TCP connection to the real listener succeeds, but the stub handshake returns false.
    // Connect must then return E_FAIL and leave the socket closed.
    EXPECT_EQ(m_socket.Connect("127.0.0.1", port, 0, nullptr, 0), E_FAIL);
    EXPECT_FALSE(m_socket.IsOpen());
}

class UdpTest : public SocketTest
{
protected:
    // A CSocket in UDP listen mode on a loopback port.
    uint16_t ListenUdp(const char* filter, uint32_t timeoutMs = 2000, bool ipv6 = false)
    {
        // Takes a free port number for the UDP listener. In UDP listen mode, Accept(false)
        // succeeds at once, which the log reports as accepted by default.
        const uint16_t port = FreeTcpPort();
        EXPECT_EQ(m_socket.Initialize(timeoutMs, IO_PROTOCOL_UDP, nullptr, ipv6), S_OK);
        EXPECT_EQ(m_socket.Listen(ipv6 ? "::1" : "127.0.0.1", port, false, filter), S_OK);
        EXPECT_EQ(m_socket.Accept(false), S_OK);
        return port;
    }
    static void SendDatagram(SocketHandle s, uint16_t port, const std::string& bytes, bool ipv6 = false)
    {
        // An ASSERT in this void helper ends only the helper, not the calling test, if the send
        // comes up short.
        ASSERT_EQ(NetSendTo(s, bytes.data(), uint32_t(bytes.size()), LoopbackAddress(ipv6, port)),
                  long(bytes.size()));
    }
};

class UdpFamilyTest : public UdpTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        if (GetParam() && !HasIPv6Loopback())
            GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
};

TEST_P(UdpFamilyTest, DatagramQueueKeepsSourcesAndRepliesGoToThem)
{
    const bool ipv6 = GetParam();
    const std::string host = ipv6 ? "::1" : "127.0.0.1";
    auto sourceText = [&](uint16_t p) { return (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(p); };
    m_socket.SetSpy(&m_spy);
    const uint16_t port = ListenUdp("", 2000, ipv6);
    EXPECT_TRUE(m_log.Contains("Listening on UDP socket on port " + std::to_string(port) + " on interface " +
                               host + "!"));
    EXPECT_TRUE(m_log.Contains("accepted UDP socket connection (by default)!"));
    uint16_t portA = 0, portB = 0;
    CFd a = BoundSocket(ipv6, ESocketKind::Datagram, &portA);
    CFd b = BoundSocket(ipv6, ESocketKind::Datagram, &portB);
    SendDatagram(a.Get(), port, "from a", ipv6);
    SendDatagram(b.Get(), port, "from b!", ipv6);

    uint8_t byte;
    // Stream reads are refused in UDP listen mode; datagrams come only through WaitDatagram.
    EXPECT_EQ(m_socket.ReadExact(&byte, 1, false), E_UNEXPECTED);
    // Datagrams come back in sending order, each with its own source. A reply addressed to that
    // source reaches only the matching client.
    for (const auto& [text, source] :
         {std::pair{std::string("from a"), portA}, {std::string("from b!"), portB}})
    {
        CBuffer datagram;
        ASSERT_EQ(m_socket.WaitDatagram(datagram), S_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(datagram.Data()), datagram.Length()), text);
        EXPECT_EQ(PeerText(datagram.Peer(), true), sourceText(source));
        CBuffer reply = BufferOf("re:" + text);
        reply.SetPeer(datagram.Peer());
        ASSERT_EQ(m_socket.Send(reply, false), S_OK);
    }
    EXPECT_EQ(RecvExactly(a.Get(), 9), "re:from a");
    EXPECT_EQ(RecvExactly(b.Get(), 10), "re:from b!");
    // Six bytes from a plus seven from b make 13; the replies are not counted as received.
    EXPECT_EQ(m_spy.received.load(), 13u);
    EXPECT_TRUE(m_log.Contains(" (" + sourceText(portA) + ")"));
    // A packet with no peer set cannot be sent in UDP listen mode.
    EXPECT_EQ(m_socket.Send(BufferOf("nobody"), false), E_FAIL);
    EXPECT_TRUE(m_log.Contains("ERROR: cannot send packet to unspecified peer in UDP mode"));
}

INSTANTIATE_TEST_SUITE_P(Families, UdpFamilyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST_F(UdpTest, ConnectedClientSendsAndReadsDatagramBytes)
{
    uint16_t serverPort = 0;
    CFd server = BoundSocket(false, ESocketKind::Datagram, &serverPort);
    ASSERT_EQ(m_socket.Initialize(1000, IO_PROTOCOL_UDP, nullptr, false), S_OK);
    // The last argument of Connect, 1, comes back as the channel. Replies from the server's bound
    // port are then read as plain bytes.
    ASSERT_EQ(m_socket.Connect("127.0.0.1", serverPort, 0, nullptr, 1), S_OK);
    EXPECT_EQ(m_socket.Channel(), 1u);
    ASSERT_EQ(m_socket.Send(BufferOf("ping"), false), S_OK);
    ASSERT_TRUE(WaitReadable(server.Get()));
    char got[16];
    SSocketAddress from;
    ASSERT_EQ(NetRecvFrom(server.Get(), got, sizeof(got), &from, nullptr), 4);
    ASSERT_EQ(NetSendTo(server.Get(), "pong", 4, from), 4);
    EXPECT_EQ(ReadString(m_socket, 4), "pong");
}

TEST_F(UdpTest, LongDatagramArrivesTruncatedWithWarning)
{
    const uint16_t port = ListenUdp("");
    uint16_t clientPort = 0;
    CFd client = BoundSocket(false, ESocketKind::Datagram, &clientPort);
    // A 6000-byte datagram is cut to its first MIN_DATAGRAM_READ bytes, and the log carries the
    // WSAEMSGSIZE warning.
    const std::string big = Pattern(6000);
    SendDatagram(client.Get(), port, big);
    CBuffer datagram;
    ASSERT_EQ(m_socket.WaitDatagram(datagram), S_OK);
    EXPECT_EQ(datagram.Length(), CSocket::MIN_DATAGRAM_READ);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(datagram.Data()), datagram.Length()),
              big.substr(0, CSocket::MIN_DATAGRAM_READ));
    EXPECT_TRUE(m_log.Contains("warning: recv returned WSAEMSGSIZE"));
}

TEST_F(UdpTest, FilterDropsBlockedSourcesAndWaitTimesOut)
{
    // The filter blocks the only sender, so its 4-byte datagram is discarded with a log line, and
    // WaitDatagram ends with IO_E_READ_TIMEOUT after 200 ms.
    const uint16_t port = ListenUdp("~127.0.0.1", 200);
    uint16_t clientPort = 0;
    CFd client = BoundSocket(false, ESocketKind::Datagram, &clientPort);
    SendDatagram(client.Get(), port, "spam");
    CBuffer datagram;
    EXPECT_EQ(m_socket.WaitDatagram(datagram), IO_E_READ_TIMEOUT);
    EXPECT_TRUE(m_log.Contains("blocked incoming packet from 127.0.0.1:" + std::to_string(clientPort) +
                               " (discarding 4 bytes)!"));
}

TEST_F(UdpTest, CloseCountsQueuedDatagramBytes)
{
    const uint16_t port = ListenUdp("");
    uint16_t clientPort = 0;
    CFd client = BoundSocket(false, ESocketKind::Datagram, &clientPort);
    SendDatagram(client.Get(), port, "12345");
    SendDatagram(client.Get(), port, "678");
    // Polls until both datagrams are queued, since they may not arrive together. Close then
    // reports 5 + 3 = 8 discarded bytes and leaves listen mode.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            m_socket.ReceiveAvailable(4096);
            return m_socket.QueuedDatagrams() == 2;
        }));
    EXPECT_TRUE(m_socket.DataReady());
    m_socket.Close();
    EXPECT_TRUE(m_log.Contains("Discarded 8 received bytes"));
    EXPECT_FALSE(m_socket.IsListenMode());
}

TEST(SocketTexts, AddressAndPeerTexts)
{
    struct Case
    {
        const char* address;
        uint16_t port;
        const char* formatted;
        const char* peer;
    };
    // IPv6 texts are bracketed and lower-case. The longest run of zero groups becomes "::"; of two
    // equal runs, the first is taken, and a single zero group stays. So "2001:db8:0:0:1:0:0:1"
    // becomes "2001:db8::1:0:0:1", and "fe80:0:0:1::" keeps its trailing run.
    for (const Case c : {Case{"192.168.1.7", 502, "192.168.1.7:502", "192.168.1.7:502"},
                         Case{"::1", 1883, "[::1]:1883", "[::1]:1883"},
                         Case{"2001:db8:0:0:1:0:0:1", 80, "[2001:db8::1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
                         Case{"fe80:0:0:1::", 1, "[fe80:0:0:1::]:1", "[fe80:0:0:1::]:1"},
                         Case{"1:2:3:4:5:6:7:8", 2, "[1:2:3:4:5:6:7:8]:2", "[1:2:3:4:5:6:7:8]:2"},
                         Case{"1:0:2:3:4:5:6:7", 3, "[1:0:2:3:4:5:6:7]:3", "[1:0:2:3:4:5:6:7]:3"}})
    {
        SSocketAddress a;
        // A colon anywhere in the literal selects IPv6 parsing.
        const bool v6 = std::strchr(c.address, ':') != nullptr;
        ASSERT_EQ(NetParseLiteral(c.address, v6, c.port, &a), EParseResult::Parsed) << c.address;
        EXPECT_EQ(CSocket::FormatAddress(a), c.formatted);
        AddressRecord r;
        NetDecodeAddress(a, &r);
        EXPECT_EQ(PeerText(r, true), c.peer);
    }
    // A family CSocket does not know is shown by its number, followed by a zeroed IPv4 address and
    // port. A null peer gives an empty text.
    SSocketAddress unknown;
    unknown.length = 16;
    unknown.bytes[0] = 1; // AF_UNIX
    EXPECT_EQ(CSocket::FormatAddress(unknown), "<fam=1;0.0.0.0:0>");
    EXPECT_EQ(PeerText(static_cast<IIOPeer*>(nullptr), true), "");
}

TEST(SocketTexts, ListLocalAddressesIncludesLoopback)
{
    std::vector<std::string> addresses;
    // Lists IPv4 addresses only; loopback must be among them.
    ASSERT_EQ(CSocket::ListLocalAddresses(false, addresses), S_OK);
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

TEST_F(SocketTest, SendTraceMasksSecretBytes)
{
    CFd peer = ConnectTcp();
    CBuffer packet = BufferOf("abpwc");
    // Marks two bytes starting at index 2, "p" and "w". The trace prints them as "**" between 61
    // 62 and 63, but all five bytes go out unchanged.
    packet.MarkSecret(2, 2);
    ASSERT_EQ(m_socket.Send(packet, false), S_OK);
    EXPECT_EQ(RecvExactly(peer.Get(), 5), "abpwc") << "only the trace is masked";
    EXPECT_TRUE(m_log.Contains("TX:  61 62 ** ** 63")) << m_log.Text();
    EXPECT_FALSE(m_log.Contains(" 70 77")) << m_log.Text();
}

TEST_F(SocketTest, DualStackListenerFiltersIPv4CallersByTheirIPv4Address)
{
    // An IPv6 socket listening on no specific address also takes IPv4 callers. Their filter check
    // must use the IPv4 address, so "127.*.*.*" admits, "~127.*.*.*" blocks, and "::1" does not
    // match.
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "no IPv6 on this machine";
    struct Case
    {
        const char* filter;
        bool admitted;
    };
    for (const Case c : {Case{"~127.*.*.*", false}, Case{"127.*.*.*", true}, Case{"::1", false}})
    {
        CSocket server(m_log.Globals());
        const uint16_t port = FreeTcpPort();
        ASSERT_EQ(server.Initialize(1000, IO_PROTOCOL_TCP, nullptr, true), S_OK);
        ASSERT_EQ(server.Listen(nullptr, port, false, c.filter), S_OK) << c.filter;
        const CFd client = ConnectedClient(port);
        ASSERT_TRUE(client.Valid()) << c.filter;
        SocketWait waits[2];
        ASSERT_EQ(server.GetReadinessWaits(waits, 2), 1u);
        ASSERT_TRUE(WaitReadable(waits[0].fd));
        EXPECT_EQ(server.Accept(false), c.admitted ? S_OK : E_FAIL) << c.filter;
        EXPECT_EQ(server.IsOpen(), c.admitted) << c.filter;
    }
}

// Windows shares a listening port through SO_REUSEADDR; Wine, which runs the Windows tests
// here, maps that onto Linux's option, which refuses a second listener. So this runs where
// the tests run natively.
#if !defined(_WIN32)
TEST_F(SocketTest, SharedListenPortTakesASecondListener)
{
    // Both listeners ask for sharing, so both can listen on one port. A third listener that does
    // not ask for it is refused.
    const uint16_t port = FreeTcpPort();
    CSocket first(m_log.Globals());
    CSocket second(m_log.Globals());
    ASSERT_EQ(first.Initialize(1000, IO_PROTOCOL_TCP, nullptr, false), S_OK);
    ASSERT_EQ(second.Initialize(1000, IO_PROTOCOL_TCP, nullptr, false), S_OK);
    ASSERT_EQ(first.Listen("127.0.0.1", port, true, ""), S_OK);
    EXPECT_EQ(second.Listen("127.0.0.1", port, true, ""), S_OK) << m_log.Text();
    EXPECT_TRUE(first.IsListening());
    EXPECT_TRUE(second.IsListening());

    CSocket unshared(m_log.Globals());
    ASSERT_EQ(unshared.Initialize(1000, IO_PROTOCOL_TCP, nullptr, false), S_OK);
    EXPECT_EQ(unshared.Listen("127.0.0.1", port, false, ""), E_FAIL)
        << "sharing is asked for by each listener";
}
#endif

// A peer whose accept queue is full drops every further SYN, as a firewall that drops them
// does: the connect must give up after its bound, not after the system's minutes.
TEST_F(SocketTest, ConnectToAPeerThatDropsSynsEndsAfterItsBound)
{
    // The vector keeps the queued connections open for the whole test, so the queue stays full.
    uint16_t port = 0;
    // Connections nobody accepts fill the queue.
    std::vector<CFd> queued;
    const CFd listener = StalledListener(&port, &queued);
    ASSERT_EQ(m_socket.Initialize(200, IO_PROTOCOL_TCP, nullptr, false), S_OK);
    // A 200 ms read timeout times five is only 1000 ms, so the 5000 ms floor decides. Connect must
    // give up with IO_E_NOT_CONNECTED and the "no answer within 5000 ms" error, and leave the
    // socket closed.
    ASSERT_EQ(m_socket.ConnectTimeoutMs(), 5000u) << "five read time-outs, at least 5 s";
    EXPECT_EQ(m_socket.Connect("127.0.0.1", port, 0, nullptr, 0), IO_E_NOT_CONNECTED);
    EXPECT_EQ(m_socket.LastError(), "no answer within 5000 ms");
    EXPECT_FALSE(m_socket.IsOpen());
}
