// Socket behaviour that the tests can only provoke with Linux's own socket options and codes.
#include "SocketFixture.h"
#include "transport/Socket.h"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

TEST_F(SocketTest, SendCompletesWhenThePeerStartsReading)
{
    CFd peer = ConnectTcp(false, 20000);
    // Small buffers on both ends so that the send backs up after a few kilobytes.
    const int small = 65536;
    ::setsockopt(m_socket.DataHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const std::string big(4u << 20, 'q');
    std::atomic<size_t> drained{0};
    std::thread reader(
        [&]
        {
            // Start draining only once the sender's socket has stayed full for a few checks: the
            // sender then sits in its would-block wait.
            int fullChecks = 0;
            WaitUntil(
                [&]
                {
                    pollfd p{m_socket.DataHandle(), POLLOUT, 0};
                    fullChecks = (::poll(&p, 1, 0) == 0) ? fullChecks + 1 : 0;
                    return fullChecks >= 3;
                });
            std::vector<char> buf(1 << 16);
            while (drained < big.size() && WaitReadable(peer.Get()))
            {
                const ssize_t n = ::recv(peer.Get(), buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                drained += size_t(n);
            }
        });
    m_socket.SetSpy(&m_spy);
    EXPECT_EQ(m_socket.Send(BufferOf(big), true), S_OK);
    reader.join();
    EXPECT_EQ(drained.load(), big.size());
    EXPECT_EQ(m_spy.sent.load(), 0u) << "raw packets are not counted";
    EXPECT_TRUE(m_log.Contains("send(0) return WOULDBLOCK "));
}

TEST(SocketErrors, LinuxCodesCarryWindowsNames)
{
    struct Case
    {
        int code;
        const char* name;
    };
    for (const Case c :
         {Case{ECONNREFUSED, "WSAECONNREFUSED"}, Case{EWOULDBLOCK, "WSAEWOULDBLOCK"},
          Case{ECONNRESET, "WSAECONNRESET"}, Case{ETIMEDOUT, "WSAETIMEDOUT"},
          Case{EADDRINUSE, "WSAEADDRINUSE"}, Case{EHOSTUNREACH, "WSAEHOSTUNREACH"},
          Case{EAI_NONAME, "WSAHOST_NOT_FOUND"}, Case{EAI_AGAIN, "WSATRY_AGAIN"}, Case{12345, "(unknown)"}})
        EXPECT_STREQ(NetErrorName(c.code), c.name) << c.code;
}
