/*
 * Checks that a host answers ICMP echo requests. The host is taken as a literal IPv4 address or
 * resolved by DNS, then echoes with rising sequence numbers are sent until one is answered or the
 * allowed failures run out. Each attempt is logged with its elapsed time. The ICMP socket is
 * closed on every path once it has been opened.
 */
#include "transport/Pinger.h"

#include "platform/Tick.h"

#include <cstdlib>

// These forwarders and EchoOnce are the only way Ping reaches the platform ICMP calls; they are
// virtual so that a derived class can answer in their place.
EIcmpKind CPinger::AvailableKind()
{
    return NetIcmpAvailableKind();
}

SocketHandle CPinger::OpenSocket(EIcmpKind kind)
{
    return NetIcmpOpen(kind);
}

void CPinger::CloseSocket(SocketHandle s)
{
    NetIcmpClose(s);
}

HRESULT CPinger::EchoOnce(SocketHandle s, EIcmpKind kind, const uint8_t address[4], uint16_t sequence,
                          uint32_t timeoutMs)
{
    // Any outcome other than a reply, a timeout included, becomes an HRESULT built from the last
    // system error.
    if (NetIcmpEcho(s, kind, address, sequence, timeoutMs) == EEchoResult::Reply)
        return S_OK;
    return HRESULT_FROM_SYSTEM(NetLastError());
}

HRESULT CPinger::Ping(const char* host, uint32_t timeoutMs, uint32_t tries)
{
    // These checks run before any socket is opened, so rejecting them needs no cleanup.
    if (host == nullptr || *host == '\0' || timeoutMs == 0)
    {
        Log(&m_api, LOG_SOCKET, "PING: invalid arguments");
        return E_INVALIDARG;
    }
    const EIcmpKind kind = AvailableKind();
    if (kind == EIcmpKind::None)
    {
        Log(&m_api, LOG_SOCKET, "PING: error, ICMP not available!");
        return E_FAIL;
    }
    // From here on, every return closes this socket first.
    const SocketHandle s = OpenSocket(kind);
    if (s == INVALID_SOCKET_HANDLE)
    {
        Log(&m_api, LOG_SOCKET, "PING: Error on ICMPCreateFile (%u)", unsigned(NetLastError()));
        return E_FAIL;
    }

    SSocketAddress resolved;
    // A literal address is used as it is and only other text goes to the resolver; both ask for
    // IPv4 only (false), because the echo takes four address bytes.
    if (NetParseLiteral(host, false, 0, &resolved) != EParseResult::Parsed)
    {
        bool hasAddress = false;
        if (!NetResolve(host, false, 0, &resolved, &hasAddress))
        {
            // Resolver codes are negative; the line shows their magnitude.
            Log(&m_api, LOG_SOCKET, "PING: DNS error resolving address '%s' (error = %u)", host,
                unsigned(std::abs(NetLastError())));
            CloseSocket(s);
            return E_FAIL;
        }
        if (!hasAddress)
        {
            Log(&m_api, LOG_SOCKET, "PING: DNS error resolving address '%s' (unspecified error)", host);
            CloseSocket(s);
            return E_FAIL;
        }
    }
    uint8_t ip[4];
    NetIPv4Bytes(resolved, ip);

    HRESULT result = E_FAIL;
    uint32_t failures = 0;
    uint16_t sequence = 0;
    // failures starts at 0, so tries = 2 allows echoes with sequences 1, 2 and 3. The first reply
    // breaks out with S_OK in result; otherwise result holds the third failure.
    while (failures <= tries)
    {
        const uint64_t started = GetMicroseconds();
        result = EchoOnce(s, kind, ip, ++sequence, timeoutMs);
        const unsigned elapsedMs = unsigned((GetMicroseconds() - started) / 1000);
        if (SUCCEEDED(result))
        {
            Log(&m_api, LOG_SOCKET, "PING '%s' (IP %u.%u.%u.%u) SUCCEEDED (%u msec)", host, ip[0], ip[1],
                ip[2], ip[3], elapsedMs);
            break;
        }
        Log(&m_api, LOG_SOCKET, "PING '%s' (IP %u.%u.%u.%u) FAILED (%u msec, hr=%08X)", host, ip[0], ip[1],
            ip[2], ip[3], elapsedMs, uint32_t(result));
        ++failures;
    }
    CloseSocket(s);
    return result;
}
