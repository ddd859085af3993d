// The operating system's socket handle and the readiness bits of a socket wait, without the
// system's socket headers (those of Windows define macros that break unrelated code).
#pragma once
#include <cstdint>

#if defined(_WIN32)
// A Windows SOCKET: an unsigned pointer-sized handle, ~0 when invalid.
using SocketHandle = uintptr_t;
constexpr SocketHandle INVALID_SOCKET_HANDLE = ~SocketHandle(0);
// WSAPoll's bits (POLLRDNORM, POLLWRNORM, POLLERR, POLLHUP), checked against the system's
// own definitions where the socket headers are included.
constexpr short POLL_READABLE = 0x0100;
constexpr short POLL_WRITABLE = 0x0010;
constexpr short POLL_FAILED = 0x0001;
constexpr short POLL_HANGUP = 0x0002;
#else
#include <poll.h>

using SocketHandle = int;
constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;
constexpr short POLL_READABLE = POLLIN;
constexpr short POLL_WRITABLE = POLLOUT;
constexpr short POLL_FAILED = POLLERR;
constexpr short POLL_HANGUP = POLLHUP;
#endif
