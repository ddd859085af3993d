/*
 * Decides whether a graphical session answers by probing it. Wayland is checked with a stat of its
 * socket. X11 is checked by connecting to its local socket (by path, then by abstract name) or to
 * TCP port 6000 plus the display number, with the wait bounded. DisplayAvailable uses
 * QT_QPA_PLATFORM to choose which of these to try, and writes the reason from the display that was
 * named.
 */
#include "platform/Display.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
constexpr int X11_TCP_BASE_PORT = 6000;
constexpr int CONNECT_TIMEOUT_MS = 3000;

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Connects once and closes at once; only whether connect succeeded matters.
bool ConnectLocal(const std::string& path, bool abstract)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0; // an abstract name starts with a zero byte
    // For a path, one byte must stay free for the terminating zero, which the zeroed address
    // already holds.
    if (path.size() + offset >= sizeof address.sun_path)
    {
        close(fd);
        return false;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // A path counts its terminating zero. An abstract name counts only its leading zero and its
    // bytes: "/tmp/.X11-unix/X0" gives offsetof + 1 + 17.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    close(fd);
    return connected;
}

// A TCP connect that gives up after CONNECT_TIMEOUT_MS, so a stale remote DISPLAY cannot
// hold the caller.
bool ConnectTcp(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The port is passed as a service string and the family is left open, so each address found is
    // tried in turn until one connects.
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool connected = false;
    for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next)
    {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
        {
            connected = true;
        }
        else if (errno == EINPROGRESS)
        {
            pollfd waiting{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            // Writable only means the attempt finished; SO_ERROR tells whether it succeeded.
            connected = poll(&waiting, 1, CONNECT_TIMEOUT_MS) == 1 &&
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        close(fd);
    }
    freeaddrinfo(found);
    return connected;
}

// DISPLAY is [host]:number[.screen]; no host (or "unix") means the local socket.
bool X11Reachable(const std::string& display)
{
    // Uses the last colon, so a host that contains colons keeps them. For "localhost:10.0", atoi
    // stops at the dot and gives 10, so the port is 6010; a number that does not parse gives 0.
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string host = display.substr(0, colon);
    const int number = std::atoi(display.c_str() + colon + 1);
    if (host.empty() || host == "unix")
    {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        return ConnectLocal(path, false) || ConnectLocal(path, true);
    }
    return ConnectTcp(host, X11_TCP_BASE_PORT + number);
}

bool WaylandReachable(const std::string& display)
{
    std::string path = display;
    // A relative name is placed under XDG_RUNTIME_DIR: "wayland-0" becomes
    // "$XDG_RUNTIME_DIR/wayland-0".
    if (path.empty() || path.front() != '/')
    {
        const std::string runtime = Environment("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + "/" + display;
    }
    struct stat status
    {
    };
    // Only checks that a socket exists there; nothing connects to it.
    return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}
} // namespace

bool DisplayAvailable(std::string& reason)
{
    const std::string platform = Environment("QT_QPA_PLATFORM");
    const std::string x11 = Environment("DISPLAY");
    const std::string wayland = Environment("WAYLAND_DISPLAY");
    const bool windowSystem =
        platform.empty() || platform.starts_with("xcb") || platform.starts_with("wayland");
    // Any other platform, such as "offscreen", needs no display.
    if (!windowSystem)
        return true;
    // A value starting with "xcb" allows only X11, and one starting with "wayland" only Wayland;
    // an empty value tries Wayland first, then X11.
    const bool wantsWayland = !platform.starts_with("xcb");
    const bool wantsX11 = !platform.starts_with("wayland");
    if (wantsWayland && !wayland.empty() && WaylandReachable(wayland))
        return true;
    if (wantsX11 && !x11.empty() && X11Reachable(x11))
        return true;
    // Names Wayland's display when it was allowed and set, otherwise X11's; an empty DISPLAY falls
    // through to the later reasons.
    const std::string named = wantsWayland && !wayland.empty() ? wayland : wantsX11 ? x11 : "";
    if (!named.empty())
        reason = "the display " + named + " does not answer";
    else if (!platform.empty())
        reason = "no display for QT_QPA_PLATFORM=" + platform;
    else
        reason = "no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset)";
    return false;
}
