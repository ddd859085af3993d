// The raw socket calls on loopback, the same on every system: the transport relies on these
// outcomes (would-block, refused, truncated datagrams) whatever the system's own codes are.
#include "platform/Net.h"

#include "platform/Event.h"
#include "platform/Thread.h"

#include <array>
#include <gtest/gtest.h>
#include <string>

namespace
{
// Generous bound for waits that must be woken; never reached when correct.
constexpr uint32_t kDeadlineMs = 10000;

// Port 0 lets the system choose a free port at bind time; EXPECT is used here because ASSERT
// cannot appear in a function that returns a value.
SSocketAddress Loopback(uint16_t port)
{
    SSocketAddress address;
    EXPECT_EQ(NetParseLiteral("127.0.0.1", false, port, &address), EParseResult::Parsed);
    return address;
}

// Closes the socket when the test ends, however it ends.
class CSocketOwner
{
public:
    // The socket is owned exclusively: copying is deleted, so two owners can never close the same
    // handle.
    explicit CSocketOwner(SocketHandle s) : m_socket(s) {}
    ~CSocketOwner() { NetClose(m_socket); }
    CSocketOwner(const CSocketOwner&) = delete;
    CSocketOwner& operator=(const CSocketOwner&) = delete;
    SocketHandle Get() const { return m_socket; }

private:
    SocketHandle m_socket;
};

// Waits for one socket alone; true when it became ready as asked.
bool WaitFor(SocketHandle s, short events)
{
    std::array<SocketWait, 1> sockets = {SocketWait{s, events, 0}};
    // Without events the socket is index 0, and the mask check ensures that it woke for the
    // requested condition rather than for some other bit.
    return WaitForAny({}, sockets, kDeadlineMs) == 0 && (sockets[0].ready & events) != 0;
}
} // namespace

TEST(Net, NonBlockingStreamConnectsSendsAndSeesTheEnd)
{
    CSocketOwner listener(NetSocket(false, true));
    ASSERT_NE(listener.Get(), INVALID_SOCKET_HANDLE);
    SSocketAddress address = Loopback(0);
    ASSERT_TRUE(NetBind(listener.Get(), address));
    ASSERT_TRUE(NetListen(listener.Get(), 1));
    ASSERT_TRUE(NetLocalAddress(listener.Get(), &address));
    // Non-blocking mode makes the accept below return at once instead of waiting for a caller.
    ASSERT_TRUE(NetSetNonBlocking(listener.Get()));

    // Nobody calls yet: accepting would block.
    EXPECT_EQ(NetAccept(listener.Get(), nullptr), INVALID_SOCKET_HANDLE);
    EXPECT_EQ(NetClassifyError(NetLastError()), ENetError::WouldBlock);
    // The expected name is the Winsock spelling whatever the system's own code is.
    EXPECT_STREQ(NetErrorName(NetLastError()), "WSAEWOULDBLOCK");

    CSocketOwner client(NetSocket(false, true));
    ASSERT_TRUE(NetSetNonBlocking(client.Get()));
    const EConnectStart start = NetConnectStart(client.Get(), address);
    ASSERT_NE(start, EConnectStart::Failed) << NetErrorName(NetLastError());
    // A non-blocking connect on loopback may finish at once or report InProgress; in the second
    // case writability marks the end of the handshake, and NetConnectFinished then confirms that
    // it succeeded.
    if (start == EConnectStart::InProgress)
    {
        ASSERT_TRUE(WaitFor(client.Get(), POLL_WRITABLE));
    }
    EXPECT_TRUE(NetConnectFinished(client.Get()));

    ASSERT_TRUE(WaitFor(listener.Get(), POLL_READABLE));
    SSocketAddress caller;
    CSocketOwner server(NetAccept(listener.Get(), &caller));
    ASSERT_NE(server.Get(), INVALID_SOCKET_HANDLE);
    SSocketAddress clientAddress;
    ASSERT_TRUE(NetLocalAddress(client.Get(), &clientAddress));
    // The caller address filled in by accept carries the client socket's local port, which shows
    // that accept reports the peer.
    EXPECT_EQ(NetPort(caller), NetPort(clientAddress));
    ASSERT_TRUE(NetSetNonBlocking(server.Get()));
    EXPECT_TRUE(NetSetNoDelay(server.Get()));

    char buffer[16] = {};
    // truncated starts as true, so a later false proves that NetRecv wrote it.
    bool truncated = true;
    // Nothing has been sent yet, so the non-blocking receive returns -1 with would-block and
    // NetPollReadable reports 0.
    EXPECT_EQ(NetRecv(server.Get(), buffer, sizeof buffer, &truncated), -1);
    EXPECT_EQ(NetClassifyError(NetLastError()), ENetError::WouldBlock);
    EXPECT_EQ(NetPollReadable(server.Get()), 0);

    ASSERT_EQ(NetSend(client.Get(), "hello", 5), 5);
    ASSERT_TRUE(WaitFor(server.Get(), POLL_READABLE));
    EXPECT_EQ(NetPollReadable(server.Get()), 1);
    // The 16-byte buffer holds all 5 bytes, so nothing is cut off and truncated comes back false.
    ASSERT_EQ(NetRecv(server.Get(), buffer, sizeof buffer, &truncated), 5);
    EXPECT_FALSE(truncated);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    NetClose(client.Get());
    ASSERT_TRUE(WaitFor(server.Get(), POLL_READABLE));
    // Once the peer has closed, a readable socket followed by a zero-byte receive marks the
    // orderly end of the stream.
    EXPECT_EQ(NetRecv(server.Get(), buffer, sizeof buffer, &truncated), 0); // end of stream
}

TEST(Net, ARefusedConnectIsAConnectionReset)
{
    // A port that was just free: nothing listens there.
    SSocketAddress address = Loopback(0);
    {
        // The probe binds port 0 to learn a free port and closes when the block ends, so nothing
        // is listening there when the client connects.
        CSocketOwner probe(NetSocket(false, true));
        ASSERT_TRUE(NetBind(probe.Get(), address));
        ASSERT_TRUE(NetLocalAddress(probe.Get(), &address));
    }
    CSocketOwner client(NetSocket(false, true));
    ASSERT_TRUE(NetSetNonBlocking(client.Get()));
    EConnectStart start = NetConnectStart(client.Get(), address);
    // The refusal can come straight from the connect or later, once the socket turns writable;
    // either way start ends up as Failed.
    if (start == EConnectStart::InProgress)
    {
        std::array<SocketWait, 1> sockets = {SocketWait{client.Get(), POLL_WRITABLE, 0}};
        ASSERT_EQ(WaitForAny({}, sockets, kDeadlineMs), 0);
        start = NetConnectFinished(client.Get()) ? EConnectStart::Connected : EConnectStart::Failed;
    }
    ASSERT_EQ(start, EConnectStart::Failed);
    // A refused connect is classified as ConnectionReset, while its name keeps the specific
    // refusal code.
    EXPECT_EQ(NetClassifyError(NetLastError()), ENetError::ConnectionReset);
    EXPECT_STREQ(NetErrorName(NetLastError()), "WSAECONNREFUSED");
}

TEST(Net, ADatagramLongerThanTheBufferArrivesTruncatedWithItsSender)
{
    CSocketOwner receiver(NetSocket(false, false));
    SSocketAddress address = Loopback(0);
    ASSERT_TRUE(NetBind(receiver.Get(), address));
    ASSERT_TRUE(NetLocalAddress(receiver.Get(), &address));
    CSocketOwner sender(NetSocket(false, false));
    // The sender is bound before sending so that its port is known and can be compared with the
    // source reported on receipt.
    ASSERT_TRUE(NetBind(sender.Get(), Loopback(0)));
    SSocketAddress senderAddress;
    ASSERT_TRUE(NetLocalAddress(sender.Get(), &senderAddress));

    const std::string datagram(100, 'd');
    ASSERT_EQ(NetSendTo(sender.Get(), datagram.data(), uint32_t(datagram.size()), address), 100);
    ASSERT_TRUE(WaitFor(receiver.Get(), POLL_READABLE));
    char buffer[10];
    SSocketAddress from;
    bool truncated = false;
    // The 10-byte buffer takes the first 10 of the 100 bytes; the rest of the datagram is lost,
    // and truncated reports it.
    EXPECT_EQ(NetRecvFrom(receiver.Get(), buffer, sizeof buffer, &from, &truncated), 10);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, 'd'));
    AddressRecord record;
    NetDecodeAddress(from, &record);
    EXPECT_EQ(record.port, NetPort(senderAddress));
    // NetDecodeAddress splits the source into port and IPv4 bytes; a first byte of 127 shows that
    // the datagram came from loopback.
    EXPECT_EQ(record.ipv4[0], 127);
}

TEST(Net, ASetFromAnotherThreadEndsAWaitOnSockets)
{
    CSocketOwner idle(NetSocket(false, false));
    ASSERT_TRUE(NetBind(idle.Get(), Loopback(0)));
    CEvent wake;
    std::array<CEvent*, 1> events = {&wake};
    // The bound but idle socket never turns readable, so only the Set from the other thread can
    // end the wait.
    std::array<SocketWait, 1> sockets = {SocketWait{idle.Get(), POLL_READABLE, 0}};
    CThread setter;
    ASSERT_TRUE(setter.Start([&] { wake.Set(); }));
    EXPECT_EQ(WaitForAny(events, sockets, kDeadlineMs), 0);
    // The socket's mask stays 0 because the event ended the wait.
    EXPECT_EQ(sockets[0].ready, 0);
    EXPECT_FALSE(wake.TryConsume()); // the wait consumed it
}

TEST(Net, ResolvesAndListsTheLoopback)
{
    SSocketAddress address;
    bool hasAddress = false;
    // Resolution must both succeed and set hasAddress, and the port given here is stored in the
    // resulting address.
    ASSERT_TRUE(NetResolve("localhost", false, 1883, &address, &hasAddress)) << NetErrorName(NetLastError());
    ASSERT_TRUE(hasAddress);
    uint8_t bytes[4];
    NetIPv4Bytes(address, bytes);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(NetPort(address), 1883);

    std::vector<SSocketAddress> local;
    ASSERT_TRUE(NetLocalInterfaceAddresses(false, &local));
    bool loopback = false;
    for (const SSocketAddress& a : local)
    {
        NetIPv4Bytes(a, bytes);
        // The flag only turns true once and is never cleared, so any one loopback entry in the
        // list is enough.
        loopback = loopback || bytes[0] == 127;
    }
    EXPECT_TRUE(loopback);
}
