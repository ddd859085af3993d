// Loopback peers made with the raw socket calls, and a driver log read back from a file, for
// the socket tests.
#pragma once
#include "core/IOGlobals.h"
#include "platform/Event.h"
#include "platform/Net.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"
#include "transport/Socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

class CSocketLog
{
public:
    CSocketLog() : m_globals(TIOPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr, "Socket Test")))
    {
        m_globals->Logger()->SetFile(m_dir.File("socket.log").c_str());
    }
    ~CSocketLog() { m_globals->Logger()->Close(); }
    CIOGlobals* Globals() const { return m_globals.Get(); }
    std::string Text() const { return ReadFileText(m_dir.File("socket.log")); }
    bool Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }
    bool WaitFor(const std::string& fragment) const
    {
        return WaitUntil([&] { return Contains(fragment); });
    }

private:
    TempDir m_dir{"dravo-socket"};
    TIOPtr<CIOGlobals> m_globals;
};

// The system's codes of the errors the tests provoke, as the socket log prints them.
#if defined(_WIN32)
constexpr int kWouldBlockCode = 10035; // WSAEWOULDBLOCK
constexpr int kRefusedCode = 10061;    // WSAECONNREFUSED
#else
constexpr int kWouldBlockCode = EWOULDBLOCK;
constexpr int kRefusedCode = ECONNREFUSED;
#endif

// An owned socket.
class CFd
{
public:
    CFd() = default;
    explicit CFd(SocketHandle s) : m_socket(s) {}
    ~CFd() { Reset(); }
    CFd(CFd&& o) noexcept : m_socket(o.m_socket) { o.m_socket = INVALID_SOCKET_HANDLE; }
    CFd& operator=(CFd&& o) noexcept
    {
        if (this != &o)
        {
            Reset();
            m_socket = o.m_socket;
            o.m_socket = INVALID_SOCKET_HANDLE;
        }
        return *this;
    }
    SocketHandle Get() const { return m_socket; }
    bool Valid() const { return m_socket != INVALID_SOCKET_HANDLE; }
    void Reset()
    {
        if (m_socket != INVALID_SOCKET_HANDLE)
            NetClose(m_socket);
        m_socket = INVALID_SOCKET_HANDLE;
    }

private:
    SocketHandle m_socket = INVALID_SOCKET_HANDLE;
};

enum class ESocketKind
{
    Stream,
    Datagram,
};

inline SSocketAddress LoopbackAddress(bool ipv6, uint16_t port)
{
    SSocketAddress address;
    EXPECT_EQ(NetParseLiteral(ipv6 ? "::1" : "127.0.0.1", ipv6, port, &address), EParseResult::Parsed);
    return address;
}

inline bool HasIPv6Loopback()
{
    CFd s(NetSocket(true, true));
    SSocketAddress address;
    return s.Valid() && NetParseLiteral("::1", true, 0, &address) == EParseResult::Parsed &&
           NetBind(s.Get(), address);
}

// A loopback socket of the family bound to an ephemeral port.
inline CFd BoundSocket(bool ipv6, ESocketKind kind, uint16_t* port)
{
    CFd s(NetSocket(ipv6, kind == ESocketKind::Stream));
    SSocketAddress address = LoopbackAddress(ipv6, 0);
    EXPECT_TRUE(NetBind(s.Get(), address));
    EXPECT_TRUE(NetLocalAddress(s.Get(), &address));
    *port = NetPort(address);
    return s;
}

// A TCP client connected to the loopback port (invalid when the connect failed).
inline CFd ConnectedClient(uint16_t port)
{
    CFd s(NetSocket(false, true));
    if (!s.Valid() || NetConnectStart(s.Get(), LoopbackAddress(false, port)) != EConnectStart::Connected)
        return CFd();
    return s;
}

// A listener whose accept queue is full, so a further connect to `*port` stays in progress
// (the callers are dropped, not refused). `fillers` holds the queued connects.
inline CFd StalledListener(uint16_t* port, std::vector<CFd>* fillers)
{
    CFd listener = BoundSocket(false, ESocketKind::Stream, port);
    EXPECT_TRUE(NetListen(listener.Get(), 0));
    for (int i = 0; i < 3; ++i)
    {
        CFd c(NetSocket(false, true));
        EXPECT_TRUE(NetSetNonBlocking(c.Get()));
        NetConnectStart(c.Get(), LoopbackAddress(false, *port));
        fillers->push_back(std::move(c));
    }
    return listener;
}

// Waits until the socket has something to read (or `timeout` ends).
inline bool WaitReadable(SocketHandle s, std::chrono::milliseconds timeout = kTestWait)
{
    SocketWait wait{s, POLL_READABLE, 0};
    return WaitForAny({}, {&wait, 1}, static_cast<uint32_t>(timeout.count())) == 0;
}

// True when the socket cannot take more bytes now.
inline bool SendBufferFull(SocketHandle s)
{
    SocketWait wait{s, POLL_WRITABLE, 0};
    return WaitForAny({}, {&wait, 1}, 0) == WAIT_TIMEOUT_RESULT;
}

inline CFd AcceptOne(SocketHandle listener)
{
    if (!WaitReadable(listener))
        return CFd();
    return CFd(NetAccept(listener, nullptr));
}

inline bool SendAll(SocketHandle s, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const long n = NetSend(s, p, static_cast<uint32_t>(size));
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

inline std::string RecvExactly(SocketHandle s, size_t size)
{
    std::string out;
    char buf[4096];
    while (out.size() < size && WaitReadable(s))
    {
        const long n =
            NetRecv(s, buf, static_cast<uint32_t>(std::min(sizeof(buf), size - out.size())), nullptr);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    return out;
}

// Bytes that differ from position to position, so a reordered or dropped chunk shows.
inline std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i * 7 + i / 251);
    return s;
}

inline CBuffer BufferOf(const std::string& bytes)
{
    CBuffer b;
    EXPECT_EQ(b.Append(bytes.data(), uint32_t(bytes.size())), S_OK);
    return b;
}

inline std::string ReadString(CSocket& s, uint32_t n, HRESULT expected = S_OK)
{
    std::string out(n, '\0');
    EXPECT_EQ(s.ReadExact(reinterpret_cast<uint8_t*>(out.data()), n, false), expected);
    return out;
}
