/*
 * Linux implementation of the socket layer declared in Net.h. Thin wrappers turn each failure into
 * -1 or false and keep errno in a per-thread slot that NetLastError reads. Addresses enter
 * SSocketAddress through Store, which copies the bytes together with their length, and leave
 * through Raw for the system calls. NetErrorName gives errno and resolver codes Windows socket
 * error names, so messages read alike on both systems. No library startup is needed here.
 */
#include "platform/Net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Either family must fit the fixed buffer, so the casts to sockaddr_in6 and sockaddr_in in the
// address code stay within bounds.
static_assert(sizeof(SSocketAddress::bytes) >= sizeof(sockaddr_in6));
static_assert(sizeof(SSocketAddress::bytes) >= sizeof(sockaddr_in));

namespace
{
// Per thread, so a failure on one thread cannot replace another thread's code between its failing
// call and NetLastError.
thread_local int t_lastError = 0;

// Returns -1, so functions that return counts or handles can write "return Fail(errno)".
int Fail(int code)
{
    t_lastError = code;
    return -1;
}

const sockaddr* Raw(const SSocketAddress& a)
{
    return reinterpret_cast<const sockaddr*>(a.bytes);
}

// An address longer than the buffer is refused and out is left untouched. Otherwise the unused
// bytes are cleared before the copy.
bool Store(SSocketAddress* out, const sockaddr* address, socklen_t length)
{
    if (length > sizeof(out->bytes))
        return false;
    *out = SSocketAddress{};
    std::memcpy(out->bytes, address, length);
    out->length = length;
    return true;
}

// Sets a boolean option to on, keeping errno on failure.
bool SetIntOption(SocketHandle s, int level, int name)
{
    const int one = 1;
    if (setsockopt(s, level, name, &one, sizeof(one)) == 0)
        return true;
    Fail(errno);
    return false;
}

// Code-to-name pair. Several errno values share one name, for example EPERM and EACCES both map to
// WSAEACCES.
struct SErrorName
{
    int code;
    const char* name;
};

// errno values first, then the resolver codes (negative on glibc).
constexpr SErrorName kErrorNames[] = {
    {ENOMEM, "WSA_NOT_ENOUGH_MEMORY"},
    {EBADF, "WSA_INVALID_HANDLE"},
    {ECANCELED, "WSA_OPERATION_ABORTED"},
    {EINTR, "WSAEINTR"},
    {EACCES, "WSAEACCES"},
    {EPERM, "WSAEACCES"},
    {EFAULT, "WSAEFAULT"},
    {EINVAL, "WSAEINVAL"},
    {EMFILE, "WSAEMFILE"},
    {ENFILE, "WSAEMFILE"},
    {EWOULDBLOCK, "WSAEWOULDBLOCK"},
    {EAGAIN, "WSAEWOULDBLOCK"},
    {EINPROGRESS, "WSAEINPROGRESS"},
    {EALREADY, "WSAEALREADY"},
    {ENOTSOCK, "WSAENOTSOCK"},
    {EDESTADDRREQ, "WSAEDESTADDRREQ"},
    {EMSGSIZE, "WSAEMSGSIZE"},
    {EPROTOTYPE, "WSAEPROTOTYPE"},
    {ENOPROTOOPT, "WSAENOPROTOOPT"},
    {EPROTONOSUPPORT, "WSAEPROTONOSUPPORT"},
    {ESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT"},
    {EOPNOTSUPP, "WSAEOPNOTSUPP"},
    {EPFNOSUPPORT, "WSAEPFNOSUPPORT"},
    {EAFNOSUPPORT, "WSAEAFNOSUPPORT"},
    {EADDRINUSE, "WSAEADDRINUSE"},
    {EADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
    {ENETDOWN, "WSAENETDOWN"},
    {ENETUNREACH, "WSAENETUNREACH"},
    {ENETRESET, "WSAENETRESET"},
    {ECONNABORTED, "WSAECONNABORTED"},
    {ECONNRESET, "WSAECONNRESET"},
    {EPIPE, "WSAECONNRESET"},
    {ENOBUFS, "WSAENOBUFS"},
    {EISCONN, "WSAEISCONN"},
    {ENOTCONN, "WSAENOTCONN"},
    {ESHUTDOWN, "WSAESHUTDOWN"},
    {ETIMEDOUT, "WSAETIMEDOUT"},
    {ECONNREFUSED, "WSAECONNREFUSED"},
    {EHOSTDOWN, "WSAEHOSTDOWN"},
    {EHOSTUNREACH, "WSAEHOSTUNREACH"},
    {EUSERS, "WSAEPROCLIM"},
    {EAI_NONAME, "WSAHOST_NOT_FOUND"},
    {EAI_AGAIN, "WSATRY_AGAIN"},
    {EAI_FAIL, "WSANO_RECOVERY"},
    {EAI_NODATA, "WSANO_DATA"},
    {EAI_ADDRFAMILY, "WSANO_DATA"},
    {EAI_FAMILY, "WSAEAFNOSUPPORT"},
    {EAI_SOCKTYPE, "WSAESOCKTNOSUPPORT"},
    {EAI_SERVICE, "WSATYPE_NOT_FOUND"},
    {EAI_MEMORY, "WSA_NOT_ENOUGH_MEMORY"},
    {EAI_BADFLAGS, "WSAEINVAL"},
};
} // namespace

bool NetStartup()
{
    return true;
}

int NetFailWith(int code)
{
    return Fail(code);
}

int NetLastError()
{
    return t_lastError;
}

// Sorts codes into the few cases the shared enum tells apart. A refused connection is grouped with
// a reset one.
ENetError NetClassifyError(int code)
{
    if (code == 0)
        return ENetError::None;
    if (code == EWOULDBLOCK || code == EAGAIN)
        return ENetError::WouldBlock;
    if (code == EMSGSIZE)
        return ENetError::MessageTooLong;
    if (code == ECONNRESET || code == ECONNREFUSED)
        return ENetError::ConnectionReset;
    return ENetError::Other;
}

const char* NetErrorName(int code)
{
    // Linear search in which the first match wins. So when EWOULDBLOCK and EAGAIN are the same
    // value, the earlier entry supplies the name.
    for (const SErrorName& e : kErrorNames)
        if (e.code == code)
            return e.name;
    return "(unknown)";
}

SocketHandle NetSocket(bool ipv6, bool stream)
{
    const SocketHandle s =
        socket(ipv6 ? AF_INET6 : AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Fail(errno);
    return s;
}

void NetClose(SocketHandle s)
{
    // Negative handles, such as INVALID_SOCKET_HANDLE, are ignored.
    if (s >= 0)
        close(s);
}

bool NetSetNonBlocking(SocketHandle s)
{
    // Reading the flags first keeps the other file status flags while adding O_NONBLOCK.
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0)
        return true;
    Fail(errno);
    return false;
}

bool NetSetReuseAddress(SocketHandle s)
{
    return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR);
}

bool NetSetSharedPort(SocketHandle s)
{
    // SO_REUSEADDR alone lets only one socket listen on a port here; SO_REUSEPORT lets
    // other sockets and processes listen on it too, each taking a share of the callers.
    return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR) && SetIntOption(s, SOL_SOCKET, SO_REUSEPORT);
}

bool NetSetBroadcast(SocketHandle s)
{
    return SetIntOption(s, SOL_SOCKET, SO_BROADCAST);
}

bool NetSetNoDelay(SocketHandle s)
{
    return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY);
}

void NetAcknowledgeNow(SocketHandle s)
{
    // 1 sends the acknowledgement now and 0 returns the connection to delayed ones. Left in
    // quick mode, the system would acknowledge every later read of a small segment at once;
    // the peer then never gathers its writes while one is unacknowledged and sends each
    // message in a segment of its own, which costs both sides a wake-up per message.
    int quick = 1;
    // Both results are ignored, which makes this best effort. The order matters: 1 forces the
    // acknowledgement now, and 0 turns quick mode off again.
    setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    quick = 0;
    setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

bool NetBind(SocketHandle s, const SSocketAddress& address)
{
    if (bind(s, Raw(address), address.length) == 0)
        return true;
    Fail(errno);
    return false;
}

bool NetListen(SocketHandle s, int backlog)
{
    if (listen(s, backlog) == 0)
        return true;
    Fail(errno);
    return false;
}

SocketHandle NetAccept(SocketHandle s, SSocketAddress* from)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    // accept4 sets close-on-exec atomically with the accept.
    const SocketHandle accepted = accept4(s, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    if (accepted < 0)
        return Fail(errno);
    // A peer address that does not fit leaves from cleared, and the accepted connection is still
    // returned.
    if (from && !Store(from, reinterpret_cast<sockaddr*>(&storage), length))
        *from = SSocketAddress{};
    return accepted;
}

EConnectStart NetConnectStart(SocketHandle s, const SSocketAddress& address)
{
    if (connect(s, Raw(address), address.length) == 0)
        return EConnectStart::Connected;
    // POSIX lets an interrupted connect go on completing in the background, so EINTR counts as in
    // progress just like EINPROGRESS.
    if (errno == EINPROGRESS || errno == EINTR)
        return EConnectStart::InProgress;
    Fail(errno);
    return EConnectStart::Failed;
}

bool NetConnectFinished(SocketHandle s)
{
    int error = 0;
    socklen_t length = sizeof(error);
    // SO_ERROR holds the outcome of the pending connect. If reading it fails, the errno of
    // getsockopt is reported instead.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0)
        return true;
    Fail(error);
    return false;
}

long NetSend(SocketHandle s, const void* data, uint32_t size)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE
    // signal.
    const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
    return n < 0 ? Fail(errno) : long(n);
}

long NetSendTo(SocketHandle s, const void* data, uint32_t size, const SSocketAddress& to)
{
    const ssize_t n = sendto(s, data, size, MSG_NOSIGNAL, Raw(to), to.length);
    return n < 0 ? Fail(errno) : long(n);
}

long NetRecvFrom(SocketHandle s, void* data, uint32_t size, SSocketAddress* from, bool* truncated)
{
    sockaddr_storage storage{};
    // recvmsg is used instead of recv because it returns msg_flags, whose MSG_TRUNC bit reveals a
    // datagram longer than size.
    iovec io{data, size};
    msghdr msg{};
    msg.msg_name = &storage;
    msg.msg_namelen = sizeof(storage);
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(s, &msg, 0);
    if (n < 0)
        return Fail(errno);
    if (truncated)
        *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    // No sender (a name length of 0), or one that does not fit, leaves from cleared, while the
    // byte count is still returned.
    if (from &&
        (msg.msg_namelen == 0 || !Store(from, reinterpret_cast<sockaddr*>(&storage), msg.msg_namelen)))
        *from = SSocketAddress{};
    return long(n);
}

long NetRecv(SocketHandle s, void* data, uint32_t size, bool* truncated)
{
    // The shared receive path, called without a sender.
    return NetRecvFrom(s, data, size, nullptr, truncated);
}

bool NetLocalAddress(SocketHandle s, SSocketAddress* address)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
        Store(address, reinterpret_cast<sockaddr*>(&storage), length))
        return true;
    Fail(errno);
    return false;
}

bool NetPeerAddress(SocketHandle s, SSocketAddress* address)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getpeername(s, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
        Store(address, reinterpret_cast<sockaddr*>(&storage), length))
        return true;
    Fail(errno);
    return false;
}

int NetPollReadable(SocketHandle s)
{
    pollfd p{s, POLLIN, 0};
    const int r = poll(&p, 1, 0);
    if (r < 0)
        return Fail(errno);
    // Hangup and error also count as readable, so the caller's next receive sees end of stream or
    // the error.
    return (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) ? 1 : 0;
}

bool NetLocalInterfaceAddresses(bool ipv6, std::vector<SSocketAddress>* out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
    {
        Fail(errno);
        return false;
    }
    const int family = ipv6 ? AF_INET6 : AF_INET;
    for (ifaddrs* i = list; i; i = i->ifa_next)
    {
        // Entries with no address, of the other family, or on interfaces that are down are
        // skipped.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family || !(i->ifa_flags & IFF_UP))
            continue;
        SSocketAddress a;
        // The length comes from the family, because ifaddrs entries carry no address length.
        if (Store(&a, i->ifa_addr, ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)))
            out->push_back(a);
    }
    freeifaddrs(list);
    // Addresses are appended without clearing out first. No matching interface still returns true
    // with nothing added.
    return true;
}
