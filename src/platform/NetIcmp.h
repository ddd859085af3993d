// ICMP echo over IPv4. On Linux an unprivileged datagram ICMP socket where the system allows
// one, otherwise a raw socket; on Windows the system's ICMP library ("ICMP.DLL", loaded once
// per process on first use), whose handle stands in for the socket. Errors are left in
// NetLastError() (system error codes on Windows, such as IP_REQ_TIMED_OUT).
#pragma once
#include "platform/Net.h"

#include <cstdint>

enum class EIcmpKind
{
    None,
    Datagram,
    Raw,
    Library, // the system's ICMP library (Windows)
};

// Which kind of ICMP socket this process can open; probed once, on first use.
EIcmpKind NetIcmpAvailableKind();
SocketHandle NetIcmpOpen(EIcmpKind kind);
// Closes what NetIcmpOpen returned.
void NetIcmpClose(SocketHandle s);

enum class EEchoResult
{
    Reply,
    TimedOut,
    Failed,
};
// Sends one echo request without payload to `address` (network-order bytes) and waits up
// to timeoutMs for its reply.
EEchoResult NetIcmpEcho(SocketHandle s, EIcmpKind kind, const uint8_t address[4], uint16_t sequence,
                        uint32_t timeoutMs);
