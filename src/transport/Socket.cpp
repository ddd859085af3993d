/*
 * Wraps one TCP or UDP socket: an optional TLS layer, a client connect that an abort event can cut
 * short, and a listener that accepts one caller or receives UDP datagrams. It also carries the
 * send and receive paths with tracing, peer checks, echo suppression and an interframe delay.
 * Stream bytes go through ReceiveAvailable into a receive buffer that ReadExact and DataReady
 * drain. UDP listen datagrams are queued with their source peer for WaitDatagram. Most public
 * methods take m_lock, and the helpers run under their caller's lock. SocketError records the
 * error and closes the data socket, so any step that returns through it ends the connection.
 * Initialize must come before Connect or Listen, which check the protocol it sets.
 */
#include "transport/Socket.h"

#include "platform/Thread.h"
#include "platform/Tick.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <string>

namespace
{
// Winsock on Windows grants this version; Linux needs no library start, the line stays.
constexpr unsigned kLibraryMajor = 2;
// These values appear only in Initialize's log line; nothing here starts a library with them.
constexpr unsigned kLibraryMinor = 2;

// Formats one unsigned value into a 64-byte buffer; snprintf cuts off any longer result.
std::string Format(const char* format, unsigned value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Milliseconds since a GetMicroseconds reading, truncated, so 1999 µs counts as 1 ms.
uint32_t ElapsedMs(uint64_t sinceMicros)
{
    return uint32_t((GetMicroseconds() - sinceMicros) / 1000);
}

// The first `count` bytes of `packet` as the send trace; bytes marked secret appear as "**",
// so passwords never reach the log.
void LogSentBytes(const TIOApi* owner, const CBuffer& packet, uint32_t count)
{
    // Without secret ranges the whole prefix is dumped in one call.
    if (packet.SecretRangeCount() == 0)
    {
        LogDump(owner, LOG_TX, packet.Data(), count);
        return;
    }
    IIOLogger* logger = owner->Logger();
    if (logger == nullptr)
        return;
    // One bracket, so no other thread's line splits the trace of one packet.
    logger->Lock();
    // Splits the prefix into runs of equal secrecy. For bytes A, B, two secret bytes and C, the
    // trace is a dump of A B, then " ** **", then a dump of C.
    uint32_t start = 0;
    while (start < count)
    {
        const bool secret = packet.IsSecret(start);
        uint32_t end = start + 1;
        while (end < count && packet.IsSecret(end) == secret)
            ++end;
        if (secret)
        {
            std::string masked;
            for (uint32_t i = start; i < end; ++i)
                masked += " **";
            logger->Print(LOG_TX, LOG_LEVEL, "%s", masked.c_str());
        }
        else
        {
            logger->Dump(LOG_TX, LOG_LEVEL, packet.Data() + start, end - start);
        }
        start = end;
    }
    logger->Unlock();
}
} // namespace

CSocket::CSocket(CIOGlobals* globals) : m_api(globals) {}

// The data connection is closed before the listener, and the TLS object is dropped last, because
// both closes may still call into it.
CSocket::~CSocket()
{
    CLockGuard guard(m_lock);
    Close();
    CloseListen();
    m_tls.reset();
}

void CSocket::SetSpy(ISocketSpy* spy)
{
    CLockGuard guard(m_lock);
    m_spy = spy;
}

void CSocket::SetSuppressEcho(bool on)
{
    CLockGuard guard(m_lock);
    m_suppressEcho = on;
}

void CSocket::SetInterframeDelay(uint32_t ms)
{
    CLockGuard guard(m_lock);
    m_interframeDelayMs = ms;
}

// Stores the settings used by every later connect or listen; a null tls keeps the TLS object given
// earlier. The TLS library is started only once per socket object, and a failure there returns
// before the initialisation is logged.
HRESULT CSocket::Initialize(uint32_t timeoutMs, uint32_t protocol, std::unique_ptr<ISocketTls> tls,
                            bool useIPv6)
{
    CLockGuard guard(m_lock);
    m_timeoutMs = timeoutMs;
    m_protocol = protocol;
    if (tls)
        m_tls = std::move(tls);
    m_useIPv6 = useIPv6;
    if (TlsOn() && !m_tlsLibraryReady)
    {
        const HRESULT hr = m_tls->InitLibrary(*this);
        if (FAILED(hr))
            return hr;
        m_tlsLibraryReady = true;
    }
    Log(&m_api, LOG_SOCKET, "Winsock initialized: version=%u.%u, highVersion=%u.%u", kLibraryMajor,
        kLibraryMinor, kLibraryMajor, kLibraryMinor);
    return S_OK;
}

// Keeps the system error text for LastError, logs it and closes the data socket, so every caller
// returning this result leaves the connection closed. It always returns E_FAIL; the specific code
// survives only in the text.
HRESULT CSocket::SocketError(const char* function)
{
    CLockGuard guard(m_lock);
    const int code = NetLastError();
    const char* name = NetErrorName(code);
    char text[160];
    std::snprintf(text, sizeof(text), "socket error %s(%d) calling %s()", name, code, function);
    m_lastError = text;
    Log(&m_api, LOG_SOCKET, "%s() returned error %s (%d)", function, name, code);
    Close();
    return E_FAIL;
}

// A literal is parsed first and only other text goes to the resolver. A malformed literal fails
// through SocketError, which also closes any open data socket.
HRESULT CSocket::Resolve(const char* host, uint16_t port, SSocketAddress* address)
{
    switch (NetParseLiteral(host, m_useIPv6, port, address))
    {
    case EParseResult::Parsed:
        return S_OK;
    case EParseResult::Invalid:
        return SocketError("WSAStringToAddress");
    case EParseResult::NotLiteral:
        break;
    }
    bool hasAddress = false;
    if (!NetResolve(host, m_useIPv6, port, address, &hasAddress))
        return SocketError("getaddrinfo");
    // The resolver reported success but yielded no address.
    if (!hasAddress)
    {
        Log(&m_api, LOG_SOCKET, "Unexpected error: Address info with null pointer.");
        return E_POINTER;
    }
    return S_OK;
}

// Only TCP and UDP are accepted, and TLS only over TCP. After Terminate the protocol is none, so
// every connect or listen is refused until Initialize sets it again.
HRESULT CSocket::CheckProtocol()
{
    if (m_protocol != IO_PROTOCOL_TCP && m_protocol != IO_PROTOCOL_UDP)
        return E_INVALIDARG;
    if (TlsOn() && m_protocol == IO_PROTOCOL_UDP)
    {
        Log(&m_api, LOG_SOCKET, "Cannot Use SSL with UDP!");
        return E_INVALIDARG;
    }
    return S_OK;
}

// Shared by the client and listen paths. The TLS context is prepared in the client or server role
// before the socket exists, the port is optionally shared, and the socket is bound to the
// interface and local port.
HRESULT CSocket::CreateAndBind(const char* interfaceAddress, uint16_t localPort, bool share, bool serverRole)
{
    HRESULT hr = CheckProtocol();
    if (FAILED(hr))
        return hr;
    // Only one data socket exists at a time; a second connect or listen without Close is refused
    // with this text.
    if (m_dataSocket != INVALID_SOCKET_HANDLE)
    {
        m_lastError = "tried to connect socket twice";
        return E_FAIL;
    }
    if (TlsOn())
    {
        hr = m_tls->InitContext(*this, serverRole);
        if (FAILED(hr))
            return hr;
    }
    m_dataSocket = NetSocket(m_useIPv6, m_protocol == IO_PROTOCOL_TCP);
    if (m_dataSocket == INVALID_SOCKET_HANDLE)
        return SocketError("socket");
    if (share)
    {
        if (!NetSetSharedPort(m_dataSocket))
            return SocketError("setsockopt(SO_REUSEADDR/SO_REUSEPORT)");
        Log(&m_api, LOG_SOCKET, "Port is being shared");
    }
    SSocketAddress local;
    hr = Resolve(interfaceAddress, localPort, &local);
    if (FAILED(hr))
        return hr;
    if (!NetBind(m_dataSocket, local))
        return SocketError("bind");
    return S_OK;
}

// Waits up to ms for the abort event or, while a data socket is open, for it to become readable.
// It returns true only when the abort event, index 0, fired.
bool CSocket::WaitSlice(uint32_t ms)
{
    CEvent* events[] = {&m_abortEvent};
    SocketWait sockets[1];
    size_t count = 0;
    if (m_dataSocket != INVALID_SOCKET_HANDLE)
    {
        sockets[0].fd = m_dataSocket;
        sockets[0].events = POLL_READABLE;
        count = 1;
    }
    return WaitForAny(events, std::span<SocketWait>(sockets, count), ms) == 0;
}

HRESULT CSocket::ConnectAbortable(const SSocketAddress& address)
{
    // The connect runs non-blocking so that the abort event can end it; otherwise it lasts
    // as long as the system's own connect timeout.
    if (!NetSetNonBlocking(m_dataSocket))
        return SocketError("ioctlsocket");
    EConnectStart start = NetConnectStart(m_dataSocket, address);
    if (start == EConnectStart::Failed)
        return SocketError("connect");
    // A peer that drops SYNs would otherwise hold the attempt for the system's own time-out
    // (minutes), and with it the switch to a backup address.
    const uint32_t limitMs = ConnectTimeoutMs();
    // The limit covers the whole attempt: each wait gets only what is left, so wake-ups that do
    // not finish the connect never extend it.
    const uint32_t started = GetTickCount32();
    while (start == EConnectStart::InProgress)
    {
        CEvent* events[] = {&m_abortEvent};
        SocketWait sockets[1];
        sockets[0].fd = m_dataSocket;
        sockets[0].events = POLL_WRITABLE;
        const uint32_t elapsed = TickElapsed(started, GetTickCount32());
        const int r =
            elapsed >= limitMs ? WAIT_TIMEOUT_RESULT : WaitForAny(events, sockets, limitMs - elapsed);
        // Results follow the order passed to WaitForAny: 0 is the abort event and 1 the socket. A
        // time-out and an abort both close the socket and report not-connected, each with its own
        // text in LastError.
        if (r == WAIT_TIMEOUT_RESULT)
        {
            Close();
            m_lastError = Format("no answer within %u ms", limitMs);
            return IO_E_NOT_CONNECTED;
        }
        if (r == 0)
        {
            Close();
            m_lastError = "connection attempt aborted";
            return IO_E_NOT_CONNECTED;
        }
        // Writable means the connect has ended; NetConnectFinished tells success from failure.
        if (r == 1)
        {
            if (!NetConnectFinished(m_dataSocket))
                return SocketError("connect");
            start = EConnectStart::Connected;
        }
        else if (r == WAIT_FAILED_RESULT)
        {
            return SocketError("connect");
        }
    }
    if (m_dataSocket == INVALID_SOCKET_HANDLE)
        return IO_E_NOT_CONNECTED;
    return S_OK;
}

// The whole connect runs under the lock, so other calls on this socket wait, up to the connect
// time limit; the abort event is what ends it early.
HRESULT CSocket::Connect(const char* host, uint16_t port, uint16_t localPort, const char* interfaceAddress,
                         uint32_t channel)
{
    CLockGuard guard(m_lock);
    m_lastError.clear();
    if (host == nullptr)
    {
        m_lastError = "null address";
        return E_POINTER;
    }
    std::string localText = localPort != 0 ? Format(" (local port %u)", localPort) : std::string();
    const std::string interfaceText =
        interfaceAddress ? std::string(" (interface ") + interfaceAddress + ")" : std::string();
    Log(&m_api, LOG_SOCKET, "connecting socket to '%s' on port %u%s%s...", host, port, localText.c_str(),
        interfaceText.c_str());
    m_peerHost = host;

    HRESULT hr = CreateAndBind(interfaceAddress, localPort, false, false);
    if (FAILED(hr))
        return hr;

    // The channel goes into every peer made for this connection (MakePeer), and CheckPeer compares
    // it against outgoing packets' peers.
    m_channel = channel;
    SSocketAddress remote;
    hr = Resolve(host, port, &remote);
    if (SUCCEEDED(hr))
        hr = ConnectAbortable(remote);
    if (SUCCEEDED(hr))
    {
        // After connecting, the local port text shows the port actually bound, which also fills it
        // in when the requested port was 0.
        SSocketAddress local;
        if (NetLocalAddress(m_dataSocket, &local))
            localText = Format(" (local port %u)", NetPort(local));
        else
            hr = SocketError("getsockname");
    }
    if (SUCCEEDED(hr))
        hr = MakeReady();
    // Every failing step ends here. Steps that went through SocketError have already closed the
    // socket; the others are closed now.
    if (FAILED(hr))
    {
        Log(&m_api, LOG_SOCKET, "failed to connect socket to '%s' on port %u%s%s!", host, port,
            localText.c_str(), interfaceText.c_str());
        if (m_dataSocket != INVALID_SOCKET_HANDLE)
            Close();
        return hr;
    }
    Log(&m_api, LOG_SOCKET, "socket connected to '%s' on port %u%s%s!", host, port, localText.c_str(),
        interfaceText.c_str());
    // The TLS handshake follows the plain connect, so the connected line is logged even when the
    // handshake then fails and the socket is closed.
    if (TlsOn() && !m_tls->Connect(*this))
    {
        Close();
        return E_FAIL;
    }
    return S_OK;
}

// This is the last step of every connect and accept. It sets non-blocking mode, registers the
// socket for GetReadinessWaits, and turns off the Nagle delay on TCP so small packets leave at
// once.
HRESULT CSocket::MakeReady()
{
    if (m_dataSocket == INVALID_SOCKET_HANDLE)
        return IO_E_NOT_CONNECTED;
    if (!NetSetNonBlocking(m_dataSocket))
        return SocketError("ioctlsocket");
    m_dataRegistered = true;
    if (m_protocol == IO_PROTOCOL_TCP && !NetSetNoDelay(m_dataSocket))
        return SocketError("setsockopt(TCP_NODELAY)");
    return S_OK;
}

// The IP filter is parsed before any socket is made; a null filter text is parsed as an empty one.
HRESULT CSocket::Listen(const char* interfaceAddress, uint16_t port, bool sharePort, const char* filterText)
{
    CLockGuard guard(m_lock);
    HRESULT hr = CheckProtocol();
    if (FAILED(hr))
        return hr;
    m_lastError.clear();
    const char* filter = filterText ? filterText : "";
    hr = m_ipFilter.Parse(filter);
    if (FAILED(hr))
    {
        Log(&m_api, LOG_SOCKET, "ERROR: cannot listen for connections, failed parsing IP Filter '%s'",
            filter);
        return hr;
    }
    char endpoint[160];
    if (interfaceAddress)
        std::snprintf(endpoint, sizeof(endpoint), "port %u on interface %s", port, interfaceAddress);
    else
        std::snprintf(endpoint, sizeof(endpoint), "port %u on all interfaces", port);

    // For UDP the bound socket is itself the data socket: no listen or accept call is made, and
    // Accept only readies it.
    if (m_protocol == IO_PROTOCOL_UDP)
    {
        Log(&m_api, LOG_SOCKET, "Listening on UDP socket on %s!", endpoint);
        hr = CreateAndBind(interfaceAddress, port, sharePort, true);
        if (FAILED(hr))
            return hr;
        if (!NetSetNonBlocking(m_dataSocket))
            return SocketError("ioctlsocket");
        m_listenMode = true;
        return S_OK;
    }

    Log(&m_api, LOG_SOCKET, "creating socket to listen on %s...", endpoint);
    // TCP listens with a backlog of one.
    hr = CreateAndBind(interfaceAddress, port, sharePort, true);
    if (SUCCEEDED(hr) && !NetListen(m_dataSocket, 1))
        hr = SocketError("listen");
    if (SUCCEEDED(hr) && !NetSetNonBlocking(m_dataSocket))
        hr = SocketError("ioctlsocket");
    if (FAILED(hr))
    {
        Log(&m_api, LOG_SOCKET, "failed to create listen socket on %s!", endpoint);
        if (m_dataSocket != INVALID_SOCKET_HANDLE)
            Close();
        return hr;
    }
    // The bound socket moves to the listener slot, leaving the data slot free for the accepted
    // connection, which Accept requires.
    m_listenSocket = m_dataSocket;
    m_dataSocket = INVALID_SOCKET_HANDLE;
    Log(&m_api, LOG_SOCKET, "listening on %s!", endpoint);
    m_listenMode = true;
    return S_OK;
}

HRESULT CSocket::Accept(bool stopListenAfterAccept)
{
    CLockGuard guard(m_lock);
    // UDP has no connection to accept; the bound data socket is only readied.
    if (m_protocol == IO_PROTOCOL_UDP)
    {
        if (m_dataSocket == INVALID_SOCKET_HANDLE)
            return IO_E_NOT_CONNECTED;
        Log(&m_api, LOG_SOCKET, "accepted UDP socket connection (by default)!");
        return MakeReady();
    }
    // Refused without a listener or while a connection is open, so only one caller is served at a
    // time.
    if (m_listenSocket == INVALID_SOCKET_HANDLE || m_dataSocket != INVALID_SOCKET_HANDLE)
        return E_FAIL;
    SSocketAddress caller;
    const SocketHandle accepted = NetAccept(m_listenSocket, &caller);
    if (accepted == INVALID_SOCKET_HANDLE)
    {
        // No pending caller is not an error: E_FAIL is returned without closing anything, so the
        // caller can poll again.
        if (NetClassifyError(NetLastError()) == ENetError::WouldBlock)
            return E_FAIL;
        return SocketError("accept");
    }
    const std::string callerText = FormatAddress(caller);
    // A caller the filter rejects is closed at once and never becomes the data socket.
    if (!m_ipFilter.Admits(caller))
    {
        Log(&m_api, LOG_SOCKET, "blocked incoming socket connection from %s!", callerText.c_str());
        NetClose(accepted);
        return E_FAIL;
    }
    m_dataSocket = accepted;
    // After a failed TLS handshake, SocketError closes the accepted socket and the context is
    // prepared again in the server role for the next caller. The listener is closed too when
    // asked.
    if (TlsOn() && !m_tls->Accept(*this))
    {
        Log(&m_api, LOG_SOCKET, "(ssl) blocked incoming socket connection from %s!", callerText.c_str());
        const HRESULT hr = SocketError("ssl accept");
        m_tls->InitContext(*this, true);
        if (stopListenAfterAccept)
            CloseListen();
        return hr;
    }
    if (stopListenAfterAccept)
        CloseListen();
    // Closing the listener clears listen mode, but an accepted connection is still a server-side
    // stream; only UDP depends on the flag.
    Log(&m_api, LOG_SOCKET, "accepted socket connection from %s!", callerText.c_str());
    return MakeReady();
}

// Each peer carries this socket's protocol, IPv6 flag and channel, which CheckPeer compares later.
TIOPtr<IIOPeerIP> CSocket::MakePeer(const SSocketAddress& address)
{
    return TIOPtr<IIOPeerIP>(
        CIOPeerIP::Create(address, m_protocol, m_useIPv6 ? PEER_FLAG_IPV6 : 0, m_channel).Get());
}

HRESULT CSocket::GetPeer(IIOPeerIP** peer)
{
    CLockGuard guard(m_lock);
    if (peer == nullptr)
        return E_POINTER;
    *peer = nullptr;
    if (m_dataSocket == INVALID_SOCKET_HANDLE)
        return IO_E_NOT_CONNECTED;
    // The peer is looked up once per connection and cached until Close clears it; the AddRef is
    // the reference handed to the caller.
    if (!m_peerCache)
    {
        SSocketAddress remote;
        if (!NetPeerAddress(m_dataSocket, &remote))
            return SocketError("getpeername");
        m_peerCache = MakePeer(remote);
        if (!m_peerCache)
            return E_OUTOFMEMORY;
    }
    m_peerCache->AddRef();
    *peer = m_peerCache.Get();
    return S_OK;
}

HRESULT CSocket::GetLocalAddress(AddressRecord* record)
{
    return QueryAddress(record, NetLocalAddress, "getsockname");
}

HRESULT CSocket::GetPeerAddress(AddressRecord* record)
{
    return QueryAddress(record, NetPeerAddress, "getpeername");
}

// Shared by both address getters; query is the platform call that fills the address, and its
// failure closes the connection through SocketError.
HRESULT CSocket::QueryAddress(AddressRecord* record, bool (*query)(SocketHandle, SSocketAddress*),
                              const char* function)
{
    CLockGuard guard(m_lock);
    if (record == nullptr)
        return E_POINTER;
    if (m_dataSocket == INVALID_SOCKET_HANDLE)
        return IO_E_NOT_CONNECTED;
    SSocketAddress address;
    if (!query(m_dataSocket, &address))
        return SocketError(function);
    NetDecodeAddress(address, record);
    record->protocol = m_protocol;
    return S_OK;
}

// A packet's peer must be an IP peer on this channel, with a protocol that matches or is unset on
// either side. Outside UDP listen it must also equal the connected peer: same port, same family,
// and the same four IPv4 bytes or eight IPv6 entries.
HRESULT CSocket::CheckPeer(IIOPeer* peer)
{
    TIOPtr<IIOPeerIP> ip;
    if (FAILED(peer->QueryInterface(IIOPeerIP::IID, reinterpret_cast<void**>(ip.Out()))) || !ip)
    {
        Log(&m_api, LOG_SOCKET, "ERROR: cannot send packet, it is targeted to an unknown peer type");
        return IO_E_PEER_MISMATCH;
    }
    if (ip->GetChannel() != m_channel)
    {
        Log(&m_api, LOG_SOCKET, "ERROR: cannot send packet, the packet is destined to another channel");
        return IO_E_PEER_MISMATCH;
    }
    const AddressRecord& wanted = ip->GetAddressRecord();
    bool matches = wanted.protocol == IO_PROTOCOL_NONE || m_protocol == IO_PROTOCOL_NONE ||
                   wanted.protocol == m_protocol;
    if (matches && !UdpListen())
    {
        TIOPtr<IIOPeerIP> current;
        if (FAILED(GetPeer(current.Out())) || !current)
            matches = false;
        else
        {
            const AddressRecord& have = current->GetAddressRecord();
            matches = have.port == wanted.port && have.isIPv6 == wanted.isIPv6 &&
                      (wanted.isIPv6 ? std::equal(have.ipv6, have.ipv6 + 8, wanted.ipv6)
                                     : std::equal(have.ipv4, have.ipv4 + 4, wanted.ipv4));
        }
    }
    if (!matches)
    {
        Log(&m_api, LOG_SOCKET,
            "ERROR: cannot send packet, the specified peer does not match the current socket");
        return IO_E_PEER_MISMATCH;
    }
    return S_OK;
}

// Keeps at least m_interframeDelayMs between the last byte sent or received and the next send.
// With a 50 ms delay and 10 ms gone, 40 ms remain and are slept; with 15 ms remaining the loop
// below spins instead.
void CSocket::WaitInterframeDelay()
{
    if (m_interframeDelayMs == 0 || !m_lastIoValid)
        return;
    const uint64_t due = m_lastIoTime + uint64_t(m_interframeDelayMs) * 1000;
    uint64_t now = GetMicroseconds();
    if (now >= due)
        return;
    const uint64_t remainingMs = (due - now) / 1000;
    if (remainingMs > 19)
    {
        SleepMs(uint32_t(remainingMs));
        return;
    }
    // Below the scheduler's granularity a sleep would overshoot: spin for millisecond accuracy.
    while (GetMicroseconds() < due)
    {
    }
}

// The lock is held across the whole send, so echo suppression reads the echo back before any other
// caller can send or read.
HRESULT CSocket::Send(const CBuffer& packet, bool raw)
{
    CLockGuard guard(m_lock);
    TIOPtr<IIOPeerIP> destination;
    if (IIOPeer* peer = packet.Peer())
    {
        const HRESULT hr = CheckPeer(peer);
        if (FAILED(hr))
            return hr;
        peer->QueryInterface(IIOPeerIP::IID, reinterpret_cast<void**>(destination.Out()));
    }
    WaitInterframeDelay();
    // TLS runs only over TCP. Its write returns directly, bypassing the plain send loop and echo
    // suppression.
    if (m_protocol == IO_PROTOCOL_TCP && TlsOn())
    {
        // Traced here, where the packet's secret ranges are known, so that passwords are
        // masked over TLS as well.
        const HRESULT hr = m_tls->Write(*this, packet.Data(), packet.Length(), true);
        if (SUCCEEDED(hr) && !raw)
        {
            if (m_spy)
                m_spy->OnBytesSent(packet.Length());
            LogSentBytes(&m_api, packet, packet.Length());
        }
        return hr;
    }
    // A UDP listen socket has no fixed peer, so a packet without one cannot be sent.
    if (UdpListen() && !destination)
    {
        Log(&m_api, LOG_SOCKET, "ERROR: cannot send packet to unspecified peer in UDP mode");
        return E_FAIL;
    }
    // Outside UDP listen mode the connected socket's own peer is the destination.
    IIOPeerIP* to = UdpListen() ? destination.Get() : nullptr;
    HRESULT hr = PlainSend(packet, to, raw);
    // Applies only to non-raw TCP sends to the connected peer; it reads back the bytes just sent.
    if (SUCCEEDED(hr) && !raw && m_protocol == IO_PROTOCOL_TCP && !destination && m_suppressEcho)
        hr = SuppressEcho(packet);
    return hr;
}

// Sends until every byte is gone, advancing the data after partial sends. A would-block waits up
// to WOULDBLOCK_RETRY_MS for writability and retries. Once more than m_timeoutMs has passed since
// the first attempt, the send fails. A return of 0 is handled as an error. Only the bytes that
// left are traced, also after a failure.
HRESULT CSocket::PlainSend(const CBuffer& packet, IIOPeerIP* destination, bool raw)
{
    if (packet.Data() == nullptr)
        return E_POINTER;
    if (packet.Length() == 0)
        return E_FAIL;
    if (m_dataSocket == INVALID_SOCKET_HANDLE)
        return IO_E_NOT_CONNECTED;
    // Broadcast is switched on the first time a broadcast peer is the destination and stays on
    // until Close.
    if (destination && destination->TestFlags(PEER_FLAG_BROADCAST) && !m_broadcastEnabled)
    {
        Log(&m_api, LOG_SOCKET, "Broadcast enabled for UDP socket");
        if (!NetSetBroadcast(m_dataSocket))
            return SocketError("setsockopt(SO_BROADCAST)");
        m_broadcastEnabled = true;
    }
    const char* name = destination ? "sendto" : "send";
    const uint8_t* data = packet.Data();
    uint32_t left = packet.Length();
    uint32_t wouldBlocks = 0;
    const uint64_t started = GetMicroseconds();
    HRESULT hr = S_OK;
    while (left > 0)
    {
        const long n = destination ? NetSendTo(m_dataSocket, data, left, destination->GetRawAddress())
                                   : NetSend(m_dataSocket, data, left);
        if (n > 0)
        {
            data += n;
            left -= uint32_t(n);
            RecordSent();
            continue;
        }
        if (n < 0 && NetClassifyError(NetLastError()) == ENetError::WouldBlock)
        {
            ++wouldBlocks;
            if (ElapsedMs(started) > m_timeoutMs)
            {
                hr = SocketError(name);
                break;
            }
            // Wakes as soon as the socket can take bytes again, at the latest after the retry period.
            SocketWait sockets[1];
            sockets[0].fd = m_dataSocket;
            sockets[0].events = POLL_WRITABLE;
            WaitForAny({}, sockets, WOULDBLOCK_RETRY_MS);
            continue;
        }
        hr = SocketError(name);
        break;
    }
    if (wouldBlocks > 0)
        Log(&m_api, LOG_SOCKET, "%s(%u) return WOULDBLOCK %u times (waited %u msec)", name, left, wouldBlocks,
            ElapsedMs(started));
    const uint32_t sent = packet.Length() - left;
    if (sent > 0 && !raw)
    {
        if (m_spy)
            m_spy->OnBytesSent(sent);
        if (destination)
            Log(&m_api, LOG_TX, " (%s)", PeerText(destination->GetAddressRecord(), true).c_str());
        LogSentBytes(&m_api, packet, sent);
    }
    return hr;
}

// Reads one byte per byte sent, in echoMode so the echo is not traced as received data, and stops
// at the first mismatch. For 3 bytes whose second echo differs, the log names byte 2 of 3.
HRESULT CSocket::SuppressEcho(const CBuffer& packet)
{
    const uint32_t count = packet.Length();
    for (uint32_t i = 0; i < count; ++i)
    {
        uint8_t echo = 0;
        const HRESULT hr = ReadExact(&echo, 1, true);
        if (FAILED(hr))
        {
            Log(&m_api, LOG_RX, "%s", "");
            Log(&m_api, LOG_RX, "ERROR receiving echo for byte %u of %u (receive failed, hr = %08X)", i + 1,
                count, uint32_t(hr));
            return hr;
        }
        if (echo != packet.Data()[i])
        {
            Log(&m_api, LOG_RX, "ERROR receiving echo for byte %u of %u (received '%02X' instead of '%02X')",
                i + 1, count, echo, packet.Data()[i]);
            return E_FAIL;
        }
    }
    return S_OK;
}

// Milliseconds until owed bytes should be acknowledged, rounded up so the wait does not end early:
// 600 µs left gives 1 ms, 1001 µs gives 2 ms. With nothing owed the wait is infinite.
uint32_t CSocket::AcknowledgementDueMs()
{
    CLockGuard guard(m_lock);
    if (!m_acknowledgementOwed)
        return WAIT_INFINITE;
    const uint64_t elapsed = GetMicroseconds() - m_lastAcknowledgeUs;
    return elapsed >= ACKNOWLEDGE_INTERVAL_US ? 0
                                              : uint32_t((ACKNOWLEDGE_INTERVAL_US - elapsed + 999) / 1000);
}

// Acknowledges now and starts a new interval; nothing happens when nothing is owed or no
// connection is open.
void CSocket::AcknowledgeOwed()
{
    CLockGuard guard(m_lock);
    if (!m_acknowledgementOwed || m_dataSocket == INVALID_SOCKET_HANDLE)
        return;
    NetAcknowledgeNow(m_dataSocket);
    m_acknowledgementOwed = false;
    m_sentSinceAcknowledge = false;
    m_lastAcknowledgeUs = GetMicroseconds();
}

void CSocket::RecordIo()
{
    m_lastIoTime = GetMicroseconds();
    m_lastIoValid = true;
}

// Marks that the next received stream bytes follow a send, so RecordStreamReceived acknowledges
// them at once.
void CSocket::RecordSent()
{
    m_sentSinceAcknowledge = true;
    RecordIo();
}

// The spy sees the raw bytes before they enter the receive buffer, as in ReceiveAvailable.
HRESULT CSocket::StoreReceived(const uint8_t* bytes, uint32_t count)
{
    if (m_spy)
        m_spy->OnRawData(bytes, count);
    return m_receiveBuffer.Push(bytes, count);
}

// Each datagram becomes its own buffer carrying its source as peer, so a reply can be addressed to
// it; zero-length datagrams are queued too. An allocation failure of the queue comes back as
// E_OUTOFMEMORY.
HRESULT CSocket::QueueDatagram(const uint8_t* bytes, uint32_t count, const SSocketAddress& from)
{
    try
    {
        CBuffer datagram;
        HRESULT hr = datagram.Append(bytes, count);
        if (FAILED(hr))
            return hr;
        TIOPtr<IIOPeerIP> source = MakePeer(from);
        if (!source)
            return E_OUTOFMEMORY;
        datagram.SetPeer(source.Get());
        m_datagramQueue.emplace_back();
        m_datagramQueue.back().Swap(datagram);
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

// Moves whatever the socket holds now into the receive buffer (stream) or the datagram queue (UDP
// listen) without waiting. A would-block just ends the loop with the result so far.
HRESULT CSocket::ReceiveAvailable(uint32_t maxBytes)
{
    CLockGuard guard(m_lock);
    if (m_protocol == IO_PROTOCOL_TCP && TlsOn())
        return m_tls->ReceiveAvailable(*this, maxBytes);
    if (m_dataSocket == INVALID_SOCKET_HANDLE)
        return IO_E_NOT_CONNECTED;
    uint32_t readSize = std::min(maxBytes, STAGING_SIZE);
    // A stream read takes whatever the socket holds, up to the staging size: the packets that
    // follow the one asked for are then framed from the receive buffer without a system call
    // each. The loop still ends once the bytes asked for are there.
    const uint32_t wanted = readSize;
    if (m_protocol == IO_PROTOCOL_TCP)
        readSize = STAGING_SIZE;
    else if (m_protocol == IO_PROTOCOL_UDP)
        readSize = std::max(readSize, MIN_DATAGRAM_READ);
    // For TCP the loop stops once the asked-for count is stored: asked for 10 bytes, a read
    // returning 300 ends it after one pass. For UDP it reads datagrams until their total reaches
    // readSize.
    const uint32_t enough = m_protocol == IO_PROTOCOL_TCP ? wanted : readSize;
    const bool udpListen = UdpListen();
    const char* name = udpListen ? "recvfrom" : "recv";
    std::array<uint8_t, STAGING_SIZE> staging;
    uint32_t stored = 0;
    HRESULT hr = S_OK;
    while (stored < enough)
    {
        SSocketAddress from;
        bool truncated = false;
        long n = udpListen ? NetRecvFrom(m_dataSocket, staging.data(), readSize, &from, &truncated)
                           : NetRecv(m_dataSocket, staging.data(), readSize, &truncated);
        if (n < 0)
        {
            const ENetError kind = NetClassifyError(NetLastError());
            if (kind == ENetError::WouldBlock)
                break;
            // A reset reported on a UDP listen socket ends this pass without closing the socket.
            if (kind == ENetError::ConnectionReset && udpListen)
            {
                Log(&m_api, LOG_SOCKET, "warning: recvfrom returned error WSAECONNRESET (ignoring error)");
                break;
            }
            // An oversized datagram is kept, truncated to readSize, rather than failing the read.
            if (kind != ENetError::MessageTooLong)
            {
                hr = SocketError(name);
                break;
            }
            truncated = true;
            n = long(readSize);
        }
        if (truncated)
        {
            Log(&m_api, LOG_SOCKET, "warning: recv returned WSAEMSGSIZE");
            n = long(readSize);
        }
        if (n == 0)
        {
            if (udpListen)
                hr = QueueDatagram(nullptr, 0, from);
            else if (m_protocol == IO_PROTOCOL_TCP && stored == 0 && m_receiveBuffer.IsEmpty())
            {
                Log(&m_api, LOG_SOCKET, "socket gracefully closed by the remote partner");
                Close();
            }
            // With bytes still buffered (stored by this call or an earlier one) the close is
            // left to the receive that finds the buffer empty, so that the bytes that came
            // before the end of the stream stay readable.
            break;
        }
        // Datagrams from senders the filter rejects are dropped and do not count toward enough, so
        // the loop reads on.
        if (udpListen && !m_ipFilter.Admits(from))
        {
            Log(&m_api, LOG_SOCKET, "blocked incoming packet from %s (discarding %u bytes)!",
                FormatAddress(from).c_str(), uint32_t(n));
            continue;
        }
        if (m_spy)
            m_spy->OnRawData(staging.data(), uint32_t(n));
        hr = udpListen ? QueueDatagram(staging.data(), uint32_t(n), from)
                       : m_receiveBuffer.Push(staging.data(), uint32_t(n));
        if (FAILED(hr))
            break;
        stored += uint32_t(n);
    }
    // Only reads that stored bytes update the I/O time and, for TCP, the acknowledgement state.
    if (stored > 0)
    {
        if (m_protocol == IO_PROTOCOL_TCP)
            RecordStreamReceived();
        else
            RecordIo();
    }
    return hr;
}

void CSocket::RecordStreamReceived()
{
    // A broker that holds a small write back until its previous bytes are acknowledged
    // would wait for the delayed acknowledgement (up to 40 ms) in every exchange, so bytes
    // are acknowledged at once: always after this side sent (an exchange), in a busy stream
    // at most once a millisecond (the system acknowledges by its own rules in between, and
    // one acknowledgement per read would cost as much as the read). Bytes left owed are
    // acknowledged by AcknowledgeOwed when the reader is idle.
    m_acknowledgementOwed = true;
    if (m_sentSinceAcknowledge || GetMicroseconds() - m_lastAcknowledgeUs >= ACKNOWLEDGE_INTERVAL_US)
        AcknowledgeOwed();
    // Only bytes that came count for the interframe delay: a read that found none (as the
    // readiness check makes) is no frame on the wire.
    RecordIo();
}

// Fills exactly length bytes, buffered ones first, then reads with waits of WAIT_SLICE_MS. The
// timeout counts from the last progress, so with a 1000 ms timeout, bytes arriving every 500 ms
// never time out. An abort closes the socket, and the call then reports a timeout. Bytes already
// copied are not put back into the buffer.
HRESULT CSocket::ReadExact(uint8_t* buffer, uint32_t length, bool echoMode)
{
    CLockGuard guard(m_lock);
    if (length == 0)
        return E_FAIL;
    if (buffer == nullptr)
        return E_POINTER;
    if (m_dataSocket == INVALID_SOCKET_HANDLE)
        return IO_E_NOT_CONNECTED;
    // UDP listen data is read as whole datagrams through WaitDatagram.
    if (UdpListen())
        return E_UNEXPECTED;
    uint32_t taken = m_receiveBuffer.Pop(buffer, length);
    uint32_t progressTick = GetTickCount32();
    while (taken < length && m_dataSocket != INVALID_SOCKET_HANDLE)
    {
        ReceiveAvailable(length - taken);
        const uint32_t more = m_receiveBuffer.Pop(buffer + taken, length - taken);
        taken += more;
        if (more > 0)
            progressTick = GetTickCount32();
        else if (TickElapsed(progressTick, GetTickCount32()) > m_timeoutMs)
            break;
        if (taken == length || m_dataSocket == INVALID_SOCKET_HANDLE)
            break;
        // The rest may be held back by the peer until what came is acknowledged.
        AcknowledgeOwed();
        if (WaitSlice(WAIT_SLICE_MS))
            Close();
    }
    // echoMode keeps echoed bytes out of the spy count and the receive trace.
    if (taken > 0 && !echoMode)
    {
        if (m_spy)
            m_spy->OnBytesReceived(taken);
        LogDump(&m_api, LOG_RX, buffer, taken);
    }
    if (taken < length)
    {
        Log(&m_api, LOG_RX, "%s", "");
        Log(&m_api, LOG_RX, "%s", echoMode ? " TIMEOUT supressing echo" : " TIMEOUT");
        return IO_E_READ_TIMEOUT;
    }
    return S_OK;
}

// Hands over the oldest queued datagram with its source peer. Unlike ReadExact, the timeout runs
// from the start of the call. An abort closes the socket, and the next pass returns not-connected.
HRESULT CSocket::WaitDatagram(CBuffer& buffer)
{
    CLockGuard guard(m_lock);
    buffer.Clear();
    buffer.SetPeer(nullptr);
    if (!UdpListen())
        return E_UNEXPECTED;
    const uint32_t started = GetTickCount32();
    while (m_datagramQueue.empty())
    {
        if (m_dataSocket == INVALID_SOCKET_HANDLE)
            return IO_E_NOT_CONNECTED;
        if (TickElapsed(started, GetTickCount32()) > m_timeoutMs)
        {
            Log(&m_api, LOG_RX, " TIMEOUT");
            return IO_E_READ_TIMEOUT;
        }
        ReceiveAvailable(MIN_DATAGRAM_READ);
        if (m_datagramQueue.empty() && WaitSlice(WAIT_SLICE_MS))
            Close();
    }
    buffer.Swap(m_datagramQueue.front());
    m_datagramQueue.pop_front();
    if (m_spy)
        m_spy->OnBytesReceived(buffer.Length());
    Log(&m_api, LOG_RX, "%s", "");
    if (buffer.Peer())
        Log(&m_api, LOG_RX, " (%s)", PeerText(buffer.Peer(), true).c_str());
    LogDump(&m_api, LOG_RX, buffer.Data(), buffer.Length());
    return S_OK;
}

// Queued datagrams and buffered bytes count as ready before the socket itself is asked.
bool CSocket::DataReady()
{
    CLockGuard guard(m_lock);
    if (m_dataSocket == INVALID_SOCKET_HANDLE)
        return false;
    if (UdpListen() && !m_datagramQueue.empty())
        return true;
    // Bytes already buffered (left over from an earlier read) are data even when the
    // socket itself has nothing more.
    if (!m_receiveBuffer.IsEmpty())
        return true;
    if (m_protocol == IO_PROTOCOL_TCP && !TlsOn())
    {
        // One read that does not wait instead of a readiness poll: when bytes are there (the
        // usual case) the read is needed anyway. An error or the end of the stream counts as
        // readiness, as a poll reports them, so the receive that follows finds it.
        const HRESULT hr = ReceiveAvailable(1);
        return !m_receiveBuffer.IsEmpty() || FAILED(hr) || m_dataSocket == INVALID_SOCKET_HANDLE;
    }
    // TLS and UDP use a readiness poll instead; a poll error closes the connection and reports no
    // data.
    const int readable = NetPollReadable(m_dataSocket);
    if (readable < 0)
    {
        SocketError("select");
        return false;
    }
    return readable > 0;
}

// Returns the data side to its initial state. TLS is disconnected before the handle is closed,
// buffered bytes and queued datagrams are discarded with their count logged, and broadcast, listen
// mode and channel are reset. A TCP listener stays open until CloseListen.
void CSocket::Close()
{
    CLockGuard guard(m_lock);
    m_peerCache = nullptr;
    if (m_dataSocket != INVALID_SOCKET_HANDLE)
    {
        Log(&m_api, LOG_SOCKET, "socket closed");
        if (TlsOn())
            m_tls->Disconnect(*this);
        NetClose(m_dataSocket);
        m_dataSocket = INVALID_SOCKET_HANDLE;
    }
    m_dataRegistered = false;
    uint64_t discarded = m_receiveBuffer.Discard();
    for (const CBuffer& datagram : m_datagramQueue)
        discarded += datagram.Length();
    m_datagramQueue.clear();
    if (discarded != 0)
        Log(&m_api, LOG_SOCKET, "Discarded %u received bytes", uint32_t(discarded));
    m_broadcastEnabled = false;
    m_listenMode = false;
    m_channel = 0;
}

// TLS is disconnected here only when no data connection still uses it.
void CSocket::CloseListen()
{
    CLockGuard guard(m_lock);
    if (m_listenSocket != INVALID_SOCKET_HANDLE)
    {
        Log(&m_api, LOG_SOCKET, "listen socket closed");
        NetClose(m_listenSocket);
        m_listenSocket = INVALID_SOCKET_HANDLE;
        if (TlsOn() && m_dataSocket == INVALID_SOCKET_HANDLE)
            m_tls->Disconnect(*this);
    }
    m_listenMode = false;
}

// Stops listening and clears the protocol, so CheckProtocol refuses any new connect or listen
// until Initialize. An open data socket is left for Close.
void CSocket::Terminate()
{
    CLockGuard guard(m_lock);
    CloseListen();
    m_protocol = IO_PROTOCOL_NONE;
}

bool CSocket::IsOpen()
{
    CLockGuard guard(m_lock);
    return m_dataSocket != INVALID_SOCKET_HANDLE;
}

bool CSocket::IsListening()
{
    CLockGuard guard(m_lock);
    return m_listenSocket != INVALID_SOCKET_HANDLE;
}

bool CSocket::IsListenMode()
{
    CLockGuard guard(m_lock);
    return m_listenMode;
}

std::string CSocket::LastError()
{
    CLockGuard guard(m_lock);
    return m_lastError;
}

// Fills at most capacity entries: the data socket once MakeReady has registered it, then the
// listener. It returns the number filled.
size_t CSocket::GetReadinessWaits(SocketWait* waits, size_t capacity)
{
    CLockGuard guard(m_lock);
    size_t n = 0;
    if (m_dataRegistered && m_dataSocket != INVALID_SOCKET_HANDLE && n < capacity)
        waits[n++] = SocketWait{m_dataSocket, POLL_READABLE, 0};
    if (m_listenSocket != INVALID_SOCKET_HANDLE && n < capacity)
        waits[n++] = SocketWait{m_listenSocket, POLL_READABLE, 0};
    return n;
}

// Appends to addresses without clearing it, and returns E_FAIL both when the query fails and when
// it finds no address.
HRESULT CSocket::ListLocalAddresses(bool ipv6, std::vector<std::string>& addresses)
{
    std::vector<SSocketAddress> found;
    try
    {
        if (!NetLocalInterfaceAddresses(ipv6, &found))
            return E_FAIL;
        size_t appended = 0;
        for (const SSocketAddress& address : found)
        {
            AddressRecord record;
            NetDecodeAddress(address, &record);
            addresses.push_back(PeerText(record, false));
            ++appended;
        }
        return appended > 0 ? S_OK : E_FAIL;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}
