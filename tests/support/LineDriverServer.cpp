/*
 * Runs a one-client loopback TCP server that tests use as the peer of the line driver, exchanging
 * newline-ended lines with it under deadlines. Open or OpenStalled must be called first; Accept
 * then replaces any earlier client, and SendLine and ReadLine act on the current client, with a
 * partly received line kept in m_input between reads.
 */
#include "support/LineDriverServer.h"

#include "platform/Event.h"

namespace
{
void CloseSocket(SocketHandle& s)
{
    if (s != INVALID_SOCKET_HANDLE)
        NetClose(s);
    s = INVALID_SOCKET_HANDLE;
}

uint32_t RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline that has already passed gives 0 rather than a negative count converted to a huge
    // unsigned value.
    return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

bool WaitReadable(SocketHandle s, std::chrono::steady_clock::time_point deadline)
{
    SocketWait wait{s, POLL_READABLE, 0};
    return WaitForAny({}, {&wait, 1}, RemainingMs(deadline)) == 0;
}

SSocketAddress Loopback(uint16_t port)
{
    SSocketAddress address;
    NetParseLiteral("127.0.0.1", false, port, &address);
    return address;
}
} // namespace

CLineServer::~CLineServer()
{
    Close();
}

bool CLineServer::Open(uint16_t port)
{
    return Listen(port, 8);
}

bool CLineServer::OpenStalled()
{
    // Listens with a backlog of 0 and never accepts, then starts three non-blocking connects of
    // its own to that listener, so its queue of pending connections is already occupied. On
    // failure, fillers made so far stay in m_fillers until Close.
    if (!Listen(0, 0))
        return false;
    for (int i = 0; i < 3; ++i)
    {
        const SocketHandle filler = NetSocket(false, true);
        if (filler == INVALID_SOCKET_HANDLE)
            return false;
        m_fillers.push_back(filler);
        if (!NetSetNonBlocking(filler))
            return false;
        NetConnectStart(filler, Loopback(m_port));
    }
    return true;
}

bool CLineServer::Listen(uint16_t port, int backlog)
{
    // Closing first releases the previous listener, client and fillers when the server is
    // reopened; with port 0 the system-chosen port is read back into m_port.
    Close();
    m_listener = NetSocket(false, true);
    if (m_listener == INVALID_SOCKET_HANDLE)
        return false;
    NetSetReuseAddress(m_listener);
    SSocketAddress address = Loopback(port);
    if (!NetBind(m_listener, address) || !NetListen(m_listener, backlog) ||
        !NetLocalAddress(m_listener, &address))
    {
        CloseSocket(m_listener);
        return false;
    }
    m_port = NetPort(address);
    return true;
}

void CLineServer::Close()
{
    DropClient();
    CloseSocket(m_listener);
    for (SocketHandle& filler : m_fillers)
        CloseSocket(filler);
    m_fillers.clear();
}

bool CLineServer::Accept(std::chrono::milliseconds timeout)
{
    if (m_listener == INVALID_SOCKET_HANDLE ||
        !WaitReadable(m_listener, std::chrono::steady_clock::now() + timeout))
        return false;
    // The client is accepted before the old one is dropped, so a failed accept keeps the previous
    // client.
    const SocketHandle client = NetAccept(m_listener, nullptr);
    if (client == INVALID_SOCKET_HANDLE)
        return false;
    DropClient();
    m_client = client;
    return true;
}

void CLineServer::DropClient()
{
    CloseSocket(m_client);
    // Clearing the buffer stops leftovers from an old client showing up as lines of the next one.
    m_input.clear();
}

bool CLineServer::SendLine(const std::string& line)
{
    const std::string bytes = line + "\n";
    size_t sent = 0;
    while (m_client != INVALID_SOCKET_HANDLE && sent < bytes.size())
    {
        const long n = NetSend(m_client, bytes.data() + sent, static_cast<uint32_t>(bytes.size() - sent));
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return m_client != INVALID_SOCKET_HANDLE;
}

std::optional<std::string> CLineServer::ReadLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_client != INVALID_SOCKET_HANDLE)
    {
        // A line already buffered is returned without waiting; only the '\n' is removed, so a '\r'
        // before it stays in the line.
        if (const size_t end = m_input.find('\n'); end != std::string::npos)
        {
            std::string line = m_input.substr(0, end);
            m_input.erase(0, end + 1);
            return line;
        }
        // One deadline covers every recv, so the timeout bounds the whole call; on timeout or a
        // closed peer, the partial line stays buffered.
        if (!WaitReadable(m_client, deadline))
            return std::nullopt;
        char chunk[512];
        const long n = NetRecv(m_client, chunk, sizeof(chunk), nullptr);
        if (n <= 0)
            return std::nullopt;
        m_input.append(chunk, static_cast<size_t>(n));
    }
    return std::nullopt;
}
