#include "support/TestHelpers.h"

#include "platform/Net.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause{1};
    for (;;)
    {
        if (condition())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(pause, left));
        // The pauses run 1, 2, 4, 8 and 16 ms, then 20 ms each, and never reach past the deadline.
        pause = std::min(pause * 2, std::chrono::milliseconds{20});
    }
}

namespace
{
SSocketAddress Loopback(uint16_t port)
{
    SSocketAddress address;
    NetParseLiteral("127.0.0.1", false, port, &address);
    return address;
}
} // namespace

uint16_t FreeTcpPort()
{
    const SocketHandle s = NetSocket(false, true);
    if (s == INVALID_SOCKET_HANDLE)
        return 0;
    SSocketAddress address = Loopback(0);
    // Binding to port 0 lets the kernel choose a port, and reading the bound address back yields
    // its number; any failure gives 0.
    const uint16_t port =
        NetBind(s, address) && NetLocalAddress(s, &address) ? NetPort(address) : uint16_t{0};
    NetClose(s);
    return port;
}

bool CanConnect(uint16_t port)
{
    const SocketHandle s = NetSocket(false, true);
    if (s == INVALID_SOCKET_HANDLE)
        return false;
    // A blocking socket: the connect has finished either way when this returns.
    const bool ok = NetConnectStart(s, Loopback(port)) == EConnectStart::Connected;
    NetClose(s);
    return ok;
}

std::string BinDir()
{
    const char* dir = std::getenv("DRAVO_BIN_DIR");
    return dir ? std::string(dir) : std::string();
}

CScopedEnv::CScopedEnv(std::string name, const char* value) : m_name(std::move(name))
{
    // m_saved stays empty for an unset variable, so the destructor removes the variable instead of
    // setting it to an empty text.
    if (const char* old = std::getenv(m_name.c_str()))
        m_saved = old;
    SetProcessEnv(m_name, value);
}

CScopedEnv::~CScopedEnv()
{
    SetProcessEnv(m_name, m_saved ? m_saved->c_str() : nullptr);
}

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFileText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing first flushes the data, so a failed write shows up in the stream state checked next.
    out.close();
    return static_cast<bool>(out);
}
