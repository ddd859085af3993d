/*
 * Sends Windows ICMP echo requests through the system ICMP library, whose entry points are
 * resolved at run time rather than through socket calls. IcmpLibrary loads the library and its
 * three functions into a static record once, and every public function reads that record, so a
 * failed load makes each of them report failure. The handle from NetIcmpOpen travels inside a
 * SocketHandle and is turned back by ToHandle for the echo and close calls. Errors are Windows
 * system codes left in NetLastError.
 */
#include "platform/NetIcmp.h"
#include "platform/WindowsApi.h"

#include <cstring>
#include <winsock2.h>
// The ICMP records (IPAddr, ICMP_ECHO_REPLY) need the socket types declared first.
#include <iphlpapi.h>

namespace
{
using IcmpCreateFileFunction = HANDLE(WINAPI*)();
using IcmpCloseHandleFunction = BOOL(WINAPI*)(HANDLE);
using IcmpSendEchoFunction = DWORD(WINAPI*)(HANDLE, IPAddr, LPVOID, WORD, PIP_OPTION_INFORMATION, LPVOID,
                                            DWORD, DWORD);

// The system's ICMP library: loaded on first use and kept for the life of the process; the
// load is tried once, whether it succeeds or not.
struct SIcmpLibrary
{
    HMODULE module = nullptr;
    IcmpCreateFileFunction create = nullptr;
    IcmpCloseHandleFunction close = nullptr;
    IcmpSendEchoFunction send = nullptr;
    // Holds the load failure, or ERROR_PROC_NOT_FOUND when an entry point is missing.
    // NetIcmpAvailableKind reports it on every call.
    DWORD loadError = 0;
};

const SIcmpLibrary& IcmpLibrary()
{
    // A function-local static is initialised once, and that initialisation is thread-safe in C++11
    // and later.
    static const SIcmpLibrary library = []
    {
        SIcmpLibrary loaded;
        loaded.module = LoadLibraryW(L"ICMP.DLL");
        if (loaded.module == nullptr)
        {
            loaded.loadError = GetLastError();
            return loaded;
        }
        // Casting through void* converts the generic procedure pointer to the exact function type.
        loaded.create = reinterpret_cast<IcmpCreateFileFunction>(
            reinterpret_cast<void*>(GetProcAddress(loaded.module, "IcmpCreateFile")));
        loaded.close = reinterpret_cast<IcmpCloseHandleFunction>(
            reinterpret_cast<void*>(GetProcAddress(loaded.module, "IcmpCloseHandle")));
        loaded.send = reinterpret_cast<IcmpSendEchoFunction>(
            reinterpret_cast<void*>(GetProcAddress(loaded.module, "IcmpSendEcho")));
        // All three entry points are required. A partial load is freed and the record reset, so a
        // null send marks the library as unusable.
        if (loaded.create == nullptr || loaded.close == nullptr || loaded.send == nullptr)
        {
            FreeLibrary(loaded.module);
            loaded = SIcmpLibrary{};
            loaded.loadError = ERROR_PROC_NOT_FOUND;
        }
        return loaded;
    }();
    return library;
}

HANDLE ToHandle(SocketHandle s)
{
    return reinterpret_cast<HANDLE>(s);
}
} // namespace

EIcmpKind NetIcmpAvailableKind()
{
    const SIcmpLibrary& library = IcmpLibrary();
    if (library.send == nullptr)
    {
        NetFailWith(static_cast<int>(library.loadError));
        return EIcmpKind::None;
    }
    return EIcmpKind::Library;
}

SocketHandle NetIcmpOpen(EIcmpKind kind)
{
    const SIcmpLibrary& library = IcmpLibrary();
    // Only the library kind can be opened here, because the other kinds are sockets that this
    // system does not provide.
    if (kind != EIcmpKind::Library || library.create == nullptr)
    {
        NetFailWith(ERROR_NOT_SUPPORTED);
        return INVALID_SOCKET_HANDLE;
    }
    const HANDLE handle = library.create();
    // IcmpCreateFile signals failure with INVALID_HANDLE_VALUE rather than a null handle.
    if (handle == INVALID_HANDLE_VALUE)
    {
        NetFailWith(static_cast<int>(GetLastError()));
        return INVALID_SOCKET_HANDLE;
    }
    return reinterpret_cast<SocketHandle>(handle);
}

void NetIcmpClose(SocketHandle s)
{
    const SIcmpLibrary& library = IcmpLibrary();
    // An invalid handle, or a library that never loaded, is skipped, so closing after a failed
    // open does nothing.
    if (s != INVALID_SOCKET_HANDLE && library.close != nullptr)
        library.close(ToHandle(s));
}

// The sequence parameter is unnamed and unused, because the library call takes no sequence number.
EEchoResult NetIcmpEcho(SocketHandle s, EIcmpKind kind, const uint8_t address[4], uint16_t,
                        uint32_t timeoutMs)
{
    const SIcmpLibrary& library = IcmpLibrary();
    if (kind != EIcmpKind::Library || library.send == nullptr)
    {
        NetFailWith(ERROR_NOT_SUPPORTED);
        return EEchoResult::Failed;
    }
    IPAddr to = 0;
    std::memcpy(&to, address, 4); // both in network order
    // Room for one reply, its (empty) data and an ICMP error message.
    alignas(ICMP_ECHO_REPLY) uint8_t reply[sizeof(ICMP_ECHO_REPLY) + 8 + 64];
    // No request data and no IP options are sent. The return value is the number of replies
    // written into the buffer.
    const DWORD replies = library.send(ToHandle(s), to, nullptr, 0, nullptr, reply, sizeof reply, timeoutMs);
    if (replies == 0)
    {
        const DWORD error = GetLastError();
        NetFailWith(static_cast<int>(error));
        // With no reply, a timeout is told apart from other failures by its error code.
        return error == IP_REQ_TIMED_OUT ? EEchoResult::TimedOut : EEchoResult::Failed;
    }
    const auto* answer = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
    // A reply can still carry a failure status, such as an unreachable destination. That status is
    // recorded as the error.
    if (answer->Status == IP_SUCCESS)
        return EEchoResult::Reply;
    NetFailWith(static_cast<int>(answer->Status));
    return answer->Status == IP_REQ_TIMED_OUT ? EEchoResult::TimedOut : EEchoResult::Failed;
}
