/*
 * Implements the portable socket layer on Winsock. Each failing call stores its Winsock or system
 * code in a per-thread slot, readable through NetLastError, and signals failure with -1, false or
 * INVALID_SOCKET_HANDLE. Winsock is started lazily by NetStartup, which NetSocket calls before
 * every socket it creates. Addresses travel in SSocketAddress as raw sockaddr bytes plus a length:
 * they are copied in by Store after accept, recvfrom and the name queries, and cast back by Raw
 * for bind, connect and sendto.
 */
#include "platform/Net.h"
#include "platform/WindowsApi.h"

#include <cstring>
#include <memory>
#include <winsock2.h>
#include <ws2tcpip.h>
// The helper API's adapter records need the socket types declared first.
#include <iphlpapi.h>
#include <netioapi.h>

// These checks make the portable address buffer, handle type and poll bits interchangeable with
// Winsock's, so the reinterpret_casts below and returning a SOCKET as a SocketHandle stay valid.
static_assert(sizeof(SSocketAddress::bytes) >= sizeof(sockaddr_in6));
static_assert(sizeof(SSocketAddress::bytes) >= sizeof(sockaddr_in));
static_assert(sizeof(SocketHandle) == sizeof(SOCKET) && INVALID_SOCKET_HANDLE == INVALID_SOCKET);
static_assert(POLL_READABLE == POLLRDNORM && POLL_WRITABLE == POLLWRNORM && POLL_FAILED == POLLERR &&
              POLL_HANGUP == POLLHUP);

namespace
{
// The calling thread's last failure code. Only Fail writes it, so a later success does not clear
// it.
thread_local int t_lastError = 0;

// Returns -1 so that int- and long-returning calls can end with `return Fail(...)`.
int Fail(int code)
{
    t_lastError = code;
    return -1;
}

int FailWithSocketError()
{
    return Fail(WSAGetLastError());
}

const sockaddr* Raw(const SSocketAddress& a)
{
    return reinterpret_cast<const sockaddr*>(a.bytes);
}

// Rejects an address longer than the buffer and leaves `out` untouched in that case. Otherwise the
// buffer is zeroed first, so bytes past `length` are always zero.
bool Store(SSocketAddress* out, const sockaddr* address, size_t length)
{
    if (length > sizeof(out->bytes))
        return false;
    *out = SSocketAddress{};
    std::memcpy(out->bytes, address, length);
    out->length = static_cast<uint32_t>(length);
    return true;
}

// Sets a boolean option to 1. On failure the Winsock error is recorded and false is returned.
bool SetIntOption(SocketHandle s, int level, int name)
{
    const int one = 1;
    if (setsockopt(s, level, name, reinterpret_cast<const char*>(&one), sizeof(one)) == 0)
        return true;
    FailWithSocketError();
    return false;
}

// Sockets are not inherited by child processes, as with SOCK_CLOEXEC on Linux.
void KeepFromChildren(SOCKET s)
{
    // The result is ignored: a handle that stays inheritable still works as a socket.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

struct SErrorName
{
    int code;
    const char* name;
};

// Searched linearly by NetErrorName only. Codes that are not listed fall back to "(unknown)".
constexpr SErrorName kErrorNames[] = {
    {WSA_NOT_ENOUGH_MEMORY, "WSA_NOT_ENOUGH_MEMORY"},
    {WSA_INVALID_HANDLE, "WSA_INVALID_HANDLE"},
    {WSA_INVALID_PARAMETER, "WSA_INVALID_PARAMETER"},
    {WSA_IO_PENDING, "WSA_IO_PENDING"},
    {WSA_OPERATION_ABORTED, "WSA_OPERATION_ABORTED"},
    {WSAEINTR, "WSAEINTR"},
    {WSAEACCES, "WSAEACCES"},
    {WSAEFAULT, "WSAEFAULT"},
    {WSAEINVAL, "WSAEINVAL"},
    {WSAEMFILE, "WSAEMFILE"},
    {WSAEWOULDBLOCK, "WSAEWOULDBLOCK"},
    {WSAEINPROGRESS, "WSAEINPROGRESS"},
    {WSAEALREADY, "WSAEALREADY"},
    {WSAENOTSOCK, "WSAENOTSOCK"},
    {WSAEDESTADDRREQ, "WSAEDESTADDRREQ"},
    {WSAEMSGSIZE, "WSAEMSGSIZE"},
    {WSAEPROTOTYPE, "WSAEPROTOTYPE"},
    {WSAENOPROTOOPT, "WSAENOPROTOOPT"},
    {WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT"},
    {WSAESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT"},
    {WSAEOPNOTSUPP, "WSAEOPNOTSUPP"},
    {WSAEPFNOSUPPORT, "WSAEPFNOSUPPORT"},
    {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT"},
    {WSAEADDRINUSE, "WSAEADDRINUSE"},
    {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
    {WSAENETDOWN, "WSAENETDOWN"},
    {WSAENETUNREACH, "WSAENETUNREACH"},
    {WSAENETRESET, "WSAENETRESET"},
    {WSAECONNABORTED, "WSAECONNABORTED"},
    {WSAECONNRESET, "WSAECONNRESET"},
    {WSAENOBUFS, "WSAENOBUFS"},
    {WSAEISCONN, "WSAEISCONN"},
    {WSAENOTCONN, "WSAENOTCONN"},
    {WSAESHUTDOWN, "WSAESHUTDOWN"},
    {WSAETIMEDOUT, "WSAETIMEDOUT"},
    {WSAECONNREFUSED, "WSAECONNREFUSED"},
    {WSAEHOSTDOWN, "WSAEHOSTDOWN"},
    {WSAEHOSTUNREACH, "WSAEHOSTUNREACH"},
    {WSAEPROCLIM, "WSAEPROCLIM"},
    {WSASYSNOTREADY, "WSASYSNOTREADY"},
    {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED"},
    {WSANOTINITIALISED, "WSANOTINITIALISED"},
    {WSAEDISCON, "WSAEDISCON"},
    {WSATYPE_NOT_FOUND, "WSATYPE_NOT_FOUND"},
    {WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND"},
    {WSATRY_AGAIN, "WSATRY_AGAIN"},
    {WSANO_RECOVERY, "WSANO_RECOVERY"},
    {WSANO_DATA, "WSANO_DATA"},
};
} // namespace

bool NetStartup()
{
    // Once per process and thread-safe (a function-local static). The library stays started
    // for the life of the process: stopping it at unload time, inside the loader lock, is
    // what the system advises against.
    static const int result = []
    {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    // The startup result is cached, so after a failed start every later call records the same code
    // again without retrying.
    if (result != 0)
        Fail(result);
    return result == 0;
}

int NetFailWith(int code)
{
    return Fail(code);
}

int NetLastError()
{
    return t_lastError;
}

// Folds Winsock codes into portable categories: reset and refused both become ConnectionReset, and
// any other code, such as WSAETIMEDOUT, becomes Other.
ENetError NetClassifyError(int code)
{
    switch (code)
    {
    case 0:
        return ENetError::None;
    case WSAEWOULDBLOCK:
        return ENetError::WouldBlock;
    case WSAEMSGSIZE:
        return ENetError::MessageTooLong;
    case WSAECONNRESET:
    case WSAECONNREFUSED:
        return ENetError::ConnectionReset;
    default:
        return ENetError::Other;
    }
}

// Code 0 is not in the table, so it also yields "(unknown)".
const char* NetErrorName(int code)
{
    for (const SErrorName& e : kErrorNames)
        if (e.code == code)
            return e.name;
    return "(unknown)";
}

// Returns INVALID_SOCKET_HANDLE with the error recorded when startup or socket() fails.
SocketHandle NetSocket(bool ipv6, bool stream)
{
    if (!NetStartup())
        return INVALID_SOCKET_HANDLE;
    const SOCKET s = socket(ipv6 ? AF_INET6 : AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET)
    {
        FailWithSocketError();
        return INVALID_SOCKET_HANDLE;
    }
    KeepFromChildren(s);
    if (ipv6)
    {
        // Dual stack, as on Linux: an IPv6 listener on the wildcard also takes IPv4 callers
        // (Windows makes IPv6 sockets IPv6-only by default). Best effort: without IPv4 the
        // socket still serves IPv6.
        const DWORD off = 0;
        // The return value is deliberately not checked (see above).
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    }
    return s;
}

// Closing the invalid handle is a no-op, and a close failure is not recorded.
void NetClose(SocketHandle s)
{
    if (s != INVALID_SOCKET_HANDLE)
        closesocket(s);
}

bool NetSetNonBlocking(SocketHandle s)
{
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) == 0)
        return true;
    FailWithSocketError();
    return false;
}

bool NetSetReuseAddress(SocketHandle s)
{
    return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR);
}

bool NetSetSharedPort(SocketHandle s)
{
    // On Windows SO_REUSEADDR alone lets further sockets bind and listen on the port.
    return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR);
}

bool NetSetBroadcast(SocketHandle s)
{
    return SetIntOption(s, SOL_SOCKET, SO_BROADCAST);
}

bool NetSetNoDelay(SocketHandle s)
{
    return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY);
}

void NetAcknowledgeNow(SocketHandle)
{
    // Windows has no per-read switch for immediate acknowledgements.
}

bool NetBind(SocketHandle s, const SSocketAddress& address)
{
    if (bind(s, Raw(address), static_cast<int>(address.length)) == 0)
        return true;
    FailWithSocketError();
    return false;
}

bool NetListen(SocketHandle s, int backlog)
{
    if (listen(s, backlog) == 0)
        return true;
    FailWithSocketError();
    return false;
}

// `from` is optional. When the peer address does not fit, `from` is zeroed, but the accepted
// socket is still returned.
SocketHandle NetAccept(SocketHandle s, SSocketAddress* from)
{
    sockaddr_storage storage{};
    int length = sizeof(storage);
    const SOCKET accepted = accept(s, reinterpret_cast<sockaddr*>(&storage), &length);
    if (accepted == INVALID_SOCKET)
    {
        FailWithSocketError();
        return INVALID_SOCKET_HANDLE;
    }
    KeepFromChildren(accepted);
    if (from && !Store(from, reinterpret_cast<sockaddr*>(&storage), static_cast<size_t>(length)))
        *from = SSocketAddress{};
    return accepted;
}

// On a non-blocking socket, InProgress means the caller waits for writability and then asks
// NetConnectFinished for the outcome.
EConnectStart NetConnectStart(SocketHandle s, const SSocketAddress& address)
{
    if (connect(s, Raw(address), static_cast<int>(address.length)) == 0)
        return EConnectStart::Connected;
    const int error = WSAGetLastError();
    // A non-blocking connect under way reports would-block here, not in-progress.
    if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS)
        return EConnectStart::InProgress;
    Fail(error);
    return EConnectStart::Failed;
}

// SO_ERROR holds the pending connect result. If getsockopt itself fails, its own error is treated
// as the connect failure.
bool NetConnectFinished(SocketHandle s)
{
    int error = 0;
    int length = sizeof(error);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        error = WSAGetLastError();
    if (error == 0)
        return true;
    Fail(error);
    return false;
}

// Returns the count of bytes queued, which may be less than `size`, or -1 with the error recorded.
long NetSend(SocketHandle s, const void* data, uint32_t size)
{
    const int n = send(s, static_cast<const char*>(data), static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? FailWithSocketError() : long(n);
}

long NetSendTo(SocketHandle s, const void* data, uint32_t size, const SSocketAddress& to)
{
    const int n = sendto(s, static_cast<const char*>(data), static_cast<int>(size), 0, Raw(to),
                         static_cast<int>(to.length));
    return n == SOCKET_ERROR ? FailWithSocketError() : long(n);
}

// Returns the count of bytes placed in `data`, or -1. `truncated` is set only on WSAEMSGSIZE, in
// which case the count reported is `size`.
long NetRecvFrom(SocketHandle s, void* data, uint32_t size, SSocketAddress* from, bool* truncated)
{
    sockaddr_storage storage{};
    int length = sizeof(storage);
    int n = recvfrom(s, static_cast<char*>(data), static_cast<int>(size), 0,
                     reinterpret_cast<sockaddr*>(&storage), &length);
    bool cut = false;
    if (n == SOCKET_ERROR)
    {
        // A datagram longer than the buffer fails here, but the buffer holds its first bytes
        // and the sender is known: the same outcome as a truncated read on Linux.
        if (WSAGetLastError() != WSAEMSGSIZE)
            return FailWithSocketError();
        cut = true;
        n = static_cast<int>(size);
    }
    if (truncated)
        *truncated = cut;
    // A missing sender address (length 0) or one too large for the buffer leaves `from` zeroed
    // rather than stale.
    if (from &&
        (length <= 0 || !Store(from, reinterpret_cast<sockaddr*>(&storage), static_cast<size_t>(length))))
        *from = SSocketAddress{};
    return long(n);
}

// A receive with no sender address wanted, through the same WSAEMSGSIZE handling.
long NetRecv(SocketHandle s, void* data, uint32_t size, bool* truncated)
{
    return NetRecvFrom(s, data, size, nullptr, truncated);
}

bool NetLocalAddress(SocketHandle s, SSocketAddress* address)
{
    sockaddr_storage storage{};
    int length = sizeof(storage);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
        Store(address, reinterpret_cast<sockaddr*>(&storage), static_cast<size_t>(length)))
        return true;
    FailWithSocketError();
    return false;
}

bool NetPeerAddress(SocketHandle s, SSocketAddress* address)
{
    sockaddr_storage storage{};
    int length = sizeof(storage);
    if (getpeername(s, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
        Store(address, reinterpret_cast<sockaddr*>(&storage), static_cast<size_t>(length)))
        return true;
    FailWithSocketError();
    return false;
}

// A zero timeout makes this a non-blocking check. Hang-up and error also give 1, so the caller's
// next read reports the closed or failed state.
int NetPollReadable(SocketHandle s)
{
    WSAPOLLFD p{s, POLLRDNORM, 0};
    const int r = WSAPoll(&p, 1, 0);
    if (r == SOCKET_ERROR)
        return FailWithSocketError();
    return (r > 0 && (p.revents & (POLLRDNORM | POLLHUP | POLLERR))) ? 1 : 0;
}

// Appends to `out` without clearing it. Only adapters that are up contribute, and only addresses
// of the requested family.
bool NetLocalInterfaceAddresses(bool ipv6, std::vector<SSocketAddress>* out)
{
    const ULONG family = ipv6 ? AF_INET6 : AF_INET;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list may grow between the size query and the read: retry a few times.
    ULONG size = 16 * 1024;
    std::unique_ptr<uint8_t[]> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow, GetAdaptersAddresses writes the size it needs into `size`, so the next attempt
    // allocates that much. After four overflows, rc is still ERROR_BUFFER_OVERFLOW and the call
    // fails below.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt)
    {
        buffer = std::make_unique<uint8_t[]>(size);
        rc = GetAdaptersAddresses(family, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    }
    // No adapters at all counts as success with nothing appended.
    if (rc == ERROR_NO_DATA)
        return true;
    if (rc != ERROR_SUCCESS)
    {
        Fail(static_cast<int>(rc));
        return false;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter;
         adapter = adapter->Next)
    {
        if (adapter->OperStatus != IfOperStatusUp)
            continue;
        for (IP_ADAPTER_UNICAST_ADDRESS* u = adapter->FirstUnicastAddress; u; u = u->Next)
        {
            const SOCKET_ADDRESS& a = u->Address;
            if (a.lpSockaddr == nullptr || a.lpSockaddr->sa_family != family)
                continue;
            SSocketAddress stored;
            // Copies exactly the family's sockaddr size, so the stored length matches what bind or
            // sendto expects.
            if (Store(&stored, a.lpSockaddr, ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)))
                out->push_back(stored);
        }
    }
    return true;
}
