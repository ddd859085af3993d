// The fixture of the socket tests: a CSocket with its log, connected to a loopback listener on
// demand.
#pragma once
#include "SocketTestSupport.h"
#include "transport/Socket.h"

#include <atomic>
#include <gtest/gtest.h>

struct CountingSpy final : ISocketSpy
{
    std::atomic<uint32_t> sent{0}, received{0}, raw{0};
    void OnBytesSent(uint32_t n) override { sent += n; }
    void OnBytesReceived(uint32_t n) override { received += n; }
    void OnRawData(const uint8_t*, uint32_t n) override { raw += n; }
};

class SocketTest : public ::testing::Test
{
protected:
    // A TCP client CSocket connected to a loopback listener; returns the accepted peer.
    CFd ConnectTcp(bool ipv6 = false, uint32_t timeoutMs = 2000)
    {
        uint16_t port = 0;
        m_listener = BoundSocket(ipv6, ESocketKind::Stream, &port);
        EXPECT_TRUE(NetListen(m_listener.Get(), 4));
        EXPECT_EQ(m_socket.Initialize(timeoutMs, IO_PROTOCOL_TCP, nullptr, ipv6), S_OK);
        EXPECT_EQ(m_socket.Connect(ipv6 ? "::1" : "127.0.0.1", port, 0, nullptr, 0), S_OK);
        m_port = port;
        return AcceptOne(m_listener.Get());
    }

    CSocketLog m_log;
    CSocket m_socket{m_log.Globals()};
    CountingSpy m_spy;
    CFd m_listener;
    uint16_t m_port = 0;
};

class SocketFamilyTest : public SocketTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        if (GetParam() && !HasIPv6Loopback())
            GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
};
